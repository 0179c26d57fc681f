// Package zorq_quorvel.engine.entities.results: the result of a test run and
// of a root-cause run. EntityTestResult is bound before the root-cause results
// are imported, since their module takes it from this package.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_entities_results, "zorq_quorvel.engine.entities.results") {
    from_import(m, "zorq_quorvel.engine.entities.results.entity_test_result", {"EntityTestResult"});
    from_import(m, "zorq_quorvel.engine.entities.results.rca_result", {"RCAResults"});
    set_all(m, {"EntityTestResult", "RCAResults"});
}
