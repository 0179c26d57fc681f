// Code scanner, files and user code: a frame's file name, the plans of code objects, the user-code test.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "host/host.h"

#include <array>
#include <string>

namespace zq::code_scanner {

// The names of the model methods the tracer tracks (see tracked_methods in
// model_calls.h), and whether `name` (a code object's name) is one of them.
inline constexpr std::array<const char *, 3> tracked_method_names{"fit", "predict", "evaluate"};
bool is_tracked_name(nb::handle name);

nb::object filename_from_frame(nb::handle frame);
// pathlib.Path(filename).absolute() as text for a name that is absolute already, remembered for the process.
nb::object absolute_name(nb::handle filename);
// The facts of the frame's current instruction (see TracerState::InstructionFacts), its line found the first time.
TracerState::InstructionFacts &instruction_facts(TracerState &state, nb::handle frame, PyObject *code);
long cached_line(TracerState &state, nb::handle frame, PyObject *code);
CodePlan &plan_of(TracerState &state, PyObject *code);
nb::object cached_filename(TracerState &state, nb::handle frame);
nb::str code_source(nb::handle filepath);
// Whether `file` lies in the folder `path` (whole path components compared).
bool under_path(const std::string &file, const std::string &path);
// Whether the absolute file name lies in a distribution installed in a folder
// above it (a "*.dist-info" folder there lists the file's entry of that folder).
bool in_installed_distribution(const std::string &file);
bool is_user_code(nb::handle self, nb::handle frame);
// The engine's user-code test of an absolute file name (or a pseudo name
// such as "<frozen abc>"), remembered in its user_code_cache.
bool file_is_user(nb::handle self, nb::handle filename);
bool code_is_user(TracerState &state, nb::handle engine, nb::handle frame, PyObject *code);
// Whether the engine's user-code cache already names the code's file library
// (plan_known_library: and plans it so).
bool known_library(TracerState &state, PyCodeObject *code);
bool plan_known_library(TracerState &state, PyCodeObject *code);

}  // namespace zq::code_scanner
