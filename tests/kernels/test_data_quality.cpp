// The data-quality kernels: missing and zero cells of every kind (date-times
// with their missing marker), z-score outliers against a hand computation,
// groups of equal rows with NaN equal to NaN and -0.0 to 0.0, and the task
// runner's follow-up on the calling thread with an error carried back.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "check.h"
#include "kernels/data_quality.h"

using namespace zq::kernels;

namespace {

template <class Item>
QualityColumn column_of(const std::vector<Item> &items, NumKind kind, bool marker = false) {
    QualityColumn column;
    column.view.data = items.data();
    column.view.size = (int64_t)items.size();
    column.view.kind = kind;
    column.missing_marker = marker;
    return column;
}

}  // namespace

TEST(nulls_and_zeros_of_floats_integers_and_date_times) {
    const double nan = std::nan("");
    const std::vector<double> floats{0.0, -0.0, nan, 1.5, nan, 0.0};
    NullZeroCounts counts = count_nulls_and_zeros(column_of(floats, NumKind::F64));
    CHECK(counts.missing == 2);
    CHECK(counts.zeros == 3);
    const std::vector<int32_t> integers{0, 4, 0, -1};
    counts = count_nulls_and_zeros(column_of(integers, NumKind::I32));
    CHECK(counts.missing == 0);
    CHECK(counts.zeros == 2);
    const int64_t nat = std::numeric_limits<int64_t>::min();
    const std::vector<int64_t> stamps{nat, 0, 86400, nat};
    counts = count_nulls_and_zeros(column_of(stamps, NumKind::I64, true));
    CHECK(counts.missing == 2);
    CHECK(counts.zeros == 1);
    // a strided view reads every other item
    QualityColumn strided = column_of(floats, NumKind::F64);
    strided.view.size = 3;
    strided.view.stride = 2;  // 0.0, nan, nan
    counts = count_nulls_and_zeros(strided);
    CHECK(counts.missing == 2);
    CHECK(counts.zeros == 1);
}

TEST(outliers_use_the_population_deviation_and_leave_missing_values_out) {
    // values 1..9 and 100: mean 14.5, population deviation sqrt(mean of squares)
    std::vector<double> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 100, std::nan("")};
    double mean = 0, squares = 0;
    for (size_t i = 0; i < 10; ++i) mean += values[i];
    mean /= 10;
    for (size_t i = 0; i < 10; ++i) squares += (values[i] - mean) * (values[i] - mean);
    const double deviation = std::sqrt(squares / 10);
    OutlierCounts counts = count_outliers(column_of(values, NumKind::F64), 2.0, std::nan(""));
    CHECK(counts.values == 10);
    CHECK_NEAR(counts.mean, mean, 1e-12);
    CHECK_NEAR(counts.deviation, deviation, 1e-12);
    CHECK(counts.outliers == 1);  // only 100 lies beyond two deviations
    // a given mean replaces the kernel's own in the scores, not in the deviation
    counts = count_outliers(column_of(values, NumKind::F64), 2.0, 100.0);
    CHECK(counts.mean == 100.0);
    CHECK_NEAR(counts.deviation, deviation, 1e-12);
    CHECK(counts.outliers == 9);
    // a constant column has no outlier; an all-missing one has no mean
    const std::vector<int16_t> constant{3, 3, 3};
    counts = count_outliers(column_of(constant, NumKind::I16), 0.5, std::nan(""));
    CHECK(counts.outliers == 0);
    CHECK(counts.deviation == 0.0);
    const std::vector<double> missing{std::nan(""), std::nan("")};
    counts = count_outliers(column_of(missing, NumKind::F64), 1.0, std::nan(""));
    CHECK(counts.values == 0);
    CHECK(std::isnan(counts.mean));
}

TEST(equal_rows_group_with_nan_equal_to_nan_and_signed_zeros_equal) {
    const double nan = std::nan("");
    const std::vector<double> first{1.0, nan, 1.0, -0.0, nan, 0.0};
    const std::vector<int64_t> second{7, 8, 7, 9, 8, 9};
    std::vector<int64_t> group_of, sizes;
    group_equal_rows({column_of(first, NumKind::F64), column_of(second, NumKind::I64)}, 6, group_of, sizes);
    CHECK(group_of.size() == 6);
    CHECK(sizes.size() == 3);
    if (group_of.size() == 6 && sizes.size() == 3) {
        CHECK(group_of[0] == 0 && group_of[2] == 0);
        CHECK(group_of[1] == 1 && group_of[4] == 1);
        CHECK(group_of[3] == 2 && group_of[5] == 2);
        CHECK(sizes[0] == 2 && sizes[1] == 2 && sizes[2] == 2);
    }
    // one column apart makes rows unequal
    const std::vector<int64_t> distinct{1, 2, 3, 4, 5, 6};
    group_equal_rows({column_of(first, NumKind::F64), column_of(distinct, NumKind::I64)}, 6, group_of, sizes);
    CHECK(sizes.size() == 6);
    group_equal_rows({}, 0, group_of, sizes);
    CHECK(group_of.empty() && sizes.empty());
}

TEST(tasks_follow_up_on_the_calling_thread_and_carry_a_task_error) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> done(20);
    std::vector<int> followed(20, 0);
    bool on_caller = true;
    run_tasks_with_followup(
        20, [&](int64_t index) { done[(size_t)index] += 1; },
        [&](int64_t index) {
            on_caller &= std::this_thread::get_id() == caller;
            CHECK(done[(size_t)index] == 1);
            followed[(size_t)index] += 1;
        });
    CHECK(on_caller);
    for (int count : followed) CHECK(count == 1);
    bool thrown = false;
    try {
        run_tasks_with_followup(
            8, [](int64_t index) { if (index == 5) throw std::runtime_error("task 5"); },
            [](int64_t index) { CHECK(index != 5); });
    } catch (const std::runtime_error &error) {
        thrown = std::string(error.what()) == "task 5";
    }
    CHECK(thrown);
}
