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
// From CPython 3.12 on, trace_dispatch hands the scan to the interpreter's
// monitoring (sys.monitoring) instead, which reports only the events the
// hooks use (see code_scanner_support/monitoring.cpp); the hooks see the same events.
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
//
// This file holds the engine's scan, the scanner and the binding; the tracer
// lives in code_scanner_support/, one part per file: tracer_state (the per-scan
// caches and the frame accessors), user_code, call_sites, capture (calls,
// lines, returns), model_calls (the tracked model methods' one table and
// their handlers), hooks, trace_function, monitoring, frame_gate, skip_folders
// (the installation's folders and the listing of their files),
// cpython_frames.h (the interpreter's frame layouts, by version) and
// lineage_program (the command-line entry of the lineage export).
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/entities/scanner/call_stacks_support.h"
#include "engine/entities/scanner/datastate_factory.h"
#include "engine/implementations/scanner/ast_parser.h"
#include "engine/implementations/scanner/code_scanner.h"
#include "engine/implementations/scanner/code_scanner_support/cpython_frames.h"
#include "engine/implementations/scanner/code_scanner_support/call_sites.h"
#include "engine/implementations/scanner/code_scanner_support/capture.h"
#include "engine/implementations/scanner/code_scanner_support/frame_gate.h"
#include "engine/implementations/scanner/code_scanner_support/hooks.h"
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
#include "engine/implementations/scanner/code_scanner_support/monitoring.h"
#include "engine/implementations/scanner/code_scanner_support/skip_folders.h"
#include "engine/implementations/scanner/code_scanner_support/trace_function.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/user_code.h"
#include "engine/implementations/scanner/scan_results.h"
#include "engine/interfaces/scanner/code_scanner.h"
#include "host/class_hooks.h"
#include "host/host.h"
#include "host/records.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <vector>

using namespace zq;
using namespace zq::code_scanner;

namespace {

// ---------------------------------------------------------------- engine

void init_engine(nb::handle self, nb::handle skip_module_paths, nb::handle user_code_cache) {
    self.attr("parser_dict") = nb::dict();
    self.attr("cmd_source") = nb::none();
    self.attr("user_code_cache") = user_code_cache.is_none() ? nb::dict() : nb::borrow<nb::dict>(user_code_cache);
    self.attr("skip_module_paths") = skip_module_paths;
    nb::tuple data_types = nb::tuple(scanner_states::factory_registered_types(factory()));
    self.attr("data_types_to_capture") = data_types;
    nb::list all_types = to_list(data_types);
    all_types.append(scanner_states::classifier_protocol_class.get());
    self.attr("types_to_capture") = nb::tuple(all_types);
    self.attr("scan_results") = scan_store::code_scanner_result_class.get()();
    self.attr("return_tuple") = nb::none();
    self.attr("user_functions") = nb::set();
    nb::dict handlers;
    for (const TrackedMethod &method : tracked_methods) handlers[method.name] = self.attr(method.handler);
    self.attr("_tracked_function_handlers") = handlers;
    self.attr("_native_tracer") = nb::cast(new TracerState(), nb::rv_policy::take_ownership);
    imp("bdb.Bdb").attr("__init__")(self);
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 on, an instance keeps its attributes in values of its own
    // that its dictionary shares, and a store into them bypasses the
    // dictionary's watchers: the engine gets a dictionary that holds its
    // attributes itself, so the hooks' kept reads of them (see results_of)
    // hear of every change.
    nb::dict own;  // made empty and filled: a table of its own, not one that shares values
    if (PyDict_Update(own.ptr(), nb::object(self.attr("__dict__")).ptr()) < 0) throw nb::python_error();
    self.attr("__dict__") = own;
#endif
}

void finish_scan(TracerState &state) {
    stop_monitoring(state);
    stop_gating(state);
    state.may_gate = false;
    state.may_defer = false;
    state.clear();
    state.engine = nb::object();
    state.previous_trace = nb::object();
    forget_engine_attributes();
    call_stacks::drop_unheld();
}

// Every state a scan records is kept until the scan ends, so the objects
// that outlive the young generations pile up and the interpreter's full
// collections -- each one walks all of them -- come several times per scan
// where the plain program had none. While scans run, the oldest generation
// is collected a tenth as often, and the youngest no more often than every
// 2,000 new objects (CPython 3.13's own default; 3.11 and 3.12 collect
// every 700): each collection of the middle generation counts towards the
// next full one, and a scan that keeps its records through three times as
// many young collections as 3.13 makes would leave a full collection due
// the moment it ends, to walk the whole heap and find next to nothing to
// free. When the last running scan ends, the program's thresholds come back
// (unless it set its own meanwhile), and a full collection that came due
// runs at the interpreter's next collection of the middle generation if its
// own rule, which skips full collections while little of the heap is new,
// calls for one. A threshold of 0 (automatic collection off) is kept.
// Nested scans and scans on other threads share the spacing: the first to
// start sets it, the last to end restores it.
class CollectionSpacing {
  public:
    CollectionSpacing() {
        if (running++ > 0) return;
        try {
            nb::tuple thresholds = nb::tuple(imp("gc.get_threshold")());
            for (size_t i = 0; i < 3; ++i) saved[i] = nb::cast<long>(thresholds[i]);
            long young = saved[0] > 0 ? std::max<long>(saved[0], young_spacing) : saved[0];
            spaced = {young, saved[1], std::min<long>(saved[2] * spacing, INT_MAX)};  // the collector's thresholds are C ints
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
    static constexpr long young_spacing = 2000;
    // Guarded by the GIL, as every scan runs holding it.
    static inline int running = 0;
    static inline bool active = false;
    static inline std::array<long, 3> saved{};
    static inline std::array<long, 3> spaced{};
};

// A copy of `code` and of the code of every function and class body in it,
// as a fresh compile makes them: the interpreter has specialised none of its
// instructions yet. Null past `depth_left` nested bodies.
nb::object fresh_code(nb::handle code, int depth_left) {
    if (depth_left <= 0) return nb::object();
    nb::object constants = code.attr("co_consts");
    if (!PyTuple_Check(constants.ptr())) return nb::object();
    Py_ssize_t size = PyTuple_GET_SIZE(constants.ptr());
    nb::object copied = checked(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        nb::object item = nb::borrow(PyTuple_GET_ITEM(constants.ptr(), i));
        if (PyCode_Check(item.ptr())) {
            item = fresh_code(item, depth_left - 1);
            if (!item.is_valid()) return item;
        }
        PyTuple_SET_ITEM(copied.ptr(), i, item.release().ptr());
    }
    return kw_call(code.attr("replace"), {}, {{"co_consts", copied}});
}

// The code of a scanned text as Bdb.run compiles it (under "<string>", no
// future features of the caller's). An editor scans the same pipeline again
// and again, and compiling it costs a scan about a tenth of its parse: the
// code of the texts scanned last is kept, by text, and each scan runs a
// fresh copy of it, as code just compiled: a code object that ran keeps
// what the interpreter made of it (its specialised instructions, its
// instrumentation for the events of the scan that ran it), and the returns
// a scan hears from code that ran before are not those of fresh code. At
// most `kept_codes` texts, the oldest dropped first; never freed, as the
// interpreter may end before static objects do.
constexpr Py_ssize_t kept_codes = 64;
constexpr int copied_bodies_nested = 64;

nb::object compile_text(nb::handle text) {
    return kw_call(imp("builtins.compile"), {text, nb::str("<string>"), nb::str("exec")},
                   {{"dont_inherit", nb::bool_(true)}});
}

nb::object compiled_text(nb::handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return nb::borrow(text);
    static auto *compiled = new nb::dict();
    PyObject *known = PyDict_GetItemWithError(compiled->ptr(), text.ptr());
    if (!known && PyErr_Occurred()) throw nb::python_error();
    // held: another thread's scan may drop it while it is copied
    nb::object code = known ? nb::borrow(known) : compile_text(text);
    if (!known) {
        while (PyDict_GET_SIZE(compiled->ptr()) >= kept_codes) {
            Py_ssize_t position = 0;
            PyObject *oldest, *value;
            if (!PyDict_Next(compiled->ptr(), &position, &oldest, &value)) break;
            nb::object key = nb::borrow(oldest);
            if (PyDict_DelItem(compiled->ptr(), key.ptr()) < 0) throw nb::python_error();
        }
        (*compiled)[text] = code;
    }
    nb::object copy = fresh_code(code, copied_bodies_nested);
    return copy.is_valid() ? copy : compile_text(text);
}

// Whether the module `name` (a dotted name, imported absolutely) is library
// code by the engine's user-code test: its top package is imported already
// from a library file, or is found (without importing anything) in one, a
// built-in or a frozen module. A namespace package, a module of no file and
// a name that is not found are not known to be library code.
bool library_module(nb::handle engine, nb::handle name) {
    nb::object top = getitem(name.attr("partition")("."), 0);
    nb::object modules = imp("sys.modules");
    PyObject *loaded = PyDict_Check(modules.ptr()) ? PyDict_GetItemWithError(modules.ptr(), top.ptr()) : nullptr;
    if (!loaded && PyErr_Occurred()) throw nb::python_error();
    nb::object origin;
    if (loaded) {
        origin = nb::getattr(nb::handle(loaded), "__file__", nb::none());
        if (origin.is_none()) {
            nb::object spec = nb::getattr(nb::handle(loaded), "__spec__", nb::none());
            if (!spec.is_none()) origin = nb::getattr(spec, "origin", nb::none());
        }
    } else {
        nb::object spec = imp("importlib.util.find_spec")(top);
        if (spec.is_none()) return false;
        origin = nb::getattr(spec, "origin", nb::none());
    }
    if (!PyUnicode_Check(origin.ptr())) return false;
    std::string text = nb::cast<std::string>(origin);
    if (text == "built-in" || text == "frozen") return true;
    if (text.empty()) return false;
    nb::object file = text[0] == '/' ? origin : text_of(imp("pathlib.Path")(origin).attr("absolute")());
    return !file_is_user(engine, file);
}

// One import statement of the scanned text, as the interpreter runs it
// (absolute, with the scan's globals): `fromlist` None for `import name`.
void run_import(nb::handle name, nb::handle globals, nb::handle fromlist) {
    checked(PyImport_ImportModuleLevelObject(name.ptr(), globals.ptr(), nullptr, fromlist.ptr(), 0));
}

// The absolute import statements `text` begins with, as (name, fromlist)
// pairs, fromlist None for `import name` (a docstring before them is passed
// over; the first other statement, a relative import among them, ends
// them). Kept by text for the texts scanned last, as their compiled code is.
nb::object leading_imports(nb::handle text) {
    static auto *known = new nb::dict();
    PyObject *found = PyDict_GetItemWithError(known->ptr(), text.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list imports;
    nb::object tree;
    try {
        tree = imp("ast.parse")(text);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return std::move(imports);  // the scan reports the script's syntax error
    }
    nb::object import_node = imp("ast.Import"), from_node = imp("ast.ImportFrom"), expression = imp("ast.Expr"),
               constant = imp("ast.Constant");
    bool first = true;
    for (nb::handle statement : tree.attr("body")) {
        bool docstring = first && zq::isinstance(statement, expression) &&
                         zq::isinstance(statement.attr("value"), constant);
        first = false;
        if (docstring) continue;
        if (zq::isinstance(statement, import_node)) {
            for (nb::handle alias : statement.attr("names")) imports.append(nb::make_tuple(alias.attr("name"), nb::none()));
        } else if (zq::isinstance(statement, from_node) && !nb::object(statement.attr("module")).is_none() &&
                   nb::cast<long>(statement.attr("level")) == 0) {
            nb::list fromlist;
            for (nb::handle alias : statement.attr("names")) fromlist.append(alias.attr("name"));
            imports.append(nb::make_tuple(statement.attr("module"), nb::tuple(fromlist)));
        } else {
            break;
        }
    }
    while (PyDict_GET_SIZE(known->ptr()) >= kept_codes) {
        Py_ssize_t position = 0;
        PyObject *oldest, *value;
        if (!PyDict_Next(known->ptr(), &position, &oldest, &value)) break;
        nb::object key = nb::borrow(oldest);
        if (PyDict_DelItem(known->ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    (*known)[text] = imports;
    return std::move(imports);
}

// The files of the loaded modules, made known as the traced imports would
// have made them known (see absolute_name): the frame gate then finds the
// functions of the modules imported before the tracing library code from
// their first frame on.
void learn_module_files() {
    nb::object modules = imp("sys.modules");
    if (!PyDict_Check(modules.ptr())) return;
    nb::object values = checked(PyDict_Values(modules.ptr()));
    for (nb::handle module : values) {
        nb::object file = nb::getattr(module, "__file__", nb::none());
        if (PyUnicode_CheckExact(file.ptr()) && PyUnicode_GET_LENGTH(file.ptr()) > 0 &&
            PyUnicode_READ_CHAR(file.ptr(), 0) == '/')
            absolute_name(file);
    }
}

// The imports a scanned text begins with, run before the tracing starts
// where they import library code. Importing pandas or scikit-learn runs tens
// of thousands of library functions, none of which records anything, and on
// CPython 3.11 each of them still goes through the scan's frame gate (a
// first scan of a short pipeline spent about a quarter of its extra time
// there). The statements run in the text's order, as the interpreter runs
// them (absolute, with the scan's globals), up to the first statement
// that is not an absolute import of library code (a docstring before them is
// passed over): nothing of the script runs before them either way, and the
// traced statements then find their modules imported, recording what they
// would have. A module of the user's own is left to the traced run, as is
// every import after it. A failing import stops this; the traced statement
// then imports the module again and raises as it would have. Only the
// scanner's own engine class, on a thread that nothing traces yet.
// Whether `import name` (fromlist None) or `from name import ...` finds all
// it names loaded already: the module in sys.modules, each name of the
// fromlist a name of its dictionary.
bool imports_nothing(nb::handle modules, nb::handle name, nb::handle fromlist) {
    if (!PyDict_Check(modules.ptr())) return false;
    PyObject *found = PyDict_GetItemWithError(modules.ptr(), name.ptr());
    if (!found) {
        PyErr_Clear();
        return false;
    }
    if (fromlist.is_none()) return true;
    if (!PyModule_Check(found)) return false;
    // read in the module's own dictionary: a module's __getattr__ may import
    nb::object names = nb::borrow(PyModule_GetDict(found));
    for (nb::handle item : fromlist) {
        int present = PyDict_Contains(names.ptr(), item.ptr());
        if (present < 0) PyErr_Clear();
        if (present != 1) return false;
    }
    return true;
}

void import_leading_libraries(nb::handle self, nb::handle text, nb::handle scan_globals) {
    if ((PyObject *)Py_TYPE(self.ptr()) != scanner_module.engine_class || !PyUnicode_CheckExact(text.ptr())) return;
    if (nb::object(self.attr("skip_module_paths")).is_none() || !imp("sys.gettrace")().is_none()) return;
    nb::object imports = leading_imports(text);
    if (PyList_GET_SIZE(imports.ptr()) == 0) return;
    nb::object globals = scan_globals.is_none() ? nb::object(nb::dict()) : nb::borrow(scan_globals);
    nb::object modules = imp("sys.modules");
    Py_ssize_t loaded = PyDict_Check(modules.ptr()) ? PyDict_GET_SIZE(modules.ptr()) : -1;
    for (nb::handle statement : imports) {
        try {
            nb::object name = getitem(statement, nb::int_(0));
            // a statement that would import nothing (an editor's scans after
            // the first): passed over, as it runs no code
            if (imports_nothing(modules, name, getitem(statement, nb::int_(1)))) continue;
            if (!library_module(self, name)) break;
            run_import(name, globals, getitem(statement, nb::int_(1)));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            break;
        }
    }
    if (!PyDict_Check(modules.ptr()) || PyDict_GET_SIZE(modules.ptr()) != loaded) learn_module_files();
}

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
    state.may_defer = true;
    try {
        import_leading_libraries(self, cmd, scan_globals);
        kw_call(imp("bdb.Bdb").attr("run"), {self},
                {{"cmd", compiled_text(cmd)}, {"globals", scan_globals}, {"locals", scan_locals}});
    } catch (...) {
        // the results of a scan that failed keep every state it made
        try {
            file_all_deferred(state);
        } catch (nb::python_error &error) {
            error.discard_as_unraisable("while filing the states of a failed scan");
        }
        finish_scan(state);
        throw;
    }
    finish_scan(state);
    replaceable(self, "remove_nameless_states", kSubclassHook)();
    self.attr("scan_results").attr("remove_invalid_modelstates")();
    return self.attr("scan_results");
}

// ---------------------------------------------------------------- scanner

void populate_user_code_cache(nb::handle self) {
    fill_user_code_cache(self.attr("user_code_cache"), self.attr("MODULE_PATHS_TO_SKIP"));
}

void init_scanner(nb::handle self, nb::handle telemetry) {
    self.attr("MODULE_PATHS_TO_SKIP") = module_paths_to_skip();
    self.attr("user_code_cache") = nb::dict();
    populate_user_code_cache(self);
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
    nb::set tracked;
    for (const TrackedMethod &method : tracked_methods) tracked.add(nb::str(method.name));
    ns.attr("_tracked_functions", tracked);
#ifdef ZQ_MONITORED_SCANS
    ns.attr("_monitoring", nb::bool_(true));
#else
    ns.attr("_monitoring", nb::bool_(false));
#endif
    // where the scan takes its events from sys.monitoring (CPython 3.12 on),
    // it hears the returns into user code through a frame evaluation
    // function of its own; True asks for return events from all code instead
    ns.attr("_return_events", nb::bool_(false));
    nb::dict annotations;
    annotations["_tracked_functions"] = annotation("ClassVar[Set[str]]");
    annotations["_monitoring"] = annotation("ClassVar[bool]");
    annotations["_return_events"] = annotation("ClassVar[bool]");
    ns.attr("__annotations__", annotations);
    ns.method("__init__",
              Sig().self().at("skip_module_paths", "set[str] | None", nb::none())
                  .at("user_code_cache", "dict[str, bool] | None", nb::none()), &init_engine);
    ns.method("scan",
              Sig().self().at("cmd", "str").a("scan_globals", nb::none()).a("scan_locals", nb::none())
                  .returns("CodeScannerResult"), &scan);
    ns.method("trace_dispatch", Sig().self().a("frame").a("event").a("arg"), &trace_dispatch);
}

void def_engine_hooks(ClassNs &ns) {
    ns.method("user_line", Sig().self().a("frame").returns(nb::none()), &user_line);
    ns.method("user_call", Sig().self().a("frame").a("argument_list").returns(nb::none()),
              [](nb::handle self, nb::handle frame, nb::handle) { user_call(self, frame); });
    ns.method("user_return", Sig().self().a("frame").a("return_value").returns(nb::none()), &user_return);
    ns.method("is_user_code", Sig().self().a("frame").returns("bool"), &is_user_code);
}

void def_engine_capture(ClassNs &ns) {
    ns.method("_capture_from_return", Sig().self().a("frame").a("return_value").a("afunction_mapping").returns(nb::none()),
              &capture_from_return);
    ns.method("_create_func_stack", Sig().self().a("caller_frame").returns("tuple[str, ...]"), &create_func_stack);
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
    ns.method("_capture_from_call", Sig().self().a("frame").returns(nb::none()), &capture_from_call);
    ns.method("_capture_from_line", Sig().self().a("frame").returns(nb::none()), &capture_from_line);
    ns.method("remove_nameless_states", Sig().self().returns(nb::none()), &remove_nameless_states);
}

void def_engine_models_and_files(ClassNs &ns) {
    for (const TrackedMethod &method : tracked_methods)
        ns.method(method.handler, Sig().self().a("frame").returns(nb::none()),
                  [handle = method.handle](nb::handle self, nb::handle frame) { handle(self, frame); });
    ns.method("_get_filename_from_frame", Sig().self().a("frame").returns("str"),
              [](nb::handle, nb::handle frame) { return filename_from_frame(frame); });
    ns.method("_get_code_source", Sig().self().at("filepath", "str").returns("str"),
              [](nb::handle, nb::handle path) { return code_source(path); });
}

const char *const SCAN_CODE_DOC =
    "Run a pipeline's source under the tracer and record the data it makes.\n\n"
    "Every line of the user's own code (not of installed libraries) is followed; each data frame,\n"
    "array, series and model a line produces is recorded as a data state, linked to the states it\n"
    "was made from, and a model's fit links the model to its training data.\n\n"
    "Parameters:\n"
    "    code_str: the program's source text; it is run as `python` would run it (lines that begin\n"
    "        with % - notebook magics - are left out).\n"
    "    scan_globals=None: the globals to run it in (a fresh namespace named \"__main__\" when None).\n"
    "    scan_locals=None: the locals to run it in (the globals when None).\n\n"
    "Returns the CodeScannerResult: `list_dataframes()` and `list_models()` name the variables\n"
    "recorded, `get_dataframe_state(name)` / `get_model_state(name)` give their states, and\n"
    "`create_full_lineage_graph(format=\"dot\")` the lineage graph. An exception of the program\n"
    "ends the scan and reaches the caller.";

void def_scanner(ClassNs &ns) {
    ns.method("__init__", Sig().self().at("telemetry", "BaseTelemetry | None", nb::none()), &init_scanner);
    ns.method("populate_user_code_cache", Sig().self().returns(nb::none()), &populate_user_code_cache);
    ns.method("scan_code",
              Sig().self().at("code_str", "str").at("scan_globals", "dict[str, Any] | None", nb::none())
                  .at("scan_locals", "dict[str, Any] | None", nb::none()).returns("CodeScannerResult"),
              &scan_code, SCAN_CODE_DOC);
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

}  // namespace

ZQ_MODULE(init_engine_implementations_scanner_code_scanner, "zorq_quorvel.engine.implementations.scanner.code_scanner") {
    warm_imports({"astroid.nodes.Return", "builtins.map", "builtins.set", "builtins.slice", "builtins.str",
                  "collections.abc.Generator", "collections.abc.Iterable", "collections.abc.Sequence", "hashlib.sha256",
                  "ast.parse", "ast.Import", "ast.ImportFrom", "ast.Expr", "ast.Constant",
                  "importlib.util.find_spec",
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
    scanner_module.engine_class = scan_store::debugger_implementation_class.get().ptr();
    scanner_module.logger_name = scan_store::code_scanner_module.name();
}
