// Module zorq_quorvel.engine.rca.data_diff.detailed_comparison_logic: judges
// the differences of every chain step, metric by metric.
//
// Moments are re-tested on the child and parent frames (Welch's t-test,
// Bartlett's test and normal z-tests of skewness and kurtosis); the other
// metrics are judged by thresholds on the differences the chain run stored.
// Significance flags are the integers 1 and 0 and thresholds are strict.
#include "host/host.h"

#include <cmath>
#include <string>

using namespace zq;

namespace {

// Turns the raw differences of a chain run into decisions nested by chain, step and metric. The
// constructor stores the run under chain_results; make_decisions walks it, bundles the thresholds
// and passes each step record down to one evaluation per metric. Moments are computed again from
// the frames the child and parent states carry, while the other metrics are judged on the stored
// difference itself. An evaluation returns a pair, whether it triggered and the list of details
// behind that. The decision code calls the evaluations as C++ functions, so replacing one on the
// Python class does not change what make_decisions does.
nb::object nan() { return nb::float_(NAN); }

// Works for frames and series alike: pandas reports empty as soon as one axis has length 0, so a
// frame with columns but no rows counts as empty.
bool is_empty(nb::handle frame) { return truthy(frame.attr("empty")); }

// Goes through Python's float(), so NumPy scalars and Python integers are accepted too; a value
// float() refuses raises.
double as_double(nb::handle value) { return nb::cast<double>(imp("builtins.float")(value)); }

nb::tuple not_triggered() { return nb::make_tuple(false, nb::list()); }

// One dict per row, in row order. The index is not part of the dicts, so a caller that needs its
// labels has to add them itself.
nb::object records(nb::handle frame) { return kw_call(frame.attr("to_dict"), {}, {{"orient", nb::str("records")}}); }

// A NaN p-value compares false and gives 0, so a test without a result is never significant. With
// alpha 0.1, a p-value of 0.1 gives 0 and 0.099 gives 1.
int flag(double p_value, double alpha) { return p_value < alpha ? 1 : 0; }

// A value with columns is passed on as the same object, not a copy; a series, for instance, is
// wrapped into a frame.
nb::object as_frame(nb::handle value) {
    if (nb::hasattr(value, "columns")) return nb::borrow(value);
    return imp("pandas.DataFrame")(value);
}

// None, an empty name and a column the frame lacks all leave the frame as it is; the membership
// check matters because drop raises on an unknown label. drop returns a new frame, so the caller's
// frame keeps its column.
nb::object without_column(nb::handle frame, nb::handle column) {
    if (column.is_none() || !truthy(column) || !py_contains(frame.attr("columns"), column)) return nb::borrow(frame);
    nb::list columns;
    columns.append(column);
    return kw_call(frame.attr("drop"), {}, {{"columns", columns}});
}

// Returns a Python set, so that the names of two frames can be intersected. Boolean and text
// columns are not numpy.number and are left out.
nb::object numeric_names(nb::handle frame) {
    nb::list include;
    include.append(imp("numpy.number"));
    return nb::set(kw_call(frame.attr("select_dtypes"), {}, {{"include", include}}).attr("columns"));
}

// ------------------------------------------------------------ moment significance

const char *kMomentColumns[] = {"mean", "var", "skew", "kurt"};

// Writes the same five keys per moment as put_moment, so tested and untested features share one
// set of columns. The flag is 0 and not NaN, so these rows never pass a comparison with 1.
void put_untested_row(nb::dict &row) {
    for (const char *moment : kMomentColumns) {
        std::string name(moment);
        row[(name + "_child").c_str()] = nan();
        row[(name + "_parent").c_str()] = nan();
        row[(name + "_diff").c_str()] = nan();
        row[(name + "_p_value").c_str()] = nan();
        row[(name + "_significant").c_str()] = 0;
    }
}

// The difference is child minus parent: a mean of 5 against a parent mean of 3 is stored as 2.
void put_moment(nb::dict &row, const char *moment, double child, double parent, double p_value, double alpha) {
    std::string name(moment);
    row[(name + "_child").c_str()] = child;
    row[(name + "_parent").c_str()] = parent;
    row[(name + "_diff").c_str()] = child - parent;
    row[(name + "_p_value").c_str()] = p_value;
    row[(name + "_significant").c_str()] = flag(p_value, alpha);
}

// Two-sided normal p-value of the difference of a shape statistic whose
// standard error is sqrt(weight / n_child + weight / n_parent).
double shape_p_value(double difference, double weight, double n_child, double n_parent) {
    // With 100 values on each side and weight 6 the standard error is sqrt(0.06 + 0.06), about
    // 0.346; a difference of 0.7 then gives z of about 2.02 and a p-value of about 0.043.
    double z = difference / std::sqrt(weight / n_child + weight / n_parent);
    // A statistic that could not be computed arrives as NaN; it stays NaN here and becomes flag 0
    // in put_moment.
    if (std::isnan(z)) return NAN;
    // Doubling the upper tail of |z| makes the test two-sided, so the sign of the difference does
    // not matter. sf stays accurate in the far tail, where 1 - cdf would round to 0.
    return 2.0 * as_double(imp("scipy.stats.norm").attr("sf")(std::fabs(z)));
}

// scipy.stats.skew(values, bias=False)
double skewness(nb::handle values) {
    return as_double(kw_call(imp("scipy.stats.skew"), {values}, {{"bias", nb::bool_(false)}}));
}

// scipy.stats.kurtosis(values, fisher=True, bias=False)
double kurtosis(nb::handle values) {
    // Fisher's definition puts a normal distribution at 0. The same definition must be used for
    // child and parent, since the two results are subtracted.
    return as_double(
        kw_call(imp("scipy.stats.kurtosis"), {values}, {{"fisher", nb::bool_(true)}, {"bias", nb::bool_(false)}}));
}

// Builds the table row of one feature. Both series are expected without missing values: their
// lengths serve as the sample sizes, and the skewness and kurtosis calls set no NaN handling.
nb::dict significance_row(nb::handle feature, nb::handle child_values, nb::handle parent_values, double alpha) {
    nb::dict row;
    row["feature"] = feature;
    double n_child = double(py_len(child_values)), n_parent = double(py_len(parent_values));
    // One value has no sample variance, as the divisor n - 1 would be 0. A feature with 1 child
    // value and 500 parent values is therefore listed but untested.
    if (n_child < 2 || n_parent < 2) {
        put_untested_row(row);
        return row;
    }
    // equal_var=False selects Welch's test, which does not assume equal variances. Item 1 of the
    // result is the p-value, item 0 the statistic.
    double mean_p = as_double(getitem(kw_call(imp("scipy.stats.ttest_ind"), {child_values, parent_values},
                                              {{"equal_var", nb::bool_(false)}, {"nan_policy", nb::str("omit")}}), 1));
    put_moment(row, "mean", as_double(child_values.attr("mean")()), as_double(parent_values.attr("mean")()), mean_p, alpha);
    double var_p = as_double(getitem(imp("scipy.stats.bartlett")(child_values, parent_values), 1));
    // ddof=1 divides by n - 1: the values 1 and 3 give a variance of 2, not 1. It is passed
    // explicitly because NumPy's own default is 0.
    double var_child = as_double(kw_call(child_values.attr("var"), {}, {{"ddof", nb::int_(1)}}));
    double var_parent = as_double(kw_call(parent_values.attr("var"), {}, {{"ddof", nb::int_(1)}}));
    put_moment(row, "var", var_child, var_parent, var_p, alpha);
    double skew_child = skewness(child_values), skew_parent = skewness(parent_values);
    // 6/n is the large-sample variance of skewness under normality, hence the weight 6.
    put_moment(row, "skew", skew_child, skew_parent, shape_p_value(skew_child - skew_parent, 6.0, n_child, n_parent), alpha);
    double kurt_child = kurtosis(child_values);
    double kurt_parent = kurtosis(parent_values);
    // The matching variance of kurtosis is 24/n, so its standard error is twice that of skewness
    // for the same sample sizes.
    put_moment(row, "kurt", kurt_child, kurt_parent, shape_p_value(kurt_child - kurt_parent, 24.0, n_child, n_parent), alpha);
    return row;
}

// Tests the features that are numeric in both frames, one row each. Without a shared feature the
// result is an empty frame, which evaluate_moments reports as not triggered.
nb::object moments_significance(nb::handle self, nb::handle df_child, nb::handle df_parent, nb::handle exclude_col,
                                nb::handle alpha) {
    (void)self;
    nb::object child = without_column(as_frame(df_child), exclude_col);
    nb::object parent = without_column(as_frame(df_parent), exclude_col);
    // Matching is by name and type together: a column that is numeric in the child but text in the
    // parent is not compared.
    nb::object shared = numeric_names(child).attr("intersection")(numeric_names(parent));
    double level = as_double(alpha);
    nb::list rows;
    // A set has no dependable order; sorting gives the same row order on each run.
    for (nb::handle feature : imp("builtins.sorted")(shared)) {
        // Missing values are dropped per feature and per side, so sample sizes can differ from row
        // to row and a gap in one feature costs the others nothing.
        nb::object child_values = getitem(child, feature).attr("dropna")();
        nb::object parent_values = getitem(parent, feature).attr("dropna")();
        rows.append(significance_row(feature, child_values, parent_values, level));
    }
    return imp("pandas.DataFrame")(rows);
}

// ------------------------------------------------------------ evaluations

bool any_equal_one(nb::handle frame, const char *column) {
    return truthy(getitem(frame, nb::str(column)).attr("__eq__")(1).attr("any")());
}

// An element-wise mask, not a single boolean; it can be combined with other masks and used to
// select rows.
nb::object ones(nb::handle frame, const char *column) { return getitem(frame, nb::str(column)).attr("__eq__")(1); }

// A variance change alone does not trigger: only mean, skewness and kurtosis.
nb::tuple evaluate_moments(nb::handle self, nb::handle diff_df) {
    (void)self;
    if (is_empty(diff_df)) return not_triggered();
    // Moves the index into a column, so the row labels survive the conversion to records. For a
    // table from moments_significance each detail therefore also has an entry named index.
    nb::object frame = diff_df.attr("reset_index")();
    bool triggered = any_equal_one(frame, "mean_significant") || any_equal_one(frame, "skew_significant") ||
                     any_equal_one(frame, "kurt_significant");
    // The mask uses the same three flags as triggered and must stay in step with them, or a
    // trigger could come without details. A row whose only flag is var_significant is left out.
    nb::object mask = ones(frame, "mean_significant").attr("__or__")(ones(frame, "skew_significant")).attr("__or__")(ones(frame, "kurt_significant"));
    return nb::make_tuple(triggered, records(getitem(frame, mask)));
}

// Expects a series labelled by feature. The size of the change counts, not its direction: at
// threshold 0.05 a difference of -0.08 triggers and 0.05 does not. The detail keeps the signed
// value, and NaN is never selected.
nb::tuple evaluate_mi(nb::handle self, nb::handle diff_series, nb::handle threshold) {
    (void)self;
    if (is_empty(diff_series)) return not_triggered();
    nb::object mask = diff_series.attr("abs")().attr("__gt__")(threshold);
    nb::list details;
    for (nb::handle item : getitem(diff_series, mask).attr("items")()) {
        auto [feature, mi_diff] = unpack_to<2>(item);
        nb::dict detail;
        detail["feature"] = feature;
        detail["mi_diff"] = mi_diff;
        details.append(detail);
    }
    return nb::make_tuple(truthy(mask.attr("any")()), details);
}

// Pairs of the strict upper triangle whose absolute difference exceeds the
// threshold, in row-major order.
nb::tuple evaluate_corr(nb::handle self, nb::handle diff_df, nb::handle threshold) {
    (void)self;
    if (is_empty(diff_df)) return not_triggered();
    nb::object index = diff_df.attr("index"), labels = diff_df.attr("columns");
    nb::list rows{nb::handle(index)}, columns{nb::handle(labels)};
    double limit = as_double(threshold);
    nb::list details;
    // Starting at row + 1 skips the diagonal and the mirrored half: labels a, b, c give (a, b),
    // (a, c) and (b, c). This relies on rows and columns listing the features in the same order.
    for (size_t row = 0; row < rows.size(); ++row) {
        for (size_t column = row + 1; column < columns.size(); ++column) {
            // The lookup is by label, so labels must be unique for it to yield a single number.
            nb::object value = getitem(diff_df.attr("at"), nb::make_tuple(rows[row], columns[column]));
            if (truthy(imp("pandas.isna")(value)) || !(std::fabs(as_double(value)) > limit)) continue;
            nb::dict detail;
            detail["feature_pair"] = nb::make_tuple(rows[row], columns[column]);
            detail["corr_diff"] = value;
            details.append(detail);
        }
    }
    return nb::make_tuple(py_len(details) > 0, details);
}

nb::tuple evaluate_cv(nb::handle self, nb::handle cv_df) {
    (void)self;
    // A frame without the flag column counts as not triggered instead of raising. No threshold is
    // taken here, because the flags in the frame already carry the judgement.
    if (is_empty(cv_df) || !py_contains(cv_df.attr("columns"), nb::str("significant_10"))) return not_triggered();
    nb::object mask = ones(cv_df, "significant_10");
    return nb::make_tuple(truthy(mask.attr("any")()), records(getitem(cv_df, mask)));
}

// Rows whose p-value is below the threshold, each led by its feature (the
// frame's index label).
nb::tuple evaluate_target_corr(nb::handle self, nb::handle df, nb::handle threshold) {
    (void)self;
    if (is_empty(df) || !py_contains(df.attr("columns"), nb::str("p_value"))) return not_triggered();
    // This column holds p-values, so smaller means stronger and the comparison runs the other way
    // from evaluate_mi and evaluate_corr. NaN again selects nothing.
    nb::object mask = getitem(df, nb::str("p_value")).attr("__lt__")(threshold);
    nb::object selected = getitem(df, mask);
    nb::list details;
    // The records lack the index, which holds the feature names here; zip joins the two again and
    // works because both come from selected in the same order.
    for (nb::handle pair : imp("builtins.zip")(selected.attr("index"), records(selected))) {
        nb::dict detail;
        detail["feature"] = pair[0];
        // Runs after the label is set, so a column named feature in the frame would replace it.
        detail.update(pair[1]);
        details.append(detail);
    }
    return nb::make_tuple(truthy(mask.attr("any")()), details);
}

// ------------------------------------------------------------ decisions

struct Thresholds {
    // moments and target_corr are limits for p-values, mi and corr for absolute differences. corr
    // also serves corr_det and corr_avg.
    nb::object moments, corr, mi, target_corr;
};

// A state that is None or has no value yields an empty frame. The moments then have no shared
// feature, and the metric ends as evaluated with the message OK.
nb::object captured_frame(nb::handle state) {
    if (state.is_none() || !nb::hasattr(state, "value")) return imp("pandas.DataFrame")();
    return state.attr("value");
}

nb::tuple threshold_on_number(const char *key, nb::handle value, nb::handle threshold) {
    double number = as_double(value);
    // The negated comparison also catches NaN, which does not trigger. With threshold 0.1,
    // corr_det of -0.3 gives true and one detail holding -0.3.
    if (!(std::fabs(number) > as_double(threshold))) return not_triggered();
    nb::dict detail;
    detail[key] = value;
    nb::list details;
    details.append(detail);
    return nb::make_tuple(true, details);
}

// When evaluated is false, message is null and outcome only a filler. Otherwise message is the
// text for a triggered result and points to a string literal, so nothing has to free it.
struct Evaluation {
    bool evaluated;
    nb::object outcome;
    const char *message;
};

// The dispatch table: the evaluation that applies to the metric and to the
// kind of its raw difference, or none.
Evaluation evaluate_metric(nb::handle self, const std::string &metric, nb::handle raw, nb::handle child,
                           nb::handle parent, const Thresholds &thresholds) {
    bool frame = zq::isinstance(raw, imp("pandas.DataFrame"));
    bool series = zq::isinstance(raw, imp("pandas.Series"));
    // Accepts Python floats and their subclasses, numpy.float64 among them. An integer does not
    // match, so such a corr_det is reported as not evaluated.
    bool number = nb::isinstance<nb::float_>(raw);
    if (metric == "moments" && frame) {
        // The stored difference only selects this branch; its contents are not read. The column
        // target is always excluded here.
        nb::object table = moments_significance(self, captured_frame(child), captured_frame(parent), nb::str("target"),
                                                thresholds.moments);
        return {true, evaluate_moments(self, table), "Significant difference in moments"};
    }
    if (metric == "mi" && series) return {true, evaluate_mi(self, raw, thresholds.mi), "Significant difference in MI"};
    if (metric == "corr" && frame)
        return {true, evaluate_corr(self, raw, thresholds.corr), "Significant difference in correlation"};
    if (metric == "corr_det" && number)
        return {true, threshold_on_number("corr_det", raw, thresholds.corr), "Significant difference in correlation determinant"};
    if (metric == "corr_avg" && number)
        return {true, threshold_on_number("corr_avg", raw, thresholds.corr), "Significant average difference in correlation"};
    if (metric == "cv" && frame) return {true, evaluate_cv(self, raw), "Significant difference in CV"};
    if (metric == "target_corr" && frame)
        return {true, evaluate_target_corr(self, raw, thresholds.target_corr),
                "Significant change in target-feature correlation"};
    // Reached by an unknown metric and by a known one whose difference has another type, such as
    // None.
    return {false, not_triggered(), nullptr};
}

// The result stays empty unless the metric triggered. Attributes the state lacks are left out
// rather than set to None, so readers must not count on any key.
nb::dict state_metadata(nb::handle state, bool triggered) {
    nb::dict metadata;
    if (!triggered || state.is_none()) return metadata;
    if (nb::hasattr(state, "state_id")) metadata["uuid"] = imp("builtins.str")(state.attr("state_id"));
    if (nb::hasattr(state, "line_no")) metadata["line_no"] = state.attr("line_no");
    if (nb::hasattr(state, "state_name")) metadata["state_name"] = state.attr("state_name");
    return metadata;
}

nb::dict metric_decision(nb::handle self, nb::handle metric, nb::handle raw, nb::handle child, nb::handle parent,
                         const Thresholds &thresholds) {
    // A key that is not a string becomes an empty name, which matches no metric; the message still
    // shows the original key.
    std::string name = nb::isinstance<nb::str>(metric) ? nb::cast<std::string>(metric) : std::string();
    Evaluation evaluation = evaluate_metric(self, name, raw, child, parent, thresholds);
    bool triggered = evaluation.evaluated && truthy(evaluation.outcome[0]);
    nb::dict decision;
    decision["triggered"] = triggered;
    if (!evaluation.evaluated)
        decision["message"] = nb::str(("Metric " + str(metric) + " not evaluated").c_str());
    else
        decision["message"] = triggered ? evaluation.message : "OK";
    // Both branches are converted to nb::object because the conditional operator needs a common
    // type.
    decision["triggered_features"] = triggered ? nb::object(evaluation.outcome[1]) : nb::object(nb::list());
    decision["child_metadata"] = state_metadata(child, triggered);
    decision["parent_metadata"] = state_metadata(parent, triggered);
    return decision;
}

nb::dict step_decision(nb::handle self, nb::handle record, const Thresholds &thresholds) {
    nb::dict decision;
    // A record with info carries no comparison: the note is passed on alone, so a step's result
    // holds either info or decisions, never both.
    if (py_contains(record, nb::str("info"))) {
        decision["info"] = getitem(record, nb::str("info"));
        return decision;
    }
    nb::object child = record.attr("get")("child_state"), parent = record.attr("get")("parent_state");
    nb::dict metrics;
    // A step without diffs yields an empty decisions dict.
    for (nb::handle item : record.attr("get")("diffs", nb::dict()).attr("items")()) {
        auto [metric, difference] = unpack_to<2>(item);
        metrics[metric] = metric_decision(self, metric, difference, child, parent, thresholds);
    }
    decision["decisions"] = metrics;
    return decision;
}

// Keeps the chain names and step indices of chain_results as keys, so a decision can be matched to
// its raw difference. The input records are only read.
nb::dict make_decisions(nb::handle self, nb::handle moments_threshold, nb::handle corr_threshold,
                        nb::handle mi_threshold, nb::handle target_corr_threshold) {
    Thresholds thresholds{nb::borrow(moments_threshold), nb::borrow(corr_threshold), nb::borrow(mi_threshold),
                          nb::borrow(target_corr_threshold)};
    nb::dict decisions;
    for (nb::handle chain : self.attr("chain_results").attr("items")()) {
        auto [chain_name, chain_steps] = unpack_to<2>(chain);
        nb::dict steps;
        for (nb::handle step : chain_steps.attr("items")()) {
            auto [step_index, step_record] = unpack_to<2>(step);
            steps[step_index] = step_decision(self, step_record, thresholds);
        }
        decisions[chain_name] = steps;
    }
    return decisions;
}

// Keeps a reference, not a copy, so later changes to the dict show up in the next make_decisions
// call.
void init_logic(nb::handle self, nb::handle chain_results) { self.attr("chain_results") = chain_results; }

// ------------------------------------------------------------ binding

const char *kFrame = "pd.DataFrame";
const char *kEvaluation = "Tuple[bool, List[Dict[str, Any]]]";

void def_significance(ClassNs &ns) {
    ns.method("__init__", Sig().self().at("chain_results", "Dict[str, Any]"), &init_logic);
    ns.method("diff_moments_significance",
              Sig().self().a("df_child").a("df_parent").at("exclude_col", "Optional[str]", nb::str("target"))
                  .at("alpha", "float", nb::float_(0.1)).returns(kFrame), &moments_significance,
              "Tests the mean, variance, skewness and kurtosis of every shared numeric feature.");
}

void def_evaluations(ClassNs &ns) {
    ns.method("evaluate_moments", Sig().self().at("diff_df", kFrame).returns(kEvaluation), &evaluate_moments);
    ns.method("evaluate_mi", Sig().self().at("diff_series", "pd.Series").at("threshold", "float").returns(kEvaluation),
              &evaluate_mi);
    ns.method("evaluate_corr", Sig().self().at("diff_df", kFrame).at("threshold", "float").returns(kEvaluation),
              &evaluate_corr);
    ns.method("evaluate_cv", Sig().self().at("cv_df", kFrame).returns(kEvaluation), &evaluate_cv);
    ns.method("evaluate_target_corr", Sig().self().at("df", kFrame).at("threshold", "float").returns(kEvaluation),
              &evaluate_target_corr);
}

// The first and last defaults are significance levels for p-values, the middle two are limits on
// absolute differences, so they cannot be compared with one another.
void def_decisions(ClassNs &ns) {
    ns.method("make_decisions",
              Sig().self().at("moments_threshold", "float", nb::float_(0.1)).at("corr_threshold", "float", nb::float_(0.1))
                  .at("mi_threshold", "float", nb::float_(0.05)).at("target_corr_threshold", "float", nb::float_(0.05))
                  .returns("Dict[str, Any]"), &make_decisions,
              "Judges every metric of every chain step.");
}

}  // namespace

ZQ_MODULE(init_engine_rca_data_diff_detailed_comparison_logic, "zorq_quorvel.engine.rca.data_diff.detailed_comparison_logic") {
    m.attr("logger") = logger("zorq_quorvel.engine.rca.data_diff.detailed_comparison_logic");
    // Methods are collected in ns first; make is called once all three groups have been added.
    ClassNs ns(m, "DetailedComparisonLogic", "Judges the differences of each lineage chain step.");
    def_significance(ns);
    def_evaluations(ns);
    def_decisions(ns);
    m.attr("DetailedComparisonLogic") = ns.make();
}
