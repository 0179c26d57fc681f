// Module zorq_quorvel.engine.rca.data_diff.data_differential: statistics that
// describe one data frame feature by feature and compare a child frame with
// its parent along a lineage chain.
//
// Every signed difference is the child's value minus the parent's. The work
// is done by pandas, NumPy, SciPy and scikit-learn calls, one per feature and
// statistic; degenerate data gives empty results or NaN, never an error of
// our own. The operations are static and reach each other through the class
// (data_diff::operation), so one replaced on the class is honoured by the others.
#include "engine/rca/data_diff/data_differential.h"
#include "host/host.h"

#include <cmath>
#include <string>
#include <vector>

using namespace zq;

namespace {

// Computes feature statistics of data frames: moments, mutual information, correlation structure,
// coefficients of variation and correlations with a target. The calc operations describe one
// frame, apart from the average correlation distance, which takes two. The moment, mutual
// information and correlation matrix differences run the matching calc operation on child and
// parent and align the results on the union of their features. The two significance tests instead
// read the frames directly and cover features that both have. No state is kept between calls.
const char *kMoments[] = {"mean", "var", "skew", "kurt"};

nb::object nan() { return nb::float_(NAN); }

// This frame has no columns either, so a caller should test whether it is empty before asking for
// a column by name.
nb::object empty_frame() { return imp("pandas.DataFrame")(); }

// The dtype is stated so that an empty result holds floats, as a computed one does.
nb::object empty_series(const char *name) {
    return kw_call(imp("pandas.Series"), {}, {{"dtype", nb::str("float64")}, {"name", nb::str(name)}});
}

bool is_empty(nb::handle frame) { return truthy(frame.attr("empty")); }

bool is_missing(nb::handle value) { return truthy(imp("pandas.isna")(value)); }

// Going through Python's float accepts NumPy scalars as well as Python numbers.
double as_double(nb::handle value) { return nb::cast<double>(imp("builtins.float")(value)); }

// Labels of the numeric columns, in column order.
nb::list numeric_features(nb::handle frame) {
    nb::list include;
    // numpy.number takes in integers and floats; boolean, text and datetime columns do not belong
    // to it and are left out.
    include.append(imp("numpy.number"));
    nb::object columns = kw_call(frame.attr("select_dtypes"), {}, {{"include", include}}).attr("columns");
    return nb::list(nb::handle(columns));
}

nb::list without(nb::list features, nb::handle exclude_col) {
    // The membership test is needed because list.remove raises ValueError for a value that is not
    // there. The list is changed in place, which is harmless to callers here because
    // numeric_features builds a new one for each call.
    if (!exclude_col.is_none() && truthy(exclude_col) && py_contains(features, exclude_col))
        features.attr("remove")(exclude_col);
    return features;
}

// The column's non-missing values as a NumPy array.
nb::object present_values(nb::handle frame, nb::handle feature) {
    // Missing values are dropped per feature, so two features of one frame can rest on different
    // numbers of rows.
    return getitem(frame, feature).attr("dropna")().attr("to_numpy")();
}

nb::object two_sided_normal_p(double z) {
    // sf is the upper tail of the normal distribution and keeps its precision for large z, where 1
    // minus the cumulative value would round to 0. Taking the absolute value makes the sign
    // irrelevant: z = 1.96 and z = -1.96 both give about 0.05.
    return nb::float_(2.0 * as_double(imp("scipy.stats.norm").attr("sf")(std::fabs(z))));
}

// ------------------------------------------------------------ moments

nb::list moment_row(nb::handle feature, nb::handle values) {
    nb::list row;
    row.append(feature);
    Py_ssize_t count = py_len(values);
    // The sample variance divides by n - 1 and so needs two values. For 1, 2, 3, 4 the mean is 2.5
    // and the variance 5 / 3, about 1.67.
    if (count > 1) {
        row.append(imp("numpy.mean")(values));
        row.append(kw_call(imp("numpy.var"), {values}, {{"ddof", nb::int_(1)}}));
        row.append(kw_call(imp("scipy.stats.skew"), {values}, {{"bias", nb::bool_(false)}}));
        // With fisher off, a normal distribution scores 3 rather than 0.
        row.append(kw_call(imp("scipy.stats.kurtosis"), {values}, {{"fisher", nb::bool_(false)}, {"bias", nb::bool_(false)}}));
    } else {
        // A single value has a mean but no spread or shape, and no value at all gives NaN for the
        // mean too. The row always gets five cells, which the column list in calc_moments relies
        // on.
        row.append(count == 1 ? nb::object(imp("builtins.float")(getitem(values, 0))) : nan());
        for (int missing = 0; missing < 3; ++missing) row.append(nan());
    }
    return row;
}

nb::object calc_moments(nb::handle df, nb::handle exclude_col) {
    // pandas calls a frame empty when either axis has length 0, so a frame with columns but no
    // rows ends here as well.
    if (is_empty(df)) return empty_frame();
    nb::list rows;
    for (nb::handle feature : without(numeric_features(df), exclude_col)) rows.append(moment_row(feature, present_values(df, feature)));
    nb::list columns;
    columns.append("feature");
    for (const char *moment : kMoments) columns.append(moment);
    // Naming the columns keeps set_index working when there are no rows, for instance for a frame
    // that holds nothing but text columns.
    nb::object frame = kw_call(imp("pandas.DataFrame"), {rows}, {{"columns", columns}});
    return frame.attr("set_index")("feature");
}

// The frame's value at (feature, moment), or NaN when the feature is absent.
nb::object moment_of(nb::handle moments, nb::handle feature, const char *moment) {
    // Looking up an absent label through `at` would raise KeyError.
    if (!py_contains(moments.attr("index"), feature)) return nan();
    return getitem(moments.attr("at"), nb::make_tuple(feature, moment));
}

nb::object diff_moments(nb::handle df_child, nb::handle df_parent, nb::handle exclude_col) {
    nb::object child = data_diff::operation("calc_moments")(df_child, exclude_col);
    nb::object parent = data_diff::operation("calc_moments")(df_parent, exclude_col);
    nb::list rows;
    // The union keeps a feature that just one frame has; its four differences are then NaN instead
    // of the rows being absent. Each feature gives four rows: a mean of 5 in the child and 3 in
    // the parent is stored as 2 under (feature, "mean").
    for (nb::handle feature : child.attr("index").attr("union")(parent.attr("index"))) {
        for (const char *moment : kMoments) {
            nb::object child_value = moment_of(child, feature, moment), parent_value = moment_of(parent, feature, moment);
            bool both = !is_missing(child_value) && !is_missing(parent_value);
            rows.append(nb::make_tuple(feature, moment, both ? nb::object(child_value - parent_value) : nan()));
        }
    }
    nb::list columns;
    for (const char *name : {"feature", "moment", "diff"}) columns.append(name);
    nb::list index;
    index.append("feature");
    index.append("moment");
    return kw_call(imp("pandas.DataFrame"), {rows}, {{"columns", columns}}).attr("set_index")(index);
}

// ------------------------------------------------------------ mutual information

// Mutual information of every numeric feature with the label. Text and other
// non-numeric columns are no input of the estimators: one such column in a
// frame of a chain would otherwise end the whole chain's analysis.
nb::object calc_mi(nb::handle df, nb::handle label_col, nb::handle discrete_features) {
    // A frame without the label column gives an empty series rather than a KeyError, and diff_mi
    // then counts that frame's features as 0.
    if (is_empty(df) || !py_contains(df.attr("columns"), label_col)) return empty_series("MI");
    nb::list dropped;
    // The label must leave the inputs, or it would be scored against itself.
    dropped.append(label_col);
    nb::object others = kw_call(df.attr("drop"), {}, {{"columns", dropped}, {"errors", nb::str("ignore")}});
    nb::object features = getitem(others, numeric_features(others));
    // The estimators reject an input without columns, so this case has to return before they are
    // called.
    if (py_len(features.attr("columns")) == 0) return empty_series("MI");
    nb::object label = getitem(df, label_col);
    nb::object estimates;
    // The dtype decides, not the number of distinct values: a numeric 0/1 label, and a boolean one
    // too, goes to the regression estimator. Other labels are cast to int for the classifier, so
    // they must be convertible, such as the texts "0" and "1".
    if (truthy(imp("pandas.api.types.is_numeric_dtype")(label))) {
        // The estimators add random noise to continuous features. The fixed seed makes results
        // repeatable, so two identical frames differ by 0 rather than by noise.
        estimates = kw_call(imp("sklearn.feature_selection.mutual_info_regression"), {features, label},
                            {{"discrete_features", discrete_features}, {"random_state", nb::int_(0)}});
    } else {
        estimates = kw_call(imp("sklearn.feature_selection.mutual_info_classif"),
                            {features, label.attr("astype")(imp("builtins.int"))},
                            {{"discrete_features", discrete_features}, {"random_state", nb::int_(0)}});
    }
    // The estimators return a bare array in column order; the index ties each value back to its
    // feature.
    return kw_call(imp("pandas.Series"), {estimates}, {{"index", features.attr("columns")}, {"name", nb::str("MI")}});
}

nb::object diff_mi(nb::handle df_child, nb::handle df_parent, nb::handle label_col) {
    nb::object child = data_diff::operation("calc_mi")(df_child, label_col).attr("fillna")(0);
    nb::object parent = data_diff::operation("calc_mi")(df_parent, label_col).attr("fillna")(0);
    nb::object features = child.attr("index").attr("union")(parent.attr("index"));
    // A feature missing from one frame counts as carrying no information there, whereas
    // diff_moments gives NaN. A value of 0.3 found in the child alone becomes 0.3, and found in
    // the parent alone becomes -0.3.
    nb::object child_all = kw_call(child.attr("reindex"), {features}, {{"fill_value", nb::float_(0.0)}});
    nb::object parent_all = kw_call(parent.attr("reindex"), {features}, {{"fill_value", nb::float_(0.0)}});
    nb::object difference = (child_all - parent_all).attr("astype")("float64");
    difference.attr("name") = "mi_diff";
    return difference;
}

// ------------------------------------------------------------ correlation structure

nb::object calc_corr_matrix(nb::handle df, nb::handle exclude_col) {
    if (is_empty(df)) return empty_frame();
    // pandas leaves out missing values pair by pair, so cells can rest on different rows. A
    // constant column has no defined correlation and gives NaN, which carries over into the
    // determinant and the average distance.
    return getitem(df, without(numeric_features(df), exclude_col)).attr("corr")();
}

nb::object on_union(nb::handle matrix, nb::handle labels) {
    // Labels the matrix lacks become rows and columns of NaN, so both matrices have the same shape
    // and order before they are subtracted.
    return kw_call(matrix.attr("reindex"), {}, {{"index", labels}, {"columns", labels}});
}

nb::object diff_corr_matrix(nb::handle df_child, nb::handle df_parent, nb::handle exclude_col) {
    nb::object child = data_diff::operation("calc_corr_matrix")(df_child, exclude_col);
    nb::object parent = data_diff::operation("calc_corr_matrix")(df_parent, exclude_col);
    // For a child with features a, b and a parent with b, c the result is a 3 by 3 matrix in which
    // just the (b, b) cell has a value, 1 - 1 = 0; the cells touching a or c are NaN.
    nb::object labels = child.attr("index").attr("union")(parent.attr("index"));
    return on_union(child, labels) - on_union(parent, labels);
}

nb::object calc_corr_det_val(nb::handle df, nb::handle exclude_col) {
    nb::object matrix = data_diff::operation("calc_corr_matrix")(df, exclude_col);
    // NumPy gives 1 for the determinant of a matrix without rows, which would look like perfectly
    // uncorrelated features; NaN marks that there was nothing to measure. With two features
    // correlated at 0.6 the determinant is 1 - 0.36 = 0.64, and it falls towards 0 as features
    // become linearly dependent.
    if (is_empty(matrix)) return nan();
    return imp("builtins.float")(imp("numpy.linalg.det")(matrix.attr("to_numpy")()));
}

nb::object diff_corr_det(nb::handle df_child, nb::handle df_parent, nb::handle exclude_col) {
    nb::object child = data_diff::operation("calc_corr_det_val")(df_child, exclude_col);
    nb::object parent = data_diff::operation("calc_corr_det_val")(df_parent, exclude_col);
    // The result is a size without direction: 0.64 against 1.0 gives 0.36 whichever frame is the
    // child. NaN on either side gives NaN.
    return nb::float_(std::fabs(as_double(child) - as_double(parent)));
}

// A matrix of one feature has no cell off the diagonal, so there would be nothing to average.
bool too_small(nb::handle matrix) { return is_empty(matrix) || py_len(matrix) < 2; }

// Mean absolute difference of the off-diagonal correlations; a NaN cell
// makes the mean NaN.
nb::object compute_corr_avg_distance(nb::handle df_child, nb::handle df_parent, nb::handle exclude_col) {
    nb::object child = data_diff::operation("calc_corr_matrix")(df_child, exclude_col);
    nb::object parent = data_diff::operation("calc_corr_matrix")(df_parent, exclude_col);
    // This returns 0.0, not NaN, so a distance of 0 can mean equal correlations as well as too few
    // features to compare.
    if (too_small(child) || too_small(parent)) return nb::float_(0.0);
    nb::object labels = child.attr("index").attr("union")(parent.attr("index"));
    // The conversion to NumPy matters: its mean does not skip NaN as the pandas mean does, so a
    // feature that just one frame has turns the result into NaN.
    nb::object distance = (on_union(child, labels) - on_union(parent, labels)).attr("abs")().attr("to_numpy")();
    nb::object diagonal = kw_call(imp("numpy.eye"), {nb::int_(py_len(labels))}, {{"dtype", imp("builtins.bool")}});
    // The diagonal cells are 1 - 1 = 0 and would pull the mean down. For two features correlated
    // at 0.9 in one frame and 0.5 in the other, the two remaining cells average 0.4; over all four
    // cells it would be 0.2.
    nb::object off_diagonal = diagonal.attr("__invert__")();
    return imp("builtins.float")(getitem(distance, off_diagonal).attr("mean")());
}

nb::object calc_corr_avg_distance(nb::handle df_child, nb::handle df_parent, nb::handle exclude_col) {
    return data_diff::operation("compute_corr_avg_distance")(df_child, df_parent, exclude_col);
}

// Passes through calc_corr_avg_distance to compute_corr_avg_distance, with a class lookup at each
// stage, so replacing the innermost one changes all three.
nb::object diff_corr_avg_distance(nb::handle df_child, nb::handle df_parent, nb::handle exclude_col) {
    return data_diff::operation("calc_corr_avg_distance")(df_child, df_parent, exclude_col);
}

// ------------------------------------------------------------ coefficient of variation

nb::object dropped_column(nb::handle frame, nb::handle column) {
    // With nothing to drop the caller's frame itself is returned, not a copy; otherwise drop
    // builds a new frame and leaves the caller's as it was.
    if (column.is_none() || !truthy(column) || !py_contains(frame.attr("columns"), column)) return nb::borrow(frame);
    nb::list columns;
    columns.append(column);
    return kw_call(frame.attr("drop"), {}, {{"columns", columns}});
}

// Sorted labels of the numeric features both frames have.
nb::list shared_numeric_features(nb::handle child, nb::handle parent) {
    // A set has no dependable order, so sorting is what makes the row order repeatable. It
    // requires labels that can be compared with one another.
    nb::object shared = nb::set(numeric_features(child)).attr("intersection")(numeric_features(parent));
    return nb::borrow<nb::list>(imp("builtins.sorted")(shared));
}

// Standard deviation over mean, or NaN when the mean is exactly 0.
double variation(nb::handle values) {
    double mean = as_double(values.attr("mean")());
    // Without this test the division would give infinity or NaN depending on the spread. For the
    // values 2 and 4 the mean is 3, the sample deviation about 1.41 and the result about 0.47; a
    // negative mean gives a negative result.
    if (mean == 0.0) return NAN;
    return as_double(kw_call(values.attr("std"), {}, {{"ddof", nb::int_(1)}})) / mean;
}

double numpy_log(double value) { return as_double(imp("numpy.log")(value)); }

nb::dict cv_row(nb::handle feature, nb::handle child_values, nb::handle parent_values, double alpha) {
    double child_cv = variation(child_values), parent_cv = variation(parent_values);
    nb::dict row;
    row["feature"] = feature;
    row["cv_parent"] = parent_cv;
    row["cv_child"] = child_cv;
    // The test compares logarithms, so both values must be positive. A constant feature (0) or one
    // with a negative mean keeps its row with both coefficients, but its statistics are NaN and
    // its flag is 0.
    bool testable = !std::isnan(child_cv) && !std::isnan(parent_cv) && child_cv > 0.0 && parent_cv > 0.0;
    if (!testable) {
        row["cv_diff"] = NAN;
        row["z_stat"] = NAN;
        row["p_value"] = NAN;
        row["significant_10"] = 0;
        return row;
    }
    double n_child = static_cast<double>(py_len(child_values)), n_parent = static_cast<double>(py_len(parent_values));
    // Approximate error of the difference of two log coefficients. With 51 values on each side it
    // is sqrt(1/100 + 1/100), about 0.141; coefficients of 0.3 and 0.2 then give z = ln(1.5) /
    // 0.141, about 2.87, and a p-value near 0.004.
    double standard_error =
        as_double(imp("numpy.sqrt")(1.0 / (2.0 * (n_child - 1)) + 1.0 / (2.0 * (n_parent - 1))));
    double z = (numpy_log(child_cv) - numpy_log(parent_cv)) / standard_error;
    nb::object p_value = two_sided_normal_p(z);
    row["cv_diff"] = child_cv - parent_cv;
    row["z_stat"] = z;
    row["p_value"] = p_value;
    // The column name is fixed while the threshold follows alpha, so another alpha changes the
    // meaning of the flag but not its name. The comparison is strict.
    row["significant_10"] = as_double(p_value) < alpha ? 1 : 0;
    return row;
}

nb::object diff_cv(nb::handle df_child, nb::handle df_parent, nb::handle exclude_col, nb::handle alpha) {
    if (is_empty(df_child) || is_empty(df_parent)) return empty_frame();
    nb::object child = dropped_column(df_child, exclude_col), parent = dropped_column(df_parent, exclude_col);
    nb::list rows;
    double level = as_double(alpha);
    for (nb::handle feature : shared_numeric_features(child, parent)) {
        nb::object child_values = getitem(child, feature).attr("dropna")();
        nb::object parent_values = getitem(parent, feature).attr("dropna")();
        // Two values are the least that a sample deviation needs, and they keep n - 1 in cv_row
        // above 0. A feature skipped here has no row in the result.
        if (py_len(child_values) < 2 || py_len(parent_values) < 2) continue;
        rows.append(cv_row(feature, child_values, parent_values, level));
    }
    return imp("pandas.DataFrame")(rows);
}

// ------------------------------------------------------------ target correlation

nb::object fisher_z(double correlation) { return nb::float_(0.5 * numpy_log((1.0 + correlation) / (1.0 - correlation))); }

// The target and the feature over the rows where both are present.
nb::object complete_pairs(nb::handle frame, nb::handle target, nb::handle feature) {
    nb::list columns;
    columns.append(target);
    columns.append(feature);
    // Rows are dropped for this pair of columns alone, so a gap in another feature does not shrink
    // this one's sample.
    return getitem(frame, columns).attr("dropna")();
}

nb::object pearson(nb::handle pairs, nb::handle target, nb::handle feature) {
    return getitem(pairs, target).attr("corr")(getitem(pairs, feature));
}

nb::object target_corr_row(nb::handle feature, nb::handle child, nb::handle parent, nb::handle target) {
    nb::object child_pairs = complete_pairs(child, target, feature), parent_pairs = complete_pairs(parent, target, feature);
    Py_ssize_t n_child = py_len(child_pairs), n_parent = py_len(parent_pairs);
    // The standard error below divides by n - 3, so four pairs are the least that work. Returning
    // None tells diff_target_corr_fisher to leave the feature out.
    if (n_child < 4 || n_parent < 4) return nb::none();
    double child_corr = as_double(pearson(child_pairs, target, feature));
    double parent_corr = as_double(pearson(parent_pairs, target, feature));
    // Fisher's transform is infinite at -1 and 1. A NaN correlation, as from a constant feature,
    // passes this test because comparisons with NaN are false, and its row is kept with NaN
    // statistics.
    if (std::fabs(child_corr) >= 1.0 || std::fabs(parent_corr) >= 1.0) return nb::none();
    // The transform is 0.5 * ln((1 + r) / (1 - r)). Correlations of 0.5 and 0.2 become about 0.549
    // and 0.203, a difference of 0.347; with 103 pairs on each side the standard error is
    // sqrt(2/100), about 0.141, which gives z of about 2.45 and a p-value near 0.014.
    double z_diff = as_double(fisher_z(child_corr)) - as_double(fisher_z(parent_corr));
    double standard_error = as_double(imp("numpy.sqrt")(1.0 / double(n_child - 3) + 1.0 / double(n_parent - 3)));
    double z_stat = z_diff / standard_error;
    nb::dict row;
    row["feature"] = feature;
    row["child_corr"] = child_corr;
    row["parent_corr"] = parent_corr;
    row["z_diff"] = z_diff;
    row["z_stat"] = z_stat;
    row["p_value"] = std::isnan(z_stat) ? nb::float_(NAN) : two_sided_normal_p(z_stat);
    row["n_child"] = n_child;
    row["n_parent"] = n_parent;
    return row;
}

nb::object features_besides(nb::handle frame, nb::handle target) {
    nb::list excluded;
    excluded.append(target);
    nb::object numeric = imp("pandas.Index")(numeric_features(frame));
    // The target would correlate perfectly with itself, so it is taken out; Index.difference
    // accepts a label that is not present, which covers a target that is not numeric.
    return numeric.attr("difference")(excluded);
}

nb::object diff_target_corr_fisher(nb::handle df_child, nb::handle df_parent, nb::handle target) {
    if (!py_contains(df_child.attr("columns"), target) || !py_contains(df_parent.attr("columns"), target))
        return empty_frame();
    nb::object features = features_besides(df_child, target).attr("intersection")(features_besides(df_parent, target));
    nb::list rows;
    for (nb::handle feature : features) {
        nb::object row = target_corr_row(feature, df_child, df_parent, target);
        if (!row.is_none()) rows.append(row);
    }
    // Without rows the new frame would have no "feature" column, and set_index would raise
    // KeyError.
    if (py_len(rows) == 0) return empty_frame();
    return imp("pandas.DataFrame")(rows).attr("set_index")("feature");
}

// ------------------------------------------------------------ binding

const char *kFrame = "pd.DataFrame";

Sig one_frame() { return Sig().at("df", kFrame).at("exclude_col", "Optional[str]", nb::none()); }
// The chain steps pass exclude_col by keyword, so renaming this parameter would break the calls
// made from chain_differential.cpp.
Sig two_frames() { return Sig().at("df_child", kFrame).at("df_parent", kFrame).at("exclude_col", "Optional[str]", nb::none()); }

// The names registered here and in the groups below are the ones data_diff::operation is called
// with, so renaming one means changing its callers too.
void def_moments(ClassNs &ns) {
    ns.staticmethod("calc_moments", one_frame().returns(kFrame), &calc_moments,
                    "Mean, sample variance, skewness and Pearson kurtosis of every numeric feature.");
    ns.staticmethod("diff_moments", two_frames().returns(kFrame), &diff_moments);
}

void def_mutual_information(ClassNs &ns) {
    ns.staticmethod("calc_mi",
                    Sig().at("df", kFrame).at("label_col", "str", nb::str("target")).a("discrete_features", nb::str("auto")).returns("pd.Series"),
                    &calc_mi,
                    "Mutual information of every numeric feature with the label.");
    ns.staticmethod("diff_mi", Sig().at("df_child", kFrame).at("df_parent", kFrame).at("label_col", "str", nb::str("target")).returns("pd.Series"),
                    &diff_mi);
}

void def_correlation(ClassNs &ns) {
    ns.staticmethod("calc_corr_matrix", one_frame().returns(kFrame), &calc_corr_matrix);
    ns.staticmethod("diff_corr_matrix", two_frames().returns(kFrame), &diff_corr_matrix);
    ns.staticmethod("calc_corr_det_val", one_frame().returns("float"), &calc_corr_det_val);
    ns.staticmethod("diff_corr_det", two_frames().returns("float"), &diff_corr_det);
    ns.staticmethod("compute_corr_avg_distance", two_frames().returns("float"), &compute_corr_avg_distance);
    ns.staticmethod("calc_corr_avg_distance", two_frames().returns("float"), &calc_corr_avg_distance);
    ns.staticmethod("diff_corr_avg_distance", two_frames().returns("float"), &diff_corr_avg_distance);
}

void def_tests(ClassNs &ns) {
    // alpha comes after the shared parameters; the chain steps do not pass it, so their flag uses
    // 0.1.
    ns.staticmethod("diff_cv", two_frames().at("alpha", "float", nb::float_(0.1)).returns(kFrame), &diff_cv,
                    "Compares the coefficients of variation of the shared numeric features.");
    ns.staticmethod("diff_target_corr_fisher",
                    Sig().at("df_child", kFrame).at("df_parent", kFrame).at("target", "str", nb::str("target")).returns(kFrame),
                    &diff_target_corr_fisher,
                    "Compares each feature's correlation with the target by Fisher's z-test.");
}

}  // namespace

ZQ_MODULE(init_engine_rca_data_diff_data_differential, "zorq_quorvel.engine.rca.data_diff.data_differential") {
    ClassNs ns(m, "DataDifferential", "Statistics that compare a child data frame with its parent.");
    // The four groups fill the namespace first, because make() builds the class from what has been
    // added to it.
    def_moments(ns);
    def_mutual_information(ns);
    def_correlation(ns);
    def_tests(ns);
    data_diff::data_differential_class.define(m, ns.make());
}
