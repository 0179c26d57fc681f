// Code scanner, monitored scans: the scan's events taken from sys.monitoring, for user code only.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "host/host.h"

namespace zq::code_scanner {

void watch_user_code(TracerState &state, PyObject *code);
void show_tracer(nb::handle tracer);
void stop_monitoring(TracerState &state);
bool start_monitoring(nb::handle tracer, TracerState &state);
void watch_running_frame(TracerState &state, nb::handle frame);

}  // namespace zq::code_scanner
