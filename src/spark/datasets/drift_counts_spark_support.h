// The drift counts' native pass on the executors (see
// drift_counts_spark_support.cpp): every counted column's edge buckets,
// statistic buckets and categories of each partition's Arrow batches, merged
// per column in Spark, so only each column's counts reach the driver.
#pragma once

#include "host/host.h"
#include "kernels/ks.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zq::spark_drift_counts {

enum class PlaceKind : int64_t { numbers = 0, number_categories = 1, text_categories = 2 };

// What one counted column (a place) asks for: its edges' buckets by
// numpy.histogram's rule (`buckets` of them from flat edges[offset ...
// offset + buckets], the first guessed from an equal step, `top` the last a
// guess reaches, -1 without edges), its statistic's buckets (floor((v -
// ks_lowest) * ks_scale) clipped to the buckets) where with_ks, or its
// values as categories.
struct Place {
    PlaceKind kind = PlaceKind::numbers;
    bool with_ks = false;
    int64_t offset = 0, buckets = 0, top = -1;
    double first = 0.0, last = 0.0, inverse_step = 0.0, ks_lowest = 0.0, ks_scale = 1.0;
};

// With range_slots > 0 the pass also sends every finite value of the
// statistic's places on to the tasks that walk them (see SentWalk): the k-th
// place with the statistic numbers its buckets' slots from k * ks_buckets
// on, and a run of range_slots slots (a divisor of ks_buckets, so a run
// lies within one place) is one range.
struct Plan {
    int64_t ks_buckets = 1, range_slots = 0;
    std::vector<Place> places;
    std::vector<double> edges;  // every place's edges, flat
};

// One place's counts, per side (0 base, 1 comparison): its edge buckets, its
// statistic's buckets with the least and greatest value of each (both sides
// together), its categories (numbers by their bits, -0.0 as 0.0; texts as
// their UTF-8 bytes).
struct Counts {
    bool any = false;
    std::array<std::vector<int64_t>, 2> edge, ks;
    std::vector<double> lowest, highest;
    std::unordered_map<uint64_t, std::array<int64_t, 2>> numbers;
    std::unordered_map<std::string, std::array<int64_t, 2>> texts;
};

// What the tasks that received the values sent on (Plan::range_slots)
// found: per place with the statistic (k-th of them) the largest and
// smallest difference of the two empirical distribution functions at every
// one of its finite values, walked range by range where the counts are
// merged; `walked` once they did.
struct SentWalk {
    bool walked = false;
    std::vector<kernels::KsExtremes> extremes;
};

// Every place's counts over `rows` (the side "_s" as a whole number, then
// the places' columns in order: numbers as doubles, categories' texts as
// strings), in one Spark query: a native pass over each partition's Arrow
// batches, its counts merged per place after one shuffle.
// With plan.range_slots > 0 the values of the statistic's places go on to
// `tasks` tasks in the same pass, each range's with the rows below it of
// every partition; those tasks walk them there and `sent` receives what they
// found.
std::vector<Counts> counted(const nb::object &rows, const Plan &plan, int64_t tasks = 0, SentWalk *sent = nullptr);

// The pass's functions, defined in the executors' module m (src/_spark_executors.cpp).
void register_drift_counts(nb::module_ &m);

}  // namespace zq::spark_drift_counts
