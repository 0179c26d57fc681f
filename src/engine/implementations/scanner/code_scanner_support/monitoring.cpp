// Code scanner, monitored scans: the scan's events taken from sys.monitoring, for user code only.
#include "engine/implementations/scanner/code_scanner_support/capture.h"
#include "engine/implementations/scanner/code_scanner_support/cpython_frames.h"
#include "engine/implementations/scanner/code_scanner_support/hooks.h"
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
#include "engine/implementations/scanner/code_scanner_support/monitoring.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/user_code.h"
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

// ---------------------------------------------------------------- monitored scans
//
// From CPython 3.12 on a scan takes its events from sys.monitoring instead
// of the trace function, so that the interpreter reports only what the scan
// uses. Every code object's first start is reported; after it, code that is
// neither user code nor a tracked model method is not reported again. Line
// events are enabled for user code objects only (a backward jump within one
// line counts as a line, as the trace function sees it). Only a frame that
// returns into a user frame goes on to the return hook: the interpreter's
// count of running Python frames, set against the depths of the running
// user frames, tells it without making frame objects.
//
// Any Python frame may return into user code (an operator, a __getitem__, a
// property), so return events would have to be heard from all code, most of
// which returns into other library code. Instead, while a user frame runs
// on top of the scan's thread, the scan installs a frame evaluation
// function of its own (PEP 523): every frame that starts or resumes then --
// a frame the user frame calls, directly or through C code -- is evaluated
// by it, with the function uninstalled until it ends, so the
// frames it calls in turn run as they always do. When it returns (or
// yields, or raises) into the user frame, the function hands the value to
// the return capture. A return of None stands for the callee's `self` (or
// the `self` among its keyword arguments); the function reads those as the
// frame starts where the code never rebinds them, and leaves the other code
// objects to return events of their own. User code has its own return and
// yield events; unwinds stay reported everywhere, so the depths of the user
// frames stay right. Where another evaluation function is installed, or
// where the engine asks for return events (its class's _return_events),
// returns, yields and unwinds are reported everywhere instead. The hooks
// see the same events, with the same values, as under the trace function.
//
// A monitored scan holds one tool id while it runs; when another tool holds
// it (an enclosing scan among them), the scan runs under the trace function.
// When it ends, by an error too, the tool id is freed and the code it stopped
// hearing from is heard again by whoever takes the id next.
// While it runs, sys.gettrace() returns the tracer object as it does under
// the trace function; a program that hands it to sys.settrace gets it called
// once more, and the monitoring goes on (also after the program turns
// tracing off: it does not stop the scan's events).

// The thread-state fields read here (the count of running Python frames,
// the tracing count and the trace object) are read as CPython 3.12 and 3.13
// keep them, and a starting frame's code and variables as their interpreter
// frames hold them (see cpython_frames.h).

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

// An event handed to the native trace function of the monitored scan, and a
// hook's failure reported through it (see TracerState::trace_event).
int monitored_event(PyFrameObject *frame, int what, PyObject *argument) {
    return tracer_state(nb::handle(monitoring_tracer)).trace_event(monitoring_tracer, frame, what, argument);
}
int monitored_hook_failed(int what, nb::handle frame) {
    return tracer_state(nb::handle(monitoring_tracer)).hook_failed(what, frame);
}

// The number of Python frames running in the thread, the current one included.
int frame_depth(PyThreadState *thread) { return thread->py_recursion_limit - thread->py_recursion_remaining; }

PyObject *no_result() { Py_RETURN_NONE; }
PyObject *disable_result() {
    static PyObject *disable = Py_NewRef(imp("sys.monitoring.DISABLE").ptr());  // held for good
    return Py_NewRef(disable);
}

// Adds local events of the scan's tool to a code object.
void add_local_events(TracerState &state, PyObject *code, long added) {
    nb::object monitoring = imp("sys.monitoring");
    long events = nb::cast<long>(monitoring.attr("get_local_events")(MONITORING_TOOL, nb::handle(code)));
    monitoring.attr("set_local_events")(MONITORING_TOOL, nb::handle(code), events | added);
    state.instrumented.push_back(nb::borrow(code));
}

// Line, jump and resume events for a user code object, once per scan, and
// its returns and yields where the scan evaluates frames.
void watch_user_code(TracerState &state, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    if (plan.watched) return;
    const MonitoringEvents &events = monitoring_events();
    long added = events.line | events.jump | events.py_resume;
    if (state.evaluates_frames) added |= events.py_return | events.py_yield;
    add_local_events(state, code, added);
    plan.watched = true;
    if (state.evaluates_frames) plan.return_events = true;
}

// Return and yield events for a code object of other code, once per scan.
void hear_returns(TracerState &state, PyObject *code, CodePlan &plan) {
    if (plan.return_events) return;
    const MonitoringEvents &events = monitoring_events();
    add_local_events(state, code, events.py_return | events.py_yield);
    plan.return_events = true;
}

// A user frame starts or resumes at the current depth; deeper entries are
// frames that are gone.
void push_user_frame(TracerState &state) {
    int depth = frame_depth(state.thread);
    while (!state.user_depths.empty() && state.user_depths.back() >= depth) state.user_depths.pop_back();
    state.user_depths.push_back(depth);
}

PyObject *event_result(int status) { return status < 0 ? nullptr : no_result(); }

// ---------------------------------------------------------------- frame evaluation

// CPython 3.12 reports a calling frame's offset at the call instruction
// while the call runs outside the frame's evaluation, at its last cache
// entry while it runs inline; the call-site digests read the instruction
// either way (see instruction_offset in call_sites.cpp).
#ifdef ZQ_FAST_VARIABLES

PyObject *evaluate_frame(PyThreadState *thread, struct _PyInterpreterFrame *frame, int throwing);

// From now on the scan hears returns, yields and unwinds as events from all
// code, its evaluation function no longer installed.
void hear_returns_everywhere(TracerState &state) {
    state.evaluates_frames = state.evaluation_installed = false;
    const MonitoringEvents &events = monitoring_events();
    PyThreadState_EnterTracing(state.thread);
    try {
        imp("sys.monitoring.set_events")(MONITORING_TOOL, events.py_start | events.py_unwind | events.py_throw |
                                                              events.py_return | events.py_yield);
    } catch (...) {
        // out of memory: the returns of the frames that run through the function still count
        PyErr_Clear();
    }
    PyThreadState_LeaveTracing(state.thread);
}

// Installs the scan's frame evaluation function while a user frame runs on
// top, the interpreter's own otherwise. Another function installed meanwhile
// (by the program) is left in place, and the scan hears returns as events.
void evaluate_frames(TracerState &state, bool installed) {
    if (!state.evaluates_frames || state.evaluation_installed == installed) return;
    PyInterpreterState *interpreter = state.thread->interp;
    _PyFrameEvalFunction current = _PyInterpreterState_GetEvalFrameFunc(interpreter);
    _PyFrameEvalFunction own = state.evaluation_installed ? evaluate_frame : _PyEval_EvalFrameDefault;
    if (current != own) {
        hear_returns_everywhere(state);
        return;
    }
    _PyInterpreterState_SetEvalFrameFunc(interpreter, installed ? evaluate_frame : _PyEval_EvalFrameDefault);
    state.evaluation_installed = installed;
}

// Whether the scan's evaluation function may stand in for return events: the
// interpreter runs its own, and the engine keeps the scanner's return capture.
bool may_evaluate_frames(TracerState &state) {
    return !state.return_events && state.native_capture_return &&
           _PyInterpreterState_GetEvalFrameFunc(state.thread->interp) == _PyEval_EvalFrameDefault;
}

// The opcodes that bind or unbind a function's variable (their numbers
// differ between versions; -1 where a version has no such instruction).
struct BindingOpcodes {
    int store = -1, remove = -1, store_load = -1, store_store = -1, extended = -1;
};

const BindingOpcodes &binding_opcodes() {
    static const BindingOpcodes opcodes = [] {
        nb::object table = imp("dis.opmap");
        auto number = [&](const char *name) { return nb::cast<int>(table.attr("get")(name, -1)); };
        return BindingOpcodes{number("STORE_FAST"), number("DELETE_FAST"), number("STORE_FAST_LOAD_FAST"),
                              number("STORE_FAST_STORE_FAST"), number("EXTENDED_ARG")};
    }();
    return opcodes;
}

// Whether the code's instructions bind or unbind its variable `slot`.
bool binds_variable(PyCodeObject *code, int slot) {
    const BindingOpcodes &opcodes = binding_opcodes();
    nb::object instructions = checked(PyCode_GetCode(code));
    auto *units = (const unsigned char *)PyBytes_AS_STRING(instructions.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(instructions.ptr());
    unsigned extended = 0;
    for (Py_ssize_t at = 0; at + 1 < size; at += 2) {
        int opcode = units[at];
        unsigned argument = units[at + 1] | extended;
        if (opcode == opcodes.extended) {
            extended = argument << 8;
            continue;
        }
        extended = 0;
        if ((opcode == opcodes.store || opcode == opcodes.remove) && (int)argument == slot) return true;
        if ((opcode == opcodes.store_load || opcode == opcodes.store_store) && (int)(argument >> 4) == slot) return true;
        if (opcode == opcodes.store_store && (int)(argument & 15) == slot) return true;
    }
    return false;
}

// How a return of None from `code` finds the callee's `self` and `kwargs`
// (see CodePlan::receivers), worked out once per code object.
int receivers_of(CodePlan &plan, PyCodeObject *code) {
    if (plan.receivers >= 0) return plan.receivers;
    int arguments = code->co_argcount + code->co_kwonlyargcount + ((code->co_flags & CO_VARARGS) ? 1 : 0) +
                    ((code->co_flags & CO_VARKEYWORDS) ? 1 : 0);
    PyObject *names = code->co_localsplusnames;
    const char *kinds = PyBytes_AS_STRING(code->co_localspluskinds);
    plan.receivers = 1;
    plan.self_slot = plan.kwargs_slot = -1;
    for (int slot = 0; slot < code->co_nlocalsplus; ++slot) {
        PyObject *name = PyTuple_GET_ITEM(names, slot);
        int *kept = PyUnicode_CompareWithASCIIString(name, "self") == 0     ? &plan.self_slot
                    : PyUnicode_CompareWithASCIIString(name, "kwargs") == 0 ? &plan.kwargs_slot
                                                                            : nullptr;
        if (!kept) continue;
        if ((kinds[slot] & (FAST_CELL | FAST_FREE)) || binds_variable(code, slot)) {
            plan.receivers = 0;
            return 0;
        }
        if (slot < arguments) *kept = slot;
    }
    return 1;
}

// The variable in `slot` of a frame about to start or resume; None for no slot or an unbound one.
nb::object starting_variable(struct _PyInterpreterFrame *frame, int slot) {
    if (slot < 0) return nb::none();
    PyObject *value = ((InterpreterFrameData *)frame)->locals_plus[slot];
    return value ? nb::borrow(value) : nb::none();
}

// A frame evaluated for a user frame has returned `value` into it (null: it
// raised): the return hook's work, with `self` and `kwargs` as the frame
// started. -1 with an error set when an interpreter-level signal stops it.
int capture_evaluated_return(TracerState &state, nb::handle caller, PyObject *value, nb::handle receiver,
                             nb::handle keywords) {
    PyObject *returned = value ? value : Py_None;
    if (returns_nothing_to_capture(state, returned)) return 0;
    nb::object engine = state.engine;
    try {
        nb::object object = nb::borrow(returned);
        if (is_number(object) && !is_captured(engine, object)) return 0;
        if (object.is_none()) object = receiver_or_none(engine, receiver, keywords);
        if (!object.is_none()) capture_returned_object(engine, caller, nb::handle(), object);
    } catch (...) {
        return monitored_hook_failed(PyTrace_RETURN, caller);
    }
    return 0;
}

// Every frame evaluated by the scan's function runs outside its caller's
// evaluation, on the C stack, and counts against the interpreter's limit of
// nested C calls. A program deep in recursion of its own would meet that
// limit long before its own: past this many such frames nested, the scan
// takes the rest of its returns from return events everywhere.
constexpr int EVALUATED_FRAMES_NESTED = 256;

// Returns, yields and unwinds reported everywhere from now on, in place of
// the scan's evaluation function.
void hear_every_return(TracerState &state) {
    evaluate_frames(state, false);
    if (state.evaluates_frames) hear_returns_everywhere(state);
}

// The scan's frame evaluation function, installed while a user frame runs on
// top of the scan's thread. A frame that user frame starts or resumes, of
// code other than user code, runs with the interpreter's own function
// installed; what it returns, yields or raises into the user frame then goes
// to the return capture. The scan's own callbacks (the thread is tracing
// then), other threads, and code whose returns come as events pass straight
// through.
PyObject *evaluate_frame(PyThreadState *thread, struct _PyInterpreterFrame *frame, int throwing) {
    TracerState *state = thread->tracing ? nullptr : monitored_scan(thread);
    if (!state || !state->evaluation_installed) return _PyEval_EvalFrameDefault(thread, frame, throwing);
    PyObject *code = (PyObject *)((InterpreterFrameData *)frame)->code;
    int depth = frame_depth(thread);
    if (!PyCode_Check(code) || state->user_depths.empty() || state->user_depths.back() != depth)
        return _PyEval_EvalFrameDefault(thread, frame, throwing);
    // held while the frame runs: it may end the last other reference to either
    nb::object tracer = nb::borrow(monitoring_tracer), engine = state->engine;
    if (state->evaluated_frames >= EVALUATED_FRAMES_NESTED) {
        hear_every_return(*state);
        return _PyEval_EvalFrameDefault(thread, frame, throwing);
    }
    struct Nested {
        TracerState &state;
        explicit Nested(TracerState &counted) : state(counted) { ++state.evaluated_frames; }
        ~Nested() {
            if (state.evaluated_frames > 0) --state.evaluated_frames;
        }
    } nested(*state);
    TracerState::PlanSlot known = state->gate_view(code);
    if (known.code && known.user == 1) return _PyEval_EvalFrameDefault(thread, frame, throwing);
    PyFrameObject *running = PyEval_GetFrame();  // the user frame
    if (!running) return _PyEval_EvalFrameDefault(thread, frame, throwing);
    nb::object caller = nb::borrow((PyObject *)running), receiver, keywords;
    int receivers = -1;
    PyObject *signal = nullptr;  // an interpreter-level signal met before the frame ran
    PyThreadState_EnterTracing(thread);
    try {
        CodePlan &plan = known.plan ? *known.plan : plan_of(*state, code);
        receivers = receivers_of(plan, (PyCodeObject *)code);
        if (receivers == 0) {
            hear_returns(*state, code, plan);
        } else {
            receiver = starting_variable(frame, plan.self_slot);
            keywords = starting_variable(frame, plan.kwargs_slot);
        }
    } catch (...) {
        receivers = -1;
        // the frame runs all the same (the interpreter expects it to); a signal is raised after it
        if (monitored_hook_failed(PyTrace_CALL, caller) < 0) signal = PyErr_GetRaisedException();
    }
    PyThreadState_LeaveTracing(thread);
    evaluate_frames(*state, false);
    PyObject *result = _PyEval_EvalFrameDefault(thread, frame, throwing);
    if (monitored_scan(thread) == state && state->evaluates_frames && !state->user_depths.empty() &&
        state->user_depths.back() == depth) {
        evaluate_frames(*state, true);
        if (receivers > 0 && plan_of(*state, code).user != 1) {
            PyObject *raised = result ? nullptr : PyErr_GetRaisedException();
            PyThreadState_EnterTracing(thread);
            int status = capture_evaluated_return(*state, caller, result, receiver, keywords);
            PyThreadState_LeaveTracing(thread);
            if (status < 0) {
                Py_XDECREF(result);
                Py_XDECREF(raised);
                Py_XDECREF(signal);
                return nullptr;
            }
            if (raised) PyErr_SetRaisedException(raised);
        }
    }
    if (signal) {
        Py_XDECREF(result);
        if (!result) PyErr_Clear();
        PyErr_SetRaisedException(signal);
        return nullptr;
    }
    return result;
}

#else

void evaluate_frames(TracerState &, bool) {}
bool may_evaluate_frames(TracerState &) { return false; }

#endif

// PY_START, PY_RESUME and PY_THROW: the call event, a start and a resume
// alike. Code that needs no call event is not reported again (PY_THROW
// cannot be turned off that way).
PyObject *monitored_call(TracerState &state, PyObject *code, bool may_disable) {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return no_result();
    // The first call of library code whose file the engine's user-code cache
    // already names library (see known_library), and that is no model
    // method: its call event would find nothing to do, and the code needs no
    // plan (none of its events comes again in the scan).
    TracerState::PlanSlot known = state.gate_view(code);
    if (may_disable && state.started && (!known.code || known.user < 0) && PyCode_Check(code) &&
        known_library(state, (PyCodeObject *)code) && !is_tracked_name(((PyCodeObject *)code)->co_name)) {
        forget_frame_walks(state, (PyObject *)frame);
        return disable_result();
    }
    int status = monitored_event(frame, PyTrace_CALL, Py_None);
    if (status < 0) return nullptr;
    TracerState::PlanSlot plan = state.gate_view(code);
    if (!plan.code) return no_result();
    if (plan.user == 1) {
        push_user_frame(state);
        evaluate_frames(state, true);
        return no_result();
    }
    if (plan.user == 0 && !plan.tracked && may_disable) return disable_result();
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

PyObject *monitored_entry(PyObject *const *args, Py_ssize_t count, bool may_disable) {
    TracerState *state = monitored_scan();
    MonitoringArguments given = monitoring_arguments(args, count);
    if (!state || !given.code) return no_result();
    return monitored_call(*state, given.code, may_disable);
}

PyObject *on_monitored_start(PyObject *, PyObject *const *args, Py_ssize_t count) {
    return monitored_entry(args, count, true);
}

PyObject *on_monitored_throw(PyObject *, PyObject *const *args, Py_ssize_t count) {
    return monitored_entry(args, count, false);
}

// Whether the return of a frame of other code into a user frame comes as an
// event: always, unless the scan evaluates frames and the frame's code
// leaves its returns to the evaluation function (see evaluate_frame).
bool heard_by_events(TracerState &state, PyFrameObject *frame) {
    if (!state.evaluates_frames) return true;
    PyCodeObject *code = PyFrame_GetCode(frame);
    CodePlan *plan = state.find_plan((PyObject *)code);
    Py_DECREF(code);
    return plan && plan->receivers == 0;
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
    if (below > 0 && depths[below - 1] == depth - 1 && !returns_nothing_to_capture(*state, value)) {
        PyFrameObject *frame = PyEval_GetFrame();
        if (frame && (own || heard_by_events(*state, frame)))
            status = monitored_event(frame, PyTrace_RETURN, value);
    }
    if (own && !depths.empty() && depths.back() == depth) {
        depths.pop_back();
        // the frame returns into a user frame, or into other code
        evaluate_frames(*state, !depths.empty() && depths.back() == depth - 1);
    }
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
        // a line that records nothing (one of a lambda or of a comprehension
        // assignment) is not reported again for the scan: neither its line
        // event nor the backward jumps of its loop
        nb::object engine = state.engine, code = code_of(nb::handle((PyObject *)frame));
        try {
            if (line_known_quiet(state, engine, nb::handle((PyObject *)frame), code.ptr())) return no_result();
            CodePlan &plan = plan_of(state, code.ptr());
            if (line_never_records(state, engine, nb::handle((PyObject *)frame), code.ptr(), plan))
                return disable_result();
            // a line of a user function's frame that records nothing this
            // time (see line_records_nothing) needs no hook
            if (plan.user == 1 && line_records_nothing(state, engine, nb::handle((PyObject *)frame), code.ptr()))
                return no_result();
        } catch (std::exception &) {
            // the line hook meets the same error and reports it
            PyErr_Clear();
        }
    }
    return event_result(monitored_event(frame, PyTrace_LINE, Py_None));
}

PyObject *on_monitored_line(PyObject *, PyObject *const *, Py_ssize_t) {
    if (!monitored_scan()) return no_result();
    return monitored_line();
}

// A backward jump to the line it is on is a line event; other jumps never are.
PyObject *on_monitored_jump(PyObject *, PyObject *const *args, Py_ssize_t count) {
    MonitoringArguments given = monitoring_arguments(args, count);
    TracerState *state = monitored_scan();
    if (!state || !given.detail || !PyCode_Check(given.code)) return no_result();
    long from = PyLong_AsLong(given.offset), to = PyLong_AsLong(given.detail);
    if (PyErr_Occurred()) return nullptr;
    CodePlan *plan = state->find_plan(given.code);
    std::pair<long, long> jump{from, to};
    if (!plan || std::find(plan->line_jumps.begin(), plan->line_jumps.end(), jump) == plan->line_jumps.end()) {
        // a line's table is read from its start: worked out once per jump
        PyCodeObject *code = (PyCodeObject *)given.code;
        if (to > from || PyCode_Addr2Line(code, (int)to) != PyCode_Addr2Line(code, (int)from)) return disable_result();
        if (plan) plan->line_jumps.push_back(jump);
    }
    return monitored_line();
}

PyMethodDef monitoring_callbacks[] = {
    {"scan_start", (PyCFunction)(void (*)(void))on_monitored_start, METH_FASTCALL, nullptr},
    {"scan_throw", (PyCFunction)(void (*)(void))on_monitored_throw, METH_FASTCALL, nullptr},
    {"scan_return", (PyCFunction)(void (*)(void))on_monitored_return, METH_FASTCALL, nullptr},
    {"scan_unwind", (PyCFunction)(void (*)(void))on_monitored_unwind, METH_FASTCALL, nullptr},
    {"scan_line", (PyCFunction)(void (*)(void))on_monitored_line, METH_FASTCALL, nullptr},
    {"scan_jump", (PyCFunction)(void (*)(void))on_monitored_jump, METH_FASTCALL, nullptr},
};

nb::object callback(int index) { return checked(PyCFunction_New(&monitoring_callbacks[index], nullptr)); }

// Every event the scan registers a callback for, with it.
std::vector<std::pair<long, nb::object>> monitoring_callback_table() {
    const MonitoringEvents &events = monitoring_events();
    return {{events.py_start, callback(0)}, {events.py_resume, callback(0)}, {events.py_throw, callback(1)},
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
    evaluate_frames(state, false);
    state.evaluates_frames = false;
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
    state.evaluation_installed = false;
    state.evaluated_frames = 0;
    state.evaluates_frames = may_evaluate_frames(state);
    try {
        for (auto &[event, function] : monitoring_callback_table())
            monitoring.attr("register_callback")(MONITORING_TOOL, event, function);
        // code a former scan stopped hearing from is heard again
        monitoring.attr("restart_events")();
        const MonitoringEvents &events = monitoring_events();
        long everywhere = events.py_start | events.py_unwind | events.py_throw;
        if (!state.evaluates_frames) everywhere |= events.py_return | events.py_yield;
        monitoring.attr("set_events")(MONITORING_TOOL, everywhere);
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
        evaluate_frames(state, true);
    } catch (...) {
        if (monitored_hook_failed(PyTrace_CALL, frame) < 0) throw nb::python_error();
    }
}

#else

void watch_user_code(TracerState &, PyObject *) {}
void stop_monitoring(TracerState &) {}

#endif


}  // namespace zq::code_scanner
