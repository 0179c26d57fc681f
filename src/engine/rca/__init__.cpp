// Package zorq_quorvel.engine.rca: root-cause analysis of the engine.
#include "host/host.h"

ZQ_PACKAGE(init_engine_rca, "zorq_quorvel.engine.rca") {}
