// Module zorq_quorvel.core.pipelines.data_issues_pipeline.core: the
// differences between a base and a comparison dataset, feature by feature,
// as data-issue records: features and categories that only one side has, a
// comparison range reaching past the base's, and features whose values are
// the same in both. One form takes two datasets of any back end, the other
// two plain data frames.
#include "core/pipelines/data_issues_pipeline/core.h"
#include "core/datasets/compared_features_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/column_guess_support.h"
#include "core/issues/data_issues.h"
#include "core/pipelines/data_issues_pipeline/utils.h"
#include "host/arrays.h"
#include "host/records.h"

using namespace zq;

namespace {

// The records of a call; every record belongs to the segment "all".
struct DataIssueList {
    nb::str all{"all"};
    nb::list issues;

    void emit(const char *name, nb::handle feature, nb::handle value) {
        issues.append(issues::data_issue(nb::str(name), feature, value, all));
    }
    // one record per value of `values`, in their order
    void emit_each(const char *name, nb::handle feature, nb::handle values) {
        for (nb::handle value : values) emit(name, feature, value);
    }
};

// A filter passes every name when absent, else the names it holds.
bool passes(nb::handle filter, nb::handle name) { return filter.is_none() || py_contains(filter, name); }

// Categories in ascending order, a missing one (None, NaN, pd.NA, NaT: a
// dataset's categories hold them) after the others: it has no place in the
// interpreter's order, and beside a text it would make the sort fail.
nb::object sorted_categories(nb::handle values) { return arrays::sorted_missing_last(values); }

nb::object sorted_difference(nb::handle left, nb::handle right) { return sorted_categories(to_set(left) - to_set(right)); }

// The names the search compares: the features, then the target.
nb::list dataset_names(nb::handle dataset) {
    nb::list names = to_list(dataset.attr("all_feature_names"));
    names.append(dataset.attr("target_name"));
    return names;
}

bool categorical_in(nb::handle dataset, nb::handle name) {
    if (py_contains(dataset.attr("categorical_features"), name)) return true;
    return py_eq(name, dataset.attr("target_name")) && truthy(dataset.attr("target_categorical"));
}

// Whether the comparison's extreme lies strictly past the base's; a missing
// extreme (NaN, or NA of a nullable column) lies past nothing.
bool strictly_past(nb::handle comparison_extreme, nb::handle base_extreme, int past) {
    nb::handle missing = imp("pandas.isna");
    if (truthy(missing(base_extreme)) || truthy(missing(comparison_extreme))) return false;
    return truthy(checked(PyObject_RichCompare(comparison_extreme.ptr(), base_extreme.ptr(), past)));
}

// A column both sides hold, one as numbers and the other as text, is neither
// identical nor in range nor of the same categories: no check reads both
// alike. It is left out of every check, named in a warning, and recorded as
// a feature the comparison dataset holds in a form the dataset does not
// recognise ("Unrecognized feature", the reason as its value) where the
// search looks for unknown features.
void report_gaps(DataIssueList &found, const std::vector<datasets::NotCompared> &gaps, nb::handle search_unknown) {
    if (gaps.empty()) return;
    datasets::warn_not_compared(logger("zorq_quorvel.core.pipelines.data_issues_pipeline.core"),
                                "The search for data issues", gaps);
    if (!truthy(search_unknown)) return;
    for (const datasets::NotCompared &gap : gaps)
        found.emit("Unrecognized feature", gap.name, nb::str(("not compared: " + gap.reason).c_str()));
}

struct Options {
    nb::handle search_missing, search_unknown, identical_filter, range_filter, missing_category_filter,
        unknown_category_filter;
};

// What the search reads of both datasets: every aggregate of one dataset is
// asked for at once (a back end computing them over all rows answers a
// request in one pass), first the kinds of the shared columns with the
// base's ranges, then what the comparable columns need.
struct Readings {
    primitives::ColumnFacts base, comparison;
    nb::set identical;
    // where the back end compares the categories itself: by name, those only
    // the base holds and those only the comparison holds
    nb::dict only_base, only_comparison;
};

// The categories one side holds and the other lacks, sorted.
nb::object categories_apart(const Readings &read, nb::handle name, bool base_side) {
    const nb::dict &compared = base_side ? read.only_base : read.only_comparison;
    if (compared.contains(name)) return sorted_categories(to_set(compared[name]));
    return base_side ? sorted_difference(read.base.categories[name], read.comparison.categories[name])
                     : sorted_difference(read.comparison.categories[name], read.base.categories[name]);
}

bool continuous_in(nb::handle dataset, nb::handle name) { return py_contains(dataset.attr("continuous_features"), name); }

void compare_dataset_feature(DataIssueList &found, const Readings &read, nb::handle base, nb::handle comparison,
                             nb::handle name, const Options &options) {
    bool categorical_in_both = categorical_in(base, name) && categorical_in(comparison, name);
    if (categorical_in_both && passes(options.missing_category_filter, name))
        found.emit_each("Missing Value", name, categories_apart(read, name, true));
    if (categorical_in_both && passes(options.unknown_category_filter, name))
        found.emit_each("Unrecognized Value", name, categories_apart(read, name, false));
    if (passes(options.range_filter, name) && continuous_in(base, name) && continuous_in(comparison, name)) {
        nb::object base_minimum = read.base.minimum[name], comparison_minimum = read.comparison.minimum[name];
        if (strictly_past(comparison_minimum, base_minimum, Py_LT))
            found.emit("Min value below base", name, comparison_minimum);
        nb::object base_maximum = read.base.maximum[name], comparison_maximum = read.comparison.maximum[name];
        if (strictly_past(comparison_maximum, base_maximum, Py_GT))
            found.emit("Max value above base", name, comparison_maximum);
    }
    if (passes(options.identical_filter, name) && py_contains(read.identical, name))
        found.emit("Identical values", name, nb::str(""));
}

// The base's continuous features (identifier and date features excluded)
// and a continuous target: the ranges the step reports as thresholds.
nb::list ranged_base_names(nb::handle base) {
    nb::list names;
    nb::object continuous = base.attr("continuous_features");
    for (nb::handle name : base.attr("feature_names"))
        if (py_contains(continuous, name)) names.append(name);
    if (!truthy(base.attr("target_categorical"))) names.append(base.attr("target_name"));
    return names;
}

nb::list search_dataset_issues(nb::handle base_dataset, nb::handle comparison_dataset, const Options &options,
                               primitives::ColumnFacts *base_ranges) {
    DataIssueList found;
    nb::list base_names = dataset_names(base_dataset), comparison_names = dataset_names(comparison_dataset);
    if (truthy(options.search_missing))
        found.emit_each("Missing feature", nb::none(), sorted_difference(base_names, comparison_names));
    if (truthy(options.search_unknown))
        found.emit_each("Unrecognized feature", nb::none(), sorted_difference(comparison_names, base_names));
    nb::list shared;
    for (nb::handle name : base_names)
        if (py_contains(comparison_names, name)) shared.append(name);
    primitives::FactsRequest base_first, comparison_first;
    base_first.kinds = comparison_first.kinds = shared;
    if (base_ranges) base_first.ranges = ranged_base_names(base_dataset);
    Readings read;
    read.base = primitives::column_facts(base_dataset, base_first);
    read.comparison = primitives::column_facts(comparison_dataset, comparison_first);
    if (base_ranges) *base_ranges = read.base;
    std::vector<datasets::NotCompared> gaps;
    nb::list compared;
    for (nb::handle name : shared) {
        std::string gap = datasets::kind_gap(py_contains(read.base.text, name), py_contains(read.comparison.text, name));
        if (gap.empty())
            compared.append(name);
        else
            gaps.push_back({nb::borrow(name), gap});
    }
    primitives::FactsRequest base_second, comparison_second;
    nb::list same_asked;
    for (nb::handle name : compared) {
        bool categories = passes(options.missing_category_filter, name) || passes(options.unknown_category_filter, name);
        if (categories && categorical_in(base_dataset, name) && categorical_in(comparison_dataset, name)) {
            base_second.categories.append(name);
            comparison_second.categories.append(name);
        }
        if (passes(options.range_filter, name) && continuous_in(base_dataset, name) &&
            continuous_in(comparison_dataset, name)) {
            if (!read.base.minimum.contains(name)) base_second.ranges.append(name);
            comparison_second.ranges.append(name);
        }
        if (passes(options.identical_filter, name)) same_asked.append(name);
    }
    std::vector<primitives::CategoryGaps> gaps_found;
    if (py_len(base_second.categories) > 0 &&
        primitives::category_gaps(base_dataset, comparison_dataset, base_second.categories, gaps_found)) {
        Py_ssize_t at = 0;
        for (nb::handle name : base_second.categories) {
            read.only_base[name] = gaps_found[(size_t)at].only_base;
            read.only_comparison[name] = gaps_found[(size_t)at++].only_comparison;
        }
        base_second.categories = nb::list();
        comparison_second.categories = nb::list();
    }
    primitives::ColumnFacts base_more = primitives::column_facts(base_dataset, base_second);
    primitives::ColumnFacts comparison_more = primitives::column_facts(comparison_dataset, comparison_second);
    for (auto [into, from] : {std::pair{&read.base, &base_more}, std::pair{&read.comparison, &comparison_more}}) {
        into->minimum.update(from->minimum);
        into->maximum.update(from->maximum);
        into->categories.update(from->categories);
    }
    read.identical = py_len(same_asked) > 0 ? primitives::identical_columns(base_dataset, comparison_dataset, same_asked)
                                            : nb::set();
    for (nb::handle name : compared) compare_dataset_feature(found, read, base_dataset, comparison_dataset, name, options);
    report_gaps(found, gaps, options.search_unknown);
    return found.issues;
}

}  // namespace

namespace zq::data_issues {

nb::object get_abstractdataset_issues(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle search_missing,
                                      nb::handle search_unknown, nb::handle identical_filter, nb::handle range_filter,
                                      nb::handle missing_category_filter, nb::handle unknown_category_filter) {
    Options options{search_missing, search_unknown, identical_filter, range_filter, missing_category_filter,
                    unknown_category_filter};
    return search_dataset_issues(base_dataset, comparison_dataset, options, nullptr);
}

nb::object dataset_issues_with_ranges(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle search_missing,
                                      nb::handle search_unknown, nb::handle identical_filter, nb::handle range_filter,
                                      nb::handle missing_category_filter, nb::handle unknown_category_filter,
                                      nb::dict &base_ranges) {
    Options options{search_missing, search_unknown, identical_filter, range_filter, missing_category_filter,
                    unknown_category_filter};
    primitives::ColumnFacts base;
    nb::list issues = search_dataset_issues(base_dataset, comparison_dataset, options, &base);
    for (nb::handle name : ranged_base_names(base_dataset))
        if (base.minimum.contains(name)) base_ranges[name] = nb::make_tuple(base.minimum[name], base.maximum[name]);
    return issues;
}

}  // namespace zq::data_issues

namespace {

// ------------------------------------------------------------ plain data frames

void compare_frame_feature(DataIssueList &found, nb::handle base, nb::handle comparison, nb::handle name,
                           nb::handle categorical, nb::handle continuous, const Options &options) {
    bool is_categorical = py_contains(categorical, name);
    if (passes(options.missing_category_filter, name) && is_categorical)
        found.emit_each("Missing Value", name, data_issues::categorical_feature_missing(base, comparison, name));
    if (passes(options.unknown_category_filter, name) && is_categorical)
        found.emit_each("Unrecognized Value", name, data_issues::categorical_feature_unrecognized(base, comparison, name));
    if (passes(options.range_filter, name) && py_contains(continuous, name)) {
        nb::object below = data_issues::continuous_feature_below_base_min(base, comparison, name);
        if (!below.is_none()) found.emit("Min value below base", name, below);
        nb::object above = data_issues::continuous_feature_above_base_max(base, comparison, name);
        if (!above.is_none()) found.emit("Max value above base", name, above);
    }
    if (passes(options.identical_filter, name) && data_issues::identical_values(base, comparison, name))
        found.emit("Identical values", name, nb::str(""));
}

// The caller's feature lists; when both are absent, the guess over the base
// frame. One list given alone leaves the other empty.
std::pair<nb::object, nb::object> frame_feature_kinds(nb::handle base, nb::handle categorical, nb::handle continuous) {
    if (categorical.is_none() && continuous.is_none()) {
        nb::tuple guess = datasets::guess_categorical_and_continuous(base, to_list(base.attr("columns")));
        auto [categorical_guess, continuous_guess] = unpack_to<2>(guess);
        return {to_list(categorical_guess), to_list(continuous_guess)};
    }
    return {categorical.is_none() ? nb::list() : to_list(categorical), continuous.is_none() ? nb::list() : to_list(continuous)};
}

nb::object get_data_issues(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle categorical_features,
                           nb::handle continuous_features, nb::handle search_missing, nb::handle search_unknown,
                           nb::handle identical_filter, nb::handle range_filter, nb::handle missing_category_filter,
                           nb::handle unknown_category_filter) {
    Options options{search_missing, search_unknown, identical_filter, range_filter, missing_category_filter,
                    unknown_category_filter};
    DataIssueList found;
    if (truthy(search_missing))
        found.emit_each("Missing feature", nb::none(), data_issues::missing_features(base_dataset, comparison_dataset));
    if (truthy(search_unknown))
        found.emit_each("Unrecognized feature", nb::none(), data_issues::unknown_features(base_dataset, comparison_dataset));
    auto [categorical, continuous] = frame_feature_kinds(base_dataset, categorical_features, continuous_features);
    nb::object comparison_columns = comparison_dataset.attr("columns");
    std::vector<datasets::NotCompared> gaps;
    for (nb::handle name : base_dataset.attr("columns")) {
        if (!py_contains(comparison_columns, name)) continue;
        std::string gap = datasets::kind_gap(getitem(base_dataset, name), getitem(comparison_dataset, name));
        if (gap.empty())
            compare_frame_feature(found, base_dataset, comparison_dataset, name, categorical, continuous, options);
        else
            gaps.push_back({nb::borrow(name), gap});
    }
    report_gaps(found, gaps, search_unknown);
    return found.issues;
}

// ------------------------------------------------------------ binding

Sig with_search_options(Sig sig) {
    return sig.at("search_for_missing_features", "bool", nb::bool_(true))
        .at("search_for_unknown_features", "bool", nb::bool_(true))
        .at("identical_feature_filter", "Optional[List[str]]", nb::none())
        .at("range_feature_filter", "Optional[List[str]]", nb::none())
        .at("missing_category_feature_filter", "Optional[List[str]]", nb::none())
        .at("unknown_category_feature_filter", "Optional[List[str]]", nb::none());
}

void def_searches(nb::module_ &m) {
    m.attr("get_abstractdataset_issues") = fn(
        m, "get_abstractdataset_issues",
        with_search_options(Sig().at("base_dataset", "AbstractDataset").at("comparison_dataset", "AbstractDataset"))
            .returns("List[DataIssue]"),
        data_issues::get_abstractdataset_issues,
        {"", "", "The data issues between a base and a comparison dataset, feature by feature."});
    m.attr("get_data_issues") = fn(m, "get_data_issues",
                                   with_search_options(Sig().at("base_dataset", "pd.DataFrame")
                                                           .at("comparison_dataset", "pd.DataFrame")
                                                           .at("categorical_features", "Optional[List[str]]", nb::none())
                                                           .at("continuous_features", "Optional[List[str]]", nb::none()))
                                       .returns("List[DataIssue]"),
                                   get_data_issues,
                                   {"", "", "The data issues between a base and a comparison data frame, column by column."});
}

}  // namespace

ZQ_MODULE(init_core_pipelines_data_issues_pipeline_core, "zorq_quorvel.core.pipelines.data_issues_pipeline.core") {
    m.attr("pd") = imp("pandas");
    from_import(m, "zorq_quorvel.core.issues", {"DataIssue", "DataIssueBuilder"});
    def_searches(m);
}
