// Code scanner, the tracer's state: the per-scan caches of one engine (plans of code objects and lines, call-site
// digests and walks), the tracer object, and the frame and value accessors every part uses.
#include "engine/entities/scanner/datastate_factory.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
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

// The state of a tracer object; the caller holds the object while it uses it.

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


}  // namespace zq::code_scanner
