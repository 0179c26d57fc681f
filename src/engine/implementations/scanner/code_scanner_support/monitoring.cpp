// Code scanner, monitored scans: the scan's events taken from sys.monitoring, for user code only.
#include "engine/implementations/scanner/code_scanner_support/capture.h"
#include "engine/implementations/scanner/code_scanner_support/cpython_frames.h"
#include "engine/implementations/scanner/code_scanner_support/hooks.h"
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
#include "engine/implementations/scanner/code_scanner_support/monitoring.h"
#include "engine/implementations/scanner/code_scanner_support/trace_function.h"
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

// The thread-state fields read here (the count of running Python frames and
// the trace object) are read as CPython 3.12 and 3.13 keep them (see
// cpython_frames.h).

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

// PY_START, PY_RESUME and PY_THROW: the call event, a start and a resume
// alike. Code that needs no call event is not reported again (PY_THROW
// cannot be turned off that way).
PyObject *monitored_call(TracerState &state, PyObject *code, bool may_disable) {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return no_result();
    int status = trace_event(monitoring_tracer, frame, PyTrace_CALL, Py_None);
    if (status < 0) return nullptr;
    TracerState::PlanSlot plan = state.gate_view(code);
    if (!plan.code) return no_result();
    if (plan.user == 1) {
        push_user_frame(state);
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
        // a line that records nothing (one of a lambda or of a comprehension
        // assignment) is not reported again for the scan: neither its line
        // event nor the backward jumps of its loop
        nb::object engine = state.engine, code = code_of(nb::handle((PyObject *)frame));
        try {
            if (line_never_records(state, engine, nb::handle((PyObject *)frame), code.ptr()))
                return disable_result();
            // a line of a user function's frame that records nothing this
            // time (see line_records_nothing) needs no hook
            if (plan_of(state, code.ptr()).user == 1 &&
                line_records_nothing(state, engine, nb::handle((PyObject *)frame), code.ptr()))
                return no_result();
        } catch (std::exception &) {
            // the line hook meets the same error and reports it
            PyErr_Clear();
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


}  // namespace zq::code_scanner
