// Code scanner, call-site stacks: the digest of a calling frame, the parsers of the scanned files, and the
// call-site stack ("main", "function,digest", ...) of a frame.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "host/host.h"

namespace zq::code_scanner {

nb::object create_hash_from_frame(nb::handle frame);
nb::object parser_for(nb::handle self, nb::handle filename);
Py_ssize_t parsed_files(nb::handle self);
nb::object code_parser(TracerState &state, nb::handle self, nb::handle frame, PyObject *code);
// What a walk leaves known at its end: the number of parsed files then
// (-1: no dictionary of them) and, where no file was parsed on the way, the
// function of the start frame's line (invalid otherwise, or where the frame
// has no caller).
struct WalkEnd {
    Py_ssize_t parsed_files = -1;
    nb::object function;
};
nb::tuple func_stack_of(TracerState &state, nb::handle self, nb::handle start, WalkEnd *end = nullptr);
// The stack func_stack_of gives `start` where it would only reuse a walk
// whose names the user functions hold already, with what the walk's end
// left known; invalid where it would walk or add names.
nb::object remembered_stack(TracerState &state, nb::handle self, nb::handle start, WalkEnd &end);
// The function that holds the frame's current line, "main" outside functions.
nb::object function_name_of(TracerState &state, nb::handle self, nb::handle frame);
// Adds the function that holds the frame's current line to the engine's user functions.
void add_own_function_name(TracerState &state, nb::handle self, nb::handle frame);
void add_function_name(nb::handle self, nb::handle name);
nb::tuple create_func_stack(nb::handle self, nb::handle start);

}  // namespace zq::code_scanner
