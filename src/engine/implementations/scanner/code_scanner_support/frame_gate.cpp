// Code scanner, gated frames: on CPython 3.11, library frames run by library code evaluated untraced.
#include "engine/implementations/scanner/code_scanner_support/cpython_frames.h"
#include "engine/implementations/scanner/code_scanner_support/frame_gate.h"
#include "engine/implementations/scanner/code_scanner_support/hooks.h"
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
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
// thread) each frame is evaluated as the interpreter would. From CPython
// 3.12 on scans go through the monitoring (a scan that falls back to the
// trace function there has every code instrumented): none gates.
#ifdef ZQ_GATED_FRAMES


PyObject *gated_tracer = nullptr;  // the tracer of the scan the gate serves (a strong reference)
TracerState *gated_state = nullptr;

bool gate_applies(PyThreadState *thread) {
    return gated_state && thread == gated_state->thread && thread->c_tracefunc == gated_state->trace_event &&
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
        bool plain = returns_nothing_to_capture(*gated_state, result);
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
    int status = gated_state->trace_event(gated_tracer, frame_object, PyTrace_RETURN, result ? result : Py_None);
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
    gated_state->walked_frame = nullptr;  // frames that started untraced now trace without a call event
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
    // library code the scan has not met yet, known for library code by its
    // file: its frame needs no call event to be planned
    if ((!plan.code || plan.user < 0) && !throwing && !PyErr_Occurred() && gate_applies(thread) &&
        plan_known_library(*gated_state, head->code))
        plan = gated_state->gate_view((PyObject *)head->code);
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


}  // namespace zq::code_scanner
