#include "kernels/concept_drift_split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/histogram.h"
#include "kernels/ks.h"

namespace zq::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// x * log(x / y) with the conventions of relative entropy: 0 where x is 0,
// infinite where only y is 0.
double relative_entropy(double x, double y) {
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
        double middle = (p + q) / 2.0;
        left += relative_entropy(p, middle);
        right += relative_entropy(q, middle);
    }
    return std::sqrt((left + right) / 2.0);
}

double earth_mover(const std::vector<double> &expected, const std::vector<double> &actual) {
    NumView first{expected.data(), (int64_t)expected.size(), 1, NumKind::F64};
    NumView second{actual.data(), (int64_t)actual.size(), 1, NumKind::F64};
    return earth_mover_distance(first, second);
}

double measured(ConceptMeasure measure, const std::vector<double> &expected, const std::vector<double> &actual) {
    switch (measure) {
        case ConceptMeasure::KlDivergence: return kl_divergence(expected, actual);
        case ConceptMeasure::JensenShannonDistance: return jensen_shannon_distance(expected, actual);
        case ConceptMeasure::EarthMover: return earth_mover(expected, actual);
    }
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
    if (base_total == 0 || comparison_total == 0) return kNaN;
    return jensen_shannon_distance(expected, actual);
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
    base_targets.assign((size_t)targets, 0);
    comparison_targets.assign((size_t)targets, 0);
    base_features.assign((size_t)features, 0);
    comparison_features.assign((size_t)features, 0);
    int64_t base_rows = 0, comparison_rows = 0;
    for (int64_t target = 0; target < targets; ++target)
        for (int64_t feature = 0; feature < features; ++feature) {
            int64_t base = base_cells[target * features + feature];
            int64_t comparison = comparison_cells[target * features + feature];
            base_targets[target] += base;
            comparison_targets[target] += comparison;
            base_features[feature] += base;
            comparison_features[feature] += comparison;
            base_rows += base;
            comparison_rows += comparison;
        }
    if (base_rows == 0 || comparison_rows == 0) return kNaN;
    target_classes.clear();
    feature_classes.clear();
    for (int64_t target = 0; target < targets; ++target)
        if (tables.all_targets || base_targets[target] > 0 || comparison_targets[target] > 0)
            target_classes.push_back(target);
    for (int64_t feature = 0; feature < features; ++feature)
        if (tables.all_features || base_features[feature] > 0 || comparison_features[feature] > 0)
            feature_classes.push_back(feature);

    // P(target class | feature class) on each side, as (count / rows) / (feature count / rows)
    auto conditional = [&](const int64_t *cells, int64_t rows, const std::vector<int64_t> &feature_counts,
                           int64_t target, int64_t feature) {
        double joint = (double)cells[target * features + feature] / (double)rows;
        double share = (double)feature_counts[feature] / (double)rows;
        return joint / share;
    };
    double largest = 0.0;
    for (size_t position = 0; position < feature_classes.size(); ++position) {
        int64_t feature = feature_classes[position];
        // a feature class without rows on a side has no conditional distribution there
        if (base_features[feature] == 0 || comparison_features[feature] == 0) continue;
        expected.clear();
        actual.clear();
        for (int64_t target : target_classes) {
            expected.push_back(conditional(base_cells, base_rows, base_features, target, feature));
            actual.push_back(conditional(comparison_cells, comparison_rows, comparison_features, target, feature));
        }
        double distance = measured(tables.measure, expected, actual);
        // a NaN figure (a Jensen-Shannon divergence of two equal distributions
        // a hair below zero) is left out, as a class without a distribution is
        if (std::isnan(distance)) continue;
        // the first class's figure stands; a later one replaces it unless smaller
        if (position == 0 || !(largest > distance)) largest = distance;
    }
    return largest;
}

}  // namespace zq::kernels
