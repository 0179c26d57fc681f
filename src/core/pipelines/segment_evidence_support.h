// What a segment's rows can show. A segment tree scores many segments and
// keeps the worst, so on two samples of one population some small segment
// crosses any threshold by chance. The root-cause steps keep a critical
// segment as an issue only where its own rows show the difference its score
// claims: the p-value of a two-sample test at the segment's row counts must
// lie below kSegmentSignificance divided by the number of candidates the tree
// chose among (a Bonferroni bound over the tree's search).
//
// - drift measured by the Kolmogorov-Smirnov p-value: that p-value itself;
// - drift of a numeric column: the two-sample Kolmogorov-Smirnov test
//   (asymptotic distribution), missing values left out;
// - drift of any other column: the chi-square test of homogeneity of its
//   categories (missing values one category of their own), categories with
//   fewer than five pooled rows merged into one;
// - concept drift: the same chi-square test of the target's classes between
//   the base and the comparison rows of each class of the scored feature, the
//   smallest p-value times the number of classes tested.
#pragma once

#include "host/host.h"

#include <nanobind/ndarray.h>

#include "kernels/ks.h"
#include "kernels/ks_distribution.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zq::rca::evidence {

inline constexpr double kSegmentSignificance = 0.05;
// pooled rows a category needs to stand as a cell of its own
inline constexpr int64_t kSmallestCell = 5;

using Codes = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The category codes of two samples over their pooled values (a missing value
// is a category), as one int64 array: the first sample's rows first.
inline nb::object pooled_codes(nb::handle first, nb::handle second) {
    nb::object as_array = imp("numpy.asarray");
    nb::object objects = imp("builtins.object");
    nb::object pooled = imp("numpy.concatenate")(nb::make_tuple(as_array(first, nb::arg("dtype") = objects),
                                                                 as_array(second, nb::arg("dtype") = objects)));
    nb::object codes = getitem(kw_call(imp("pandas.factorize"), {pooled}, {{"use_na_sentinel", nb::bool_(false)}}), 0);
    return imp("numpy.ascontiguousarray")(codes, nb::arg("dtype") = imp("numpy.int64"));
}

// The chi-square statistic of homogeneity and its degrees of freedom over
// per-category counts of two samples; small categories merged into one.
struct Homogeneity {
    double statistic = 0.0;
    long long freedom = 0;
};

inline Homogeneity homogeneity_of(const std::map<int64_t, std::pair<int64_t, int64_t>> &counts) {
    std::vector<std::pair<double, double>> cells;
    std::pair<double, double> small{0.0, 0.0};
    double first_total = 0.0, second_total = 0.0;
    for (const auto &[code, pair] : counts) {
        (void)code;
        first_total += (double)pair.first;
        second_total += (double)pair.second;
        if (pair.first + pair.second < kSmallestCell) {
            small.first += (double)pair.first;
            small.second += (double)pair.second;
        } else {
            cells.push_back({(double)pair.first, (double)pair.second});
        }
    }
    if (small.first + small.second > 0) cells.push_back(small);
    Homogeneity result;
    double total = first_total + second_total;
    if (cells.size() < 2 || first_total == 0.0 || second_total == 0.0) return result;
    for (const auto &[first_count, second_count] : cells) {
        double pooled = first_count + second_count;
        double first_expected = pooled * first_total / total, second_expected = pooled * second_total / total;
        result.statistic += (first_count - first_expected) * (first_count - first_expected) / first_expected;
        result.statistic += (second_count - second_expected) * (second_count - second_expected) / second_expected;
    }
    result.freedom = (long long)cells.size() - 1;
    return result;
}

inline double chi_square_p_value(const Homogeneity &homogeneity) {
    if (homogeneity.freedom < 1) return 1.0;
    return nb::cast<double>(
        nb::float_(imp("scipy.stats.chi2").attr("sf")(homogeneity.statistic, (double)homogeneity.freedom)));
}

// Chi-square homogeneity of two samples' categories.
inline double categories_p_value(nb::handle first, nb::handle second) {
    Py_ssize_t first_rows = py_len(first);
    nb::object codes_object = pooled_codes(first, second);
    Codes codes = nb::cast<Codes>(codes_object);
    std::map<int64_t, std::pair<int64_t, int64_t>> counts;
    for (size_t row = 0; row < codes.shape(0); ++row) {
        auto &cell = counts[codes.data()[row]];
        (row < (size_t)first_rows ? cell.first : cell.second) += 1;
    }
    return chi_square_p_value(homogeneity_of(counts));
}

// The sample's values as float64 without missing values; invalid where
// they are no numbers.
inline nb::object present_numbers(nb::handle sample) {
    nb::object numbers;
    try {
        numbers = imp("numpy.asarray")(sample, nb::arg("dtype") = imp("numpy.float64"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        return nb::object();
    }
    return getitem(numbers, imp("numpy.logical_not")(imp("numpy.isnan")(numbers)));
}

// Whether the values of a sample are numbers (not text, not yes/no, not
// categories); a tree over a frame of mixed columns holds its numbers as
// objects.
inline bool numeric_values(nb::handle sample) {
    nb::object values = imp("numpy.asarray")(sample);
    std::string kind = nb::cast<std::string>(values.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u") return true;
    if (kind != "O") return false;
    std::string inferred =
        nb::cast<std::string>(kw_call(imp("pandas.api.types.infer_dtype"), {values}, {{"skipna", nb::bool_(true)}}));
    return inferred == "floating" || inferred == "integer" || inferred == "mixed-integer-float";
}

// ks_2samp's asymptotic p-value of two samples of finite float64 values
// (none missing): the statistic natively, from the two samples' empirical
// distribution functions as SciPy computes it, then the Kolmogorov
// distribution at the rounded effective size (SciPy's kstwo.sf, natively)
// clipped to [0, 1], as ks_2samp takes it;
// nothing where a sample holds an infinity (the native statistic leaves
// those out) or is not one contiguous buffer.
inline std::optional<double> asymptotic_ks_p_value(nb::handle first, nb::handle second) {
    using Floats = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    Floats samples[2];
    nb::handle given[2] = {first, second};
    for (int side = 0; side < 2; ++side) {
        if (!nb::try_cast<Floats>(given[side], samples[side], false)) return std::nullopt;
        for (size_t row = 0; row < samples[side].shape(0); ++row)
            if (!std::isfinite(samples[side].data()[row])) return std::nullopt;
    }
    kernels::NumView views[2];
    for (int side = 0; side < 2; ++side) {
        views[side].data = samples[side].data();
        views[side].size = (int64_t)samples[side].shape(0);
    }
    kernels::KsResult ks;
    {
        nb::gil_scoped_release unlocked;
        ks = kernels::ks_two_samples(views[0], views[1]);
    }
    if (ks.first_size != views[0].size || ks.second_size != views[1].size || std::isnan(ks.statistic))
        return std::nullopt;
    return kernels::ks_asymptotic_p_value(ks.statistic, ks.first_size, ks.second_size);
}

// The p-value of the drift of one column between a segment's base and
// comparison values.
inline double drift_p_value(nb::handle base_values, nb::handle comparison_values, bool categorical) {
    if (!categorical && numeric_values(base_values) && numeric_values(comparison_values)) {
        nb::object first = present_numbers(base_values), second = present_numbers(comparison_values);
        if (first.is_valid() && second.is_valid()) {
            if (py_len(first) == 0 || py_len(second) == 0) return 1.0;
            if (std::optional<double> p = asymptotic_ks_p_value(first, second)) return *p;
            nb::object result =
                kw_call(imp("scipy.stats.ks_2samp"), {first, second}, {{"method", nb::str("asymp")}});
            return nb::cast<double>(nb::float_(getitem(result, 1)));
        }
    }
    return categories_p_value(base_values, comparison_values);
}

// The p-value of concept drift: the target's classes compared between base
// and comparison rows within each class of the scored feature; the smallest
// p-value times the number of feature classes with rows on both sides.
inline double concept_p_value(nb::handle base_classes, nb::handle base_targets, nb::handle comparison_classes,
                              nb::handle comparison_targets) {
    Py_ssize_t base_rows = py_len(base_classes);
    nb::object class_codes_object = pooled_codes(base_classes, comparison_classes);
    nb::object target_codes_object = pooled_codes(base_targets, comparison_targets);
    Codes class_codes = nb::cast<Codes>(class_codes_object), target_codes = nb::cast<Codes>(target_codes_object);
    // feature class -> target class -> (base rows, comparison rows)
    std::map<int64_t, std::map<int64_t, std::pair<int64_t, int64_t>>> tables;
    for (size_t row = 0; row < class_codes.shape(0); ++row) {
        auto &cell = tables[class_codes.data()[row]][target_codes.data()[row]];
        (row < (size_t)base_rows ? cell.first : cell.second) += 1;
    }
    double smallest = 1.0;
    long long tested = 0;
    for (const auto &[feature_class, table] : tables) {
        (void)feature_class;
        Homogeneity homogeneity = homogeneity_of(table);
        if (homogeneity.freedom < 1) continue;
        ++tested;
        smallest = std::min(smallest, chi_square_p_value(homogeneity));
    }
    return tested == 0 ? 1.0 : std::min(1.0, smallest * (double)tested);
}

// The same p-value from the counts of each (target class, feature class) cell
// of the segment's base and comparison rows (cell target * features + feature).
inline double concept_p_value_of_cells(const std::vector<int64_t> &base, const std::vector<int64_t> &comparison,
                                       int64_t targets, int64_t features) {
    nb::list statistics, freedoms;
    for (int64_t feature = 0; feature < features; ++feature) {
        std::map<int64_t, std::pair<int64_t, int64_t>> table;
        for (int64_t target = 0; target < targets; ++target) {
            const size_t cell = (size_t)(target * features + feature);
            if (base[cell] + comparison[cell] > 0) table[target] = {base[cell], comparison[cell]};
        }
        if (table.empty()) continue;
        Homogeneity homogeneity = homogeneity_of(table);
        if (homogeneity.freedom < 1) continue;
        statistics.append(homogeneity.statistic);
        freedoms.append((double)homogeneity.freedom);
    }
    const Py_ssize_t tested = (Py_ssize_t)nb::len(statistics);
    if (tested == 0) return 1.0;
    // every class's p-value in one call of the distribution
    nb::object as_array = imp("numpy.asarray");
    nb::object p_values = imp("scipy.stats.chi2").attr("sf")(as_array(statistics, nb::arg("dtype") = imp("numpy.float64")),
                                                             as_array(freedoms, nb::arg("dtype") = imp("numpy.float64")));
    double smallest = std::min(1.0, nb::cast<double>(nb::float_(p_values.attr("min")())));
    return std::min(1.0, smallest * (double)tested);
}

// The nodes of a grown tree by their raw rule (the root's is empty).
inline nb::dict nodes_by_rule(nb::handle tree) {
    nb::dict nodes;
    for (nb::handle node : tree.attr("nodes")) nodes[node.attr("segment_name")] = node;
    return nodes;
}

// The number of columns a tree may split on.
inline Py_ssize_t split_feature_count(nb::handle tree) {
    Py_ssize_t count = 0;
    for (nb::handle column : tree.attr("x_columns"))
        if (truthy(tree.attr("is_split_feature")(column))) ++count;
    return count;
}

// The critical segments whose rows show their score: `p_value_of(node)` below
// the significance over the number of candidates the tree chose among (the
// segments it scored times the columns it may split on: each segment is the
// best of a split over every column). A tree without the nodes and columns
// of the package's trees keeps its critical segments.
template <class PValue>
nb::object shown_segments(nb::handle tree, nb::handle critical, nb::handle all_segments, PValue p_value_of) {
    if (py_len(critical) == 0 || !nb::hasattr(tree, "nodes") || !nb::hasattr(tree, "x_columns"))
        return nb::borrow(critical);
    nb::dict nodes = nodes_by_rule(tree);
    // the listings are mappings of the tree's making: read through their items
    Py_ssize_t scored = 0;
    for (nb::handle summary : all_segments.attr("values")())
        if (!summary.attr("score").is_none()) ++scored;
    double candidates = (double)std::max<Py_ssize_t>(scored, 1) * (double)std::max<Py_ssize_t>(split_feature_count(tree), 1);
    double bound = kSegmentSignificance / candidates;
    nb::dict kept;
    for (nb::handle item : critical.attr("items")()) {
        auto [rule, summary] = unpack_to<2>(item);
        nb::object raw = summary.attr("raw_business_rule");
        if (!nodes.contains(raw)) {
            kept[rule] = summary;
            continue;
        }
        if (p_value_of(nodes[raw]) < bound) kept[rule] = summary;
    }
    return kept;
}

}  // namespace zq::rca::evidence
