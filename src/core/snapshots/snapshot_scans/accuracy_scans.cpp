// Module zorq_quorvel.core.snapshots.snapshot_scans.accuracy_scans: the scan
// that evaluates every selected accuracy metric once on the validation split
// of a snapshot's dataset and tests it against its threshold interval.
#include "core/biasparams.h"
#include "core/snapshots/snapshot_scans/accuracy_scans.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/pandas/base_pandas_dataset.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/metrics/registries_support.h"
#include "core/snapshots/snapshot_scans/bias_params_support.h"
#include "core/snapshots/snapshot_scans/threshold_support.h"
#include "core/snapshots/snapshot_scans/predictions_support.h"

using namespace zq;

namespace {

const char *const SCAN = "AccuracyMetricScan";

scans::IntervalDefaults interval_defaults() {
    namespace p = snapshot_scans::accuracy_parameters;
    return {nb::none(), nb::make_tuple(p::default_lower, p::default_upper)};
}

nb::object registry() {
    return metrics::accuracy_metrics_registry();
}

// A pandas dataset whose metric inputs are its own (get_metric_calculation_params
// not replaced by a subclass) hands the metrics its stored validation
// predictions and target; the copy of the validation features it makes along
// with them is data the built-in metrics never read.
bool own_metric_inputs(nb::handle dataset) {
    nb::object mixin = datasets::base_pandas_dataset_mixin_class.get();
    if (primitives::rows_of(dataset) != primitives::Rows::InProcess || !truthy(dataset.attr("has_predictions"))) return false;
    nb::object own = nb::getattr(dataset.type(), "get_metric_calculation_params", nb::none());
    return own.is(mixin.attr("get_metric_calculation_params"));
}

// Refuses outcome labels that the selected metrics count by and the target
// does not hold: with a target of "benign"/"malignant" and the default labels
// 1 and 0 the rates would have no value and say nothing. Only the labels a
// selected metric uses are checked (true_pos_rate the positive one,
// true_neg_rate the negative one), so a batch of positives only can be
// scored for its true-positive rate. Equal positive and negative labels are
// refused whenever a rate is asked: every outcome would count as both.
// `from_params` tells whether the labels came from the snapshot's bias
// parameters.
void require_outcome_labels(nb::handle snapshot, nb::handle bias_params, nb::handle selected, bool from_params) {
    std::vector<std::string> names;
    for (nb::handle metric_function : selected) names.push_back(zq::str(scans::metric_name(metric_function)));
    scans::OutcomeLabelUse use = scans::outcome_labels_used(names);
    if (!use.positive && !use.negative) return;
    std::string prefix = from_params ? "bias_params." : "";
    scans::require_distinct_outcome_labels(bias_params.attr("positive_outcome_label"),
                                           bias_params.attr("negative_outcome_label"), "scan_accuracy_metrics()",
                                           prefix + "positive_outcome_label", prefix + "negative_outcome_label");
    nb::object dataset = snapshot.attr("dataset");
    // the labels a target holds, read where its values are in this process
    if (primitives::rows_of(dataset) != primitives::Rows::InProcess) return;
    std::string positive = prefix + "positive_outcome_label", negative = prefix + "negative_outcome_label";
    std::vector<scans::RateWithoutLabel> without =
        scans::rates_without_their_label(dataset, bias_params, names, positive, negative);
    if (without.empty()) return;
    raise_value_error("scan_accuracy_metrics(): " + without.front().reason + "." +
                      scans::rates_need_two_labels(dataset, positive, negative));
}

// The values of the built-in accuracy metrics in one native pass over the
// stored validation predictions and target, when every selected metric is a
// built-in one and the dataset's inputs allow it; an invalid object otherwise.
nb::object native_metric_values(nb::handle snapshot, nb::handle bias_params, nb::handle accuracy_metric_functions) {
    std::vector<std::pair<nb::object, metrics::BuiltinAccuracy>> selected;
    for (nb::handle metric_function : accuracy_metric_functions) {
        metrics::BuiltinAccuracy which = metrics::builtin_accuracy_metric(metric_function);
        if (which == metrics::BuiltinAccuracy::None) return nb::object();
        selected.emplace_back(scans::metric_name(metric_function), which);
    }
    nb::object dataset = snapshot.attr("dataset");
    if (!own_metric_inputs(dataset)) return nb::object();
    kernels::AccuracyTally tally;
    if (!metrics::native_accuracy_tally(dataset.attr("prediction_validation"), dataset.attr("target_validation"),
                                        bias_params.attr("positive_outcome_label"),
                                        bias_params.attr("negative_outcome_label"), tally))
        return nb::object();  // the interpreted road, which makes the same check of the labels
    scans::refuse_foreign_labels(nb::none(), dataset, dataset.attr("prediction_validation"),
                                 dataset.attr("target_validation"));
    nb::dict values;
    for (const auto &[name, which] : selected) values[name] = metrics::builtin_accuracy_value(which, tally);
    return values;
}

// The built-in accuracy metric that `metric` is (the family's own function,
// whatever handler answers it for a frame class); None for any other.
metrics::BuiltinAccuracy builtin_function(nb::handle metric) {
    if (metric.is(metrics::accuracy_function.get())) return metrics::BuiltinAccuracy::Accuracy;
    if (metric.is(metrics::true_pos_rate_function.get())) return metrics::BuiltinAccuracy::TruePositiveRate;
    if (metric.is(metrics::true_neg_rate_function.get())) return metrics::BuiltinAccuracy::TrueNegativeRate;
    return metrics::BuiltinAccuracy::None;
}

int64_t count_of(nb::handle counts, const char *name) { return nb::cast<int64_t>(nb::int_(getitem(counts, nb::str(name)))); }

// The values of the built-in metrics from the counts that a back end takes
// in one pass over a frame of its own (the calculation "accuracy_counts"
// registered for the frame's class, Spark's), so that the metrics share
// that pass rather than each making one; an invalid object when a selected
// metric is not a built-in, the frame's class has no such calculation, or
// the back end declines (a caller's own handler answers one of the metrics).
nb::object counted_metric_values(const scans::MetricInputs &inputs, nb::handle bias_params,
                                 nb::handle accuracy_metric_functions) {
    if (inputs.data.is_none() || !PyUnicode_Check(inputs.predictions.ptr()) || !PyUnicode_Check(inputs.target.ptr()))
        return nb::object();
    std::vector<std::pair<nb::object, metrics::BuiltinAccuracy>> selected;
    nb::list names;
    for (nb::handle metric_function : accuracy_metric_functions) {
        metrics::BuiltinAccuracy which = builtin_function(metric_function);
        if (which == metrics::BuiltinAccuracy::None) return nb::object();
        selected.emplace_back(scans::metric_name(metric_function), which);
        names.append(metric_function.attr("__name__"));
    }
    if (selected.empty()) return nb::object();
    nb::object handler = calculation::get_calculation_handler(nb::str("accuracy_counts"), inputs.data.type());
    if (handler.is_none()) return nb::object();
    nb::object counts = kw_call(handler, {},
                                {{"data", inputs.data},
                                 {"pred", inputs.predictions},
                                 {"label", inputs.target},
                                 {"positive_outcome_label", bias_params.attr("positive_outcome_label")},
                                 {"negative_outcome_label", bias_params.attr("negative_outcome_label")},
                                 {"metrics", names}});
    if (counts.is_none()) return nb::object();
    kernels::AccuracyTally tally;
    tally.rows = count_of(counts, "rows");
    tally.correct = count_of(counts, "correct");
    tally.positives = count_of(counts, "positives");
    tally.correct_positives = count_of(counts, "correct_positives");
    tally.negatives = count_of(counts, "negatives");
    tally.correct_negatives = count_of(counts, "correct_negatives");
    nb::dict values;
    for (const auto &[name, which] : selected) values[name] = metrics::builtin_accuracy_value(which, tally);
    return values;
}

// The metric values on the validation split, the predictions obtained once.
nb::dict calculate_metrics(nb::handle snapshot, nb::handle bias_params, nb::handle accuracy_metric_functions) {
    nb::object native = native_metric_values(snapshot, bias_params, accuracy_metric_functions);
    if (native.is_valid()) return nb::borrow<nb::dict>(native);
    scans::MetricInputs inputs = scans::metric_inputs(snapshot, false);
    nb::object counted = counted_metric_values(inputs, bias_params, accuracy_metric_functions);
    if (counted.is_valid()) return nb::borrow<nb::dict>(counted);
    nb::dict values;
    for (nb::handle metric_function : accuracy_metric_functions) {
        nb::object record = kw_call(metric_function, {},
                                    {{"data", inputs.data},
                                     {"pred", inputs.predictions},
                                     {"label", inputs.target},
                                     {"positive_outcome_label", bias_params.attr("positive_outcome_label")},
                                     {"negative_outcome_label", bias_params.attr("negative_outcome_label")},
                                     {"protected", nb::none()},
                                     {"privileged", nb::none()},
                                     {"unprivileged", nb::none()}});
        values[scans::metric_name(metric_function)] = record.attr("value");
    }
    return values;
}

nb::object execute(nb::handle module, [[maybe_unused]] nb::handle cls, nb::handle snapshot, nb::handle thresholds,
                   nb::handle ignore_lower_threshold, nb::handle ignore_upper_threshold, nb::handle metric_filter,
                   nb::handle positive_outcome_label, nb::handle negative_outcome_label,
                   nb::handle issue_storage_limit) {
    nb::object scan = module.attr(SCAN);
    nb::object log = scan.attr("log");
    log.attr("info")("Starting scan execution.");
    scans::require_predictions(snapshot, "accuracy");
    scans::require_classifier(snapshot, "scan_accuracy_metrics");
    nb::object bias_params = snapshot.attr("bias_params");
    bool from_params = !bias_params.is_none();
    if (bias_params.is_none())
        bias_params = kw_call(bias::bias_params_class.get(), {},
                              {{"protected", nb::none()},
                               {"privileged", nb::none()},
                               {"unprivileged", nb::none()},
                               {"positive_outcome_label", positive_outcome_label},
                               {"negative_outcome_label", negative_outcome_label}});
    nb::list selected = scans::select_metrics(registry(), metric_filter, thresholds);
    require_outcome_labels(snapshot, bias_params, selected, from_params);
    log.attr("info")("Calculating accuracy metrics for dataset.");
    nb::object values = kw_call(scan.attr("calculate_metrics"), {},
                                {{"snapshot", snapshot},
                                 {"bias_params", bias_params},
                                 {"accuracy_metric_functions", selected}});
    log.attr("info")(nb::str("Computed accuracy metrics for the dataset ") + nb::str(values));
    return scans::test_and_cut_issues(scan, log, selected, values, thresholds, ignore_lower_threshold,
                                      ignore_upper_threshold, issue_storage_limit);
}

nb::dict scan_parameters() {
    namespace p = snapshot_scans::accuracy_parameters;
    namespace shared = snapshot_scans::shared_parameters;
    nb::dict parameters;
    parameters[p::thresholds.name] = scans::interval_map(registry(), interval_defaults());
    snapshot_scans::add_default(parameters, p::ignore_lower_threshold);
    snapshot_scans::add_default(parameters, p::ignore_upper_threshold);
    parameters[shared::metric_filter.name] = scans::registry_names(registry());
    snapshot_scans::add_default(parameters, shared::positive_outcome_label);
    snapshot_scans::add_default(parameters, shared::negative_outcome_label);
    return parameters;
}

// ------------------------------------------------------------ binding

void def_execute(ClassNs &scan, nb::handle module) {
    nb::object owner = nb::borrow(module);
    Sig signature = Sig().cls().kw("snapshot");
    snapshot_scans::execute_parameters(signature, snapshot_scans::accuracy_parameters::all, module)
        .stars("kwargs")
        .returns("ScanResult");
    nb::object body = scan.function(
        "execute", std::move(signature),
        [owner](nb::handle cls, nb::handle snapshot, nb::handle thresholds, nb::handle ignore_lower,
                nb::handle ignore_upper, nb::handle metric_filter, nb::handle positive, nb::handle negative,
                nb::handle limit, nb::dict) {
            return execute(owner, cls, snapshot, thresholds, ignore_lower, ignore_upper, metric_filter, positive,
                           negative, limit);
        });
    scans::install_execute(scan, "scan_accuracy_metrics", body);
}

void def_descriptions(ClassNs &scan) {
    scans::def_descriptions(scan, "ACCURACY_METRICS",
                            "Scan for accuracy issues. This scans the base dataset (more specifically the validation "
                            "samples of the dataset) for issues where the value of the specified accuracy metrics are "
                            "below and/or above the specified thresholds.");
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return scan_parameters(); });
}

void def_steps(ClassNs &scan, nb::handle module) {
    nb::object owner = nb::borrow(module);
    scans::ThresholdTest test{owner, SCAN, interval_defaults(), false};
    scan.staticmethod("calculate_metrics",
                      Sig().a("snapshot").at("bias_params", "BiasParams").at("accuracy_metric_functions",
                                                                              "List[Callable]"),
                      &calculate_metrics);
    scans::def_test_metrics(scan, test);
    scans::def_dataset_update_issues(scan, module);
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_accuracy_scans,
          "zorq_quorvel.core.snapshots.snapshot_scans.accuracy_scans") {
    m.attr("__doc__") = "Accuracy snapshot scan implementation.";
    scans::bind_scan_names(m);
    from_import(m, "zorq_quorvel.core.biasparams", {"BiasParams"});
    ClassNs scan(m, SCAN, "Class for accuracy metrics snapshot scans.");
    scans::def_scan_name(scan, "scan_accuracy_metrics");
    def_execute(scan, m);
    def_descriptions(scan);
    def_steps(scan, m);
    snapshot_scans::accuracy_metric_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}
