// Module zorq_quorvel.core.pipelines.steps.kpis: business indicators of false
// negatives per protected group on the validation split, for the baseline
// model (data pipeline) and after a debias run, compared with the baseline.
#include "core/pipelines/steps/kpis.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_inputs_support.h"
#include "core/pipelines/steps/step_records_support.h"

using namespace zq;

namespace {

// Row counts over the validation split: actual positives per group and those
// of them the model labels negative.
struct FalseNegativeCounts {
    // The counts are doubles so that a group without positives yields NaN on division instead of
    // an integer divide by zero. Each mislabeled count covers a subset of the matching positive
    // count, so their ratio stays between 0 and 1.
    double mislabeled_privileged = 0, positive_privileged = 0, mislabeled_unprivileged = 0, positive_unprivileged = 0;
};

// Converting to an array first drops a pandas index, so masks built from predictions, target and
// groups combine by row position and not by label. The value is compared with each element, giving
// one boolean per row.
nb::object elementwise_equal(nb::handle values, nb::handle value) {
    return checked(PyObject_RichCompare(imp("numpy.asarray")(values).ptr(), value.ptr(), Py_EQ));
}

double count_true(nb::handle mask) { return nb::cast<double>(imp("numpy.count_nonzero")(mask)); }

// One vectorised pass per mask: numpy compares the whole split at once.
FalseNegativeCounts count_false_negatives(nb::handle predictions, nb::handle target, nb::handle groups, nb::handle params) {
    nb::handle isin = imp("numpy.isin");
    nb::object positive = elementwise_equal(target, params.attr("positive_outcome_label"));
    // A false negative needs both conditions: the row is labelled negative by the model and is
    // actually positive. With target 1, 1, 0 and predictions 0, 1, 0, where 1 is the positive
    // label, just the first row is missed.
    nb::object missed = elementwise_equal(predictions, params.attr("negative_outcome_label")) & positive;
    nb::object group_values = imp("numpy.asarray")(groups);
    // numpy.isin takes a single group value as well as a list of them. A row whose group is in
    // neither parameter adds to no count, so the two groups need not cover the whole split.
    nb::object privileged = isin(group_values, params.attr("privileged"));
    nb::object unprivileged = isin(group_values, params.attr("unprivileged"));
    FalseNegativeCounts counts;
    counts.mislabeled_privileged = count_true(missed & privileged);
    counts.positive_privileged = count_true(positive & privileged);
    counts.mislabeled_unprivileged = count_true(missed & unprivileged);
    counts.positive_unprivileged = count_true(positive & unprivileged);
    return counts;
}

// The indicators of one model on one split; a group without actual positives
// gives NaN (0/0) and NaN is never clamped.
struct FalseNegativeIndicators {
    double percentage_privileged, percentage_unprivileged, difference, customers, potential_gain;
};

// With 10 of 100 privileged and 30 of 60 unprivileged positives missed, the rates are 10 and 50
// percent and the difference is 40. The bias then accounts for 30 * 40 / 100 = 12 customers, which
// is a gain of 100 * 12 / 60 = 20 percent of the unprivileged positives.
FalseNegativeIndicators indicators_of(const FalseNegativeCounts &counts) {
    FalseNegativeIndicators figures;
    figures.percentage_privileged = 100.0 * counts.mislabeled_privileged / counts.positive_privileged;
    figures.percentage_unprivileged = 100.0 * counts.mislabeled_unprivileged / counts.positive_unprivileged;
    figures.difference = figures.percentage_unprivileged - figures.percentage_privileged;
    figures.customers = counts.mislabeled_unprivileged * figures.difference / 100.0;
    figures.potential_gain = 100.0 * figures.customers / counts.positive_unprivileged;
    // If the unprivileged group is missed less often, say 10 percent against 30, the difference is
    // -20 and is reported as 0, as are the negative figures derived from it. The two percentages
    // stay as computed, so the direction can still be read from them. NaN passes through because
    // every comparison with it is false.
    if (figures.difference < 0) figures.difference = 0;
    if (figures.customers < 0) figures.customers = 0;
    if (figures.potential_gain < 0) figures.potential_gain = 0;
    return figures;
}

// Both KPI steps write through here, so their maps share the same keys. The debias step reads
// three of these keys back from the data pipeline's map, so a renamed key has to be changed there
// too.
void write_indicators(nb::handle kpis, const FalseNegativeIndicators &figures) {
    kpis["percentage_fn_privileged"] = nb::float_(figures.percentage_privileged);
    kpis["percentage_fn_unprivileged"] = nb::float_(figures.percentage_unprivileged);
    kpis["diff_priv_unpriv_due_mislabel"] = nb::float_(figures.difference);
    kpis["nr_customers_mislabeled_due_bias"] = nb::float_(figures.customers);
    kpis["additional_good_customers_potential_gain"] = nb::float_(figures.potential_gain);
}

void write_run_counters(nb::handle store, nb::handle kpis, int runs) {
    kpis["nr_pipelines_run"] = nb::int_(runs);
    // Going through a set lists each tag once however often it was added, but the order of the
    // resulting list is not fixed.
    kpis["types_pipeline_run"] = steps::copied_list(imp("builtins.set")(store.attr("tags")));
}

FalseNegativeIndicators indicators_on_validation(nb::handle model, nb::handle dataset, nb::handle params) {
    nb::object predictions = model.attr("predict")(dataset.attr("features_validation"));
    return indicators_of(
        count_false_negatives(predictions, dataset.attr("target_validation"), dataset.attr("_protected_valid"), params));
}

// ------------------------------------------------------------ data pipeline

void execute_data_kpis(nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object kpis = store.attr("kpis");
    // The counters are written before the dataset and model are looked up, so they are present
    // even when one of the early returns below leaves the indicators out.
    write_run_counters(store, kpis, 1);
    nb::object dataset;
    try {
        dataset = store.attr("dataset");
    } catch (nb::python_error &error) {
        // Just a missing attribute means that there is no dataset; any other Python error is
        // passed on to the caller.
        if (!error.matches(PyExc_AttributeError)) throw;
        steps::log_error_with(log, "There is no dataset available for the baseline pipeline", error);
        return;
    }
    nb::object model = steps::fitted_model(log, pipeline, dataset, "Fitting model on the baseline pipeline dataset",
                                           "There is no model available for the baseline pipeline", steps::UnmarkedModel::refuse);
    if (model.is_none()) return;
    write_indicators(kpis, indicators_on_validation(model, dataset, store.attr("bias_params")));
    // The baseline has nothing to be compared with, so its decreases are 0. Writing them gives its
    // map the same comparison keys that a debias run fills with real figures.
    for (const char *baseline_only : {"decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                                      "percentage_capture_additional_good_customers"})
        kpis[baseline_only] = nb::int_(0);
}

// ------------------------------------------------------------ debias pipeline

// How much of a baseline figure a debias run removed, in percent of it.
nb::object decrease_against(nb::handle baseline, double now) {
    // A zero baseline leaves nothing to remove and would divide by zero below, so the answer is 0.
    // Otherwise a fall from 40 to 10 gives 75, and a rise from 12 to 15 gives -25, so a negative
    // result means that the run made the figure worse. A NaN baseline is not equal to 0 and gives
    // NaN.
    if (py_eq(baseline, nb::int_(0))) return nb::int_(0);
    double before = nb::cast<double>(nb::float_(baseline));
    return nb::float_(100.0 * (before - now) / before);
}

// Adds up the lengths of the cells under "segments". Cells holding 2, 0 and 3 segments give 5, and
// a segment listed in two cells counts twice.
Py_ssize_t issues_found(nb::handle summary) {
    Py_ssize_t found = 0;
    for (nb::handle cell : getitem(summary, nb::str("segments"))) found += py_len(cell);
    return found;
}

void execute_debias_kpis(nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    // Without an issue summary the step ends before writing anything, the run counters included.
    if (!nb::hasattr(store, "issues_summary")) return;
    nb::object kpis = store.attr("kpis");
    kpis["nr_issues_found"] = nb::int_(issues_found(store.attr("issues_summary")));
    nb::object labels = pipeline.attr("get_identify_segment_all_labels")();
    // The stored number is multiplied by the number of segment labels: 12 tested issues and 5
    // labels are reported as 60.
    kpis["nr_issues_tested"] = store.attr("nr_issues_tested") * nb::int_(py_len(labels));
    write_run_counters(store, kpis, 0);

    nb::object repaired = store.attr("repaired_datasets");
    // The last repaired dataset is the one judged; a run that repaired nothing is measured on the
    // dataset it started from.
    nb::object dataset = py_len(repaired) > 0 ? getitem(repaired, -1) : nb::object(store.attr("dataset"));
    nb::object model = steps::fitted_model(log, pipeline, dataset, "Fitting model on the repaired dataset",
                                           "The pipeline does not have an available model", steps::UnmarkedModel::refuse);
    if (model.is_none()) return;
    nb::object predictions = model.attr("predict")(dataset.attr("features_validation"));

    // the baseline stays in the data pipeline's own map
    nb::object baseline = pipeline.attr("data_pipeline").attr("store").attr("kpis");
    // These keys exist once the data pipeline's KPI step has got as far as its indicators, so that
    // step has to run first and find both a dataset and a model.
    nb::object baseline_difference = baseline["diff_priv_unpriv_due_mislabel"];
    nb::object baseline_customers = baseline["nr_customers_mislabeled_due_bias"];
    nb::object baseline_gain = baseline["additional_good_customers_potential_gain"];

    nb::object params = store.attr("bias_params");
    FalseNegativeIndicators figures = indicators_of(
        count_false_negatives(predictions, dataset.attr("target_validation"), dataset.attr("_protected_valid"), params));
    write_indicators(kpis, figures);
    // Both sides of each comparison have already been clamped by indicators_of. A baseline
    // difference that was negative therefore arrives here as 0 and gives a decrease of 0.
    kpis["decrease_in_diff_priv_unpriv_due_mislabel"] = decrease_against(baseline_difference, figures.difference);
    kpis["decrease_in_nr_customers_mislabeled_due_bias"] = decrease_against(baseline_customers, figures.customers);
    kpis["percentage_capture_additional_good_customers"] = decrease_against(baseline_gain, figures.potential_gain);
}

// ------------------------------------------------------------ binding

void def_data_kpis_step(ClassNs &step) {
    step.method("__init__", Sig().self(), [](nb::handle self) { nb::setattr(self, "type", nb::str("data pipeline")); });
    // The step object is ignored because execution depends on nothing but the log and the
    // pipeline.
    step.method("execute", steps::strict_execute_signature(),
                [](nb::handle, nb::handle log, nb::handle pipeline) { execute_data_kpis(log, pipeline); });
}

void def_debias_kpis_step(ClassNs &step) {
    step.method("__init__", Sig().self(), [](nb::handle self) { nb::setattr(self, "type", nb::str("debias pipeline")); });
    step.method("execute", steps::strict_execute_signature(),
                [](nb::handle, nb::handle log, nb::handle pipeline) { execute_debias_kpis(log, pipeline); });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_kpis, "zorq_quorvel.core.pipelines.steps.kpis") {
    // Step has to be in the module before the bases tuple is built from it, and both classes share
    // that tuple.
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    nb::object bases = nb::make_tuple(m.attr("Step"));
    ClassNs data(m, "DataPipelineKPIsStep");
    def_data_kpis_step(data);
    steps::data_pipeline_kpis_step_class.define(m, data.make_abc(bases));
    ClassNs debias(m, "DebiasPipelineKPIsStep");
    def_debias_kpis_step(debias);
    steps::debias_pipeline_kpis_step_class.define(m, debias.make_abc(bases));
}
