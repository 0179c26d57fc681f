// Code scanner, the native trace function: events handed to the hooks, hook errors logged, and the hand-over
// from Bdb's trace_dispatch and from the tracer object called as a Python trace function.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "host/host.h"

namespace zq::code_scanner {

bool lines_record_nothing(TracerState &state, nb::handle engine, nb::handle frame, PyObject *code);
// Remembers that a line event walked the call-site stack of `frame`.
void walked_frame(TracerState &state, nb::handle self, nb::handle frame);
// A call event of `frame`: the walks kept for a frame's lines (walked_frame,
// line_stack_of) count no longer.
void forget_frame_walks(TracerState &state, PyObject *frame);
// Whether a line event of `frame` records nothing, told without its walk
// (on CPython 3.11 the function of its line is added to the user functions
// then, as the walk would add it).
bool line_records_nothing(TracerState &state, nb::handle self, nb::handle frame, PyObject *code);
// The same for a line whose plan and function are known already, without
// asking for either: false wherever the full checks are to decide.
bool line_known_quiet(TracerState &state, nb::handle self, nb::handle frame, PyObject *code);
int hook_failed(int what, nb::handle frame);
int trace_event(PyObject *tracer_object, PyFrameObject *raw_frame, int what, PyObject *argument);
nb::object trace_dispatch(nb::handle self, nb::handle frame, nb::handle event, nb::handle argument);
nb::object tracer_call(nb::handle tracer, nb::handle frame, nb::handle event, nb::handle argument);

}  // namespace zq::code_scanner
