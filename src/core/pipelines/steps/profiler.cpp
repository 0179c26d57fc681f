// Module zorq_quorvel.core.pipelines.steps.profiler: describes every segment
// feature by feature against the whole data, ranks the features of each
// segment by how far they deviate, and stores the profile tables.
#include "core/pipelines/steps/profiler.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_records_support.h"
#include "host/arrays.h"

#include <cmath>

using namespace zq;

namespace {

// An explicit None for the metric also selects numpy.mean, so execute can call the attribute
// without a check. The thresholds are stored as given and converted or compared at run time.
void init_profiler_step(nb::handle self, nb::handle descriptive_metric, nb::handle index_threshold,
                        nb::handle limited_features_threshold, nb::handle group_threshold) {
    nb::setattr(self, "descriptive_metric",
                descriptive_metric.is_none() ? imp("numpy.mean") : nb::borrow(descriptive_metric));
    nb::setattr(self, "index_threshold", index_threshold);
    nb::setattr(self, "limited_features_threshold", limited_features_threshold);
    nb::setattr(self, "group_threshold", group_threshold);
}

// The names serve both as attribute names on the step and as parameter names in the store, so a
// renamed attribute in init_profiler_step must be renamed here too.
void record_profiler_parameters(nb::handle self, nb::handle store) {
    for (const char *parameter : {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"})
        steps::record_parameter(store, "ProfilerStep", parameter, self.attr(parameter));
}

// The entropy tests of one pair: the segment entropy (remembered across pairs
// when it succeeds) and the relative entropy against the whole column. Their
// values are not kept; only the pairs for which they fail are listed.
struct EntropyTracker {
    nb::object last_segment_entropy;  // unset until one succeeded in this run
    nb::list segment_failed, relative_failed;

    // Both tests only ask whether SciPy raises. As long as no segment entropy has succeeded in the
    // run, a failing pair lands in both lists, because there is nothing to divide for the relative
    // test.
    void test_pair(nb::handle label, nb::handle feature, nb::handle segment_values, nb::handle whole_column) {
        nb::handle entropy = imp("scipy.stats.entropy");
        try {
            last_segment_entropy = entropy(segment_values);
        } catch (nb::python_error &) {
            segment_failed.append(nb::make_tuple(label, feature));
        }
        if (!last_segment_entropy.is_valid()) {
            relative_failed.append(nb::make_tuple(label, feature));
            return;
        }
        try {
            // a zero or undefined entropy of the whole column gives NaN or
            // infinity here, as NumPy's scalars do, without its warning
            nb::object errors =
                kw_call(imp("numpy.errstate"), {}, {{"divide", nb::str("ignore")}, {"invalid", nb::str("ignore")}});
            // The quotient is thrown away; what counts is whether forming it raises. Both the
            // entropy call and the division sit inside the block so that the ignored NumPy
            // warnings cover them.
            with_block(errors, [&](nb::handle) { return last_segment_entropy / entropy(whole_column); });
        } catch (nb::python_error &) {
            relative_failed.append(nb::make_tuple(label, feature));
        }
    }
};

// 100 means the segment statistic equals the whole-data one; a whole-data
// statistic of zero is replaced by 0.1 as the divisor.
long long segment_index(double segment_statistic, double whole_statistic) {
    // The substitute divisor avoids a division by zero. With a whole-data value of 0 and a segment
    // value of 0.05 the index is 100 * (1 + 0.05 / 0.1) = 150.
    double divisor = whole_statistic == 0.0 ? 0.1 : whole_statistic;
    // A segment mean of 30 against a whole mean of 20 gives 100 * (1 + 10 / 20) = 150, that is,
    // half as much again as the whole data.
    double index = 100.0 * (1.0 + (segment_statistic - whole_statistic) / divisor);
    // This check has to precede the cast, since converting NaN or infinity to an integer is
    // undefined in C++. An empty segment gets here with numpy.mean, whose result for no values is
    // NaN, and the error then ends the whole step.
    if (!std::isfinite(index)) raise_value_error("The segment index of a statistic that is not a finite number cannot be formed.");
    // Cutting off the fraction moves values toward zero: 120.9 becomes 120, which still lies
    // inside the interval for a threshold of 20.
    return static_cast<long long>(std::trunc(index));
}

// Both bounds belong to the interval. With a threshold of 20, the indexes 80 and 120 are within
// it, 121 is above and 79 below.
const char *comparison_with_average(long long index, double upper, double lower) {
    if (index > upper) return "above_average";
    if (index < lower) return "below_average";
    return "within_avg_interval";
}

// One row per pair of segment and feature, in the order of the masks and the
// feature names: the first eight columns of the profile table.
nb::list profile_rows(nb::handle self, nb::handle data, nb::handle feature_names, nb::handle masks,
                      EntropyTracker &entropies) {
    double index_threshold = nb::cast<double>(nb::float_(self.attr("index_threshold")));
    double upper = 100.0 + index_threshold, lower = 100.0 - index_threshold;
    nb::object metric = self.attr("descriptive_metric");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::list rows;
    for (nb::handle item : masks.attr("items")()) {
        auto [label, mask] = unpack_to<2>(item);
        // The conversion to bool makes the indexing below a row selection. A mask of integer zeros
        // and ones would otherwise be taken as row positions and return rows 0 and 1 repeatedly.
        nb::object row_mask = imp("numpy.asarray")(mask, "bool");
        nb::object volume = imp("numpy.count_nonzero")(row_mask);
        // The column is found by counting along the names, so feature_names must follow the column
        // order of the data; a name out of place would label another column's statistics.
        Py_ssize_t position = 0;
        for (nb::handle feature : feature_names) {
            nb::object whole_column = getitem(data, nb::make_tuple(all_rows, nb::int_(position)));
            nb::object segment_values = getitem(whole_column, row_mask);
            entropies.test_pair(label, feature, segment_values, whole_column);
            nb::object segment_statistic = metric(segment_values);
            nb::object whole_statistic = metric(whole_column);
            long long index = segment_index(nb::cast<double>(nb::float_(segment_statistic)),
                                            nb::cast<double>(nb::float_(whole_statistic)));
            // The tuple order must match the column list in profile_table. The sixth entry is the
            // distance from 100, so the indexes 150 and 50 both give 50 and rank as equally strong
            // deviations.
            rows.append(nb::make_tuple(label, feature, whole_statistic, segment_statistic, nb::int_(index),
                                       nb::int_(std::llabs(index - 100)),
                                       nb::str(comparison_with_average(index, upper, lower)), volume));
            ++position;
        }
    }
    return rows;
}

nb::list string_list(std::initializer_list<const char *> names) {
    nb::list out;
    for (const char *name : names) out.append(nb::str(name));
    return out;
}

// The profile rows with their ranks, each segment's bias-metric difference and
// the limited-features mark, sorted by segment and rank, largest first.
nb::object profile_table(nb::handle self, nb::handle rows, nb::handle bias_metrics) {
    nb::object frame = kw_call(imp("pandas.DataFrame"), {rows},
                               {{"columns", string_list({"segment", "feature_name", "feature_all_statistic",
                                                         "feature_segment_statistic", "feature_segment_index",
                                                         "feature_index_ranking", "comparison_with_average",
                                                         "group_volume"})}});
    // Rank 1 is the largest deviation of a segment, and ties share the mean rank: deviations of
    // 50, 20 and 20 get the ranks 1, 2.5 and 2.5.
    frame["rank_index"] = kw_call(frame.attr("groupby")("segment")["feature_index_ranking"].attr("rank"), {},
                                  {{"ascending", nb::bool_(false)}});
    // With this orientation the keys of the map become the row index and the columns are numbered,
    // which is why the rename below looks for the integer 0 and not for text.
    nb::object differences = kw_call(imp("pandas.DataFrame").attr("from_dict"), {bias_metrics}, {{"orient", nb::str("index")}});
    differences["segment"] = differences.attr("index");
    // The outer join keeps segments known to one side only. A segment without a metric gets NaN as
    // its difference; one without profile rows gets NaN as its group_volume, and
    // execute_profiler's volume filter then drops it.
    nb::object merged = kw_call(frame.attr("merge"), {differences},
                                {{"how", nb::str("outer")}, {"left_on", nb::str("segment")}, {"right_on", nb::str("segment")}});
    nb::dict renamed;
    renamed[nb::int_(0)] = nb::str("equal_opp_diff");
    merged = kw_call(merged.attr("rename"), {}, {{"columns", renamed}});
    // A NaN difference compares as false, so a segment without a metric is marked no_issue.
    nb::object above = merged["equal_opp_diff"].attr("__gt__")(self.attr("limited_features_threshold"));
    set_frame_column(merged, nb::str("limited_features_issue"), imp("numpy.where")(above, "limited_features_issue", "no_issue"));
    return kw_call(merged.attr("sort_values"), {string_list({"segment", "rank_index"})}, {{"ascending", nb::bool_(false)}});
}

void execute_profiler(nb::handle self, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    record_profiler_parameters(self, store);
    nb::object dataset = store.attr("dataset");
    // Without training rows the validation features are profiled instead. The masks in the store
    // must have one entry per row of the split chosen here, or the selection in profile_rows
    // fails.
    bool has_training = py_gt(dataset.attr("number_of_training_samples"), nb::int_(0));
    nb::object data = arrays::plain_numpy(dataset.attr(has_training ? "features_training" : "features_validation"));
    nb::object feature_names = dataset.attr("feature_names");
    nb::object masks = store.attr("segment_masks");
    nb::object bias_metrics = store.attr("segment_bias_metrics");

    // A new tracker for each run keeps a remembered entropy and the failure lists from carrying
    // over into the next one.
    EntropyTracker entropies;
    nb::list rows = profile_rows(self, data, feature_names, masks, entropies);
    nb::object table = profile_table(self, rows, bias_metrics);
    // The bound is inclusive: with a threshold of 1000, a segment of 1000 rows stays and one of
    // 999 goes. Small segments are still computed before this, so a failure in one of them stops
    // the step all the same.
    nb::object clean = getitem(table, table["group_volume"].attr("__ge__")(self.attr("group_threshold")));
    nb::object profiler_json = kw_call(clean.attr("to_json"), {}, {{"orient", nb::str("split")}});
    // head(5) takes the first rows of each group as they stand, so the table, which profile_table
    // leaves largest first, must be turned round to put rank 1 on top. A segment with fewer than
    // five features gives fewer rows.
    nb::object top5 = kw_call(clean.attr("sort_values"), {string_list({"segment", "rank_index"})}, {{"ascending", nb::bool_(true)}})
                          .attr("groupby")("segment").attr("head")(5);
    nb::object top5_view = getitem(top5, string_list({"segment", "feature_name", "feature_segment_statistic",
                                                      "feature_segment_index", "comparison_with_average", "group_volume"}));
    // The JSON text is made from the full top-five table, so it carries columns such as the ranks
    // that the stored view leaves out.
    nb::object top5_json = kw_call(top5.attr("to_json"), {}, {{"orient", nb::str("records")}});

    // Results are written once everything has been computed, so an error above leaves no
    // half-finished set of tables; the parameters have been recorded by then.
    nb::setattr(store, "profiler_dataframe_clean", clean);
    nb::setattr(store, "profiler_dataframe_top5", top5_view);
    if (truthy(profiler_json)) nb::setattr(store, "profiler_json", profiler_json);
    if (truthy(top5_json)) nb::setattr(store, "profiler_json_top5", top5_json);
    // The failure lists are set only when they have entries, so code that reads them must allow
    // for a missing attribute.
    if (nb::len(entropies.segment_failed)) nb::setattr(store, "entropy_segment_failed", entropies.segment_failed);
    if (nb::len(entropies.relative_failed)) nb::setattr(store, "relative_entropy_segment_failed", entropies.relative_failed);
}

// ------------------------------------------------------------ binding

void def_profiler_step(ClassNs &step) {
    // The defaults are evaluated while the module is being set up, so NumPy is imported at that
    // point and not at the first run.
    step.method("__init__",
                Sig().self().a("descriptive_metric", nb::borrow(imp("numpy.mean"))).a("index_threshold", nb::int_(20))
                    .a("limited_features_threshold", nb::float_(0.2)).a("group_threshold", nb::int_(1000)),
                &init_profiler_step);
    step.method("execute", steps::strict_execute_signature(),
                [](nb::handle self, nb::handle, nb::handle pipeline) { execute_profiler(self, pipeline); });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_profiler, "zorq_quorvel.core.pipelines.steps.profiler") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    ClassNs profiler(m, "ProfilerStep", "Profile every segment feature by feature against the whole data.");
    def_profiler_step(profiler);
    steps::profiler_step_class.define(m, profiler.make_abc(nb::make_tuple(m.attr("Step"))));
}
