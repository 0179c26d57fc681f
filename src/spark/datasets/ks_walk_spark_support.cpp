// The Kolmogorov-Smirnov statistic's walk of the Spark datasets' drift
// counts (aggregate_primitives_spark_support.cpp), on the executors.
//
// The statistic's cells still walked (candidate buckets, or their
// sub-buckets) are finished on the executors, in native code over Arrow
// batches: each partition's rows (the side and the open columns, as they
// are) are read batch by batch, every finite value of a walked cell becomes
// (slot, side, value key), those of a cell that gathers many values of the
// batch counted per value first (so a value repeated in a batch travels
// once), into one row of bytes per range of slots; one shuffle by range
// brings each range's pieces together, where they are grouped by slot,
// sorted by value and walked as the kernel walks candidates, the rows below
// each cell given by the plan. Only each column's largest and smallest
// difference of each partition returns.

#include "spark/datasets/ks_walk_spark_support.h"
#include "host/arrays.h"
#include "kernels/float_bits.h"
#include "spark/datasets/result_batches_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace zq::spark_ks_walk {

namespace {

// A cell given at least this many values by one batch has them counted per
// value before they travel (a cell of few distinct values then sends few);
// the values of the others travel as they come.
constexpr uint32_t kCountedInBatch = 16;
constexpr int64_t kMostSlots = int64_t(1) << 30;  // a slot and two flags in 32 bits
constexpr uint32_t kSecondSide = uint32_t(1) << 31, kCounted = uint32_t(1) << 30, kSlotBits = kCounted - 1;

// Each open column's largest and smallest difference from the walk's rows.
std::vector<kernels::KsExtremes> collected_extremes(const nb::object &differences, int64_t open);


std::vector<int64_t> encoded_walk(const WalkPlan &plan) {
    std::vector<int64_t> words{plan.open, plan.buckets, plan.sub, plan.slots, plan.ranges};
    for (int64_t o = 0; o < plan.open; ++o)
        for (double value : {plan.lowest[(size_t)o], plan.scale[(size_t)o], plan.size1[(size_t)o], plan.size2[(size_t)o]})
            words.push_back(bits_of(value));
    words.insert(words.end(), plan.first_of.begin(), plan.first_of.end());
    for (int64_t s = 0; s < plan.slots; ++s)
        for (int64_t value : {plan.before1[(size_t)s], plan.before2[(size_t)s], (int64_t)plan.range_of[(size_t)s],
                              (int64_t)plan.column_of[(size_t)s]})
            words.push_back(value);
    return words;
}

// The plan back from its bytes, every index checked against the tables it
// indexes, so the walk's loops read nothing outside them.
WalkPlan decoded_walk(nb::handle plan_bytes) {
    const char *refusal = "The statistic's walk was given a plan it cannot read.";
    const std::vector<int64_t> words = plan_words(plan_bytes, 5, refusal);
    WalkPlan plan;
    plan.open = words[0], plan.buckets = words[1], plan.sub = words[2], plan.slots = words[3], plan.ranges = words[4];
    if (plan.open < 0 || plan.open > (int64_t)words.size() || plan.buckets < 1 || plan.buckets > kMostSlots ||
        plan.sub < 1 || plan.sub > plan.buckets ||
        plan.slots < 0 || plan.slots >= kMostSlots || plan.ranges < 1 || plan.ranges > (int64_t)words.size())
        raise_value_error(refusal);
    if (plan.open > kMostSlots / plan.buckets) raise_value_error(refusal);
    const size_t expected = 5 + 4 * (size_t)plan.open + (size_t)(plan.open * plan.buckets) + 4 * (size_t)plan.slots;
    if (words.size() != expected) raise_value_error(refusal);
    size_t at = 5;
    auto number = [&]() { return double_of(words[at++]); };
    for (int64_t o = 0; o < plan.open; ++o) {
        plan.lowest.push_back(number());
        plan.scale.push_back(number());
        plan.size1.push_back(number());
        plan.size2.push_back(number());
    }
    plan.first_of.assign(words.begin() + (std::ptrdiff_t)at, words.begin() + (std::ptrdiff_t)(at + (size_t)(plan.open * plan.buckets)));
    at += (size_t)(plan.open * plan.buckets);
    for (int64_t first : plan.first_of)
        if (first < -1 || (first >= 0 && first + plan.sub > plan.slots)) raise_value_error(refusal);
    for (int64_t s = 0; s < plan.slots; ++s) {
        plan.before1.push_back(words[at++]);
        plan.before2.push_back(words[at++]);
        const int64_t range = words[at++], column = words[at++];
        if (range < -1 || range >= plan.ranges || column < 0 || column >= std::max<int64_t>(plan.open, 1))
            raise_value_error(refusal);
        plan.range_of.push_back((int32_t)range);
        plan.column_of.push_back((int32_t)column);
    }
    return plan;
}

}  // namespace

std::vector<std::string> entries_by_range(const int32_t *sides, const std::vector<const double *> &columns, int64_t rows,
                                          const std::vector<int32_t> &slot_at, const std::vector<uint32_t> &in_slot,
                                          const std::vector<int32_t> &range_of, int64_t ranges) {
    std::vector<std::string> blobs((size_t)ranges);
    append_entries_by_range(sides, columns, rows, slot_at, in_slot, range_of, ranges, blobs);
    return blobs;
}

void append_entries_by_range(const int32_t *sides, const std::vector<const double *> &columns, int64_t rows,
                             const std::vector<int32_t> &slot_at, const std::vector<uint32_t> &in_slot,
                             const std::vector<int32_t> &range_of, int64_t ranges, std::vector<std::string> &blobs) {
    if (blobs.size() < (size_t)ranges) blobs.resize((size_t)ranges);
    // the values as they come, each range's bytes sized first (after what
    // its blob holds); those of the cells of many values in this batch
    // counted per value
    struct Counted {
        uint32_t slot, side;
        uint64_t key;
    };
    std::vector<size_t> bytes_of((size_t)ranges, 0);
    std::vector<Counted> counted;
    for (size_t o = 0; o < columns.size(); ++o) {
        const int32_t *slots = slot_at.data() + o * (size_t)rows;
        for (int64_t r = 0; r < rows; ++r)
            if (slots[r] >= 0 && in_slot[(size_t)slots[r]] < kCountedInBatch)
                bytes_of[(size_t)range_of[(size_t)slots[r]]] += 12;
    }
    std::vector<char *> write_at((size_t)ranges, nullptr);
    for (size_t range = 0; range < (size_t)ranges; ++range) {
        const size_t held = blobs[range].size();
        blobs[range].resize(held + bytes_of[range]);
        write_at[range] = blobs[range].data() + held;
    }
    for (size_t o = 0; o < columns.size(); ++o) {
        const int32_t *slots = slot_at.data() + o * (size_t)rows;
        const double *column = columns[o];
        for (int64_t r = 0; r < rows; ++r) {
            if (slots[r] < 0) continue;
            const uint32_t slot = (uint32_t)slots[r], side = sides[r] == 0 ? 0u : 1u;
            const uint64_t key = kernels::ks_key_of_double(column[r]);
            if (in_slot[slot] >= kCountedInBatch) {
                counted.push_back({slot, side, key});
                continue;
            }
            const uint32_t head = slot | (side ? kSecondSide : 0u);
            char *&at = write_at[(size_t)range_of[slot]];
            std::memcpy(at, &head, 4);
            std::memcpy(at + 4, &key, 8);
            at += 12;
        }
    }
    std::sort(counted.begin(), counted.end(), [](const Counted &a, const Counted &b) {
        return a.slot != b.slot ? a.slot < b.slot : a.side != b.side ? a.side < b.side : a.key < b.key;
    });
    for (size_t i = 0; i < counted.size();) {
        const Counted &value = counted[i];
        size_t j = i + 1;
        while (j < counted.size() && counted[j].slot == value.slot && counted[j].side == value.side &&
               counted[j].key == value.key)
            ++j;
        const uint32_t head = value.slot | (value.side ? kSecondSide : 0u) | (j - i > 1 ? kCounted : 0u);
        std::string &blob = blobs[(size_t)range_of[value.slot]];
        blob.append(reinterpret_cast<const char *>(&head), 4);
        blob.append(reinterpret_cast<const char *>(&value.key), 8);
        if (j - i > 1) {
            const uint32_t repeated = (uint32_t)(j - i);
            blob.append(reinterpret_cast<const char *>(&repeated), 4);
        }
        i = j;
    }
}

namespace {

// Calls `each(slot, value)` for every entry of a walk's bytes (each value's
// slot and its rows with its side, as walk entries are written above); false
// at the first where the bytes are not whole entries or `each` refuses the
// entry.
template <class Each>
bool parse_entries(const char *data, Py_ssize_t size, Each &&each) {
    for (Py_ssize_t at = 0; at < size;) {
        if (size - at < 12) return false;
        uint32_t head;
        kernels::KsCountedValue value{};
        std::memcpy(&head, data + at, 4);
        std::memcpy(&value.key, data + at + 4, 8);
        at += 12;
        uint64_t rows = 1;
        if (head & kCounted) {
            if (size - at < 4) return false;
            uint32_t repeated;
            std::memcpy(&repeated, data + at, 4);
            rows = repeated;
            at += 4;
        }
        value.rows_and_side = rows << 1 | ((head & kSecondSide) ? 1u : 0u);
        if (!each(head & kSlotBits, value)) return false;
    }
    return true;
}

// One batch of rows (the side, then the open columns as numbers) as a batch
// of (r: range, b: the range's entries as bytes): per entry the slot with the
// side and a flag in its high bits, the value's key, and, when flagged, its
// rows in the batch.
nb::object ks_cells_of_batch(const WalkPlan &plan, nb::handle batch) {
    if (nb::cast<int64_t>(batch.attr("num_columns")) != plan.open + 1)
        raise_value_error("The statistic's walk reads the side and the open columns.");
    const int64_t rows = nb::cast<int64_t>(batch.attr("num_rows"));
    std::vector<nb::object> owners;
    const int32_t *sides = static_cast<const int32_t *>(batch_column(batch, 0, imp("numpy.int32"), rows, owners));
    std::vector<const double *> values;
    nb::object float64 = imp("numpy.float64");
    for (int64_t o = 0; o < plan.open; ++o)
        values.push_back(static_cast<const double *>(batch_column(batch, (Py_ssize_t)(o + 1), float64, rows, owners)));
    std::vector<std::string> blobs;
    {
        nb::gil_scoped_release unlocked;
        // each value's slot (-1: not walked), and the values each slot has
        // in this batch
        std::vector<int32_t> slot_at((size_t)(plan.open * rows), -1);
        std::vector<uint32_t> in_slot((size_t)plan.slots, 0);
        const double top = (double)(plan.buckets - 1), sub = (double)plan.sub;
        for (int64_t o = 0; o < plan.open; ++o) {
            const double lowest = plan.lowest[(size_t)o], scale = plan.scale[(size_t)o];
            const int64_t *first_of = plan.first_of.data() + o * plan.buckets;
            const double *column = values[(size_t)o];
            int32_t *slots = slot_at.data() + o * rows;
            for (int64_t r = 0; r < rows; ++r) {
                const double v = column[r];
                if (!std::isfinite(v)) continue;
                // the bucket and sub-bucket exactly as the counts' queries compute them
                double scaled = (v - lowest) * scale;
                scaled = scaled > 0.0 ? scaled : 0.0;
                scaled = scaled < top ? scaled : top;
                const int64_t bucket = (int64_t)std::floor(scaled);
                const int64_t first = first_of[bucket];
                if (first < 0) continue;
                const int64_t slot = plan.sub > 1 ? first + (int64_t)std::floor((scaled - (double)bucket) * sub) : first;
                if (slot < first || slot >= first + plan.sub || plan.range_of[(size_t)slot] < 0) continue;
                slots[r] = (int32_t)slot;
                ++in_slot[(size_t)slot];
            }
        }
        blobs = entries_by_range(sides, values, rows, slot_at, in_slot, plan.range_of, plan.ranges);
    }
    return range_rows(blobs);
}

// A partition's rows of ranges as one batch of rows per batch read, handed
// on once every batch is read: a worker writing its entries while Spark
// still writes its input fills both directions of their connection at once,
// which can stall it for good (the task holds its partition's entries as
// bytes meanwhile).
nb::object ks_cells(nb::handle plan_bytes, nb::handle batches) {
    const WalkPlan plan = decoded_walk(plan_bytes);
    nb::list out;
    for (nb::handle batch : nb::iter(batches)) out.append(ks_cells_of_batch(plan, batch));
    return nb::iter(out);
}

// Calls `each(slot, value)` for every entry of a walk's bytes; false (at
// the first) where the bytes are not whole entries or name a slot not
// walked. It touches no Python object: the walk reads the bytes without the
// interpreter's lock, and refuses them in our words once it holds it again.
template <class Each>
bool each_entry(const WalkPlan &plan, const char *data, Py_ssize_t size, Each &&each) {
    return parse_entries(data, size, [&](uint32_t slot, const kernels::KsCountedValue &value) {
        if ((int64_t)slot >= plan.slots) return false;
        if (plan.range_of[slot] < 0) return false;
        each(slot, value);
        return true;
    });
}

// The walk's result: per open column its largest and smallest difference.
const spark_batches::Fields kWalkedFields{{"p", spark_batches::Kind::int32}, {"hi", spark_batches::Kind::float64},
                                          {"lo", spark_batches::Kind::float64}};

// The ranges of a partition walked: every piece of every range grouped by
// slot, each slot's values sorted by value and walked; one row (p: open
// column, hi, lo) per column.
nb::object ks_walked(nb::handle plan_bytes, nb::handle batches) {
    const WalkPlan plan = decoded_walk(plan_bytes);
    const char *refusal = "The statistic's walk was given entries it cannot read.";
    std::vector<nb::object> pieces;  // the bytes of every range piece, kept
    const std::vector<Span> spans = range_pieces(batches, refusal, pieces);
    std::vector<kernels::KsExtremes> extremes((size_t)plan.open);
    bool readable = true;
    {
        nb::gil_scoped_release unlocked;
        // grouped by slot in two passes over the bytes (count, then place);
        // the first finds bytes it cannot read before anything is placed
        std::vector<size_t> starts((size_t)plan.slots + 1, 0);
        for (const auto &[data, size] : spans)
            readable = readable && each_entry(plan, data, size, [&](uint32_t slot, const kernels::KsCountedValue &) {
                           ++starts[slot + 1];
                       });
        if (readable) {
            for (size_t s = 1; s < starts.size(); ++s) starts[s] += starts[s - 1];
            std::vector<kernels::KsCountedValue> grouped(starts.back());
            std::vector<size_t> next(starts.begin(), starts.end() - 1);
            for (const auto &[data, size] : spans)
                each_entry(plan, data, size, [&](uint32_t slot, const kernels::KsCountedValue &value) { grouped[next[slot]++] = value; });
            std::vector<kernels::KsCountedValue> scratch;
            for (size_t s = 0; s + 1 < starts.size(); ++s) {
                if (starts[s] == starts[s + 1]) continue;
                kernels::KsCountedValue *begin = grouped.data() + starts[s], *end = grouped.data() + starts[s + 1];
                kernels::ks_sort_counted(begin, (size_t)(end - begin), scratch);
                const int32_t column = plan.column_of[s];
                kernels::ks_walk_counted(begin, (size_t)(end - begin), plan.before1[s], plan.before2[s], plan.size1[(size_t)column],
                                   plan.size2[(size_t)column], extremes[(size_t)column]);
            }
        }
    }
    if (!readable) raise_value_error(refusal);
    spark_batches::ResultBatch out(kWalkedFields);
    for (size_t o = 0; o < extremes.size(); ++o) {
        if (!(extremes[o].largest > -INFINITY)) continue;
        out.add({nb::int_((int64_t)o), nb::float_(extremes[o].largest), nb::float_(extremes[o].smallest)});
    }
    return out.batches();
}

constexpr PackageModule executors_module{"zorq_quorvel._spark_executors"};
ModuleObject ks_cells_function{executors_module, "_ks_cells"};
ModuleObject ks_walked_function{executors_module, "_ks_walked"};

}  // namespace

// A column of an Arrow batch as a contiguous NumPy array of `dtype` (a
// missing number as NaN), kept alive by `owners`.
const void *batch_column(nb::handle batch, Py_ssize_t i, nb::handle dtype, int64_t rows, std::vector<nb::object> &owners) {
    nb::object values =
        kw_call(batch.attr("column")(nb::int_(i)).attr("to_numpy"), {}, {{"zero_copy_only", nb::bool_(false)}});
    owners.push_back(kw_call(imp("numpy.ascontiguousarray"), {values}, {{"dtype", dtype}}));
    arrays::NumericView view;
    if (!arrays::numeric_view(owners.back(), view) || view.view.size != rows || view.view.stride != 1)
        raise_type_error("Expected numbers from Spark.");
    return view.view.data;
}

nb::object range_rows(const std::vector<std::string> &blobs) {
    spark_batches::ResultBatch out(range_fields());
    for (size_t r = 0; r < blobs.size(); ++r)
        if (!blobs[r].empty()) out.add({nb::int_((int64_t)r), nb::bytes(blobs[r].data(), blobs[r].size())});
    return out.batch();
}

const spark_batches::Fields &range_fields() {
    static const spark_batches::Fields fields{{"r", spark_batches::Kind::int32}, {"b", spark_batches::Kind::binary}};
    return fields;
}

int64_t walk_tasks(nb::handle rows, int64_t values) {
    return std::clamp<int64_t>((values + kWalkRangeRows - 1) / kWalkRangeRows, spark::shuffle_partitions(rows), 4096);
}

std::vector<kernels::KsExtremes> walked(const nb::object &rows, WalkPlan &plan, const std::vector<int64_t> &slot_rows) {
    if (plan.slots >= kMostSlots) raise_value_error("The statistic's walk has more cells than it can number.");
    int64_t walked_rows = 0;
    for (size_t s = 0; s < slot_rows.size() && s < plan.before1.size(); ++s)
        if (plan.before1[s] >= 0) walked_rows += slot_rows[s];
    plan.ranges = walk_tasks(rows, walked_rows);
    // the walked slots cut into ranges of about the same rows, in slot order
    plan.range_of.assign((size_t)plan.slots, -1);
    int64_t so_far = 0;
    for (size_t s = 0; s < (size_t)plan.slots; ++s) {
        if (plan.before1[s] < 0) continue;
        plan.range_of[s] = (int32_t)std::min<int64_t>(plan.ranges - 1, so_far * plan.ranges / std::max<int64_t>(walked_rows, 1));
        so_far += s < slot_rows.size() ? slot_rows[s] : 0;
    }
    const std::vector<int64_t> words = encoded_walk(plan);
    nb::bytes plan_bytes(reinterpret_cast<const char *>(words.data()), words.size() * sizeof(int64_t));
    nb::object partial = imp("functools.partial");
    nb::object col = spark::functions().attr("col");
    const std::string ranges = spark_batches::schema_of(range_fields()), found = spark_batches::schema_of(kWalkedFields);
    nb::object differences = rows.attr("mapInArrow")(partial(ks_cells_function.get(), plan_bytes), nb::str(ranges.c_str()))
                                 .attr("repartition")(nb::int_(plan.ranges), col(nb::str("r")))
                                 .attr("mapInArrow")(partial(ks_walked_function.get(), plan_bytes), nb::str(found.c_str()));
    return collected_extremes(differences, plan.open);
}

namespace {

std::vector<kernels::KsExtremes> collected_extremes(const nb::object &differences, int64_t open) {
    std::vector<kernels::KsExtremes> out((size_t)open);
    nb::object rows =
        with_batches_cut_by_rows(differences, [&]() { return imp("builtins.list")(differences.attr("collect")()); });
    for (nb::handle row : rows) {
        nb::object column = getitem(row, 0), highest = getitem(row, 1), lowest = getitem(row, 2);
        if (column.is_none()) continue;
        const int64_t at = nb::cast<int64_t>(nb::int_(column));
        if (at < 0 || at >= open) continue;
        if (!highest.is_none()) out[(size_t)at].add(nb::cast<double>(nb::float_(highest)));
        if (!lowest.is_none()) out[(size_t)at].add(nb::cast<double>(nb::float_(lowest)));
    }
    return out;
}

}  // namespace

void register_ks_walk(nb::module_ &m) {
    ks_cells_function.define(m, fn(m, "_ks_cells", Sig().a("plan").a("batches"), &ks_cells,
                                   {"", "", "One partition's values of the cells the statistic walks, range by range."}));
    ks_walked_function.define(m, fn(m, "_ks_walked", Sig().a("plan").a("batches"), &ks_walked,
                                    {"", "", "The statistic's differences inside the cells of a partition's ranges."}));
}

std::vector<Span> range_pieces(nb::handle batches, const char *refusal, std::vector<nb::object> &pieces) {
    for (nb::handle batch : nb::iter(batches)) {
        if (nb::cast<int64_t>(batch.attr("num_columns")) != 2) raise_value_error(refusal);
        for (nb::handle blob : batch.attr("column")(nb::int_(1)).attr("to_pylist")()) {
            if (!PyBytes_Check(blob.ptr())) raise_value_error(refusal);
            pieces.push_back(nb::borrow(blob));
        }
    }
    std::vector<Span> spans;
    for (const nb::object &piece : pieces) {
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(piece.ptr(), &data, &size) != 0) raise_value_error(refusal);
        spans.emplace_back(data, size);
    }
    return spans;
}

nb::object with_batches_cut_by_rows(nb::handle frame, const std::function<nb::object()> &run) {
    nb::object conf = frame.attr("sparkSession").attr("conf");
    nb::object rows_bound = conf.attr("get")("spark.sql.execution.arrow.maxRecordsPerBatch", nb::none());
    int64_t rows = 10000;  // Spark's default
    if (!rows_bound.is_none()) {
        try {
            rows = nb::cast<int64_t>(nb::int_(rows_bound));
        } catch (const std::exception &) {
            rows = 0;  // a bound Spark will refuse in its own words: left as it is
        }
    }
    if (rows <= 0) return run();
    // Int.MaxValue: the JVM then skips the sizing altogether
    return spark::with_session_setting(frame, "spark.sql.execution.arrow.maxBytesPerBatch", "2147483647", run);
}

std::vector<int64_t> plan_words(nb::handle plan_bytes, size_t least, const char *refusal) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(plan_bytes.ptr()) || PyBytes_AsStringAndSize(plan_bytes.ptr(), &data, &size) != 0 ||
        size % 8 != 0 || (size_t)size / 8 < least)
        raise_value_error(refusal);
    std::vector<int64_t> words((size_t)size / 8);
    std::memcpy(words.data(), data, (size_t)size);
    return words;
}

int64_t bits_of(double value) { return (int64_t)kernels::bits_of(value); }

double double_of(int64_t word) { return kernels::double_of((uint64_t)word); }

}  // namespace zq::spark_ks_walk
