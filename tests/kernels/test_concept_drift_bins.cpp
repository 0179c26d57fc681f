// The binned concept-drift split search against a direct search: for every
// candidate (each category; each of NumPy's linear quantiles of the node's
// base values where every value has a bucket of its own), both sides counted
// row by row, scored and combined as the trees combine them. Also the earth
// mover's distance of sorted samples against the one that sorts them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.h"
#include "kernels/concept_drift_bins.h"
#include "kernels/histogram.h"
#include "kernels/ks.h"
#include "kernels/split_search.h"

using namespace zq::kernels;

namespace {

// One sample of a column: the bin of every row and its cell (-1: none).
struct Sample {
    std::vector<int32_t> codes, cells;
    std::vector<int64_t> rows;  // the node's rows
};

Sample random_sample(std::mt19937 &random, int64_t rows, int32_t values, int64_t cells, double keep) {
    Sample sample;
    std::uniform_int_distribution<int32_t> code(0, values);  // `values`: a missing value
    std::uniform_int_distribution<int32_t> cell(-1, (int32_t)cells - 1);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int64_t row = 0; row < rows; ++row) {
        // codes of the first half lean to small values, so a side drifts
        int32_t drawn = code(random);
        if (row % 2 == 0 && drawn > 0 && drawn < values) drawn = drawn / 2;
        sample.codes.push_back(drawn);
        sample.cells.push_back(cell(random));
        if (share(random) < keep) sample.rows.push_back(row);
    }
    return sample;
}

// The cells of both sides of a candidate, counted row by row: `left(code)`
// says which side a row of that code goes to.
template <class Left>
double direct_score(const Sample &base, const Sample &comparison, const ConceptSplitRule &rule, Left left) {
    const int64_t cells = rule.tables.targets * rule.tables.features;
    std::vector<int64_t> base_sides[2], comparison_sides[2];
    int64_t base_rows[2] = {0, 0}, comparison_rows[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        base_sides[side].assign((size_t)cells, 0);
        comparison_sides[side].assign((size_t)cells, 0);
    }
    for (int64_t row : base.rows) {
        const int side = left(base.codes[row]) ? 0 : 1;
        ++base_rows[side];
        if (base.cells[row] >= 0) ++base_sides[side][(size_t)base.cells[row]];
    }
    for (int64_t row : comparison.rows) {
        const int side = left(comparison.codes[row]) ? 0 : 1;
        ++comparison_rows[side];
        if (comparison.cells[row] >= 0) ++comparison_sides[side][(size_t)comparison.cells[row]];
    }
    double scores[2];
    for (int side = 0; side < 2; ++side)
        scores[side] = comparison_rows[side] == 0
                           ? std::numeric_limits<double>::quiet_NaN()
                           : concept_drift_side_score(base_sides[side].data(), comparison_sides[side].data(), rule.tables);
    return combined_sides(scores[0], scores[1], (double)base_rows[0] >= rule.min_samples,
                          (double)base_rows[1] >= rule.min_samples, rule.maximize);
}

// NumPy's linear quantile of sorted values.
double numpy_quantile(const std::vector<double> &sorted, double fraction) {
    const double index = (double)(sorted.size() - 1) * fraction;
    const size_t below = (size_t)std::floor(index), above = std::min(below + 1, sorted.size() - 1);
    const double gamma = index - std::floor(index), low = sorted[below], high = sorted[above];
    return gamma >= 0.5 ? high - (high - low) * (1 - gamma) : low + (high - low) * gamma;
}

ConceptColumnBest direct_best(const ConceptBinnedColumn &column, const Sample &base, const Sample &comparison,
                              const ConceptSplitRule &rule, const std::vector<double> &fractions) {
    ConceptColumnBest best;
    auto keep = [&](int32_t code, double value, double score) {
        if (std::isnan(score)) return;
        if (best.code < 0 || better_score(score, best.score, rule.maximize)) best = {code, value, score};
    };
    if (column.categorical) {
        for (int32_t code = 0; code < column.values; ++code) {
            bool present = false;
            for (int64_t row : base.rows) present = present || base.codes[row] == code;
            if (present)
                keep(code, 0.0, direct_score(base, comparison, rule, [code](int32_t row) { return row == code; }));
        }
        return best;
    }
    std::vector<double> present;
    for (int64_t row : base.rows)
        if (base.codes[row] < column.values) present.push_back(column.edges[base.codes[row]]);
    std::sort(present.begin(), present.end());
    std::vector<double> bounds;
    for (double fraction : fractions) bounds.push_back(numpy_quantile(present, fraction));
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    for (double bound : bounds) {
        const int32_t last =
            (int32_t)(std::upper_bound(column.edges, column.edges + column.values - 1, bound) - column.edges) - 1;
        if (last < 0) continue;
        keep(last, bound, direct_score(base, comparison, rule, [last](int32_t row) { return row <= last; }));
    }
    return best;
}

}  // namespace

TEST(binned_concept_split_is_the_direct_search) {
    std::mt19937 random(7);
    ConceptSplitMemory memory;
    // (values, categorical, node share of the rows, min_samples, maximize)
    struct Case {
        int32_t values;
        bool categorical;
        double keep, min_samples;
        bool maximize;
    };
    const Case cases[] = {{6, true, 1.0, 2.0, true},     {6, true, 0.4, 30.0, false},  {12, false, 1.0, 2.0, true},
                          {12, false, 0.3, 40.0, true},  {40, false, 0.7, 5.0, false}, {3, false, 1.0, 2.0, true},
                          {25, true, 0.5, 10.0, true},
                          // tables of (bin, cell) pairs too large for one pass:
                          // the bins first, then the groups' cells
                          {8000, true, 1.0, 2.0, true},  {8000, false, 0.8, 5.0, true}};
    for (ConceptMeasure measure :
         {ConceptMeasure::KlDivergence, ConceptMeasure::JensenShannonDistance, ConceptMeasure::EarthMover}) {
        for (const Case &test : cases) {
            ConceptSplitRule rule;
            rule.min_samples = test.min_samples;
            rule.maximize = test.maximize;
            rule.tables.targets = 2;
            rule.tables.features = 4;
            rule.tables.measure = measure;
            const int64_t cells = rule.tables.targets * rule.tables.features;
            Sample base = random_sample(random, 400, test.values, cells, test.keep);
            Sample comparison = random_sample(random, 300, test.values, cells, test.keep);
            // the comparison's cells move for small codes: drift to find
            for (size_t row = 0; row < comparison.codes.size(); ++row)
                if (comparison.codes[row] < test.values / 3 && comparison.cells[row] >= 0)
                    comparison.cells[row] = (comparison.cells[row] + 4) % (int32_t)cells;
            std::vector<double> edges;
            for (int32_t value = 0; value + 1 < test.values; ++value) edges.push_back(1.5 * value - 3.0);
            ConceptBinnedColumn column;
            column.x_codes = base.codes.data();
            column.y_codes = comparison.codes.data();
            column.values = test.categorical ? test.values : (int32_t)edges.size() + 1;
            column.categorical = test.categorical;
            column.edges = edges.data();
            column.exact = true;
            if (!test.categorical) {
                // every value its own bucket: none above the last value (that
                // code becomes a missing value)
                for (Sample *sample : {&base, &comparison})
                    for (int32_t &code : sample->codes)
                        if (code == column.values - 1) code = column.values;
            }
            // the cells of the node's rows, in the node's order
            std::vector<int32_t> base_cells, comparison_cells;
            for (int64_t row : base.rows) base_cells.push_back(base.cells[row]);
            for (int64_t row : comparison.rows) comparison_cells.push_back(comparison.cells[row]);
            ConceptNodeRows node;
            node.x_rows = base.rows.data();
            node.x_count = (int64_t)base.rows.size();
            node.y_rows = comparison.rows.data();
            node.y_count = (int64_t)comparison.rows.size();
            node.x_cells = base_cells.data();
            node.y_cells = comparison_cells.data();
            const std::vector<double> fractions = quantile_ladder_fractions(rule.min_samples, (double)node.x_count);
            // working memory kept from one search to the next (of other sizes) answers alike
            const ConceptColumnBest found = best_concept_split(column, node, rule, fractions, memory);
            const ConceptColumnBest expected = direct_best(column, base, comparison, rule, fractions);
            CHECK(expected.code >= 0);
            CHECK(found.code == expected.code);
            CHECK(found.value == expected.value);
            CHECK(found.score == expected.score);
            CHECK(best_concept_split(column, node, rule, fractions).score == found.score);
        }
    }
}

TEST(earth_mover_of_sorted_samples_is_the_sorting_one) {
    const std::vector<std::vector<double>> samples[] = {
        {{0.25, 0.75}, {0.75, 0.25}},
        {{0.0, 1.0, 0.5}, {0.2, 0.2}},
        {{3.0}, {-1.0, 2.5, 8.0, 0.0}},
        {{1.0, 1.0, 1.0}, {1.0}},
        {{-2.0, 0.0, 4.0, 9.5, 1e-9}, {0.1, 0.3, -7.0}},
    };
    std::vector<double> merged, terms;
    for (const auto &pair : samples) {
        std::vector<double> first = pair[0], second = pair[1];
        NumView first_view{first.data(), (int64_t)first.size(), 1, NumKind::F64};
        NumView second_view{second.data(), (int64_t)second.size(), 1, NumKind::F64};
        const double expected = earth_mover_distance(first_view, second_view);
        std::sort(first.begin(), first.end());
        std::sort(second.begin(), second.end());
        CHECK(earth_mover_of_sorted(first.data(), first.size(), second.data(), second.size(), merged, terms) == expected);
    }
    CHECK(std::isnan(earth_mover_of_sorted(nullptr, 0, samples[0][1].data(), 2, merged, terms)));
}

TEST(flagged_rows_and_cells_are_counted_across_the_parts_of_a_pass) {
    std::mt19937 random(11);
    // more rows than one part reads, flags of any nonzero byte, cells outside the table
    for (int64_t rows : {int64_t(0), int64_t(5), int64_t(65536), int64_t(200003)}) {
        const int64_t cell_count = 9;
        std::vector<uint8_t> flags((size_t)rows);
        std::vector<int32_t> cells((size_t)rows);
        std::uniform_int_distribution<int> byte(0, 3), cell(-2, (int)cell_count + 1);
        for (int64_t row = 0; row < rows; ++row) {
            const int drawn = byte(random);
            flags[(size_t)row] = drawn == 3 ? 7 : (uint8_t)(drawn % 2);
            cells[(size_t)row] = cell(random);
        }
        std::vector<int64_t> expected_rows, expected_counts((size_t)cell_count, 0);
        for (int64_t row = 0; row < rows; ++row) {
            if (!flags[(size_t)row]) continue;
            expected_rows.push_back(row);
            if (cells[(size_t)row] >= 0 && cells[(size_t)row] < cell_count) ++expected_counts[(size_t)cells[(size_t)row]];
        }
        std::vector<int64_t> kept = {-1};  // the rows are appended to what the vector holds
        concept_flagged_rows(flags.data(), rows, kept);
        CHECK(kept.size() == expected_rows.size() + 1 && kept[0] == -1);
        CHECK(std::equal(expected_rows.begin(), expected_rows.end(), kept.begin() + 1));
        std::vector<int64_t> counts((size_t)cell_count, -5);
        concept_flagged_cell_counts(flags.data(), cells.data(), rows, cell_count, counts.data());
        CHECK(counts == expected_counts);
    }
}

TEST(bucket_edges_are_the_distinct_values_or_the_base_quantiles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    bool exact = false;
    // few values: each its own bucket, NaN left out and a zero of either sign one value
    std::vector<double> base = {3.0, -0.0, nan, 1.5, 3.0}, comparison = {0.0, nan, -2.0, 1.5};
    std::vector<double> edges =
        concept_bucket_edges(base.data(), (int64_t)base.size(), comparison.data(), (int64_t)comparison.size(), 4, exact);
    CHECK(exact);
    CHECK((edges == std::vector<double>{-2.0, 0.0, 1.5, 3.0}));
    CHECK(!std::signbit(edges[1]));
    // one distinct value more than the edges, met only in the comparison rows:
    // the base's quantiles at k / most_edges
    base = {4.0, 1.0, 3.0, 2.0, nan};
    comparison = {1.0, 2.0, 9.0};
    edges = concept_bucket_edges(base.data(), (int64_t)base.size(), comparison.data(), (int64_t)comparison.size(), 4, exact);
    CHECK(!exact);
    // sorted base 1 2 3 4: positions 3k/4 for k = 1, 2, 3
    CHECK((edges == std::vector<double>{1.75, 2.5, 3.25}));
    // many values: the pooled ones are not all read, the edges still the base's quantiles
    std::vector<double> many(100000), other(50000);
    for (size_t row = 0; row < many.size(); ++row) many[row] = (double)((row * 7919) % many.size());
    for (size_t row = 0; row < other.size(); ++row) other[row] = -1.0 - (double)row;
    edges = concept_bucket_edges(many.data(), (int64_t)many.size(), other.data(), (int64_t)other.size(), 1024, exact);
    CHECK(!exact);
    CHECK(edges.size() == 1023);
    std::vector<double> sorted(many);
    std::sort(sorted.begin(), sorted.end());
    const double last = (double)(sorted.size() - 1);
    for (size_t k = 1; k < 1024; k += 97) {
        const double position = last * (double)k / 1024.0;
        const size_t below = (size_t)std::floor(position);
        const double share = position - (double)below;
        CHECK_NEAR(edges[k - 1], sorted[below] + (sorted[below + 1] - sorted[below]) * share, 1e-9);
    }
}
