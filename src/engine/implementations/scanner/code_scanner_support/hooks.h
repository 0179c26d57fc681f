// Code scanner, the engine's hooks (user_call, user_line, user_return): what each event records.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "host/host.h"

namespace zq::code_scanner {

// An invalid result, unlike None, is not a Python object, so callers test is_valid() before
// calling it; a failed dictionary lookup throws instead.
nb::object tracked_handler(nb::handle engine, nb::handle name);
void user_call(nb::handle self, nb::handle frame);
void user_line(nb::handle self, nb::handle frame);
void capture_returned(nb::handle self, nb::handle frame, nb::handle return_value);
void capture_returned_object(nb::handle self, nb::handle caller, nb::handle callee, nb::handle value);
nb::object receiver_or_none(nb::handle self, nb::handle receiver, nb::handle keywords);
bool is_number(nb::handle value);
// False only means the frame must be looked at: None gives false because it may stand for a
// receiver the call changed.
bool returns_nothing_to_capture(TracerState &state, PyObject *value);
void user_return(nb::handle self, nb::handle frame, nb::handle return_value);

}  // namespace zq::code_scanner
