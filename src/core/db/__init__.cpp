// Package zorq_quorvel.core.db: the core store and the event bus.
#include "host/host.h"

ZQ_PACKAGE(init_core_db, "zorq_quorvel.core.db") {}
