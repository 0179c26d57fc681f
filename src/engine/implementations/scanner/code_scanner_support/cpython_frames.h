// The layouts of CPython's frame structures the scanner reads directly, one per
// interpreter version, each beside the version check that selects it, and the
// switches that follow from them.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

namespace zq::code_scanner {

// CPython 3.13's f_locals is a proxy that makes its items on each read; the
// capture reads a function frame's variables one by one instead (see
// named_variables in capture.cpp), through these fields.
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

// CPython 3.12's f_locals is a dictionary refilled from every variable of
// the frame on each read (an unbound one costs a raised and cleared
// KeyError); the capture reads a function frame's variables in place instead
// (see fast_variables in capture.cpp), through these fields.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000 && !defined(Py_GIL_DISABLED)
// The leading fields of CPython 3.12's interpreter frame (its layout there).
struct InterpreterFrame312 {
    PyCodeObject *code;
    InterpreterFrame312 *previous;
    PyObject *function, *globals, *builtins;
    PyObject *locals;  // the dictionary f_locals fills, null until something reads it
    PyFrameObject *frame_object;
    void *previous_instruction;
    int stack_top;
    uint16_t return_offset;
    char owner;
    PyObject *locals_plus[1];
};
// The leading fields of CPython 3.12's frame object (its layout there).
struct FrameObject312 {
    PyObject_HEAD
    PyFrameObject *back;
    InterpreterFrame312 *frame;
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
#endif

// From CPython 3.12 on a scan takes its events from sys.monitoring, reading
// the thread state's count of running Python frames (py_recursion_limit less
// py_recursion_remaining, which 3.12 and 3.13 keep per Python frame) and its
// trace object (c_traceobj) directly (see monitoring.h).
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define ZQ_MONITORED_SCANS 1
#endif

}  // namespace zq::code_scanner
