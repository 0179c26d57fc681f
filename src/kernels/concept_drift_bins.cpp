#include "kernels/concept_drift_bins.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "kernels/parallel.h"
#include "kernels/split_search.h"

namespace zq::kernels {

std::vector<double> concept_bucket_edges(const double *base, int64_t base_rows, const double *comparison,
                                         int64_t comparison_rows, int64_t most_edges, bool &exact) {
    // the distinct values, read until there are more than most_edges of
    // them (a zero of either sign is one value, written without a sign)
    std::unordered_set<double> seen;
    seen.reserve((size_t)std::max<int64_t>(most_edges, 0) * 2 + 2);
    auto look = [&](const double *values, int64_t rows) {
        for (int64_t row = 0; row < rows && (int64_t)seen.size() <= most_edges; ++row)
            if (!std::isnan(values[row])) seen.insert(values[row] + 0.0);
    };
    look(base, base_rows);
    look(comparison, comparison_rows);
    exact = (int64_t)seen.size() <= most_edges;
    if (exact) {
        std::vector<double> distinct(seen.begin(), seen.end());
        std::sort(distinct.begin(), distinct.end());
        return distinct;
    }
    std::vector<double> present;
    present.reserve((size_t)base_rows);
    for (int64_t row = 0; row < base_rows; ++row)
        if (!std::isnan(base[row])) present.push_back(base[row]);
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

void concept_bucket_samples(const double *base, int64_t base_rows, const double *comparison, int64_t comparison_rows,
                            int64_t most_edges, std::vector<double> &edges, bool &exact,
                            std::vector<int32_t> &base_codes, std::vector<int32_t> &comparison_codes) {
    edges = concept_bucket_edges(base, base_rows, comparison, comparison_rows, most_edges, exact);
    base_codes.resize((size_t)base_rows);
    comparison_codes.resize((size_t)comparison_rows);
    concept_bucket_codes(base, base_rows, edges, base_codes.data());
    concept_bucket_codes(comparison, comparison_rows, edges, comparison_codes.data());
}

namespace {

// rows read by one part of a pass over a node's flags
constexpr int64_t kRowsPerPart = int64_t(1) << 16;

size_t parts_of(int64_t rows) {
    return (size_t)std::max<int64_t>(1, (rows + kRowsPerPart - 1) / kRowsPerPart);
}

}  // namespace

void concept_flagged_rows(const uint8_t *flags, int64_t rows, std::vector<int64_t> &kept) {
    const size_t parts = parts_of(rows);
    // the kept rows of each part counted first, then written in place
    std::vector<int64_t> found(parts + 1, 0);
    parallel_for(parts, [&](size_t part) {
        const int64_t from = (int64_t)part * kRowsPerPart, to = std::min(rows, from + kRowsPerPart);
        int64_t count = 0;
        for (int64_t row = from; row < to; ++row) count += flags[row] != 0;
        found[part + 1] = count;
    });
    for (size_t part = 0; part < parts; ++part) found[part + 1] += found[part];
    const size_t start = kept.size();
    kept.resize(start + (size_t)found[parts]);
    int64_t *out = kept.data() + start;
    parallel_for(parts, [&](size_t part) {
        const int64_t from = (int64_t)part * kRowsPerPart, to = std::min(rows, from + kRowsPerPart);
        int64_t at = found[part];
        for (int64_t row = from; row < to; ++row)
            if (flags[row]) out[at++] = row;
    });
}

void concept_flagged_cell_counts(const uint8_t *flags, const int32_t *cells, int64_t rows, int64_t cell_count,
                                 int64_t *counts) {
    const size_t parts = parts_of(rows);
    // one more counter per part takes the rows no cell counts
    const size_t width = (size_t)cell_count + 1;
    std::vector<int64_t> partial(parts * width, 0);
    parallel_for(parts, [&](size_t part) {
        const int64_t from = (int64_t)part * kRowsPerPart, to = std::min(rows, from + kRowsPerPart);
        int64_t *own = partial.data() + part * width;
        for (int64_t row = from; row < to; ++row) {
            const int32_t cell = cells[row];
            const bool counted = flags[row] != 0 && cell >= 0 && (int64_t)cell < cell_count;
            ++own[counted ? (size_t)cell : (size_t)cell_count];
        }
    });
    for (int64_t cell = 0; cell < cell_count; ++cell) {
        int64_t sum = 0;
        for (size_t part = 0; part < parts; ++part) sum += partial[part * width + (size_t)cell];
        counts[cell] = sum;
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

// One side of a candidate: the rows of both samples and their cells.
struct Side {
    int64_t base_rows = 0, comparison_rows = 0;
    std::vector<int64_t> base_cells, comparison_cells;
    void clear(int64_t cells) {
        base_rows = comparison_rows = 0;
        base_cells.assign((size_t)cells, 0);
        comparison_cells.assign((size_t)cells, 0);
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

// The counts of one column at a node: the rows of each sample in every bin,
// then the rows and cells of every group (the runs of bins no candidate
// tells apart: a category's own bin; a number's bins from one candidate's
// bound to the next, those above the last bound, and the missing values).
struct ColumnCounts {
    int64_t cells = 0;
    // one pass: the rows of every (bin, cell) pair, a cell more per bin for
    // the rows in no table (null where the codes are kept for a second pass)
    std::vector<int64_t> *base_bin_cells = nullptr, *comparison_bin_cells = nullptr;
    std::vector<int64_t> base_bins, comparison_bins;  // rows per bin
    std::vector<int32_t> *base_codes = nullptr, *comparison_codes = nullptr;  // the code of each of the node's rows
    std::vector<int32_t> group_of;                    // the group of each bin
    std::vector<int64_t> base_rows, comparison_rows, base_cells, comparison_cells;  // per group
    void add_to(Side &side, size_t group) const {
        side.base_rows += base_rows[group];
        side.comparison_rows += comparison_rows[group];
        const size_t offset = group * (size_t)cells;
        for (size_t cell = 0; cell < (size_t)cells; ++cell) {
            side.base_cells[cell] += base_cells[offset + cell];
            side.comparison_cells[cell] += comparison_cells[offset + cell];
        }
    }
};

// The rows of each sample in every bin (a code outside the bins counts
// nowhere), keeping the code of each of the node's rows in order.
void count_bins(const ConceptBinnedColumn &column, const ConceptNodeRows &node, ColumnCounts &counts) {
    const size_t bins = (size_t)column.values + 1;
    counts.base_bins.assign(bins, 0);
    counts.comparison_bins.assign(bins, 0);
    auto fill = [bins](const int64_t *rows, int64_t count, const int32_t *codes, std::vector<int64_t> &bin_rows,
                       std::vector<int32_t> &row_codes) {
        row_codes.resize((size_t)count);
        for (int64_t i = 0; i < count; ++i) {
            const int32_t code = codes[rows[i]];
            row_codes[(size_t)i] = code;
            if (code >= 0 && (size_t)code < bins) ++bin_rows[(size_t)code];
        }
    };
    fill(node.x_rows, node.x_count, column.x_codes, counts.base_bins, *counts.base_codes);
    fill(node.y_rows, node.y_count, column.y_codes, counts.comparison_bins, *counts.comparison_codes);
}

// The largest (bin, cell) table of one column and sample counted in one
// pass over the node's rows; a larger one keeps the rows' codes and counts
// the groups' cells in a second pass.
constexpr size_t kMostOnePassCells = size_t(1) << 16;

// The rows of each sample in every bin and in every (bin, cell) pair, in one
// pass over the node's rows (a code outside the bins counts nowhere, a cell
// outside the tables in the bin's last pair).
void count_bin_cells(const ConceptBinnedColumn &column, const ConceptNodeRows &node, ColumnCounts &counts) {
    const size_t bins = (size_t)column.values + 1, cells = (size_t)counts.cells, width = cells + 1;
    auto fill = [&](const int64_t *rows, int64_t count, const int32_t *codes, const int32_t *row_cells,
                    std::vector<int64_t> &bin_cells, std::vector<int64_t> &bin_rows) {
        bin_cells.assign(bins * width, 0);
        int64_t *table = bin_cells.data();
        for (int64_t i = 0; i < count; ++i) {
            const int32_t code = codes[rows[i]], cell = row_cells[i];
            if (code < 0 || (size_t)code >= bins) continue;
            const size_t slot = cell < 0 || (size_t)cell >= cells ? cells : (size_t)cell;
            ++table[(size_t)code * width + slot];
        }
        bin_rows.assign(bins, 0);
        for (size_t bin = 0; bin < bins; ++bin) {
            int64_t sum = 0;
            for (size_t slot = 0; slot < width; ++slot) sum += table[bin * width + slot];
            bin_rows[bin] = sum;
        }
    };
    fill(node.x_rows, node.x_count, column.x_codes, node.x_cells, *counts.base_bin_cells, counts.base_bins);
    fill(node.y_rows, node.y_count, column.y_codes, node.y_cells, *counts.comparison_bin_cells, counts.comparison_bins);
}

// The rows and the cells of every group, from the bins and either their
// (bin, cell) pairs or one more pass over the node's codes.
void count_groups(const ConceptNodeRows &node, size_t groups, ColumnCounts &counts) {
    const size_t bins = counts.base_bins.size(), cells = (size_t)counts.cells;
    counts.base_rows.assign(groups, 0);
    counts.comparison_rows.assign(groups, 0);
    for (size_t bin = 0; bin < bins; ++bin) {
        counts.base_rows[(size_t)counts.group_of[bin]] += counts.base_bins[bin];
        counts.comparison_rows[(size_t)counts.group_of[bin]] += counts.comparison_bins[bin];
    }
    counts.base_cells.assign(groups * cells, 0);
    counts.comparison_cells.assign(groups * cells, 0);
    const int32_t *group_of = counts.group_of.data();
    if (counts.base_bin_cells) {
        const size_t width = cells + 1;
        auto sum = [&](const std::vector<int64_t> &bin_cells, std::vector<int64_t> &group_cells) {
            for (size_t bin = 0; bin < bins; ++bin) {
                const int64_t *from = bin_cells.data() + bin * width;
                int64_t *to = group_cells.data() + (size_t)group_of[bin] * cells;
                for (size_t cell = 0; cell < cells; ++cell) to[cell] += from[cell];
            }
        };
        sum(*counts.base_bin_cells, counts.base_cells);
        sum(*counts.comparison_bin_cells, counts.comparison_cells);
        return;
    }
    auto fill = [&](const std::vector<int32_t> &codes, const int32_t *row_cells, std::vector<int64_t> &group_cells) {
        for (size_t i = 0; i < codes.size(); ++i) {
            const int32_t code = codes[i], cell = row_cells[i];
            if (code < 0 || (size_t)code >= bins || cell < 0 || (size_t)cell >= cells) continue;
            ++group_cells[(size_t)group_of[code] * cells + (size_t)cell];
        }
    };
    fill(*counts.base_codes, node.x_cells, counts.base_cells);
    fill(*counts.comparison_codes, node.y_cells, counts.comparison_cells);
}

double side_score(const Side &side, const ConceptTables &tables, ConceptWorkspace &workspace) {
    // a side without comparison rows has no drift to measure
    if (side.comparison_rows == 0) return std::numeric_limits<double>::quiet_NaN();
    return concept_drift_side_score(side.base_cells.data(), side.comparison_cells.data(), tables, workspace);
}

double split_score(const Side &left, const Side &right, const ConceptSplitRule &rule, ConceptWorkspace &workspace) {
    const bool left_large = (double)left.base_rows >= rule.min_samples;
    const bool right_large = (double)right.base_rows >= rule.min_samples;
    // the side alone that reaches min_samples stands for the split: the other is not measured
    if (left_large != right_large) return side_score(left_large ? left : right, rule.tables, workspace);
    return combined_sides(side_score(left, rule.tables, workspace), side_score(right, rule.tables, workspace),
                          left_large, right_large, rule.maximize);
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
// bucket on its left side (a strictly ascending bucket).
std::vector<std::pair<double, int32_t>> number_candidates(const ConceptBinnedColumn &column, const ColumnCounts &counts,
                                                          const std::vector<double> &fractions) {
    const size_t values = (size_t)column.values, edge_count = values - 1;
    std::vector<std::pair<double, int32_t>> candidates;
    if (edge_count == 0) return candidates;
    OrderStatistics order{{}, column.edges, edge_count};
    order.ends.reserve(values);
    int64_t running = 0;
    for (size_t bin = 0; bin < values; ++bin) order.ends.push_back(running += counts.base_bins[bin]);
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
            for (size_t bin = 0; bin < edge_count; ++bin) sum += column.edges[bin] * (double)counts.base_bins[bin];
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
            if (last < 0) continue;
            if (!candidates.empty() && candidates.back().second == last) {
                // bounds between the same two values take the same rows: the
                // first of them is the one kept
                continue;
            }
            candidates.emplace_back(bound, last);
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
    ConceptSplitMemory memory;
    return best_concept_split(column, node, rule, fractions, memory);
}

ConceptColumnBest best_concept_split(const ConceptBinnedColumn &column, const ConceptNodeRows &node,
                                     const ConceptSplitRule &rule, const std::vector<double> &fractions,
                                     ConceptSplitMemory &memory) {
    ConceptColumnBest best;
    const int64_t cells = rule.tables.targets * rule.tables.features;
    if (cells <= 0 || column.values <= 0) return best;
    ColumnCounts counts;
    counts.cells = cells;
    Side all, left, right;
    ConceptWorkspace workspace;
    // one pass where its table is small, against the largest and against the
    // node's rows (setting up and reading a table of many more pairs than the
    // node has rows costs more than a second pass over them)
    const size_t table = ((size_t)column.values + 1) * ((size_t)cells + 1);
    if (table <= kMostOnePassCells && 2 * table <= (size_t)(node.x_count + node.y_count)) {
        counts.base_bin_cells = &memory.base_bin_cells;
        counts.comparison_bin_cells = &memory.comparison_bin_cells;
        count_bin_cells(column, node, counts);
    } else {
        counts.base_codes = &memory.base_codes;
        counts.comparison_codes = &memory.comparison_codes;
        count_bins(column, node, counts);
    }
    const size_t values = (size_t)column.values, missing = values, bins = values + 1;
    int64_t present_bins = 0;
    for (size_t bin = 0; bin < values; ++bin)
        if (counts.base_bins[bin] > 0) ++present_bins;
    if (present_bins <= 1) return best;
    if (column.categorical) {
        // every bin a group of its own
        counts.group_of.resize(bins);
        for (size_t bin = 0; bin < bins; ++bin) counts.group_of[bin] = (int32_t)bin;
        count_groups(node, bins, counts);
        all.clear(cells);
        // a side is scored against the rest of the node, missing values included
        for (size_t bin = 0; bin < bins; ++bin) counts.add_to(all, bin);
        for (size_t code = 0; code < values; ++code) {
            if (counts.base_bins[code] == 0) continue;
            left.clear(cells);
            counts.add_to(left, code);
            right = all;
            right.subtract(left);
            keep_better(best, (int32_t)code, 0.0, split_score(left, right, rule, workspace), rule.maximize);
        }
        return best;
    }
    const std::vector<std::pair<double, int32_t>> candidates = number_candidates(column, counts, fractions);
    if (candidates.empty()) return best;
    // group k: the bins after candidate k - 1's last up to candidate k's;
    // then the bins above the last bound, then the missing values
    const size_t above = candidates.size(), groups = above + 2;
    counts.group_of.assign(bins, (int32_t)above);
    counts.group_of[missing] = (int32_t)(above + 1);
    size_t bin = 0;
    for (size_t candidate = 0; candidate < candidates.size(); ++candidate)
        for (; bin <= (size_t)candidates[candidate].second; ++bin) counts.group_of[bin] = (int32_t)candidate;
    count_groups(node, groups, counts);
    all.clear(cells);
    left.clear(cells);
    for (size_t group = 0; group < groups; ++group) counts.add_to(all, group);
    for (size_t candidate = 0; candidate < candidates.size(); ++candidate) {
        const auto &[bound, last] = candidates[candidate];
        counts.add_to(left, candidate);
        right = all;
        right.subtract(left);
        // a bound of zero is written without a sign
        keep_better(best, last, bound + 0.0, split_score(left, right, rule, workspace), rule.maximize);
    }
    return best;
}

}  // namespace zq::kernels
