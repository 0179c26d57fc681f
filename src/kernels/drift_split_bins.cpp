#include "kernels/drift_split_bins.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "kernels/concept_drift_bins.h"
#include "kernels/pairwise_sum.h"

namespace zq::kernels {

std::vector<int64_t> kept_rows(const uint8_t *mask, int64_t rows) {
    // listed in parts over the cores (at 10^6 rows a node's listing one row
    // at a time took as long as counting the node over every split column)
    std::vector<int64_t> kept;
    concept_flagged_rows(mask, rows, kept);
    return kept;
}

namespace {

void add_bin(std::vector<int64_t> &bins, size_t offset, int32_t bin, int64_t bin_count) {
    if (bin >= 0 && bin < bin_count) ++bins[offset + (size_t)bin];
}

// The listed rows of one sample grouped by bucket: `starts[k]` .. `starts[k + 1]`
// index the rows of bucket k in `grouped` (in row order within a bucket).
struct Grouped {
    std::vector<int64_t> starts, grouped;
};

// `next`: room for the running place of each bucket.
void group_rows(const int64_t *rows, int64_t count, const int32_t *codes, size_t buckets, Grouped &out,
                std::vector<int64_t> &next) {
    out.starts.assign(buckets + 1, 0);
    for (int64_t i = 0; i < count; ++i) {
        const int32_t code = codes[rows[i]];
        if (code >= 0 && (size_t)code < buckets) ++out.starts[(size_t)code + 1];
    }
    for (size_t k = 0; k < buckets; ++k) out.starts[k + 1] += out.starts[k];
    next.assign(out.starts.begin(), out.starts.end() - 1);
    out.grouped.resize((size_t)out.starts[buckets]);  // every place written below
    for (int64_t i = 0; i < count; ++i) {
        const int32_t code = codes[rows[i]];
        if (code >= 0 && (size_t)code < buckets) out.grouped[(size_t)next[(size_t)code]++] = rows[i];
    }
}

// The grouped rows of both samples and the running places, kept by each
// thread from one column to the next: at 10,000 rows a node's column took
// more time allocating and clearing them than grouping its rows. Room past
// kMostKeptGroupedRows rows is handed back after the column.
struct GroupedScratch {
    Grouped x, y;
    std::vector<int64_t> next;
};
constexpr size_t kMostKeptGroupedRows = size_t(1) << 17;

GroupedScratch &grouped_scratch() {
    thread_local GroupedScratch scratch;
    return scratch;
}

void trim_grouped_scratch(GroupedScratch &scratch) {
    for (Grouped *grouped : {&scratch.x, &scratch.y})
        if (grouped->grouped.capacity() > kMostKeptGroupedRows) {
            grouped->grouped.clear();
            grouped->grouped.shrink_to_fit();
        }
}

// The order statistics of the node's present base values, read bucket by
// bucket: where each bucket holds one value, the rows in bucket order are the
// values in ascending order; else a bucket's values are sorted the first time
// one of them is asked for. Equal values keep their rows' order (a -0.0
// before a 0.0 where its row comes first), as a stable sort of the values.
class OrderStatistics {
public:
    // the end of bucket k is rows.starts[k + 1]
    OrderStatistics(const Grouped &rows, const BucketedColumn &column, size_t value_buckets)
        : rows_(rows), column_(column), value_buckets_(value_buckets) {}
    int64_t count() const { return value_buckets_ == 0 ? 0 : rows_.starts[value_buckets_]; }
    double value_of(int64_t index) {
        if (column_.exact) return column_.x_values[rows_.grouped[(size_t)index]];
        const auto ends = rows_.starts.begin() + 1;
        const size_t bucket =
            (size_t)(std::upper_bound(ends, ends + (std::ptrdiff_t)value_buckets_, index) - ends);
        // the quantiles read a few buckets: those sorted are looked up in turn
        std::vector<double> *values = nullptr;
        for (auto &[sorted_bucket, sorted_values] : sorted_)
            if (sorted_bucket == bucket) values = &sorted_values;
        if (!values) {
            values = &sorted_.emplace_back(bucket, std::vector<double>()).second;
            values->reserve((size_t)(rows_.starts[bucket + 1] - rows_.starts[bucket]));
            for (int64_t i = rows_.starts[bucket]; i < rows_.starts[bucket + 1]; ++i)
                values->push_back(column_.x_values[rows_.grouped[(size_t)i]]);
            std::stable_sort(values->begin(), values->end());
        }
        return (*values)[(size_t)(index - rows_.starts[bucket])];
    }

private:
    const Grouped &rows_;
    const BucketedColumn &column_;
    size_t value_buckets_;
    std::vector<std::pair<size_t, std::vector<double>>> sorted_;
};

// NumPy's linear quantiles at `fractions` of `count` values in ascending
// order (`value_of(i)` the i-th), ascending and distinct (as
// linear_quantiles_distinct gives them over the sorted values).
template <class ValueOf>
std::vector<double> linear_quantiles_of(ValueOf &&value_of, int64_t count, const std::vector<double> &fractions) {
    std::vector<double> result;
    if (count == 0) return result;
    for (double fraction : fractions) {
        double virtual_index = (double)(count - 1) * fraction, value;
        if (virtual_index >= (double)(count - 1)) {
            value = value_of(count - 1);
        } else if (virtual_index < 0) {
            value = value_of(0);
        } else {
            double previous_index = std::floor(virtual_index);
            int64_t previous = (int64_t)previous_index, next = std::min(previous + 1, count - 1);
            double gamma = virtual_index - previous_index;
            double low = value_of(previous), high = value_of(next), difference = high - low;
            value = gamma >= 0.5 ? high - difference * (1 - gamma) : low + difference * gamma;
        }
        result.push_back(value);
    }
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

std::vector<double> bucketed_quantiles(OrderStatistics &order, const std::vector<double> &fractions) {
    return linear_quantiles_of([&](int64_t index) { return order.value_of(index); }, order.count(), fractions);
}

// Whether the node's present base values hold more than one value: 2 when
// they do, else their number (0 or 1).
int64_t distinct_at_most_two(const Grouped &rows, const BucketedColumn &column, size_t value_buckets) {
    int64_t filled = 0;
    size_t only = 0;
    for (size_t k = 0; k < value_buckets; ++k)
        if (rows.starts[k + 1] > rows.starts[k]) {
            ++filled;
            only = k;
        }
    if (filled != 1 || column.exact) return std::min<int64_t>(filled, 2);
    const double first = column.x_values[rows.grouped[(size_t)rows.starts[only]]];
    for (int64_t i = rows.starts[only]; i < rows.starts[only + 1]; ++i)
        if (column.x_values[rows.grouped[(size_t)i]] != first) return 2;
    return 1;
}

// The left sides `<= bound` of one sample for every ascending bound: whole
// buckets below the bound's bucket summed as the bounds rise, the rows of the
// bucket a bound falls inside compared value by value.
LeftCounts bucketed_left_counts(const Grouped &rows, const BucketedColumn &column, const double *values,
                                const int32_t *bins, int64_t bin_count, const std::vector<double> &bounds) {
    const size_t count = bounds.size(), value_buckets = (size_t)column.edge_count + 1;
    LeftCounts counts{std::vector<int64_t>(count, 0), std::vector<int64_t>(count * (size_t)bin_count, 0)};
    std::vector<int64_t> running((size_t)bin_count, 0);
    int64_t running_rows = 0;
    size_t whole = 0;  // buckets below `whole` are summed into `running`
    for (size_t index = 0; index < count; ++index) {
        const double bound = bounds[index];
        // the first bucket whose upper edge lies above the bound: every value
        // of the buckets below it is at most the bound, none above it is
        const size_t inside =
            (size_t)(std::upper_bound(column.edges, column.edges + column.edge_count, bound) - column.edges);
        for (; whole < inside && whole < value_buckets; ++whole) {
            for (int64_t i = rows.starts[whole]; i < rows.starts[whole + 1]; ++i)
                add_bin(running, 0, bins[rows.grouped[(size_t)i]], bin_count);
            running_rows += rows.starts[whole + 1] - rows.starts[whole];
        }
        const size_t offset = index * (size_t)bin_count;
        std::copy(running.begin(), running.end(), counts.bins.begin() + (std::ptrdiff_t)offset);
        counts.rows[index] = running_rows;
        if (column.exact || inside >= value_buckets) continue;  // a bucket per value: none of `inside` is at most the bound
        // the rows of the bound's bucket added without a branch on their
        // values, which fall on either side of the bound at random
        int64_t below_rows = 0;
        for (int64_t i = rows.starts[inside]; i < rows.starts[inside + 1]; ++i) {
            const int64_t row = rows.grouped[(size_t)i];
            const int64_t below = !(values[row] > bound);
            const int32_t bin = bins[row];
            if (bin >= 0 && bin < bin_count) counts.bins[offset + (size_t)bin] += below;
            below_rows += below;
        }
        counts.rows[index] += below_rows;
    }
    return counts;
}

constexpr int64_t kUnknown = INT64_MAX, kNotWanted = -1;

// The first row of each bin on either side of a split (`left(row)`), for the
// bins marked kUnknown in `left_first` and `right_first`: the rows are read
// until all of them are met.
template <class Left>
void first_rows(const int64_t *rows, int64_t count, const int32_t *bins, int64_t bin_count, Left left,
                std::vector<int64_t> &left_first, std::vector<int64_t> &right_first) {
    int64_t wanted = 0;
    for (int64_t bin = 0; bin < bin_count; ++bin)
        wanted += (left_first[(size_t)bin] == kUnknown) + (right_first[(size_t)bin] == kUnknown);
    for (int64_t i = 0; i < count && wanted > 0; ++i) {
        const int64_t row = rows[i];
        const int32_t bin = bins[row];
        if (bin < 0 || bin >= bin_count) continue;
        int64_t &first = (left(row) ? left_first : right_first)[(size_t)bin];
        if (first == kUnknown) {
            first = row;
            --wanted;
        }
    }
}

// One side's counts in the order of their bins' first rows (see order_split_sides).
int64_t first_appearance_order(SideCells side, const std::vector<int64_t> &base_first,
                               const std::vector<int64_t> &comparison_first, int64_t bin_count) {
    std::vector<std::pair<int64_t, int64_t>> met;  // (first row, bin) of the base rows, then of the comparison's
    size_t from = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int64_t bin = 0; bin < bin_count; ++bin) {
            const bool held = pass == 0 ? side.base[bin] > 0 : side.base[bin] == 0 && side.comparison[bin] > 0;
            if (held) met.emplace_back((pass == 0 ? base_first : comparison_first)[(size_t)bin], bin);
        }
        std::sort(met.begin() + (std::ptrdiff_t)from, met.end());
        from = met.size();
    }
    std::vector<int64_t> base(side.base, side.base + bin_count), comparison(side.comparison, side.comparison + bin_count);
    std::fill(side.base, side.base + bin_count, 0);
    std::fill(side.comparison, side.comparison + bin_count, 0);
    for (size_t at = 0; at < met.size(); ++at) {
        side.base[at] = base[(size_t)met[at].second];
        side.comparison[at] = comparison[(size_t)met[at].second];
    }
    return (int64_t)met.size();
}

// The counts of a column whose buckets hold one value each, from one pass
// over each sample's listed rows: each bucket's rows and their per-bin counts
// (a table of buckets x bins), the candidates read from the buckets' values
// and every left side summed from the table as the bounds rise. The rows of
// a bucket need not be grouped: each holds one value, so no bound falls
// inside one. False (nothing filled) where the table would be large, or
// where a bucket's rows hold values of different signs or bits (a -0.0
// beside a 0.0), whose order the grouped reading keeps.
constexpr size_t kMostTableCells = 1 << 16;

struct BucketTable {
    std::vector<int64_t> rows, cells;  // per bucket; per bucket and bin
};

bool fill_table(const int64_t *listed, int64_t count, const int32_t *codes, const double *values, const int32_t *bins,
                int64_t bin_count, size_t buckets, BucketTable &table, std::vector<uint64_t> *bits) {
    table.rows.assign(buckets, 0);
    table.cells.assign(buckets * (size_t)bin_count, 0);
    if (bits) bits->assign(buckets, 0);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t row = listed[i];
        const int32_t code = codes[row];
        if (code < 0 || (size_t)code >= buckets) continue;
        if (bits) {
            uint64_t own;
            std::memcpy(&own, &values[row], sizeof own);
            if (table.rows[(size_t)code] == 0) (*bits)[(size_t)code] = own;
            else if ((*bits)[(size_t)code] != own) return false;
        }
        ++table.rows[(size_t)code];
        add_bin(table.cells, (size_t)code * (size_t)bin_count, bins[row], bin_count);
    }
    return true;
}

LeftCounts table_left_counts(const BucketTable &table, const BucketedColumn &column, int64_t bin_count,
                             const std::vector<double> &bounds) {
    const size_t count = bounds.size(), buckets = table.rows.size();
    LeftCounts counts{std::vector<int64_t>(count, 0), std::vector<int64_t>(count * (size_t)bin_count, 0)};
    std::vector<int64_t> running((size_t)bin_count, 0);
    int64_t running_rows = 0;
    size_t whole = 0;
    for (size_t index = 0; index < count; ++index) {
        const size_t inside =
            (size_t)(std::upper_bound(column.edges, column.edges + column.edge_count, bounds[index]) - column.edges);
        for (; whole < inside && whole < buckets; ++whole) {
            for (int64_t bin = 0; bin < bin_count; ++bin)
                running[(size_t)bin] += table.cells[whole * (size_t)bin_count + (size_t)bin];
            running_rows += table.rows[whole];
        }
        std::copy(running.begin(), running.end(), counts.bins.begin() + (std::ptrdiff_t)(index * (size_t)bin_count));
        counts.rows[index] = running_rows;
    }
    return counts;
}

bool exact_drift_split_counts(const NodeRowLists &node, const int32_t *x_bins, const int32_t *y_bins,
                              int64_t bin_count, const BucketedColumn &column, const std::vector<double> &fractions,
                              std::vector<double> &candidates, DriftSplitCounts &counts) {
    const size_t value_buckets = (size_t)column.edge_count + 1;
    if (!column.exact || value_buckets * (size_t)std::max<int64_t>(bin_count, 1) > kMostTableCells) return false;
    BucketTable x_table, y_table;
    std::vector<uint64_t> bits;
    if (!fill_table(node.x_rows, node.x_count, column.x_codes, column.x_values, x_bins, bin_count, value_buckets,
                    x_table, &bits))
        return false;
    if (!fractions.empty()) {
        int64_t filled = 0;
        for (int64_t rows : x_table.rows) filled += rows > 0;
        counts.distinct = std::min<int64_t>(filled, 2);
        if (counts.distinct <= 1) return true;
        // the values in ascending order: each bucket's one value, as often as its rows
        std::vector<int64_t> ends(value_buckets);
        int64_t total = 0;
        for (size_t k = 0; k < value_buckets; ++k) ends[k] = total += x_table.rows[k];
        auto value_of = [&](int64_t index) {
            const size_t bucket = (size_t)(std::upper_bound(ends.begin(), ends.end(), index) - ends.begin());
            double value;
            std::memcpy(&value, &bits[bucket], sizeof value);
            return value;
        };
        candidates = linear_quantiles_of(value_of, total, fractions);
    } else {
        counts.distinct = 2;  // the caller found more than one value
    }
    fill_table(node.y_rows, node.y_count, column.y_codes, column.y_values, y_bins, bin_count, value_buckets, y_table,
               nullptr);
    counts.base = table_left_counts(x_table, column, bin_count, candidates);
    counts.comparison = table_left_counts(y_table, column, bin_count, candidates);
    counts.candidates = std::move(candidates);
    return true;
}

// The rows of some buckets of one sample's listed rows, each bucket's in row
// order (a bucket not asked for holds none).
using BucketRows = std::vector<std::vector<int64_t>>;

// One pass over a sample's listed rows: each bucket's rows and per-bin
// counts into `table`, and the rows of the buckets `wanted` marks (if any)
// appended to `kept`.
void tally_rows(const int64_t *listed, int64_t count, const int32_t *codes, const int32_t *bins, int64_t bin_count,
                size_t buckets, const std::vector<char> *wanted, BucketTable &table, BucketRows &kept) {
    table.rows.assign(buckets, 0);
    table.cells.assign(buckets * (size_t)bin_count, 0);
    kept.resize(buckets);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t row = listed[i];
        const int32_t code = codes[row];
        if (code < 0 || (size_t)code >= buckets) continue;
        ++table.rows[(size_t)code];
        add_bin(table.cells, (size_t)code * (size_t)bin_count, bins[row], bin_count);
        if (wanted && (*wanted)[(size_t)code]) kept[(size_t)code].push_back(row);
    }
}

// Appends to `kept` the listed rows of the buckets `wanted` marks, whose
// sizes `table` holds.
void keep_bucket_rows(const int64_t *listed, int64_t count, const int32_t *codes, const BucketTable &table,
                      const std::vector<char> &wanted, BucketRows &kept) {
    const size_t buckets = table.rows.size();
    bool any = false;
    for (size_t k = 0; k < buckets; ++k)
        if (wanted[k]) {
            kept[k].reserve((size_t)table.rows[k]);
            any = any || table.rows[k] > 0;
        }
    if (!any) return;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t row = listed[i];
        const int32_t code = codes[row];
        if (code >= 0 && (size_t)code < buckets && wanted[(size_t)code]) kept[(size_t)code].push_back(row);
    }
}

// The order statistics of the node's present base values from the buckets'
// sizes, a bucket's values sorted (stably, as OrderStatistics sorts them)
// the first time one of them is asked for; its rows must be kept by then.
class TalliedOrder {
public:
    TalliedOrder(const BucketTable &table, const BucketRows &kept, const double *values)
        : kept_(kept), values_(values), sorted_(table.rows.size()) {
        int64_t total = 0;
        ends_.reserve(table.rows.size());
        for (int64_t rows : table.rows) ends_.push_back(total += rows);
    }
    int64_t count() const { return ends_.empty() ? 0 : ends_.back(); }
    size_t bucket_of(int64_t index) const {
        return (size_t)(std::upper_bound(ends_.begin(), ends_.end(), index) - ends_.begin());
    }
    double value_of(int64_t index) {
        const size_t bucket = bucket_of(index);
        std::vector<double> &values = sorted_[bucket];
        if (values.empty()) {
            values.reserve(kept_[bucket].size());
            for (int64_t row : kept_[bucket]) values.push_back(values_[row]);
            std::stable_sort(values.begin(), values.end());
        }
        return values[(size_t)(index - (bucket == 0 ? 0 : ends_[bucket - 1]))];
    }

private:
    const BucketRows &kept_;
    const double *values_;
    std::vector<int64_t> ends_;
    std::vector<std::vector<double>> sorted_;
};

// The buckets the bounds fall inside (none where each bucket holds one value).
std::vector<char> inside_buckets(const BucketedColumn &column, size_t buckets, const std::vector<double> &bounds) {
    std::vector<char> inside(buckets, 0);
    if (column.exact) return inside;
    for (double bound : bounds) {
        const size_t at =
            (size_t)(std::upper_bound(column.edges, column.edges + column.edge_count, bound) - column.edges);
        if (at < buckets) inside[at] = 1;
    }
    return inside;
}

// The left sides `<= bound` of one sample from its table, the kept rows of
// the bucket a bound falls inside compared value by value.
LeftCounts tallied_left_counts(const BucketTable &table, const BucketRows &kept, const BucketedColumn &column,
                               const double *values, const int32_t *bins, int64_t bin_count,
                               const std::vector<double> &bounds) {
    LeftCounts counts = table_left_counts(table, column, bin_count, bounds);
    if (column.exact) return counts;
    const size_t buckets = table.rows.size();
    for (size_t index = 0; index < bounds.size(); ++index) {
        const double bound = bounds[index];
        const size_t inside =
            (size_t)(std::upper_bound(column.edges, column.edges + column.edge_count, bound) - column.edges);
        if (inside >= buckets) continue;
        const size_t offset = index * (size_t)bin_count;
        for (int64_t row : kept[inside]) {
            if (values[row] > bound) continue;
            add_bin(counts.bins, offset, bins[row], bin_count);
            ++counts.rows[index];
        }
    }
    return counts;
}

// The most cells of a node's tables of buckets x bins (two of them, of 8
// bytes a cell), which are only filled for a node of at least twice as many
// rows: the tables then take no more memory than the grouped rows.
constexpr size_t kMostTallyCells = 1 << 18;

// What bucketed_drift_split_counts gives, from one pass over each sample's
// listed rows that fills a table of buckets x bins (every left side summed
// from it as the bounds rise) and keeps the rows of the few buckets read
// value by value: those the quantiles fall in (a second, lighter pass over
// the base rows once the table tells which) and those a bound falls inside.
// False (nothing filled) where the table would be large for the node.
bool tallied_drift_split_counts(const NodeRowLists &node, const int32_t *x_bins, const int32_t *y_bins,
                                int64_t bin_count, const BucketedColumn &column, const std::vector<double> &fractions,
                                std::vector<double> &candidates, DriftSplitCounts &counts) {
    const size_t value_buckets = (size_t)column.edge_count + 1;
    const size_t cells = value_buckets * (size_t)std::max<int64_t>(bin_count, 1);
    if (cells > kMostTallyCells || 2 * cells > (size_t)(node.x_count + node.y_count)) return false;
    BucketTable x_table, y_table;
    BucketRows x_kept, y_kept;
    if (!fractions.empty()) {
        tally_rows(node.x_rows, node.x_count, column.x_codes, x_bins, bin_count, value_buckets, nullptr, x_table, x_kept);
        int64_t filled = 0;
        size_t only = 0;
        for (size_t k = 0; k < value_buckets; ++k)
            if (x_table.rows[k] > 0) ++filled, only = k;
        counts.distinct = std::min<int64_t>(filled, 2);
        if (filled == 1 && !column.exact) {
            // one bucket of many values: more than one value among its rows?
            std::vector<char> wanted(value_buckets, 0);
            wanted[only] = 1;
            keep_bucket_rows(node.x_rows, node.x_count, column.x_codes, x_table, wanted, x_kept);
            const double first = column.x_values[x_kept[only].front()];
            counts.distinct = 1;
            for (int64_t row : x_kept[only])
                if (column.x_values[row] != first) counts.distinct = 2;
        }
        if (counts.distinct <= 1) return true;
        TalliedOrder order(x_table, x_kept, column.x_values);
        // the buckets the quantiles read, found by reading none of their values
        std::vector<char> wanted(value_buckets, 0);
        linear_quantiles_of([&](int64_t index) { wanted[order.bucket_of(index)] = 1; return 0.0; }, order.count(),
                            fractions);
        for (size_t k = 0; k < value_buckets; ++k) wanted[k] = wanted[k] && x_kept[k].empty();
        keep_bucket_rows(node.x_rows, node.x_count, column.x_codes, x_table, wanted, x_kept);
        candidates = linear_quantiles_of([&](int64_t index) { return order.value_of(index); }, order.count(), fractions);
        std::vector<char> inside = inside_buckets(column, value_buckets, candidates);
        for (size_t k = 0; k < value_buckets; ++k) inside[k] = inside[k] && x_kept[k].empty() && !wanted[k];
        keep_bucket_rows(node.x_rows, node.x_count, column.x_codes, x_table, inside, x_kept);
    } else {
        counts.distinct = 2;  // the caller found more than one value
        const std::vector<char> inside = inside_buckets(column, value_buckets, candidates);
        tally_rows(node.x_rows, node.x_count, column.x_codes, x_bins, bin_count, value_buckets, &inside, x_table, x_kept);
    }
    const std::vector<char> inside = inside_buckets(column, value_buckets, candidates);
    tally_rows(node.y_rows, node.y_count, column.y_codes, y_bins, bin_count, value_buckets, &inside, y_table, y_kept);
    counts.base = tallied_left_counts(x_table, x_kept, column, column.x_values, x_bins, bin_count, candidates);
    counts.comparison = tallied_left_counts(y_table, y_kept, column, column.y_values, y_bins, bin_count, candidates);
    counts.candidates = std::move(candidates);
    return true;
}

}  // namespace

LeftCounts listed_node_counts(const int64_t *rows, int64_t count, const int32_t *bins, int64_t bin_count) {
    LeftCounts counts{std::vector<int64_t>(1, count), std::vector<int64_t>((size_t)bin_count, 0)};
    for (int64_t i = 0; i < count; ++i) add_bin(counts.bins, 0, bins[rows[i]], bin_count);
    return counts;
}

LeftCounts listed_left_counts_categorical(const int32_t *codes, const int64_t *rows, int64_t count,
                                          int64_t categories, const int32_t *bins, int64_t bin_count) {
    LeftCounts counts{std::vector<int64_t>((size_t)categories, 0),
                      std::vector<int64_t>((size_t)categories * (size_t)bin_count, 0)};
    for (int64_t i = 0; i < count; ++i) {
        const int64_t row = rows[i];
        const int32_t code = codes[row];
        if (code < 0 || code >= categories) continue;
        ++counts.rows[(size_t)code];
        add_bin(counts.bins, (size_t)code * (size_t)bin_count, bins[row], bin_count);
    }
    return counts;
}

DriftSplitCounts bucketed_drift_split_counts(const NodeRowLists &node, const int32_t *x_bins, const int32_t *y_bins,
                                             int64_t bin_count, const BucketedColumn &column,
                                             const std::vector<double> &fractions, std::vector<double> candidates) {
    DriftSplitCounts counts;
    if (exact_drift_split_counts(node, x_bins, y_bins, bin_count, column, fractions, candidates, counts)) return counts;
    counts = DriftSplitCounts{};
    if (tallied_drift_split_counts(node, x_bins, y_bins, bin_count, column, fractions, candidates, counts)) return counts;
    counts = DriftSplitCounts{};
    // value buckets 0 .. edge_count; the missing code is left out of every group
    const size_t value_buckets = (size_t)column.edge_count + 1;
    GroupedScratch &scratch = grouped_scratch();
    Grouped &x_rows = scratch.x, &y_rows = scratch.y;
    group_rows(node.x_rows, node.x_count, column.x_codes, value_buckets, x_rows, scratch.next);
    if (!fractions.empty()) {
        counts.distinct = distinct_at_most_two(x_rows, column, value_buckets);
        if (counts.distinct <= 1) {
            trim_grouped_scratch(scratch);
            return counts;
        }
        OrderStatistics order(x_rows, column, value_buckets);
        candidates = bucketed_quantiles(order, fractions);
    } else {
        counts.distinct = 2;  // the caller found more than one value
    }
    group_rows(node.y_rows, node.y_count, column.y_codes, value_buckets, y_rows, scratch.next);
    counts.base = bucketed_left_counts(x_rows, column, column.x_values, x_bins, bin_count, candidates);
    counts.comparison = bucketed_left_counts(y_rows, column, column.y_values, y_bins, bin_count, candidates);
    counts.candidates = std::move(candidates);
    trim_grouped_scratch(scratch);
    return counts;
}

std::pair<int64_t, int64_t> order_split_sides(const NodeRowLists &node, const int32_t *x_bins, const int32_t *y_bins,
                                              int64_t bin_count, const ListedSplit &split, SideCells left,
                                              SideCells right) {
    const size_t width = (size_t)bin_count;
    // the first rows wanted: of the bins a side's base rows hold, and of
    // those only its comparison rows hold
    std::vector<int64_t> base_left(width), base_right(width), comparison_left(width), comparison_right(width);
    for (size_t bin = 0; bin < width; ++bin) {
        base_left[bin] = left.base[bin] > 0 ? kUnknown : kNotWanted;
        base_right[bin] = right.base[bin] > 0 ? kUnknown : kNotWanted;
        comparison_left[bin] = left.base[bin] == 0 && left.comparison[bin] > 0 ? kUnknown : kNotWanted;
        comparison_right[bin] = right.base[bin] == 0 && right.comparison[bin] > 0 ? kUnknown : kNotWanted;
    }
    if (split.x_codes) {
        const int32_t code = split.code, *x_codes = split.x_codes, *y_codes = split.y_codes;
        first_rows(node.x_rows, node.x_count, x_bins, bin_count, [&](int64_t row) { return x_codes[row] == code; },
                   base_left, base_right);
        first_rows(node.y_rows, node.y_count, y_bins, bin_count, [&](int64_t row) { return y_codes[row] == code; },
                   comparison_left, comparison_right);
    } else {
        const double bound = split.bound, *x_values = split.x_values, *y_values = split.y_values;
        first_rows(node.x_rows, node.x_count, x_bins, bin_count, [&](int64_t row) { return x_values[row] <= bound; },
                   base_left, base_right);
        first_rows(node.y_rows, node.y_count, y_bins, bin_count, [&](int64_t row) { return y_values[row] <= bound; },
                   comparison_left, comparison_right);
    }
    return {first_appearance_order(left, base_left, comparison_left, bin_count),
            first_appearance_order(right, base_right, comparison_right, bin_count)};
}

namespace {
constexpr int64_t kStackTerms = 256;
}  // namespace

double quick_psi(const int64_t *base, const int64_t *comparison, int64_t base_rows, int64_t comparison_rows,
                 int64_t bin_count) {
    // the terms of a side of few bins (most of them) kept on the stack: the
    // search sums every side of every candidate, and an allocation each would
    // cost as much as the sum
    double held[kStackTerms];
    std::vector<double> heap;
    double *terms = held;
    if (bin_count > kStackTerms) {
        heap.resize((size_t)bin_count);
        terms = heap.data();
    }
    for (int64_t bin = 0; bin < bin_count; ++bin) {
        double e = (double)base[bin] / (double)base_rows, a = (double)comparison[bin] / (double)comparison_rows;
        if (e == 0) e = 0.0001;
        if (a == 0) a = 0.0001;
        // equal shares add +0.0 whatever the logarithm of their ratio 1
        terms[bin] = e == a ? 0.0 : (e - a) * std::log(e / a);
    }
    return pairwise_sum(terms, bin_count);
}

}  // namespace zq::kernels
