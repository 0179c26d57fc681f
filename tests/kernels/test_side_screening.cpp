// The bounds that screen the drift split search's candidates hold around the
// measures' own figures over random count tables (buckets empty on one or
// both samples, disjoint and equal histograms among them), and screening by
// them leaves the best candidate, its score and its near ties as measuring
// every candidate finds them.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "kernels/concept_drift_split.h"
#include "kernels/drift_split_bins.h"
#include "kernels/side_screening.h"

using namespace zq::kernels;

namespace {

struct Table {
    std::vector<int64_t> base, comparison;
    int64_t base_rows = 0, comparison_rows = 0;
};

// A random pair of histograms over `bins` buckets: each bucket left empty on
// a sample with probability `empty`, the comparison's counts skewed by `skew`.
Table random_table(std::mt19937 &random, int64_t bins, double empty, double skew) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Table table;
    table.base.resize((size_t)bins);
    table.comparison.resize((size_t)bins);
    const int64_t scale = 1 + (int64_t)(random() % 400);
    for (int64_t bin = 0; bin < bins; ++bin) {
        const double weight = 1.0 + skew * (double)bin / (double)bins;
        table.base[(size_t)bin] = unit(random) < empty ? 0 : (int64_t)(random() % (uint64_t)scale);
        table.comparison[(size_t)bin] = unit(random) < empty ? 0 : (int64_t)(weight * (double)(random() % (uint64_t)scale));
        table.base_rows += table.base[(size_t)bin];
        table.comparison_rows += table.comparison[(size_t)bin];
    }
    return table;
}

std::vector<Table> fixtures(std::mt19937 &random) {
    std::vector<Table> tables;
    for (int64_t bins : {1, 2, 3, 10, 50, 300})
        for (double empty : {0.0, 0.3, 0.8})
            for (double skew : {0.0, 0.5, 4.0})
                for (int repeat = 0; repeat < 6; ++repeat) {
                    Table table = random_table(random, bins, empty, skew);
                    if (table.base_rows > 0 && table.comparison_rows > 0) tables.push_back(std::move(table));
                }
    // disjoint histograms (every bucket one sample lacks: the upper bound's
    // own limit), equal ones (no drift) and single rows
    tables.push_back(Table{{5, 0, 7, 0}, {0, 3, 0, 9}, 12, 12});
    tables.push_back(Table{{1, 0}, {0, 1}, 1, 1});
    tables.push_back(Table{{4, 8, 12}, {4, 8, 12}, 24, 24});
    tables.push_back(Table{{4, 8, 12}, {1, 2, 3}, 24, 6});
    tables.push_back(Table{{1000000, 1}, {1, 1000000}, 1000001, 1000001});
    return tables;
}

}  // namespace

TEST(side_bounds_hold_around_the_measured_figures) {
    std::mt19937 random(23);
    const double sqrt_two_log_two = std::sqrt(2.0 * std::log(2.0));
    for (const Table &t : fixtures(random)) {
        const int64_t bins = (int64_t)t.base.size();
        const double js = shares_jensen_shannon(t.base.data(), t.base_rows, t.comparison.data(), t.comparison_rows, bins);
        const MeasureBounds js_bounds = jensen_shannon_bounds(t.base.data(), t.comparison.data(), bins);
        CHECK(js_bounds.lower <= js);
        CHECK(js <= js_bounds.upper);
        // the two bounds differ by at most a factor sqrt(2 log 2): the upper
        // one screens where the figures differ
        CHECK(js_bounds.upper <= sqrt_two_log_two * js * (1.0 + 1e-5) + 1e-5);
        const double psi = quick_psi(t.base.data(), t.comparison.data(), t.base_rows, t.comparison_rows, bins);
        const MeasureBounds psi_bound = psi_bounds(t.base.data(), t.comparison.data(), t.base_rows, t.comparison_rows, bins);
        CHECK(psi_bound.lower <= psi);
        CHECK(psi <= psi_bound.upper);
        CHECK(std::isfinite(psi_bound.upper) && std::isfinite(js_bounds.upper));
    }
    // no count on a sample: no bound, where the measure has no figure
    const std::vector<int64_t> some{3, 4}, none{0, 0};
    CHECK(std::isinf(jensen_shannon_bounds(some.data(), none.data(), 2).upper));
    CHECK(std::isinf(psi_bounds(some.data(), none.data(), 7, 0, 2).upper));
}

TEST(screening_keeps_the_best_candidate_its_score_and_its_near_ties) {
    std::mt19937 random(41);
    for (bool maximize : {true, false})
        for (int64_t bins : {3, 12, 40})
            for (int round = 0; round < 4; ++round) {
                // candidates of little drift, a few strong ones, and exact
                // copies of the strongest (ties the first of which must win)
                std::vector<Table> candidates;
                for (int i = 0; i < 600; ++i) candidates.push_back(random_table(random, bins, 0.1, 0.2));
                for (int i = 0; i < 5; ++i) candidates.push_back(random_table(random, bins, 0.3, 6.0));
                for (int i = 0; i < 3; ++i) candidates.push_back(candidates[(size_t)(600 + (round + i) % 5)]);
                std::shuffle(candidates.begin(), candidates.end(), random);
                for (bool psi : {false, true}) {
                    auto measure = [&](size_t i) {
                        const Table &t = candidates[i];
                        return psi ? quick_psi(t.base.data(), t.comparison.data(), t.base_rows, t.comparison_rows, bins)
                                   : shares_jensen_shannon(t.base.data(), t.base_rows, t.comparison.data(),
                                                           t.comparison_rows, bins);
                    };
                    std::vector<double> every(candidates.size());
                    for (size_t i = 0; i < candidates.size(); ++i) every[i] = measure(i);
                    auto bound = [&](size_t i) {
                        const Table &t = candidates[i];
                        const MeasureBounds bounds =
                            psi ? psi_bounds(t.base.data(), t.comparison.data(), t.base_rows, t.comparison_rows, bins)
                                : jensen_shannon_bounds(t.base.data(), t.comparison.data(), bins);
                        return maximize ? bounds.upper : bounds.lower;
                    };
                    std::vector<double> figures(candidates.size(), std::nan(""));
                    const std::vector<char> measured = measure_within_reach(
                        candidates.size(), maximize, 2e-8, 32, bound, [&](size_t i) { return figures[i] = measure(i); });
                    auto first_best = [&](const std::vector<double> &scores) {
                        size_t best = scores.size();
                        for (size_t i = 0; i < scores.size(); ++i)
                            if (!std::isnan(scores[i]) &&
                                (best == scores.size() || (maximize ? scores[i] > scores[best] : scores[i] < scores[best])))
                                best = i;
                        return best;
                    };
                    const size_t expected = first_best(every), found = first_best(figures);
                    CHECK(found == expected);
                    if (found != expected) continue;
                    CHECK(figures[found] == every[expected]);
                    size_t left_out = 0;
                    for (size_t i = 0; i < candidates.size(); ++i) {
                        if (measured[i]) {
                            CHECK(figures[i] == every[i] || (std::isnan(figures[i]) && std::isnan(every[i])));
                            continue;
                        }
                        ++left_out;
                        CHECK(out_of_reach(every[i], every[expected], maximize, 1e-8));
                    }
                    // where the split maximises the drift, the strong
                    // candidates leave most of the weak ones unmeasured
                    if (maximize) CHECK(left_out > candidates.size() / 2);
                }
            }
}
