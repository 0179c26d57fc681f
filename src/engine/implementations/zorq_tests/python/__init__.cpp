// Package zorq_quorvel.engine.implementations.zorq_tests.python: the
// in-process tests over pandas frames. Users import its modules directly.
#include "host/host.h"

ZQ_PACKAGE(init_engine_implementations_zorq_tests_python, "zorq_quorvel.engine.implementations.zorq_tests.python") {}
