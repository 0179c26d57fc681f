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
nb::tuple func_stack_of(TracerState &state, nb::handle self, nb::handle start);
// The function that holds the frame's current line, "main" outside functions.
nb::object function_name_of(TracerState &state, nb::handle self, nb::handle frame);
// Adds the function that holds the frame's current line to the engine's user functions.
void add_own_function_name(TracerState &state, nb::handle self, nb::handle frame);
void add_function_name(nb::handle self, nb::handle name);
nb::tuple create_func_stack(nb::handle self, nb::handle start);

}  // namespace zq::code_scanner
