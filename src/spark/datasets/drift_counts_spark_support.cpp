// The drift counts of the Spark datasets (aggregate_primitives_spark_support.cpp),
// counted on the executors.
//
// Each partition's rows (the side and the counted columns, as they are) are
// read batch by batch from Arrow by native code: a numeric column's finite
// values counted into its edges' buckets (numpy.histogram's rule, as the
// Spark expressions it replaces computed it: a bucket guessed from an equal
// step, moved by one where the edges say so) and into its statistic's
// buckets with each bucket's least and greatest value; a category column's
// values (numbers other than NaN, texts other than missing ones) counted in
// a hash map. The partition hands on one row of bytes per column; one
// shuffle by column brings a column's rows to one task, which merges them,
// so the driver receives each column's counts once, bounded by its buckets
// and its distinct categories whatever the rows. Asked to, the pass also
// sends every finite value of the statistic's columns on, as the walk's
// entries (ks_walk_spark_support.cpp) of a slot per (column, bucket), a
// run of slots per range, in the same shuffle, with each range's rows below
// it and its column's rows in the partition: the task that receives a range
// walks every value of it there (the rows below each of its slots follow
// from those rows and the range's own values), so the statistic needs no
// second reading of the values, and only each column's largest and smallest
// difference returns besides its counts.

#include "spark/datasets/drift_counts_spark_support.h"
#include "host/arrays.h"
#include "kernels/ks.h"
#include "spark/datasets/arrow_text_spark_support.h"
#include "spark/datasets/ks_walk_spark_support.h"
#include "spark/datasets/result_batches_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string_view>

namespace zq::spark_drift_counts {

namespace {

using spark_ks_walk::bits_of;
using spark_ks_walk::double_of;

constexpr int64_t kMostBuckets = int64_t(1) << 20;
constexpr int64_t kMostSentSlots = int64_t(1) << 30;  // the walk's slot bits
// a sending task makes a batch of its values' entries about every this many bytes
constexpr size_t kSentBytes = size_t(1) << 24;
constexpr size_t kPlanWords = 10;  // per place
const char *kPlanRefusal = "The drift counts were given a plan they cannot read.";
const char *kCountsRefusal = "The drift counts were given counts they cannot read.";


// The slots of the statistic's places' values sent on: ks_buckets per place.
int64_t sent_slots(const Plan &plan) {
    int64_t places = 0;
    for (const Place &p : plan.places) places += p.with_ks ? 1 : 0;
    return places * plan.ks_buckets;
}

std::vector<int64_t> encoded(const Plan &plan) {
    std::vector<int64_t> words{plan.ks_buckets, (int64_t)plan.places.size(), (int64_t)plan.edges.size(),
                               plan.range_slots};
    for (const Place &p : plan.places)
        for (int64_t word : {(int64_t)p.kind, (int64_t)p.with_ks, p.offset, p.buckets, p.top, bits_of(p.first),
                             bits_of(p.last), bits_of(p.inverse_step), bits_of(p.ks_lowest), bits_of(p.ks_scale)})
            words.push_back(word);
    for (double edge : plan.edges) words.push_back(bits_of(edge));
    return words;
}

// The plan back from its bytes, every index checked against the tables it
// indexes, so the counting loops read nothing outside them.
Plan decoded(nb::handle plan_bytes) {
    const std::vector<int64_t> words = spark_ks_walk::plan_words(plan_bytes, 4, kPlanRefusal);
    Plan plan;
    plan.ks_buckets = words[0];
    plan.range_slots = words[3];
    const int64_t places = words[1], edges = words[2];
    if (plan.ks_buckets < 1 || plan.ks_buckets > kMostBuckets || places < 0 || places > (int64_t)words.size() ||
        edges < 0 || edges > (int64_t)words.size() || plan.range_slots < 0 || plan.range_slots > kMostSentSlots ||
        words.size() != 4 + kPlanWords * (size_t)places + (size_t)edges)
        raise_value_error(kPlanRefusal);
    size_t at = 4;
    for (int64_t i = 0; i < places; ++i) {
        Place p;
        const int64_t kind = words[at], with_ks = words[at + 1];
        p.offset = words[at + 2], p.buckets = words[at + 3], p.top = words[at + 4];
        p.first = double_of(words[at + 5]), p.last = double_of(words[at + 6]);
        p.inverse_step = double_of(words[at + 7]), p.ks_lowest = double_of(words[at + 8]);
        p.ks_scale = double_of(words[at + 9]);
        at += kPlanWords;
        if (kind < 0 || kind > 2 || with_ks < 0 || with_ks > 1 || (with_ks && kind != 0) || p.buckets < 0 ||
            p.buckets > edges)
            raise_value_error(kPlanRefusal);
        if (p.buckets > 0 ? (kind != 0 || p.offset < 0 || p.offset > edges - p.buckets - 1 || p.top < 0 ||
                             p.top >= p.buckets)
                          : p.top != -1)
            raise_value_error(kPlanRefusal);
        p.kind = (PlaceKind)kind;
        p.with_ks = with_ks != 0;
        plan.places.push_back(p);
    }
    for (int64_t e = 0; e < edges; ++e) plan.edges.push_back(double_of(words[at++]));
    if (plan.range_slots > 0 && (sent_slots(plan) >= kMostSentSlots || plan.ks_buckets % plan.range_slots != 0))
        raise_value_error(kPlanRefusal);
    return plan;
}

Counts fresh(const Plan &plan, const Place &p) {
    Counts out;
    for (auto &side : out.edge) side.assign((size_t)p.buckets, 0);
    if (p.with_ks) {
        for (auto &side : out.ks) side.assign((size_t)plan.ks_buckets, 0);
        out.lowest.assign((size_t)plan.ks_buckets, INFINITY);
        out.highest.assign((size_t)plan.ks_buckets, -INFINITY);
    }
    return out;
}

// Spark's order of doubles: NaN above every number and equal to itself,
// -0.0 equal to 0.0.
bool spark_less(double a, double b) {
    if (a == b || std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

// A double to a whole number as the JVM casts it: NaN to 0, saturated.
int64_t jvm_long(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return (int64_t)value;
}

// The edge bucket of a finite v (-1 or below outside the buckets).
int64_t edge_bucket(const Place &p, const double *edges, double v) {
    if (p.top < 0 || spark_less(v, p.first) || spark_less(p.last, v)) return -2;
    int64_t guess = jvm_long(std::floor((v - p.first) * p.inverse_step));
    guess = std::min(std::max<int64_t>(guess, 0), p.top);
    const double left = edges[p.offset + guess], right = edges[p.offset + guess + 1];
    if (spark_less(v, left)) return guess - 1;
    if (!spark_less(v, right) && guess < p.top) return guess + 1;
    return guess;
}

// The statistic's bucket of a finite v: the scaled value clipped to the
// buckets, exactly as the walk (ks_walk_spark_support.cpp) computes it.
int64_t ks_bucket(const Place &p, double top, double v) {
    double scaled = (v - p.ks_lowest) * p.ks_scale;
    scaled = scaled > 0.0 ? scaled : 0.0;
    scaled = scaled < top ? scaled : top;
    return (int64_t)std::floor(scaled);
}

using spark_arrow::TextColumn;

void read_text(nb::handle array, int64_t rows, TextColumn &out, bool bytes = false) {
    spark_arrow::read_text(array, rows, out, "The drift counts", kCountsRefusal, bytes);
}

// A numeric column of an Arrow batch as a contiguous NumPy array of `dtype`
// (a missing number as NaN), kept alive by `owners`.
const void *numeric_column(nb::handle batch, Py_ssize_t i, nb::handle dtype, int64_t rows,
                           std::vector<nb::object> &owners) {
    nb::object values =
        kw_call(batch.attr("column")(nb::int_(i)).attr("to_numpy"), {}, {{"zero_copy_only", nb::bool_(false)}});
    owners.push_back(kw_call(imp("numpy.ascontiguousarray"), {values}, {{"dtype", dtype}}));
    Py_buffer view{};
    if (PyObject_GetBuffer(owners.back().ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        raise_type_error("The drift counts expected numbers from Spark.");
    }
    const bool fits = view.len == rows * view.itemsize;
    void *data = view.buf;
    PyBuffer_Release(&view);  // the array, kept by owners, holds the memory
    if (!fits) raise_type_error("The drift counts expected numbers from Spark.");
    return data;
}

// The values sent on travel by range as sections, one per batch that gives
// the range any: three 32-bit counts (the values of side 0 and of side 1
// that go one by one, the counted values), those values of side 0 then of
// side 1 as doubles, then the counted values, each a double and its rows
// times two plus its side (32 bits). A slot that a batch gives at least
// kCountedInBatch values has them counted per value first (a slot of few
// distinct values then sends few). A value's slot is not sent: the walk
// computes it from the value, as the pass did.
constexpr uint32_t kCountedInBatch = 16;
constexpr size_t kSectionHead = 12, kCountedBytes = 12;

// One batch's values of the statistic's places appended to their ranges'
// blobs as one section each: `columns` the places' values (`rows` each),
// slot_at each (place, row)'s slot (-1: none; place-major), in_slot each
// slot's values in the batch, range_of each slot's range. Touches no Python
// object.
void append_sent_values(const int32_t *sides, const std::vector<const double *> &columns, int64_t rows,
                        const std::vector<int32_t> &slot_at, const std::vector<uint32_t> &in_slot,
                        const std::vector<int32_t> &range_of, std::vector<std::string> &blobs) {
    const size_t ranges = blobs.size();
    struct Counted {
        uint32_t slot, side;
        uint64_t key;
        double value;
    };
    std::vector<uint32_t> singles(2 * ranges, 0), counted_in(ranges, 0);
    std::vector<Counted> counted;
    for (size_t o = 0; o < columns.size(); ++o) {
        const int32_t *slots = slot_at.data() + o * (size_t)rows;
        for (int64_t r = 0; r < rows; ++r) {
            if (slots[r] < 0) continue;
            const uint32_t slot = (uint32_t)slots[r], side = sides[r] == 0 ? 0u : 1u;
            if (in_slot[slot] >= kCountedInBatch)
                counted.push_back({slot, side, kernels::ks_key_of_double(columns[o][r]), columns[o][r]});
            else
                ++singles[2 * (size_t)range_of[slot] + side];
        }
    }
    std::sort(counted.begin(), counted.end(), [](const Counted &a, const Counted &b) {
        return a.slot != b.slot ? a.slot < b.slot : a.side != b.side ? a.side < b.side : a.key < b.key;
    });
    auto same = [](const Counted &a, const Counted &b) { return a.slot == b.slot && a.side == b.side && a.key == b.key; };
    for (size_t i = 0; i < counted.size(); ++i)
        if (i == 0 || !same(counted[i], counted[i - 1])) ++counted_in[(size_t)range_of[counted[i].slot]];
    // each range's section sized and headed, then filled
    std::vector<char *> write_at(2 * ranges, nullptr), counted_at(ranges, nullptr);
    for (size_t range = 0; range < ranges; ++range) {
        const uint32_t head[3] = {singles[2 * range], singles[2 * range + 1], counted_in[range]};
        if (head[0] + head[1] + head[2] == 0) continue;
        std::string &blob = blobs[range];
        const size_t held = blob.size();
        blob.resize(held + kSectionHead + 8 * ((size_t)head[0] + head[1]) + kCountedBytes * head[2]);
        char *at = blob.data() + held;
        std::memcpy(at, head, kSectionHead);
        write_at[2 * range] = at + kSectionHead;
        write_at[2 * range + 1] = write_at[2 * range] + 8 * (size_t)head[0];
        counted_at[range] = write_at[2 * range + 1] + 8 * (size_t)head[1];
    }
    for (size_t o = 0; o < columns.size(); ++o) {
        const int32_t *slots = slot_at.data() + o * (size_t)rows;
        const double *column = columns[o];
        for (int64_t r = 0; r < rows; ++r) {
            if (slots[r] < 0 || in_slot[(size_t)slots[r]] >= kCountedInBatch) continue;
            char *&at = write_at[2 * (size_t)range_of[(size_t)slots[r]] + (sides[r] == 0 ? 0 : 1)];
            std::memcpy(at, &column[r], 8);
            at += 8;
        }
    }
    for (size_t i = 0; i < counted.size();) {
        size_t j = i + 1;
        while (j < counted.size() && same(counted[j], counted[i])) ++j;
        const uint32_t rows_and_side = (uint32_t)(j - i) << 1 | counted[i].side;
        char *&at = counted_at[(size_t)range_of[counted[i].slot]];
        std::memcpy(at, &counted[i].value, 8);
        std::memcpy(at + 8, &rows_and_side, 4);
        at += kCountedBytes;
        i = j;
    }
}

// What a sending partition keeps from batch to batch: each range's entries
// so far (cleared when handed on, their memory kept), each value's slot and
// each slot's values of the batch, and each slot's range.
struct SendScratch {
    std::vector<std::string> sent;
    std::vector<int32_t> slot_at, range_of;
    std::vector<uint32_t> in_slot;
};

// One batch's rows counted into `counts`, one entry per place; with the
// values sent on (plan.range_slots), the statistic's places' entries
// appended to `scratch->sent`, one blob per range.
void count_batch(const Plan &plan, nb::handle batch, std::vector<Counts> &counts, SendScratch *scratch = nullptr) {
    if (nb::cast<int64_t>(batch.attr("num_columns")) != (int64_t)plan.places.size() + 1)
        raise_value_error("The drift counts read the side and the counted columns.");
    const int64_t rows = nb::cast<int64_t>(batch.attr("num_rows"));
    if (rows <= 0) return;
    std::vector<nb::object> owners;
    const int32_t *sides = static_cast<const int32_t *>(numeric_column(batch, 0, imp("numpy.int32"), rows, owners));
    const size_t places = plan.places.size();
    std::vector<const double *> numbers(places, nullptr);
    std::vector<std::unique_ptr<TextColumn>> texts(places);
    nb::object float64 = imp("numpy.float64");
    for (size_t p = 0; p < places; ++p) {
        if (plan.places[p].kind == PlaceKind::text_categories) {
            texts[p] = std::make_unique<TextColumn>();
            read_text(batch.attr("column")(nb::int_((int64_t)p + 1)), rows, *texts[p]);
        } else {
            numbers[p] = static_cast<const double *>(numeric_column(batch, (Py_ssize_t)p + 1, float64, rows, owners));
        }
    }
    nb::gil_scoped_release unlocked;
    const double top = (double)(plan.ks_buckets - 1);
    // each sent value's slot (-1: none), per place with the statistic and row
    const bool sending = scratch && plan.range_slots > 0;
    std::vector<const double *> sent_columns;
    const int64_t slots = sent_slots(plan);
    if (sending) {
        for (size_t p = 0; p < places; ++p)
            if (plan.places[p].with_ks) sent_columns.push_back(numbers[p]);
        scratch->slot_at.assign(sent_columns.size() * (size_t)rows, -1);
        scratch->in_slot.assign((size_t)slots, 0);
    }
    int32_t *slot_at = sending ? scratch->slot_at.data() : nullptr;
    uint32_t *in_slot = sending ? scratch->in_slot.data() : nullptr;
    size_t sent_place = 0;
    for (size_t p = 0; p < places; ++p) {
        const Place &place = plan.places[p];
        Counts &c = counts[p];
        if (place.kind == PlaceKind::text_categories) {
            const TextColumn &column = *texts[p];
            const char *data = reinterpret_cast<const char *>(column.data.held ? column.data.bytes() : nullptr);
            std::string key;
            for (int64_t r = 0; r < rows; ++r) {
                if (!column.present(r)) continue;
                const int64_t from = column.start(r), to = column.start(r + 1);
                key.assign(data ? data + from : "", (size_t)(to - from));
                ++c.texts[key][sides[r] == 0 ? 0 : 1];
                c.any = true;
            }
            continue;
        }
        const double *column = numbers[p];
        if (place.kind == PlaceKind::number_categories) {
            for (int64_t r = 0; r < rows; ++r) {
                const double v = column[r];
                if (std::isnan(v)) continue;
                ++c.numbers[(uint64_t)bits_of(v == 0.0 ? 0.0 : v)][sides[r] == 0 ? 0 : 1];
                c.any = true;
            }
            continue;
        }
        const double *edges = plan.edges.data();
        for (int64_t r = 0; r < rows; ++r) {
            const double v = column[r];
            if (!std::isfinite(v)) continue;
            const size_t side = sides[r] == 0 ? 0 : 1;
            const int64_t e = edge_bucket(place, edges, v);
            if (e >= 0 && e < place.buckets) ++c.edge[side][(size_t)e], c.any = true;
            if (place.with_ks) {
                const size_t b = (size_t)ks_bucket(place, top, v);
                ++c.ks[side][b];
                c.lowest[b] = std::min(c.lowest[b], v);
                c.highest[b] = std::max(c.highest[b], v);
                c.any = true;
                if (sending) {
                    const int64_t slot = (int64_t)sent_place * plan.ks_buckets + (int64_t)b;
                    slot_at[sent_place * (size_t)rows + (size_t)r] = (int32_t)slot;
                    ++in_slot[(size_t)slot];
                }
            }
        }
        if (place.with_ks) ++sent_place;
    }
    if (!sending) return;
    const int64_t ranges = (slots + plan.range_slots - 1) / plan.range_slots;
    if (scratch->range_of.size() != (size_t)slots) {
        scratch->range_of.resize((size_t)slots);
        for (int64_t slot = 0; slot < slots; ++slot) scratch->range_of[(size_t)slot] = (int32_t)(slot / plan.range_slots);
    }
    scratch->sent.resize((size_t)ranges);
    append_sent_values(sides, sent_columns, rows, scratch->slot_at, scratch->in_slot, scratch->range_of,
                       scratch->sent);
}

template <typename T>
void put(std::string &out, const T &value) {
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// One place's counts as bytes: its edge and statistic buckets as they are;
// its categories as (value bits, count, count) or (length, bytes, count,
// count) entries.
std::string bytes_of(const Place &place, const Counts &c) {
    std::string out;
    if (place.kind == PlaceKind::numbers) {
        for (const auto &side : c.edge) out.append(reinterpret_cast<const char *>(side.data()), side.size() * 8);
        for (const auto &side : c.ks) out.append(reinterpret_cast<const char *>(side.data()), side.size() * 8);
        out.append(reinterpret_cast<const char *>(c.lowest.data()), c.lowest.size() * 8);
        out.append(reinterpret_cast<const char *>(c.highest.data()), c.highest.size() * 8);
    } else if (place.kind == PlaceKind::number_categories) {
        for (const auto &[bits, both] : c.numbers) put(out, bits), put(out, both[0]), put(out, both[1]);
    } else {
        for (const auto &[text, both] : c.texts) {
            if (text.size() > std::numeric_limits<uint32_t>::max())
                raise_value_error("The drift counts met a category longer than they can hand on.");
            put(out, (uint32_t)text.size());
            out.append(text);
            put(out, both[0]), put(out, both[1]);
        }
    }
    return out;
}

// A place's bytes added to its counts, refused in our words where they are
// not the counts of that place.
void add_bytes(const Plan &plan, const Place &place, const char *data, size_t size, Counts &c) {
    auto take = [&](size_t &at, void *into, size_t bytes) {
        if (size - at < bytes) raise_value_error(kCountsRefusal);
        std::memcpy(into, data + at, bytes);
        at += bytes;
    };
    size_t at = 0;
    if (place.kind == PlaceKind::numbers) {
        const size_t ks = place.with_ks ? (size_t)plan.ks_buckets : 0;
        if (size != ((size_t)place.buckets * 2 + ks * 4) * 8) raise_value_error(kCountsRefusal);
        for (auto &side : c.edge)
            for (int64_t &count : side) {
                int64_t more;
                take(at, &more, 8);
                count += more;
            }
        for (auto &side : c.ks)
            for (int64_t &count : side) {
                int64_t more;
                take(at, &more, 8);
                count += more;
            }
        for (double &low : c.lowest) {
            double value;
            take(at, &value, 8);
            low = std::min(low, value);
        }
        for (double &high : c.highest) {
            double value;
            take(at, &value, 8);
            high = std::max(high, value);
        }
    } else if (place.kind == PlaceKind::number_categories) {
        while (at < size) {
            uint64_t bits;
            int64_t both[2];
            take(at, &bits, 8), take(at, &both[0], 8), take(at, &both[1], 8);
            auto &counts = c.numbers[bits];
            counts[0] += both[0], counts[1] += both[1];
        }
    } else {
        while (at < size) {
            uint32_t length;
            take(at, &length, 4);
            if (size - at < length) raise_value_error(kCountsRefusal);
            std::string text(data + at, length);
            at += length;
            int64_t both[2];
            take(at, &both[0], 8), take(at, &both[1], 8);
            auto &counts = c.texts[text];
            counts[0] += both[0], counts[1] += both[1];
        }
    }
    c.any = true;
}

// The rows (p: place, b: its counts' bytes) of the places with counts, one
// batch per place.
const spark_batches::Fields kCountFields{{"p", spark_batches::Kind::int32}, {"b", spark_batches::Kind::binary}};

// The rows a sending partition hands on: (p: the key they are sent by, t:
// what b holds, b). The counts' rows of a place go by the place (t
// kCountsRow); a range's rows by the place count plus the range: its
// entries (t kEntriesRow), and the rows below the range and in its column
// of each side (t kBelowRow: four whole numbers).
const spark_batches::Fields kSentFields{
    {"p", spark_batches::Kind::int32}, {"t", spark_batches::Kind::int32}, {"b", spark_batches::Kind::binary}};
constexpr int64_t kCountsRow = 0, kEntriesRow = 1, kBelowRow = 2;

nb::object rows_of(const Plan &plan, const std::vector<Counts> &counts) {
    nb::list batches;
    for (size_t p = 0; p < counts.size(); ++p) {
        if (!counts[p].any) continue;
        const std::string bytes = bytes_of(plan.places[p], counts[p]);
        spark_batches::ResultBatch place(kCountFields);
        place.add({nb::int_((int64_t)p), nb::bytes(bytes.data(), bytes.size())});
        batches.append(place.batch());
    }
    return nb::iter(batches);
}

std::vector<Counts> fresh_counts(const Plan &plan) {
    std::vector<Counts> out;
    for (const Place &p : plan.places) out.push_back(fresh(plan, p));
    return out;
}

// A (place, bytes) pair's place, checked.
size_t place_of(const Plan &plan, nb::handle place) {
    if (place.is_none() || !PyLong_Check(place.ptr())) raise_value_error(kCountsRefusal);
    const int64_t at = nb::cast<int64_t>(place);
    if (at < 0 || at >= (int64_t)plan.places.size()) raise_value_error(kCountsRefusal);
    return (size_t)at;
}

// A row's bytes in place (bytes from Arrow, a bytearray from a collected
// row), refused in our words where it holds neither; valid while `value`
// lives.
std::string_view bytes_view(nb::handle value) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyByteArray_Check(value.ptr())) {
        data = PyByteArray_AsString(value.ptr());
        size = PyByteArray_Size(value.ptr());
    } else if (!PyBytes_Check(value.ptr()) || PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) {
        raise_value_error(kCountsRefusal);
    }
    if (size < 0 || (size > 0 && !data)) raise_value_error(kCountsRefusal);
    return std::string_view(data ? data : "", (size_t)size);
}

void add_row(const Plan &plan, nb::handle place, nb::handle bytes, std::vector<Counts> &counts) {
    const size_t p = place_of(plan, place);
    const std::string_view data = bytes_view(bytes);
    add_bytes(plan, plan.places[p], data.data(), data.size(), counts[p]);
}

// A sending partition's rows: its batches counted to their end, their
// values' entries gathered into a batch about every kSentBytes (a row per
// range, keyed by the range after the places) and kept; then those batches
// handed on in turn, then its counts and each range's rows below it (see
// KeptBatches: nothing is written while the partition's rows still stream
// in). What a task holds is its partition's entries as bytes.
struct Sender {
    Plan plan;
    std::vector<Counts> counts;
    SendScratch scratch;
    nb::object batches;
    spark_batches::KeptBatches sent;
    bool read = false, counted = false;

    void keep_entries() {
        // one batch of whole columns: the entries' bytes copied once
        const int32_t first = (int32_t)plan.places.size();
        std::string keys, tags;
        std::vector<const std::string *> blobs;
        for (size_t range = 0; range < scratch.sent.size(); ++range) {
            if (scratch.sent[range].empty()) continue;
            const int32_t key = first + (int32_t)range, tag = (int32_t)kEntriesRow;
            keys.append(reinterpret_cast<const char *>(&key), 4);
            tags.append(reinterpret_cast<const char *>(&tag), 4);
            blobs.push_back(&scratch.sent[range]);
        }
        sent.keep(spark_batches::column_batch(kSentFields, {keys, tags}, blobs));
        for (std::string &blob : scratch.sent) blob.clear();
    }

    // The places' counts, and per range of a place with values here the
    // rows of each side below the range and in the place.
    nb::object counts_batch() const {
        spark_batches::ResultBatch out(kSentFields);
        const int64_t first = (int64_t)plan.places.size(), per_place = plan.ks_buckets / plan.range_slots;
        int64_t sent_place = 0;
        for (size_t p = 0; p < counts.size(); ++p) {
            const Counts &c = counts[p];
            if (c.any) {
                const std::string bytes = bytes_of(plan.places[p], c);
                out.add({nb::int_((int64_t)p), nb::int_(kCountsRow), nb::bytes(bytes.data(), bytes.size())});
            }
            if (!plan.places[p].with_ks) continue;
            if (c.any) {
                int64_t below[2] = {0, 0}, in_place[2] = {0, 0};
                for (int side = 0; side < 2; ++side)
                    for (int64_t count : c.ks[(size_t)side]) in_place[side] += count;
                for (int64_t q = 0; q < per_place; ++q) {
                    const int64_t words[4] = {below[0], below[1], in_place[0], in_place[1]};
                    out.add({nb::int_(first + sent_place * per_place + q), nb::int_(kBelowRow),
                             nb::bytes(reinterpret_cast<const char *>(words), sizeof words)});
                    for (int64_t b = q * plan.range_slots; b < (q + 1) * plan.range_slots; ++b)
                        for (int side = 0; side < 2; ++side) below[side] += c.ks[(size_t)side][(size_t)b];
                }
            }
            ++sent_place;
        }
        return out.batch();
    }

    void read_partition() {
        size_t bytes = 0;
        for (nb::handle batch : batches) {
            count_batch(plan, batch, counts, &scratch);
            bytes = 0;
            for (const std::string &blob : scratch.sent) bytes += blob.size();
            if (bytes >= kSentBytes) {
                keep_entries();
                bytes = 0;
            }
        }
        if (bytes > 0) keep_entries();
        read = true;
        batches = nb::none();
    }

    nb::object next() {
        if (!read) read_partition();
        if (nb::object batch = sent.next(); batch.is_valid()) return batch;
        if (counted) return nb::none();
        counted = true;
        return counts_batch();
    }
};

// A partition's rows counted, batch by batch.
nb::object partition_counts(nb::handle plan_bytes, nb::handle batches) {
    Plan plan = decoded(plan_bytes);
    if (plan.range_slots > 0) {
        auto sender = std::make_shared<Sender>();
        sender->counts = fresh_counts(plan);
        sender->plan = std::move(plan);
        sender->batches = nb::iter(batches);
        nb::object each = nb::cpp_function([sender]() { return sender->next(); });
        return imp("builtins.iter")(each, nb::none());
    }
    std::vector<Counts> counts = fresh_counts(plan);
    for (nb::handle batch : nb::iter(batches)) count_batch(plan, batch, counts);
    return rows_of(plan, counts);
}

// A partition of the places' counts merged per place.
nb::object merged_counts(nb::handle plan_bytes, nb::handle batches) {
    const Plan plan = decoded(plan_bytes);
    std::vector<Counts> counts = fresh_counts(plan);
    for (nb::handle batch : nb::iter(batches)) {
        if (nb::cast<int64_t>(batch.attr("num_columns")) != 2) raise_value_error(kCountsRefusal);
        nb::object places = batch.attr("column")(nb::int_(0)).attr("to_pylist")();
        nb::object contents = batch.attr("column")(nb::int_(1)).attr("to_pylist")();
        const Py_ssize_t rows = py_len(places);
        if (py_len(contents) != rows) raise_value_error(kCountsRefusal);
        for (Py_ssize_t r = 0; r < rows; ++r) add_row(plan, getitem(places, r), getitem(contents, r), counts);
    }
    return rows_of(plan, counts);
}

// A collected row's bytes, copied (see bytes_view).
std::string bytes_value(nb::handle value) { return std::string(bytes_view(value)); }

// Calls `each(value, rows_and_side)` for every value of a range's sections
// (append_sent_values); false at the first where the bytes are not whole
// sections or `each` refuses the value.
template <class Each>
bool each_sent_value(const char *data, Py_ssize_t size, Each &&each) {
    for (Py_ssize_t at = 0; at < size;) {
        uint32_t head[3];
        if (size - at < (Py_ssize_t)kSectionHead) return false;
        std::memcpy(head, data + at, kSectionHead);
        at += kSectionHead;
        const uint64_t bytes = 8 * ((uint64_t)head[0] + head[1]) + kCountedBytes * (uint64_t)head[2];
        if ((uint64_t)(size - at) < bytes) return false;
        for (int side = 0; side < 2; ++side)
            for (uint32_t i = 0; i < head[side]; ++i, at += 8) {
                double value;
                std::memcpy(&value, data + at, 8);
                if (!each(value, uint64_t(1) << 1 | (uint64_t)side)) return false;
            }
        for (uint32_t i = 0; i < head[2]; ++i, at += kCountedBytes) {
            double value;
            uint32_t rows_and_side;
            std::memcpy(&value, data + at, 8);
            std::memcpy(&rows_and_side, data + at + 8, 4);
            if ((rows_and_side >> 1) == 0 || !each(value, (uint64_t)rows_and_side)) return false;
        }
    }
    return true;
}

// A range of slots from `first` walked from its sections (`pieces`, values
// of `place`, whose slots start at place_first): each value's slot computed
// from it as the pass computed it, each slot's values sorted and walked as
// the core walks them, the rows below each slot those below the range and
// those of the range's slots before it; false where the bytes are not the
// range's sections. Touches no Python object.
bool walked_range(const Plan &plan, const Place &place, const std::vector<spark_ks_walk::Span> &pieces, int64_t first,
                  int64_t place_first, const int64_t (&below)[2], const int64_t (&in_place)[2],
                  kernels::KsExtremes &extremes) {
    const double top = (double)(plan.ks_buckets - 1);
    const int64_t slots = plan.range_slots;
    auto slot_of = [&](double value) -> int64_t {
        if (!std::isfinite(value)) return -1;
        const int64_t slot = place_first + ks_bucket(place, top, value) - first;
        return slot >= 0 && slot < slots ? slot : -1;
    };
    // grouped by slot in two passes over the bytes (count, then place), each
    // value's slot kept from the first, which finds bytes it cannot read
    // before anything is placed
    std::vector<size_t> starts((size_t)slots + 1, 0);
    std::vector<uint32_t> slot_at;
    for (const auto &[data, size] : pieces) {
        const bool readable = each_sent_value(data, size, [&](double value, uint64_t) {
            const int64_t slot = slot_of(value);
            if (slot < 0) return false;
            ++starts[(size_t)slot + 1];
            slot_at.push_back((uint32_t)slot);
            return true;
        });
        if (!readable) return false;
    }
    for (size_t s = 1; s < starts.size(); ++s) starts[s] += starts[s - 1];
    std::vector<kernels::KsCountedValue> grouped(starts.back());
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    size_t read = 0;
    for (const auto &[data, size] : pieces)
        each_sent_value(data, size, [&](double value, uint64_t rows_and_side) {
            grouped[next[slot_at[read++]]++] = {kernels::ks_key_of_double(value), rows_and_side};
            return true;
        });
    std::vector<kernels::KsCountedValue> scratch;
    int64_t rows_below[2] = {below[0], below[1]};
    const double size1 = (double)in_place[0], size2 = (double)in_place[1];
    for (size_t s = 0; s + 1 < starts.size(); ++s) {
        if (starts[s] == starts[s + 1]) continue;
        kernels::KsCountedValue *begin = grouped.data() + starts[s];
        const size_t count = starts[s + 1] - starts[s];
        kernels::ks_sort_counted(begin, count, scratch);
        kernels::ks_walk_counted(begin, count, rows_below[0], rows_below[1], size1, size2, extremes);
        for (size_t i = 0; i < count; ++i)
            rows_below[begin[i].rows_and_side & 1] += (int64_t)(begin[i].rows_and_side >> 1);
    }
    return true;
}

// A partition of a sending pass's rows (kSentFields): the counts merged per
// place, and every range received walked at each of its values, the rows
// below each of its slots following from the range's rows below of every
// sending partition and the range's own values. One row per place merged
// (p, its counts' bytes) and one per place with the statistic walked (p the
// place count plus its index among those places; b its largest and
// smallest difference, two doubles).
nb::object merged_walked(nb::handle plan_bytes, nb::handle batches) {
    const Plan plan = decoded(plan_bytes);
    if (plan.range_slots <= 0) raise_value_error(kPlanRefusal);
    const int64_t places = (int64_t)plan.places.size(), ranges = sent_slots(plan) / plan.range_slots;
    std::vector<Counts> counts = fresh_counts(plan);
    struct Received {
        int64_t below[2] = {0, 0}, in_place[2] = {0, 0};
        std::vector<spark_ks_walk::Span> pieces;
    };
    std::map<int64_t, Received> received;
    std::vector<std::unique_ptr<TextColumn>> held;  // the bytes' buffers, read in place
    std::vector<nb::object> owners;
    nb::object int32 = imp("numpy.int32");
    for (nb::handle batch : nb::iter(batches)) {
        if (nb::cast<int64_t>(batch.attr("num_columns")) != 3) raise_value_error(kCountsRefusal);
        const int64_t rows = nb::cast<int64_t>(batch.attr("num_rows"));
        if (rows <= 0) continue;
        const int32_t *keys = static_cast<const int32_t *>(numeric_column(batch, 0, int32, rows, owners));
        const int32_t *tags = static_cast<const int32_t *>(numeric_column(batch, 1, int32, rows, owners));
        held.push_back(std::make_unique<TextColumn>());
        TextColumn &column = *held.back();
        read_text(batch.attr("column")(nb::int_(2)), rows, column, true);
        const char *data = column.data.held ? reinterpret_cast<const char *>(column.data.bytes()) : "";
        for (int64_t r = 0; r < rows; ++r) {
            if (!column.present(r)) raise_value_error(kCountsRefusal);
            const int64_t from = column.start(r), size = column.start(r + 1) - from;
            const char *bytes = data + from;
            if (tags[r] == kCountsRow) {
                if (keys[r] < 0 || keys[r] >= places) raise_value_error(kCountsRefusal);
                add_bytes(plan, plan.places[(size_t)keys[r]], bytes, (size_t)size, counts[(size_t)keys[r]]);
                continue;
            }
            const int64_t range = (int64_t)keys[r] - places;
            if ((tags[r] != kEntriesRow && tags[r] != kBelowRow) || range < 0 || range >= ranges)
                raise_value_error(kCountsRefusal);
            Received &got = received[range];
            if (tags[r] == kEntriesRow) {
                got.pieces.emplace_back(bytes, (Py_ssize_t)size);
                continue;
            }
            int64_t words[4];
            if (size != (int64_t)sizeof words) raise_value_error(kCountsRefusal);
            std::memcpy(words, bytes, sizeof words);
            if (words[0] < 0 || words[1] < 0 || words[2] < words[0] || words[3] < words[1])
                raise_value_error(kCountsRefusal);
            for (int side = 0; side < 2; ++side) got.below[side] += words[side], got.in_place[side] += words[2 + side];
        }
    }
    std::vector<kernels::KsExtremes> extremes((size_t)(sent_slots(plan) / plan.ks_buckets));
    std::vector<int64_t> ks_places;  // the places with the statistic, in order
    for (size_t p = 0; p < plan.places.size(); ++p)
        if (plan.places[p].with_ks) ks_places.push_back((int64_t)p);
    bool readable = true;
    {
        nb::gil_scoped_release unlocked;
        for (const auto &[range, got] : received) {
            // values with no rows in their place are not the pass's; a side
            // without values has no statistic (the driver leaves it out too)
            if (!got.pieces.empty() && got.in_place[0] + got.in_place[1] == 0) readable = false;
            if (got.pieces.empty() || got.in_place[0] == 0 || got.in_place[1] == 0) continue;
            const int64_t first = range * plan.range_slots, k = first / plan.ks_buckets;
            readable = readable && walked_range(plan, plan.places[(size_t)ks_places[(size_t)k]], got.pieces,
                                                first, k * plan.ks_buckets, got.below, got.in_place,
                                                extremes[(size_t)k]);
        }
    }
    if (!readable) raise_value_error("The statistic's walk was given entries it cannot read.");
    spark_batches::ResultBatch out(kCountFields);
    for (size_t p = 0; p < counts.size(); ++p) {
        if (!counts[p].any) continue;
        const std::string bytes = bytes_of(plan.places[p], counts[p]);
        out.add({nb::int_((int64_t)p), nb::bytes(bytes.data(), bytes.size())});
    }
    for (size_t k = 0; k < extremes.size(); ++k) {
        if (!(extremes[k].largest > -INFINITY)) continue;
        const double both[2] = {extremes[k].largest, extremes[k].smallest};
        out.add({nb::int_(places + (int64_t)k), nb::bytes(reinterpret_cast<const char *>(both), sizeof both)});
    }
    return out.batches();
}

constexpr PackageModule executors_module{"zorq_quorvel._spark_executors"};
ModuleObject partition_counts_function{executors_module, "_drift_counts"};
ModuleObject merged_counts_function{executors_module, "_drift_counts_merged"};
ModuleObject merged_walked_function{executors_module, "_drift_counts_walked"};

}  // namespace

std::vector<Counts> counted(const nb::object &rows, const Plan &asked, int64_t tasks, SentWalk *sent) {
    Plan plan = asked;
    if (!sent || sent_slots(plan) == 0) plan.range_slots = 0;
    const std::vector<int64_t> words = encoded(plan);
    nb::bytes plan_bytes(reinterpret_cast<const char *>(words.data()), words.size() * sizeof(int64_t));
    const Plan checked = decoded(plan_bytes);  // the plan the executors read
    std::vector<Counts> out = fresh_counts(checked);
    if (checked.places.empty()) return out;
    const bool sending = checked.range_slots > 0;
    nb::object partial = imp("functools.partial");
    nb::object p = spark::functions().attr("col")(nb::str("p"));
    const std::string schema = spark_batches::schema_of(kCountFields);
    nb::object merged;
    if (sending) {
        // the values' entries go by range to `tasks` tasks, with the counts'
        // rows (by place) and each range's rows below it: each task merges
        // its places' counts and walks its ranges' values where they landed
        const std::string sent_schema = spark_batches::schema_of(kSentFields);
        merged = rows.attr("mapInArrow")(partial(partition_counts_function.get(), plan_bytes), nb::str(sent_schema.c_str()))
                     .attr("repartition")(nb::int_(std::max<int64_t>(tasks, 1)), p)
                     .attr("mapInArrow")(partial(merged_walked_function.get(), plan_bytes), nb::str(schema.c_str()));
    } else {
        const int64_t partitions = std::min<int64_t>(spark::shuffle_partitions(rows), (int64_t)checked.places.size());
        merged = rows.attr("mapInArrow")(partial(partition_counts_function.get(), plan_bytes), nb::str(schema.c_str()))
                     .attr("repartition")(nb::int_(partitions), p)
                     .attr("mapInArrow")(partial(merged_counts_function.get(), plan_bytes), nb::str(schema.c_str()));
    }
    nb::object merged_rows =
        spark_ks_walk::with_batches_cut_by_rows(rows, [&]() { return imp("builtins.list")(merged.attr("collect")()); });
    const int64_t places = (int64_t)checked.places.size();
    if (sending) {
        sent->walked = true;
        sent->extremes.assign((size_t)(sent_slots(checked) / checked.ks_buckets), kernels::KsExtremes());
    }
    for (nb::handle row : merged_rows) {
        nb::object key = getitem(row, 0);
        if (sending && PyLong_Check(key.ptr()) && nb::cast<int64_t>(key) >= places) {
            // a place's largest and smallest difference of the ranges of one task
            const int64_t k = nb::cast<int64_t>(key) - places;
            const std::string both = bytes_value(getitem(row, 1));
            double found[2];
            if (k >= (int64_t)sent->extremes.size() || both.size() != sizeof found) raise_value_error(kCountsRefusal);
            std::memcpy(found, both.data(), sizeof found);
            sent->extremes[(size_t)k].add(found[0]);
            sent->extremes[(size_t)k].add(found[1]);
            continue;
        }
        add_row(checked, key, getitem(row, 1), out);
    }
    return out;
}

void register_drift_counts(nb::module_ &m) {
    partition_counts_function.define(
        m, fn(m, "_drift_counts", Sig().a("plan").a("batches"), &partition_counts,
              {"", "", "One partition's drift counts of every counted column, one row of bytes per column."}));
    merged_counts_function.define(
        m, fn(m, "_drift_counts_merged", Sig().a("plan").a("batches"), &merged_counts,
              {"", "", "The drift counts of a partition's columns merged, one row of bytes per column."}));
    merged_walked_function.define(
        m, fn(m, "_drift_counts_walked", Sig().a("plan").a("batches"), &merged_walked,
              {"", "", "The drift counts of a partition's columns merged and the statistic's values it received walked."}));
}

}  // namespace zq::spark_drift_counts
