// Package zorq_quorvel.engine.implementations.zorq_tests: the in-process
// tests and their table. Users import its modules directly.
#include "host/host.h"

ZQ_PACKAGE(init_engine_implementations_zorq_tests, "zorq_quorvel.engine.implementations.zorq_tests") {}
