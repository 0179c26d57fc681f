// Package zorq_quorvel.core.algorithms: the segment trees over pandas frames
// and over datasets, and the bias-issue trees on pandas nodes.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_algorithms, "zorq_quorvel.core.algorithms") {
    m.attr("__doc__") = nb::none();
    import_module("zorq_quorvel.core.algorithms.segment_types");
    import_module("zorq_quorvel.core.algorithms.abstract_decision_tree");
    import_module("zorq_quorvel.core.algorithms.abstract_dataset_decision_tree");
    from_import(m, "zorq_quorvel.core.algorithms.concept_drift_decision_tree", {"ZorqConceptDriftDecisionTree"});
    nb::object pandas_drift = import_module("zorq_quorvel.core.algorithms.drift_decision_tree");
    m.attr("ZorqDriftDecisionTreePandas") = pandas_drift.attr("ZorqDriftDecisionTree");
    nb::object dataset_drift = import_module("zorq_quorvel.core.algorithms.drift_dataset_decision_tree");
    m.attr("ZorqDriftDecisionTreeDataset") = dataset_drift.attr("ZorqDriftDecisionTree");
    nb::object dataset_metric = import_module("zorq_quorvel.core.algorithms.metric_dataset_decision_tree");
    m.attr("ZorqMetricDecisionTreeDataset") = dataset_metric.attr("ZorqMetricDecisionTree");
    nb::object pandas_metric = import_module("zorq_quorvel.core.algorithms.metric_decision_tree");
    m.attr("ZorqMetricDecisionTreePandas") = pandas_metric.attr("ZorqMetricDecisionTree");
    from_import(m, "zorq_quorvel.core.algorithms.bias_decision_trees",
                {"ZorqCorrelationDecisionTree", "ZorqProxyDecisionTree", "ZorqSkewDecisionTree"});
    set_all(m, {"ZorqDriftDecisionTreeDataset", "ZorqDriftDecisionTreePandas", "ZorqMetricDecisionTreeDataset",
                "ZorqMetricDecisionTreePandas", "ZorqConceptDriftDecisionTree", "ZorqCorrelationDecisionTree",
                "ZorqProxyDecisionTree", "ZorqSkewDecisionTree"});
}
