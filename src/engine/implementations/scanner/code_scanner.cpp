// Module zorq_quorvel.engine.implementations.scanner.code_scanner: the code
// scanner and its tracing engine.
//
// DebuggerImplementation is a bdb.Bdb subclass: its scan goes through
// Bdb.run, whose trace_dispatch (overridden here) switches the thread to a
// native trace function on the first event. That function keeps Bdb's
// semantics -- every call, line and return reaches the same hooks -- while
// deciding once per code object whether a frame is user code: library frames
// get no line events, and only returns into user code reach the return hook.
// Call-site digests and line-to-function names are cached per scan.
// From CPython 3.13 on, trace_dispatch hands the scan to the interpreter's
// monitoring (sys.monitoring) instead, which reports only the events the
// hooks use (see "monitored scans" below); the hooks see the same events.
//
// A hook never raises into the traced program: an error inside a hook is
// logged as a warning, nothing more is recorded for that event, and tracing
// goes on. The user's own exceptions reach the caller of scan_code unchanged.
//
// The hooks call back into Python all the time (isinstance may run a
// `__class__` property, an attribute test a `__getattr__`, a state factory
// anything), and that code may delete or rebind the very variables being
// walked. So the hooks walk a snapshot of a frame's variables that holds
// every name and value, and keep the engine and the tracer object held while
// they run.
//
// While a scan runs, sys.gettrace() in the scanned program returns the
// engine's tracer object (_NativeTracer). It is callable as a Python trace
// function -- tracer(frame, event, arg) handles the event and returns itself
// -- so `sys.settrace(sys.gettrace())` hands the thread back to the native
// trace function on the next event and the scan goes on recording.
//
// scan_code executes the text it is given, in the calling process: it is
// meant for the user's own pipeline files.
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/entities/scanner/datastate_factory.h"
#include "engine/implementations/scanner/ast_parser.h"
#include "engine/implementations/scanner/code_scanner.h"
#include "engine/implementations/scanner/scan_results.h"
#include "engine/interfaces/scanner/code_scanner.h"
#include "engine/utils/dot_to_json.h"
#include "host/host.h"
#include "host/records.h"

#include <frameobject.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

using namespace zq;

namespace {

nb::object factory() { return scanner_states::datastate_factory_class.get(); }

// ---------------------------------------------------------------- native tracer state

struct PairHash {
    size_t operator()(const std::pair<PyObject *, long> &key) const {
        return std::hash<void *>()(key.first) * 31 + std::hash<long>()(key.second);
    }
};
struct PointerPairHash {
    size_t operator()(const std::pair<PyObject *, PyObject *> &key) const {
        return std::hash<void *>()(key.first) * 31 + std::hash<void *>()(key.second);
    }
};
struct DigestKey {
    PyObject *code;
    long lasti, lineno;
    bool operator==(const DigestKey &other) const {
        return code == other.code && lasti == other.lasti && lineno == other.lineno;
    }
};
struct DigestHash {
    size_t operator()(const DigestKey &key) const {
        return (std::hash<void *>()(key.code) * 31 + std::hash<long>()(key.lasti)) * 31 + std::hash<long>()(key.lineno);
    }
};

// What the tracer does with the frames of one code object, decided the first
// time the code object is seen: whether it is user code (its lines are traced
// and returns into it captured), whether it is a tracked model method, and
// whether it is a lambda (whose lines record nothing once its file is parsed).
struct CodePlan {
    int user = -1;  // unknown until a hook first asks
    bool tracked = false;
    bool lambda = false;
    bool watched = false;  // its line events are enabled (monitored scans)
    // A function's arguments and free variables by name, in the code's order,
    // and whether it has no other variables (see named_variables), once a
    // hook asks.
    bool arguments_read = false, arguments_only = false;
    std::vector<nb::object> arguments;
    nb::object filename;  // the frame file name, as _get_filename_from_frame gives it
    nb::object parser;    // the parser of that file, once the file is parsed
    Py_ssize_t unparsed_at = -1;  // the number of parsed files when the file was last found unparsed
};

// The statement that owns one line of a parsed file, and whether it assigns
// a comprehension or a lambda (a line whose calls and lines record nothing).
struct LinePlan {
    nb::object node;
    bool comprehension = false;
    int tuple_return = -1;  // whether the statement assigns a tuple element-wise; unknown until a return asks
    nb::object info;        // parse_node_info of the statement, once a return asks
};

// Per-scan caches of one engine. Code objects used as keys are held, so an
// address is never reused by another code object while it is a key.
struct TracerState {
    nb::object engine;          // the engine being run, held for the scan
    nb::object previous_trace;  // the callable Bdb.run installed, kept alive until the scan ends
    bool started = false;       // the first call event (the scanned module) has been seen
    bool native_call = true, native_line = true, native_return = true;
    // whether the engine's class keeps the return capture's own steps (the
    // capture reaches them directly then, else through the engine's methods)
    bool native_capture_return = true, native_data_state = true, native_func_stack = true;
    std::unordered_map<PyObject *, CodePlan> plans;
    // A direct-mapped cache in front of `plans`: most events come from a few
    // code objects, and the frame gate asks for two plans per frame. Entries
    // point into `plans`, whose nodes stay put until clear() empties both,
    // and copy what the gate reads of a plan, so the gate reads no plan
    // (code_is_user keeps the copy current).
    struct PlanSlot {
        PyObject *code = nullptr;
        CodePlan *plan = nullptr;
        signed char user = -1;
        bool tracked = false;
    };
    static constexpr size_t plan_slots = 4096;
    std::vector<PlanSlot> recent_plans = std::vector<PlanSlot>(plan_slots);
    std::unordered_map<std::pair<PyObject *, long>, LinePlan, PairHash> lines;  // (code object, line) once parsed
    std::unordered_map<PyObject *, nb::object> held_codes;
    std::unordered_map<std::pair<PyObject *, long>, long, PairHash> line_numbers;  // by (code object, instruction)
    std::unordered_map<std::pair<PyObject *, long>, nb::object, PairHash> function_names;
    std::unordered_map<DigestKey, nb::object, DigestHash> digests;
    // "function,digest" stack elements by (function name, digest), both held
    struct Element {
        nb::object name, digest, text;
    };
    std::unordered_map<std::pair<PyObject *, PyObject *>, Element, PointerPairHash> elements;
    // The call-site stack of a walk, by the code object and instruction of
    // the frame it started from. A stack follows from the code objects and
    // instructions of the frames the walk went through (their lines, function
    // names and digests do, while the set of parsed files stays as it was):
    // a walk that meets the same ones gives the same stack and adds the same
    // names to the engine's user functions.
    struct StackWalk {
        std::vector<std::pair<PyObject *, long>> frames;  // from the first caller up, as the walk met them
        bool bottom = false;          // the last of them has no caller (else the walk stopped on the names)
        Py_ssize_t parsed_files = -1;  // the number of parsed files the names were read with
        std::vector<nb::object> names;  // the names the walk added, in order
        nb::object stack;
    };
    std::unordered_map<std::pair<PyObject *, long>, StackWalk, PairHash> walks;
    // The queue of single assignments of a tuple line, one per frame: it
    // belongs to that line of that frame, so returns captured elsewhere (in a
    // function called from one element) leave it alone.
    struct TupleQueue {
        nb::object frame;
        long line;
        nb::object queue;
    };
    std::unordered_map<PyObject *, TupleQueue> tuple_queues;
    // Set while the scan's events come from the interpreter's monitoring
    // (CPython 3.13 and later) instead of the trace function.
    bool monitoring = false;
    PyThreadState *thread = nullptr;  // the thread running the scanned program
    // The interpreter frame depths of the running user frames, outermost
    // first: a frame returns into user code when the deepest of them lies
    // right under it.
    std::vector<int> user_depths;
    std::vector<nb::object> instrumented;  // the code objects given local events
    // The frame whose start (not a resumption) the hooks handle, while they
    // do: its variables are then its arguments and free variables.
    PyObject *starting = nullptr;
    // The keyword arguments of a CALL instruction, by (code object, instruction).
    std::unordered_map<std::pair<PyObject *, long>, Py_ssize_t, PairHash> keyword_counts;
    // Whether a return of a number records nothing, by type (held, so its
    // address is not reused while it is a key).
    struct PlainNumber {
        bool plain;
        nb::object type;
    };
    std::unordered_map<PyTypeObject *, PlainNumber> plain_numbers;
    // Set by scan(): the scan may keep library frames off the tracing path
    // (CPython 3.11, see "gated frames" below).
    bool may_gate = false;

    void clear() {
        started = false;
        user_depths.clear();
        instrumented.clear();
        plans.clear();
        std::fill(recent_plans.begin(), recent_plans.end(), PlanSlot{});
        lines.clear();
        line_numbers.clear();
        function_names.clear();
        digests.clear();
        elements.clear();
        walks.clear();
        held_codes.clear();
        tuple_queues.clear();
        plain_numbers.clear();
        keyword_counts.clear();
    }
    PlanSlot &slot_of(PyObject *code) {
        auto address = reinterpret_cast<uintptr_t>(code);
        return recent_plans[((address >> 4) ^ (address >> 16)) & (plan_slots - 1)];
    }
    void fill_slot(PyObject *code, CodePlan &plan) {
        slot_of(code) = {code, &plan, (signed char)plan.user, plan.tracked};
    }
    // The slot of a code object already planned, filled from `plans` on a
    // miss; null when the code object is not planned.
    PlanSlot *find_slot(PyObject *code) {
        PlanSlot &slot = slot_of(code);
        if (slot.code == code) return &slot;
        auto found = plans.find(code);
        if (found == plans.end()) return nullptr;
        fill_slot(code, found->second);
        return &slot;
    }
    // The plan of a code object already planned, or null.
    CodePlan *find_plan(PyObject *code) {
        PlanSlot *slot = find_slot(code);
        return slot ? slot->plan : nullptr;
    }
    // A copy of the slot of a code object (a later lookup may refill the
    // slot), empty (no code object) when it is not planned.
    PlanSlot gate_view(PyObject *code) {
        PlanSlot *slot = find_slot(code);
        return slot ? *slot : PlanSlot{};
    }
    void hold(PyObject *code) {
        if (!held_codes.count(code)) held_codes.emplace(code, nb::borrow(code));
    }
};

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
TracerState &tracer_state(nb::handle tracer) { return *nb::inst_ptr<TracerState>(tracer); }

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

nb::object attr_of(nb::handle object, const char *name) { return checked(PyObject_GetAttr(object.ptr(), interned(name).ptr())); }

// The frame a hook or the trace function reads: both are methods a program
// may call with anything, so what is not a frame is refused (with `refusal`)
// before its fields are read.
constexpr const char *hook_refusal = "A scanner hook is called with a frame.";
constexpr const char *trace_refusal = "A trace function is called with a frame.";
PyFrameObject *frame_of(nb::handle frame, const char *refusal = hook_refusal) {
    if (!PyFrame_Check(frame.ptr())) raise_type_error(refusal);
    return (PyFrameObject *)frame.ptr();
}
nb::object code_of(nb::handle frame) { return nb::steal((PyObject *)PyFrame_GetCode(frame_of(frame))); }
nb::object back_of(nb::handle frame) {
    PyObject *back = (PyObject *)PyFrame_GetBack(frame_of(frame));
    return back ? nb::steal(back) : nb::none();
}
long line_of(nb::handle frame) { return PyFrame_GetLineNumber(frame_of(frame)); }
long lasti_of(nb::handle frame) { return PyFrame_GetLasti(frame_of(frame)); }
nb::object locals_of(nb::handle frame) { return attr_of(frame, "f_locals"); }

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

// ---------------------------------------------------------------- files and user code

nb::object filename_from_frame(nb::handle frame) {
    nb::object code = code_of(frame);
    nb::object filename = code.attr("co_filename");
    std::string text = nb::cast<std::string>(filename);
    if (text == "<string>") {
        nb::object spec = local_or_none(frame.attr("f_globals"), "__spec__");
        if (!spec.is_none()) return text_of(imp("pathlib.Path")(spec.attr("origin")).attr("absolute")());
    }
    if (!text.empty() && text[0] == '<') return filename;
    return text_of(imp("pathlib.Path")(filename).attr("absolute")());
}

bool is_tracked_name(nb::handle name);

// The frame's current line, as PyFrame_GetLineNumber gives it, remembered by
// (code object, instruction) for the scan so the line table is searched once.
long cached_line(TracerState &state, nb::handle frame, PyObject *code) {
    std::pair<PyObject *, long> key{code, lasti_of(frame)};
    auto found = state.line_numbers.find(key);
    if (found != state.line_numbers.end()) return found->second;
    long line = line_of(frame);
    state.hold(code);
    state.line_numbers.emplace(key, line);
    return line;
}

// The plan of a code object, made the first time the scan meets it. Map
// entries stay where they are while others are added, so a plan reference
// lives through the Python calls that fill it.
CodePlan &plan_of(TracerState &state, PyObject *code) {
    if (CodePlan *found = state.find_plan(code)) return *found;
    CodePlan plan;
    nb::handle name(((PyCodeObject *)code)->co_name);
    plan.tracked = is_tracked_name(name);
    plan.lambda = PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "<lambda>") == 0;
    state.hold(code);
    CodePlan &made = state.plans.emplace(code, std::move(plan)).first->second;
    state.fill_slot(code, made);
    return made;
}

// The file name of a frame, remembered per code object for the scan.
nb::object cached_filename(TracerState &state, nb::handle frame) {
    nb::object code = code_of(frame);
    CodePlan &plan = plan_of(state, code.ptr());
    if (!plan.filename.is_valid()) plan.filename = filename_from_frame(frame);
    return plan.filename;
}

nb::str code_source(nb::handle filepath) {
    nb::object lines = imp("linecache.updatecache")(filepath);
    return nb::borrow<nb::str>(nb::str("").attr("join")(lines));
}

// A skip path covers a file when the file lies in it: whole path components
// are compared, so "/opt/lib" does not cover "/opt/library_app".
bool under_path(const std::string &file, const std::string &path) {
    if (path.empty()) return false;
    if (file.compare(0, path.size(), path) != 0) return false;
    return file.size() == path.size() || path.back() == '/' || file[path.size()] == '/';
}

bool is_user_code(nb::handle self, nb::handle frame) {
    nb::object skip_paths = self.attr("skip_module_paths");
    if (skip_paths.is_none()) return true;
    nb::object filename = self.attr("_get_filename_from_frame")(frame);
    nb::object cache = self.attr("user_code_cache");
    PyObject *cached = PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), filename.ptr()) : nullptr;
    if (cached) return truthy(nb::borrow(cached));
    if (PyErr_Occurred()) throw nb::python_error();
    std::string file = nb::cast<std::string>(filename);
    bool user = true;
    if (file.rfind("<frozen", 0) == 0 || file.rfind("/tmp", 0) == 0) user = false;
    for (nb::handle path : skip_paths) {
        if (!user) break;
        if (under_path(file, nb::cast<std::string>(path))) user = false;
    }
    cache[filename] = nb::bool_(user);
    return user;
}

// is_user_code, decided once per code object for the scan.
bool code_is_user(TracerState &state, nb::handle engine, nb::handle frame, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    if (plan.user < 0) {
        plan.user = nb::cast<bool>(engine.attr("is_user_code")(frame)) ? 1 : 0;
        state.fill_slot(code, plan);  // the gate's copy of the mark
    }
    return plan.user == 1;
}

// ---------------------------------------------------------------- call-site stacks

// What inspect.getframeinfo(frame, context=1) gives for code compiled from
// a text under a pseudo file name ("<string>") whose lines linecache cannot
// give: that name, the line of the frame's instruction, the function and no
// source line. Inspect's own road looks the frame's module up across every
// imported module on each call, over 10 ms in a process that imported pandas
// and scikit-learn. Left to inspect when linecache holds the name, when
// linecache.getlines is not linecache's own (doctest serves its examples'
// lines so) and for frozen modules' names, which later linecaches resolve.
bool lines_unavailable(nb::handle filename) {
    if (!PyUnicode_CheckExact(filename.ptr())) return false;
    std::string name = nb::cast<std::string>(filename);
    if (name.size() < 2 || name.front() != '<' || name.back() != '>' || name.rfind("<frozen", 0) == 0) return false;
    nb::module_ linecache = nb::module_::import_("linecache");
    if (py_contains(linecache.attr("cache"), filename)) return false;
    nb::object getlines = linecache.attr("getlines");
    return PyFunction_Check(getlines.ptr()) &&
           py_eq(getlines.attr("__module__"), nb::str("linecache")) &&
           py_eq(getlines.attr("__qualname__"), nb::str("getlines"));
}

std::optional<nb::tuple> pseudo_file_frame_info(nb::handle frame) {
    nb::object code = code_of(frame);
    nb::object filename = code.attr("co_filename");
    if (!lines_unavailable(filename)) return std::nullopt;
    nb::object lasti = frame.attr("f_lasti");
    nb::object line = frame.attr("f_lineno");
    long instruction = nb::cast<long>(lasti);
    if (instruction >= 0) {
        // the instruction's position, as inspect reads it from co_positions
        nb::object positions = imp("itertools.islice")(code.attr("co_positions")(), nb::int_(instruction / 2), nb::none());
        nb::object first = getitem(imp("builtins.next")(positions), 0);
        if (!first.is_none()) line = first;
    }
    return nb::make_tuple(filename, line, code.attr("co_name"), nb::none(), lasti);
}

nb::object create_hash_from_frame(nb::handle frame) {
    std::optional<nb::tuple> known = pseudo_file_frame_info(frame);
    nb::tuple parts;
    if (known) {
        parts = *known;
    } else {
        nb::object info = kw_call(imp("inspect.getframeinfo"), {frame}, {{"context", nb::int_(1)}});
        parts = nb::make_tuple(info.attr("filename"), info.attr("lineno"), info.attr("function"),
                               info.attr("code_context"), frame.attr("f_lasti"));
    }
    nb::object text = text_of(parts);
    return imp("hashlib.sha256")(text.attr("encode")("utf-8")).attr("hexdigest")();
}

nb::object cached_hash(TracerState &state, nb::handle frame) {
    nb::object code = code_of(frame);
    DigestKey key{code.ptr(), lasti_of(frame), cached_line(state, frame, code.ptr())};
    auto found = state.digests.find(key);
    if (found != state.digests.end()) return found->second;
    nb::object digest = create_hash_from_frame(frame);
    state.hold(code.ptr());
    state.digests.emplace(key, digest);
    return digest;
}

nb::object parser_for(nb::handle self, nb::handle filename) {
    PyObject *parser = PyDict_GetItemWithError(self.attr("parser_dict").ptr(), filename.ptr());
    if (!parser && PyErr_Occurred()) throw nb::python_error();
    return parser ? nb::borrow(parser) : nb::none();
}

// The number of files parsed so far in the scan: files are only added to
// the parsers while it runs.
Py_ssize_t parsed_files(nb::handle self) {
    nb::object parsers = attr_of(self, "parser_dict");
    return PyDict_Check(parsers.ptr()) ? PyDict_GET_SIZE(parsers.ptr()) : -1;
}

// The parser of the frame's file, or None while the file is not parsed; a
// parser once found is kept in the code object's plan, and a file found
// unparsed is not looked up again until another file is parsed.
nb::object code_parser(TracerState &state, nb::handle self, nb::handle frame, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    if (plan.parser.is_valid()) return plan.parser;
    Py_ssize_t parsed = parsed_files(self);
    if (parsed >= 0 && plan.unparsed_at == parsed) return nb::none();
    nb::object parser = parser_for(self, cached_filename(state, frame));
    if (!parser.is_none())
        plan.parser = parser;
    else
        plan.unparsed_at = parsed;
    return parser;
}

nb::handle main_name() {
    static PyObject *name = PyUnicode_InternFromString("main");
    return name;
}

bool is_main_name(nb::handle name) {
    return name.is(main_name()) || (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "main") == 0);
}

// The function that holds the frame's current line, "main" outside functions.
nb::object function_name_of(TracerState &state, nb::handle self, nb::handle frame) {
    nb::object code = code_of(frame);
    nb::object parser = code_parser(state, self, frame, code.ptr());
    if (parser.is_none()) return nb::borrow(main_name());
    long line = cached_line(state, frame, code.ptr());
    std::pair<PyObject *, long> key{code.ptr(), line};
    auto found = state.function_names.find(key);
    if (found != state.function_names.end()) return found->second;
    nb::object name = parser.attr("get_func_name")(line);
    state.hold(code.ptr());
    state.function_names.emplace(key, name);
    return name;
}

// "function,digest", made once per scan for each pair.
nb::object stack_element(TracerState &state, nb::handle name, nb::handle digest) {
    std::pair<PyObject *, PyObject *> key{name.ptr(), digest.ptr()};
    auto found = state.elements.find(key);
    if (found != state.elements.end()) return found->second.text;
    nb::object text = checked(PyUnicode_FromFormat("%S,%S", name.ptr(), digest.ptr()));
    state.elements.emplace(key, TracerState::Element{nb::borrow(name), nb::borrow(digest), text});
    return text;
}

// Adds a function name to the engine's user functions.
void add_user_function(nb::handle user_functions, nb::handle name) {
    if (PySet_CheckExact(user_functions.ptr())) {
        if (PySet_Add(user_functions.ptr(), name.ptr()) < 0) throw nb::python_error();
    } else {
        user_functions.attr("add")(name);
    }
}

// The walk remembered for `start`, when the frames above it are the ones it
// went through and no file was parsed since; null otherwise.
const TracerState::StackWalk *remembered_walk(TracerState &state, nb::handle self, nb::handle start,
                                              const std::pair<PyObject *, long> &key) {
    auto found = state.walks.find(key);
    if (found == state.walks.end()) return nullptr;
    const TracerState::StackWalk &walk = found->second;
    if (walk.parsed_files < 0 || walk.parsed_files != parsed_files(self)) return nullptr;
    nb::object current = nb::borrow(start);
    for (const auto &[code, instruction] : walk.frames) {
        current = back_of(current);
        if (current.is_none() || code_of(current).ptr() != code || lasti_of(current) != instruction) return nullptr;
    }
    if (back_of(current).is_none() != walk.bottom) return nullptr;
    return &walk;
}

// The call-site stack of a frame: from the outermost call down, "main" for
// module-level code and "function,digest of the calling frame" inside
// functions; the walk stops at the second "main" in a row. Every function
// name met joins the engine's user_functions.
nb::tuple func_stack_of(TracerState &state, nb::handle self, nb::handle start) {
    nb::object user_functions = attr_of(self, "user_functions");
    nb::object start_code = code_of(start);
    std::pair<PyObject *, long> key{start_code.ptr(), lasti_of(start)};
    if (const TracerState::StackWalk *walk = remembered_walk(state, self, start, key)) {
        for (const nb::object &name : walk->names) add_user_function(user_functions, name);
        return nb::borrow<nb::tuple>(walk->stack);
    }
    TracerState::StackWalk walk;
    walk.parsed_files = parsed_files(self);
    std::vector<nb::object> elements;
    bool last_is_main = false;
    nb::object current = nb::borrow(start);
    nb::object caller = back_of(current);
    for (; !caller.is_none(); current = caller, caller = back_of(current)) {
        nb::object name = function_name_of(state, self, current);
        add_user_function(user_functions, name);
        walk.names.push_back(name);
        bool is_main = is_main_name(name);
        if (!elements.empty() && is_main && last_is_main) break;
        if (is_main) {
            elements.push_back(name);
        } else {
            nb::object digest = cached_hash(state, caller);
            elements.push_back(stack_element(state, name, digest));
        }
        last_is_main = is_main;
        nb::object caller_code = code_of(caller);
        state.hold(caller_code.ptr());
        walk.frames.emplace_back(caller_code.ptr(), lasti_of(caller));
    }
    walk.bottom = caller.is_none();
    nb::object stack = checked(PyTuple_New((Py_ssize_t)elements.size()));
    Py_ssize_t position = 0;
    for (auto it = elements.rbegin(); it != elements.rend(); ++it)
        PyTuple_SET_ITEM(stack.ptr(), position++, it->release().ptr());
    // remembered only when no file was parsed on the way (the names were read with one set of parsed files)
    if (walk.parsed_files >= 0 && walk.parsed_files == parsed_files(self)) {
        state.hold(start_code.ptr());
        walk.stack = stack;
        state.walks[key] = std::move(walk);
    }
    return nb::borrow<nb::tuple>(stack);
}

nb::tuple create_func_stack(nb::handle self, nb::handle start) {
    nb::object tracer = tracer_of(self);
    return func_stack_of(tracer_state(tracer), self, start);
}

// ---------------------------------------------------------------- call and line capture

nb::object results_or_raise(nb::handle self) {
    nb::object results = attr_of(self, "scan_results");
    if (results.is_none()) raise_value_error("Unable to find scan results.");
    return results;
}

// The parser of the frame's file, created and filled the first time the file is met.
nb::object ensure_parser(nb::handle self, nb::handle filename, bool &created) {
    nb::object parser = parser_for(self, filename);
    created = parser.is_none();
    if (!created) return parser;
    parser = scan_store::ast_parser_class.get()();
    self.attr("parser_dict")[filename] = parser;
    parser.attr("parse_source")(self.attr("_get_code_source")(filename));
    return parser;
}

nb::object mapped_node(nb::handle parser, long line) {
    return parser.attr("line_mappings").attr("get")(line);
}

// The plan of one line of a parsed file, worked out on its first event.
LinePlan &line_plan(TracerState &state, nb::handle parser, PyObject *code, long line) {
    std::pair<PyObject *, long> key{code, line};
    auto found = state.lines.find(key);
    if (found != state.lines.end()) return found->second;
    LinePlan plan;
    plan.node = mapped_node(parser, line);
    plan.comprehension = !plan.node.is_none() && truthy(parser.attr("_is_list_comprehension")(plan.node));
    state.hold(code);
    return state.lines.emplace(key, std::move(plan)).first->second;
}

// The state of `value` in the calling context: the one under exactly `stack`,
// else the data state under the deepest enclosing stack.
nb::object enclosing_state(nb::handle results, nb::handle value, nb::handle stack) {
    nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
    nb::object exact = results.attr("get_state_by_id_and_func_stack")(identity, stack);
    if (!exact.is_none()) return exact;
    nb::object data_state = scanner_states::abstract_data_state_class.get();
    nb::object chosen = nb::none();
    Py_ssize_t stack_length = py_len(stack), chosen_length = -1;
    for (nb::handle state : results.attr("get_states_by_object_id")(identity)) {
        if (!zq::isinstance(state, data_state)) continue;
        nb::object candidate = state.attr("func_stack");
        Py_ssize_t length = py_len(candidate);
        if (length > stack_length || !py_eq(getitem(stack, imp("builtins.slice")(length)), candidate)) continue;
        if (chosen.is_none() || length > chosen_length) {
            chosen = nb::borrow(state);
            chosen_length = length;
        }
    }
    return chosen;
}

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
// The leading fields of CPython 3.13's frame object (its layout there).
struct FrameObjectHead {
    PyObject_HEAD
    PyFrameObject *back;
    void *frame;
    PyObject *trace;
    int line;
    char trace_lines, trace_opcodes;
    PyObject *extra_locals;  // what was set through f_locals under a name the code has no variable for
};
#define ZQ_NAMED_VARIABLES 1
#endif

using Variables = std::vector<std::pair<nb::object, nb::object>>;

// The variables of a frame whose values some recorded state holds (a class
// is never one; with `skip_self`, neither is `self`), each name and value
// held, so code run while the hooks look at them cannot free either. A
// namespace dictionary is walked in place: only identity lookups in the
// store's index run meanwhile, never Python code. Any other mapping is
// walked through a snapshot of its items.
Variables recorded_variables(nb::handle results, nb::handle frame, bool skip_self,
                             const std::vector<nb::object> *names = nullptr) {
    nb::dict index = scan_store::identity_index(results);
    Variables found;
    auto consider = [&](PyObject *name, PyObject *value) {
        if (skip_self && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "self") == 0) return;
        if (PyType_Check(value)) return;
        nb::object identity = checked(PyLong_FromVoidPtr(value));
        PyObject *held = PyDict_GetItemWithError(index.ptr(), identity.ptr());
        if (!held && PyErr_Occurred()) throw nb::python_error();
        if (held) found.emplace_back(nb::borrow(name), nb::borrow(value));
    };
#ifdef ZQ_NAMED_VARIABLES
    if (names) {
        // the variables one by one, as f_locals would list them: an unbound one is left out
        for (const nb::object &name : *names) {
            nb::object value = nb::steal(PyFrame_GetVar(frame_of(frame), name.ptr()));
            if (!value.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_NameError)) throw nb::python_error();
                PyErr_Clear();
                continue;
            }
            consider(name.ptr(), value.ptr());
        }
        return found;
    }
#else
    (void)names;
#endif
    nb::object locals = locals_of(frame);
    if (PyDict_CheckExact(locals.ptr())) {
        Py_ssize_t position = 0;
        PyObject *name, *value;
        while (PyDict_Next(locals.ptr(), &position, &name, &value)) consider(name, value);
        return found;
    }
    nb::object items = checked(PyMapping_Items(locals.ptr()));
    for (nb::handle item : items) {
        if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
            consider(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
        } else {
            nb::object name = getitem(item, 0), value = getitem(item, 1);
            consider(name.ptr(), value.ptr());
        }
    }
    return found;
}

// The names to read a function frame's variables by, one at a time, instead
// of through f_locals, which from CPython 3.13 on is a proxy whose items are
// made on each read; null where f_locals is to be read. A frame that starts
// (not one that resumes) has no variables bound but its arguments and free
// variables (the cells among the others are empty); a frame of a function
// whose every variable is an argument or a free variable has no others
// -- unless some were set through f_locals under names the code has no
// variable for, which only f_locals lists. The names come in the order
// f_locals lists them; unbound ones are left out when read.
const std::vector<nb::object> *named_variables(TracerState &tracer, nb::handle frame, PyObject *code, bool starting) {
#ifdef ZQ_NAMED_VARIABLES
    PyCodeObject *function = (PyCodeObject *)code;
    if (!(function->co_flags & CO_OPTIMIZED) || ((FrameObjectHead *)frame_of(frame))->extra_locals) return nullptr;
    CodePlan &plan = plan_of(tracer, code);
    if (!plan.arguments_read) {
        nb::tuple variables = nb::borrow<nb::tuple>(checked(PyCode_GetVarnames(function)));
        nb::tuple cells = nb::borrow<nb::tuple>(checked(PyCode_GetCellvars(function)));
        nb::tuple free = nb::borrow<nb::tuple>(checked(PyCode_GetFreevars(function)));
        Py_ssize_t count = function->co_argcount + function->co_kwonlyargcount +
                           ((function->co_flags & CO_VARARGS) ? 1 : 0) + ((function->co_flags & CO_VARKEYWORDS) ? 1 : 0);
        count = std::min<Py_ssize_t>(count, (Py_ssize_t)variables.size());
        std::vector<nb::object> names;
        for (Py_ssize_t i = 0; i < count; ++i) names.push_back(variables[(size_t)i]);
        // a cell that is an argument is that argument's variable
        bool only = count == (Py_ssize_t)variables.size();
        for (nb::handle cell : cells) {
            bool argument = false;
            for (Py_ssize_t i = 0; i < count && !argument; ++i) argument = py_eq(variables[(size_t)i], cell);
            only = only && argument;
        }
        for (nb::handle name : free) names.push_back(nb::borrow(name));
        plan.arguments = std::move(names);
        plan.arguments_only = only;
        plan.arguments_read = true;
    }
    return starting || plan.arguments_only ? &plan.arguments : nullptr;
#else
    (void)tracer;
    (void)frame;
    (void)code;
    (void)starting;
    return nullptr;
#endif
}

void capture_call(TracerState &tracer, nb::handle self, nb::handle frame) {
    nb::object results = results_or_raise(self);
    nb::object code = code_of(frame);
    nb::object parser = code_parser(tracer, self, frame, code.ptr());
    bool created = parser.is_none();
    if (created) parser = ensure_parser(self, cached_filename(tracer, frame), created);
    long line = cached_line(tracer, frame, code.ptr());
    if (!created && line_plan(tracer, parser, code.ptr(), line).comprehension) return;
    nb::tuple stack = func_stack_of(tracer, self, frame);
    nb::object data_state, model_state, data_types;
    const std::vector<nb::object> *names = named_variables(tracer, frame, code.ptr(), tracer.starting == frame.ptr());
    for (auto &[name, value] : recorded_variables(results, frame, true, names)) {
        if (!data_types.is_valid()) {
            data_types = attr_of(self, "data_types_to_capture");
            data_state = scanner_states::abstract_data_state_class.get();
            model_state = scanner_states::model_state_class.get();
        }
        if (!is_captured_among(data_types, value)) continue;
        nb::object found = enclosing_state(results, value, stack);
        if (found.is_none()) continue;
        nb::object mapping = scanner_states::function_mapping_class.get()();
        mapping.attr("function_arguments").attr("add")(found.attr("state_id"));
        mapping.attr("function_name") = "Assign";
        nb::set names;
        names.add(name);
        nb::set parents;
        parents.add(found);
        nb::object node = line_plan(tracer, parser, code.ptr(), line).node;
        nb::object state;
        if (zq::isinstance(found, data_state)) {
            state = scanner_states::create_datastate(
                factory(), {{"names", names}, {"state_name", name}, {"line_no", nb::int_(line)}, {"value", value},
                            {"parent", parents}, {"parent_func_mapping", mapping}, {"func_stack", stack},
                            {"node", node}});
        } else if (zq::isinstance(found, model_state)) {
            state = kw_call(model_state, {},
                            {{"names", names}, {"state_name", name}, {"line_no", nb::int_(line)}, {"value", value},
                             {"parent", parents}, {"parent_func_mapping", mapping}, {"func_stack", stack},
                             {"node", node}});
        }
        if (!state.is_valid() || state.is_none()) continue;
        found.attr("children").attr("add")(state);
        results.attr("add_result")(state);
    }
}

void capture_from_call(nb::handle self, nb::handle frame) {
    nb::object tracer = tracer_of(self);
    capture_call(tracer_state(tracer), self, frame);
}

// A line of user code names the recorded states its variables hold. The
// lines of a lambda and of a comprehension assignment (in a parsed file)
// record nothing.
void capture_line(TracerState &tracer, nb::handle self, nb::handle frame) {
    nb::object results = results_or_raise(self);
    nb::object code = code_of(frame);
    nb::object parser = code_parser(tracer, self, frame, code.ptr());
    if (!parser.is_none()) {
        if (plan_of(tracer, code.ptr()).lambda) return;
        if (line_plan(tracer, parser, code.ptr(), cached_line(tracer, frame, code.ptr())).comprehension) return;
    }
    nb::tuple stack = func_stack_of(tracer, self, frame);
    if (stack.size() == 0) return;
    nb::object data_types;
    for (auto &[name, value] : recorded_variables(results, frame, false, named_variables(tracer, frame, code.ptr(), false))) {
        if (!data_types.is_valid()) data_types = attr_of(self, "data_types_to_capture");
        if (!is_captured_among(data_types, value)) continue;
        nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
        nb::object state = scan_store::state_by_key(results, identity, stack);
        if (state.is_none()) continue;
        state.attr("names").attr("add")(name);
        if (state.attr("state_name").is_none()) state.attr("state_name") = name;
    }
}

void capture_from_line(nb::handle self, nb::handle frame) {
    nb::object tracer = tracer_of(self);
    capture_line(tracer_state(tracer), self, frame);
}

// ---------------------------------------------------------------- return capture

void link(nb::handle child, nb::handle parent) {
    child.attr("parent").attr("add")(parent);
    parent.attr("children").attr("add")(child);
}

// `known_stack`, when valid, is the call-site stack of `caller` the capture
// already made (what _create_func_stack gives when the engine keeps it).
nb::object make_df_state_from_return(nb::handle self, nb::handle caller, nb::handle value, nb::handle unfiltered_parents,
                                     nb::handle mapping, nb::handle node, nb::handle known_stack = nb::handle()) {
    nb::object results = self.attr("scan_results");
    nb::object stack = known_stack.is_valid() ? nb::borrow(known_stack) : nb::object(self.attr("_create_func_stack")(caller));
    nb::object state = scanner_states::create_datastate(
        factory(), {{"line_no", nb::int_(line_of(caller))}, {"value", value}, {"func_stack", stack}, {"node", node}});
    if (state.is_none()) return state;
    // the same object recorded one call level deeper: the called function's own state
    nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
    Py_ssize_t depth = py_len(stack);
    for (nb::handle inner : results.attr("get_states_by_object_id")(identity)) {
        nb::object inner_stack = inner.attr("func_stack");
        Py_ssize_t inner_depth = py_len(inner_stack);
        if (inner_depth == 0 || inner_depth - 1 != depth) continue;
        if (!py_eq(getitem(inner_stack, imp("builtins.slice")(inner_depth - 1)), stack)) continue;
        link(state, inner);
        mapping.attr("function_name") = "Assign";
        mapping.attr("function_arguments").attr("add")(inner.attr("state_id"));
        return state;
    }
    // A parent is a variable of the caller, read by the statement, that holds a
    // data state of this stack under a name some data state bears. The parent
    // itself bears that name nearly always; all data states' names are listed
    // only when it does not.
    nb::object known_names;
    nb::object locals = locals_of(caller);
    std::vector<nb::object> parents;
    for (nb::handle name : unfiltered_parents) {
        if (!py_contains(locals, name)) continue;
        nb::object local = getitem(locals, name);
        nb::object parent = results.attr("get_dataframe_by_id_and_func_stack")(checked(PyLong_FromVoidPtr(local.ptr())),
                                                                               stack);
        if (parent.is_none()) continue;
        if (!py_contains(parent.attr("names"), name)) {
            if (!known_names.is_valid()) known_names = results.attr("list_dataframes")();
            if (!py_contains(known_names, name)) continue;
        }
        bool seen = false;
        for (const nb::object &earlier : parents) seen = seen || earlier.is(parent);
        if (!seen) parents.push_back(parent);
    }
    nb::object user_functions = self.attr("user_functions");
    for (const nb::object &parent : parents) {
        nb::object function_name = mapping.attr("function_name");
        if (py_contains(user_functions, function_name)) {
            nb::object last = results.attr("get_last_state_from_func_name")(function_name);
            if (last.is_none()) continue;
            link(state, last);
            mapping.attr("function_name") = "Assign";
            mapping.attr("function_arguments").attr("add")(last.attr("state_id"));
        } else {
            link(state, parent);
            mapping.attr("function_arguments").attr("add")(parent.attr("state_id"));
        }
    }
    return state;
}

nb::object make_model_state_from_return(nb::handle self, nb::handle caller, nb::handle value, nb::handle node) {
    return kw_call(scanner_states::model_state_class.get(), {},
                   {{"value", value}, {"line_no", nb::int_(line_of(caller))}, {"training_dataset", nb::none()},
                    {"training_labels", nb::none()}, {"func_stack", self.attr("_create_func_stack")(caller)},
                    {"node", node}});
}

// The single assignment of a tuple line that this return fills. The queue
// belongs to one line of one frame; another line starts it afresh, and once
// it is used up the whole statement stands for further returns.
nb::object tuple_element(nb::handle self, nb::handle parser, nb::handle caller, nb::handle node) {
    nb::object tracer = tracer_of(self);
    TracerState &state = tracer_state(tracer);
    long line = line_of(caller);
    auto found = state.tuple_queues.find(caller.ptr());
    if (found == state.tuple_queues.end() || found->second.line != line) {
        nb::object queue = parser.attr("split_tuple_return")(node);
        state.tuple_queues[caller.ptr()] = TracerState::TupleQueue{nb::borrow(caller), line, queue};
        found = state.tuple_queues.find(caller.ptr());
    }
    nb::object queue = found->second.queue;
    self.attr("return_tuple") = queue;
    if (py_len(queue) == 0) return nb::borrow(node);
    return queue.attr("popleft")();
}

void capture_from_return(nb::handle self, nb::handle frame, nb::handle value, nb::handle mapping) {
    nb::object results = self.attr("scan_results");
    nb::object caller = back_of(frame);
    if (results.is_none() || caller.is_none()) return;
    nb::object tracer_object = tracer_of(self);
    TracerState &tracer = tracer_state(tracer_object);
    nb::object stack = func_stack_of(tracer, self, caller);
    nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
    if (!scan_store::state_by_key(results, identity, stack).is_none()) return;
    nb::object code = code_of(caller);
    nb::object parser = code_parser(tracer, self, caller, code.ptr());
    if (parser.is_none()) {
        bool created = false;
        parser = ensure_parser(self, cached_filename(tracer, caller), created);
    }
    LinePlan &plan = line_plan(tracer, parser, code.ptr(), line_of(caller));
    nb::object node = plan.node;
    if (node.is_none()) {
        PyErr_SetObject(PyExc_Exception, nb::make_tuple("Unable to get source for function", caller).ptr());
        throw nb::python_error();
    }
    if (plan.tuple_return < 0) plan.tuple_return = truthy(parser.attr("_is_tuple_return")(node)) ? 1 : 0;
    nb::object info;
    if (plan.tuple_return == 1) {
        // each return of a tuple line fills the next element's own statement
        node = tuple_element(self, parser, caller, node);
        info = parser.attr("parse_node_info")(node);
    } else {
        self.attr("return_tuple") = nb::none();
        if (!plan.info.is_valid()) plan.info = parser.attr("parse_node_info")(node);
        info = plan.info;
    }
    nb::object unfiltered_parents = getitem(info, 0), return_names = getitem(info, 1);
    if (!truthy(unfiltered_parents) || !truthy(return_names)) return;
    for (nb::handle item : nb::steal<nb::list>(checked(PyMapping_Items(unfiltered_parents.ptr())).release())) {
        nb::object names = getitem(item, 1);
        if (py_len(names) == 0) continue;
        for (nb::handle name : names) {
            mapping.attr("function_name") = name;
            break;
        }
        break;
    }
    nb::object state;
    if (is_data(self, value))
        state = tracer.native_data_state
                    ? make_df_state_from_return(self, caller, value, unfiltered_parents, mapping, node,
                                                tracer.native_func_stack ? nb::handle(stack) : nb::handle())
                    : nb::object(self.attr("_make_df_state_from_return")(caller, value, unfiltered_parents, mapping, node));
    else if (classifier_shaped(value))
        state = self.attr("_make_model_state_from_return")(caller, value, unfiltered_parents, node);
    if (!state.is_valid() || state.is_none()) return;
    if (py_contains(return_names, nb::str("anon_return")) && zq::isinstance(node, imp("astroid.nodes.Return")))
        state.attr("names").attr("add")(node.attr("value").attr("as_string")());
    state.attr("parent_func_mapping") = mapping;
    results.attr("add_result")(state);
}

void remove_nameless_states(nb::handle self) {
    nb::object results = self.attr("scan_results");
    nb::object data_state = scanner_states::abstract_data_state_class.get();
    for (nb::handle state : results.attr("values"))
        if (zq::isinstance(state, data_state)) state.attr("remove_nameless_parent_states")();
    results.attr("remove_nameless_states")();
}

// ---------------------------------------------------------------- model calls

// The data state of a model-call argument, or None for an argument of a
// type no data state is registered for (such an argument is not recorded).
nb::object argument_state(nb::handle self, nb::handle value, long line) {
    if (value.is_none() || !truthy(factory().attr("in_registry")(value))) return nb::none();
    return self.attr("scan_results").attr("get_or_add_state_from_dataframe")(value, line);
}

nb::object features_argument(nb::handle locals, const char *first, const char *second) {
    nb::object value = local_or_none(locals, first);
    if (!value.is_none() || PyMapping_HasKeyString(locals.ptr(), first)) return value;
    return local_or_none(locals, second);
}

// Splits an argument of (features, labels) pairs with its own map operation.
std::pair<nb::object, nb::object> split_pairs(nb::handle self, nb::handle pairs, long line) {
    nb::object first = fn(nb::handle(), "features", Sig().a("features").a("labels"),
                          [](nb::handle features, nb::handle) { return nb::borrow(features); });
    nb::object second = fn(nb::handle(), "labels", Sig().a("features").a("labels"),
                           [](nb::handle, nb::handle labels) { return nb::borrow(labels); });
    nb::object features = argument_state(self, pairs.attr("map")(first), line);
    nb::object labels = argument_state(self, pairs.attr("map")(second), line);
    return {features, labels};
}

bool is_pair_of_iterables(nb::handle value) {
    if (value.is_none() || !has_attribute(value, "__len__") || py_len(value) != 2) return false;
    nb::object iterable = imp("collections.abc.Iterable");
    return zq::isinstance(getitem(value, 0), iterable) && zq::isinstance(getitem(value, 1), iterable);
}

void set_role(nb::handle state, const char *role) {
    if (!state.is_none()) state.attr("datastate_type") = scanner_states::data_state_type_enum.get().attr(role);
}

nb::object model_state_of(nb::handle self, nb::handle locals) {
    nb::object model = local_or_none(locals, "self");
    return self.attr("scan_results").attr("get_model_state_by_object_id")(checked(PyLong_FromVoidPtr(model.ptr())));
}

void handle_model_fit(nb::handle self, nb::handle frame) {
    nb::object locals = locals_of(frame);
    nb::object model = model_state_of(self, locals);
    if (!zq::isinstance(model, scanner_states::model_state_class.get())) return;
    long line = line_of(frame);
    nb::object labels_argument = local_or_none(locals, "y");  // a fit without y is handled as y None
    nb::object features = nb::none(), labels = nb::none();
    if (!labels_argument.is_none()) {
        features = argument_state(self, features_argument(locals, "X", "x"), line);
        labels = argument_state(self, labels_argument, line);
    } else {
        nb::object pairs = features_argument(locals, "x", "X");
        if (is_pair_of_iterables(pairs) && has_attribute(pairs, "map")) {
            std::tie(features, labels) = split_pairs(self, pairs, line);
        } else {
            features = argument_state(self, pairs, line);
        }
    }
    if (features.is_none()) return;
    set_role(features, "DATASET");
    set_role(labels, "LABELS");
    model.attr("training_dataset") = features;
    model.attr("training_labels") = labels;
}

void handle_model_predict(nb::handle self, nb::handle frame) {
    nb::object locals = locals_of(frame);
    long line = line_of(frame);
    nb::object features = argument_state(self, features_argument(locals, "X", "x"), line);
    if (features.is_none()) return;
    nb::object model = model_state_of(self, locals);
    set_role(features, "DATASET");
    if (!model.is_none() && !py_contains(model.attr("validation_dataset"), features)) {
        model.attr("validation_dataset").attr("append")(features);
        nb::object labels = self.attr("scan_results").attr("get_validation_dfstate")(model);
        if (!labels.is_none()) {
            set_role(labels, "LABELS");
            model.attr("validation_labels").attr("append")(labels);
        }
    } else if (nb::cast<bool>(self.attr("is_user_code")(frame))) {
        nb::list validation;
        validation.append(features);
        nb::object state = kw_call(scanner_states::model_state_class.get(), {},
                                   {{"line_no", nb::int_(line)}, {"value", local_or_none(locals, "self")},
                                    {"validation_dataset", validation},
                                    {"func_stack", self.attr("_create_func_stack")(frame)}});
        self.attr("scan_results").attr("add_result")(state);
    }
}

void handle_model_evaluate(nb::handle self, nb::handle frame) {
    nb::object locals = locals_of(frame);
    nb::object model = model_state_of(self, locals);
    if (!zq::isinstance(model, scanner_states::model_state_class.get())) return;
    long line = line_of(frame);
    nb::object labels_argument = local_or_none(locals, "y");
    nb::object features = nb::none(), labels = nb::none();
    if (labels_argument.is_none()) {
        nb::object pairs = local_or_none(locals, "x");
        if (pairs.is_none() || !has_attribute(pairs, "map")) return;
        std::tie(features, labels) = split_pairs(self, pairs, line);
    } else {
        features = argument_state(self, features_argument(locals, "X", "x"), line);
        labels = argument_state(self, labels_argument, line);
    }
    if (features.is_none() || labels.is_none()) return;
    set_role(features, "DATASET");
    set_role(labels, "LABELS");
    model.attr("validation_dataset").attr("append")(features);
    model.attr("validation_labels").attr("append")(labels);
}

// ---------------------------------------------------------------- hooks

// The engine's handler of a tracked model method, held; invalid when it has none.
nb::object tracked_handler(nb::handle engine, nb::handle name) {
    nb::object handlers = engine.attr("_tracked_function_handlers");
    if (!PyDict_Check(handlers.ptr())) return nb::object();
    PyObject *handler = PyDict_GetItemWithError(handlers.ptr(), name.ptr());
    if (!handler && PyErr_Occurred()) throw nb::python_error();
    return handler ? nb::borrow(handler) : nb::object();
}

bool is_tracked_name(nb::handle name) {
    for (const char *tracked : {"fit", "predict", "evaluate"})
        if (PyUnicode_CompareWithASCIIString(name.ptr(), tracked) == 0) return true;
    return false;
}

void user_call(nb::handle self, nb::handle frame) {
    nb::object name = code_of(frame).attr("co_name");
    if (is_tracked_name(name)) {
        nb::object locals = locals_of(frame);
        nb::object model = local_or_none(locals, "self");
        if (PyMapping_HasKeyString(locals.ptr(), "self") && classifier_shaped(model) &&
            zq::isinstance(model, scanner_states::classifier_protocol_class.get())) {
            nb::object handler = tracked_handler(self, name);
            if (handler.is_valid()) handler(frame);
            return;
        }
    }
    if (nb::cast<bool>(self.attr("is_user_code")(frame))) self.attr("_capture_from_call")(frame);
}

void user_line(nb::handle self, nb::handle frame) {
    if (nb::cast<bool>(self.attr("is_user_code")(frame))) self.attr("_capture_from_line")(frame);
}

// The object a returning call stands for: its value, or for a call that
// returned None the receiver it changed or initialised.
nb::object returned_object(nb::handle self, nb::handle frame, nb::handle value) {
    if (!value.is_none()) return nb::borrow(value);
    nb::object locals = locals_of(frame);
    nb::object receiver = local_or_none(locals, "self");
    if (is_captured(self, receiver)) return receiver;
    nb::object keywords = local_or_none(locals, "kwargs");
    if (truthy(keywords) && PyDict_Check(keywords.ptr())) {
        nb::object keyword_self = local_or_none(keywords, "self");
        if (is_captured(self, keyword_self)) return keyword_self;
    }
    return nb::borrow(value);
}

// A number or truth value (NumPy's float scalars included) is neither a
// sequence nor a set: it is captured only as a data type or a model, else
// nothing inside it is walked into.
bool is_number(nb::handle value) { return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()); }

// The values a call returned into user code: each captured value, and those
// inside returned sequences and sets, recorded with one call record.
void capture_returned(nb::handle self, nb::handle frame, nb::handle return_value) {
    if (is_number(return_value) && !is_captured(self, return_value)) return;
    nb::object value = returned_object(self, frame, return_value);
    if (value.is_none()) return;  // None is neither captured nor walked into
    nb::object mapping;  // one call record shared by every value of this return, made when first needed
    std::vector<nb::object> work{value};
    nb::object tracer = tracer_of(self);
    bool native_capture = tracer_state(tracer).native_capture_return;
    static nb::handle skipped = nb::make_tuple(imp("builtins.map"), imp("builtins.str"), imp("collections.abc.Generator"))
                                    .release();
    static nb::handle sequences = nb::make_tuple(imp("collections.abc.Sequence"), imp("builtins.set")).release();
    while (!work.empty()) {
        nb::object item = work.back();
        work.pop_back();
        if (is_captured(self, item)) {
            if (!mapping.is_valid()) mapping = scanner_states::function_mapping_class.get()();
            if (native_capture)
                capture_from_return(self, frame, item, mapping);
            else
                self.attr("_capture_from_return")(frame, item, mapping);
        } else if (zq::isinstance(item, skipped)) {
            continue;
        } else if (zq::isinstance(item, sequences)) {
            try {
                for (nb::handle element : item) work.push_back(nb::borrow(element));
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_Exception)) throw;
            }
        }
    }
}

// Whether values of `type` are numbers whose every attribute comes from the
// type: an int, float or bool, or a NumPy number or truth-value scalar
// (looked up only when NumPy is already imported), without an instance
// dictionary or attribute hook of its own. Whether such a value is captured
// is then a property of its type.
bool is_plain_number_type(PyTypeObject *type) {
    if (type->tp_dictoffset != 0 || type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (PyType_IsSubtype(type, &PyFloat_Type) || PyType_IsSubtype(type, &PyLong_Type)) return true;
    nb::object numpy = nb::steal(PyImport_GetModule(interned("numpy").ptr()));
    if (!numpy.is_valid()) {
        PyErr_Clear();
        return false;
    }
    for (const char *name : {"number", "bool_"}) {
        PyObject *base = PyObject_GetAttr(numpy.ptr(), interned(name).ptr());
        if (!base) {
            PyErr_Clear();
            continue;
        }
        bool within = PyType_Check(base) && PyType_IsSubtype(type, (PyTypeObject *)base);
        Py_DECREF(base);
        if (within) return true;
    }
    return false;
}

// Whether a call that returned `value` records nothing whatever it returned
// into: a number (see is_plain_number_type) that no registered data type and
// no model covers, decided once per type for the scan. Such a return needs
// no frame.
bool returns_plain_number(TracerState &state, PyObject *value) {
    if (!value) return false;
    PyTypeObject *type = Py_TYPE(value);
    auto found = state.plain_numbers.find(type);
    if (found != state.plain_numbers.end()) return found->second.plain;
    bool plain = false;
    try {
        plain = is_plain_number_type(type) && !is_captured(state.engine, value);
    } catch (nb::python_error &) {
        return false;  // the return hook meets the same error and reports it
    }
    state.plain_numbers.emplace(type, TracerState::PlainNumber{plain, nb::borrow((PyObject *)type)});
    return plain;
}

void user_return(nb::handle self, nb::handle frame, nb::handle return_value) {
    nb::object caller = back_of(frame);
    if (caller.is_none() || !nb::cast<bool>(self.attr("is_user_code")(caller))) return;
    capture_returned(self, frame, return_value);
}

// ---------------------------------------------------------------- native trace function

nb::object scanner_logger() { return logger(scan_store::code_scanner_module.name()); }

void disable_line_events(nb::handle frame) {
    static PyObject *attribute = PyUnicode_InternFromString("f_trace_lines");
    if (PyObject_SetAttr(frame.ptr(), attribute, Py_False) < 0) throw nb::python_error();
}

void watch_user_code(TracerState &state, PyObject *code);

// Whether the line events of a frame of user code record nothing: the
// lines of a lambda in a parsed file (see capture_line). The file stays
// parsed for the rest of the scan.
bool lines_record_nothing(TracerState &state, nb::handle engine, nb::handle frame, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    return plan.lambda && plan.user == 1 && !code_parser(state, engine, frame, code).is_none();
}

void on_call(TracerState &state, nb::handle frame) {
    nb::object engine = state.engine;
    if (!state.started) {
        // the scanned module itself: Bdb records its caller as the bottom frame
        state.started = true;
        engine.attr("botframe") = back_of(frame);
        return;
    }
    nb::object code = code_of(frame);
    bool user = code_is_user(state, engine, frame, code.ptr());
    if (user && state.monitoring) watch_user_code(state, code.ptr());
    if (!user && state.native_line && !state.monitoring) disable_line_events(frame);
    if (!state.native_call) {
        engine.attr("user_call")(frame, nb::none());
        return;
    }
    if (plan_of(state, code.ptr()).tracked) {
        nb::handle name(((PyCodeObject *)code.ptr())->co_name);
        nb::object locals = locals_of(frame);
        nb::object model = local_or_none(locals, "self");
        if (PyMapping_HasKeyString(locals.ptr(), "self") && classifier_shaped(model)) {
            nb::object handler = tracked_handler(engine, name);
            if (handler.is_valid()) handler(frame);
            return;
        }
    }
    if (!user) return;
    capture_call(state, engine, frame);
    if (state.native_line && !state.monitoring && lines_record_nothing(state, engine, frame, code.ptr()))
        disable_line_events(frame);
}

void on_line(TracerState &state, nb::handle frame) {
    nb::object engine = state.engine;
    if (!state.native_line) {
        engine.attr("user_line")(frame);
        return;
    }
    nb::object code = code_of(frame);
    if (!code_is_user(state, engine, frame, code.ptr())) {
        disable_line_events(frame);
        return;
    }
    capture_line(state, engine, frame);
}

void on_return(TracerState &state, nb::handle frame, nb::handle value) {
    nb::object engine = state.engine;
    if (!state.native_return) {
        engine.attr("user_return")(frame, value);
        return;
    }
    if (returns_plain_number(state, value.ptr())) return;
    nb::object caller = back_of(frame);
    if (caller.is_none()) return;
    nb::object caller_code = code_of(caller);
    if (!code_is_user(state, engine, caller, caller_code.ptr())) return;
    capture_returned(engine, frame, value);
}

const char *event_name(int what) {
    switch (what) {
        case PyTrace_CALL: return "call";
        case PyTrace_LINE: return "line";
        case PyTrace_RETURN: return "return";
        default: return "other";
    }
}

// Called from a catch block: a hook's error is logged as a warning and
// the event dropped (0); an interpreter-level signal is restored to pass
// through (-1).
int hook_failed(int what, nb::handle frame) {
    try {
        throw;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) {
            error.restore();
            return -1;
        }
        try {
            scanner_logger().attr("warning")("Scanner hook failed on the " + std::string(event_name(what)) +
                                             " event at line " + std::to_string(line_of(frame)) + " of " +
                                             str(code_of(frame).attr("co_filename")) + "; nothing was recorded for it: " +
                                             std::string(error.what()));
        } catch (nb::python_error &) {
        }
    } catch (std::exception &error) {
        PyErr_Clear();
        try {
            scanner_logger().attr("warning")("Scanner hook failed on the " + std::string(event_name(what)) +
                                             " event; nothing was recorded for it: " + std::string(error.what()));
        } catch (nb::python_error &) {
        }
    }
    return 0;
}

// The trace function of a scan. Errors of the hooks stay here: they are
// logged and the traced program goes on; only interpreter-level signals
// (KeyboardInterrupt, SystemExit) pass through.
// The tracer object and the engine are held for the whole event: the hooks
// run Python code, which may drop the last other reference to either.
int trace_event(PyObject *tracer_object, PyFrameObject *raw_frame, int what, PyObject *argument) {
    if (!is_tracer(tracer_object)) return 0;
    nb::object tracer = nb::borrow(tracer_object);
    TracerState *state = &tracer_state(tracer);
    if (!state->engine.is_valid()) return 0;
    nb::object engine = state->engine;
    nb::handle frame((PyObject *)raw_frame);
    try {
        if (what == PyTrace_CALL)
            on_call(*state, frame);
        else if (what == PyTrace_LINE)
            on_line(*state, frame);
        else if (what == PyTrace_RETURN)
            on_return(*state, frame, argument ? nb::handle(argument) : nb::handle(Py_None));
    } catch (...) {
        return hook_failed(what, frame);
    }
    return 0;
}


// ---------------------------------------------------------------- monitored scans
//
// From CPython 3.13 on a scan takes its events from sys.monitoring instead
// of the trace function, so that the interpreter reports only what the scan
// uses. Every code object's first start is reported; after it, code that is
// neither user code nor a tracked model method is not reported again. Line
// events are enabled for user code objects only (a backward jump within one
// line counts as a line, as the trace function sees it). Returns, yields and
// unwinds stay reported everywhere, but only those of a frame that returns
// into a user frame go on to the return hook: the interpreter's count of
// running Python frames, set against the depths of the running user frames,
// tells it without making frame objects. The hooks see the same events, with
// the same frames, as under the trace function.
//
// A monitored scan holds one tool id while it runs; when another tool holds
// it (an enclosing scan among them), the scan runs under the trace function.
// When it ends, by an error too, the tool id is freed and the code it stopped
// hearing from is heard again by whoever takes the id next.
// While it runs, sys.gettrace() returns the tracer object as it does under
// the trace function; a program that hands it to sys.settrace gets it called
// once more, and the monitoring goes on (also after the program turns
// tracing off: it does not stop the scan's events).

// CPython 3.12 has sys.monitoring too, but the thread-state fields read here
// (the frame count, the trace object) are relied on as 3.13 keeps them; 3.12
// scans under the trace function.
#if PY_VERSION_HEX >= 0x030D0000 && !defined(Py_GIL_DISABLED)
#define ZQ_MONITORED_SCANS 1
#endif

#ifdef ZQ_MONITORED_SCANS

constexpr int MONITORING_TOOL = 4;

// The tracer object of the scan holding the tool id (a strong reference), or null.
PyObject *monitoring_tracer = nullptr;

struct MonitoringEvents {
    long py_start, py_resume, py_return, py_yield, py_unwind, py_throw, line, jump;
};

const MonitoringEvents &monitoring_events() {
    static const MonitoringEvents events = [] {
        nb::object names = imp("sys.monitoring.events");
        auto value = [&](const char *name) { return nb::cast<long>(names.attr(name)); };
        return MonitoringEvents{value("PY_START"),  value("PY_RESUME"), value("PY_RETURN"), value("PY_YIELD"),
                                value("PY_UNWIND"), value("PY_THROW"),  value("LINE"),      value("JUMP")};
    }();
    return events;
}

// The scan the interpreter's current event belongs to, or null: events of
// other threads are not the scan's (the trace function sees one thread).
TracerState *monitored_scan(PyThreadState *thread) {
    if (!monitoring_tracer) return nullptr;
    TracerState &state = tracer_state(monitoring_tracer);
    if (!state.monitoring || state.thread != thread || !state.engine.is_valid()) return nullptr;
    return &state;
}

TracerState *monitored_scan() { return monitoring_tracer ? monitored_scan(PyThreadState_Get()) : nullptr; }

// The number of Python frames running in the thread, the current one included.
int frame_depth(PyThreadState *thread) { return thread->py_recursion_limit - thread->py_recursion_remaining; }

PyObject *no_result() { Py_RETURN_NONE; }
PyObject *disable_result() { return Py_NewRef(imp("sys.monitoring.DISABLE").ptr()); }

// Line, jump and resume events for a user code object, once per scan.
void watch_user_code(TracerState &state, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    if (plan.watched) return;
    const MonitoringEvents &events = monitoring_events();
    imp("sys.monitoring.set_local_events")(MONITORING_TOOL, nb::handle(code),
                                            events.line | events.jump | events.py_resume);
    plan.watched = true;
    state.instrumented.push_back(nb::borrow(code));
}

// A user frame starts or resumes at the current depth; deeper entries are
// frames that are gone.
void push_user_frame(TracerState &state) {
    int depth = frame_depth(state.thread);
    while (!state.user_depths.empty() && state.user_depths.back() >= depth) state.user_depths.pop_back();
    state.user_depths.push_back(depth);
}

PyObject *event_result(int status) { return status < 0 ? nullptr : no_result(); }

// PY_START, PY_RESUME and PY_THROW: the call event. Code that needs no call
// event is not reported again (PY_THROW cannot be turned off that way).
PyObject *monitored_call(TracerState &state, PyObject *code, bool may_disable, bool starting) {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return no_result();
    state.starting = starting ? (PyObject *)frame : nullptr;
    int status = trace_event(monitoring_tracer, frame, PyTrace_CALL, Py_None);
    state.starting = nullptr;
    if (status < 0) return nullptr;
    auto found = state.plans.find(code);
    if (found == state.plans.end()) return no_result();
    if (found->second.user == 1) {
        push_user_frame(state);
        return no_result();
    }
    if (found->second.user == 0 && !found->second.tracked && may_disable) return disable_result();
    return no_result();
}

// The arguments the interpreter passes a monitoring callback, by name: the
// code object, the instruction offset and the event's own (the value
// returned or yielded, a jump's destination, the exception); null where the
// call passed fewer.
struct MonitoringArguments {
    PyObject *code = nullptr, *offset = nullptr, *detail = nullptr;
};

MonitoringArguments monitoring_arguments(PyObject *const *args, Py_ssize_t count) {
    MonitoringArguments given;
    PyObject **fields[] = {&given.code, &given.offset, &given.detail};
    for (Py_ssize_t position = 0; position < count && position < 3; ++position) *fields[position] = args[position];
    return given;
}

PyObject *monitored_entry(PyObject *const *args, Py_ssize_t count, bool may_disable, bool starting) {
    TracerState *state = monitored_scan();
    MonitoringArguments given = monitoring_arguments(args, count);
    if (!state || !given.code) return no_result();
    return monitored_call(*state, given.code, may_disable, starting);
}

PyObject *on_monitored_start(PyObject *, PyObject *const *args, Py_ssize_t count) {
    return monitored_entry(args, count, true, true);
}

PyObject *on_monitored_resume(PyObject *, PyObject *const *args, Py_ssize_t count) {
    return monitored_entry(args, count, true, false);
}

PyObject *on_monitored_throw(PyObject *, PyObject *const *args, Py_ssize_t count) {
    return monitored_entry(args, count, false, false);
}

// PY_RETURN, PY_YIELD and PY_UNWIND: the return event, for a frame that
// returns into a user frame; a user frame that ends or yields leaves the
// depths.
PyObject *monitored_return(PyObject *value) {
    if (!monitoring_tracer) return no_result();
    PyThreadState *thread = PyThreadState_Get();
    TracerState *state = monitored_scan(thread);
    if (!state) return no_result();
    int depth = frame_depth(thread);
    std::vector<int> &depths = state->user_depths;
    while (!depths.empty() && depths.back() > depth) depths.pop_back();
    bool own = !depths.empty() && depths.back() == depth;
    size_t below = depths.size() - (own ? 1 : 0);
    int status = 0;
    if (below > 0 && depths[below - 1] == depth - 1 && !returns_plain_number(*state, value)) {
        PyFrameObject *frame = PyEval_GetFrame();
        if (frame) status = trace_event(monitoring_tracer, frame, PyTrace_RETURN, value);
    }
    if (own && !depths.empty() && depths.back() == depth) depths.pop_back();
    return event_result(status);
}

PyObject *on_monitored_return(PyObject *, PyObject *const *args, Py_ssize_t count) {
    MonitoringArguments given = monitoring_arguments(args, count);
    return monitored_return(given.detail ? given.detail : Py_None);
}

PyObject *on_monitored_unwind(PyObject *, PyObject *const *, Py_ssize_t) { return monitored_return(Py_None); }

PyObject *monitored_line() {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return no_result();
    nb::object tracer = nb::borrow(monitoring_tracer);  // held: the check may run Python code
    TracerState &state = tracer_state(tracer);
    if (state.native_line && state.engine.is_valid()) {
        // the lines of a lambda record nothing: not reported again for the scan
        nb::object engine = state.engine, code = code_of(nb::handle((PyObject *)frame));
        try {
            if (lines_record_nothing(state, engine, nb::handle((PyObject *)frame), code.ptr()))
                return disable_result();
        } catch (nb::python_error &) {
            // the line hook meets the same error and reports it
        }
    }
    return event_result(trace_event(monitoring_tracer, frame, PyTrace_LINE, Py_None));
}

PyObject *on_monitored_line(PyObject *, PyObject *const *, Py_ssize_t) {
    if (!monitored_scan()) return no_result();
    return monitored_line();
}

// A backward jump to the line it is on is a line event; other jumps never are.
PyObject *on_monitored_jump(PyObject *, PyObject *const *args, Py_ssize_t count) {
    MonitoringArguments given = monitoring_arguments(args, count);
    if (!monitored_scan() || !given.detail || !PyCode_Check(given.code)) return no_result();
    long from = PyLong_AsLong(given.offset), to = PyLong_AsLong(given.detail);
    if (PyErr_Occurred()) return nullptr;
    PyCodeObject *code = (PyCodeObject *)given.code;
    if (to > from || PyCode_Addr2Line(code, (int)to) != PyCode_Addr2Line(code, (int)from)) return disable_result();
    return monitored_line();
}

PyMethodDef monitoring_callbacks[] = {
    {"scan_start", (PyCFunction)(void (*)(void))on_monitored_start, METH_FASTCALL, nullptr},
    {"scan_throw", (PyCFunction)(void (*)(void))on_monitored_throw, METH_FASTCALL, nullptr},
    {"scan_return", (PyCFunction)(void (*)(void))on_monitored_return, METH_FASTCALL, nullptr},
    {"scan_unwind", (PyCFunction)(void (*)(void))on_monitored_unwind, METH_FASTCALL, nullptr},
    {"scan_line", (PyCFunction)(void (*)(void))on_monitored_line, METH_FASTCALL, nullptr},
    {"scan_jump", (PyCFunction)(void (*)(void))on_monitored_jump, METH_FASTCALL, nullptr},
    {"scan_resume", (PyCFunction)(void (*)(void))on_monitored_resume, METH_FASTCALL, nullptr},
};

nb::object callback(int index) { return checked(PyCFunction_New(&monitoring_callbacks[index], nullptr)); }

// Every event the scan registers a callback for, with it.
std::vector<std::pair<long, nb::object>> monitoring_callback_table() {
    const MonitoringEvents &events = monitoring_events();
    return {{events.py_start, callback(0)}, {events.py_resume, callback(6)}, {events.py_throw, callback(1)},
            {events.py_return, callback(2)}, {events.py_yield, callback(2)}, {events.py_unwind, callback(3)},
            {events.line, callback(4)},      {events.jump, callback(5)}};
}

// sys.gettrace() of the scanned program: the tracer object, with no trace
// function installed.
void show_tracer(nb::handle tracer) {
    PyEval_SetTrace(nullptr, nullptr);
    PyThreadState *thread = PyThreadState_Get();
    PyObject *previous = thread->c_traceobj;
    thread->c_traceobj = Py_NewRef(tracer.ptr());
    Py_XDECREF(previous);
}

void stop_monitoring(TracerState &state) {
    if (!state.monitoring) return;
    state.monitoring = false;
    if (!monitoring_tracer || &tracer_state(monitoring_tracer) != &state) return;
    nb::object tracer = nb::steal(monitoring_tracer);
    monitoring_tracer = nullptr;
    // every step is tried, whatever failed before it, so the tool id is freed
    auto attempt = [](auto &&step) {
        try {
            step();
        } catch (nb::python_error &) {
        }
    };
    nb::object monitoring = imp("sys.monitoring");
    attempt([&] { monitoring.attr("set_events")(MONITORING_TOOL, 0); });
    for (const nb::object &code : state.instrumented)
        attempt([&] { monitoring.attr("set_local_events")(MONITORING_TOOL, code, 0); });
    state.instrumented.clear();
    for (auto &[event, function] : monitoring_callback_table())
        attempt([&, event = event] { monitoring.attr("register_callback")(MONITORING_TOOL, event, nb::none()); });
    attempt([&] { monitoring.attr("restart_events")(); });
    attempt([&] { monitoring.attr("free_tool_id")(MONITORING_TOOL); });
    PyThreadState *thread = PyThreadState_Get();
    if (state.thread == thread && !thread->c_tracefunc && thread->c_traceobj == tracer.ptr()) {
        thread->c_traceobj = nullptr;
        Py_DECREF(tracer.ptr());
    }
    state.thread = nullptr;
}

// Takes the tool id and registers the callbacks; false (and nothing held)
// when the id is taken or the interpreter refuses.
bool start_monitoring(nb::handle tracer, TracerState &state) {
    if (monitoring_tracer) return false;
    nb::object monitoring = imp("sys.monitoring");
    if (!monitoring.attr("get_tool")(MONITORING_TOOL).is_none()) return false;
    try {
        monitoring.attr("use_tool_id")(MONITORING_TOOL, "zorq_quorvel code scanner");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
    monitoring_tracer = Py_NewRef(tracer.ptr());
    state.monitoring = true;
    state.thread = PyThreadState_Get();
    state.user_depths.clear();
    try {
        for (auto &[event, function] : monitoring_callback_table())
            monitoring.attr("register_callback")(MONITORING_TOOL, event, function);
        // code a former scan stopped hearing from is heard again
        monitoring.attr("restart_events")();
        const MonitoringEvents &events = monitoring_events();
        monitoring.attr("set_events")(MONITORING_TOOL, events.py_start | events.py_return | events.py_yield |
                                                           events.py_unwind | events.py_throw);
    } catch (nb::python_error &error) {
        stop_monitoring(state);
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

// The scanned module's frame, already running when the monitoring starts:
// watched like a user frame that has just started.
void watch_running_frame(TracerState &state, nb::handle frame) {
    try {
        nb::object code = code_of(frame);
        if (!code_is_user(state, state.engine, frame, code.ptr())) return;
        watch_user_code(state, code.ptr());
        push_user_frame(state);
    } catch (...) {
        if (hook_failed(PyTrace_CALL, frame) < 0) throw nb::python_error();
    }
}

#else

void watch_user_code(TracerState &, PyObject *) {}
void stop_monitoring(TracerState &) {}

#endif

// ---------------------------------------------------------------- gated frames
//
// With a trace function set, CPython 3.11 runs every instruction of every
// frame on its tracing path, de-specialised, even in frames whose line events
// are off. A scan under the trace function on 3.11 therefore installs a frame
// evaluation function (PEP 523) for its duration, when the interpreter runs
// its default one: it evaluates each frame with the thread's tracing on or
// off, as the frame's events matter to the hooks, and restores the caller's
// setting when the frame's evaluation returns (a generator or coroutine
// resumes through it too). A frame is evaluated traced when its code object
// is not planned yet, is user code or a tracked model method, or when it runs
// for a frame of user code (its return reaches the return hook). Any other
// frame is library code run by library code: its call, line and return
// events would record nothing, and it runs at full speed. The hooks see the
// same events with the same frames as without the gate.
//
// The gate acts only on the scan's thread while the scan's own native trace
// function is installed and no profile function is set, and never inside a
// hook; otherwise (another trace function, a scan inside the scan, another
// thread) each frame is evaluated as the interpreter would. CPython 3.12
// instruments all code when a trace function is set, and 3.13 scans through
// the monitoring: neither gates.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000

// The leading fields of CPython 3.11's interpreter frame (its layout there).
struct InterpreterFrameHead {
    PyObject *function, *globals, *builtins, *locals;
    PyCodeObject *code;
    PyFrameObject *frame_object;
    InterpreterFrameHead *previous;
    _Py_CODEUNIT *previous_instruction;
    int stack_top;
    bool is_entry;
    char owner;
    PyObject *locals_plus[1];
};

PyObject *gated_tracer = nullptr;  // the tracer of the scan the gate serves (a strong reference)
TracerState *gated_state = nullptr;

bool gate_applies(PyThreadState *thread) {
    return gated_state && thread == gated_state->thread && thread->c_tracefunc == trace_event &&
           thread->c_traceobj == gated_tracer && !thread->c_profilefunc && thread->tracing == 0;
}

// How a frame is evaluated: with the thread's tracing on; off, its return
// alone handed to the hooks once its evaluation ends; or off altogether.
enum class Gate { traced, return_only, untraced };

// A frame of code that is not planned yet, user code or a tracked model
// method gets all its events. A frame of other code run by a frame of user
// code gets its return event only (its call and line events record
// nothing); a generator's or coroutine's frame, which returns at every
// yield, is traced instead. Any other frame records nothing on its events.
// `plan` is the gate's view of `code`.
Gate frame_gate(TracerState &state, PyCodeObject *code, const TracerState::PlanSlot &plan, InterpreterFrameHead *caller) {
    if (!plan.code || plan.user != 0 || plan.tracked) return Gate::traced;
    if (!caller) return Gate::untraced;
    TracerState::PlanSlot calling = state.gate_view((PyObject *)caller->code);
    if (!calling.code || calling.user < 0) return Gate::traced;
    if (calling.user == 0) return Gate::untraced;
    if (code->co_flags & (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR)) return Gate::traced;
    return Gate::return_only;
}

// The return event of a frame evaluated untraced, as the interpreter would
// have traced it on its way out: the value returned, or None when the frame
// raised (whose exception stays pending). The frame is still on the thread's
// frame stack, finished. Null when the hook raised an interpreter-level
// signal, which replaces the result.
PyObject *trace_return(PyThreadState *thread, struct _PyInterpreterFrame *frame, PyObject *result) {
    if (result) {
        PyThreadState_EnterTracing(thread);
        bool plain = returns_plain_number(*gated_state, result);
        PyThreadState_LeaveTracing(thread);
        if (plain) return result;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    struct _PyInterpreterFrame *running = thread->cframe->current_frame;
    thread->cframe->current_frame = frame;
    PyFrameObject *frame_object = PyEval_GetFrame();
    thread->cframe->current_frame = running;
    if (!frame_object) {
        PyErr_Restore(type, value, traceback);
        return result;
    }
    PyThreadState_EnterTracing(thread);
    int status = trace_event(gated_tracer, frame_object, PyTrace_RETURN, result ? result : Py_None);
    PyThreadState_LeaveTracing(thread);
    if (status < 0) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        Py_XDECREF(result);
        return nullptr;
    }
    PyErr_Restore(type, value, traceback);
    return result;
}

// The CALL instruction's opcodes (with its specialised forms), its cache
// size and KW_NAMES, as this interpreter numbers them.
struct CallOpcodes {
    bool call[256] = {};
    int caches = 0, keyword_names = -1;
};

const CallOpcodes &call_opcodes() {
    static const CallOpcodes opcodes = [] {
        CallOpcodes found;
        nb::object opcode = imp("opcode"), all = imp("dis._all_opmap");
        int call = nb::cast<int>(opcode.attr("opmap")["CALL"]);
        found.call[call] = true;
        for (nb::handle name : opcode.attr("_specializations")["CALL"]) found.call[nb::cast<int>(all[name]) & 255] = true;
        found.caches = nb::cast<int>(opcode.attr("_inline_cache_entries")[call]);
        found.keyword_names = nb::cast<int>(opcode.attr("opmap")["KW_NAMES"]);
        return found;
    }();
    return opcodes;
}

// The number of keyword arguments of the CALL at `index` of `code`: the
// KW_NAMES before its PRECALL (read in the code's unspecialised bytes).
Py_ssize_t read_keyword_count(PyCodeObject *code, Py_ssize_t index) {
    nb::object bytes = nb::steal(PyCode_GetCode(code));
    if (!bytes.is_valid()) {
        PyErr_Clear();
        return 0;
    }
    auto *units = (const _Py_CODEUNIT *)PyBytes_AS_STRING(bytes.ptr());
    Py_ssize_t at = index - 3;  // KW_NAMES, PRECALL and its cache entry, CALL
    if (at < 0 || at >= PyBytes_GET_SIZE(bytes.ptr()) / (Py_ssize_t)sizeof(_Py_CODEUNIT)) return 0;
    if (_Py_OPCODE(units[at]) != call_opcodes().keyword_names) return 0;
    PyObject *names = PyTuple_GetItem(code->co_consts, _Py_OPARG(units[at]));
    if (!names || !PyTuple_Check(names)) {
        PyErr_Clear();
        return 0;
    }
    return PyTuple_GET_SIZE(names);
}

// The same, remembered per call site for the scan.
Py_ssize_t keyword_count(PyCodeObject *code, Py_ssize_t index) {
    std::pair<PyObject *, long> key{(PyObject *)code, (long)index};
    auto found = gated_state->keyword_counts.find(key);
    if (found != gated_state->keyword_counts.end()) return found->second;
    Py_ssize_t count = read_keyword_count(code, index);
    gated_state->hold((PyObject *)code);
    gated_state->keyword_counts.emplace(key, count);
    return count;
}

// Whether the caller's current CALL instruction calls the function of
// `callee` itself, with its arguments on the caller's value stack (the
// interpreter's default evaluation runs such a call inside the caller's
// evaluation, its caller past the instruction's cache entries): the
// function lies on the stack below the positional arguments the callee
// received, after a null (a plain call) or before the receiver (a method).
bool calls_directly(InterpreterFrameHead *caller, InterpreterFrameHead *callee) {
    const CallOpcodes &opcodes = call_opcodes();
    _Py_CODEUNIT instruction = *caller->previous_instruction;
    if (!opcodes.call[_Py_OPCODE(instruction)] || !callee->function) return false;
    PyCodeObject *code = caller->code, *called = callee->code;
    Py_ssize_t index = caller->previous_instruction - _PyCode_CODE(code);
    Py_ssize_t given = _Py_OPARG(instruction);
    Py_ssize_t positional = -1;  // read when the function is first met on the stack
    PyObject **stack = caller->locals_plus + code->co_nlocalsplus;
    Py_ssize_t depth = code->co_stacksize;
    auto arguments_match = [&](Py_ssize_t from, Py_ssize_t first, Py_ssize_t count) {
        for (Py_ssize_t t = 0; t < count; ++t)
            if (from + t >= depth || stack[from + t] != callee->locals_plus[first + t]) return false;
        return true;
    };
    Py_ssize_t parameters = called->co_argcount;
    for (Py_ssize_t j = 0; j + given < depth; ++j) {
        if (stack[j] != callee->function) continue;
        if (positional < 0) positional = given - keyword_count(code, index);
        // a plain call: null, function, arguments
        if (j >= 1 && !stack[j - 1] && arguments_match(j + 1, 0, std::min(positional, parameters))) return true;
        // a method call: function, receiver, arguments
        if (parameters >= 1 && j + 1 + given < depth &&
            arguments_match(j + 1, 0, std::min(positional + 1, parameters)))
            return true;
    }
    return false;
}

// Whether a frame whose code has `plan` may be user code (not planned yet, or planned so).
bool may_be_user(const TracerState::PlanSlot &plan) { return !plan.code || plan.user != 0; }

PyObject *gated_evaluation(PyThreadState *thread, struct _PyInterpreterFrame *frame, int throwing);

// The deepest the scan's thread runs frames with the gate installed: every
// frame evaluated through it takes C stack, which a call run inside its
// caller's evaluation does not. Deeper, the gate is released for the rest of
// the scan: calls run inside their callers again and every running frame is
// traced, as without the gate (a frame that had its return event only now
// traces that return itself).
constexpr int deepest_gated_frame = 3000;

void release_gate(PyThreadState *thread) {
    PyInterpreterState *interpreter = PyThreadState_GetInterpreter(thread);
    if (_PyInterpreterState_GetEvalFrameFunc(interpreter) == gated_evaluation)
        _PyInterpreterState_SetEvalFrameFunc(interpreter, _PyEval_EvalFrameDefault);
    for (_PyCFrame *running = thread->cframe; running; running = running->previous) running->use_tracing = 255;
    gated_state = nullptr;
    PyObject *tracer = gated_tracer;
    gated_tracer = nullptr;
    Py_XDECREF(tracer);
}

PyObject *gated_evaluation(PyThreadState *thread, struct _PyInterpreterFrame *frame, int throwing) {
    if (!gated_state) return _PyEval_EvalFrameDefault(thread, frame, throwing);
    _PyCFrame *calling = thread->cframe;
    auto *head = (InterpreterFrameHead *)frame;
    auto *caller = (InterpreterFrameHead *)calling->current_frame;
    // The hooks read the callers of user frames (a call site's digest holds
    // its instruction offset): a caller that called the function directly
    // stands past its CALL's cache entries while the call runs, as it does
    // when the default evaluation runs the call inside its own. This holds
    // while the gate is installed, whoever traces the thread. A generator's
    // or coroutine's frame is never run inside its caller's CALL once it
    // has been made (next, send and for loops run it from their own C
    // code, the caller standing on its instruction), so its caller is left
    // as it stands; the stack slots above the caller's live values may
    // still hold the function and arguments of the call that made it.
    // (the plan, looked up once: nothing runs between here and the frame's
    // evaluation that could plan its code)
    TracerState::PlanSlot plan = gated_state->gate_view((PyObject *)head->code);
    _Py_CODEUNIT *call_site = nullptr;
    bool resumable = head->code->co_flags & (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR);
    if (caller && !throwing && !resumable && may_be_user(plan) && calls_directly(caller, head)) {
        call_site = caller->previous_instruction;
        caller->previous_instruction += call_opcodes().caches;
    }
    PyObject *result;
    bool deep = thread->recursion_limit - thread->recursion_remaining > deepest_gated_frame;
    if (deep && gate_applies(thread)) release_gate(thread);
    if (!gate_applies(thread)) {
        result = _PyEval_EvalFrameDefault(thread, frame, throwing);
    } else {
        uint8_t previous = calling->use_tracing;
        Gate gate = frame_gate(*gated_state, head->code, plan, caller);
        calling->use_tracing = gate == Gate::traced ? 255 : 0;
        result = _PyEval_EvalFrameDefault(thread, frame, throwing);
        // the evaluation leaves its own setting in the caller's; while the
        // scan's trace function is still the thread's, the caller gets its
        // own back
        if (gate_applies(thread)) {
            if (gate == Gate::return_only) result = trace_return(thread, frame, result);
            calling->use_tracing = previous;
        }
    }
    if (call_site) caller->previous_instruction = call_site;
    return result;
}

void start_gating(nb::handle tracer, TracerState &state) {
    if (!state.may_gate || gated_tracer || !state.native_call || !state.native_line || !state.native_return) return;
    PyThreadState *thread = PyThreadState_Get();
    if (thread->c_profilefunc) return;
    PyInterpreterState *interpreter = PyThreadState_GetInterpreter(thread);
    if (_PyInterpreterState_GetEvalFrameFunc(interpreter) != _PyEval_EvalFrameDefault) return;
    try {
        call_opcodes();  // read now: frame evaluations must not import
    } catch (nb::python_error &) {
        return;
    }
    gated_tracer = Py_NewRef(tracer.ptr());
    gated_state = &state;
    state.thread = thread;
    _PyInterpreterState_SetEvalFrameFunc(interpreter, gated_evaluation);
}

void stop_gating(TracerState &state) {
    if (gated_state != &state) return;
    PyInterpreterState *interpreter = PyThreadState_GetInterpreter(PyThreadState_Get());
    if (_PyInterpreterState_GetEvalFrameFunc(interpreter) == gated_evaluation)
        _PyInterpreterState_SetEvalFrameFunc(interpreter, _PyEval_EvalFrameDefault);
    gated_state = nullptr;
    state.thread = nullptr;
    PyObject *tracer = gated_tracer;
    gated_tracer = nullptr;
    Py_XDECREF(tracer);
}

#else

void start_gating(nb::handle, TracerState &) {}
void stop_gating(TracerState &) {}

#endif

bool hook_is_native(nb::handle engine, const char *name) {
    nb::object own = scan_store::debugger_implementation_class.get().attr(name);
    return nb::getattr(nb::handle((PyObject *)Py_TYPE(engine.ptr())), name).is(own);
}

// The event code of a trace event's name; -1 for the events no hook takes.
int event_code(nb::handle event) {
    if (!PyUnicode_Check(event.ptr())) raise_type_error("A trace event is named by text.");
    for (auto [name, code] : {std::pair<const char *, int>{"call", PyTrace_CALL}, {"line", PyTrace_LINE},
                              {"return", PyTrace_RETURN}})
        if (PyUnicode_CompareWithASCIIString(event.ptr(), name) == 0) return code;
    return -1;
}

// Installs the native trace function with `tracer` for this thread and hands
// it one event received through the Python-level protocol.
void take_over(nb::handle tracer, nb::handle frame, nb::handle event, nb::handle argument) {
    PyFrameObject *raw_frame = frame_of(frame, trace_refusal);
    int what = event_code(event);
    PyEval_SetTrace(trace_event, tracer.ptr());
    start_gating(tracer, tracer_state(tracer));
    if (what >= 0 && trace_event(tracer.ptr(), raw_frame, what, argument.ptr()) < 0)
        throw nb::python_error();
}

// Bdb.run installs this method with sys.settrace; on the first event it hands
// the thread over to the native trace function, which then sees every event.
nb::object trace_dispatch(nb::handle self, nb::handle frame, nb::handle event, nb::handle argument) {
    PyFrameObject *raw_frame = frame_of(frame, trace_refusal);
    nb::object tracer = tracer_of(self);
    TracerState &state = tracer_state(tracer);
    if (!state.engine.is_valid()) state.engine = nb::borrow(self);
    state.native_call = hook_is_native(self, "user_call");
    state.native_line = hook_is_native(self, "user_line");
    state.native_return = hook_is_native(self, "user_return");
    state.native_capture_return = hook_is_native(self, "_capture_from_return");
    state.native_data_state = hook_is_native(self, "_make_df_state_from_return");
    state.native_func_stack = hook_is_native(self, "_create_func_stack");
    state.previous_trace = imp("sys.gettrace")();
#ifdef ZQ_MONITORED_SCANS
    if (state.monitoring) {
        show_tracer(tracer);
        return nb::none();
    }
    if (state.native_call && state.native_line && state.native_return && truthy(self.attr("_monitoring")) &&
        start_monitoring(tracer, state)) {
        show_tracer(tracer);
        int what = event_code(event);
        if (what >= 0 && trace_event(tracer.ptr(), raw_frame, what, argument.ptr()) < 0)
            throw nb::python_error();
        watch_running_frame(state, frame);
        return nb::none();
    }
#endif
    take_over(tracer, frame, event, argument);
    return nb::none();
}

// The tracer object called as a Python trace function (after the scanned
// program re-installed it with sys.settrace): it takes the native trace
// function back and returns itself as the frame's local trace function.
// Outside a scan it traces nothing.
nb::object tracer_call(nb::handle tracer, nb::handle frame, nb::handle event, nb::handle argument) {
    if (!tracer_state(tracer).engine.is_valid()) return nb::none();
#ifdef ZQ_MONITORED_SCANS
    if (tracer_state(tracer).monitoring) {
        // Called by the trace function the program installed with it: the
        // monitoring reports the event already. Called by the program
        // itself: the event is traced, as under the trace function.
        PyThreadState *thread = PyThreadState_Get();
        bool installed = thread->c_tracefunc && thread->c_traceobj == tracer.ptr();
        if (!installed) {
            PyFrameObject *raw_frame = frame_of(frame, trace_refusal);
            int what = event_code(event);
            PyThreadState_EnterTracing(thread);
            int status = what < 0 ? 0 : trace_event(tracer.ptr(), raw_frame, what, argument.ptr());
            PyThreadState_LeaveTracing(thread);
            if (status < 0) throw nb::python_error();
        }
        show_tracer(tracer);
        return nb::borrow(tracer);
    }
#endif
    // The program may also call the object itself; its hooks' own Python
    // calls are then kept out of the trace, as they are for a traced event.
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState *thread = PyThreadState_Get();
    PyThreadState_EnterTracing(thread);
    try {
        take_over(tracer, frame, event, argument);
    } catch (...) {
        PyThreadState_LeaveTracing(thread);
        throw;
    }
    PyThreadState_LeaveTracing(thread);
#else
    take_over(tracer, frame, event, argument);
#endif
    return nb::borrow(tracer);
}

// ---------------------------------------------------------------- engine

void init_engine(nb::handle self, nb::handle skip_module_paths, nb::handle user_code_cache) {
    self.attr("parser_dict") = nb::dict();
    self.attr("cmd_source") = nb::none();
    self.attr("user_code_cache") = user_code_cache.is_none() ? nb::dict() : nb::borrow<nb::dict>(user_code_cache);
    self.attr("skip_module_paths") = skip_module_paths;
    nb::tuple data_types = nb::tuple(factory().attr("registered_types")());
    self.attr("data_types_to_capture") = data_types;
    nb::list all_types = to_list(data_types);
    all_types.append(scanner_states::classifier_protocol_class.get());
    self.attr("types_to_capture") = nb::tuple(all_types);
    self.attr("scan_results") = scan_store::code_scanner_result_class.get()();
    self.attr("return_tuple") = nb::none();
    self.attr("user_functions") = nb::set();
    nb::dict handlers;
    handlers["fit"] = self.attr("_handle_model_fit");
    handlers["predict"] = self.attr("_handle_model_predict");
    handlers["evaluate"] = self.attr("_handle_model_evaluate");
    self.attr("_tracked_function_handlers") = handlers;
    self.attr("_native_tracer") = nb::cast(new TracerState(), nb::rv_policy::take_ownership);
    imp("bdb.Bdb").attr("__init__")(self);
}

void finish_scan(TracerState &state) {
    stop_monitoring(state);
    stop_gating(state);
    state.may_gate = false;
    state.clear();
    state.engine = nb::object();
    state.previous_trace = nb::object();
}

// Every state a scan records is kept until the scan ends, so the objects
// that outlive the young generations pile up and the interpreter's full
// collections -- each one walks all of them -- come several times per scan
// where the plain program had none. While scans run, the oldest generation
// is collected a tenth as often; when the last running scan ends, the
// program's thresholds come back (unless it set its own meanwhile), and a
// full collection that came due runs at the interpreter's next collection of
// the middle generation if its own rule, which skips full collections while
// little of the heap is new, calls for one. Nested scans and scans on other
// threads share the spacing: the first to start sets it, the last to end
// restores it.
class CollectionSpacing {
  public:
    CollectionSpacing() {
        if (running++ > 0) return;
        try {
            nb::tuple thresholds = nb::tuple(imp("gc.get_threshold")());
            for (size_t i = 0; i < 3; ++i) saved[i] = nb::cast<long>(thresholds[i]);
            spaced = {saved[0], saved[1], std::min<long>(saved[2] * spacing, INT_MAX)};  // the collector's thresholds are C ints
            imp("gc.set_threshold")(spaced[0], spaced[1], spaced[2]);
            active = true;
        } catch (nb::python_error &error) {
            error.discard_as_unraisable("while spacing the scan's garbage collections");
        }
    }
    ~CollectionSpacing() {
        if (--running > 0 || !active) return;
        active = false;
        // The scan may be ending with the program's exception on its way out.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            nb::tuple now = nb::tuple(imp("gc.get_threshold")());
            bool unchanged = true;
            for (size_t i = 0; i < 3; ++i) unchanged = unchanged && nb::cast<long>(now[i]) == spaced[i];
            if (unchanged) imp("gc.set_threshold")(saved[0], saved[1], saved[2]);
        } catch (nb::python_error &error) {
            error.discard_as_unraisable("while restoring the garbage collector's thresholds after a scan");
        } catch (...) {
        }
        PyErr_Restore(type, value, traceback);
    }
    CollectionSpacing(const CollectionSpacing &) = delete;
    CollectionSpacing &operator=(const CollectionSpacing &) = delete;

  private:
    static constexpr long spacing = 10;
    // Guarded by the GIL, as every scan runs holding it.
    static inline int running = 0;
    static inline bool active = false;
    static inline std::array<long, 3> saved{};
    static inline std::array<long, 3> spaced{};
};

nb::object scan(nb::handle self, nb::handle cmd, nb::handle scan_globals, nb::handle scan_locals) {
    CollectionSpacing spacing;
    self.attr("return_tuple") = nb::none();
    nb::dict parsers = nb::borrow<nb::dict>(self.attr("parser_dict"));
    parsers.clear();
    nb::object parser = scan_store::ast_parser_class.get()();
    parsers["<string>"] = parser;
    parser.attr("parse_source")(cmd);
    self.attr("scan_results") = scan_store::code_scanner_result_class.get()();
    self.attr("cmd_source") = cmd;
    self.attr("user_functions").attr("clear")();
    nb::object tracer = tracer_of(self);
    TracerState &state = tracer_state(tracer);
    finish_scan(state);
    state.engine = nb::borrow(self);
    state.may_gate = true;
    try {
        kw_call(imp("bdb.Bdb").attr("run"), {self},
                {{"cmd", cmd}, {"globals", scan_globals}, {"locals", scan_locals}});
    } catch (...) {
        finish_scan(state);
        throw;
    }
    finish_scan(state);
    self.attr("remove_nameless_states")();
    self.attr("scan_results").attr("remove_invalid_modelstates")();
    return self.attr("scan_results");
}

// ---------------------------------------------------------------- scanner

nb::set module_paths_to_skip() {
    nb::set paths;
    for (nb::handle path : imp("site.getsitepackages")()) paths.add(path);
    paths.add(imp("site.getusersitepackages")());
    for (nb::handle name : imp("sysconfig.get_path_names")()) paths.add(imp("sysconfig.get_path")(name));
    return paths;
}

void populate_user_code_cache(nb::handle self) {
    nb::object cache = self.attr("user_code_cache");
    for (nb::handle path : self.attr("MODULE_PATHS_TO_SKIP")) {
        for (nb::handle match : imp("pathlib.Path")(path).attr("glob")("**/*.py"))
            cache[text_of(match.attr("absolute")())] = nb::bool_(false);
    }
    for (const char *frozen : {"<frozen importlib._bootstrap>", "<frozen importlib._bootstrap_external>",
                               "<frozen zipimport>", "<frozen abc>"})
        cache[frozen] = nb::bool_(false);
}

void init_scanner(nb::handle self, nb::handle telemetry) {
    self.attr("MODULE_PATHS_TO_SKIP") = module_paths_to_skip();
    self.attr("user_code_cache") = nb::dict();
    self.attr("populate_user_code_cache")();
    self.attr("debugger") = kw_call(scan_store::debugger_implementation_class.get(), {},
                                    {{"skip_module_paths", self.attr("MODULE_PATHS_TO_SKIP")},
                                     {"user_code_cache", self.attr("user_code_cache")}});
    self.attr("telemetry") = telemetry;
}

nb::object scan_code(nb::handle self, nb::handle code_str, nb::handle scan_globals, nb::handle scan_locals) {
    nb::object text = kw_call(imp("re.sub"), {nb::str("^(%.*)"), nb::str("#\\1"), code_str},
                              {{"flags", imp("re.MULTILINE")}});
    text = text + nb::str(" \npass");
    nb::object globals = nb::borrow(scan_globals);
    if (globals.is_none()) {
        nb::dict fresh;
        fresh["__name__"] = "__main__";
        globals = fresh;
    }
    nb::object result = kw_call(self.attr("debugger").attr("scan"), {text},
                                {{"scan_globals", globals}, {"scan_locals", scan_locals}});
    nb::object telemetry = self.attr("telemetry");
    if (truthy(telemetry)) kw_call(telemetry.attr("event"), {}, {{"event_type", nb::str("scan")}, {"label", nb::str("")}});
    return result;
}

// ---------------------------------------------------------------- binding

void def_engine_entry(ClassNs &ns) {
    ns.attr("_tracked_functions", nb::set(nb::make_tuple("fit", "predict", "evaluate")));
#ifdef ZQ_MONITORED_SCANS
    ns.attr("_monitoring", nb::bool_(true));
#else
    ns.attr("_monitoring", nb::bool_(false));
#endif
    nb::dict annotations;
    annotations["_tracked_functions"] = annotation("ClassVar[Set[str]]");
    annotations["_monitoring"] = annotation("ClassVar[bool]");
    ns.attr("__annotations__", annotations);
    ns.method("__init__",
              Sig().self().at("skip_module_paths", "set[str] | None", nb::none())
                  .at("user_code_cache", "dict[str, bool] | None", nb::none()),
              [](nb::handle self, nb::handle paths, nb::handle cache) { init_engine(self, paths, cache); });
    ns.method("scan",
              Sig().self().at("cmd", "str").a("scan_globals", nb::none()).a("scan_locals", nb::none())
                  .returns("CodeScannerResult"),
              [](nb::handle self, nb::handle cmd, nb::handle globals, nb::handle locals) {
                  return scan(self, cmd, globals, locals);
              });
    ns.method("trace_dispatch", Sig().self().a("frame").a("event").a("arg"),
              [](nb::handle self, nb::handle frame, nb::handle event, nb::handle argument) {
                  return trace_dispatch(self, frame, event, argument);
              });
}

void def_engine_hooks(ClassNs &ns) {
    ns.method("user_line", Sig().self().a("frame").returns(nb::none()),
              [](nb::handle self, nb::handle frame) { user_line(self, frame); });
    ns.method("user_call", Sig().self().a("frame").a("argument_list").returns(nb::none()),
              [](nb::handle self, nb::handle frame, nb::handle) { user_call(self, frame); });
    ns.method("user_return", Sig().self().a("frame").a("return_value").returns(nb::none()),
              [](nb::handle self, nb::handle frame, nb::handle value) { user_return(self, frame, value); });
    ns.method("is_user_code", Sig().self().a("frame").returns("bool"),
              [](nb::handle self, nb::handle frame) { return is_user_code(self, frame); });
}

void def_engine_capture(ClassNs &ns) {
    ns.method("_capture_from_return", Sig().self().a("frame").a("return_value").a("afunction_mapping").returns(nb::none()),
              [](nb::handle self, nb::handle frame, nb::handle value, nb::handle mapping) {
                  capture_from_return(self, frame, value, mapping);
              });
    ns.method("_create_func_stack", Sig().self().a("caller_frame").returns("tuple[str, ...]"),
              [](nb::handle self, nb::handle frame) { return create_func_stack(self, frame); });
    ns.method("_create_hash_from_frame", Sig().self().a("frame").returns("str"),
              [](nb::handle, nb::handle frame) { return create_hash_from_frame(frame); });
    ns.method("_make_df_state_from_return",
              Sig().self().a("caller_frame").a("value").a("unfiltered_parents").a("afunction_mapping").a("anode")
                  .returns("AbstractDataState | None"),
              [](nb::handle self, nb::handle caller, nb::handle value, nb::handle parents, nb::handle mapping,
                 nb::handle node) { return make_df_state_from_return(self, caller, value, parents, mapping, node); });
    ns.method("_make_model_state_from_return",
              Sig().self().a("caller_frame").a("value").a("unfiltered_parents").a("anode").returns("ModelState"),
              [](nb::handle self, nb::handle caller, nb::handle value, nb::handle, nb::handle node) {
                  return make_model_state_from_return(self, caller, value, node);
              });
    ns.method("_capture_from_call", Sig().self().a("frame").returns(nb::none()),
              [](nb::handle self, nb::handle frame) { capture_from_call(self, frame); });
    ns.method("_capture_from_line", Sig().self().a("frame").returns(nb::none()),
              [](nb::handle self, nb::handle frame) { capture_from_line(self, frame); });
    ns.method("remove_nameless_states", Sig().self().returns(nb::none()),
              [](nb::handle self) { remove_nameless_states(self); });
}

void def_engine_models_and_files(ClassNs &ns) {
    ns.method("_handle_model_fit", Sig().self().a("frame").returns(nb::none()),
              [](nb::handle self, nb::handle frame) { handle_model_fit(self, frame); });
    ns.method("_handle_model_predict", Sig().self().a("frame").returns(nb::none()),
              [](nb::handle self, nb::handle frame) { handle_model_predict(self, frame); });
    ns.method("_handle_model_evaluate", Sig().self().a("frame").returns(nb::none()),
              [](nb::handle self, nb::handle frame) { handle_model_evaluate(self, frame); });
    ns.method("_get_filename_from_frame", Sig().self().a("frame").returns("str"),
              [](nb::handle, nb::handle frame) { return filename_from_frame(frame); });
    ns.method("_get_code_source", Sig().self().at("filepath", "str").returns("str"),
              [](nb::handle, nb::handle path) { return code_source(path); });
}

void def_scanner(ClassNs &ns) {
    ns.method("__init__", Sig().self().at("telemetry", "BaseTelemetry | None", nb::none()),
              [](nb::handle self, nb::handle telemetry) { init_scanner(self, telemetry); });
    ns.method("populate_user_code_cache", Sig().self().returns(nb::none()),
              [](nb::handle self) { populate_user_code_cache(self); });
    ns.method("scan_code",
              Sig().self().at("code_str", "str").at("scan_globals", "dict[str, Any] | None", nb::none())
                  .at("scan_locals", "dict[str, Any] | None", nb::none()).returns("CodeScannerResult"),
              [](nb::handle self, nb::handle code, nb::handle globals, nb::handle locals) {
                  return scan_code(self, code, globals, locals);
              });
}

// The tracer object's class, made once per process (the module may be
// initialised again, the class stays registered).
void def_tracer(nb::module_ &m) {
    nb::handle existing = nb::type<TracerState>();
    if (existing.is_valid()) {
        m.attr("_NativeTracer") = existing;
        tracer_class = (PyTypeObject *)existing.ptr();
        return;
    }
    nb::class_<TracerState>(m, "_NativeTracer",
                            "The trace function of a running scan, as sys.gettrace() returns it: called with "
                            "(frame, event, arg), it traces the event and returns itself.")
        .def("__call__",
             [](nb::pointer_and_handle<TracerState> self, nb::handle frame, nb::handle event, nb::handle argument) {
                 return tracer_call(self.h, frame, event, argument);
             },
             nb::arg("frame"), nb::arg("event"), nb::arg("arg").none());
    tracer_class = (PyTypeObject *)nb::type<TracerState>().ptr();
}

// ---------------------------------------------------------------- the lineage program
//
// The command-line entry of zorq_quorvel.engine.utils.dot_to_json: run as a
// program with a script path and an output folder, it scans the script and
// writes dot_to_json.dot and dot_to_json.json into that folder, or into a new
// private temporary folder whose path it prints. With -h or --help it prints
// its usage and does nothing else. It lives here, beside the scanner it
// drives, so the converter below includes nothing of the scanner.

void write_text(nb::handle path, nb::handle text) {
    with_open(path, "w", [&](nb::handle file) { return file.attr("write")(text); });
}

// The output folder: the one named (relative to the starting folder, created
// when missing), or a new private temporary folder, whose path is printed.
nb::object output_folder(nb::handle argv) {
    nb::object os = imp("os");
    if (py_len(argv) >= 3) {
        nb::object folder = os.attr("path").attr("abspath")(getitem(argv, 2));
        kw_call(os.attr("makedirs"), {folder}, {{"exist_ok", nb::bool_(true)}});
        return folder;
    }
    nb::object folder = kw_call(imp("tempfile.mkdtemp"), {}, {{"prefix", nb::str("dot_to_json-")}});
    kw_call(imp("builtins.print"), {folder}, {{"flush", nb::bool_(true)}});
    return folder;
}

// Scans the script with the engine's tracing scanner; whatever the script
// prints goes to standard error, so standard output carries only the folder.
nb::object scan_lineage(nb::handle code) {
    nb::object scanner = scan_store::debugger_code_scanner_class.get()();
    nb::object redirect = imp("contextlib.redirect_stdout")(imp("sys.stderr"));
    nb::object result =
        with_block(redirect, [&](nb::handle) { return kw_call(scanner.attr("scan_code"), {}, {{"code_str", code}}); });
    return kw_call(result.attr("create_full_lineage_graph"), {}, {{"format", nb::str("dot")}});
}

bool asks_for_help(nb::handle argument) {
    return PyUnicode_Check(argument.ptr()) && (PyUnicode_CompareWithASCIIString(argument.ptr(), "-h") == 0 ||
                                               PyUnicode_CompareWithASCIIString(argument.ptr(), "--help") == 0);
}

void print_help(nb::handle program) {
    std::string help = "Usage: " + str(program) + " script.py [output_folder]\n\n"
                       "Scan a Python script with the engine's tracing scanner and write its data lineage as\n"
                       "dot_to_json.dot (DOT) and dot_to_json.json (JSON) into output_folder (created when\n"
                       "missing), or into a new private temporary folder whose path is printed.\n"
                       "The script runs in this process, in its own folder.";
    kw_call(imp("builtins.print"), {nb::str(help.c_str(), help.size())}, {});
}

void lineage_program() {
    nb::object argv = imp("sys.argv");
    if (py_len(argv) >= 2 && asks_for_help(getitem(argv, 1))) {
        print_help(getitem(argv, 0));
        return;
    }
    if (py_len(argv) < 2) {
        std::string usage = "Usage: " + str(getitem(argv, 0)) + " script.py";
        kw_call(imp("builtins.print"), {nb::str(usage.c_str())}, {{"file", imp("sys.stderr")}});
        imp("sys.exit")(1);
        return;
    }
    nb::object os = imp("os");
    nb::object script = os.attr("path").attr("abspath")(getitem(argv, 1));
    nb::object folder = output_folder(argv);
    os.attr("chdir")(os.attr("path").attr("dirname")(script));
    nb::object code = with_open(script, "r", [](nb::handle file) { return file.attr("read")(); });
    nb::object dot_text = scan_lineage(code);
    write_text(os.attr("path").attr("join")(folder, "dot_to_json.dot"), dot_text);
    nb::object graphs = imp("pydot.graph_from_dot_data")(dot_text);
    if (graphs.is_none() || py_len(graphs) == 0) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    nb::object text = lineage_json::generate_json_lineage(getitem(graphs, 0), nb::none());
    write_text(os.attr("path").attr("join")(folder, "dot_to_json.json"), text);
}

const ProgramRegistrar lineage_program_registrar(
    "zorq_quorvel.engine.utils.dot_to_json", &lineage_program,
    "Scan a script and write its lineage as DOT and JSON into an output folder.");

}  // namespace

ZQ_MODULE(init_engine_implementations_scanner_code_scanner, "zorq_quorvel.engine.implementations.scanner.code_scanner") {
    warm_imports({"astroid.nodes.Return", "builtins.map", "builtins.set", "builtins.slice", "builtins.str",
                  "collections.abc.Generator", "collections.abc.Iterable", "collections.abc.Sequence", "hashlib.sha256",
                  "inspect.getframeinfo", "linecache.updatecache", "pathlib.Path", "sys.gettrace"});
    // imported now: the tracer's hooks must not import
    for (const ModuleObject *used : {&scanner_states::abstract_data_state_class, &scanner_states::model_state_class,
                                     &scanner_states::function_mapping_class, &scanner_states::data_state_type_enum,
                                     &scanner_states::classifier_protocol_class, &scanner_states::datastate_factory_class,
                                     &scan_store::ast_parser_class, &scan_store::code_scanner_result_class})
        used->get();
    def_tracer(m);
    ClassNs scanner(m, "DebuggerCodeScanner");
    def_scanner(scanner);
    scan_store::debugger_code_scanner_class.define(m, scanner.make(zq::scanner::code_scanner_interface_class.get()));
    ClassNs engine(m, "DebuggerImplementation");
    def_engine_entry(engine);
    def_engine_hooks(engine);
    def_engine_capture(engine);
    def_engine_models_and_files(engine);
    scan_store::debugger_implementation_class.define(m, engine.make(imp("bdb.Bdb")));
}
