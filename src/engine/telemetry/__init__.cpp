// Package zorq_quorvel.engine.telemetry: usage events.
#include "host/host.h"

ZQ_PACKAGE(init_engine_telemetry, "zorq_quorvel.engine.telemetry") {}
