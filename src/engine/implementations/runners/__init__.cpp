// Package zorq_quorvel.engine.implementations.runners: the test runner.
#include "host/host.h"

using namespace zq;

// Re-exports the runner class from its module, so that callers can import it from the package
// itself.
ZQ_PACKAGE(init_engine_implementations_runners, "zorq_quorvel.engine.implementations.runners") {
    from_import(m, "zorq_quorvel.engine.implementations.runners.zorq_test_runner", {"ZorqV1ContextAwareRunner"});
    set_all(m, {"ZorqV1ContextAwareRunner"});
}
