// Package zorq_quorvel.core.algorithms: the segment trees over pandas frames.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_algorithms, "zorq_quorvel.core.algorithms") {
    m.attr("__doc__") = nb::none();
    import_module("zorq_quorvel.core.algorithms.segment_types");
    import_module("zorq_quorvel.core.algorithms.abstract_decision_tree");
    from_import(m, "zorq_quorvel.core.algorithms.concept_drift_decision_tree", {"ZorqConceptDriftDecisionTree"});
    nb::object drift = import_module("zorq_quorvel.core.algorithms.drift_decision_tree");
    m.attr("ZorqDriftDecisionTreePandas") = drift.attr("ZorqDriftDecisionTree");
    nb::object metric = import_module("zorq_quorvel.core.algorithms.metric_decision_tree");
    m.attr("ZorqMetricDecisionTreePandas") = metric.attr("ZorqMetricDecisionTree");
}
