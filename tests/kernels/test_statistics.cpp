// Histograms, ranks, correlations, two-sample statistics and the thread
// runner, on small cases worked out by hand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "check.h"
#include "reference.h"
#include "kernels/histogram.h"
#include "kernels/ks.h"
#include "kernels/parallel.h"
#include "kernels/rank_statistics.h"
#include "kernels/zscore.h"

using namespace zq::kernels;

namespace {

NumView view_of(const std::vector<double> &values) {
    NumView view;
    view.data = values.data();
    view.size = static_cast<int64_t>(values.size());
    return view;
}

const double nan_value = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(equal_width_edges_and_bucket_counts) {
    const std::vector<double> values = {0.0, 1.0, 2.0, 3.0, 4.0, nan_value};
    const NumView view = view_of(values);
    std::vector<double> edges;
    CHECK(equal_width_edges(&view, 1, 4, edges) == EdgeStatus::Ok);
    CHECK(edges.size() == 5);
    CHECK(edges.front() == 0.0 && edges.back() == 4.0);
    std::vector<int64_t> counts(4);
    count_buckets(view, edges.data(), edges.size(), counts.data());
    // numpy.histogram: the last bucket also holds the upper edge; NaN is not counted
    CHECK(counts[0] == 1 && counts[1] == 1 && counts[2] == 1 && counts[3] == 2);
    CHECK(count_missing(view) == 1);

    const std::vector<double> only_missing = {nan_value, nan_value};
    const NumView missing_view = view_of(only_missing);
    CHECK(equal_width_edges(&missing_view, 1, 4, edges) == EdgeStatus::NoNumbers);
    // infinities are left out as missing values are: the edges are those of the finite values
    const std::vector<double> with_infinity = {1.0, 3.0, std::numeric_limits<double>::infinity()};
    const std::vector<double> finite = {1.0, 3.0};
    std::vector<double> finite_edges;
    const NumView with_infinity_view = view_of(with_infinity), finite_view = view_of(finite);
    CHECK(equal_width_edges(&with_infinity_view, 1, 4, edges) == EdgeStatus::Ok);
    CHECK(equal_width_edges(&finite_view, 1, 4, finite_edges) == EdgeStatus::Ok);
    CHECK(edges == finite_edges);
    const std::vector<double> only_infinite = {std::numeric_limits<double>::infinity(),
                                               -std::numeric_limits<double>::infinity()};
    const NumView only_infinite_view = view_of(only_infinite);
    CHECK(equal_width_edges(&only_infinite_view, 1, 4, edges) == EdgeStatus::NoNumbers);
}

TEST(bucket_counts_of_several_samples_equal_each_sample_counted_alone) {
    // samples of two kinds, long enough for parts on several threads, with
    // NaN, infinities, values outside the edges and on the last edge
    const size_t rows = 1 << 19;
    std::vector<double> doubles(rows);
    std::vector<int32_t> integers(rows / 2 + 3);
    for (size_t i = 0; i < rows; ++i) doubles[i] = static_cast<double>((i * 7919) % 1000) / 100.0 - 1.0;
    doubles[5] = nan_value;
    doubles[rows - 1] = std::numeric_limits<double>::infinity();
    doubles[rows - 2] = 9.0;
    for (size_t i = 0; i < integers.size(); ++i) integers[i] = static_cast<int32_t>(i % 13) - 2;
    NumView integer_view;
    integer_view.data = integers.data();
    integer_view.size = static_cast<int64_t>(integers.size());
    integer_view.kind = NumKind::I32;
    const NumView views[2] = {view_of(doubles), integer_view};
    const std::vector<double> edges = {0.0, 0.5, 2.0, 4.0, 9.0};
    set_thread_limit(8);
    std::vector<int64_t> together[2] = {std::vector<int64_t>(4, -1), std::vector<int64_t>(4, -1)};
    int64_t *rows_of_counts[2] = {together[0].data(), together[1].data()};
    int64_t missing[2] = {-1, -1};
    count_buckets_of_samples(views, 2, edges.data(), edges.size(), rows_of_counts, missing);
    set_thread_limit(1);
    for (size_t k = 0; k < 2; ++k) {
        std::vector<int64_t> alone(4, -1);
        int64_t missing_alone = -1;
        count_buckets(views[k], edges.data(), edges.size(), alone.data(), &missing_alone);
        CHECK(together[k] == alone);
        CHECK(missing[k] == missing_alone);
    }
    set_thread_limit(0);
    CHECK(missing[0] == 2 && missing[1] == 0);
    // the integers -2..10: 0 in the first bucket, 1 in the second, 2..3 in the
    // third, 4..9 in the last (9 on its upper edge), the rest outside
    const int64_t cycles = static_cast<int64_t>(integers.size()) / 13;
    CHECK(together[1][0] >= cycles && together[1][3] >= 6 * cycles);
    // one edge: no bucket, only the missing values counted
    count_buckets_of_samples(views, 2, edges.data(), 1, rows_of_counts, missing);
    CHECK(missing[0] == 2 && missing[1] == 0);
}

namespace {

// numpy.histogram's rule by a plain search: bucket i holds
// edges[i] <= x < edges[i + 1], the last also x == edges[m - 1]; values
// outside, NaN and infinities are in none.
std::vector<int64_t> searched_counts(const std::vector<double> &values, const std::vector<double> &edges) {
    std::vector<int64_t> counts(edges.size() - 1, 0);
    for (double x : values) {
        if (!std::isfinite(x) || x < edges.front() || x > edges.back()) continue;
        size_t k = static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin());
        ++counts[std::min(k, edges.size() - 1) - 1];
    }
    return counts;
}

// Values on, just beside and between every edge, beyond both ends, NaN and
// the infinities.
std::vector<double> values_around(const std::vector<double> &edges) {
    std::vector<double> values = {nan_value, std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    const double inf = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < edges.size(); ++i) {
        double x = edges[i];
        for (int step = 0; step < 3; ++step) {
            values.push_back(x);
            x = std::nextafter(x, inf);
        }
        x = std::nextafter(edges[i], -inf);
        for (int step = 0; step < 2; ++step) {
            values.push_back(x);
            x = std::nextafter(x, -inf);
        }
        if (i + 1 < edges.size())
            for (int part = 1; part < 8; ++part) values.push_back(edges[i] + (edges[i + 1] - edges[i]) * part / 8.0);
    }
    return values;
}

}  // namespace

TEST(bucket_counts_equal_a_plain_search_beside_every_edge) {
    // equal-width edges as the measures make them (the percentage grid scaled
    // onto the range, Scott's rule), at magnitudes where doubles are coarse
    // against a width, with a last edge moved up, an edge off its place on
    // the grid, and edges that are not equal widths at all
    std::vector<std::vector<double>> edge_sets;
    for (double lowest : {-3.25, 0.0, 1e6, -7.5e12, 1e15})
        for (double span : {1e-9, 0.1, 6.5, 1e4})
            for (int buckets : {1, 2, 10, 21, 97}) {
                std::vector<double> edges(static_cast<size_t>(buckets) + 1);
                for (int k = 0; k <= buckets; ++k) edges[k] = (k / (double)buckets * 100.0) * (span / 100.0) + lowest;
                edges.back() = lowest + span;
                if (edges.back() <= edges.front()) continue;
                edge_sets.push_back(edges);
            }
    edge_sets.push_back({0.0, 1.0, 2.0, 3.0000001, 4.0});
    edge_sets.push_back({0.0, 1.0, 2.0, 3.2, 4.0});
    edge_sets.push_back({-1.0, 0.0, 0.001, 5.0, 1e3});
    for (const std::vector<double> &edges : edge_sets) {
        std::vector<double> values = values_around(edges);
        // long enough for the four lanes and their tail, repeated in an order
        // that mixes sure and unsure values within each group of four
        std::vector<double> doubles;
        for (int round = 0; round < 3; ++round)
            for (size_t i = 0; i < values.size(); ++i) doubles.push_back(values[(i * 7 + round) % values.size()]);
        const std::vector<int64_t> expected = searched_counts(doubles, edges);
        const int64_t not_finite = std::count_if(doubles.begin(), doubles.end(), [](double x) { return !std::isfinite(x); });
        std::vector<int64_t> counts(edges.size() - 1, -1);
        int64_t missing = -1;
        count_buckets(view_of(doubles), edges.data(), edges.size(), counts.data(), &missing);
        CHECK(counts == expected);
        CHECK(not_finite > 0 && missing == not_finite);
        // every second value of a buffer twice as long: a strided view
        std::vector<double> spread(doubles.size() * 2, 1e300);
        for (size_t i = 0; i < doubles.size(); ++i) spread[2 * i] = doubles[i];
        NumView strided = view_of(spread);
        strided.size = static_cast<int64_t>(doubles.size());
        strided.stride = 2;
        std::fill(counts.begin(), counts.end(), -1);
        count_buckets(strided, edges.data(), edges.size(), counts.data(), &missing);
        CHECK(counts == expected);
        // the same values as float32 where they are exact in it
        std::vector<float> floats;
        std::vector<double> widened;
        for (double x : doubles) {
            if (static_cast<double>(static_cast<float>(x)) != x && std::isfinite(x)) continue;
            floats.push_back(static_cast<float>(x));
            widened.push_back(static_cast<double>(static_cast<float>(x)));
        }
        NumView float_view;
        float_view.data = floats.data();
        float_view.size = static_cast<int64_t>(floats.size());
        float_view.kind = NumKind::F32;
        std::fill(counts.begin(), counts.end(), -1);
        count_buckets(float_view, edges.data(), edges.size(), counts.data(), &missing);
        CHECK(counts == searched_counts(widened, edges));
    }
}

TEST(category_counts_leave_missing_values_out) {
    const std::vector<double> first = {1.0, 2.0, 2.0, nan_value, -0.0};
    const std::vector<double> second = {0.0, 3.0, nan_value};
    CategoryCounts counts;
    count_categories(view_of(first), view_of(second), counts);
    // categories in order of first appearance: 1, 2, 0 (-0.0 == 0.0), then 3
    CHECK(counts.first.size() == 4 && counts.second.size() == 4);
    CHECK(counts.first[0] == 1 && counts.first[1] == 2 && counts.first[2] == 1 && counts.first[3] == 0);
    CHECK(counts.second[0] == 0 && counts.second[1] == 0 && counts.second[2] == 1 && counts.second[3] == 1);
}

TEST(ranks_and_correlations) {
    const std::vector<double> values = {3.0, 1.0, 3.0, 2.0, nan_value};
    std::vector<double> ranks(values.size());
    dense_ranks(values.data(), values.size(), ranks.data());
    CHECK(ranks[0] == 3.0 && ranks[1] == 1.0 && ranks[2] == 3.0 && ranks[3] == 2.0 && ranks[4] == 4.0);

    const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
    const std::vector<double> y = {2.0, 4.0, 6.0, 8.0};
    const std::vector<double> flat = {5.0, 5.0, 5.0, 5.0};
    CHECK_NEAR(pearson_correlation(x.data(), y.data(), x.size()), 1.0, 1e-15);
    CHECK(pearson_correlation(x.data(), flat.data(), x.size()) == 0.0);

    // 2 x 2 table [[10, 20], [30, 40]]: chi-square 0.7936507936507936 (no continuity correction)
    const std::vector<double> table = {10.0, 20.0, 30.0, 40.0};
    CHECK_NEAR(chi_square_statistic(table.data(), 2, 2), 0.7936507936507936, 1e-12);
    const std::vector<double> single_row = {3.0, 4.0};
    CHECK(cramers_v(single_row.data(), 1, 2) == 0.0);
}

TEST(two_sample_statistics) {
    const std::vector<double> first = {1.0, 2.0, 3.0, 4.0, nan_value};
    const std::vector<double> second = {3.0, 4.0, 5.0, 6.0};
    const KsResult result = ks_two_samples(view_of(first), view_of(second));
    CHECK(result.first_size == 4 && result.second_size == 4);
    CHECK_NEAR(result.statistic, 0.5, 1e-15);
    const KsResult same = ks_two_samples(view_of(second), view_of(second));
    CHECK(same.statistic == 0.0);
    // shifting a sample by 2 moves every unit of mass 2 units
    CHECK_NEAR(earth_mover_distance(view_of(first), view_of(second)), 2.0, 1e-12);
    const std::vector<double> empty;
    CHECK(std::isnan(ks_two_samples(view_of(empty), view_of(second)).statistic));
}

TEST(two_sample_statistic_leaves_infinities_out_on_both_roads) {
    // small samples are sorted, large ones (32,768 values together) counted
    // in fine buckets: both leave NaN and both infinities out
    const double infinity = std::numeric_limits<double>::infinity();
    for (int64_t size : {int64_t(1000), int64_t(20000)}) {
        std::vector<double> first, second, first_finite, second_finite;
        for (int64_t i = 0; i < size; ++i) {
            const double value = (double)(i % 997) / 997.0;
            first.push_back(i % 10 == 0 ? infinity : i % 10 == 1 ? -infinity : i % 10 == 2 ? nan_value : value);
            if (i % 10 > 2) first_finite.push_back(value);
            second.push_back(i % 7 == 0 ? infinity : value + 0.01);
            if (i % 7 != 0) second_finite.push_back(value + 0.01);
        }
        const KsResult with_infinities = ks_two_samples(view_of(first), view_of(second));
        const KsResult finite = ks_two_samples(view_of(first_finite), view_of(second_finite));
        CHECK(with_infinities.first_size == (int64_t)first_finite.size());
        CHECK(with_infinities.second_size == (int64_t)second_finite.size());
        CHECK(with_infinities.statistic == finite.statistic);
    }
}

TEST(bucketed_two_sample_statistic_equals_the_plain_merge) {
    // large enough for the fine buckets, of lengths that leave tails beside
    // groups of four, with ties, NaN, infinities and values on the range's ends
    const double infinity = std::numeric_limits<double>::infinity();
    for (double shift : {0.0, 0.003, 0.25}) {
        std::vector<double> first, second, first_finite, second_finite;
        for (int64_t i = 0; i < 20003; ++i) {
            const double value = i % 5 == 0 ? (double)(i % 31) : std::sin((double)i) * 40.0;
            first.push_back(i % 97 == 0 ? nan_value : i % 89 == 0 ? -infinity : value);
            if (i % 97 != 0 && i % 89 != 0) first_finite.push_back(value);
        }
        for (int64_t i = 0; i < 16387; ++i) {
            const double value = (i % 7 == 0 ? (double)(i % 29) : std::cos((double)i * 1.3) * 40.0) + shift;
            second.push_back(i % 83 == 0 ? infinity : value);
            if (i % 83 != 0) second_finite.push_back(value);
        }
        const KsResult result = ks_two_samples(view_of(first), view_of(second));
        CHECK(result.first_size == (int64_t)first_finite.size() && result.second_size == (int64_t)second_finite.size());
        CHECK_NEAR(result.statistic, kernel_tests::ks_statistic(first_finite, second_finite), 1e-15);
    }
}

TEST(zscore_outliers) {
    std::vector<double> values(20, 1.0);
    values[3] = 0.0;
    values[7] = 100.0;
    values[9] = nan_value;
    const ColumnMoments moments = column_moments(values.data(), values.size());
    CHECK(moments.count == 19);
    const std::vector<int64_t> positions = zscore_outlier_positions(values.data(), values.size(), 3.0);
    CHECK(positions.size() == 1 && positions[0] == 7);
    const std::vector<double> one = {4.0};
    CHECK(zscore_outlier_positions(one.data(), one.size(), 3.0).empty());
}

TEST(parallel_for_runs_every_part_once_and_carries_errors) {
    std::vector<std::atomic<int>> runs(1000);
    parallel_for(runs.size(), [&](size_t part) { runs[part].fetch_add(1); }, 4);
    bool every_once = true;
    for (auto &count : runs) every_once = every_once && count.load() == 1;
    CHECK(every_once);

    bool caught = false;
    try {
        parallel_for(64, [](size_t part) {
            if (part == 17) throw std::runtime_error("part 17");
        }, 4);
    } catch (const std::runtime_error &error) {
        caught = std::string(error.what()) == "part 17";
    }
    CHECK(caught);
}

// Items handed out in parts of several: every item once, whatever the
// count and the grain (a grain of 0 taken as 1, a last part shorter).
TEST(parallel_for_grained_runs_every_item_once) {
    const std::vector<std::pair<size_t, size_t>> cases = {{0, 5}, {1, 0}, {10, 3}, {64, 64}, {5, 100}, {1000, 7}};
    for (const auto &[count, grain] : cases) {
        std::vector<std::atomic<int>> runs(count);
        parallel_for_grained(count, grain, [&](size_t item) { runs[item].fetch_add(1); });
        bool every_once = true;
        for (auto &run : runs) every_once = every_once && run.load() == 1;
        CHECK(every_once);
    }
}

// Calls in quick succession (the helpers still awake from the call before)
// and after a pause (the helpers asleep again), from several threads at
// once: every part of every call runs once and no call waits for ever.
TEST(parallel_for_calls_close_together_and_apart_run_every_part_once) {
    std::atomic<int> wrong{0};
    auto calls = [&](int seed) {
        for (int call = 0; call < 200; ++call) {
            const size_t parts = 1 + (size_t)((call * 7 + seed) % 40);
            std::vector<std::atomic<int>> runs(parts);
            parallel_for(parts, [&](size_t part) { runs[part].fetch_add(1); });
            for (auto &run : runs) wrong += run.load() != 1;
            if (call % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    std::vector<std::thread> callers;
    for (int seed = 0; seed < 3; ++seed) callers.emplace_back(calls, seed);
    calls(3);
    for (std::thread &caller : callers) caller.join();
    CHECK(wrong.load() == 0);
}

// Calls made from within a part share the helpers there are: the threads that
// run parts, the caller's included, never outnumber the processors (or the
// limit, if that is higher), however deep the calls nest.
TEST(parallel_for_called_within_parts_starts_no_more_threads_than_processors) {
    std::mutex seen_lock;
    std::set<std::thread::id> seen;
    std::atomic<int> inner_parts{0};
    auto note = [&] {
        std::lock_guard<std::mutex> lock(seen_lock);
        seen.insert(std::this_thread::get_id());
    };
    parallel_for(16, [&](size_t) {
        note();
        parallel_for(16, [&](size_t) {
            note();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            inner_parts.fetch_add(1);
        });
    });
    CHECK(inner_parts.load() == 16 * 16);
    const size_t processors = std::max<size_t>(thread_limit(), std::thread::hardware_concurrency());
    CHECK(seen.size() <= std::max<size_t>(processors, 1));
}
