// Package zorq_quorvel.engine.interfaces: the engine's abstract interfaces.
#include "host/host.h"

ZQ_PACKAGE(init_engine_interfaces, "zorq_quorvel.engine.interfaces") {}
