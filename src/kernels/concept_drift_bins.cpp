#include "kernels/concept_drift_bins.h"

#include <algorithm>
#include <cmath>

#include "kernels/split_search.h"

namespace zq::kernels {

std::vector<double> concept_bucket_edges(const double *base, int64_t base_rows, const double *comparison,
                                         int64_t comparison_rows, int64_t most_edges, bool &exact) {
    std::vector<double> present;
    present.reserve((size_t)(base_rows + comparison_rows));
    for (int64_t row = 0; row < base_rows; ++row)
        if (!std::isnan(base[row])) present.push_back(base[row]);
    const size_t base_present = present.size();
    for (int64_t row = 0; row < comparison_rows; ++row)
        if (!std::isnan(comparison[row])) present.push_back(comparison[row]);
    std::vector<double> pooled(present);
    std::sort(pooled.begin(), pooled.end());
    std::vector<double> distinct;
    for (double value : pooled) {
        if (distinct.empty() || value != distinct.back()) distinct.push_back(value);
        if ((int64_t)distinct.size() > most_edges) break;
    }
    exact = (int64_t)distinct.size() <= most_edges;
    if (exact) return distinct;
    present.resize(base_present);
    std::sort(present.begin(), present.end());
    std::vector<double> edges;
    if (present.empty()) return edges;
    const double last = (double)(present.size() - 1);
    for (int64_t k = 1; k < most_edges; ++k) {
        double position = last * (double)k / (double)most_edges;
        size_t below = (size_t)std::floor(position);
        size_t above = std::min(below + 1, present.size() - 1);
        // NumPy's two-sided linear interpolation of its linear quantile
        double share = position - (double)below, difference = present[above] - present[below];
        double edge = share >= 0.5 ? present[above] - difference * (1 - share) : present[below] + difference * share;
        if (edges.empty() || edge > edges.back()) edges.push_back(edge);
    }
    return edges;
}

void concept_bucket_codes(const double *values, int64_t rows, const std::vector<double> &edges, int32_t *codes) {
    const int32_t missing = (int32_t)edges.size() + 1;
    for (int64_t row = 0; row < rows; ++row) {
        double value = values[row];
        codes[row] = std::isnan(value) ? missing
                                       : (int32_t)(std::lower_bound(edges.begin(), edges.end(), value) - edges.begin());
    }
}

std::vector<double> quantile_ladder_fractions(double min_samples, double rows) {
    double step = std::max(min_samples / rows, 0.01);
    long long count = (long long)std::floor(1.0 / step);
    std::vector<double> fractions;
    for (long long i = 1; i < count; ++i) fractions.push_back((double)i * step);
    return fractions;
}

namespace {

// Per-bin counts of one column at a node: rows of each sample, and their cells.
struct BinCounts {
    int64_t cells = 0;
    std::vector<int64_t> base_rows, comparison_rows, base_cells, comparison_cells;
};

// Fills `counts` (the calling thread's, reused from one column to the next).
void count_bins(const ConceptBinnedColumn &column, const ConceptNodeRows &node, int64_t cells, BinCounts &counts) {
    const size_t bins = (size_t)column.values + 1;
    counts.cells = cells;
    counts.base_rows.assign(bins, 0);
    counts.comparison_rows.assign(bins, 0);
    counts.base_cells.assign(bins * (size_t)cells, 0);
    counts.comparison_cells.assign(bins * (size_t)cells, 0);
    auto fill = [&](const int64_t *rows, int64_t count, const int32_t *codes, const int32_t *row_cells,
                    std::vector<int64_t> &bin_rows, std::vector<int64_t> &bin_cells) {
        for (int64_t i = 0; i < count; ++i) {
            const int64_t row = rows[i];
            const int32_t code = codes[row];
            if (code < 0 || (size_t)code >= bins) continue;
            ++bin_rows[(size_t)code];
            const int32_t cell = row_cells[row];
            if (cell >= 0 && cell < cells) ++bin_cells[(size_t)code * (size_t)cells + (size_t)cell];
        }
    };
    fill(node.x_rows, node.x_count, column.x_codes, node.x_cells, counts.base_rows, counts.base_cells);
    fill(node.y_rows, node.y_count, column.y_codes, node.y_cells, counts.comparison_rows, counts.comparison_cells);
}

// One side of a candidate: the rows of both samples and their cells.
struct Side {
    int64_t base_rows = 0, comparison_rows = 0;
    std::vector<int64_t> base_cells, comparison_cells;
    void clear(int64_t cells) {
        base_rows = comparison_rows = 0;
        base_cells.assign((size_t)cells, 0);
        comparison_cells.assign((size_t)cells, 0);
    }
    void add(const BinCounts &counts, size_t bin, int sign = 1) {
        base_rows += sign * counts.base_rows[bin];
        comparison_rows += sign * counts.comparison_rows[bin];
        const size_t offset = bin * (size_t)counts.cells;
        for (size_t cell = 0; cell < (size_t)counts.cells; ++cell) {
            base_cells[cell] += sign * counts.base_cells[offset + cell];
            comparison_cells[cell] += sign * counts.comparison_cells[offset + cell];
        }
    }
    void subtract(const Side &other) {
        base_rows -= other.base_rows;
        comparison_rows -= other.comparison_rows;
        for (size_t cell = 0; cell < base_cells.size(); ++cell) {
            base_cells[cell] -= other.base_cells[cell];
            comparison_cells[cell] -= other.comparison_cells[cell];
        }
    }
};

double side_score(const Side &side, const ConceptTables &tables, ConceptWorkspace &workspace) {
    // a side without comparison rows has no drift to measure
    if (side.comparison_rows == 0) return std::numeric_limits<double>::quiet_NaN();
    return concept_drift_side_score(side.base_cells.data(), side.comparison_cells.data(), tables, workspace);
}

double split_score(const Side &left, const Side &right, const ConceptSplitRule &rule, ConceptWorkspace &workspace) {
    return combined_sides(side_score(left, rule.tables, workspace), side_score(right, rule.tables, workspace),
                          (double)left.base_rows >= rule.min_samples, (double)right.base_rows >= rule.min_samples,
                          rule.maximize);
}

void keep_better(ConceptColumnBest &best, int32_t code, double value, double score, bool maximize) {
    if (std::isnan(score)) return;
    if (best.code < 0 || better_score(score, best.score, maximize)) {
        best.code = code;
        best.value = value;
        best.score = score;
    }
}

// The value of each order statistic of the node's present base values, from
// the rows per bucket: the bucket's own value (`exact`) or its upper edge.
struct OrderStatistics {
    std::vector<int64_t> ends;  // base rows up to and including each bucket
    const double *edges;
    size_t edge_count;
    size_t bucket_of(int64_t index) const {
        return (size_t)(std::upper_bound(ends.begin(), ends.end(), index) - ends.begin());
    }
    double value_of(int64_t index) const { return edges[std::min(bucket_of(index), edge_count - 1)]; }
};

// NumPy's linear quantile at `fraction` of `count` sorted values: virtual
// index (n - 1) * q, its neighbours floor and floor + 1, the fractional part
// gamma, then the two-sided linear interpolation.
double linear_quantile(const OrderStatistics &order, int64_t count, double fraction) {
    double virtual_index = (double)(count - 1) * fraction;
    if (virtual_index >= (double)(count - 1)) return order.value_of(count - 1);
    if (virtual_index < 0) return order.value_of(0);
    double previous_index = std::floor(virtual_index);
    int64_t previous = (int64_t)previous_index;
    int64_t next = std::min(previous + 1, count - 1);
    double gamma = virtual_index - previous_index;
    double low = order.value_of(previous), high = order.value_of(next);
    double difference = high - low;
    return gamma >= 0.5 ? high - difference * (1 - gamma) : low + difference * gamma;
}

// The candidate bounds of a number at a node, ascending, each with the last
// bucket on its left side.
std::vector<std::pair<double, int32_t>> number_candidates(const ConceptBinnedColumn &column, const BinCounts &counts,
                                                          const std::vector<double> &fractions) {
    const size_t values = (size_t)column.values, edge_count = values - 1;
    std::vector<std::pair<double, int32_t>> candidates;
    if (edge_count == 0) return candidates;
    OrderStatistics order{{}, column.edges, edge_count};
    int64_t running = 0;
    for (size_t bin = 0; bin < values; ++bin) order.ends.push_back(running += counts.base_rows[bin]);
    const int64_t count = running;
    if (count == 0) return candidates;
    std::vector<double> bounds;
    if (!fractions.empty()) {
        for (double fraction : fractions) bounds.push_back(linear_quantile(order, count, fraction));
    } else {
        // the median, or the mean where the median is the largest value
        double median = count % 2 ? order.value_of(count / 2)
                                  : (order.value_of(count / 2 - 1) + order.value_of(count / 2)) / 2.0;
        if (median == order.value_of(count - 1)) {
            double sum = 0.0;
            for (size_t bin = 0; bin < edge_count; ++bin) sum += column.edges[bin] * (double)counts.base_rows[bin];
            median = sum / (double)count;
        }
        bounds.push_back(median);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    for (double bound : bounds) {
        if (std::isnan(bound)) continue;
        if (column.exact) {
            // the buckets of the values at or below the bound
            int32_t last = (int32_t)(std::upper_bound(column.edges, column.edges + edge_count, bound) - column.edges) - 1;
            if (last >= 0) candidates.emplace_back(bound, last);
        } else {
            // the bucket holding the quantile, bounded by its upper edge
            size_t bucket = (size_t)(std::lower_bound(column.edges, column.edges + edge_count, bound) - column.edges);
            if (bucket >= edge_count) continue;
            if (candidates.empty() || candidates.back().second != (int32_t)bucket)
                candidates.emplace_back(column.edges[bucket], (int32_t)bucket);
        }
    }
    return candidates;
}

}  // namespace

ConceptColumnBest best_concept_split(const ConceptBinnedColumn &column, const ConceptNodeRows &node,
                                     const ConceptSplitRule &rule, const std::vector<double> &fractions) {
    ConceptColumnBest best;
    const int64_t cells = rule.tables.targets * rule.tables.features;
    if (cells <= 0 || column.values <= 0) return best;
    // the calling thread's buffers, reused from one column to the next
    struct Buffers {
        BinCounts counts;
        Side all, left, right;
        ConceptWorkspace workspace;
    };
    thread_local Buffers buffers;
    BinCounts &counts = buffers.counts;
    Side &all = buffers.all, &left = buffers.left, &right = buffers.right;
    ConceptWorkspace &workspace = buffers.workspace;
    count_bins(column, node, cells, counts);
    const size_t values = (size_t)column.values, missing = values;
    int64_t present_bins = 0;
    for (size_t bin = 0; bin < values; ++bin)
        if (counts.base_rows[bin] > 0) ++present_bins;
    if (present_bins <= 1) return best;
    all.clear(cells);
    left.clear(cells);
    // a side is scored against the rest of the node, missing values included
    for (size_t bin = 0; bin <= missing; ++bin) all.add(counts, bin);
    if (column.categorical) {
        for (size_t code = 0; code < values; ++code) {
            if (counts.base_rows[code] == 0) continue;
            left.clear(cells);
            left.add(counts, code);
            right = all;
            right.subtract(left);
            keep_better(best, (int32_t)code, 0.0, split_score(left, right, rule, workspace), rule.maximize);
        }
        return best;
    }
    size_t next = 0;
    for (const auto &[bound, last] : number_candidates(column, counts, fractions)) {
        while (next <= (size_t)last) left.add(counts, next++);
        right = all;
        right.subtract(left);
        // a bound of zero is written without a sign
        keep_better(best, last, bound + 0.0, split_score(left, right, rule, workspace), rule.maximize);
    }
    return best;
}

}  // namespace zq::kernels
