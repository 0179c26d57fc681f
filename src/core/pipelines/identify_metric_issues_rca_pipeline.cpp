// Module zorq_quorvel.core.pipelines.identify_metric_issues_rca_pipeline: the
// steps that grow metric segment trees over a dataset's validation split for
// every accuracy or bias metric and searched bound, and the two pipelines
// that run them.
//
// The tree classes and the registries are read from this module when a step
// runs, so they can be replaced on the module. One execute builds the
// validation frames once and, with a model, predicts once; every tree of the
// run shares them.
#include "host/arrays.h"
#include "core/pipelines/pipeline.h"
#include "core/algorithms/metric_dataset_decision_tree.h"
#include "core/algorithms/metric_decision_tree.h"
#include "core/pipelines/identify_metric_issues_rca_pipeline.h"
#include "core/datasets/backend.h"
#include "core/datasets/bias_dataset.h"
#include "core/pipelines/root_cause_search_support.h"
#include "core/algorithms/binned_segment_search_support.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/metrics/bias/metrics.h"

#include <algorithm>
#include <optional>

using namespace zq;
using namespace zq::rca;
using namespace zq::metric_rca;

namespace {

const char *const STEP_TAG = "MetricsSegmentsStep - find metrics below or below a threshold";

// The bins of a continuous feature on the binned road: one per distinct value
// where it holds at most this many, else between its approximate percentiles.
constexpr int64_t kSearchBins = 100;

// The metric registry of a family, read from this module when a step is made.
nb::object family_registry(const char *registry) {
    return replaceable(metric_rca_module, registry,
                       "a metric step searches the registry its module binds, which users extend and tests replace "
                       "with the metrics they search");
}

// ------------------------------------------------------------ steps

void init_metrics_step(nb::handle self, nb::handle model, nb::handle dataset, nb::handle bias_params,
                       nb::handle min_segment_size, nb::handle max_tree_depth, nb::handle threshold_lower,
                       nb::handle threshold_upper, nb::handle threshold_lookup, nb::handle ignore_upper,
                       nb::handle ignore_lower, nb::handle encoders, nb::handle metric_filter, nb::handle metrics_list,
                       nb::handle use_metric_diff, nb::handle find_most_granular, nb::handle split_on_features,
                       nb::handle sample_rows) {
    // The dataset is checked before any attribute is set, and the message takes the class name
    // from self, so a subclass is named as itself. The model has no such check: it may be None,
    // and the predictions then come from the dataset when it has them.
    if (dataset.is_none())
        raise_value_error("A " + class_name_of(self) + " object needs a Dataset object to read data from.");
    require_a_bound(ignore_upper, ignore_lower);
    nb::setattr(self, "dataset", dataset);
    // The two thresholds are kept as one (lower, upper) pair. search_metrics hands this pair to
    // interval_of together with the metric's name and threshold_lookup, and each Bound later picks
    // its own side from the interval that comes back.
    nb::setattr(self, "threshold_interval", nb::make_tuple(threshold_lower, threshold_upper));
    // min_segment_size is stored under another name, group_threshold. Both tree builders and
    // search_settings read that attribute and pass it on as min_samples, so renaming it here means
    // changing all three readers.
    nb::setattr(self, "group_threshold", min_segment_size);
    nb::setattr(self, "model", model);
    nb::setattr(self, "bias_params", bias_params);
    nb::setattr(self, "max_tree_depth", max_tree_depth);
    nb::setattr(self, "threshold_lookup", threshold_lookup);
    nb::setattr(self, "ignore_lower", ignore_lower);
    nb::setattr(self, "ignore_upper", ignore_upper);
    nb::setattr(self, "encoders", encoders);
    nb::setattr(self, "metric_filter", metric_filter);
    // This is the list search_metrics walks when the step runs, and it needs entries with a
    // __name__. The two family steps fill it from their registry; a step built straight on the
    // abstract class has to be given one, since the default of None cannot be iterated.
    nb::setattr(self, "metrics_list", metrics_list);
    nb::setattr(self, "use_metric_diff", use_metric_diff);
    nb::setattr(self, "find_most_granular", find_most_granular);
    nb::setattr(self, "split_on_features", split_on_features);
    primitives::sample_of(sample_rows);  // checked before any row is read
    nb::setattr(self, "sample_rows", sample_rows);
}

// The base initialiser with the family's registry (read from the module now)
// and its scoring.
void init_family_step(nb::handle self, const char *registry, bool use_metric_diff, nb::handle model,
                      nb::handle dataset, nb::handle bias_params, nb::handle min_segment_size,
                      nb::handle max_tree_depth, nb::handle threshold_lower, nb::handle threshold_upper,
                      nb::handle threshold_lookup, nb::handle ignore_upper, nb::handle ignore_lower,
                      nb::handle encoders, nb::handle metric_filter, nb::handle find_most_granular,
                      nb::handle split_on_features, nb::handle sample_rows) {
    // The abstract class's __init__ is called as a plain function with self passed in, using the
    // object that def_steps kept. The keywords must match the parameter names in
    // def_abstract_step. A misspelt one would not be reported, because that signature also takes
    // **kwargs and its initialiser drops them.
    kw_call(abstract_metrics_step_init.get(), {self},
            {{"model", model},
             {"dataset", dataset},
             {"bias_params", bias_params},
             {"min_segment_size", min_segment_size},
             {"max_tree_depth", max_tree_depth},
             {"threshold_lower", threshold_lower},
             {"threshold_upper", threshold_upper},
             {"threshold_lookup", threshold_lookup},
             {"ignore_upper", ignore_upper},
             {"ignore_lower", ignore_lower},
             {"encoders", encoders},
             {"metric_filter", metric_filter},
             {"metrics_list", family_registry(registry)},
             {"use_metric_diff", nb::bool_(use_metric_diff)},
             {"find_most_granular", find_most_granular},
             {"split_on_features", split_on_features},
             {"sample_rows", sample_rows}});
}

// What every tree of one execute shares.
struct MetricRun {
    // After fill_pandas_run this may be a different object from the step's dataset, namely the one
    // whose rows were brought into this process. The two feature name lists are built once from
    // the step's dataset and are not rebuilt then.
    nb::object dataset, categorical, continuous;
    nb::object model = nb::none();  // the model the pandas trees take
    // True once the frames below are filled. It chooses between pandas_metric_tree and
    // dataset_metric_tree, and can turn from false to true in the middle of a run when
    // search_metric_bound brings the rows over.
    bool pandas = false;
    nb::object features, labels;  // validation frames (pandas back end)
    nb::object predictions;       // once per run; None when the tree has none to take
    nb::object protected_values;
    // These four come from bias_params and are all None when the step has none. tallied_flags then
    // refuses every metric under use_metric_diff, because it needs both the privileged and the
    // unprivileged value.
    nb::object positive, negative, privileged, unprivileged;
    // the search over every row of a back end that bins them (None state
    // until the first tree of the run needs it)
    const primitives::SegmentSearchBackend *search = nullptr;
    // The back end's handle for its prepared bins. It is passed to grown_on_bins and must be given
    // back through finish(), which the Release guard in search_metrics does.
    nb::object search_state = nb::none();
    // Filled by prepare() along with rows, and read only by grown_on_bins. Both mean nothing while
    // search_state is None.
    std::vector<primitives::BinnedFeature> binned;
    int64_t rows = 0;
    // Set as soon as prepare_binned starts, even if the back end then declines. Callers must
    // therefore test search as well before they use the bins.
    bool prepared = false;
    bool brought = false;  // the rows were brought over for the trees over rows (a sample could be drawn)
};

// Absent bias parameters become None field by field, so the code that fills a run needs no
// separate branch for a dataset without them.
nb::object bias_field(nb::handle bias_params, const char *field) {
    return bias_params.is_none() ? nb::none() : nb::object(bias_params.attr(field));
}

// Python's sorted() returns a new list, so the dataset's own collection is left in its order. The
// names must be comparable with each other, or sorted() raises a TypeError.
nb::list sorted_list(nb::handle values) { return nb::borrow<nb::list>(imp("builtins.sorted")(values)); }

// The predictions every pandas tree of the run takes: the model's, computed
// once on the validation features as the tree itself would; else the
// dataset's own.
nb::object run_predictions(nb::handle model, nb::handle dataset, nb::handle features) {
    // A model wins over predictions stored in the dataset. It is given the same plain frame the
    // trees split on, so the predictions line up with the rows of run.features by position.
    if (!model.is_none()) return imp("numpy.asarray")(model.attr("predict")(features));
    if (truthy(dataset.attr("has_predictions"))) return dataset.attr("prediction_validation").attr("to_numpy")();
    // None is not an error here: pandas_metric_tree then leaves the "predictions" setting out of
    // its call altogether.
    return nb::none();
}

void fill_pandas_run(MetricRun &run, nb::handle dataset, nb::handle model);

// Compares what the module binds under the name at this moment with the package's class.
// start_metric_run uses the binned search only if both tree classes pass, since that search never
// calls the tree classes and would bypass a replacement.
bool own_tree_class(const char *name, nb::handle own) { return binds_own_tree_class(metric_rca_module, name, own); }

// Collects what does not depend on a metric or bound. For rows in this process the frames and
// predictions are ready on return; for other back ends they stay unset and only search may be set,
// with its bins still to be prepared.
MetricRun start_metric_run(nb::handle self) {
    MetricRun run;
    run.dataset = self.attr("dataset");
    nb::object dataset = run.dataset;
    run.continuous = sorted_list(dataset.attr("continuous_features"));
    nb::object categorical_names = dataset.attr("categorical_features");
    // Keeps only those categorical columns that are also features. With feature_names [age, city,
    // sex] and categorical_features [sex, city, label], the loop collects city and sex, and label
    // is left out. The continuous list above is taken without this filter.
    nb::list both;
    for (nb::handle name : dataset.attr("feature_names"))
        if (py_contains(categorical_names, name)) both.append(name);
    run.categorical = sorted_list(both);
    run.pandas = primitives::rows_of(dataset) == primitives::Rows::InProcess;
    nb::object bias_params = self.attr("bias_params");
    run.positive = bias_field(bias_params, "positive_outcome_label");
    run.negative = bias_field(bias_params, "negative_outcome_label");
    run.privileged = bias_field(bias_params, "privileged");
    run.unprivileged = bias_field(bias_params, "unprivileged");
    if (!run.pandas) {
        // the tree classes the module binds are the package's own and no
        // encoder is asked for: the back end's binned search reads every row
        bool own_trees = own_tree_class("ZorqMetricDecisionTreePandas", trees::pandas_metric_tree_class.get()) &&
                         own_tree_class("ZorqMetricDecisionTreeDataset", dataset_trees::dataset_metric_tree_class.get());
        if (own_trees && self.attr("encoders").is_none())
            run.search = primitives::segment_search_of(dataset, self.attr("model"));
        // The frames are still unset here. A null search sends every metric through the per-row
        // branch of search_metric_bound, which fills the frames if the rows are brought over.
        return run;
    }
    fill_pandas_run(run, dataset, self.attr("model"));
    return run;
}

// Has two callers: start_metric_run for data already in this process, and search_metric_bound once
// rows have been brought over. It replaces the dataset and the model together, because the
// predictions must be made for exactly the rows in the new frames. Setting pandas makes every
// later tree of the run reuse these frames instead of fetching the rows again.
void fill_pandas_run(MetricRun &run, nb::handle dataset, nb::handle model) {
    run.pandas = true;
    run.dataset = nb::borrow(dataset);
    run.model = nb::borrow(model);
    // Only a bias dataset has the protected values of its validation rows; for any other dataset
    // the tree is given None.
    run.protected_values =
        zq::isinstance(dataset, datasets::bias_dataset_class.get()) ? nb::object(dataset.attr("protected_validation")) : nb::none();
    // the tree reads pandas' nullable columns as their plain counterparts
    run.features = arrays::plain_frame(frame_of(dataset.attr("features_validation"), dataset.attr("feature_names")));
    // The target name is wrapped in a list so that frame_of gets its column names in the same form
    // as for the features.
    nb::list label_column;
    label_column.append(dataset.attr("target_name"));
    run.labels = frame_of(dataset.attr("target_validation"), label_column);
    run.predictions = run_predictions(model, dataset, run.features);
}

nb::object pandas_metric_tree(nb::handle self, const MetricRun &run, nb::handle metric,
                              const Bound &bound, nb::handle threshold) {
    // The settings differ between the trees of a run only in metric, maximize and threshold. The
    // frames, the predictions and the feature lists are the run's shared objects, so a tree that
    // changed them in place would affect the trees grown after it.
    nb::dict settings;
    settings["categorical"] = run.categorical;
    settings["continuous"] = run.continuous;
    settings["threshold"] = threshold;
    settings["min_samples"] = self.attr("group_threshold");
    settings["model"] = run.model;
    settings["metric"] = metric;
    settings["maximize"] = nb::bool_(bound.above);
    settings["max_tree_depth"] = self.attr("max_tree_depth");
    settings["protected"] = run.protected_values;
    settings["positive_outcome_label"] = run.positive;
    settings["negative_outcome_label"] = run.negative;
    settings["privileged"] = run.privileged;
    settings["find_most_granular"] = self.attr("find_most_granular");
    settings["split_on_features"] = self.attr("split_on_features");
    settings["use_metric_diff"] = self.attr("use_metric_diff");
    settings["unprivileged"] = run.unprivileged;
    // The key is left out when there are no encoders, so the tree class applies its own default
    // rather than receiving an explicit None.
    if (!self.attr("encoders").is_none()) settings["encoders"] = self.attr("encoders");
    // the step's depth bounds the tree
    settings["max_depth"] = self.attr("max_tree_depth");
    if (!run.predictions.is_none()) settings["predictions"] = run.predictions;
    settings["x"] = run.features;
    settings["y"] = run.labels;
    // The class is looked up for each tree and not once per run. Everything goes by keyword, so a
    // class put in its place on the module has to accept these names.
    return call_kw(bound_tree_class(metric_rca_module, "ZorqMetricDecisionTreePandas"), nb::tuple(), settings);
}

nb::object dataset_metric_tree(nb::handle self, const MetricRun &run, nb::handle metric,
                               const Bound &bound, nb::handle threshold) {
    // This tree gets the dataset itself and bias_params as a whole, where the pandas tree gets
    // frames and separate labels. The model is read from the step because run.model is still None
    // on this road: only fill_pandas_run sets it.
    nb::dict settings;
    settings["x"] = run.dataset;
    settings["model"] = self.attr("model");
    settings["metric"] = metric;
    settings["maximize"] = nb::bool_(bound.above);
    settings["threshold"] = threshold;
    settings["min_samples"] = self.attr("group_threshold");
    settings["max_depth"] = self.attr("max_tree_depth");
    settings["use_metric_diff"] = self.attr("use_metric_diff");
    settings["find_most_granular"] = self.attr("find_most_granular");
    settings["bias_params"] = self.attr("bias_params");
    settings["split_on_features"] = self.attr("split_on_features");
    if (!self.attr("encoders").is_none()) settings["encoders"] = self.attr("encoders");
    return call_kw(bound_tree_class(metric_rca_module, "ZorqMetricDecisionTreeDataset"), nb::tuple(), settings);
}

// The flags each row counts for `metric` on the binned road: the built-in
// accuracy metrics (their share of rows) and, with metric_diff, the built-in
// rates between the privileged and the unprivileged rows; none for any other
// metric, which the trees over rows score.
std::optional<primitives::RowFlags> tallied_flags(nb::handle self, const MetricRun &run, nb::handle metric) {
    // An empty result means that the metric must be scored on rows. The outcome and group values
    // are copied in for every metric; the branches below choose which rows count and whether the
    // two groups are tallied apart.
    primitives::RowFlags flags;
    flags.positive = run.positive;
    flags.negative = run.negative;
    flags.privileged = run.privileged;
    flags.unprivileged = run.unprivileged;
    if (!truthy(self.attr("use_metric_diff"))) {
        // Without use_metric_diff only three built-in metrics are tallied. Accuracy keeps the
        // default of counted, while the two rates narrow it to the positives or the negatives. A
        // user's own metric falls to the default case and is searched on rows.
        switch (metrics::builtin_accuracy_metric(metric)) {
        case metrics::BuiltinAccuracy::Accuracy: return flags;
        case metrics::BuiltinAccuracy::TruePositiveRate: flags.counted = primitives::Counted::Positives; return flags;
        case metrics::BuiltinAccuracy::TrueNegativeRate: flags.counted = primitives::Counted::Negatives; return flags;
        default: return std::nullopt;
        }
    }
    // A difference between groups needs both group values. If either is missing, the metric is
    // left to the trees over rows and no flags are built.
    if (run.privileged.is_none() || run.unprivileged.is_none()) return std::nullopt;
    flags.by_group = true;
    // Metrics are recognised by object identity and not by name. A wrapper around demographic
    // parity, or a user's function with the same __name__, does not match and goes to the trees
    // over rows, where its own code is called.
    if (metric.is(metrics::demographic_parity_function.get())) {
        flags.predicted_positive = true;
        return flags;
    }
    // These two metrics get the same flags, both comparing the groups over the positives. For
    // equal bounds and thresholds their trees on the bins are therefore grown from identical
    // settings, though each is reported under its own name.
    if (metric.is(metrics::equal_odds_tpr_function.get()) || metric.is(metrics::equal_opportunity_function.get())) {
        flags.counted = primitives::Counted::Positives;
        return flags;
    }
    if (metric.is(metrics::equal_odds_tnr_function.get())) {
        flags.counted = primitives::Counted::Negatives;
        return flags;
    }
    return std::nullopt;
}

// The features the binned search splits on, in the dataset's order (those
// of split_on_features, when given, of a kind the tree splits on).
void prepare_binned(nb::handle self, MetricRun &run) {
    // Marked before any work, because search_metrics also reads it at the end of the run to decide
    // whether to warn that sample_rows went unused.
    run.prepared = true;
    nb::object split_on = self.attr("split_on_features");
    std::vector<nb::object> features;
    std::vector<bool> categorical;
    // features and categorical are filled in step, one entry each per kept name, and prepare()
    // gets them as a matching pair. With feature_names [a, b, c] and split_on_features [c, a, x],
    // the result is a then c: the order is the dataset's, and x is ignored because it is no
    // feature.
    for (nb::handle name : run.dataset.attr("feature_names")) {
        if (!split_on.is_none() && !py_contains(split_on, name)) continue;
        bool is_categorical = py_contains(run.categorical, name);
        // A feature listed as neither categorical nor continuous is passed over, since there would
        // be no kind to hand to the back end for it.
        if (!is_categorical && !py_contains(run.continuous, name)) continue;
        trees::require_rule_name(name);
        features.push_back(nb::borrow(name));
        categorical.push_back(is_categorical);
    }
    run.search_state = run.search->prepare(run.dataset, self.attr("model"), features, categorical, kSearchBins,
                                           primitives::sample_of(self.attr("sample_rows")), run.binned, run.rows);
    // A None state means that the back end did not take the job. Clearing search makes
    // search_metrics skip grown_on_bins, so every metric keeps its -1 index and is searched on
    // rows, and the Release guard has nothing to finish.
    if (run.search_state.is_none()) run.search = nullptr;
}

// The settings of the tree of one metric (its flags) and bound.
trees::binned::SearchSettings search_settings(nb::handle self, const MetricRun &run, const primitives::RowFlags &flags,
                                              const Bound &bound, nb::handle threshold) {
    trees::binned::SearchSettings settings;
    settings.flags = flags;
    // The threshold and the minimum size pass through Python's float conversion first, so an int
    // or a NumPy scalar works as well as a float. The depth is cast directly and has to be an
    // integer. A value that cannot be converted raises here, before any tree on the bins is grown.
    settings.threshold = nb::cast<double>(nb::float_(threshold));
    settings.min_samples = nb::cast<double>(nb::float_(self.attr("group_threshold")));
    settings.max_depth = nb::cast<long long>(self.attr("max_tree_depth"));
    settings.maximize = bound.above;
    settings.find_most_granular = truthy(self.attr("find_most_granular"));
    settings.categorical = nb::borrow<nb::list>(run.categorical);
    settings.continuous = nb::borrow<nb::list>(run.continuous);
    return settings;
}

// One metric and bound: grow the tree, label its segments, add the
// aggregate and report. A metric the back end's bins count is searched over
// them; any other on the rows (a Spark dataset's brought to the driver once
// per run, as the dataset trees cannot size their candidates in Spark).
// `on_bins`: the segments of the tree grown over the back end's bins, when
// it was (with every other tree of the run so grown).
void search_metric_bound(nb::handle self, nb::handle log, nb::handle pipeline,
                         MetricRun &run, Labels &labels, nb::handle metric, const Interval &interval,
                         const Bound &bound, const std::pair<nb::dict, nb::dict> *on_bins) {
    // A bound reads its own side of the interval: of the default (0.5, 1.0), the lower bound takes
    // 0.5 and the upper one 1.0.
    const nb::object &threshold = bound.threshold_of(interval);
    log_search(log, bound, interval);
    nb::object critical, all_segments;
    if (on_bins) {
        critical = on_bins->first;
        all_segments = on_bins->second;
    } else {
        // Reached only while the run has no frames. Once fill_pandas_run has run, later metrics
        // and bounds skip this block, which is what keeps the rows from being brought over more
        // than once.
        if (!run.pandas) {
            // a dataset whose rows are kept elsewhere is searched on them
            // here: every row, unless a sample is asked for
            primitives::InProcessInputs on_driver = primitives::inputs_in_process(
                run.dataset, nb::none(), self.attr("model"), primitives::sample_of(self.attr("sample_rows")));
            run.brought = run.brought || on_driver.brought;
            // Getting the same dataset object back means that nothing was moved, so pandas stays
            // false and the dataset tree is used below. A different object holds rows in this
            // process, and the run switches to it for good.
            if (!on_driver.dataset.is(run.dataset)) fill_pandas_run(run, on_driver.dataset, on_driver.model);
        }
        nb::object tree = run.pandas ? pandas_metric_tree(self, run, metric, bound, threshold)
                                     : dataset_metric_tree(self, run, metric, bound, threshold);
        std::tie(critical, all_segments) = grown(tree);
    }
    // The name is built from the metric's own name, so a metric called true_pos_rate gives
    // "true_pos_rate_RCA_" followed by the suffix of the bound. The aggregate and its segments are
    // reported under this one name.
    nb::object issue_name = metric.attr("__name__") + nb::str("_RCA_") + nb::str(bound.suffix());
    nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {}, {{"name", issue_name}, {"metric", metric}});
    // The aggregate keeps the interval as it was given, with both sides, and not just the
    // threshold that this bound searched.
    nb::setattr(aggregate, "threshold", interval.given);
    // The aggregate joins the pipeline before its segments are reported and whether or not any
    // were found, so each metric and bound searched leaves an aggregate behind.
    pipelines::add_aggregate_issue(pipeline, aggregate);
    report_segments(pipeline, labels, critical, all_segments, issue_name, nb::handle(), interval.given, Scored::metric,
                    metric, aggregate);
}

void search_metrics(nb::handle self, nb::handle log, nb::handle pipeline) {
    // Tagged first, so the pipeline carries the tag even if a later step of the search raises.
    pipelines::add_tag(pipeline, STEP_TAG);
    MetricRun run = start_metric_run(self);
    // what the back end kept for the binned search is released however the run ends
    struct Release {
        // A reference and not a copy, because search_state is set only later, by prepare_binned.
        // The guard is declared after run and so is destroyed before it, while the search pointer
        // and the state are still there.
        MetricRun &run;
        ~Release() {
            if (!run.search || run.search_state.is_none()) return;
            // A destructor must not let an exception out: during unwinding from another error that
            // would end the process. A Python error raised by finish() is therefore dropped, and
            // the error that ended the search, if there was one, is the one that reaches the
            // caller.
            try {
                run.search->finish(run.search_state);
            } catch (nb::python_error &) {
            }
        }
    } release{run};
    std::vector<Bound> bounds = searched_bounds(self.attr("ignore_lower"), self.attr("ignore_upper"));
    // One Labels object serves all metrics and bounds of the run, passed by reference into every
    // report_segments call, so labelling carries on from one search to the next.
    Labels labels;
    nb::object metric_filter = self.attr("metric_filter");
    // every metric's interval is read before the first tree is grown, so one
    // of the wrong shape is refused before any result is reported
    struct SearchedMetric {
        nb::object metric;
        Interval interval;
    };
    std::vector<SearchedMetric> searched;
    for (nb::handle metric : self.attr("metrics_list")) {
        nb::object name = metric.attr("__name__");
        // The filter compares __name__ values. None lets every metric through, while an empty list
        // lets none through, and the run then ends without growing a tree or adding an aggregate.
        if (!metric_filter.is_none() && !py_contains(metric_filter, name)) continue;
        searched.push_back(
            SearchedMetric{nb::borrow(metric), interval_of(self.attr("threshold_lookup"), name, self.attr("threshold_interval"))});
    }
    // the trees of the metrics the back end's bins count grow together over
    // them, every level of all of them one grouped count
    std::vector<std::vector<int64_t>> on_bins(searched.size(), std::vector<int64_t>(bounds.size(), -1));
    // Holds one (critical, all segments) pair per entry of settings. on_bins stores positions in
    // this vector, and -1 marks a metric and bound that was not grown on the bins.
    std::vector<std::pair<nb::dict, nb::dict>> grown_trees;
    if (!run.pandas && run.search) {
        std::vector<std::optional<primitives::RowFlags>> flags;
        for (const auto &entry : searched) flags.push_back(tallied_flags(self, run, entry.metric));
        // The back end is asked to bin only if at least one metric can be tallied. Otherwise that
        // work would be wasted, as every metric would go to the rows anyway.
        if (std::any_of(flags.begin(), flags.end(), [](const auto &f) { return f.has_value(); })) prepare_binned(self, run);
        // Both conditions are needed: prepared is false when no metric could be tallied, and
        // search is null when the back end declined.
        if (run.search && run.prepared) {
            std::vector<trees::binned::SearchSettings> settings;
            for (size_t m = 0; m < searched.size(); ++m) {
                if (!flags[m]) continue;
                for (size_t b = 0; b < bounds.size(); ++b) {
                    // The index is taken before the push, so it points at the entry about to be
                    // added. With two bounds and metrics A, B and C of which B has no flags, A
                    // gets 0 and 1, B keeps -1 and -1, and C gets 2 and 3.
                    on_bins[m][b] = (int64_t)settings.size();
                    settings.push_back(search_settings(self, run, *flags[m], bounds[b],
                                                       bounds[b].threshold_of(searched[m].interval)));
                }
            }
            // The results are read by position, so they have to come back in the order of
            // settings. Growing all the trees in one call is what lets them share the grouped
            // count of a level.
            grown_trees = trees::binned::grown_on_bins(*run.search, run.search_state, run.binned, run.rows, settings);
        }
    }
    // Reporting follows the order of the metrics list whichever road grew the tree, so tallied and
    // per-row metrics appear interleaved just as they were listed.
    for (size_t m = 0; m < searched.size(); ++m) {
        const auto &[metric, interval] = searched[m];
        log.attr("info")(nb::str("Metric = ") + nb::str(metric.attr("__name__")));
        for (size_t b = 0; b < bounds.size(); ++b) {
            // The pointer made from this index stays valid because grown_trees is not changed
            // after the grown_on_bins call. A null pointer tells search_metric_bound to grow the
            // tree itself.
            const int64_t grown_at = on_bins[m][b];
            search_metric_bound(self, log, pipeline, run, labels, metric, interval, bounds[b],
                                grown_at < 0 ? nullptr : &grown_trees[(size_t)grown_at]);
        }
    }
    // a sample is drawn only by a back end's binned search: said where none ran
    if (!self.attr("sample_rows").is_none() && !run.prepared && !run.brought && !searched.empty())
        kw_call(imp("warnings.warn"),
                {nb::str("sample_rows was not used: the segment search read every row it searched (a sample is "
                         "drawn only of a Spark dataset's rows, searched in Spark or brought over)."),
                 imp("builtins.UserWarning")},
                {{"stacklevel", nb::int_(2)}});
}

void execute_metrics_step(nb::handle self, nb::handle log, nb::handle pipeline) {
    // The whole search runs inside the wrapper, so warnings raised while trees are grown pass
    // through it as well as those raised while the run is set up.
    with_warnings_once(log, "The root-cause search for metric issues", [&] { search_metrics(self, log, pipeline); });
}

// ------------------------------------------------------------ pipelines

void init_metric_pipeline(nb::handle self, const ModuleObject &step_class, nb::handle parent_pipeline,
                          nb::handle given_model, nb::handle store, nb::handle given_dataset, nb::handle bias_params, nb::handle threshold_lower,
                          nb::handle threshold_upper, nb::handle ignore_lower, nb::handle ignore_upper,
                          nb::handle threshold_lookup, nb::handle min_segment_size, nb::handle encoders,
                          nb::handle metric_filter, nb::handle find_most_granular, nb::handle split_on_features,
                          nb::handle sample_rows, nb::dict extras) {
    // Read first, so a sample_rows value that is refused stops the constructor before the dataset
    // is looked at or any row is moved.
    const primitives::Sample sample = primitives::sample_of(sample_rows);
    // a back end that bins its rows is searched over every row where they
    // are; otherwise the segment tree sizes hundreds of candidate segments on
    // the rows in this process (every row unless a sample is asked for),
    // with the model's predictions for them looked up where the rows are
    primitives::InProcessInputs on_driver{nb::borrow(given_dataset), nb::none(), nb::borrow(given_model)};
    // Encoders force the rows into this process because start_metric_run never uses the binned
    // search with them. Otherwise the rows stay where they are as long as the back end offers a
    // segment search for this dataset and model.
    if (!encoders.is_none() || !primitives::segment_search_of(given_dataset, given_model))
        on_driver = primitives::inputs_in_process(given_dataset, nb::none(), given_model, sample);
    // Plain handles that own nothing: on_driver keeps both objects alive until the function ends,
    // so it must not be reassigned below this point.
    nb::handle model = on_driver.model, dataset = on_driver.dataset;
    nb::setattr(self, "sample_rows", sample_rows);
    // rows brought over already hold the sample asked for: the step reads them all
    nb::object step_sample = on_driver.brought ? nb::none() : nb::borrow(sample_rows);
    nb::setattr(self, "model", model);
    nb::setattr(self, "dataset", dataset);
    nb::setattr(self, "bias_params", bias_params);
    // The default size is worked out from the dataset actually searched. If a sample was brought
    // over, it follows the sample's validation count and not that of the full dataset. A size
    // given by the caller is used unchanged.
    nb::object segment_size = min_segment_size.is_none()
                                  ? two_percent_of(dataset.attr("number_of_validation_samples"))
                                  : nb::borrow(min_segment_size);
    nb::setattr(self, "min_segment_size", segment_size);
    // The step is built before the store is chosen or written to, so a step that refuses its
    // arguments leaves the store as it was. max_tree_depth is not passed, so the step's default of
    // 5 applies, and extra keywords go to the base pipeline and not to the step.
    nb::object step = kw_call(step_class.get(), {},
                              {{"model", model},
                               {"dataset", dataset},
                               {"bias_params", bias_params},
                               {"min_segment_size", segment_size},
                               {"threshold_lower", threshold_lower},
                               {"threshold_upper", threshold_upper},
                               {"threshold_lookup", threshold_lookup},
                               {"ignore_upper", ignore_upper},
                               {"ignore_lower", ignore_lower},
                               {"encoders", encoders},
                               {"metric_filter", metric_filter},
                               {"find_most_granular", find_most_granular},
                               {"split_on_features", split_on_features},
                               {"sample_rows", step_sample}});
    nb::object chosen = chosen_store(store, parent_pipeline);
    if (!dataset.is_none()) {
        nb::setattr(chosen, "dataset", dataset);
        nb::setattr(chosen, "bias_params", bias_params);
    }
    nb::setattr(chosen, "model", model);
    // Comes last because it takes the finished step and the store that already holds the dataset,
    // bias parameters and model.
    init_pipeline_base(self, step, chosen, parent_pipeline, extras);
}

// ------------------------------------------------------------ binding

Sig family_step_signature() {
    // The common head of the three step signatures. The lambdas that receive the values take them
    // by position, so adding or moving a parameter here means changing the lambdas in
    // def_abstract_step and def_family_step in the same way. Note that ignore_upper comes before
    // ignore_lower.
    return Sig().self()
        .at("model", "Model")
        .at("dataset", "AbstractDataset")
        .at("bias_params", "Optional[BiasParams]", nb::none())
        .at("min_segment_size", "Optional[int]", nb::none())
        .at("max_tree_depth", "int", nb::int_(5))
        .at("threshold_lower", "float", nb::float_(0.5))
        .at("threshold_upper", "float", nb::float_(1.0))
        .at("threshold_lookup", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
        .at("ignore_upper", "bool", nb::bool_(false))
        .at("ignore_lower", "bool", nb::bool_(false))
        .at("encoders", "Optional[Dict]", nb::none())
        .at("metric_filter", "Optional[List[str]]", nb::none());
}

void def_abstract_step(ClassNs &step) {
    // metrics_list and use_metric_diff stand before find_most_granular here but are absent from
    // the family steps, so positional arguments after metric_filter mean different things in the
    // two. init_family_step avoids the problem by passing keywords.
    Sig signature = family_step_signature()
                        .at("metrics_list", "Optional[List[Callable]]", nb::none())
                        .at("use_metric_diff", "bool", nb::bool_(false))
                        .at("find_most_granular", "bool", nb::bool_(false))
                        .at("split_on_features", "Optional[Sequence[str]]", nb::none())
                        .at("sample_rows", "Optional[int]", nb::none())
                        .stars("kwargs");
    // The unnamed dict at the end of the lambda takes the **kwargs and drops them, so unknown
    // keywords are accepted without effect.
    step.method("__init__", signature,
                [](nb::handle self, nb::handle model, nb::handle dataset, nb::handle bias_params, nb::handle size,
                   nb::handle depth, nb::handle lower, nb::handle upper, nb::handle lookup, nb::handle ignore_upper,
                   nb::handle ignore_lower, nb::handle encoders, nb::handle filter, nb::handle metrics,
                   nb::handle diff, nb::handle granular, nb::handle split, nb::handle sample_rows, nb::dict) {
                    init_metrics_step(self, model, dataset, bias_params, size, depth, lower, upper, lookup,
                                      ignore_upper, ignore_lower, encoders, filter, metrics, diff, granular, split,
                                      sample_rows);
                });
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").returns(nb::none()),
                &execute_metrics_step);
}

template <const char *Registry, bool UseMetricDiff>
void def_family_step(ClassNs &step) {
    // metrics_list and use_metric_diff are not offered, as the template arguments fix them. A
    // caller who passes either by keyword has it land in **kwargs, where it is ignored.
    Sig signature = family_step_signature()
                        .at("find_most_granular", "bool", nb::bool_(false))
                        .at("split_on_features", "Optional[Sequence[str]]", nb::none())
                        .at("sample_rows", "Optional[int]", nb::none())
                        .stars("kwargs");
    step.method("__init__", signature,
                [](nb::handle self, nb::handle model, nb::handle dataset, nb::handle bias_params, nb::handle size,
                   nb::handle depth, nb::handle lower, nb::handle upper, nb::handle lookup, nb::handle ignore_upper,
                   nb::handle ignore_lower, nb::handle encoders, nb::handle filter, nb::handle granular,
                   nb::handle split, nb::handle sample_rows, nb::dict) {
                    init_family_step(self, Registry, UseMetricDiff, model, dataset, bias_params, size, depth, lower,
                                     upper, lookup, ignore_upper, ignore_lower, encoders, filter, granular, split,
                                     sample_rows);
                });
}

// The step class is bound by reference and its get() is called only when a pipeline is
// constructed. By then def_steps has defined the class, so instantiating this template does not
// need it to exist yet.
template <const ModuleObject &StepClass>
void def_metric_pipeline(ClassNs &pipeline) {
    // The defaults differ from the steps': ignore_upper_threshold is true here, so a pipeline with
    // default settings searches only the lower bound, 0.5, while a step made directly searches
    // both.
    Sig signature = Sig().self()
                        .at("pipeline", "Pipeline", nb::none())
                        .at("model", "Model", nb::none())
                        .a("store", nb::none())
                        .at("dataset", "BiasDataset", nb::none())
                        .at("bias_params", "BiasParams", nb::none())
                        .at("threshold_lower", "float", nb::float_(0.5))
                        .at("threshold_upper", "float", nb::float_(1.0))
                        .at("ignore_lower_threshold", "bool", nb::bool_(false))
                        .at("ignore_upper_threshold", "bool", nb::bool_(true))
                        .at("threshold_lookup", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
                        .at("min_segment_size", "int", nb::none())
                        .at("encoders", "Dict", nb::none())
                        .at("metric_filter", "List[str]", nb::none())
                        .at("find_most_granular", "bool", nb::bool_(false))
                        .at("split_on_features", "Optional[List[str]]", nb::none())
                        .at("sample_rows", "Optional[int]", nb::none())
                        .stars("kwargs");
    pipeline.method("__init__", signature,
                    [](nb::handle self, nb::handle parent, nb::handle model, nb::handle store, nb::handle dataset,
                       nb::handle bias_params, nb::handle lower, nb::handle upper, nb::handle ignore_lower,
                       nb::handle ignore_upper, nb::handle lookup, nb::handle size, nb::handle encoders,
                       nb::handle filter, nb::handle granular, nb::handle split, nb::handle sample_rows,
                       nb::dict extras) {
                        // ignore_lower goes before ignore_upper here, the reverse of the step
                        // initialisers. All of them are plain handles, so the compiler would not
                        // notice a swap; the order must match init_metric_pipeline.
                        init_metric_pipeline(self, StepClass, parent, model, store, dataset, bias_params, lower, upper,
                                             ignore_lower, ignore_upper, lookup, size, encoders, filter, granular,
                                             split, sample_rows, extras);
                    });
}

// Named arrays with static storage, because a string literal cannot be a template argument. Each
// text must equal a name that def_module_names binds, since family_registry looks it up on the
// module.
constexpr char ACCURACY_REGISTRY[] = "ACCURACY_METRICS_REGISTRY";
constexpr char BIAS_REGISTRY[] = "BIAS_METRICS_REGISTRY";

void def_module_names(nb::module_ &m) {
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    // These two bindings are what bound_tree_class and own_tree_class look up by name. Rebinding
    // either one changes the class that is called for trees over rows and also turns the binned
    // search off.
    m.attr("ZorqMetricDecisionTreePandas") = trees::pandas_metric_tree_class.get();
    m.attr("ZorqMetricDecisionTreeDataset") = dataset_trees::dataset_metric_tree_class.get();
    from_import(m, "zorq_quorvel.core.algorithms.segment_types", {"SegmentSummary"});
    from_import(m, "zorq_quorvel.core.biasparams", {"BiasParams"});
    from_import(m, "zorq_quorvel.core.datasets", {"AbstractDataset", "BiasDataset", "DataBackend"});
    from_import(m, "zorq_quorvel.core.issues", {"IssueAggregate"});
    from_import(m, "zorq_quorvel.core.metrics.accuracy", {"ACCURACY_METRICS_REGISTRY"});
    from_import(m, "zorq_quorvel.core.metrics.bias", {"BIAS_METRICS_REGISTRY"});
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    from_import(m, "zorq_quorvel.core.models", {"Model"});
    from_import(m, "zorq_quorvel.core.pipelines.pipeline_steps.utils", {"update_segments"});
}

void def_steps(nb::module_ &m) {
    ClassNs abstract_step(m, "AbstractMetricsSegmentsStep");
    abstract_step.attr("__doc__", nb::none());
    def_abstract_step(abstract_step);
    // Kept for init_family_step, which calls it directly. This has to happen before any family
    // step is constructed.
    abstract_metrics_step_init.keep(abstract_step.get("__init__"));
    abstract_metrics_step_class.define(m, abstract_step.make_abc(nb::make_tuple(m.attr("Step"))));

    // The base is read back from the module, so the abstract class must already be defined there
    // by the line above.
    nb::object bases = nb::make_tuple(m.attr("AbstractMetricsSegmentsStep"));
    ClassNs accuracy(m, "AccuracyMetricsSegmentsStep", "Step for finding segments with low accuracy metric values");
    def_family_step<ACCURACY_REGISTRY, false>(accuracy);
    accuracy_metrics_step_class.define(m, accuracy.make_abc(bases));
    ClassNs bias(m, "BiasMetricsSegmentsStep", "Step for finding segments with low bias metric values");
    // The true flag makes the bias family score a metric as a difference between the privileged
    // and unprivileged groups, whereas the accuracy family scores the metric's value itself.
    def_family_step<BIAS_REGISTRY, true>(bias);
    bias_metrics_step_class.define(m, bias.make_abc(bases));
}

void def_pipelines(nb::module_ &m) {
    nb::object bases = nb::make_tuple(m.attr("Pipeline"));
    // the road of each metric on Spark datasets
    static const std::string rows_note = std::string(
        "\n\nOn Spark datasets with a Spark model (or the datasets' own predictions) and no encoders, the built-in\n"
        "accuracy metrics and rates (accuracy, true_pos_rate, true_neg_rate; with metric_diff demographic_parity,\n"
        "equal_opportunity, equal_odds_tpr and equal_odds_tnr) are searched over every validation row in Spark: each\n"
        "feature binned once, one grouped count per tree level. Every other metric is searched on the rows: ") +
        primitives::kRowsInProcessNote;
    // Static, so that the pointer from c_str() stays valid after this function returns.
    static const std::string accuracy_doc =
        "Pipeline automatically finds segments in the data with accuracy metric values under a given threshold." +
        rows_note;
    static const std::string bias_doc =
        "Pipeline automatically finds segments in the data with bias metric values under a given threshold." + rows_note;
    ClassNs accuracy(m, "IdentifyAccuracyMetricIssuesRCA", accuracy_doc.c_str());
    accuracy.attr("TYPE", nb::str("accuracy-metrics-issue"));
    def_metric_pipeline<accuracy_metrics_step_class>(accuracy);
    m.attr("IdentifyAccuracyMetricIssuesRCA") = accuracy.make(bases);
    ClassNs bias(m, "IdentifyBiasMetricIssuesRCA", bias_doc.c_str());
    bias.attr("TYPE", nb::str("bias-metrics-issue"));
    def_metric_pipeline<bias_metrics_step_class>(bias);
    m.attr("IdentifyBiasMetricIssuesRCA") = bias.make(bases);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_identify_metric_issues_rca_pipeline,
          "zorq_quorvel.core.pipelines.identify_metric_issues_rca_pipeline") {
    m.attr("__doc__") = nb::none();
    // The order matters: def_steps reads Step, and def_pipelines reads Pipeline, from the names
    // bound here.
    def_module_names(m);
    def_steps(m);
    def_pipelines(m);
}
