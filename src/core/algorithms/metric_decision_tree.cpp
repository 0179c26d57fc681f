// Module zorq_quorvel.core.algorithms.metric_decision_tree: the segment tree
// whose node score is a model metric on the node's rows (or its difference
// between privileged and unprivileged rows).
#include "core/algorithms/metric_decision_tree.h"
#include "core/algorithms/tree_hooks_support.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/metrics/bias/metrics.h"
#include "core/metrics/metrics.h"
#include "core/calculation_handlers.h"
#include "kernels/split_search.h"

#include <nanobind/ndarray.h>
#include "core/algorithms/base_tree_support.h"
#include "core/algorithms/split_scorings_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/weak_memos_support.h"

#include <cmath>
#include "host/made_once.h"

using namespace zq;
using namespace zq::trees;

namespace {

NodeMemo &memo_of(int which) {
    static auto *memos = new std::vector<NodeMemo>(3, NodeMemo(32));
    return (*memos)[(size_t)which];
}

nb::object default_metric() { return metrics::accuracy_function.get(); }

// The package's own functions of this class, for the native split search.
struct OwnFunctions {
    nb::object score_split, score_masked_segment, get_predictions, get_target, get_protected;
};
OwnFunctions &own() {
    static auto *functions = new OwnFunctions();
    return *functions;
}

// ---------------------------------------------------------------- construction

void metric_init(nb::handle self, nb::handle x, nb::handle y, nb::handle metric, nb::handle model,
                 nb::handle predictions, nb::handle protected_values, nb::handle continuous, nb::handle categorical,
                 nb::handle maximize, nb::handle threshold, nb::handle min_samples, nb::handle max_depth,
                 nb::handle use_metric_diff, nb::handle find_most_granular, nb::handle split_on_features,
                 nb::dict kwargs) {
    init_base_tree(self, x, y, continuous, categorical, threshold, min_samples, max_depth, maximize, find_most_granular,
                   split_on_features, kwargs);
    self.attr("protected") = protected_values;
    self.attr("metric") = metric;
    self.attr("model") = model;
    self.attr("predictions") = predictions;
    self.attr("use_metric_diff") = use_metric_diff;
    if (model.is_none() && predictions.is_none())
        raise_value_error("No model or model predictions provided in the config.");
    // the model predicts on the frame itself (a model may select its columns
    // by name or type); its answer is kept as a NumPy array
    if (predictions.is_none()) self.attr("predictions") = imp("numpy.asarray")(model.attr("predict")(x));
}

// ---------------------------------------------------------------- node lookups

nb::object positions_of(nb::handle anode, const char *attribute) {
    return imp("numpy.asarray")(anode.attr(attribute), nb::arg("dtype") = imp("numpy.intp"));
}

nb::object get_predictions(nb::handle self, nb::handle anode) {
    return memo_of(0).get(self, anode, nb::none(), [&]() -> nb::object {
        nb::object predictions = self.attr("predictions");
        if (predictions.is_none()) return nb::none();
        return getitem(predictions, positions_of(anode, "x_int_mask"));
    });
}

nb::object get_protected(nb::handle self, nb::handle anode) {
    return memo_of(1).get(self, anode, nb::none(), [&]() -> nb::object {
        return getitem(imp("numpy.asarray")(self.attr("protected")), positions_of(anode, "x_int_mask"));
    });
}

nb::object get_target(nb::handle self, nb::handle anode) {
    return memo_of(2).get(self, anode, nb::none(), [&]() -> nb::object {
        nb::object rows = replaceable(self, "get_y_masked", trees::kTreeHook)(anode);
        return getitem(rows, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0));
    });
}

// ---------------------------------------------------------------- scoring

nb::object score_masked_segment(nb::handle self, nb::handle anode, nb::handle masked_segment) {
    nb::dict arguments;
    bool with_protected = !self.attr("protected").is_none();
    nb::object selector = nb::none();
    if (!masked_segment.is_none()) selector = imp("numpy.asarray")(masked_segment, nb::arg("dtype") = imp("builtins.bool"));
    auto restricted = [&](nb::object values) -> nb::object {
        if (selector.is_none() || values.is_none()) return values;
        return getitem(values, selector);
    };
    arguments["data"] = restricted(replaceable(self, "get_x_masked", trees::kTreeHook)(anode));
    arguments["pred"] = restricted(replaceable(self, "get_predictions", trees::kTreeHook)(anode));
    arguments["label"] = restricted(replaceable(self, "get_target", trees::kTreeHook)(anode));
    if (with_protected) arguments["protected"] = restricted(replaceable(self, "get_protected", trees::kTreeHook)(anode));
    nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
    for (const char *key : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        if (config.contains(key)) arguments[key] = config[key];
    nb::object metric = self.attr("metric");
    if (truthy(self.attr("use_metric_diff"))) {
        arguments["metric"] = metric;
        nb::object result = call_kw(metrics::metric_diff_function.get(), nb::tuple(), arguments);
        return getitem(result, metric.attr("__name__"));
    }
    return call_kw(metric, nb::tuple(), arguments).attr("value");
}

nb::object accuracy_hits(nb::handle tree);

// The accuracy of a node from the per-row hits, when the tree is scored by the
// registered accuracy metric through this class's own hooks: the metric's
// value (a float, NaN without rows) without gathering the node's rows.
nb::object native_accuracy(nb::handle self, nb::handle anode) {
    nb::object mask = anode.attr("x_mask");
    if (!zq::isinstance(mask, imp("numpy.ndarray")) || nb::cast<std::string>(mask.attr("dtype").attr("kind")) != "b" ||
        !anode.attr("y_mask").is(mask) || !py_eq(mask.attr("shape"), nb::make_tuple(self.attr("number_of_samples"))))
        return nb::none();
    nb::object hits = accuracy_hits(self);
    if (hits.is_none()) return nb::none();
    long long rows = nb::cast<long long>(imp("numpy.count_nonzero")(mask));
    if (rows == 0) return nb::float_(NAN);
    long long correct = nb::cast<long long>(imp("numpy.count_nonzero")(imp("numpy.logical_and")(hits, mask)));
    return nb::float_((double)correct / (double)rows);
}

// The rate codes of a tree scored by a built-in rate metric taken with
// metric_diff, and whether that metric's group value is a NumPy scalar.
struct RatePlan {
    nb::object codes = nb::none();
    bool numpy_value = false;
};
RatePlan rate_plan(nb::handle tree);

// A group's rate as the metric gives it: NaN (a Python float) without a
// denominator row, else the share as a NumPy scalar (demographic parity) or
// a Python float (the true positive and negative rates).
nb::object rate_value(int64_t numerator, int64_t denominator, bool numpy_value) {
    if (denominator == 0) return nb::float_(NAN);
    double share = (double)numerator / (double)denominator;
    return numpy_value ? imp("numpy.float64")(share) : nb::object(nb::float_(share));
}

// The node's metric_diff of a built-in rate metric from the rate codes,
// without gathering the node's rows; None when the hooks must compute it.
nb::object native_rate_difference(nb::handle self, nb::handle anode) {
    nb::object mask = anode.attr("x_mask");
    if (!zq::isinstance(mask, imp("numpy.ndarray")) || nb::cast<std::string>(mask.attr("dtype").attr("kind")) != "b" ||
        !anode.attr("y_mask").is(mask) || !py_eq(mask.attr("shape"), nb::make_tuple(self.attr("number_of_samples"))))
        return nb::none();
    RatePlan plan = rate_plan(self);
    if (plan.codes.is_none()) return nb::none();
    using Codes = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    using Flags = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    nb::object flags_object = imp("numpy.ascontiguousarray")(mask);
    Codes codes = nb::cast<Codes>(plan.codes);
    Flags flags = nb::cast<Flags>(flags_object);
    if (codes.shape(0) != flags.shape(0)) return nb::none();
    kernels::RateTally tally;
    {
        nb::gil_scoped_release unlocked;
        tally = kernels::rate_tally(codes.data(), (int64_t)codes.shape(0), reinterpret_cast<const uint8_t *>(flags.data()));
    }
    nb::object privileged = rate_value(tally.counts[1], tally.counts[0], plan.numpy_value);
    nb::object unprivileged = rate_value(tally.counts[3], tally.counts[2], plan.numpy_value);
    return checked(PyNumber_Subtract(privileged.ptr(), unprivileged.ptr()));
}

nb::object calculate_score(nb::handle self, nb::handle anode) {
    nb::object native = native_accuracy(self, anode);
    if (!native.is_none()) return native;
    native = native_rate_difference(self, anode);
    if (!native.is_none()) return native;
    return replaceable(self, "_score_masked_segment", trees::kTreeHook)(anode);
}

// One side's score stands for the split when the other has none (or NaN).
nb::object combined(nb::handle self, nb::handle left, nb::handle right) {
    if (is_nan_or_none(left)) return nb::borrow(right);
    if (is_nan_or_none(right)) return nb::borrow(left);
    bool maximize = truthy(self.attr("maximize"));
    bool right_better = maximize ? py_gt(right, left) : py_gt(left, right);
    return nb::borrow(right_better ? right : left);
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object values = replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, split_feature);
    nb::object left_rows = imp("numpy.asarray")(split_function(values, split_value), nb::arg("dtype") = imp("builtins.bool"));
    nb::object right_rows = imp("numpy.logical_not")(left_rows);
    long long left_count = nb::cast<long long>(imp("numpy.count_nonzero")(left_rows));
    long long right_count = nb::cast<long long>(imp("numpy.count_nonzero")(right_rows));
    if (left_count < 2 || right_count < 2) return nb::none();
    nb::object score = replaceable(self, "_score_masked_segment", trees::kTreeHook);
    nb::object left_score = score(anode, left_rows);
    nb::object right_score = score(anode, right_rows);
    nb::object logger = self.attr("logger");
    if (truthy(logger.attr("isEnabledFor")(10))) {
        nb::str rule = nb::str("{} {} {}").format(split_feature, split_symbol, split_value);
        logger.attr("debug")(nb::str("{} = {} members not {} = {} members").format(rule, left_count, rule, right_count));
        logger.attr("debug")(nb::str("Score where {} is {}").format(rule, left_score));
        logger.attr("debug")(nb::str("Score where not ({} is {}").format(rule, right_score));
    }
    nb::object min_samples = self.attr("min_samples");
    bool left_large = !py_gt(min_samples, nb::int_(left_count));
    bool right_large = !py_gt(min_samples, nb::int_(right_count));
    if (left_large != right_large) return left_large ? left_score : right_score;
    return combined(self, left_score, right_score);
}

nb::str get_title(nb::handle self) {
    return nb::str("{} metric RCA Decision Tree").format(self.attr("metric").attr("__name__"));
}

// ---------------------------------------------------------------- native split search

bool is_own(nb::handle tree, const char *name, nb::handle function) {
    return nb::getattr(tree.type(), name, nb::none()).is(function);
}

// The hits a tree was given, with the predictions and y they were made from.
struct HeldHits {
    nb::object predictions, y, hits;
};

// Per row of x: whether the prediction equals the label, for a tree scored
// by the registered accuracy metric through this class's own hooks.
nb::object accuracy_hits(nb::handle tree) {
    OwnFunctions &functions = own();
    if (!is_own(tree, "_score_masked_segment", functions.score_masked_segment) ||
        !is_own(tree, "get_predictions", functions.get_predictions) ||
        !is_own(tree, "get_target", functions.get_target))
        return nb::none();
    if (!tree.attr("metric").is(default_metric()) || truthy(tree.attr("use_metric_diff"))) return nb::none();
    // a back-end implementation registered for arrays computes the metric itself
    if (!metrics::accuracy_handler_lookup.get()("accuracy", imp("numpy.ndarray")).is_none()) return nb::none();
    nb::object predictions = tree.attr("predictions");
    if (predictions.is_none()) return nb::none();
    static auto *records = new PerTreeRecords<HeldHits>();
    if (!records->can_hold(tree)) return nb::none();
    std::shared_ptr<HeldHits> held = records->find(tree);
    nb::object y = tree.attr("y");
    if (held && held->predictions.is(predictions) && held->y.is(y)) return held->hits;
    nb::object labels = getitem(y, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0));
    nb::object hits = imp("operator.eq")(imp("numpy.asarray")(predictions), imp("numpy.asarray")(labels));
    if (!zq::isinstance(hits, imp("numpy.ndarray")) || nb::cast<std::string>(hits.attr("dtype").attr("kind")) != "b" ||
        !py_eq(hits.attr("shape"), nb::make_tuple(tree.attr("number_of_samples"))))
        return nb::none();
    records->keep(tree, HeldHits{predictions, y, hits});
    return hits;
}

// Which built-in rate metric the tree's metric is: 0 none, 1 demographic
// parity (predicted positive among all rows), 2 the true positive rate
// (equal_odds_tpr, equal_opportunity), 3 the true negative rate.
int builtin_rate(nb::handle metric) {
    if (metric.is(metrics::demographic_parity_function.get())) return 1;
    if (metric.is(metrics::equal_odds_tpr_function.get()) || metric.is(metrics::equal_opportunity_function.get()))
        return 2;
    if (metric.is(metrics::equal_odds_tnr_function.get())) return 3;
    return 0;
}

// A boolean array of the tree's rows, or None.
nb::object row_flags(nb::handle values, nb::handle rows) {
    if (!zq::isinstance(values, imp("numpy.ndarray")) || nb::cast<std::string>(values.attr("dtype").attr("kind")) != "b" ||
        !py_eq(values.attr("shape"), nb::make_tuple(rows)))
        return nb::none();
    return nb::borrow(values);
}

// The held rate codes of a tree, with what they were made from.
struct HeldRates {
    nb::object predictions, y, protected_values, metric, config;
    RatePlan plan;
};

// Per row of x, the rate codes (kernels::RateTally) of a tree scored by a
// built-in rate metric with metric_diff through this class's own hooks, each
// group's rate counted as the metric counts it (`==` of the predictions and
// labels with the outcome labels, numpy.isin of the protected values in a
// group); None codes when the hooks must score.
//
// A tree scored by the true positive or negative rate itself (without
// metric_diff) takes the same codes as one rate less another of zero: the
// rate's denominator and numerator in bits 0 and 1, and every row in the
// second rate's denominator (bit 2) and none in its numerator, so the
// difference is the rate itself (NaN where the side has no row of the class).
RatePlan rate_plan(nb::handle tree) {
    OwnFunctions &functions = own();
    if (!is_own(tree, "_score_masked_segment", functions.score_masked_segment) ||
        !is_own(tree, "get_predictions", functions.get_predictions) ||
        !is_own(tree, "get_target", functions.get_target))
        return {};
    nb::object metric = tree.attr("metric");
    nb::object ndarray = imp("numpy.ndarray");
    const bool share = !truthy(tree.attr("use_metric_diff"));
    int which = 0;
    if (share) {
        metrics::BuiltinAccuracy builtin = metrics::builtin_accuracy_metric(metric);
        if (builtin == metrics::BuiltinAccuracy::TruePositiveRate) which = 2;
        else if (builtin == metrics::BuiltinAccuracy::TrueNegativeRate) which = 3;
        else return {};
        // a back end registered for arrays computes the metric itself
        if (!metrics::accuracy_handler_lookup.get()(metric.attr("__name__"), ndarray).is_none()) return {};
    } else {
        if (!is_own(tree, "get_protected", functions.get_protected)) return {};
        which = builtin_rate(metric);
        if (which == 0) return {};
        // a back end registered for arrays computes the difference or the metric itself
        if (!calculation::get_calculation_handler(nb::str("metric_diff"), ndarray).is_none()) return {};
        if (!metrics::bias_handler_lookup.get()(metric.attr("__name__"), ndarray).is_none())
            return {};
    }
    nb::object predictions = tree.attr("predictions"), protected_values = tree.attr("protected"), y = tree.attr("y");
    nb::object config = nb::getattr(tree, "config", nb::none());
    if (predictions.is_none() || (!share && protected_values.is_none()) || !zq::isinstance(config, imp("builtins.dict")))
        return {};
    static auto *records = new PerTreeRecords<HeldRates>();
    if (!records->can_hold(tree)) return {};
    std::shared_ptr<HeldRates> held = records->find(tree);
    if (held && held->predictions.is(predictions) && held->y.is(y) && held->protected_values.is(protected_values) &&
        held->metric.is(metric) && held->config.is(config))
        return held->plan;
    nb::dict settings = nb::borrow<nb::dict>(config);
    auto setting = [&](const char *key) -> nb::object {
        return settings.contains(key) ? nb::object(settings[key]) : nb::none();
    };
    nb::object rows = tree.attr("number_of_samples");
    nb::object asarray = imp("numpy.asarray"), isin = imp("numpy.isin");
    nb::object privileged, unprivileged;
    if (share) {
        privileged = imp("numpy.ones")(rows, nb::arg("dtype") = imp("builtins.bool"));
    } else {
        nb::object protected_array = asarray(protected_values);
        privileged = row_flags(isin(protected_array, setting("privileged")), rows);
        unprivileged = row_flags(isin(protected_array, setting("unprivileged")), rows);
        if (privileged.is_none() || unprivileged.is_none()) return {};
        // a row of both groups is counted twice by the metric: the hooks score
        if (truthy(imp("numpy.logical_and")(privileged, unprivileged).attr("any")())) return {};
    }
    nb::object pred_array = asarray(predictions);
    nb::object labels = asarray(getitem(y, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)));
    nb::object denominator, numerator;
    try {
        if (which == 1) {
            denominator = imp("numpy.ones")(rows, nb::arg("dtype") = imp("builtins.bool"));
            numerator = row_flags(checked(PyObject_RichCompare(pred_array.ptr(), setting("positive_outcome_label").ptr(), Py_EQ)), rows);
        } else {
            nb::object outcome = setting(which == 2 ? "positive_outcome_label" : "negative_outcome_label");
            denominator = row_flags(checked(PyObject_RichCompare(labels.ptr(), outcome.ptr(), Py_EQ)), rows);
            nb::object right = row_flags(checked(PyObject_RichCompare(pred_array.ptr(), labels.ptr(), Py_EQ)), rows);
            numerator = denominator.is_none() || right.is_none() ? nb::none()
                                                                  : nb::object(imp("numpy.logical_and")(right, denominator));
        }
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        return {};
    }
    if (denominator.is_none() || numerator.is_none()) return {};
    nb::object uint8 = imp("numpy.uint8"), land = imp("numpy.logical_and");
    auto bits = [&](nb::handle flags, int shift) {
        return imp("numpy.left_shift")(flags.attr("astype")(uint8), shift);
    };
    nb::object codes = bits(land(privileged, denominator), 0);
    codes = imp("numpy.bitwise_or")(codes, bits(land(privileged, numerator), 1));
    if (share) {
        codes = imp("numpy.bitwise_or")(codes, nb::int_(4));
    } else {
        codes = imp("numpy.bitwise_or")(codes, bits(land(unprivileged, denominator), 2));
        codes = imp("numpy.bitwise_or")(codes, bits(land(unprivileged, numerator), 3));
    }
    RatePlan plan;
    plan.codes = imp("numpy.ascontiguousarray")(codes, nb::arg("dtype") = uint8);
    plan.numpy_value = which == 1;
    records->keep(tree, HeldRates{predictions, y, protected_values, metric, config, plan});
    return plan;
}

// ---------------------------------------------------------------- bindings

void def_lookups(ClassNs &ns) {
    ns.method("get_predictions", Sig().self().at("anode", "TreeNode"), &get_predictions);
    ns.method("get_protected", Sig().self().at("anode", "TreeNode"), &get_protected);
    ns.method("get_target", Sig().self().at("anode", "TreeNode"), &get_target);
}

void def_scoring(ClassNs &ns) {
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode"), &calculate_score, "Returns a score for this node.");
    ns.method("score_split",
              Sig().self().at("anode", "TreeNode").at("split_feature", "str")
                  .at("split_function", "Callable[[np.ndarray, Any], List[bool]]").at("split_value", "Any")
                  .at("split_symbol", "str"),
              &score_split);
    ns.method("_score_masked_segment",
              Sig().self().at("anode", "TreeNode").at("masked_segment", "Optional[List[bool]]", nb::none()).returns("float"),
              &score_masked_segment);
    ns.method("get_title", Sig().self().returns("str"), &get_title);
}

void def_metric_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqMetricDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().at("x", "pd.DataFrame").at("y", "pd.DataFrame").at("metric", "Callable", default_metric())
                  .at("model", "Optional[Model]", nb::none()).at("predictions", "Optional[List]", nb::none())
                  .at("protected", "Optional[List]", nb::none()).at("continuous", "Optional[List[str]]", nb::none())
                  .at("categorical", "Optional[List[str]]", nb::none()).at("maximize", "bool", nb::bool_(true))
                  .at("threshold", "float", nb::float_(0.5)).at("min_samples", "int", nb::int_(2))
                  .at("max_depth", "int", nb::int_(-1)).at("use_metric_diff", "bool", nb::bool_(false))
                  .at("find_most_granular", "bool", nb::bool_(false))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none()).stars("kwargs"),
              &metric_init);
    def_lookups(ns);
    def_scoring(ns);
    nb::object base = trees::zorq_base_decision_tree_class.get();
    trees::pandas_metric_tree_class.define(m, ns.make_abc(nb::make_tuple(base)));
    OwnFunctions &functions = own();
    functions.score_split = ns.get("score_split");
    functions.score_masked_segment = ns.get("_score_masked_segment");
    functions.get_predictions = ns.get("get_predictions");
    functions.get_target = ns.get("get_target");
    functions.get_protected = ns.get("get_protected");
    register_accuracy_scoring(functions.score_split, &accuracy_hits);
    register_rate_scoring(functions.score_split, [](nb::handle tree) { return rate_plan(tree).codes; });
}

}  // namespace

ZQ_MODULE(init_core_algorithms_metric_decision_tree, "zorq_quorvel.core.algorithms.metric_decision_tree") {
    from_import(m, "zorq_quorvel.core.models", {"Model"});
    from_import(m, "zorq_quorvel.core.metrics.accuracy.metrics", {"accuracy"});
    from_import(m, "zorq_quorvel.core.metrics.metrics", {"metric_diff"});
    def_metric_tree(m);
}
