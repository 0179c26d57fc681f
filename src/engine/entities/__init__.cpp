// Package zorq_quorvel.engine.entities: the engine's records.
#include "host/host.h"

ZQ_PACKAGE(init_engine_entities, "zorq_quorvel.engine.entities") {}
