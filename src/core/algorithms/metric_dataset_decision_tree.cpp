// Module zorq_quorvel.core.algorithms.metric_dataset_decision_tree: the
// segment tree over datasets whose score is a model's metric (or the metric's
// difference between the privileged and the unprivileged group) on the
// validation rows under a node's condition.
//
// The model predicts once, at construction, for the whole validation split;
// the predictions go into the dataset's prediction cache, which on pandas
// shares the dataset's evaluated conditions. The cache belongs to the dataset:
// a tree whose predictions are no longer the cached ones puts its own back
// before it scores, so every tree scores its own model. A child a split
// scores is read from the cache by its tree (the parent's kept mask and the
// clause, dataset_state::child_cache_column), not by its text.
#include "core/algorithms/metric_dataset_decision_tree.h"
#include "core/algorithms/tree_hooks_support.h"
#include "core/metrics/metrics.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/datasets/pandas/base_pandas_dataset.h"
#include "core/calculation_handlers.h"
#include "core/datasets/bias_dataset.h"
#include "core/datasets/abstract_dataset.h"
#include "core/algorithms/abstract_dataset_decision_tree.h"
#include "core/algorithms/dataset_trees_support.h"
#include "host/made_once.h"

using namespace zq;
using namespace zq::trees;

namespace {

// Which tree's predictions each dataset's cache holds (held weakly by dataset).
nb::object cache_owners() {
    static nb::object *owners = nullptr;
    made_once(owners, [] { return imp("weakref.WeakKeyDictionary")(); });
    return *owners;
}

bool is_bias_dataset(nb::handle dataset) {
    return zq::isinstance(dataset, datasets::bias_dataset_class.get());
}

nb::object field_or_none(nb::handle record, const char *name) {
    return record.is_none() ? nb::none() : nb::object(record.attr(name));
}

// The frame of validation rows with target, predictions and (for a bias
// dataset) protected values, made without a predictions handler.
nb::object prediction_frame(nb::handle self, nb::handle x, nb::handle features, nb::handle target) {
    nb::object model = self.attr("model");
    if (model.is_none())
        raise_value_error("The tree has no model to predict with, and the dataset's back end has no predictions handler.");
    nb::object frame = features.attr("copy")();
    frame[x.attr("target_name")] = target.attr("to_numpy")();
    frame[self.attr("pred_label")] = imp("numpy.asarray")(model.attr("predict")(x.attr("features_validation")));
    if (is_bias_dataset(x)) frame[x.attr("protected_name")] = imp("numpy.asarray")(self.attr("protected"));
    return frame;
}

using calculation::HandledPredictions;
using calculation::MetricParams;

// The handler's (frame, prediction name) for the model.
HandledPredictions handled(nb::handle self, nb::handle model, const MetricParams &params) {
    nb::object handler = self.attr("handler");
    return calculation::handled_predictions(kw_call(handler, {model, params.data},
                                                    {{"prediction_label", self.attr("pred_label")},
                                                     {"target_label", params.target},
                                                     {"exclude_labels", params.exclude_labels}}),
                                            handler);
}

// The handler's (frame, prediction name) for the model, or the dataset's own
// predictions when there is no model.
HandledPredictions handler_predictions(nb::handle self, nb::handle x, const MetricParams &params) {
    nb::object model = self.attr("model");
    if (!model.is_none()) return handled(self, model, params);
    if (!truthy(x.attr("has_predictions")))
        raise_value_error("The tree has no model to predict with, and the dataset holds no predictions.");
    return {params.data, params.predictions};
}

void cache_own_predictions(nb::handle self) {
    nb::object x = self.attr("x");
    x.attr("cache_predictions")(self.attr("pred_data"), self.attr("pred_label"), nb::str(""));
    try {
        cache_owners()[x] = self.attr("_cache_token");
    } catch (nb::python_error &error) {
        // a dataset that cannot be held weakly is re-cached before every score
        if (!error.matches(PyExc_TypeError)) throw;
    }
}

void metric_init(nb::handle self, nb::handle x, nb::handle model, nb::handle metric, nb::handle maximize,
                 nb::handle threshold, nb::handle min_samples, nb::handle max_depth, nb::handle use_metric_diff,
                 nb::handle find_most_granular, nb::handle split_on_features, nb::handle bias_params, nb::dict kwargs) {
    nb::dict named;
    named["x"] = x;
    named["threshold"] = threshold;
    named["min_samples"] = min_samples;
    named["max_depth"] = max_depth;
    named["maximize"] = maximize;
    named["find_most_granular"] = find_most_granular;
    named["split_on_features"] = split_on_features;
    named["dataset_segment"] = datasets::dataset_segment_enum.get().attr("VALIDATION");
    named["cont_split_mode"] = dataset_trees::split_mode_enum.get().attr("PERCENTILES");
    call_kw(dataset_trees::zorq_base_tree_init.get(), nb::make_tuple(self),
            merged_keywords("__init__", named, kwargs));
    self.attr("x") = x;
    self.attr("metric") = metric;
    self.attr("model") = model;
    self.attr("use_metric_diff") = use_metric_diff;
    self.attr("bias_params") = bias_params;
    for (const char *field : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        nb::setattr(self, field, field_or_none(bias_params, field));
    self.attr("protected") = is_bias_dataset(x) ? x.attr("get_protected_metric_calculation_params")() : nb::none();
    if (!truthy(x.attr("number_of_validation_samples"))) raise_value_error("The dataset has no validation data.");
    MetricParams params = calculation::metric_calculation_params(x);
    self.attr("handler") = calculation::get_calculation_handler(nb::str("predictions"),
                                                                x.attr("features_validation").type());
    self.attr("pred_label") = nb::str("prediction_") + nb::str(imp("uuid.uuid4")());
    self.attr("_cache_token") = nb::str(imp("uuid.uuid4")());
    if (!self.attr("handler").is_none()) {
        HandledPredictions predictions = handler_predictions(self, x, params);
        self.attr("pred_data") = predictions.frame;
        self.attr("pred_label") = predictions.prediction_label;
    } else {
        self.attr("pred_data") = prediction_frame(self, x, params.data, params.target);
    }
    cache_own_predictions(self);
}

nb::object scored(nb::handle self, nb::handle data, nb::handle predictions, nb::handle label, nb::handle protected_values) {
    nb::dict arguments;
    arguments["data"] = data;
    arguments["pred"] = predictions;
    arguments["label"] = label;
    arguments["positive_outcome_label"] = self.attr("positive_outcome_label");
    arguments["negative_outcome_label"] = self.attr("negative_outcome_label");
    arguments["protected"] = protected_values;
    arguments["privileged"] = self.attr("privileged");
    arguments["unprivileged"] = self.attr("unprivileged");
    nb::object metric = self.attr("metric");
    if (!truthy(self.attr("use_metric_diff"))) return call_kw(metric, nb::tuple(), arguments).attr("value");
    arguments["metric"] = metric;
    nb::object metric_diff = metrics::metric_diff_function.get();
    return getitem(call_kw(metric_diff, nb::tuple(), arguments), metric.attr("__name__"));
}

// The score of a built-in accuracy metric on a pandas dataset's rows, counted
// natively from the cached predictions and target alone (the metric reads
// nothing else); an invalid object when the metric or the inputs are others.
nb::object native_score(nb::handle self, nb::handle predictions, nb::handle label) {
    if (truthy(self.attr("use_metric_diff"))) return nb::object();
    metrics::BuiltinAccuracy which = metrics::builtin_accuracy_metric(self.attr("metric"));
    if (which == metrics::BuiltinAccuracy::None) return nb::object();
    if (!zq::isinstance(self.attr("x"), datasets::base_pandas_dataset_mixin_class.get())) return nb::object();
    kernels::AccuracyTally tally;
    if (!metrics::native_accuracy_tally(predictions, label, self.attr("positive_outcome_label"),
                                        self.attr("negative_outcome_label"), tally))
        return nb::object();
    return metrics::builtin_accuracy_value(which, tally);
}

// cache.<method>(condition); a child a split of this tree is scoring is asked
// of a pandas dataset's own cache by its tree.
nb::object cache_column(nb::handle self, nb::handle predictions_cache, nb::handle condition, const char *method,
                        const char *label_attribute) {
    if (const dataset_state::ChildCondition *child = ScoredChild::of(self, condition)) {
        nb::object column = dataset_state::child_cache_column(predictions_cache, *child, label_attribute);
        if (column.is_valid()) return column;
    }
    return predictions_cache.attr(method)(condition);
}

nb::object score_from_cache(nb::handle self, nb::handle predictions_cache, nb::handle condition) {
    nb::object predictions = cache_column(self, predictions_cache, condition, "get_predicted", "_predicted_label");
    nb::object label = cache_column(self, predictions_cache, condition, "get_target", "_target_label");
    nb::object native = native_score(self, predictions, label);
    if (native.is_valid()) return native;
    nb::object data = self.attr("handler").is_none()
                          ? getitem(kw_call(self.attr("x").attr("get_metric_calculation_params"), {}, {{"mask", condition}}), 0)
                          : kw_call(predictions_cache.attr("get_data"), {}, {{"condition", condition}});
    nb::object protected_values = predictions_cache.attr("get_protected")(condition);
    return scored(self, data, predictions, label, protected_values);
}

// The dataset's cache, holding this tree's predictions.
nb::object own_cache(nb::handle self) {
    nb::object x = self.attr("x");
    nb::object cache = x.attr("get_predictions_cache")();
    if (cache.is_none()) return cache;
    nb::object owner = nb::none();
    try {
        owner = cache_owners().attr("get")(x);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
    }
    if (owner.is_none() || !py_eq(owner, self.attr("_cache_token"))) {
        cache_own_predictions(self);
        cache = x.attr("get_predictions_cache")();
    }
    return cache;
}

nb::object recomputed_score(nb::handle self, nb::handle condition) {
    nb::object x = self.attr("x");
    nb::object protected_values =
        is_bias_dataset(x) ? kw_call(x.attr("get_protected_metric_calculation_params"), {}, {{"mask", condition}}) : nb::none();
    MetricParams params =
        calculation::metric_calculation_params(kw_call(x.attr("get_metric_calculation_params"), {}, {{"mask", condition}}), x);
    if (!self.attr("handler").is_none()) {
        HandledPredictions predictions = handled(self, self.attr("model"), params);
        return scored(self, predictions.frame, predictions.prediction_label, params.target, protected_values);
    }
    return scored(self, params.data, self.attr("model").attr("predict")(params.data), params.target, protected_values);
}

nb::object score_condition(nb::handle self, nb::handle condition) {
    nb::object cache = own_cache(self);
    if (!cache.is_none()) return score_from_cache(self, cache, condition);
    return recomputed_score(self, condition);
}

nb::object calculate_score(nb::handle self, nb::handle anode) { return replaceable(self, "score_condition", trees::kTreeHook)(anode.attr("x_mask")); }

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature,
                       nb::handle split_symbol) {
    return score_split_by_conditions(self, anode, split_value, split_feature, split_symbol, false);
}

nb::str get_title(nb::handle self) {
    return nb::borrow<nb::str>(nb::str("{} metric RCA Decision Tree").format(self.attr("metric").attr("__name__")));
}

void def_metric_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqMetricDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().at("x", "AbstractDataset").at("model", "Model").at("metric", "Callable", m.attr("accuracy"))
                  .at("maximize", "bool", nb::bool_(true)).at("threshold", "float", nb::float_(0.5))
                  .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1))
                  .at("use_metric_diff", "bool", nb::bool_(false)).at("find_most_granular", "bool", nb::bool_(false))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none())
                  .at("bias_params", "Optional[BiasParams]", nb::none()).stars("kwargs"),
              &metric_init);
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode"), &calculate_score, "Returns a score for this node.");
    ns.method("score_split",
              Sig().self().at("anode", "TreeNode").a("split_value").at("split_feature", "str").at("split_symbol", "str"),
              &score_split);
    ns.method("score_condition", Sig().self().at("condition", "str").returns("float"), &score_condition);
    ns.method("score_from_cache",
              Sig().self().at("predictions_cache", "PredictionCache").at("condition", "str", nb::str("")).returns("float"),
              &score_from_cache);
    ns.method("get_title", Sig().self().returns("str"), &get_title);
    dataset_trees::dataset_metric_tree_class.define(
        m, ns.make_abc(nb::make_tuple(dataset_trees::zorq_base_decision_tree_class.get())));
}

}  // namespace

ZQ_MODULE(init_core_algorithms_metric_dataset_decision_tree, "zorq_quorvel.core.algorithms.metric_dataset_decision_tree") {
    from_import(m, "zorq_quorvel.core.metrics.accuracy", {"accuracy"});
    from_import(m, "zorq_quorvel.core.algorithms.abstract_dataset_decision_tree",
                {"ZorqBaseDecisionTree", "TreeNode", "SplitMode", "DatasetSegment"});
    def_metric_tree(m);
}
