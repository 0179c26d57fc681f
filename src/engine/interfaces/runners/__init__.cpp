// Package zorq_quorvel.engine.interfaces.runners: the test runner interfaces.
#include "host/host.h"

using namespace zq;

// Both runner classes come from the one module abstract_runner, and callers can import them from
// the package directly.
ZQ_PACKAGE(init_engine_interfaces_runners, "zorq_quorvel.engine.interfaces.runners") {
    from_import(m, "zorq_quorvel.engine.interfaces.runners.abstract_runner", {"AbstractRunner", "ContextAwareAbstractRunner"});
    set_all(m, {"AbstractRunner", "ContextAwareAbstractRunner"});
}
