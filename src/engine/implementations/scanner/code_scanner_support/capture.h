// Code scanner, the capture of calls, lines and returns: which variables of a frame hold recorded states, and
// the data and model states made from a value returned into user code.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "host/host.h"

namespace zq::code_scanner {

void capture_call(TracerState &tracer, nb::handle self, nb::handle frame);
// Whether a monitored call or resume of a user frame records nothing, told
// from what the scan keeps (see capture.cpp); capture_call is then not needed.
bool call_known_quiet(TracerState &tracer, nb::handle self, nb::handle frame, PyObject *code);
// The store's identity index (object id -> its states' keys), read again
// only when the store changed since the last read: every change of a store's
// set of states, a new index among them, counts in scan_store::version().
nb::dict recorded_index(TracerState &tracer, nb::handle results);
// Whether `value` is the object of a recorded state (by the store's identity
// index `index`) or of a kept-back one.
bool recorded_or_kept(TracerState &tracer, nb::handle index, PyObject *value);
int holds_recorded_in_place(TracerState &tracer, nb::handle results, nb::handle frame, PyCodeObject *code);
void capture_from_call(nb::handle self, nb::handle frame);
void capture_line(TracerState &tracer, nb::handle self, nb::handle frame);
bool line_never_records(TracerState &tracer, nb::handle self, nb::handle frame, PyObject *code, CodePlan &plan);
void capture_from_line(nb::handle self, nb::handle frame);
nb::object make_df_state_from_return(nb::handle self, nb::handle caller, nb::handle value, nb::handle unfiltered_parents,
                                     nb::handle mapping, nb::handle node, nb::handle known_stack = nb::handle());
nb::object make_model_state_from_return(nb::handle self, nb::handle caller, nb::handle value, nb::handle node);
void capture_from_return(nb::handle self, nb::handle frame, nb::handle value, nb::handle mapping);
// `alone`: the value is the whole of what the call returned (no other value
// of the return shares its call record).
void capture_from_return_into(nb::handle self, nb::handle caller, nb::handle value, nb::object &mapping, bool alone);
// The deferred data states of `value` filed into the store (see
// TracerState::deferred), and all of them.
void file_deferred_of(TracerState &tracer, PyObject *value);
void file_all_deferred(TracerState &tracer);
void remove_nameless_states(nb::handle self);

// How capture_returned treats `value` when its type alone decides it (see
// capture.cpp), and the kinds of values it passes over and walks into.
TracerState::ReturnedKind returned_kind(TracerState &state, nb::handle self, nb::handle value);
nb::handle skipped_returns();
nb::handle walked_returns();

// Whether the line events of a frame of user code record nothing: the lines
// of a lambda in a parsed file.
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

}  // namespace zq::code_scanner
