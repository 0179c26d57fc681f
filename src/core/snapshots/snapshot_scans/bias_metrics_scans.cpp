// Module zorq_quorvel.core.snapshots.snapshot_scans.bias_metrics_scans: the
// scan that evaluates every selected bias metric on the validation split of a
// snapshot's bias dataset as the absolute difference between the privileged
// and the unprivileged group, and tests it against its threshold interval.
//
// A bias issue is a difference above the tolerated bound: by default the
// upper side of (0.0, 0.1) is tested and the lower side ignored, so a model
// that treats both groups alike passes and one that favours a group by more
// than a tenth is reported.
//
// The rates (demographic parity, equal odds and equal opportunity) come from
// one grouped count of the validation rows by (protected value, prediction,
// label), on Spark one Spark aggregation; the metrics that read rows (the
// nearest-neighbour fairness metrics, a user's) read every validation row
// in this process, or the sample sample_rows asks for.
#include "core/snapshots/snapshot_scans/bias_metrics_scans.h"

#include "core/datasets/bias_dataset.h"
#include "core/metrics/metrics.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/metrics/group_differences_support.h"
#include "core/metrics/registries_support.h"
#include "core/snapshots/snapshot_scans/bias_params_support.h"
#include "core/snapshots/snapshot_scans/threshold_support.h"
#include "core/snapshots/snapshot_scans/predictions_support.h"

using namespace zq;

namespace {

const char *const SCAN = "BiasMetricScan";
const char *const NOT_A_BIAS_DATASET =
    "Unable to scan for bias issues on this snapshot as it does not contain a bias dataset.";

scans::IntervalDefaults interval_defaults() {
    namespace p = snapshot_scans::bias_parameters;
    return {nb::none(), nb::make_tuple(p::default_lower, p::default_upper)};
}

nb::object registry() {
    return metrics::bias_metrics_registry();
}

bool is_bias_dataset(nb::handle dataset) { return zq::isinstance(dataset, datasets::bias_dataset_class.get()); }

// |privileged - unprivileged| per metric; the predictions obtained once.
nb::dict calculate_metrics(nb::handle snapshot, nb::handle bias_params, nb::handle bias_metric_functions,
                           nb::handle sample_rows) {
    const primitives::Sample sample = primitives::sample_of(sample_rows);
    nb::object dataset = snapshot.attr("dataset");
    if (!is_bias_dataset(dataset)) raise_value_error(NOT_A_BIAS_DATASET);
    scans::MetricInputs inputs = scans::metric_inputs(snapshot, true);
    metrics::BiasRows rows{dataset,
                           {inputs.data, inputs.predictions, inputs.target,
                            dataset.attr("get_protected_metric_calculation_params")()},
                           nb::borrow(bias_params)};
    // predictions read by the name of their column (a Spark frame's) are
    // held to the checks metric_inputs makes of predictions it holds, on
    // the distinct values counted: class labels, and labels the target shares
    metrics::CellCheck check;
    if (PyUnicode_Check(inputs.predictions.ptr()))
        check = [&](const std::vector<primitives::OutcomeCell> &cells) {
            nb::list predicted, labels;
            for (const primitives::OutcomeCell &cell : cells) {
                if (!truthy(imp("pandas.isna")(cell.prediction))) predicted.append(cell.prediction);
                labels.append(cell.label);
            }
            nb::object predictions = imp("numpy.asarray")(predicted);
            nb::object target = kw_call(imp("pandas.Series"), {labels},
                                        {{"dtype", imp("builtins.object")}, {"name", dataset.attr("target_name")}});
            if (!snapshot.attr("model").is_none()) scans::refuse_unlabelled_predictions(snapshot.attr("model"), predictions);
            scans::refuse_foreign_labels(snapshot.attr("model"), nb::none(), predictions, target);
        };
    return metrics::bias_differences(rows, bias_metric_functions, sample, check);
}

// At the defaults every metric that can run on the data runs: the
// nearest-neighbour fairness metrics are left out, with one warning naming
// the columns, when the features hold text or missing values. Asked for by
// name, they refuse such data naming the columns.
nb::list without_unmeasurable_neighbour_metrics(nb::handle log, nb::handle snapshot, nb::handle selected) {
    nb::list kept;
    bool any_neighbour = false;
    for (nb::handle metric_function : selected) any_neighbour = any_neighbour || scans::is_neighbour_metric(zq::str(scans::metric_name(metric_function)));
    if (!any_neighbour) return nb::borrow<nb::list>(selected);
    std::string columns = primitives::features_without_distances(snapshot.attr("dataset"));
    if (columns.empty()) return nb::borrow<nb::list>(selected);
    for (nb::handle metric_function : selected)
        if (!scans::is_neighbour_metric(zq::str(scans::metric_name(metric_function)))) kept.append(metric_function);
    log.attr("warning")(nb::str(("scan_bias_metrics(): the nearest-neighbour fairness metrics are left out. " +
                                 scans::neighbour_metrics_need_numbers(columns))
                                    .c_str()));
    return kept;
}

nb::object execute(nb::handle module, nb::handle snapshot, nb::handle thresholds, nb::handle ignore_lower_threshold,
                   nb::handle ignore_upper_threshold, nb::handle metric_filter, nb::handle issue_storage_limit,
                   nb::handle sample_rows) {
    primitives::sample_of(sample_rows);  // checked before any row is read
    nb::object scan = module.attr(SCAN);
    nb::object log = scan.attr("log");
    log.attr("info")("Starting scan execution.");
    scans::require_predictions(snapshot, "bias");
    scans::require_classifier(snapshot, "scan_bias_metrics");
    nb::object bias_params = snapshot.attr("bias_params");
    if (bias_params.is_none())
        raise_value_error("Unable to scan for bias issues on this snapshot as it has no bias paramaters.");
    if (!is_bias_dataset(snapshot.attr("dataset"))) raise_value_error(NOT_A_BIAS_DATASET);
    scans::require_bias_params_of_dataset(snapshot.attr("dataset"), bias_params, "scan_bias_metrics()", true, true);
    scans::require_distinct_outcome_labels(bias_params.attr("positive_outcome_label"),
                                           bias_params.attr("negative_outcome_label"), "scan_bias_metrics()",
                                           "bias_params.positive_outcome_label", "bias_params.negative_outcome_label");
    nb::list selected = scans::select_metrics(registry(), metric_filter, thresholds);
    if (metric_filter.is_none()) selected = without_unmeasurable_neighbour_metrics(log, snapshot, selected);
    log.attr("info")("Calculating bias metrics for dataset.");
    nb::dict arguments;
    arguments["snapshot"] = snapshot;
    arguments["bias_params"] = bias_params;
    arguments["bias_metric_functions"] = selected;
    // a calculation of a subclass that takes no sample is called as before
    if (!sample_rows.is_none()) arguments["sample_rows"] = sample_rows;
    nb::object values = call_kw(scan.attr("calculate_metrics"), nb::tuple(), arguments);
    log.attr("info")(nb::str("Computed bias metrics for the dataset ") + nb::str(values));
    return scans::test_and_cut_issues(scan, log, selected, values, thresholds, ignore_lower_threshold,
                                      ignore_upper_threshold, issue_storage_limit);
}

// What execute applies by default; the outcome labels come from the
// snapshot's bias parameters, so they are not parameters of the scan.
nb::dict scan_parameters() {
    namespace p = snapshot_scans::bias_parameters;
    nb::dict parameters;
    parameters[p::thresholds.name] = scans::interval_map(registry(), interval_defaults());
    snapshot_scans::add_default(parameters, p::ignore_lower_threshold);
    snapshot_scans::add_default(parameters, p::ignore_upper_threshold);
    parameters[snapshot_scans::shared_parameters::metric_filter.name] = scans::registry_names(registry());
    snapshot_scans::add_default(parameters, snapshot_scans::shared_parameters::sample_rows);
    return parameters;
}

// ------------------------------------------------------------ binding

void def_execute(ClassNs &scan, nb::handle module) {
    nb::object owner = nb::borrow(module);
    Sig signature = Sig().cls().kw("snapshot");
    snapshot_scans::execute_parameters(signature, snapshot_scans::bias_parameters::all, module)
        .stars("kwargs")
        .returns("ScanResult");
    nb::object body = scan.function(
        "execute", std::move(signature),
        [owner](nb::handle, nb::handle snapshot, nb::handle thresholds, nb::handle ignore_lower,
                nb::handle ignore_upper, nb::handle metric_filter, nb::handle limit, nb::handle sample_rows, nb::dict) {
            return execute(owner, snapshot, thresholds, ignore_lower, ignore_upper, metric_filter, limit, sample_rows);
        });
    scans::install_execute(scan, "scan_bias_metrics", body);
}

void def_descriptions(ClassNs &scan) {
    scans::def_descriptions(scan, "BIAS_METRICS",
                            "Scan for bias issues. This scans the base dataset (more specifically the validation "
                            "samples of the dataset) for issues where the value of the specified bias metrics are "
                            "below and/or above the specified thresholds.");
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return scan_parameters(); });
}

void def_steps(ClassNs &scan, nb::handle module) {
    nb::object owner = nb::borrow(module);
    scans::ThresholdTest test{owner, SCAN, interval_defaults(), false};
    scan.staticmethod("calculate_metrics",
                      Sig().a("snapshot").at("bias_params", "BiasParams")
                          .at("bias_metric_functions", "List[Callable]")
                          .at("sample_rows", "Optional[int]", nb::none()),
                      [](nb::handle snapshot, nb::handle bias_params, nb::handle functions, nb::handle sample_rows) {
                          return calculate_metrics(snapshot, bias_params, functions, sample_rows);
                      });
    scans::def_test_metrics(scan, test);
    scans::def_dataset_update_issues(scan, module);
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_bias_metrics_scans,
          "zorq_quorvel.core.snapshots.snapshot_scans.bias_metrics_scans") {
    m.attr("__doc__") = "Bias metric snapshot scan implementation.";
    scans::bind_scan_names(m);
    from_import(m, "zorq_quorvel.core.datasets.bias_dataset", {"BiasDataset"});
    from_import(m, "zorq_quorvel.core.metrics.metrics", {"metric_diff"});
    ClassNs scan(m, SCAN, "Class for bias metrics snapshot scans.");
    scans::def_scan_name(scan, "scan_bias_metrics");
    def_execute(scan, m);
    def_descriptions(scan);
    def_steps(scan, m);
    snapshot_scans::bias_metric_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}
