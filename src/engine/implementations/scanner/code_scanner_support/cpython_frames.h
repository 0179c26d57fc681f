// The layouts of CPython's frame structures the scanner reads directly, one per
// interpreter version, each beside the version check that selects it, and the
// switches that follow from them.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

namespace zq::code_scanner {

// CPython 3.12 and 3.13 read a function frame's variables through f_locals
// at a cost the capture does not pay: 3.12's is a dictionary refilled from
// every variable of the frame on each read (an unbound one costs a raised
// and cleared KeyError), 3.13's a proxy that makes its items on each read.
// The capture reads them in place instead (see read_variables_in_place in
// tracer_state.h), through these fields.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
// The leading fields of the interpreter frame (the same layout in 3.12 and 3.13).
struct InterpreterFrameData {
    PyCodeObject *code;  // 3.13: the executable, a code object in a Python function's frame
    InterpreterFrameData *previous;
    PyObject *function, *globals, *builtins;
    PyObject *locals;  // 3.12: the dictionary f_locals fills, null until something reads it
    PyFrameObject *frame_object;
    void *previous_instruction;
    int stack_top;
    uint16_t return_offset;
    char owner;
    PyObject *locals_plus[1];
};
// The leading fields of the frame object (3.13 adds those after `frame`).
struct FrameObjectData {
    PyObject_HEAD
    PyFrameObject *back;
    InterpreterFrameData *frame;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *trace;
    int line;
    char trace_lines, trace_opcodes;
    PyObject *extra_locals;  // what was set through f_locals under a name the code has no variable for
#endif
};
// The kinds of a code object's variables (co_localspluskinds) there.
constexpr unsigned char FAST_HIDDEN = 0x10, FAST_LOCAL = 0x20, FAST_CELL = 0x40, FAST_FREE = 0x80;
#define ZQ_FAST_VARIABLES 1
#endif

// CPython 3.11 runs frames traced instruction by instruction while a trace
// function is set; the scan gates them there (see frame_gate.h).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define ZQ_GATED_FRAMES 1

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

// The leading fields of CPython 3.11's frame object (its layout there).
struct FrameObject311Head {
    PyObject_HEAD
    PyFrameObject *back;
    InterpreterFrameHead *frame;
};
// The kinds of a code object's variables (co_localspluskinds) there.
constexpr unsigned char FAST_CELL_311 = 0x40, FAST_FREE_311 = 0x80;
#endif

// From CPython 3.12 on a scan takes its events from sys.monitoring, reading
// the thread state's count of running Python frames (py_recursion_limit less
// py_recursion_remaining, which 3.12 and 3.13 keep per Python frame) and its
// trace object (c_traceobj) directly (see monitoring.h).
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define ZQ_MONITORED_SCANS 1
#endif

}  // namespace zq::code_scanner
