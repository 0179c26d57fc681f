// Package zorq_quorvel.core.algorithms: the segment trees over pandas frames
// and over datasets, and the bias-issue trees on pandas nodes.
#include "core/algorithms/abstract_dataset_decision_tree.h"
#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/bias_decision_trees.h"
#include "core/algorithms/concept_drift_decision_tree.h"
#include "core/algorithms/drift_dataset_decision_tree.h"
#include "core/algorithms/drift_decision_tree.h"
#include "core/algorithms/metric_dataset_decision_tree.h"
#include "core/algorithms/metric_decision_tree.h"
#include "core/algorithms/segment_types.h"
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_algorithms, "zorq_quorvel.core.algorithms") {
    m.attr("__doc__") = nb::none();
    // The results of these three calls are dropped: they are made so that the shared types and the
    // abstract trees are loaded ahead of the concrete trees.
    trees::segment_types_module.get();
    trees::abstract_decision_tree_module.get();
    dataset_trees::abstract_dataset_decision_tree_module.get();
    m.attr("ZorqConceptDriftDecisionTree") = trees::concept_drift_tree_class.get();
    // the trees, each imported in turn by its first use
    m.attr("ZorqDriftDecisionTreePandas") = trees::pandas_drift_tree_class.get();
    m.attr("ZorqDriftDecisionTreeDataset") = dataset_trees::dataset_drift_tree_class.get();
    m.attr("ZorqMetricDecisionTreeDataset") = dataset_trees::dataset_metric_tree_class.get();
    m.attr("ZorqMetricDecisionTreePandas") = trees::pandas_metric_tree_class.get();
    // The three bias trees are copied by name from their module, as a Python from-import would do.
    from_import(m, trees::bias_decision_trees_module.get(),
                {"ZorqCorrelationDecisionTree", "ZorqProxyDecisionTree", "ZorqSkewDecisionTree"});
    // A star import of the package hands out these names alone. Each must be set on the module
    // above, because a listed name that is absent makes the star import raise AttributeError.
    set_all(m, {"ZorqDriftDecisionTreeDataset", "ZorqDriftDecisionTreePandas", "ZorqMetricDecisionTreeDataset",
                "ZorqMetricDecisionTreePandas", "ZorqConceptDriftDecisionTree", "ZorqCorrelationDecisionTree",
                "ZorqProxyDecisionTree", "ZorqSkewDecisionTree"});
}
