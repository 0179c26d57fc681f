// Package zorq_quorvel.engine.utils: the engine's utilities.
#include "host/host.h"

ZQ_PACKAGE(init_engine_utils, "zorq_quorvel.engine.utils") {}
