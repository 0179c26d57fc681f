// Package zorq_quorvel.engine.anomaly_detection.detectors.rules_engine: rule
// mining and the post-processing of mined rules.
#include "host/host.h"

ZQ_PACKAGE(init_engine_anomaly_detection_detectors_rules_engine,
           "zorq_quorvel.engine.anomaly_detection.detectors.rules_engine") {
    m.attr("__doc__") = "Association-rule mining and the post-processing of mined rules.";
}
