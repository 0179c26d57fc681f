// Package zorq_quorvel.engine.anomaly_detection.interpreters: the
// interpreters of test results and mined rules, under one roof.
#include "host/host.h"

using namespace zq;

// MissingValuesInterpreter and BaseInterpreter are defined in the interpreters module but not
// passed on here, so they have to be imported from that module.
ZQ_PACKAGE(init_engine_anomaly_detection_interpreters, "zorq_quorvel.engine.anomaly_detection.interpreters") {
    from_import(m, "zorq_quorvel.engine.anomaly_detection.interpreters.interpreters",
                {"CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
                 "NumericRangeInterpreter", "RuleInterpreter", "TypeDominanceInterpreter",
                 "UnivariateThresholdInterpreter"});
    // Names the same seven classes as the import above; the two lists have to be changed together.
    set_all(m, {"CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
                "NumericRangeInterpreter", "RuleInterpreter", "TypeDominanceInterpreter",
                "UnivariateThresholdInterpreter"});
}
