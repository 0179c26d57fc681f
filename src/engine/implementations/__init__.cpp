// Package zorq_quorvel.engine.implementations: the engine's implementations.
#include "host/host.h"

ZQ_PACKAGE(init_engine_implementations, "zorq_quorvel.engine.implementations") {}
