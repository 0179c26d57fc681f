// Package zorq_quorvel.engine.daemons: the daemon that the editor extension
// talks to, its request handlers and their shared utilities.
#include "host/host.h"

ZQ_PACKAGE(init_engine_daemons, "zorq_quorvel.engine.daemons") {}
