// Module zorq_quorvel.core.algorithms.drift_dataset_decision_tree: the segment
// tree over datasets whose score is the drift of one column between the rows
// of a base dataset and of a comparison dataset under the same condition.
#include "core/algorithms/drift_dataset_decision_tree.h"
#include "core/algorithms/tree_hooks_support.h"
#include "core/datasets/abstract_dataset.h"
#include "core/algorithms/abstract_dataset_decision_tree.h"
#include "core/algorithms/dataset_trees_support.h"
#include "core/algorithms/text_and_values_support.h"

#include <cmath>

using namespace zq;
using namespace zq::trees;

namespace {

// Builds a segment tree that scores a condition by running it against two datasets and handing
// both sets of score feature values to a drift measure. The initialiser stores the datasets,
// feature, measure and extra keywords on the Python object, and the scoring functions read them
// back from there, so no state is held in C++. A node's score goes from calculate_score through
// score_condition to segment_values, once per dataset. Splits are handed to a shared helper that
// works on conditions. The module initialiser at the end binds these functions as methods of one
// class.
void drift_init(nb::handle self, nb::handle base_dataset, nb::handle comparison_dataset, nb::handle score_feature,
                nb::handle measure, nb::handle maximize, nb::handle threshold, nb::handle stop_min_threshold,
                nb::handle stop_max_threshold, nb::handle min_samples, nb::handle max_depth,
                nb::handle find_most_granular, nb::handle split_on_features, nb::dict kwargs) {
    nb::dict named;
    named["x"] = base_dataset;
    named["y"] = comparison_dataset;
    named["threshold"] = threshold;
    named["stop_min_threshold"] = stop_min_threshold;
    named["stop_max_threshold"] = stop_max_threshold;
    named["min_samples"] = min_samples;
    named["max_depth"] = max_depth;
    named["maximize"] = maximize;
    named["find_most_granular"] = find_most_granular;
    named["disjoint_mask"] = nb::bool_(true);
    // segment_values reads dataset_segment back from self, and nothing in this function assigns it
    // there, so it has to reach the object through the base initialiser.
    named["dataset_segment"] = datasets::dataset_segment_enum.get().attr("ALL");
    named["cont_split_mode"] = dataset_trees::split_mode_enum.get().attr("PERCENTILES");
    named["split_on_features"] = split_on_features;
    // The caller's extra keywords are merged in here and also kept below for the measure, so one
    // such as breakpoints reaches both the base initialiser and every measure call.
    call_kw(dataset_trees::zorq_base_tree_init.get(), nb::make_tuple(self),
            merged_keywords("__init__", named, kwargs));
    // is_split_feature and the scoring functions depend on the attributes set from here on, so
    // they cannot serve the tree until the base initialiser has returned.
    self.attr("base_dataset") = base_dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("score_feature") = score_feature;
    self.attr("drift_measure") = measure;
    self.attr("kwargs") = kwargs;
    // Only the base dataset is tested for rows. An empty comparison dataset passes construction,
    // and its conditions then score NaN in score_condition.
    if (!truthy(base_dataset.attr("number_of_samples")))
        raise_value_error("The dataset has no data to use for drift calculation.");
}

// The general rule is asked first and can only be narrowed here. The score feature is excluded
// because splitting on it would separate rows by the very values whose drift is being measured.
bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!dataset_trees::zorq_is_split_feature(self, acolumn)) return false;
    return !py_eq(acolumn, self.attr("score_feature"));
}

// The score feature's values on the dataset's rows under `condition`; a
// child a split of this tree is scoring is asked for by its tree.
nb::object segment_values(nb::handle self, nb::handle dataset, nb::handle condition) {
    nb::object name = self.attr("score_feature"), segment = self.attr("dataset_segment");
    if (const dataset_state::ChildCondition *child = ScoredChild::of(self, condition))
        return trees::child_segment_data(dataset, name, segment, *child);
    return kw_call(dataset.attr("get_segment_data"), {},
                   {{"name", name}, {"mask", condition}, {"dataset_segment", segment}});
}

// Both samples are fetched before either is tested for rows. A condition that matches 40 base rows
// and 0 comparison rows therefore reads both datasets, then returns NaN.
nb::object score_condition(nb::handle self, nb::handle condition) {
    nb::object base_values = segment_values(self, self.attr("base_dataset"), condition);
    nb::object comparison_values = segment_values(self, self.attr("comparison_dataset"), condition);
    // a segment without base or comparison rows has no drift to measure: NaN,
    // the measure's value for an empty sample, without asking the measure
    if (trees::holds_no_rows(base_values) || trees::holds_no_rows(comparison_values)) return nb::float_(NAN);
    // The base sample goes first, which matters for a measure that is not symmetric. The result
    // must be an object with a value attribute; a bare number would fail here.
    return call_kw(self.attr("drift_measure"), nb::make_tuple(base_values, comparison_values), self.attr("kwargs")).attr("value");
}

// The node's x_mask is a condition that suits either dataset, not a set of row flags, so it alone
// is enough to score both sides.
nb::object calculate_score(nb::handle self, nb::handle anode) { return replaceable(self, "score_condition", trees::kTreeHook)(anode.attr("x_mask")); }

// The split value comes before the split feature here, and the signature registered in
// def_drift_tree lists the same order; change both together.
nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature,
                       nb::handle split_symbol) {
    return score_split_by_conditions(self, anode, split_value, split_feature, split_symbol, true);
}

nb::str get_title(nb::handle self) {
    // A score feature named age gives "Feature [age] Drift RCA Decision Tree".
    return nb::borrow<nb::str>(nb::str("Feature [{}] Drift RCA Decision Tree").format(self.attr("score_feature")));
}

void def_drift_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqDriftDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().at("base_dataset", "AbstractDataset").at("comparison_dataset", "AbstractDataset")
                  .at("score_feature", "str")
                  .at("measure", "Callable[[List[float], List[float]], DriftMeasure]", m.attr("psi"))
                  .at("maximize", "bool", nb::bool_(true)).at("threshold", "float", nb::float_(0.5))
                  .at("stop_min_threshold", "Optional[float]", nb::none())
                  .at("stop_max_threshold", "Optional[float]", nb::none()).at("min_samples", "int", nb::int_(2))
                  .at("max_depth", "int", nb::int_(-1)).at("find_most_granular", "bool", nb::bool_(false))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none()).stars("kwargs"),
              &drift_init);
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &is_split_feature);
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode"), &calculate_score, "Returns a score for this node.");
    ns.method("score_split",
              Sig().self().at("anode", "TreeNode").a("split_value").at("split_feature", "str").at("split_symbol", "str"),
              &score_split);
    ns.method("score_condition", Sig().self().at("condition", "str"), &score_condition);
    ns.method("get_title", Sig().self().returns("str"), &get_title);
    dataset_trees::dataset_drift_tree_class.define(
        m, ns.make_abc(nb::make_tuple(dataset_trees::zorq_base_decision_tree_class.get())));
}

}  // namespace

ZQ_MODULE(init_core_algorithms_drift_dataset_decision_tree, "zorq_quorvel.core.algorithms.drift_dataset_decision_tree") {
    // This import has to precede def_drift_tree, which reads psi from the module as the default
    // measure.
    from_import(m, "zorq_quorvel.core.measures", {"psi", "DriftMeasure"});
    from_import(m, "zorq_quorvel.core.algorithms.abstract_dataset_decision_tree",
                {"ZorqBaseDecisionTree", "TreeNode", "SplitMode", "DatasetSegment"});
    def_drift_tree(m);
}
