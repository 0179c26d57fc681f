/*
 * Scores the candidate splits of a tree node on one column, either by the hit rate of a side or by
 * the difference of two rates within it, and keeps the best candidate. Continuous columns are
 * swept once: values in ascending order, as gather_sorted filters them from a presorted row order,
 * are added to a running left side while the bounds rise. Categorical columns are tallied per
 * code, each code being one left side. In both cases the right side is the node's totals minus the
 * left, so those totals must cover the same rows. Separate helpers sort a column and assign its
 * values to bins.
 */
#include "kernels/split_search.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <cmath>

namespace zq::kernels {

// The node's rows come out in the sequence of `order`, so values sorted there need no new sort. A
// position outside [0, rows) is skipped before the mask is read.
SortedNodeColumn gather_sorted(const int64_t *order, int64_t order_length, const uint8_t *mask,
                               int64_t rows, const double *values, const uint8_t *hits) {
    SortedNodeColumn column;
    for (int64_t i = 0; i < order_length; ++i) {
        int64_t row = order[i];
        if (row < 0 || row >= rows || !mask[row]) continue;
        column.values.push_back(values[row]);
        column.hits.push_back(hits[row]);
    }
    return column;
}

// Compares neighbours only, so equal values must be adjacent: 1, 1, 2 gives 2. Each NaN would
// count as a new value, since NaN differs from itself.
int64_t count_distinct_sorted(const std::vector<double> &sorted_values) {
    int64_t distinct = 0;
    for (size_t i = 0; i < sorted_values.size(); ++i)
        if (i == 0 || sorted_values[i] != sorted_values[i - 1]) ++distinct;
    return distinct;
}

// Takes ascending values and returns ascending thresholds without repeats, the order the sweeps
// below rely on. For 1, 2, 4, 8 and the fraction 0.5 the virtual index is 1.5, between 2 and 4,
// and the result is 3. Several fractions that land on one value yield a single threshold, so the
// result can be shorter than `fractions`.
std::vector<double> linear_quantiles_distinct(const std::vector<double> &sorted_values,
                                              const std::vector<double> &fractions) {
    std::vector<double> result;
    const int64_t count = (int64_t)sorted_values.size();
    if (count == 0) return result;
    for (double fraction : fractions) {
        // NumPy: virtual index (n - 1) * q, neighbours floor and floor + 1,
        // gamma the fractional part, then its two-sided linear interpolation.
        double virtual_index = (double)(count - 1) * fraction;
        double value;
        // Fractions of 1 and above end at the largest value and negative ones at the smallest, so
        // no index leaves the array.
        if (virtual_index >= (double)(count - 1)) {
            value = sorted_values[count - 1];
        } else if (virtual_index < 0) {
            value = sorted_values[0];
        } else {
            double previous_index = std::floor(virtual_index);
            int64_t previous = (int64_t)previous_index;
            int64_t next = previous + 1;
            if (next > count - 1) next = count - 1;
            double gamma = virtual_index - previous_index;
            double low = sorted_values[previous], high = sorted_values[next];
            double difference = high - low;
            value = gamma >= 0.5 ? high - difference * (1 - gamma) : low + difference * gamma;
        }
        result.push_back(value);
    }
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

// Returns false, leaving `score` untouched, when a side has fewer than 2 rows. With 10 rows and 6
// hits in the node and 4 rows and 3 hits on the left, the rates are 0.75 and 3/6 = 0.5.
bool accuracy_split_score(int64_t left_rows, int64_t left_hits, int64_t node_rows, int64_t node_hits,
                          const SplitRule &rule, double &score) {
    const int64_t right_rows = node_rows - left_rows;
    if (left_rows < 2 || right_rows < 2) return false;
    const double left = (double)left_hits / (double)left_rows;
    const double right = (double)(node_hits - left_hits) / (double)right_rows;
    const bool left_large = left_rows >= rule.min_samples, right_large = right_rows >= rule.min_samples;
    // When just one side reaches min_samples, that side alone gives the score: with min_samples 5,
    // a left side of 4 rows and a right side of 6, the right rate counts even if the left is
    // better. When both or neither reach it, the better rate is taken.
    if (left_large != right_large) {
        score = left_large ? left : right;
    } else {
        score = better_score(right, left, rule.maximize) ? right : left;
    }
    return !std::isnan(score);
}

ColumnBest best_continuous_accuracy(const SortedNodeColumn &column, const std::vector<double> &candidates,
                                    int64_t node_rows, int64_t node_hits, const SplitRule &rule) {
    ColumnBest best;
    best.distinct = count_distinct_sorted(column.values);
    size_t position = 0;
    int64_t left_rows = 0, left_hits = 0;
    for (size_t index = 0; index < candidates.size(); ++index) {
        const double bound = candidates[index];
        // `position` and the left counts carry over from one bound to the next, so the candidates
        // must ascend. For the values 1 to 5 and the bounds 2.5 and 3, the left side holds 2 rows,
        // then 3, and no value is read twice.
        while (position < column.values.size() && column.values[position] <= bound) {
            left_hits += column.hits[position] ? 1 : 0;
            ++left_rows;
            ++position;
        }
        double score;
        if (!accuracy_split_score(left_rows, left_hits, node_rows, node_hits, rule, score)) continue;
        // A negative candidate means that none has been accepted yet, so the first valid score is
        // taken without comparing it with the initial one.
        if (best.candidate < 0 || better_score(score, best.score, rule.maximize)) {
            best.candidate = (int64_t)index;
            best.score = score;
        }
    }
    return best;
}

ColumnBest best_categorical_accuracy(const int32_t *codes, int64_t rows, int64_t categories,
                                     const uint8_t *mask, const uint8_t *hits, int64_t node_rows,
                                     int64_t node_hits, const SplitRule &rule) {
    ColumnBest best;
    std::vector<int64_t> counts((size_t)categories, 0), category_hits((size_t)categories, 0);
    for (int64_t row = 0; row < rows; ++row) {
        if (!mask[row]) continue;
        int32_t code = codes[row];
        // Rows with a code out of range join no category, but if node_rows counts them they fall
        // on the other side of every split, which is computed by subtraction.
        if (code < 0 || code >= categories) continue;
        ++counts[(size_t)code];
        category_hits[(size_t)code] += hits[row] ? 1 : 0;
    }
    for (int64_t code = 0; code < categories; ++code)
        if (counts[(size_t)code] > 0) ++best.distinct;
    // With a single category present there is nothing to separate, so the column returns without a
    // candidate but with its distinct count.
    if (best.distinct <= 1) return best;
    for (int64_t code = 0; code < categories; ++code) {
        if (counts[(size_t)code] == 0) continue;
        double score;
        if (!accuracy_split_score(counts[(size_t)code], category_hits[(size_t)code], node_rows, node_hits, rule,
                                  score))
            continue;
        if (best.candidate < 0 || better_score(score, best.score, rule.maximize)) {
            best.candidate = code;
            best.score = score;
        }
    }
    return best;
}

// A null mask means that all rows are tallied.
RateTally rate_tally(const uint8_t *codes, int64_t rows, const uint8_t *mask) {
    RateTally tally;
    for (int64_t row = 0; row < rows; ++row)
        if (!mask || mask[row]) tally.add(codes[row]);
    return tally;
}

// counts[0] and counts[2] are the denominators: 4, 3, 5, 2 gives 3/4 - 2/5 = 0.35. If either is
// zero the difference is undefined and NaN is returned, not 0.
double rate_difference(const RateTally &tally) {
    if (tally.counts[0] == 0 || tally.counts[2] == 0) return std::nan("");
    return (double)tally.counts[1] / (double)tally.counts[0] - (double)tally.counts[3] / (double)tally.counts[2];
}

bool rate_split_score(const RateTally &left, const RateTally &node, const SplitRule &rule, double &score) {
    RateTally right;
    right.rows = node.rows - left.rows;
    for (int bit = 0; bit < 4; ++bit) right.counts[bit] = node.counts[bit] - left.counts[bit];
    if (left.rows < 2 || right.rows < 2) return false;
    const double left_score = rate_difference(left), right_score = rate_difference(right);
    score = combined_sides(left_score, right_score, left.rows >= rule.min_samples, right.rows >= rule.min_samples,
                           rule.maximize);
    // A NaN from combined_sides makes the split unusable. `score` has been written by then, so
    // callers must check the result before reading it.
    return !std::isnan(score);
}

ColumnBest best_continuous_rate(const SortedNodeColumn &column, const std::vector<double> &candidates,
                                const RateTally &node, const SplitRule &rule) {
    ColumnBest best;
    best.distinct = count_distinct_sorted(column.values);
    size_t position = 0;
    RateTally left;
    for (size_t index = 0; index < candidates.size(); ++index) {
        const double bound = candidates[index];
        while (position < column.values.size() && column.values[position] <= bound) left.add(column.hits[position++]);
        double score;
        if (!rate_split_score(left, node, rule, score)) continue;
        if (best.candidate < 0 || better_score(score, best.score, rule.maximize)) {
            best.candidate = (int64_t)index;
            best.score = score;
        }
    }
    return best;
}

// The same plan as best_categorical_accuracy with a RateTally per code; the returned candidate is
// the code itself, whereas the continuous searches return an index into `candidates`.
ColumnBest best_categorical_rate(const int32_t *codes, int64_t rows, int64_t categories, const uint8_t *mask,
                                 const uint8_t *rate_codes, const RateTally &node, const SplitRule &rule) {
    ColumnBest best;
    std::vector<RateTally> per_category((size_t)categories);
    for (int64_t row = 0; row < rows; ++row) {
        if (!mask[row]) continue;
        int32_t code = codes[row];
        if (code < 0 || code >= categories) continue;
        per_category[(size_t)code].add(rate_codes[row]);
    }
    for (const RateTally &tally : per_category)
        if (tally.rows > 0) ++best.distinct;
    if (best.distinct <= 1) return best;
    for (int64_t code = 0; code < categories; ++code) {
        if (per_category[(size_t)code].rows == 0) continue;
        double score;
        if (!rate_split_score(per_category[(size_t)code], node, rule, score)) continue;
        if (best.candidate < 0 || better_score(score, best.score, rule.maximize)) {
            best.candidate = code;
            best.score = score;
        }
    }
    return best;
}

}  // namespace zq::kernels

namespace zq::kernels {
std::vector<int64_t> ascending_order(const double *values, int64_t rows) {
    std::vector<int64_t> order;
    order.reserve((size_t)rows);
    for (int64_t row = 0; row < rows; ++row)
        if (!std::isnan(values[row])) order.push_back(row);
    // NaN is left out beforehand because it would break the strict ordering that the sort
    // requires. Equal values keep their row order: 5, NaN, 2, 5 gives the rows 2, 0, 3.
    std::stable_sort(order.begin(), order.end(), [values](int64_t a, int64_t b) { return values[a] < values[b]; });
    return order;
}
}  // namespace zq::kernels

namespace zq::kernels {

namespace {

// Bins are closed on the left and open on the right, except the last, which includes its upper
// edge. With the edges 0, 10, 20 the value 10 gets bin 1, 20 also gets bin 1, and 25 gets -1. The
// edges must ascend and number at least two.
void bin_block(const double *values, int64_t from, int64_t to, const std::vector<double> &edges, int32_t *ids) {
    const double first = edges.front(), last = edges.back();
    const int32_t last_bin = (int32_t)edges.size() - 2;
    for (int64_t row = from; row < to; ++row) {
        const double value = values[row];
        if (std::isnan(value) || value < first || value > last) {
            ids[row] = -1;
        } else if (value == last) {
            // upper_bound would return the end for the last edge and so give a bin one past the
            // last.
            ids[row] = last_bin;
        } else {
            ids[row] = (int32_t)(std::upper_bound(edges.begin(), edges.end(), value) - edges.begin()) - 1;
        }
    }
}

}  // namespace

void bin_ids_into(const double *values, int64_t rows, const std::vector<double> &edges, int32_t *ids) {
    if (rows <= 0) return;
    // Fewer than two edges enclose no bin, so every row gets -1; this also keeps bin_block from
    // reading the front of an empty vector.
    if (edges.size() < 2) {
        std::fill(ids, ids + rows, -1);
        return;
    }
    constexpr int64_t kBlock = 1 << 16;
    const int64_t blocks = (rows + kBlock - 1) / kBlock;
    // Each block writes only its own range of `ids`, so the blocks share no output: 100000 rows
    // make two blocks, split at row 65536.
    parallel_for((size_t)blocks, [&](size_t block) {
        const int64_t from = (int64_t)block * kBlock;
        bin_block(values, from, std::min(rows, from + kBlock), edges, ids);
    });
}

std::vector<int32_t> bin_ids(const double *values, int64_t rows, const std::vector<double> &edges) {
    std::vector<int32_t> ids((size_t)std::max<int64_t>(rows, 0), -1);
    bin_ids_into(values, rows, edges, ids.data());
    return ids;
}

}  // namespace zq::kernels

