// The Kolmogorov-Smirnov statistic's walk on the executors (see
// ks_walk_spark_support.cpp): the cells the drift counts leave open, read
// from each partition's Arrow batches by native code and walked range by
// range after one shuffle.
#pragma once

#include "host/host.h"
#include "kernels/ks.h"
#include "spark/datasets/result_batches_spark_support.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zq::spark_ks_walk {

// The rows of a range of slots that a walking task holds at most, about: the
// ranges are cut to it (fewer when the session's partitions ask for more). A
// slot is never cut, so one that holds more lands on one task whole.
constexpr int64_t kWalkRangeRows = int64_t(1) << 22;

// What the walk's tasks are told: per open column its statistic's buckets
// (the value's bucket floor((v - lowest) * scale), clipped to the buckets,
// and within a walked bucket of first slot f its sub-bucket's slot f +
// floor(fraction * sub)) and its samples' sizes; per slot the rows of each
// sample below it (-1 for a slot not walked) and its column.
struct WalkPlan {
    int64_t open = 0, buckets = 1, sub = 1, slots = 0, ranges = 1;
    std::vector<double> lowest, scale, size1, size2;  // per open column
    std::vector<int64_t> first_of;                    // per open column and bucket: its first slot, or -1
    std::vector<int64_t> before1, before2;            // per slot
    std::vector<int32_t> range_of, column_of;         // per slot: its range (-1: not walked, set by walked) and column
};

// The largest and smallest difference inside the walked slots of each open
// column, `rows` holding the side (0, 1) and the open columns in order as
// numbers; slot_rows gives each slot's rows, by which the slots are cut into
// ranges.
std::vector<kernels::KsExtremes> walked(const nb::object &rows, WalkPlan &plan, const std::vector<int64_t> &slot_rows);

// The tasks a walk of `values` values over `rows` takes: about
// kWalkRangeRows values each, the session's shuffle partitions at least,
// 4,096 at most.
int64_t walk_tasks(nb::handle rows, int64_t values);

// One batch's values of the walked slots as the walk reads them, one blob
// of entries per range: `columns` the open columns' values (`rows` each),
// `sides` each row's sample, slot_at each (column, row)'s slot (-1: not
// walked; column-major), in_slot each slot's values in the batch (a slot of
// many has them counted per value), range_of each slot's range (of
// `ranges`). Touches no Python object.
std::vector<std::string> entries_by_range(const int32_t *sides, const std::vector<const double *> &columns, int64_t rows,
                                          const std::vector<int32_t> &slot_at, const std::vector<uint32_t> &in_slot,
                                          const std::vector<int32_t> &range_of, int64_t ranges);
// The same appended to `blobs` (at least `ranges` of them), whose memory a
// caller keeps from batch to batch.
void append_entries_by_range(const int32_t *sides, const std::vector<const double *> &columns, int64_t rows,
                             const std::vector<int32_t> &slot_at, const std::vector<uint32_t> &in_slot,
                             const std::vector<int32_t> &range_of, int64_t ranges, std::vector<std::string> &blobs);

// A batch of (r: range, b: its bytes) from each range's bytes, the empty
// ranges left out: the rows a native task on the executors hands on, of the
// fields range_fields gives.
nb::object range_rows(const std::vector<std::string> &blobs);
const spark_batches::Fields &range_fields();

// A column of an Arrow batch as a contiguous NumPy array of `dtype` (a
// missing number as NaN), kept alive by `owners`; refused unless `rows` long.
const void *batch_column(nb::handle batch, Py_ssize_t i, nb::handle dtype, int64_t rows, std::vector<nb::object> &owners);

// The bytes of every (r, b) row of a partition's batches (b: bytes), kept
// alive by `pieces`; refused with `refusal` where a batch holds other columns.
using Span = std::pair<const char *, Py_ssize_t>;
std::vector<Span> range_pieces(nb::handle batches, const char *refusal, std::vector<nb::object> &pieces);

// run() (a query whose rows reach the executors' native functions in Arrow
// batches: the drift counts, the walk, the distribution sums) with the
// session's Arrow batches cut by their rows alone where the session bounds
// a batch's rows (spark.sql.execution.arrow.maxRecordsPerBatch above 0):
// with a bound on their bytes as well the JVM sizes the batch's buffers
// after every row it writes, which at 20 columns costs about as much as
// writing the rows. The bound on the bytes is put back as it was
// afterwards (also when run() fails).
nb::object with_batches_cut_by_rows(nb::handle frame, const std::function<nb::object()> &run);

// The words of a plan handed to the executors' native functions, from its
// bytes: whole 8-byte words, at least `least` of them, else refused with
// `refusal`. A double travels as its bits (bits_of, double_of).
std::vector<int64_t> plan_words(nb::handle plan_bytes, size_t least, const char *refusal);
int64_t bits_of(double value);
double double_of(int64_t word);

// The walk's functions, defined in the executors' module m (src/_spark_executors.cpp).
void register_ks_walk(nb::module_ &m);

}  // namespace zq::spark_ks_walk
