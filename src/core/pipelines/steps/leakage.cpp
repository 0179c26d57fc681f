// Module zorq_quorvel.core.pipelines.steps.leakage: per segment and feature,
// how strongly the model's features follow the target (target leakage) or
// the protected attribute (demographic leakage); strong pairs in segments
// large enough become issues.
#include "core/issues/issues.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/steps/leakage.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_inputs_support.h"
#include "core/pipelines/steps/step_records_support.h"

using namespace zq;

namespace {

// What tells the two twin steps apart.
struct LeakageKind {
    // The last four names are attribute names: two are set on the store for the result rows, and
    // two are read from the dataset for the column that features are compared with. The step name
    // also appears in threshold entries and messages.
    const char *step_name, *issue_name, *tag, *all_rows_key, *issue_rows_key, *second_training, *second_validation;
};

const LeakageKind target_kind{"TargetLeakageStep", "target_leakage_issue", "Identify Data Leakage - Target leakage",
                              "target_leakage_data", "target_leakage_issues", "target_training", "target_validation"};
// Other functions recognise the demographic step by comparing addresses with this object, so a
// LeakageKind has to be passed by reference; a copy would be treated as the target step.
const LeakageKind demographic_kind{"DemographicLeakageStep", "demographic_leakage_issue",
                                   "Identify Data Leakage - Demographic leakage", "demographic_leakage_data",
                                   "demographic_leakage_issues", "protected_training", "protected_validation"};

// The settings are plain attributes that execute_leakage reads on each run, so a value changed on
// the step object takes effect at its next execution.
void init_leakage_step(nb::handle self, nb::handle metric, nb::handle issue_threshold, nb::handle group_threshold) {
    nb::setattr(self, "issue_metric", metric);
    nb::setattr(self, "issue_threshold", issue_threshold);
    nb::setattr(self, "group_threshold", group_threshold);
}

// Pearson correlation of every column of `features` with `second`, in one
// vectorised pass, computed the way numpy's corrcoef computes its [0][1]
// entry (centred sums over n - 1, divided by both deviations, clipped to
// [-1, 1]); a constant column gives NaN.
nb::object correlations_of_columns(nb::handle features, nb::handle second) {
    nb::handle numpy = imp("numpy");
    // A constant column or a segment of one row divides 0 by 0. The NaN that results is an
    // expected answer here, so NumPy's warnings about it are silenced for this block.
    nb::object errors = kw_call(numpy.attr("errstate"), {}, {{"invalid", nb::str("ignore")}, {"divide", nb::str("ignore")}});
    return with_block(errors, [&](nb::handle) {
        nb::object columns = kw_call(numpy.attr("asarray"), {features}, {{"dtype", numpy.attr("float64")}});
        nb::object values = kw_call(numpy.attr("asarray"), {second}, {{"dtype", numpy.attr("float64")}});
        nb::object degrees = nb::int_(py_len(values) - 1);
        nb::object centred = columns - kw_call(columns.attr("mean"), {}, {{"axis", nb::int_(0)}});
        nb::object centred_second = values - values.attr("mean")();
        // The product of a vector of n rows and an n by k matrix gives k sums, one covariance per
        // feature, without a Python loop. For a column 1, 2, 3 and second values 2, 4, 6, the
        // centred products sum to 4, and 4 / 2 gives 2.
        nb::object covariance = numpy.attr("dot")(centred_second, centred) / degrees;
        nb::object column_deviation =
            numpy.attr("sqrt")(kw_call((centred * centred).attr("sum"), {}, {{"axis", nb::int_(0)}}) / degrees);
        // In the same example the deviations are 1 for the column and 2 for the second values, so
        // the correlation is 2 / 1 / 2 = 1.
        nb::object second_deviation = numpy.attr("sqrt")(numpy.attr("dot")(centred_second, centred_second) / degrees);
        // Rounding can push a perfect correlation slightly past 1 or -1, and the clip brings it
        // back. NaN goes through the clip unchanged.
        return numpy.attr("clip")(covariance / column_deviation / second_deviation, -1, 1);
    });
}

// The metric value of every feature column against the second array: one
// value per feature, whatever the metric gives back.
nb::list feature_values(nb::handle metric, nb::handle features, nb::handle second, Py_ssize_t feature_count) {
    // The fast path depends on the metric being the very numpy.corrcoef object. A wrapper around
    // it takes the column by column loop below and is called once per feature.
    if (metric.is(imp("numpy.corrcoef"))) {
        nb::list values = steps::copied_list(correlations_of_columns(features, second).attr("tolist")());
        // The caller pairs values with feature names by position, so a different number of values
        // would attach correlations to the wrong names or run past the end of the list.
        if (py_len(values) != feature_count)
            raise_value_error("The correlations hold " + std::to_string(py_len(values)) + " values for " +
                              std::to_string(feature_count) + " features.");
        return values;
    }
    nb::list values;
    for (Py_ssize_t position = 0; position < feature_count; ++position) {
        nb::object column = getitem(features, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position)));
        // A custom metric has to return something shaped like corrcoef's matrix, because the entry
        // in row 0, column 1 is taken as its value. A metric that returns a bare number fails at
        // this indexing.
        values.append(getitem(getitem(metric(column, second), 0), 1));
    }
    return values;
}

// The default correlation reads every feature and the second column as
// numbers: text in any of them is named, with what to do, rather than left to
// fail with the first value NumPy could not read.
void require_numbers_to_correlate(const LeakageKind &kind, nb::handle features, nb::handle second) {
    // Both inputs are examined before anything is raised, so one message can name the text
    // features and the second column together.
    nb::list text = steps::text_columns(features);
    bool second_text = steps::holds_text(second);
    if (text.size() == 0 && !second_text) return;
    bool demographic = &kind == &demographic_kind;
    std::string second_name = demographic ? "the protected attribute" : "the target";
    // An input without a name attribute, such as a plain array, is described by its role alone.
    // With a pandas column called sex, the long form becomes "the protected attribute 'sex'" and
    // the short form just 'sex'.
    nb::object name = nb::getattr(second, "name", nb::none());
    std::string second_short = demographic ? "the protected attribute" : "the target";
    if (!name.is_none()) {
        second_name += " " + zq::repr(name);
        second_short = zq::repr(name);
    }
    std::string found;
    if (text.size() > 0)
        found = "the feature" + std::string(text.size() == 1 ? " " : "s ") + steps::listed_names(text) +
                (text.size() == 1 ? " holds" : " hold") + " text";
    // The joining word is added just when features were named before it, so the sentence also
    // reads correctly if the second column is the sole one holding text.
    if (second_text) found += (found.empty() ? "" : " and ") + second_short + " holds text";
    raise_value_error(std::string(kind.step_name) + " correlates every feature with " + second_name +
                      " (NumPy's corrcoef), which needs numbers, but " + found +
                      ". Encode the text columns as numbers before building the dataset (for example with pandas: "
                      "frame[column] = frame[column].astype(\"category\").cat.codes" +
                      (second_text && demographic ? "; the bias parameters then name the protected attribute's codes"
                                                  : "") +
                      "), or give the step an issue_metric that takes text.");
}

// Every group holds fewer rows than the step's minimum: nothing was judged,
// which a silent empty result would pass off as "no leakage".
void warn_nothing_judged(const LeakageKind &kind, nb::handle log, nb::handle group_threshold, nb::handle largest) {
    // Naming the largest group's size shows how far group_threshold would have to come down before
    // any group is judged.
    log.attr("warning")(nb::str("{} judged no feature: its largest group holds {} rows, fewer than group_threshold "
                                "({}), so no correlation was tested against the issue threshold. Give a smaller "
                                "group_threshold to judge groups of this size.")
                            .format(kind.step_name, largest, group_threshold));
}

void execute_leakage(const LeakageKind &kind, nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object metric = self.attr("issue_metric");
    nb::object issue_threshold = self.attr("issue_threshold");
    nb::object group_threshold = self.attr("group_threshold");
    // The list is shared with whatever else records thresholds in this store, so the entries are
    // appended to it. Each one starts with the step name, which keeps the two leakage steps apart.
    store.attr("set_default")("thresholds", nb::list());
    nb::object thresholds = store.attr("thresholds");
    thresholds.attr("append")(nb::make_tuple(nb::str(kind.step_name), nb::str("group_threshold"), group_threshold));
    thresholds.attr("append")(nb::make_tuple(nb::str(kind.step_name), nb::str("issue_threshold"), issue_threshold));
    thresholds.attr("append")(nb::make_tuple(nb::str(kind.step_name), nb::str("issue_metric"), metric));
    pipelines::add_tag(pipeline, kind.tag);

    nb::object issue_name = nb::str(kind.issue_name);
    nb::list rows;
    nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {issue_name},
                                   {{"threshold", nb::make_tuple(nb::int_(0), issue_threshold)}});
    zq::issues::IssueRecord builder;

    nb::object dataset = store.attr("dataset");
    // The training split is used when it has rows, otherwise the validation split. One flag
    // selects both the features and the second column, so their rows belong together.
    bool training = py_gt(dataset.attr("number_of_training_samples"), nb::int_(0));
    nb::object feature_data = dataset.attr(training ? "features_training" : "features_validation");
    nb::object second_data = dataset.attr(training ? kind.second_training : kind.second_validation);
    // The check looks at the data as the dataset holds it, before the conversion to plain arrays,
    // where a column's name is still available for the message. Other metrics skip it because they
    // may accept text.
    if (metric.is(imp("numpy.corrcoef"))) require_numbers_to_correlate(kind, feature_data, second_data);
    // nullable columns in their plain form (pd.NA has no float form)
    nb::object features = arrays::plain_numpy(feature_data);
    nb::object second = arrays::plain_numpy(second_data);
    nb::list names = steps::copied_list(dataset.attr("feature_names"));
    // The shapes are checked before the loop, since the masks below index the rows of both arrays
    // and the names index the feature columns.
    steps::require_feature_columns(features, second, py_len(names));
    nb::object masks = store.attr("segment_masks");
    nb::object no_issue = nb::str("no_issue");
    bool judged = false;
    nb::object largest_group = nb::int_(0);
    nb::list issue_rows;
    for (nb::handle label : masks) {
        nb::object mask = masks[label];
        nb::object volume = imp("numpy.count_nonzero")(mask);
        // The metric also runs on groups below group_threshold, because their values still go into
        // the full result rows. A custom metric therefore has to cope with very small segments.
        nb::list values = feature_values(metric, getitem(features, mask), getitem(second, mask), py_len(names));
        // The minimum itself is enough: with the default of 1000, a group of 1000 rows can raise
        // an issue and one of 999 cannot.
        bool reportable = !py_gt(group_threshold, volume);
        judged = judged || reportable;
        if (py_gt(volume, largest_group)) largest_group = volume;
        nb::object volume_label = py_gt(volume, group_threshold) ? no_issue : nb::str("low_volume_group");
        for (size_t position = 0; position < names.size(); ++position) {
            nb::object value = values[position];
            // The absolute value makes a correlation of -0.95 count as much as 0.95. The limit is
            // exclusive, so exactly 0.9 does not exceed a threshold of 0.9, and the NaN of a
            // constant column does not count as leakage.
            bool leaks = py_gt(imp("builtins.abs")(value), issue_threshold);
            if (leaks && reportable) {
                // The builder is declared outside the loops, so it is reset for each issue to keep
                // fields of the previous one from carrying over.
                builder = zq::issues::IssueRecord();
                builder.name = nb::borrow(issue_name);
                builder.feature = nb::borrow(names[position]);
                builder.segment = nb::borrow(label);
                builder.with_upper_threshold(issue_threshold);
                builder.with_measure(metric, value);
                nb::object issue = builder.make();
                // The same issue object goes to the aggregate and to the pipeline. Each segment
                // and feature pair ends either here or in the tested branch below.
                zq::issues::add_issue_found(aggregate, issue);
                pipelines::add_issue(pipeline, issue);
            } else {
                nb::setattr(aggregate, "measure", metric);
                zq::issues::add_issue_tested(aggregate);
            }
            // The outcome depends on the strength of the value alone. A strong pair in a group
            // below the minimum is thus listed among the issue rows, with its volume label beside
            // it, but creates no issue object.
            nb::object outcome = leaks ? issue_name : no_issue;
            nb::object row = nb::make_tuple(label, names[position], value, outcome, volume, volume_label);
            rows.append(row);
            if (py_eq(outcome, issue_name)) issue_rows.append(row);
        }
    }
    // The warning needs at least one feature and one segment; with either missing there was
    // nothing to judge and group_threshold is not the cause.
    if (!judged && names.size() > 0 && py_len(masks) > 0) warn_nothing_judged(kind, log, group_threshold, largest_group);
    nb::setattr(store, kind.all_rows_key, rows);
    nb::setattr(store, kind.issue_rows_key, issue_rows);
    if (&kind == &demographic_kind) {
        // The target step has to run before the demographic one on the same store, because its
        // issue rows are read here. They are copied first, so extending the summary leaves the
        // target step's own list as it was.
        nb::list summary = steps::copied_list(store.attr("target_leakage_issues"));
        summary.extend(issue_rows);
        nb::setattr(store, "issues_summary", summary);
    }
    pipelines::add_aggregate_issue(pipeline, aggregate);
}

// ------------------------------------------------------------ binding

template <const LeakageKind &kind>
void def_leakage_step(ClassNs &step) {
    // The default metric is the same object that the identity checks in feature_values and
    // execute_leakage look for, so a step built without arguments uses the vectorised path and the
    // text check.
    step.method("__init__",
                Sig().self().a("issue_metric", imp("numpy.corrcoef")).a("issue_threshold", nb::float_(0.9))
                    .a("group_threshold", nb::int_(1000)),
                &init_leakage_step);
    // The kind is a template argument, so the lambda can use it without capturing anything, and
    // each step class gets its own execute bound to one kind.
    step.method("execute", steps::strict_execute_signature(),
                [](nb::handle self, nb::handle log, nb::handle pipeline) { execute_leakage(kind, self, log, pipeline); });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_leakage, "zorq_quorvel.core.pipelines.steps.leakage") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    nb::object bases = nb::make_tuple(m.attr("Step"));
    ClassNs target(m, "TargetLeakageStep",
                   "Assesses target data leakage by looking at whether the features used by the model are highly "
                   "correlated to the target feature.");
    def_leakage_step<target_kind>(target);
    steps::target_leakage_step_class.define(m, target.make_abc(bases));
    ClassNs demographic(m, "DemographicLeakageStep",
                        "Assesses demographic data leakage by looking at whether the features used by the model are "
                        "highly correlated to the demographic (protected) feature.");
    def_leakage_step<demographic_kind>(demographic);
    steps::demographic_leakage_step_class.define(m, demographic.make_abc(bases));
}
