// Package zorq_quorvel.engine.anomaly_detection: statistical tests, their
// interpreters and rule mining. The package surface re-exports the test and
// interpreter classes; the rule engines, the parameter optimiser and the
// profiler are imported from their own modules.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_anomaly_detection, "zorq_quorvel.engine.anomaly_detection") {
    m.attr("__doc__") = "Statistical data tests, interpreters and rule mining of the engine.";
    from_import(m, "zorq_quorvel.engine.anomaly_detection.core.base_interpreter", {"BaseInterpreter"});
    from_import(m, "zorq_quorvel.engine.anomaly_detection.core.base_test", {"BaseTest"});
    from_import(m, "zorq_quorvel.engine.anomaly_detection.detectors.multivariate_tests",
                {"CorrelationTest", "IsolationForestTest", "MahalanobisTest"});
    from_import(m, "zorq_quorvel.engine.anomaly_detection.detectors.univariate_tests",
                {"DateRangeTest", "PositiveValueTest", "ZScoreTest"});
    from_import(m, "zorq_quorvel.engine.anomaly_detection.interpreters.interpreters",
                {"CorrelationInterpreter", "DateRangeInterpreter", "NumericRangeInterpreter",
                 "UnivariateThresholdInterpreter"});
    set_all(m, {"BaseInterpreter", "BaseTest", "CorrelationInterpreter", "CorrelationTest", "DateRangeInterpreter",
                "DateRangeTest", "IsolationForestTest", "MahalanobisTest", "NumericRangeInterpreter",
                "PositiveValueTest", "UnivariateThresholdInterpreter", "ZScoreTest"});
}
