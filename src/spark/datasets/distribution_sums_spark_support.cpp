// The distribution-change sums of the Spark datasets
// (aggregate_primitives_spark_support.cpp), their pass over every value on
// the executors.
//
// Once the driver knows each column's buckets and each bucket's rows per
// dataset, native code reads each partition's rows (the side and the columns
// as doubles) batch by batch: every finite value (-0.0 as 0.0) goes to its
// bucket's cell exactly as the buckets' query placed it, the batch's entries
// sorted by (cell, side, value) and a value repeated in a cell counted once
// with its rows, into one row of bytes per range of cells. One exchange by
// range brings each range's pieces to one task, where they are grouped by
// cell and sorted by value: walking a cell gives each distinct value its
// rows in each dataset, the rows below it (the cell's offset from the plan
// and the running counts), hence its Anderson-Darling term and its weighted
// powers of the deviations from each dataset's mean, summed per column. A
// task hands on one row per column it saw; one grouped sum makes one row per
// column for the driver.
//
// The arithmetic is that of the Spark expressions it stands for: the
// midranks' counts in wrapping 64-bit whole numbers, each term's products in
// the same order, in doubles.

#include "spark/datasets/distribution_sums_spark_support.h"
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

// The rows of a range of cells a summing task holds at most, about (fewer
// ranges than the session's partitions are never cut).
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

// Each cell's range, from the plan's cut.
std::vector<int32_t> range_of_cells(const SumsPlan &plan) {
    std::vector<int32_t> out((size_t)plan.first_cell.back(), 0);
    for (size_t r = 0; r + 1 < plan.first_cell.size(); ++r)
        std::fill(out.begin() + (std::ptrdiff_t)plan.first_cell[r], out.begin() + (std::ptrdiff_t)plan.first_cell[r + 1],
                  (int32_t)r);
    return out;
}

// A value of a cell with its rows and its dataset, as a task sorts them.
struct Entry {
    double value;
    uint32_t rows, second;
};

// One batch of rows (the side, then the columns) as a batch of (r: range,
// b: the range's groups as bytes). A group holds one cell's values of one
// dataset in the batch: its head (the cell, the second dataset's flag and
// the counted flag in the high bits), their number, then the values; a cell
// given at least kCountedInBatch values by the batch, whose distinct values
// are fewer than two thirds of them, has them counted (each distinct value
// followed by its rows) and its head flagged.
nb::object cells_of_batch(const SumsPlan &plan, const std::vector<int32_t> &range_of, nb::handle batch) {
    if (nb::cast<int64_t>(batch.attr("num_columns")) != plan.columns + 1)
        raise_value_error("The distribution sums read the side and the columns.");
    const int64_t rows = nb::cast<int64_t>(batch.attr("num_rows"));
    std::vector<nb::object> owners;
    const int32_t *sides = static_cast<const int32_t *>(spark_ks_walk::batch_column(batch, 0, imp("numpy.int32"), rows, owners));
    std::vector<const double *> values;
    nb::object float64 = imp("numpy.float64");
    for (int64_t k = 0; k < plan.columns; ++k)
        values.push_back(static_cast<const double *>(spark_ks_walk::batch_column(batch, (Py_ssize_t)(k + 1), float64, rows, owners)));
    std::vector<std::string> blobs((size_t)plan.ranges);
    {
        nb::gil_scoped_release unlocked;
        // each value's group (cell * 2 + dataset), the groups' sizes, the
        // groups in the order they first appear
        const uint32_t none = ~0u;
        std::vector<uint32_t> group_of((size_t)(rows * plan.columns), none);
        std::vector<uint32_t> in_group((size_t)plan.first_cell.back() * 2, 0);
        std::vector<uint32_t> groups;
        const int64_t top = plan.buckets - 1;
        for (int64_t k = 0; k < plan.columns; ++k) {
            const double half = plan.half[(size_t)k], scale = plan.scale[(size_t)k];
            const double *column = values[(size_t)k];
            uint32_t *group = group_of.data() + k * rows;
            for (int64_t r = 0; r < rows; ++r) {
                if (!std::isfinite(column[r])) continue;
                const double v = column[r] + 0.0;
                // the bucket exactly as the buckets' query computes it
                // (clipped to the top bucket before its floor, which gives
                // the same bucket)
                double place = (v * 0.5 - half) * scale;
                place = place > 0.0 ? place : 0.0;
                place = place < (double)top ? place : (double)top;
                const int64_t bucket = (int64_t)std::floor(place);
                const uint32_t at = (uint32_t)(k * plan.buckets + bucket) * 2u + (sides[r] == 0 ? 0u : 1u);
                group[r] = at;
                if (in_group[at]++ == 0) groups.push_back(at);
            }
        }
        // the values grouped (in_group becomes each group's next place)
        std::vector<size_t> start(groups.size() + 1, 0);
        for (size_t g = 0; g < groups.size(); ++g) {
            start[g + 1] = start[g] + in_group[groups[g]];
            in_group[groups[g]] = (uint32_t)start[g];
        }
        std::vector<double> grouped(start.back());
        for (int64_t k = 0; k < plan.columns; ++k) {
            const double *column = values[(size_t)k];
            const uint32_t *group = group_of.data() + k * rows;
            for (int64_t r = 0; r < rows; ++r)
                if (group[r] != none) grouped[in_group[group[r]]++] = column[r] + 0.0;
        }
        std::vector<std::pair<double, uint32_t>> counted;
        for (size_t g = 0; g < groups.size(); ++g) {
            double *begin = grouped.data() + start[g], *end = grouped.data() + start[g + 1];
            const uint32_t size = (uint32_t)(end - begin), cell = groups[g] / 2;
            uint32_t head = cell | (groups[g] % 2 ? kSecondSide : 0u);
            std::string &blob = blobs[(size_t)range_of[cell]];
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
    }
    return spark_ks_walk::range_rows(blobs);
}

// A partition's rows of ranges, one batch per batch read.
nb::object distribution_cells(nb::handle plan_bytes, nb::handle batches) {
    auto plan = std::make_shared<const SumsPlan>(decoded(plan_bytes));
    auto range_of = std::make_shared<const std::vector<int32_t>>(range_of_cells(*plan));
    nb::object each =
        nb::cpp_function([plan, range_of](nb::handle batch) { return cells_of_batch(*plan, *range_of, batch); });
    return imp("builtins.map")(each, batches);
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

}  // namespace

std::vector<ColumnSums> summed(const nb::object &rows, SumsPlan &plan, const std::vector<int64_t> &cell_rows) {
    const size_t cells = (size_t)(plan.columns * plan.buckets);
    if (plan.columns < 1 || plan.buckets < 1 || plan.buckets > kMostCells || plan.columns > kMostCells / plan.buckets ||
        cell_rows.size() != cells)
        raise_value_error("The distribution sums have more cells than they can number.");
    int64_t all_rows = 0;
    for (int64_t held : cell_rows) all_rows += held;
    const int64_t partitions = std::max<int64_t>(1, nb::cast<int64_t>(nb::int_(
        rows.attr("sparkSession").attr("conf").attr("get")("spark.sql.shuffle.partitions"))));
    plan.ranges = std::clamp<int64_t>((all_rows + kRangeRows - 1) / kRangeRows, partitions, kMostRanges);
    // the cells cut into ranges of about the same rows, in cell order
    plan.first_cell.assign((size_t)plan.ranges + 1, (int64_t)cells);
    plan.first_cell[0] = 0;
    int64_t so_far = 0, range = 0;
    for (size_t c = 0; c < cells; ++c) {
        const int64_t wanted = std::min<int64_t>(plan.ranges - 1, so_far * plan.ranges / std::max<int64_t>(all_rows, 1));
        while (range < wanted) plan.first_cell[(size_t)++range] = (int64_t)c;
        so_far += cell_rows[c];
    }
    const std::vector<int64_t> words = encoded(plan);
    nb::bytes plan_bytes(reinterpret_cast<const char *>(words.data()), words.size() * sizeof(int64_t));
    nb::object partial = imp("functools.partial");
    nb::object F = spark::functions();
    nb::object col = F.attr("col");
    const std::string ranges = spark_batches::schema_of(spark_ks_walk::range_fields());
    const std::string found = spark_batches::schema_of(kSummedFields);
    nb::object pieces = rows.attr("mapInArrow")(partial(cells_function.get(), plan_bytes), nb::str(ranges.c_str()))
                            .attr("repartition")(nb::int_(plan.ranges), col(nb::str("r")))
                            .attr("mapInArrow")(partial(summed_function.get(), plan_bytes), nb::str(found.c_str()));
    nb::list sums_of;
    for (size_t i = 1; i < kSummedFields.size(); ++i)  // every field but the column's
        sums_of.append(F.attr("sum")(nb::str(kSummedFields[i].name)).attr("alias")(nb::str(kSummedFields[i].name)));
    nb::object grouped =
        call_kw(pieces.attr("groupBy")(nb::str(kSummedFields[0].name)).attr("agg"), nb::tuple(sums_of), nb::dict());
    std::vector<ColumnSums> out((size_t)plan.columns);
    for (nb::handle row : imp("builtins.list")(grouped.attr("collect")())) {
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
    cells_function.define(m, fn(m, "_distribution_cells", Sig().a("plan").a("batches"), &distribution_cells,
                                {"", "", "One partition's values of every column, range of buckets by range."}));
    summed_function.define(m, fn(m, "_distribution_summed", Sig().a("plan").a("batches"), &distribution_summed,
                                 {"", "", "The distribution-change sums of a partition's ranges of buckets, per column."}));
}

}  // namespace zq::spark_distribution_sums
