// Module zorq_quorvel.core.pipelines.data_issues_pipeline.utils: the checks
// of the data-issue search over two plain data frames. Each compares a base
// frame with a comparison frame, as a whole (columns one has and the other
// lacks) or for one column (categories on one side only, a range reaching
// past the base's, identical contents). Values are collected with the
// interpreter's set semantics and sorted with its own sort.
#include "core/pipelines/data_issues_pipeline/utils.h"
#include "host/arrays.h"
#include "host/records.h"

using namespace zq;

namespace {

nb::object sorted_difference(nb::handle left, nb::handle right) {
    nb::object difference = to_set(left) - to_set(right);
    return imp("builtins.sorted")(difference);
}

}  // namespace

namespace zq::data_issues {

// The categories of a column: its values without the missing ones (None,
// NaN, pd.NA), which are no category (every NaN is a value of its own to a
// set, and pd.NA has no order to sort by).
static nb::object categories_of(nb::handle frame, nb::handle afeature) {
    return to_set(getitem(frame, afeature).attr("dropna")());
}

nb::object categorical_feature_missing(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle afeature) {
    nb::object base_values = categories_of(base_dataset, afeature);
    nb::object comparison_values = categories_of(comparison_dataset, afeature);
    return sorted_difference(base_values, comparison_values);
}

nb::object categorical_feature_unrecognized(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle afeature) {
    nb::object comparison_values = categories_of(comparison_dataset, afeature);
    nb::object base_values = categories_of(base_dataset, afeature);
    return sorted_difference(comparison_values, base_values);
}

// The comparison's extreme when it lies strictly past the base's, else None;
// NumPy's reduction of a pandas column skips missing values.
static nb::object extreme_past_base(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle afeature,
                                    nb::handle reduce, int past) {
    nb::object base_extreme = reduce(getitem(base_dataset, afeature));
    nb::object comparison_extreme = reduce(getitem(comparison_dataset, afeature));
    // an extreme of a column without values (NaN, or NA of a nullable
    // column) lies past nothing
    nb::handle missing = imp("pandas.isna");
    if (truthy(missing(base_extreme)) || truthy(missing(comparison_extreme))) return nb::none();
    nb::object verdict = checked(PyObject_RichCompare(comparison_extreme.ptr(), base_extreme.ptr(), past));
    return truthy(verdict) ? comparison_extreme : nb::none();
}

nb::object continuous_feature_below_base_min(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle afeature) {
    return extreme_past_base(base_dataset, comparison_dataset, afeature, imp("numpy.min"), Py_LT);
}

nb::object continuous_feature_above_base_max(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle afeature) {
    return extreme_past_base(base_dataset, comparison_dataset, afeature, imp("numpy.max"), Py_GT);
}

bool identical_values(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle afeature) {
    if (!py_contains(base_dataset.attr("columns"), afeature) || !py_contains(comparison_dataset.attr("columns"), afeature))
        return false;
    if (py_len(base_dataset) != py_len(comparison_dataset)) return false;
    // a missing value (NaN, None, pd.NA) equals nothing, as NaN does; pd.NA
    // would make the verdict itself missing
    nb::object base_values = arrays::plain_numpy(getitem(base_dataset, afeature));
    nb::object comparison_values = arrays::plain_numpy(getitem(comparison_dataset, afeature));
    nb::object isna = imp("pandas.isna");
    if (truthy(isna(base_values).attr("any")()) || truthy(isna(comparison_values).attr("any")())) return false;
    nb::object equal = imp("numpy.equal")(base_values, comparison_values);
    return truthy(imp("numpy.all")(equal));
}

nb::object missing_features(nb::handle base_dataset, nb::handle comparison_dataset) {
    return sorted_difference(base_dataset.attr("columns"), comparison_dataset.attr("columns"));
}

nb::object unknown_features(nb::handle base_dataset, nb::handle comparison_dataset) {
    return sorted_difference(comparison_dataset.attr("columns"), base_dataset.attr("columns"));
}

}  // namespace zq::data_issues

namespace {

using namespace zq::data_issues;

// ------------------------------------------------------------ binding

Sig column_check() {
    return Sig().at("base_dataset", "pd.DataFrame").at("comparison_dataset", "pd.DataFrame").at("afeature", "str");
}

Sig frame_check() { return Sig().at("base_dataset", "pd.DataFrame").at("comparison_dataset", "pd.DataFrame"); }

void def_category_checks(nb::module_ &m) {
    m.attr("categorical_feature_missing") =
        fn(m, "categorical_feature_missing", column_check().returns("List[Any]"), categorical_feature_missing,
           {"", "", "The values of the base column that the comparison column lacks, sorted."});
    m.attr("categorical_feature_unrecognized") =
        fn(m, "categorical_feature_unrecognized", column_check().returns("List[Any]"), categorical_feature_unrecognized,
           {"", "", "The values of the comparison column that the base column lacks, sorted."});
}

void def_range_checks(nb::module_ &m) {
    m.attr("continuous_feature_below_base_min") =
        fn(m, "continuous_feature_below_base_min", column_check(), continuous_feature_below_base_min,
           {"", "", "The comparison's minimum when it is below the base's minimum, else None."});
    m.attr("continuous_feature_above_base_max") =
        fn(m, "continuous_feature_above_base_max", column_check(), continuous_feature_above_base_max,
           {"", "", "The comparison's maximum when it is above the base's maximum, else None."});
    m.attr("identical_values") = fn(m, "identical_values", column_check().returns("bool"), identical_values,
                                    {"", "", "Whether both frames hold the column with equal values row by row."});
}

void def_feature_checks(nb::module_ &m) {
    m.attr("missing_features") = fn(m, "missing_features", frame_check().returns("List[str]"), missing_features,
                                    {"", "", "The columns of the base that the comparison lacks, sorted."});
    m.attr("unknown_features") = fn(m, "unknown_features", frame_check().returns("List[str]"), unknown_features,
                                    {"", "", "The columns of the comparison that the base lacks, sorted."});
}

}  // namespace

ZQ_MODULE(init_core_pipelines_data_issues_pipeline_utils, "zorq_quorvel.core.pipelines.data_issues_pipeline.utils") {
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    def_category_checks(m);
    def_range_checks(m);
    def_feature_checks(m);
}
