// Package zorq_quorvel.engine.daemons.full: the full daemon process.
#include "host/host.h"

ZQ_PACKAGE(init_engine_daemons_full, "zorq_quorvel.engine.daemons.full") {}
