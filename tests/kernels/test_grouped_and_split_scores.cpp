// Grouped correlations against a direct computation per group (Pearson as
// numpy's corrcoef, Cramér's V from its chi-square), the KS split scores
// against the two-sample statistic of each side counted directly, and the
// concept-drift side score's identities (no change scores 0, no rows NaN).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "reference.h"
#include "kernels/concept_drift_split.h"
#include "kernels/grouped_correlation.h"
#include "kernels/ks_split.h"

using namespace zq::kernels;
using kernel_tests::ks_statistic;

namespace {

double pearson(const std::vector<double> &x, const std::vector<double> &y) {
    const double n = (double)x.size();
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return std::max(-1.0, std::min(1.0, sxy / std::sqrt(sxx * syy)));
}

}  // namespace

TEST(grouped_pearson_equals_corrcoef_per_group_and_nan_without_variance) {
    std::mt19937 random(31);
    const size_t rows = 300, columns = 3;
    std::vector<double> values(rows * columns), second(rows);
    for (size_t row = 0; row < rows; ++row) {
        second[row] = (double)(random() % 50);
        values[row] = second[row] * 2 + (double)(random() % 7);  // correlated
        values[rows + row] = (double)(random() % 50);           // not
        values[2 * rows + row] = 4.0;                            // constant
    }
    std::vector<int64_t> even, odd, one{5};
    for (size_t row = 0; row < rows; ++row) (row % 2 ? odd : even).push_back((int64_t)row);
    const std::vector<RowGroup> groups{{even.data(), even.size()}, {odd.data(), odd.size()}, {one.data(), 1}};
    std::vector<double> out(groups.size() * columns);
    grouped_pearson(values.data(), rows, columns, second.data(), groups.data(), groups.size(), out.data());
    for (size_t g = 0; g < 2; ++g) {
        const std::vector<int64_t> &members = g == 0 ? even : odd;
        for (size_t c = 0; c < 2; ++c) {
            std::vector<double> x, y;
            for (int64_t row : members) {
                x.push_back(values[c * rows + (size_t)row]);
                y.push_back(second[(size_t)row]);
            }
            CHECK_NEAR(out[g * columns + c], pearson(x, y), 1e-12);
        }
        CHECK(std::isnan(out[g * columns + 2]));
    }
    for (size_t c = 0; c < columns; ++c) CHECK(std::isnan(out[2 * columns + c]));  // one row
}

TEST(grouped_cramers_v_of_identical_and_independent_codes) {
    // column 0 equals the second variable (V = 1); column 1 is independent of it by construction (V = 0)
    const std::vector<int64_t> second{0, 0, 1, 1, 0, 0, 1, 1};
    const std::vector<int64_t> codes{0, 0, 1, 1, 0, 0, 1, 1,  /* column 1 */ 0, 1, 0, 1, 0, 1, 0, 1};
    const std::vector<int64_t> levels{2, 2};
    std::vector<int64_t> all{0, 1, 2, 3, 4, 5, 6, 7}, single{0};
    const std::vector<RowGroup> groups{{all.data(), all.size()}, {single.data(), 1}};
    std::vector<double> out(4);
    grouped_cramers_v(codes.data(), 8, 2, levels.data(), second.data(), 2, groups.data(), 2, out.data());
    CHECK_NEAR(out[0], 1.0, 1e-12);
    CHECK_NEAR(out[1], 0.0, 1e-12);
    CHECK(std::isnan(out[2]) && std::isnan(out[3]));
}

TEST(ks_split_scores_equal_the_statistic_of_each_side) {
    std::mt19937 random(37);
    for (int trial = 0; trial < 40; ++trial) {
        const size_t reference_rows = 20 + random() % 50, rows = 10 + random() % 60;
        std::vector<double> reference(reference_rows), column(rows), sample(rows);
        for (double &value : reference) value = (double)(random() % 12);
        for (size_t row = 0; row < rows; ++row) {
            sample[row] = (double)(random() % 12);
            column[row] = random() % 10 == 0 ? std::nan("") : (double)(random() % 8);
        }
        // ranks among the reference's distinct values; sample values the reference lacks are given as NaN-free
        // ranks by restricting the sample to the reference's values
        std::vector<double> distinct(reference);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        auto rank_of = [&](double value) {
            return (int64_t)(std::lower_bound(distinct.begin(), distinct.end(), value) - distinct.begin());
        };
        for (double &value : sample) value = distinct[(size_t)rank_of(std::min(value, distinct.back()))];
        std::vector<int64_t> reference_ranks(reference_rows), ranks(rows);
        for (size_t row = 0; row < reference_rows; ++row) reference_ranks[row] = rank_of(reference[row]);
        for (size_t row = 0; row < rows; ++row) ranks[row] = rank_of(sample[row]);
        const KsReference made = make_ks_reference(reference_ranks.data(), reference_rows, distinct.size());
        const std::vector<double> candidates{1, 3, 5};
        std::vector<double> scores(candidates.size());
        ks_continuous_split_scores(made, column.data(), ranks.data(), rows, candidates.data(), candidates.size(),
                                   distinct.size(), scores.data());
        for (size_t j = 0; j < candidates.size(); ++j) {
            std::vector<double> left, right;
            for (size_t row = 0; row < rows; ++row) {
                if (std::isnan(column[row])) continue;
                (column[row] <= candidates[j] ? left : right).push_back(sample[row]);
            }
            // a side of fewer than two rows gives the split no score
            const double expected = left.size() < 2 || right.size() < 2
                                        ? 0.0
                                        : std::max(ks_statistic(left, reference), ks_statistic(right, reference));
            CHECK_NEAR(scores[j], expected, 1e-12);
        }
    }
}

TEST(concept_drift_side_score_is_zero_without_change_and_nan_without_rows) {
    // 2 target classes x 2 feature classes; the comparison has the base's proportions doubled
    const std::vector<int64_t> base{10, 5, 30, 15}, doubled{20, 10, 60, 30}, changed{30, 5, 10, 15}, empty{0, 0, 0, 0};
    for (ConceptMeasure measure :
         {ConceptMeasure::KlDivergence, ConceptMeasure::JensenShannonDistance, ConceptMeasure::EarthMover}) {
        ConceptTables tables;
        tables.targets = 2;
        tables.features = 2;
        tables.measure = measure;
        CHECK_NEAR(concept_drift_side_score(base.data(), doubled.data(), tables), 0.0, 1e-12);
        // the earth mover's distance takes the class shares as values: a flip of
        // (1/4, 3/4) to (3/4, 1/4) moves no mass
        const double flipped = concept_drift_side_score(base.data(), changed.data(), tables);
        if (measure == ConceptMeasure::EarthMover) CHECK_NEAR(flipped, 0.0, 1e-12);
        else CHECK(flipped > 0.1);
        CHECK(std::isnan(concept_drift_side_score(base.data(), empty.data(), tables)));
        CHECK(std::isnan(concept_drift_side_score(empty.data(), base.data(), tables)));
    }
}
