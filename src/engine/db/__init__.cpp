// Package zorq_quorvel.engine.db: the engine's local store.
#include "host/host.h"

ZQ_PACKAGE(init_engine_db, "zorq_quorvel.engine.db") {}
