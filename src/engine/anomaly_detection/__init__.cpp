// Package zorq_quorvel.engine.anomaly_detection: statistical tests, their
// interpreters and rule mining. The package's own re-exports come with the
// rule-mining layer; until then its initialisation imports nothing, so the
// subpackages can be imported in any order without a cycle.
#include "host/host.h"

ZQ_PACKAGE(init_engine_anomaly_detection, "zorq_quorvel.engine.anomaly_detection") {
    m.attr("__doc__") = "Statistical data tests, interpreters and rule mining of the engine.";
}
