// Code scanner, gated frames: on CPython 3.11, library frames run by library code evaluated untraced.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "host/host.h"

namespace zq::code_scanner {

void start_gating(nb::handle tracer, TracerState &state);
void stop_gating(TracerState &state);

}  // namespace zq::code_scanner
