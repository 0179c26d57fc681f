// Package zorq_quorvel.engine.anomaly_detection.core: the base classes of the
// tests and interpreters and the rule-to-logic conversion.
#include "host/host.h"

ZQ_PACKAGE(init_engine_anomaly_detection_core, "zorq_quorvel.engine.anomaly_detection.core") {
    m.attr("__doc__") = "Base classes of the statistical tests and interpreters.";
}
