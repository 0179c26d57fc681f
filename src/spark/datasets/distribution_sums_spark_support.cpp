// The distribution-change sums of the Spark datasets
// (aggregate_primitives_spark_support.cpp), their pass over every value on
// the executors.
//
// Once the driver knows each column's range and buckets, native code reads
// each partition's rows (the side and the columns as doubles) batch by
// batch, once: every finite value (-0.0 as 0.0) goes to its bucket's cell,
// about 2 million values at a time grouped by (cell, side), a group of many
// values holding few distinct ones counted once per value with its rows,
// into one row of bytes per block of consecutive cells; after its last
// values the partition hands on its rows and sum of values per cell in one
// row more, all of them once its last batch is read. One exchange hashes
// the blocks to the summing tasks, and its rows are kept: the totals' rows,
// added per cell, give the driver each cell's offset and each dataset's
// mean; then each task groups its pieces by cell and sorts each cell by
// value: walking a cell gives each distinct value its rows in each dataset,
// the rows below it (the cell's offset from the plan and the running
// counts), hence its Anderson-Darling term and its weighted powers of the
// deviations from each dataset's mean, summed per column. A task hands on one row per column it saw; one grouped
// sum makes one row per column for the driver.
//
// The arithmetic is that of the Spark expressions it stands for: the
// midranks' counts in wrapping 64-bit whole numbers, each term's products in
// the same order, in doubles.

#include "spark/datasets/distribution_sums_spark_support.h"
#include "host/arrays.h"
#include "spark/datasets/ks_walk_spark_support.h"
#include "spark/datasets/result_batches_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace zq::spark_distribution_sums {

namespace {

using spark_ks_walk::bits_of;
using spark_ks_walk::double_of;

// The values a summing task holds, about (fewer tasks than the session's
// shuffle partitions are never made).
constexpr int64_t kRangeRows = int64_t(1) << 22;
constexpr int64_t kMostRanges = 4096;
// A cell given at least this many values of a dataset by one batch has them
// counted per value where that makes them fewer bytes.
constexpr uint32_t kCountedInBatch = 16;
// a cell and two flags in 32 bits
constexpr int64_t kMostCells = int64_t(1) << 30;
constexpr uint32_t kSecondSide = uint32_t(1) << 31, kCounted = uint32_t(1) << 30, kCellBits = kCounted - 1;
constexpr const char *kPlanRefusal = "The distribution sums were given a plan they cannot read.";
constexpr const char *kEntryRefusal = "The distribution sums were given entries they cannot read.";


std::vector<int64_t> encoded(const SumsPlan &plan) {
    std::vector<int64_t> words{plan.columns, plan.buckets, plan.ranges};
    for (size_t k = 0; k < (size_t)plan.columns; ++k)
        for (int64_t word : {bits_of(plan.half[k]), bits_of(plan.scale[k]), bits_of(plan.mean0[k]),
                             bits_of(plan.mean1[k]), plan.count0[k], plan.count1[k]})
            words.push_back(word);
    words.insert(words.end(), plan.first_cell.begin(), plan.first_cell.end());
    for (size_t c = 0; c < plan.below0.size(); ++c) {
        words.push_back(plan.below0[c]);
        words.push_back(plan.below1[c]);
    }
    return words;
}

// The plan back from its bytes, every size and index checked against the
// tables it indexes, so the passes read nothing outside them.
SumsPlan decoded(nb::handle plan_bytes) {
    const std::vector<int64_t> words = spark_ks_walk::plan_words(plan_bytes, 3, kPlanRefusal);
    SumsPlan plan;
    plan.columns = words[0], plan.buckets = words[1], plan.ranges = words[2];
    if (plan.columns < 1 || plan.buckets < 1 || plan.buckets > kMostCells || plan.columns > kMostCells / plan.buckets ||
        plan.ranges < 1 || plan.ranges > kMostRanges)
        raise_value_error(kPlanRefusal);
    const size_t columns = (size_t)plan.columns, cells = columns * (size_t)plan.buckets;
    if (words.size() != 3 + 6 * columns + (size_t)plan.ranges + 1 + 2 * cells) raise_value_error(kPlanRefusal);
    size_t at = 3;
    for (size_t k = 0; k < columns; ++k) {
        plan.half.push_back(double_of(words[at++]));
        plan.scale.push_back(double_of(words[at++]));
        plan.mean0.push_back(double_of(words[at++]));
        plan.mean1.push_back(double_of(words[at++]));
        plan.count0.push_back(words[at++]);
        plan.count1.push_back(words[at++]);
        if (plan.count0.back() < 0 || plan.count1.back() < 0 || !std::isfinite(plan.half.back()) ||
            !std::isfinite(plan.scale.back()) || plan.scale.back() < 0.0 || !std::isfinite(plan.mean0.back()) ||
            !std::isfinite(plan.mean1.back()))
            raise_value_error(kPlanRefusal);
    }
    plan.first_cell.assign(words.begin() + (std::ptrdiff_t)at, words.begin() + (std::ptrdiff_t)(at + (size_t)plan.ranges + 1));
    at += (size_t)plan.ranges + 1;
    if (plan.first_cell.front() != 0 || plan.first_cell.back() != (int64_t)cells) raise_value_error(kPlanRefusal);
    for (size_t r = 1; r < plan.first_cell.size(); ++r)
        if (plan.first_cell[r] < plan.first_cell[r - 1]) raise_value_error(kPlanRefusal);
    for (size_t c = 0; c < cells; ++c) {
        plan.below0.push_back(words[at++]);
        plan.below1.push_back(words[at++]);
        if (plan.below0.back() < 0 || plan.below1.back() < 0) raise_value_error(kPlanRefusal);
    }
    return plan;
}

// A value of a cell with its rows and its dataset, as a task sorts them.
struct Entry {
    double value;
    uint32_t rows, second;
};

// The side and the columns of a batch of rows, as arrays kept by `owners`.
struct BatchColumns {
    int64_t rows = 0;
    const int32_t *sides = nullptr;
    std::vector<const double *> values;
};

BatchColumns batch_columns(int64_t columns, nb::handle batch, std::vector<nb::object> &owners) {
    if (nb::cast<int64_t>(batch.attr("num_columns")) != columns + 1)
        raise_value_error("The distribution sums read the side and the columns.");
    BatchColumns out;
    out.rows = nb::cast<int64_t>(batch.attr("num_rows"));
    out.sides = static_cast<const int32_t *>(spark_ks_walk::batch_column(batch, 0, imp("numpy.int32"), out.rows, owners));
    nb::object float64 = imp("numpy.float64");
    for (int64_t k = 0; k < columns; ++k)
        out.values.push_back(
            static_cast<const double *>(spark_ks_walk::batch_column(batch, (Py_ssize_t)(k + 1), float64, out.rows, owners)));
    return out;
}

// A finite value's bucket in its column, min(floor(max((v * 0.5 - half) *
// scale, 0)), top) as the buckets' pass and the sums' pass both place it
// (clipped to the top bucket before its floor, which gives the same bucket).
inline int64_t bucket_of(double v, double half, double scale, int64_t top) {
    double place = (v * 0.5 - half) * scale;
    place = place > 0.0 ? place : 0.0;
    place = place < (double)top ? place : (double)top;
    return (int64_t)std::floor(place);
}

// The buckets' plan: the columns, their buckets, per column its half and scale.
std::vector<int64_t> bucket_words(const SumsPlan &plan) {
    std::vector<int64_t> words{plan.columns, plan.buckets};
    for (size_t k = 0; k < (size_t)plan.columns; ++k) {
        words.push_back(bits_of(plan.half[k]));
        words.push_back(bits_of(plan.scale[k]));
    }
    return words;
}

SumsPlan bucket_plan(nb::handle plan_bytes) {
    const std::vector<int64_t> words = spark_ks_walk::plan_words(plan_bytes, 2, kPlanRefusal);
    SumsPlan plan;
    plan.columns = words[0], plan.buckets = words[1];
    if (plan.columns < 1 || plan.buckets < 1 || plan.buckets > kMostCells || plan.columns > kMostCells / plan.buckets ||
        words.size() != 2 + 2 * (size_t)plan.columns)
        raise_value_error(kPlanRefusal);
    for (size_t k = 0; k < (size_t)plan.columns; ++k) {
        plan.half.push_back(double_of(words[2 + 2 * k]));
        plan.scale.push_back(double_of(words[3 + 2 * k]));
        if (!std::isfinite(plan.half.back()) || !std::isfinite(plan.scale.back()) || plan.scale.back() < 0.0)
            raise_value_error(kPlanRefusal);
    }
    return plan;
}

// The buckets' totals: per cell holding rows, its rows and sum of values per
// dataset.
const spark_batches::Fields kBucketFields{{"g", spark_batches::Kind::int64},
                                          {"c0", spark_batches::Kind::int64},
                                          {"c1", spark_batches::Kind::int64},
                                          {"s0", spark_batches::Kind::float64},
                                          {"s1", spark_batches::Kind::float64}};

// The values a sending task gathers from its batches before it hands them
// on, about: a bucket's values of a dataset travel as one group per this
// many values of the partition, not one per batch.
constexpr size_t kSentValues = size_t(1) << 21;
// Consecutive cells travel together, 2^kBlockBits of them: a piece's key is
// its block, which the exchange hashes to the summing tasks.
constexpr int kBlockBits = 6;
// A cell's totals from one sending task: the cell, the rows of each dataset
// and the sums of their values.
constexpr size_t kTotalBytes = 40;

// A sending task's values not yet handed on, each with its group (cell * 2
// + dataset), from the batches read so far.
struct Gathered {
    std::vector<uint32_t> group;
    std::vector<double> value;
};

// A partition's rows and sums of values per cell and dataset, so far.
struct Totals {
    std::vector<int64_t> rows[2];
    std::vector<double> sums[2];
};

void gather_batch(const SumsPlan &plan, const BatchColumns &batch, Gathered &out, Totals &totals) {
    const int64_t top = plan.buckets - 1;
    for (int64_t k = 0; k < plan.columns; ++k) {
        const double half = plan.half[(size_t)k], scale = plan.scale[(size_t)k];
        const double *column = batch.values[(size_t)k];
        const uint32_t first = (uint32_t)(k * plan.buckets);
        for (int64_t r = 0; r < batch.rows; ++r) {
            if (!std::isfinite(column[r])) continue;
            const double v = column[r] + 0.0;
            const uint32_t cell = first + (uint32_t)bucket_of(v, half, scale, top), side = batch.sides[r] == 0 ? 0u : 1u;
            ++totals.rows[side][cell];
            totals.sums[side][cell] += v;
            out.group.push_back(cell * 2u + side);
            out.value.push_back(v);
        }
    }
}

// The gathered values as each block's bytes. A group holds one cell's
// values of one dataset: its head (the cell, the second dataset's flag and
// the counted flag in the high bits), their number, then the values; a
// group of at least kCountedInBatch values whose distinct values are fewer
// than two thirds of them has them counted (each distinct value followed by
// its rows) and its head flagged.
std::vector<std::string> block_bytes(const SumsPlan &plan, const Gathered &gathered) {
    const size_t cells = (size_t)(plan.columns * plan.buckets);
    std::vector<std::string> blobs(((cells - 1) >> kBlockBits) + 1);
    // the groups' sizes, the groups in the order they first appear (in_group
    // becomes each group's next place)
    std::vector<uint32_t> in_group(cells * 2, 0);
    std::vector<uint32_t> groups;
    for (uint32_t at : gathered.group)
        if (in_group[at]++ == 0) groups.push_back(at);
    std::vector<size_t> start(groups.size() + 1, 0);
    for (size_t g = 0; g < groups.size(); ++g) {
        start[g + 1] = start[g] + in_group[groups[g]];
        in_group[groups[g]] = (uint32_t)start[g];
    }
    std::vector<double> grouped(start.back());
    for (size_t i = 0; i < gathered.group.size(); ++i) grouped[in_group[gathered.group[i]]++] = gathered.value[i];
    std::vector<std::pair<double, uint32_t>> counted;
    for (size_t g = 0; g < groups.size(); ++g) {
        double *begin = grouped.data() + start[g], *end = grouped.data() + start[g + 1];
        const uint32_t size = (uint32_t)(end - begin), cell = groups[g] / 2;
        uint32_t head = cell | (groups[g] % 2 ? kSecondSide : 0u);
        std::string &blob = blobs[cell >> kBlockBits];
        counted.clear();
        if (size >= kCountedInBatch) {
            std::sort(begin, end);
            for (const double *v = begin; v < end; ++v)
                if (!counted.empty() && counted.back().first == *v)
                    ++counted.back().second;
                else
                    counted.emplace_back(*v, 1u);
        }
        if (!counted.empty() && counted.size() * 3 < (size_t)size * 2) {
            head |= kCounted;
            const uint32_t distinct = (uint32_t)counted.size();
            blob.append(reinterpret_cast<const char *>(&head), 4);
            blob.append(reinterpret_cast<const char *>(&distinct), 4);
            for (const auto &[value, repeated] : counted) {
                blob.append(reinterpret_cast<const char *>(&value), 8);
                blob.append(reinterpret_cast<const char *>(&repeated), 4);
            }
        } else {
            blob.append(reinterpret_cast<const char *>(&head), 4);
            blob.append(reinterpret_cast<const char *>(&size), 4);
            blob.append(reinterpret_cast<const char *>(begin), (size_t)size * 8);
        }
    }
    return blobs;
}

// A sending task: its partition's batches read to their end, every about
// kSentValues values gathered turned into one batch of (r: block, b: the
// block's groups as bytes) and kept; then those batches handed on in turn
// and, after them, one row (r: -1, b: the partition's totals of every cell
// holding rows); None once all went (see KeptBatches: nothing is written
// while the partition's rows still stream in). What a task holds is its
// partition's values as bytes.
struct Sender {
    SumsPlan plan;
    nb::object batches;  // the partition's iterator
    Totals totals;
    spark_batches::KeptBatches sent;
    bool read = false, counted = false;

    nb::object totals_row() {
        std::string blob;
        for (size_t c = 0; c < totals.rows[0].size(); ++c) {
            if (totals.rows[0][c] + totals.rows[1][c] == 0) continue;
            const int64_t cell = (int64_t)c;
            blob.append(reinterpret_cast<const char *>(&cell), 8);
            for (int side = 0; side < 2; ++side) blob.append(reinterpret_cast<const char *>(&totals.rows[side][c]), 8);
            for (int side = 0; side < 2; ++side) blob.append(reinterpret_cast<const char *>(&totals.sums[side][c]), 8);
        }
        spark_batches::ResultBatch out(spark_ks_walk::range_fields());
        out.add({nb::int_(-1), nb::bytes(blob.data(), blob.size())});
        return out.batch();
    }

    void keep_blocks(Gathered &gathered) {
        std::vector<std::string> blobs;
        {
            nb::gil_scoped_release unlocked;
            blobs = block_bytes(plan, gathered);
        }
        sent.keep(spark_ks_walk::range_rows(blobs));
        gathered.group.clear();
        gathered.value.clear();
    }

    void read_partition() {
        Gathered gathered;
        for (nb::handle batch : batches) {
            {
                std::vector<nb::object> owners;
                const BatchColumns columns = batch_columns(plan.columns, batch, owners);
                nb::gil_scoped_release unlocked;
                gather_batch(plan, columns, gathered, totals);
            }
            if (gathered.value.size() >= kSentValues) keep_blocks(gathered);
        }
        if (!gathered.value.empty()) keep_blocks(gathered);
        read = true;
        batches = nb::none();
    }

    nb::object next() {
        if (!read) read_partition();
        if (nb::object batch = sent.next(); batch.is_valid()) return batch;
        if (counted) return nb::none();
        counted = true;
        return totals_row();
    }
};

// A partition's rows of blocks, a batch per kSentValues values about, then
// its totals, all once its rows are read.
nb::object distribution_cells(nb::handle plan_bytes, nb::handle batches) {
    auto sender = std::make_shared<Sender>();
    sender->plan = bucket_plan(plan_bytes);
    const size_t cells = (size_t)(sender->plan.columns * sender->plan.buckets);
    for (int side = 0; side < 2; ++side) {
        sender->totals.rows[side].assign(cells, 0);
        sender->totals.sums[side].assign(cells, 0.0);
    }
    sender->batches = nb::iter(batches);
    nb::object each = nb::cpp_function([sender]() { return sender->next(); });
    return imp("builtins.iter")(each, nb::none());
}

// The totals rows of the sending tasks as rows (g, c0, c1, s0, s1), a row
// per cell a sending task saw.
nb::object distribution_buckets(nb::handle plan_bytes, nb::handle batches) {
    const SumsPlan plan = bucket_plan(plan_bytes);
    const size_t cells = (size_t)(plan.columns * plan.buckets);
    std::vector<nb::object> pieces;
    const std::vector<spark_ks_walk::Span> spans = spark_ks_walk::range_pieces(batches, kEntryRefusal, pieces);
    std::vector<std::string> out(kBucketFields.size());
    for (const auto &[data, size] : spans) {
        if (size % (Py_ssize_t)kTotalBytes != 0) raise_value_error(kEntryRefusal);
        for (Py_ssize_t at = 0; at < size; at += (Py_ssize_t)kTotalBytes) {
            int64_t cell, rows[2];
            std::memcpy(&cell, data + at, 8);
            std::memcpy(rows, data + at + 8, 16);
            if (cell < 0 || (size_t)cell >= cells || rows[0] < 0 || rows[1] < 0) raise_value_error(kEntryRefusal);
            out[0].append(data + at, 8);
            out[1].append(data + at + 8, 8);
            out[2].append(data + at + 16, 8);
            out[3].append(data + at + 24, 8);
            out[4].append(data + at + 32, 8);
        }
    }
    nb::list result;
    result.append(spark_batches::column_batch(kBucketFields, out));
    return nb::iter(result);
}

// Calls `each(cell, second, counted, values, size)` for every group of a
// piece's bytes, refusing in our words bytes that are not whole groups or
// name a cell outside the plan (with the interpreter held: the values
// themselves are read by `values_of`).
template <class Each>
void each_group(size_t cells, const char *data, Py_ssize_t size, Each &&each) {
    for (Py_ssize_t at = 0; at < size;) {
        if (size - at < 8) raise_value_error(kEntryRefusal);
        uint32_t head, values;
        std::memcpy(&head, data + at, 4);
        std::memcpy(&values, data + at + 4, 4);
        at += 8;
        const bool counted = (head & kCounted) != 0;
        const uint64_t bytes = (uint64_t)values * (counted ? 12u : 8u);
        if ((size_t)(head & kCellBits) >= cells || values == 0 || bytes > (uint64_t)(size - at))
            raise_value_error(kEntryRefusal);
        each((size_t)(head & kCellBits), (head & kSecondSide) ? 1u : 0u, counted, data + at, values);
        at += (Py_ssize_t)bytes;
    }
}

// A group's entries, from its bytes; false where a value is not finite or
// a count is 0.
bool values_of(uint32_t second, bool counted, const char *data, uint32_t size, Entry *out) {
    for (uint32_t i = 0; i < size; ++i) {
        Entry &entry = out[i];
        entry.second = second, entry.rows = 1;
        std::memcpy(&entry.value, data, 8);
        data += 8;
        if (counted) {
            std::memcpy(&entry.rows, data, 4);
            data += 4;
        }
        if (!std::isfinite(entry.value) || entry.rows == 0) return false;
    }
    return true;
}

// The sums of one cell's entries (sorted by value) into its column's.
// A column's sums in a task, each term formed in doubles as Spark forms it and
// added in extended precision.
struct Summing {
    int64_t distinct = 0;
    long double anderson = 0.0L;
    long double powers[2][4] = {{0.0L, 0.0L, 0.0L, 0.0L}, {0.0L, 0.0L, 0.0L, 0.0L}};
};

void sum_cell(const SumsPlan &plan, size_t cell, const Entry *begin, const Entry *end, Summing &sums) {
    const size_t k = cell / (size_t)plan.buckets;
    // wrapping as Spark's longs do
    const uint64_t n0 = (uint64_t)plan.count0[k], n1 = (uint64_t)plan.count1[k], total = n0 + n1;
    const double mean[2] = {plan.mean0[k], plan.mean1[k]};
    uint64_t up_to[2] = {(uint64_t)plan.below0[cell], (uint64_t)plan.below1[cell]};
    for (const Entry *at = begin; at < end;) {
        const double v = at->value;
        uint64_t f[2] = {0, 0};
        for (; at < end && at->value == v; ++at) f[at->second] += at->rows;
        up_to[0] += f[0], up_to[1] += f[1];
        const uint64_t l = f[0] + f[1];
        // twice the pooled midrank count B, and 4 (B (N - B) - N l / 4)
        const uint64_t twice_b = (up_to[0] + up_to[1]) * 2 - l;
        const double first = (double)(int64_t)twice_b * (double)(int64_t)(total * 2 - twice_b);
        const double second = (double)(int64_t)total * (double)(int64_t)l;
        const double denominator = first - second;
        // N * 2 M - 2 B * n, exact in whole numbers
        const double spread = (double)(int64_t)(total * (up_to[0] * 2 - f[0]) - twice_b * n0);
        if (denominator != 0.0) {
            const double above = (double)(int64_t)l * spread * spread;
            sums.anderson += (long double)(above / ((double)(int64_t)total * denominator));
        }
        ++sums.distinct;
        for (int side = 0; side < 2; ++side) {
            const double weight = (double)(int64_t)f[side];
            const double d = v - mean[side];
            const double d2 = d * d;
            const double weighted = weight * d2;
            long double *powers = sums.powers[side];
            powers[0] += (long double)weighted;
            powers[1] += (long double)(weighted * d);
            powers[2] += (long double)(weighted * d2);
            powers[3] += (long double)(weight * std::fabs(d));
        }
    }
}

// A summing task's result: per column seen its distinct values, the
// Anderson-Darling sum and per dataset the weighted powers.
const spark_batches::Fields kSummedFields{
    {"k", spark_batches::Kind::int32},      {"distinct", spark_batches::Kind::int64}, {"ad", spark_batches::Kind::float64},
    {"p2_0", spark_batches::Kind::float64}, {"p3_0", spark_batches::Kind::float64},   {"p4_0", spark_batches::Kind::float64},
    {"a0", spark_batches::Kind::float64},   {"p2_1", spark_batches::Kind::float64},   {"p3_1", spark_batches::Kind::float64},
    {"p4_1", spark_batches::Kind::float64}, {"a1", spark_batches::Kind::float64}};

// The ranges of a partition summed: every piece grouped by cell, each
// cell's entries sorted by value and walked; one row (k, distinct, ad, and
// per dataset p2, p3, p4, a) per column seen.
nb::object distribution_summed(nb::handle plan_bytes, nb::handle batches) {
    const SumsPlan plan = decoded(plan_bytes);
    const size_t cells = (size_t)plan.first_cell.back();
    std::vector<nb::object> pieces;  // the bytes of every piece, kept
    const std::vector<spark_ks_walk::Span> spans = spark_ks_walk::range_pieces(batches, kEntryRefusal, pieces);
    // grouped by cell in two passes over the bytes: counted (and checked)
    // with the interpreter held, then placed
    std::vector<size_t> starts(cells + 1, 0);
    for (const auto &[data, size] : spans)
        each_group(cells, data, size, [&](size_t cell, uint32_t, bool, const char *, uint32_t values) {
            starts[cell + 1] += values;
        });
    for (size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
    std::vector<Entry> grouped(starts.back());
    bool readable = true;
    {
        nb::gil_scoped_release unlocked;
        std::vector<size_t> next(starts.begin(), starts.end() - 1);
        for (const auto &[data, size] : spans)
            each_group(cells, data, size, [&](size_t cell, uint32_t second, bool counted, const char *values, uint32_t count) {
                readable = values_of(second, counted, values, count, grouped.data() + next[cell]) && readable;
                next[cell] += count;
            });
    }
    if (!readable) raise_value_error(kEntryRefusal);
    std::vector<Summing> sums((size_t)plan.columns);
    std::vector<char> seen((size_t)plan.columns, 0);
    {
        nb::gil_scoped_release unlocked;
        for (size_t c = 0; c < cells; ++c) {
            if (starts[c] == starts[c + 1]) continue;
            Entry *begin = grouped.data() + starts[c], *end = grouped.data() + starts[c + 1];
            std::sort(begin, end, [](const Entry &a, const Entry &b) { return a.value < b.value; });
            const size_t column = c / (size_t)plan.buckets;
            sum_cell(plan, c, begin, end, sums[column]);
            seen[column] = 1;
        }
    }
    spark_batches::ResultBatch out(kSummedFields);
    for (size_t k = 0; k < sums.size(); ++k) {
        if (!seen[k]) continue;
        nb::float_ powers[8];
        for (int p = 0; p < 8; ++p) powers[p] = nb::float_((double)sums[k].powers[p / 4][p % 4]);
        out.add({nb::int_((int64_t)k), nb::int_(sums[k].distinct), nb::float_((double)sums[k].anderson), powers[0],
                 powers[1], powers[2], powers[3], powers[4], powers[5], powers[6], powers[7]});
    }
    return out.batches();
}

constexpr PackageModule executors_module{"zorq_quorvel._spark_executors"};
ModuleObject cells_function{executors_module, "_distribution_cells"};
ModuleObject summed_function{executors_module, "_distribution_summed"};
ModuleObject buckets_function{executors_module, "_distribution_buckets"};

}  // namespace

SumsPass::SumsPass(const nb::object &rows, const SumsPlan &plan, int64_t values) : plan_(plan) {
    if (plan.columns < 1 || plan.buckets < 1 || plan.buckets > kMostCells || plan.columns > kMostCells / plan.buckets ||
        plan.half.size() != (size_t)plan.columns || plan.scale.size() != (size_t)plan.columns)
        raise_value_error("The distribution sums have more cells than they can number.");
    const std::vector<int64_t> words = bucket_words(plan);
    nb::bytes plan_bytes(reinterpret_cast<const char *>(words.data()), words.size() * sizeof(int64_t));
    const int64_t tasks = std::clamp<int64_t>((values + kRangeRows - 1) / kRangeRows, spark::shuffle_partitions(rows), kMostRanges);
    const std::string pieces = spark_batches::schema_of(spark_ks_walk::range_fields());
    nb::object sent = rows.attr("mapInArrow")(imp("functools.partial")(cells_function.get(), plan_bytes),
                                              nb::str(pieces.c_str()));
    // each exchanged partition in key order, so the totals (key -1) lead it
    // and the kept batches of the other partitions are passed over by the
    // totals' query
    nb::object r = spark::functions().attr("col")(nb::str("r"));
    sent_ = sent.attr("repartition")(nb::int_(tasks), r).attr("sortWithinPartitions")(r).attr("persist")();
}

SumsPass::~SumsPass() {
    if (!sent_.is_valid()) return;
    try {
        sent_.attr("unpersist")();
    } catch (...) {
        // the session may have stopped: nothing is left to free then
    }
}

// The rows `kept` through the executors' `function` with the plan's words,
// every field of its result but the first summed by the first.
static nb::object summed_by_first(nb::handle kept, nb::handle function, const std::vector<int64_t> &words,
                           const spark_batches::Fields &fields) {
    nb::bytes plan_bytes(reinterpret_cast<const char *>(words.data()), words.size() * sizeof(int64_t));
    nb::object F = spark::functions();
    const std::string schema = spark_batches::schema_of(fields);
    nb::object mapped = kept.attr("mapInArrow")(imp("functools.partial")(function, plan_bytes), nb::str(schema.c_str()));
    nb::list sums_of;
    for (size_t i = 1; i < fields.size(); ++i)
        sums_of.append(F.attr("sum")(nb::str(fields[i].name)).attr("alias")(nb::str(fields[i].name)));
    return call_kw(mapped.attr("groupBy")(nb::str(fields[0].name)).attr("agg"), nb::tuple(sums_of), nb::dict());
}

BucketTotals SumsPass::totals() {
    const size_t cells = (size_t)(plan_.columns * plan_.buckets);
    nb::object col = spark::functions().attr("col");
    nb::object grouped = summed_by_first(sent_.attr("where")(col(nb::str("r")).attr("__lt__")(nb::int_(0))),
                                         buckets_function.get(), bucket_words(plan_), kBucketFields);
    nb::object frame = spark_ks_walk::with_batches_cut_by_rows(sent_, [&]() { return spark::to_pandas(grouped); });
    BucketTotals out;
    for (int side = 0; side < 2; ++side) {
        out.rows[side].assign(cells, 0);
        out.sums[side].assign(cells, 0.0);
    }
    const size_t found = (size_t)py_len(frame);
    std::vector<nb::object> keep;
    const nb::object whole = imp("numpy.int64"), number = imp("numpy.float64");
    auto array_of = [&](const char *name, nb::handle dtype) {
        keep.push_back(kw_call(imp("numpy.ascontiguousarray"), {getitem(frame, nb::str(name)).attr("fillna")(0)},
                               {{"dtype", dtype}}));
        arrays::NumericView view;
        if (!arrays::numeric_view(keep.back(), view) || view.view.stride != 1 || (size_t)view.view.size != found)
            raise_type_error("Expected numbers from Spark.");
        return view.view.data;
    };
    const auto *g = static_cast<const int64_t *>(array_of("g", whole));
    const int64_t *counts[2] = {static_cast<const int64_t *>(array_of("c0", whole)),
                                static_cast<const int64_t *>(array_of("c1", whole))};
    const double *sums[2] = {static_cast<const double *>(array_of("s0", number)),
                             static_cast<const double *>(array_of("s1", number))};
    for (size_t r = 0; r < found; ++r) {
        if (g[r] < 0 || (size_t)g[r] >= cells) continue;
        for (int side = 0; side < 2; ++side) {
            out.rows[side][(size_t)g[r]] = std::max<int64_t>(0, counts[side][r]);
            out.sums[side][(size_t)g[r]] = sums[side][r];
        }
    }
    return out;
}

std::vector<ColumnSums> SumsPass::summed(SumsPlan plan) {
    const size_t cells = (size_t)(plan_.columns * plan_.buckets);
    plan.columns = plan_.columns, plan.buckets = plan_.buckets, plan.half = plan_.half, plan.scale = plan_.scale;
    plan.ranges = 1;
    plan.first_cell = {0, (int64_t)cells};
    if (plan.mean0.size() != (size_t)plan.columns || plan.mean1.size() != (size_t)plan.columns ||
        plan.count0.size() != (size_t)plan.columns || plan.count1.size() != (size_t)plan.columns ||
        plan.below0.size() != cells || plan.below1.size() != cells)
        raise_value_error("The distribution sums have more cells than they can number.");
    nb::object col = spark::functions().attr("col");
    nb::object grouped = summed_by_first(sent_.attr("where")(col(nb::str("r")).attr("__ge__")(nb::int_(0))),
                                         summed_function.get(), encoded(plan), kSummedFields);
    std::vector<ColumnSums> out((size_t)plan.columns);
    nb::object rows = spark_ks_walk::with_batches_cut_by_rows(
        sent_, [&]() { return imp("builtins.list")(grouped.attr("collect")()); });
    for (nb::handle row : rows) {
        nb::object column = getitem(row, 0);
        if (column.is_none()) continue;
        const int64_t at = nb::cast<int64_t>(nb::int_(column));
        if (at < 0 || at >= plan.columns) continue;
        auto number = [&](Py_ssize_t i) {
            nb::object value = getitem(row, i);
            return value.is_none() ? 0.0 : nb::cast<double>(nb::float_(value));
        };
        ColumnSums &sums = out[(size_t)at];
        nb::object distinct = getitem(row, 1);
        sums.distinct = distinct.is_none() ? 0 : nb::cast<int64_t>(nb::int_(distinct));
        sums.anderson = number(2);
        for (int p = 0; p < 8; ++p) sums.powers[p / 4][p % 4] = number(3 + p);
    }
    return out;
}

void register_distribution_sums(nb::module_ &m) {
    buckets_function.define(m, fn(m, "_distribution_buckets", Sig().a("plan").a("batches"), &distribution_buckets,
                                  {"", "", "One partition's rows and sums of values per bucket of every column."}));
    cells_function.define(m, fn(m, "_distribution_cells", Sig().a("plan").a("batches"), &distribution_cells,
                                {"", "", "One partition's values of every column, range of buckets by range."}));
    summed_function.define(m, fn(m, "_distribution_summed", Sig().a("plan").a("batches"), &distribution_summed,
                                 {"", "", "The distribution-change sums of a partition's ranges of buckets, per column."}));
}

}  // namespace zq::spark_distribution_sums
