// Histograms, ranks, correlations, two-sample statistics and the thread
// runner, on small cases worked out by hand.
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "check.h"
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
    // infinities are left out as missing values are
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<double> with_infinities = {1.0, infinity, 3.0, -infinity};
    const NumView infinite_view = view_of(with_infinities);
    CHECK(equal_width_edges(&infinite_view, 1, 4, edges) == EdgeStatus::Ok);
    CHECK(edges.front() == 1.0 && edges.back() == 3.0);
    count_buckets(infinite_view, edges.data(), edges.size(), counts.data());
    CHECK(counts[0] == 1 && counts[1] == 0 && counts[2] == 0 && counts[3] == 1);
    CHECK(count_missing(infinite_view) == 2);
    const std::vector<double> only_infinite = {infinity, -infinity};
    const NumView only_infinite_view = view_of(only_infinite);
    CHECK(equal_width_edges(&only_infinite_view, 1, 4, edges) == EdgeStatus::NoNumbers);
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
