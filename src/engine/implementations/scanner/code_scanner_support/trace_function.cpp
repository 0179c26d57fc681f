// Code scanner, the native trace function: events handed to the hooks, hook errors logged, and the hand-over
// from Bdb's trace_dispatch and from the tracer object called as a Python trace function.
#include "engine/implementations/scanner/code_scanner_support/cpython_frames.h"
#include "engine/implementations/scanner/code_scanner_support/call_sites.h"
#include "engine/implementations/scanner/code_scanner_support/capture.h"
#include "engine/implementations/scanner/code_scanner_support/frame_gate.h"
#include "engine/implementations/scanner/code_scanner_support/hooks.h"
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
#include "engine/implementations/scanner/code_scanner_support/monitoring.h"
#include "engine/implementations/scanner/code_scanner_support/trace_function.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/user_code.h"
#include "engine/implementations/scanner/scan_results.h"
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

// ---------------------------------------------------------------- native trace function

nb::object scanner_logger() { return logger(scanner_module.logger_name); }

void disable_line_events(nb::handle frame) {
    static PyObject *attribute = PyUnicode_InternFromString("f_trace_lines");
    if (PyObject_SetAttr(frame.ptr(), attribute, Py_False) < 0) throw nb::python_error();
}



void on_call(TracerState &state, nb::handle frame) {
    forget_frame_walks(state, frame.ptr());
    nb::object engine = state.engine;
    if (!state.started) {
        // the scanned module itself: Bdb records its caller as the bottom frame
        state.started = true;
        engine.attr("botframe") = back_of(frame);
        return;
    }
    nb::object code = code_of(frame);
    if (call_known_quiet(state, engine, frame, code.ptr())) return;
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
    if (frame.ptr() == state.walked_frame) state.walked_frame = nullptr;
    nb::object engine = state.engine;
    if (!state.native_return) {
        engine.attr("user_return")(frame, value);
        return;
    }
    if (returns_nothing_to_capture(state, value.ptr())) return;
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


// Gives the parts below the trace function its entry points (see TracerState::trace_event).
void connect_trace_function(TracerState &state) {
    state.trace_event = &trace_event;
    state.hook_failed = &hook_failed;
}

bool hook_is_native(nb::handle engine, const char *name) {
    nb::object own = nb::handle(scanner_module.engine_class).attr(name);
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
    connect_trace_function(tracer_state(tracer));
    PyEval_SetTrace(trace_event, tracer.ptr());
    start_gating(tracer, tracer_state(tracer));
    if (what >= 0 && trace_event(tracer.ptr(), raw_frame, what, argument.ptr()) < 0)
        throw nb::python_error();
}

// Bdb.run installs this method with sys.settrace; on the first event it hands
// the thread over to the native trace function, which then sees every event.
nb::object trace_dispatch(nb::handle self, nb::handle frame, nb::handle event, nb::handle argument) {
    [[maybe_unused]] PyFrameObject *raw_frame = frame_of(frame, trace_refusal);
    nb::object tracer = tracer_of(self);
    TracerState &state = tracer_state(tracer);
    connect_trace_function(state);
    if (!state.engine.is_valid()) state.engine = nb::borrow(self);
    state.native_call = hook_is_native(self, "user_call");
    state.native_line = hook_is_native(self, "user_line");
    state.native_return = hook_is_native(self, "user_return");
    state.native_capture_return = hook_is_native(self, "_capture_from_return");
    state.native_data_state = hook_is_native(self, "_make_df_state_from_return");
    state.native_func_stack = hook_is_native(self, "_create_func_stack");
    state.native_user_code = hook_is_native(self, "is_user_code");
    state.native_filename = hook_is_native(self, "_get_filename_from_frame");
    state.own_engine_class = (PyObject *)Py_TYPE(self.ptr()) == scanner_module.engine_class;
    state.previous_trace = imp("sys.gettrace")();
#ifdef ZQ_MONITORED_SCANS
    if (state.monitoring) {
        show_tracer(tracer);
        return nb::none();
    }
    state.return_events = truthy(self.attr("_return_events"));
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


}  // namespace zq::code_scanner
