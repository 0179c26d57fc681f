/*
 * Scores candidate splits by the skew between two flagged groups, worked out from four counts per
 * side. For thresholds, rows are taken in value order while counts accumulate; the left side is
 * the count up to the threshold and the right side is the total minus it, so no threshold rescans
 * the rows. Its score is the larger skew of the two sides, floored at zero, while a category is
 * scored by the skew of its own rows alone. Functions given a node array use only the rows whose
 * node byte is non-zero.
 */
#include "kernels/skew_split.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace zq {
namespace kernels {

namespace {

// Tallies of one set of rows. The group flags are tested independently, so a row may count in both
// groups or in neither. Every field is a plain sum, which is why subtracting a prefix from the
// total gives the exact counts of the remaining rows.
struct Counts {
    int64_t privileged = 0, unprivileged = 0, privileged_positive = 0, unprivileged_positive = 0;
    void add(const GroupFlags &flags, int64_t row) {
        const bool positive = flags.positive[row] != 0;
        if (flags.privileged[row]) {
            ++privileged;
            privileged_positive += positive;
        }
        if (flags.unprivileged[row]) {
            ++unprivileged;
            unprivileged_positive += positive;
        }
    }
    // The unprivileged pair goes first, positives before total; all four arguments share one type,
    // so a swapped pair would compile unnoticed.
    double skew() const { return skew_of_counts(unprivileged_positive, unprivileged, privileged_positive, privileged); }
};

}  // namespace

namespace {

// Scores of the thresholds from the counts of rows sorted by value.
void scores_from_prefix(const std::vector<Counts> &prefix, const std::vector<double> &sorted, const double *thresholds,
                        size_t count, double *scores) {
    // prefix has one entry more than sorted, starting with empty counts, so back() is valid even
    // when there are no values.
    const Counts &total = prefix.back();
    for (size_t j = 0; j < count; ++j) {
        if (std::isnan(thresholds[j])) {
            scores[j] = 0.0;  // no value is at most or above NaN
            continue;
        }
        // upper_bound gives the number of values at or below the threshold, which is also the
        // index into prefix. For values 1, 2, 2, 5 and threshold 2 it is 3: both 2s go left and
        // only 5 goes right.
        size_t below = (size_t)(std::upper_bound(sorted.begin(), sorted.end(), thresholds[j]) - sorted.begin());
        const Counts &left = prefix[below];
        Counts right;
        right.privileged = total.privileged - left.privileged;
        right.unprivileged = total.unprivileged - left.unprivileged;
        right.privileged_positive = total.privileged_positive - left.privileged_positive;
        right.unprivileged_positive = total.unprivileged_positive - left.unprivileged_positive;
        scores[j] = std::max(0.0, std::max(left.skew(), right.skew()));
    }
}

}  // namespace

void threshold_skews(const double *values, int64_t rows, const GroupFlags &flags, const double *thresholds,
                     size_t count, double *scores) {
    std::vector<int64_t> order;
    order.reserve((size_t)rows);
    // NaN rows have to go before the sort, whose comparison would not be a valid ordering with
    // them. They then count on neither side of any threshold.
    for (int64_t row = 0; row < rows; ++row)
        if (!std::isnan(values[row])) order.push_back(row);
    std::sort(order.begin(), order.end(), [values](int64_t a, int64_t b) { return values[a] < values[b]; });
    // prefix[k]: the counts of the k smallest values
    std::vector<Counts> prefix(order.size() + 1);
    std::vector<double> sorted(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        prefix[k + 1] = prefix[k];
        prefix[k + 1].add(flags, order[k]);
        sorted[k] = values[order[k]];
    }
    scores_from_prefix(prefix, sorted, thresholds, count, scores);
}

// sorted and order run in parallel by position k, while node and packed are indexed by the row
// number order[k]. In packed, bit 1 marks privileged, bit 2 unprivileged and bit 4 positive.
void threshold_skews_in(const double *sorted, const int64_t *order, int64_t ordered, const uint8_t *node,
                        const uint8_t *packed, int64_t expected, const double *thresholds, size_t count, double *scores) {
    // The merge below never moves next backwards, so it needs thresholds that ascend (equal ones
    // are fine) and hold no NaN. Any other list takes the prefix and binary search route, which
    // scores each threshold on its own.
    bool ascending = true;
    for (size_t j = 0; j < count; ++j)
        if (std::isnan(thresholds[j]) || (j > 0 && thresholds[j - 1] > thresholds[j])) ascending = false;
    // one merge of the node's sorted rows with ascending thresholds: the
    // counts at or below each threshold, then the node's totals
    std::vector<Counts> below(count);
    Counts running;
    size_t next = 0;
    std::vector<Counts> prefix;
    std::vector<double> node_sorted;
    if (!ascending) {
        // expected only sizes the reservations; a low figure costs reallocations, not correctness.
        prefix.reserve((size_t)expected + 1);
        node_sorted.reserve((size_t)expected);
        prefix.emplace_back();
    }
    for (int64_t k = 0; k < ordered; ++k) {
        const int64_t row = order[k];
        if (!node[row]) continue;
        // Thresholds below this value are closed before the row is added, so each keeps only the
        // rows at or below it. With values 1, 3, 3, 7 and thresholds 2 and 3, the first 3 closes
        // threshold 2 at one row, and 7 closes threshold 3 at three rows.
        if (ascending)
            while (next < count && sorted[k] > thresholds[next]) below[next++] = running;
        const uint8_t bits = packed[row];
        const bool positive = (bits & 4) != 0;
        if (bits & 1) {
            ++running.privileged;
            running.privileged_positive += positive;
        }
        if (bits & 2) {
            ++running.unprivileged;
            running.unprivileged_positive += positive;
        }
        if (!ascending) {
            prefix.push_back(running);
            node_sorted.push_back(sorted[k]);
        }
    }
    if (!ascending) {
        scores_from_prefix(prefix, node_sorted, thresholds, count, scores);
        return;
    }
    while (next < count) below[next++] = running;
    // running now holds the node's totals. Thresholds that no value exceeded were given these
    // totals too, so their right side is empty.
    for (size_t j = 0; j < count; ++j) {
        const Counts &left = below[j];
        Counts right;
        right.privileged = running.privileged - left.privileged;
        right.unprivileged = running.unprivileged - left.unprivileged;
        right.privileged_positive = running.privileged_positive - left.privileged_positive;
        right.unprivileged_positive = running.unprivileged_positive - left.unprivileged_positive;
        scores[j] = std::max(0.0, std::max(left.skew(), right.skew()));
    }
}

// Returns how many distinct codes the node holds, with all codes outside [0, categories) counted
// together as one. Codes 0, 2, 2, -1 with three categories give 3.
int64_t category_skews_in(const int64_t *codes, int64_t rows, int64_t categories, const uint8_t *node,
                          const GroupFlags &flags, double *scores) {
    std::vector<Counts> counts((size_t)categories);
    std::vector<uint8_t> present((size_t)categories, 0);
    bool missing = false;
    for (int64_t row = 0; row < rows; ++row) {
        if (!node[row]) continue;
        const int64_t code = codes[row];
        if (code < 0 || code >= categories) {
            missing = true;
            continue;
        }
        counts[(size_t)code].add(flags, row);
        // Presence is tracked apart from the counts, because a row in neither group leaves its
        // category's counts at zero.
        present[(size_t)code] = 1;
    }
    int64_t distinct = missing ? 1 : 0;
    for (int64_t category = 0; category < categories; ++category) {
        // Categories absent from the node get a score as well, from empty counts, so scores needs
        // room for all categories.
        scores[category] = counts[(size_t)category].skew();
        distinct += present[(size_t)category];
    }
    return distinct;
}

void category_skews(const int64_t *codes, int64_t rows, int64_t categories, const GroupFlags &flags, double *scores) {
    std::vector<Counts> counts((size_t)categories);
    for (int64_t row = 0; row < rows; ++row)
        if (codes[row] >= 0 && codes[row] < categories) counts[(size_t)codes[row]].add(flags, row);
    for (int64_t category = 0; category < categories; ++category) scores[category] = counts[(size_t)category].skew();
}

// The skew of the node before any split, returned without the floor at zero that threshold scores
// have.
double node_skew(const uint8_t *node, const uint8_t *packed, int64_t rows) {
    Counts counts;
    for (int64_t row = 0; row < rows; ++row) {
        if (!node[row]) continue;
        const uint8_t bits = packed[row];
        const bool positive = (bits & 4) != 0;
        if (bits & 1) {
            ++counts.privileged;
            counts.privileged_positive += positive;
        }
        if (bits & 2) {
            ++counts.unprivileged;
            counts.unprivileged_positive += positive;
        }
    }
    return counts.skew();
}

}  // namespace kernels
}  // namespace zq
