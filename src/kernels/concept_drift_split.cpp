/*
 * Scores one side of a candidate split by how far the target's class distribution, taken per
 * score-feature class, moves between base and comparison rows. The side score sums the cell table
 * into margins, picks the classes taking part, builds two conditional share vectors per feature
 * class present on both samples and keeps the largest distance. The entropy measures normalise
 * those vectors again; the earth mover's distance reads them as bare samples and sorts them in
 * place. A workspace is overwritten by each call, so two threads must not share one. The two
 * histogram functions stand apart from this path.
 */
#include "kernels/concept_drift_split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/histogram.h"
#include "kernels/pairwise_sum.h"
#include "kernels/ks.h"

namespace zq::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// x * log(x / y) with the conventions of relative entropy: 0 where x is 0,
// infinite where only y is 0.
double relative_entropy(double x, double y) {
    // Tested first: every comparison with NaN is false, so a NaN would otherwise fall through to
    // the infinite case.
    if (std::isnan(x) || std::isnan(y)) return kNaN;
    if (x > 0 && y > 0) return x * std::log(x / y);
    if (x == 0 && y >= 0) return 0.0;
    return kInfinity;
}

double total(const std::vector<double> &values) {
    double sum = 0.0;
    for (double value : values) sum += value;
    return sum;
}

// One class with base share and no comparison share makes the whole sum infinite: {0.5, 0.5}
// against {1, 0} adds 0.5 * log(0.5), then infinity. A class empty on both sides adds 0.
double kl_divergence(const std::vector<double> &expected, const std::vector<double> &actual) {
    const double p_total = total(expected), q_total = total(actual);
    double sum = 0.0;
    for (size_t i = 0; i < expected.size(); ++i) sum += relative_entropy(expected[i] / p_total, actual[i] / q_total);
    return sum;
}

double jensen_shannon_distance(const std::vector<double> &expected, const std::vector<double> &actual) {
    const double p_total = total(expected), q_total = total(actual);
    double left = 0.0, right = 0.0;
    for (size_t i = 0; i < expected.size(); ++i) {
        double p = expected[i] / p_total, q = actual[i] / q_total;
        // For shares the middle is 0 only where both are 0, so neither entropy turns infinite.
        // Fully separate distributions give the maximum: {1, 0} against {0, 1} has left = right =
        // log 2 and a distance of sqrt(0.693) = 0.833.
        double middle = (p + q) / 2.0;
        left += relative_entropy(p, middle);
        right += relative_entropy(q, middle);
    }
    return std::sqrt((left + right) / 2.0);
}

// earth_mover_distance of the two lists as samples, in the workspace: the
// finite values of each sorted (a negative zero as zero), as it sorts them.
double earth_mover(std::vector<double> &expected, std::vector<double> &actual, ConceptWorkspace &workspace) {
    auto sorted_finite = [](std::vector<double> &values) {
        size_t kept = 0;
        // Compacts in place while reading: kept cannot pass the position being read, so no unread
        // value is overwritten.
        for (double value : values)
            if (std::isfinite(value)) values[kept++] = value == 0 ? 0.0 : value;
        values.resize(kept);
        std::sort(values.begin(), values.end());
    };
    sorted_finite(expected);
    sorted_finite(actual);
    // Sorting drops which class a share belonged to: {0.2, 0.8} and {0.8, 0.2} become the same
    // list, at distance 0.
    return earth_mover_of_sorted(expected.data(), expected.size(), actual.data(), actual.size(), workspace.merged,
                                 workspace.terms);
}

double measured(ConceptMeasure measure, std::vector<double> &expected, std::vector<double> &actual,
                ConceptWorkspace &workspace) {
    switch (measure) {
        case ConceptMeasure::KlDivergence: return kl_divergence(expected, actual);
        case ConceptMeasure::JensenShannonDistance: return jensen_shannon_distance(expected, actual);
        case ConceptMeasure::EarthMover: return earth_mover(expected, actual, workspace);
    }
    // Reached for a value outside the enumerators; the side score leaves a NaN out.
    return kNaN;
}

}  // namespace

double binned_jensen_shannon(const int64_t *base_counts, const int64_t *comparison_counts, int64_t bins) {
    std::vector<double> expected((size_t)bins), actual((size_t)bins);
    int64_t base_total = 0, comparison_total = 0;
    for (int64_t bin = 0; bin < bins; ++bin) {
        expected[(size_t)bin] = (double)base_counts[bin];
        actual[(size_t)bin] = (double)comparison_counts[bin];
        base_total += base_counts[bin];
        comparison_total += comparison_counts[bin];
    }
    // Decided on the integer totals, before any share is formed as 0 / 0; zero bins end here too.
    if (base_total == 0 || comparison_total == 0) return kNaN;
    return jensen_shannon_distance(expected, actual);
}

double scipy_relative_entropy(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return kNaN;
    // For x = 0.5 and y = 0.4 the ratio is 1.25, so the result is 0.5 * log1p(0.25) = 0.112.
    if (x > 0 && y > 0) {
        const double ratio = x / y;
        // near a ratio of 1 the logarithm is taken of 1 + (x - y) / y, which keeps its digits
        if (0.5 < ratio && ratio < 2.0) return x * std::log1p((x - y) / y);
        return x * std::log(ratio);
    }
    if (x == 0 && y >= 0) return 0.0;
    return std::numeric_limits<double>::infinity();
}

double shares_jensen_shannon(const int64_t *base_counts, int64_t base_rows, const int64_t *comparison_counts,
                             int64_t comparison_rows, int64_t bins) {
    // The row totals come from the caller and may exceed the counted rows; dividing by p_total and
    // q_total below rescales the shares to 1. Positive rows with all counts 0 give 0 / 0 there,
    // and the NaN carries through to the result.
    if (base_rows <= 0 || comparison_rows <= 0 || bins <= 0) return kNaN;
    // the four rows of a side of few bins (most of them) kept on the stack:
    // the drift search measures every side of every candidate this way, and
    // four allocations each would cost as much as the measure
    constexpr int64_t kStackBins = 128;
    double held[4 * kStackBins];
    std::vector<double> heap;
    double *p = held;
    if (bins > kStackBins) {
        heap.resize(4 * (size_t)bins);
        p = heap.data();
    }
    // The spacing of the four rows within one buffer. With 10 bins they start at 0, 128, 256 and
    // 384 of the stack array; with 200 bins at 0, 200, 400 and 600 of the 800 heap values.
    const size_t width = (size_t)std::max(bins, kStackBins);
    double *q = p + width, *left = q + width, *right = left + width;
    for (int64_t bin = 0; bin < bins; ++bin) {
        p[bin] = (double)base_counts[bin] / (double)base_rows;
        q[bin] = (double)comparison_counts[bin] / (double)comparison_rows;
    }
    const double p_total = pairwise_sum(p, bins), q_total = pairwise_sum(q, bins);
    for (size_t bin = 0; bin < (size_t)bins; ++bin) {
        // This second division is not folded into the first: one combined division would round
        // differently and move the last digits away from SciPy's.
        const double p_share = p[bin] / p_total, q_share = q[bin] / q_total;
        const double m = (p_share + q_share) / 2.0;
        left[bin] = scipy_relative_entropy(p_share, m);
        right[bin] = scipy_relative_entropy(q_share, m);
    }
    const double js = pairwise_sum(left, bins) + pairwise_sum(right, bins);
    return std::sqrt(js / 2.0);
}

double concept_drift_side_score(const int64_t *base_cells, const int64_t *comparison_cells, const ConceptTables &tables) {
    ConceptWorkspace workspace;
    return concept_drift_side_score(base_cells, comparison_cells, tables, workspace);
}

double concept_drift_side_score(const int64_t *base_cells, const int64_t *comparison_cells, const ConceptTables &tables,
                                ConceptWorkspace &workspace) {
    const int64_t targets = tables.targets, features = tables.features;
    std::vector<int64_t> &base_targets = workspace.base_targets, &comparison_targets = workspace.comparison_targets;
    std::vector<int64_t> &base_features = workspace.base_features, &comparison_features = workspace.comparison_features;
    std::vector<int64_t> &target_classes = workspace.target_classes, &feature_classes = workspace.feature_classes;
    std::vector<double> &expected = workspace.expected, &actual = workspace.actual;
    // the buffers keep their size from one side to the next: filled, not reallocated
    base_targets.resize((size_t)targets);
    comparison_targets.resize((size_t)targets);
    base_features.resize((size_t)features);
    comparison_features.resize((size_t)features);
    std::fill(base_targets.begin(), base_targets.end(), 0);
    std::fill(comparison_targets.begin(), comparison_targets.end(), 0);
    std::fill(base_features.begin(), base_features.end(), 0);
    std::fill(comparison_features.begin(), comparison_features.end(), 0);
    int64_t *base_target = base_targets.data(), *comparison_target = comparison_targets.data();
    int64_t *base_feature = base_features.data(), *comparison_feature = comparison_features.data();
    int64_t base_rows = 0, comparison_rows = 0;
    // One pass fills both margins. Base cells {3, 1, 2, 4} with two targets and two features give
    // target sums 4 and 6, feature sums 5 and 5, and 10 rows.
    for (int64_t target = 0; target < targets; ++target) {
        const int64_t *base_row = base_cells + target * features, *comparison_row = comparison_cells + target * features;
        int64_t base_sum = 0, comparison_sum = 0;
        for (int64_t feature = 0; feature < features; ++feature) {
            const int64_t base = base_row[feature], comparison = comparison_row[feature];
            base_sum += base;
            comparison_sum += comparison;
            base_feature[feature] += base;
            comparison_feature[feature] += comparison;
        }
        base_target[target] = base_sum;
        comparison_target[target] = comparison_sum;
        base_rows += base_sum;
        comparison_rows += comparison_sum;
    }
    if (base_rows == 0 || comparison_rows == 0) return kNaN;
    target_classes.clear();
    feature_classes.clear();
    // Which classes take part matters beyond speed. A class empty on both sides adds nothing to
    // the entropy measures, but puts a 0 into both samples of the earth mover's distance: {0.2,
    // 0.8} against {0.5, 0.5} is 0.3, and 0.2 with that extra zero.
    for (int64_t target = 0; target < targets; ++target)
        if (tables.all_targets || base_target[target] > 0 || comparison_target[target] > 0)
            target_classes.push_back(target);
    for (int64_t feature = 0; feature < features; ++feature)
        if (tables.all_features || base_feature[feature] > 0 || comparison_feature[feature] > 0)
            feature_classes.push_back(feature);

    // P(target class | feature class) on each side, as (count / rows) / (feature count / rows)
    const double base_total = (double)base_rows, comparison_total = (double)comparison_rows;
    // Stays 0, not NaN, when no feature class has rows on both samples.
    double largest = 0.0;
    for (size_t position = 0; position < feature_classes.size(); ++position) {
        const int64_t feature = feature_classes[position];
        // a feature class without rows on a side has no conditional distribution there
        if (base_feature[feature] == 0 || comparison_feature[feature] == 0) continue;
        const double base_share = (double)base_feature[feature] / base_total;
        const double comparison_share = (double)comparison_feature[feature] / comparison_total;
        // The earth mover's distance has reordered these vectors for the previous class, so size
        // and every entry are set afresh.
        expected.resize(target_classes.size());
        actual.resize(target_classes.size());
        for (size_t k = 0; k < target_classes.size(); ++k) {
            const int64_t cell = target_classes[k] * features + feature;
            // With the cells {3, 1, 2, 4}, feature 0 gives (3 / 10) / (5 / 10) = 0.6 and (2 / 10)
            // / (5 / 10) = 0.4.
            expected[k] = ((double)base_cells[cell] / base_total) / base_share;
            actual[k] = ((double)comparison_cells[cell] / comparison_total) / comparison_share;
        }
        double distance = measured(tables.measure, expected, actual, workspace);
        // a NaN figure (a Jensen-Shannon divergence of two equal distributions
        // a hair below zero) is left out, as a class without a distribution is
        if (std::isnan(distance)) continue;
        // the first class's figure stands; a later one replaces it unless smaller
        if (position == 0 || !(largest > distance)) largest = distance;
    }
    return largest;
}

}  // namespace zq::kernels
