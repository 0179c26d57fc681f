// Package zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler:
// the language-model provider and the profiler that asks a model whether
// mined rules make sense.
#include "host/host.h"

ZQ_PACKAGE(init_engine_anomaly_detection_detectors_llm_data_profiler,
           "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler") {
    m.attr("__doc__") = "Language-model provider and rule profiler.";
}
