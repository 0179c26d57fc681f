// Package zorq_quorvel.engine.interfaces.zorq_tests: the interface of the
// in-process tests. Users import its module directly.
#include "host/host.h"

ZQ_PACKAGE(init_engine_interfaces_zorq_tests, "zorq_quorvel.engine.interfaces.zorq_tests") {}
