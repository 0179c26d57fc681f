// Code scanner, the native trace function: events handed to the hooks, hook errors logged, and the hand-over
// from Bdb's trace_dispatch and from the tracer object called as a Python trace function.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "host/host.h"

namespace zq::code_scanner {

int hook_failed(int what, nb::handle frame);
int trace_event(PyObject *tracer_object, PyFrameObject *raw_frame, int what, PyObject *argument);
nb::object trace_dispatch(nb::handle self, nb::handle frame, nb::handle event, nb::handle argument);
nb::object tracer_call(nb::handle tracer, nb::handle frame, nb::handle event, nb::handle argument);

}  // namespace zq::code_scanner
