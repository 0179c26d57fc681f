// Code scanner, the tracer's state: the per-scan caches of one engine (plans of code objects and lines, call-site
// digests and walks), the tracer object, and the frame and value accessors every part uses.
#include "engine/entities/scanner/datastate_factory.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/cpython_frames.h"
#include "host/attributes.h"
#include "host/host.h"

#include <frameobject.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zq::code_scanner {

nb::object factory() { return scanner_states::datastate_factory_class.get(); }

// The tracer class once made: every trace event checks its object against it.
PyTypeObject *tracer_class = nullptr;
ScannerModule scanner_module;

bool is_tracer(nb::handle value) {
    if (tracer_class && Py_TYPE(value.ptr()) == tracer_class) return true;
    nb::handle tracer_type = nb::type<TracerState>();
    return tracer_type.is_valid() && nb::inst_check(value) && PyObject_TypeCheck(value.ptr(), (PyTypeObject *)tracer_type.ptr());
}

// The engine's tracer object, checked.
nb::object tracer_of(nb::handle engine) {
    nb::object tracer = engine.attr("_native_tracer");
    if (!is_tracer(tracer)) raise_type_error("The engine's _native_tracer is not its tracer object.");
    return tracer;
}

// The engine's attributes read on every event, each through a read that
// learns the engine's class once (see host/attributes.h). From CPython 3.12
// on, the value a scanning engine gave is also kept until its instance
// dictionary changes: a dictionary watcher of the interpreter counts every
// change to a watched engine's dictionary (an attribute set or deleted, the
// dictionary cleared or freed), and a kept value stands while the count,
// the engine's class and the class's version tag are as they were. A scan
// sets none of these attributes while it runs, so each is read about once
// per scan instead of several times per event. Kept values hold the engine
// and are dropped when a scan ends (forget_engine_attributes). CPython 3.11
// has no dictionary watchers; there a kept value stands while the engine's
// instance dictionary is the same object with the same version tag, which
// the interpreter renews on every change to the dictionary.
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define ZQ_WATCHED_ENGINE 1
#elif PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define ZQ_VERSIONED_ENGINE 1
#endif

namespace {

#ifdef ZQ_WATCHED_ENGINE
unsigned long long engine_changes = 1;  // guarded by the GIL

int on_engine_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++engine_changes;
    return 0;
}

// The watcher's number, or -1 when the interpreter has none to spare.
int engine_watcher() {
    static const int watcher = [] {
        int made = PyDict_AddWatcher(on_engine_change);
        if (made < 0) PyErr_Clear();
        return made;
    }();
    return watcher;
}
#endif

class EngineAttribute {
  public:
    explicit EngineAttribute(const char *name) : read_(name), name_(PyUnicode_InternFromString(name)) {
        if (!name_) throw nb::python_error();
    }

    nb::object operator()(nb::handle engine) {
#if defined(ZQ_WATCHED_ENGINE) || defined(ZQ_VERSIONED_ENGINE)
        if (kept_for(engine)) return value_;
        return read_and_learn(engine);
#else
        return read_(engine);
#endif
    }

    void forget() {
        type_ = nullptr;
        // dropped once the cache is empty: the last reference may run code that reads it again
        nb::object engine = std::move(engine_), value = std::move(value_);
#ifdef ZQ_VERSIONED_ENGINE
        slot_ = nullptr;
        nb::object dictionary = std::move(dictionary_);
#endif
    }

  private:
#if defined(ZQ_WATCHED_ENGINE) || defined(ZQ_VERSIONED_ENGINE)
    // Whether the kept value is still the one `engine` would give: the same
    // engine, of the same class at the same version, and its dictionary
    // unchanged since (told by the watcher from 3.12 on, by the dictionary's
    // version tag on 3.11).
    bool kept_for(nb::handle engine) const {
        PyTypeObject *type = Py_TYPE(engine.ptr());
#ifdef ZQ_WATCHED_ENGINE
        return engine.ptr() == engine_.ptr() && changes_ == engine_changes && type == type_ &&
               type->tp_version_tag == version_;
#else
        return engine.ptr() == engine_.ptr() && type == type_ && type->tp_version_tag == version_ &&
               *slot_ == dictionary_.ptr() && ((PyDictObject *)dictionary_.ptr())->ma_version_tag == dictionary_version_;
#endif
    }

    // Out of line, so that the check above stays inline in every accessor.
    [[gnu::noinline]] nb::object read_and_learn(nb::handle engine) {
        nb::object value = read_(engine);
        learn(engine, value);
        return value;
    }

    // The engine's instance dictionary (held) when `value` is the engine's
    // own (its class has no attribute of the name, the value stands in its
    // dictionary) and the engine, of class `type`, is scanning, else invalid;
    // `slot` is then where the engine holds the dictionary.
    nb::object own_dictionary(nb::handle engine, PyTypeObject *type, nb::handle value, PyObject **&slot) const {
        if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, name_) || type->tp_version_tag == 0)
            return nb::object();
        slot = _PyObject_GetDictPtr(engine.ptr());
        if (!slot || !*slot || !PyDict_CheckExact(*slot)) {
            PyErr_Clear();
            return nb::object();
        }
        nb::object dictionary = nb::borrow(*slot);
#if PY_VERSION_HEX >= 0x030D0000
        // a dictionary that shares the object's inline values is not told of
        // the stores that go to those values (the engine's constructor gives
        // the engine a dictionary of its own)
        if (((PyDictObject *)dictionary.ptr())->ma_values) return nb::object();
#endif
        if (PyDict_GetItemWithError(dictionary.ptr(), name_) != value.ptr()) {
            PyErr_Clear();
            return nb::object();
        }
        PyObject *tracer = PyDict_GetItemWithError(dictionary.ptr(), interned("_native_tracer").ptr());
        if (!tracer || !is_tracer(tracer) || !tracer_state(tracer).engine.is(engine)) {
            PyErr_Clear();
            return nb::object();
        }
        return dictionary;
    }

    // Kept when the value is the engine's own and the engine is scanning,
    // with the watcher's count then (3.12 on), or with the dictionary (held,
    // so its address is not reused) and its version tag then (3.11): the
    // scan's end forgets it.
    void learn(nb::handle engine, nb::handle value) {
        forget();
#ifdef ZQ_WATCHED_ENGINE
        int watcher = engine_watcher();
        if (watcher < 0) return;
#endif
        PyTypeObject *type = Py_TYPE(engine.ptr());
        PyObject **slot = nullptr;
        nb::object dictionary = own_dictionary(engine, type, value, slot);
        if (!dictionary.is_valid()) return;
#ifdef ZQ_WATCHED_ENGINE
        if (PyDict_Watch(watcher, dictionary.ptr()) < 0) {
            PyErr_Clear();
            return;
        }
        changes_ = engine_changes;
#else
        dictionary_ = std::move(dictionary);
        dictionary_version_ = ((PyDictObject *)dictionary_.ptr())->ma_version_tag;
        slot_ = slot;  // within the engine, which is held
#endif
        engine_ = nb::borrow(engine);
        value_ = nb::borrow(value);
        type_ = type;
        version_ = type->tp_version_tag;
    }
#endif

#ifdef ZQ_VERSIONED_ENGINE
    nb::object dictionary_;
    uint64_t dictionary_version_ = 0;
    PyObject **slot_ = nullptr;
#endif

    OwnAttribute read_;
    PyObject *name_;  // interned, kept for the process
    nb::object engine_, value_;
    PyTypeObject *type_ = nullptr;
    unsigned int version_ = 0;
    unsigned long long changes_ = 0;
};

// Made on first use, never freed: the interpreter may end before static objects do.
EngineAttribute &results_attribute() {
    static auto *attribute = new EngineAttribute("scan_results");
    return *attribute;
}

EngineAttribute &parsers_attribute() {
    static auto *attribute = new EngineAttribute("parser_dict");
    return *attribute;
}

EngineAttribute &user_functions_attribute() {
    static auto *attribute = new EngineAttribute("user_functions");
    return *attribute;
}

}  // namespace

nb::object results_of(nb::handle engine) { return results_attribute()(engine); }

nb::object parsers_of(nb::handle engine) { return parsers_attribute()(engine); }

nb::object user_functions_of(nb::handle engine) { return user_functions_attribute()(engine); }

void forget_engine_attributes() {
    results_attribute().forget();
    parsers_attribute().forget();
    user_functions_attribute().forget();
}

// The interned text of an attribute name, made once per process: the hooks
// look attributes up on every event, and obj.attr("name") makes the text
// anew each time. `name` is a string literal, so its address names it: a
// small table indexed by the address answers most lookups with one compare
// (the hooks look names up millions of times a scan), the map behind it the
// rest.
nb::handle interned(const char *name) {
    struct Entry {
        const char *name;
        PyObject *text;
    };
    static Entry recent[256] = {};
    Entry &entry = recent[(reinterpret_cast<std::uintptr_t>(name) >> 3) & 255];
    if (entry.name == name) return entry.text;
    static auto *names = new std::unordered_map<const char *, PyObject *>();  // never destroyed
    auto found = names->find(name);
    if (found == names->end()) {
        PyObject *text = PyUnicode_InternFromString(name);
        if (!text) throw nb::python_error();
        found = names->emplace(name, text).first;
    }
    entry = Entry{name, found->second};
    return found->second;
}


// The frame a hook or the trace function reads: both are methods a program
// may call with anything, so what is not a frame is refused (with `refusal`)
// before its fields are read.

// Whether `value` has a non-None attribute `name`, without raising.
bool has_attribute(nb::handle value, const char *name) {
    PyObject *result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(value.ptr(), interned(name).ptr(), &result);
#else
    int found = _PyObject_LookupAttr(value.ptr(), interned(name).ptr(), &result);
#endif
    if (found < 0) {
        PyErr_Clear();
        return false;
    }
    bool present = found == 1 && result != Py_None;
    Py_XDECREF(result);
    return present;
}

// isinstance(value, ClassifierProtocol): an object with fit and predict.
bool classifier_shaped(nb::handle value) { return has_attribute(value, "fit") && has_attribute(value, "predict"); }

bool is_data(nb::handle engine, nb::handle value) {
    return zq::isinstance(value, attr_of(engine, "data_types_to_capture"));
}

// isinstance(value, types_to_capture): a registered data type or a model.
bool is_captured(nb::handle engine, nb::handle value) { return is_data(engine, value) || classifier_shaped(value); }

// The same test with the engine's data types already looked up, for loops over locals.
bool is_captured_among(nb::handle data_types, nb::handle value) {
    return zq::isinstance(value, data_types) || classifier_shaped(value);
}

nb::object local_or_none(nb::handle locals, const char *name) {
    PyObject *value = PyMapping_GetItemString(locals.ptr(), name);
    if (!value) {
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(value);
}

#ifdef ZQ_FAST_VARIABLES
namespace {

#if PY_VERSION_HEX < 0x030D0000
// Whether `locals` (a frame's f_locals dictionary) holds a name that is none
// of `names` (the code's variables): a name a debugger set through f_locals,
// which only f_locals lists. A key other than a str counts as one.
bool holds_other_names(PyObject *locals, PyObject *names) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(locals, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return true;
        bool known = false;
        for (Py_ssize_t i = 0, count = PyTuple_GET_SIZE(names); i < count && !known; ++i) {
            PyObject *name = PyTuple_GET_ITEM(names, i);
            known = name == key || PyUnicode_Compare(name, key) == 0;
        }
        if (!known) return true;
    }
    return false;
}
#endif

}  // namespace

// The frame's data when its variables read in place as f_locals would list
// them, else null: a function frame of the expected layout (the data belongs
// to `code`), with no hidden variables (those of a comprehension inlined in a
// class or module body) and no name set through f_locals that the code has no
// variable for (3.12 keeps those in its f_locals dictionary, 3.13 beside it).
InterpreterFrameData *in_place_frame(PyFrameObject *frame, PyCodeObject *code) {
    if (!(code->co_flags & CO_OPTIMIZED)) return nullptr;
    FrameObjectData *object = (FrameObjectData *)frame;
    InterpreterFrameData *data = object->frame;
    if (!data || data->code != code) return nullptr;
    PyObject *names = code->co_localsplusnames, *kinds = code->co_localspluskinds;
    Py_ssize_t count = code->co_nlocalsplus;
    if (!PyTuple_CheckExact(names) || !PyBytes_CheckExact(kinds) || PyTuple_GET_SIZE(names) != count ||
        PyBytes_GET_SIZE(kinds) != count)
        return nullptr;
    const unsigned char *kind = (const unsigned char *)PyBytes_AS_STRING(kinds);
    for (Py_ssize_t i = 0; i < count; ++i)
        if (kind[i] & FAST_HIDDEN) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (object->extra_locals) return nullptr;
#else
    if (data->locals && (!PyDict_CheckExact(data->locals) || holds_other_names(data->locals, names))) return nullptr;
#endif
    return data;
}

// The value of the code's variable `index`, held; invalid when unbound. A
// plain local is read from its slot, as is an empty slot of a cell variable
// (unbound: its cell is not made yet, nor was it an argument); a cell or free
// variable otherwise through PyFrame_GetVar, which knows whether the slot
// holds the cell yet.
nb::object variable_at(PyFrameObject *frame, InterpreterFrameData *data, PyCodeObject *code, Py_ssize_t index) {
    unsigned char kind = (unsigned char)PyBytes_AS_STRING(code->co_localspluskinds)[index];
    // a frame whose stack is cleared has no variables left
    PyObject *slot = data->stack_top ? data->locals_plus[index] : nullptr;
    if (!(kind & FAST_FREE) && (!(kind & FAST_CELL) || !slot)) return slot ? nb::borrow(slot) : nb::object();
    PyObject *value = PyFrame_GetVar(frame, PyTuple_GET_ITEM(code->co_localsplusnames, index));
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_NameError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

#endif

bool read_variables_in_place(PyFrameObject *frame, PyCodeObject *code, FrameVariables &variables) {
#ifdef ZQ_FAST_VARIABLES
    InterpreterFrameData *data = in_place_frame(frame, code);
    if (!data) return false;
    // the names stay with the code, which the caller holds
    for (Py_ssize_t i = 0, count = code->co_nlocalsplus; i < count; ++i) {
        nb::object value = variable_at(frame, data, code, i);
        if (value.is_valid()) variables.emplace_back(nb::borrow(PyTuple_GET_ITEM(code->co_localsplusnames, i)), std::move(value));
    }
    return true;
#else
    (void)frame;
    (void)code;
    (void)variables;
    return false;
#endif
}

nb::object variable_or_none(nb::handle frame, const char *name, nb::object &locals) {
#ifdef ZQ_FAST_VARIABLES
    nb::object code = code_of(frame);
    PyCodeObject *function = (PyCodeObject *)code.ptr();
    if (InterpreterFrameData *data = in_place_frame(frame_of(frame), function)) {
        for (Py_ssize_t i = 0, count = function->co_nlocalsplus; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(function->co_localsplusnames, i), name) != 0) continue;
            nb::object value = variable_at(frame_of(frame), data, function, i);
            return value.is_valid() ? value : nb::none();
        }
        return nb::none();
    }
#endif
    if (!locals.is_valid()) locals = locals_of(frame);
    return local_or_none(locals, name);
}


}  // namespace zq::code_scanner
