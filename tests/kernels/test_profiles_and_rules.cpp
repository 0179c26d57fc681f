// Column profiles, rule coverage, resampling groups and the views' parts,
// each against a direct count: the column scan's bounds, signed zeros,
// distinct values and fractional positions; right-closed cut bins; rule
// coverage on one thread and on several; a segment's four outcome groups;
// parts that cover a view once, in order, for every width.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "reference.h"
#include "kernels/column_profile.h"
#include "kernels/num_view.h"
#include "kernels/resample_groups.h"
#include "kernels/rule_coverage.h"

using namespace zq::kernels;
using kernel_tests::view_of;

TEST(column_scan_finds_bounds_missing_values_and_distinct_counts) {
    const std::vector<double> values{3.0, std::nan(""), -0.0, INFINITY, 0.0, 7.5, -2.0, 7.5};
    const ColumnScan scan = scan_column(view_of(values), 10);
    CHECK(scan.nan == 1);
    CHECK(scan.infinite == 1);
    // The bounds pass over NaN and infinity: the infinity at position 3 exceeds 7.5, yet the
    // highest position expected is 5.
    CHECK(scan.lowest_at == 6);
    CHECK(scan.highest_at == 5);  // the first of the two largest
    CHECK(scan.zero_signs_mixed);
    CHECK(scan.distinct == 4);    // 3, 0 (both signs), 7.5, -2
    CHECK(!scan.integral);
    CHECK(scan.fractional_at == 3);  // the infinity comes before the first fraction
    // With a limit of 2 the scan reports 3 although four distinct values exist, so a result of
    // limit + 1 only means "more than the limit".
    const ColumnScan limited = scan_column(view_of(values), 2);
    CHECK(limited.distinct == 3);  // counted up to the limit + 1
    const std::vector<double> whole{1, 2, 2, -5};
    const ColumnScan integral = scan_column(view_of(whole), 10);
    CHECK(integral.integral && integral.fractional_at == -1 && integral.distinct == 3);
    // A column holding nothing but NaN has no bound, which the scan reports as position -1.
    const std::vector<double> none{std::nan("")};
    CHECK(scan_column(view_of(none)).lowest_at == -1);
}

TEST(cut_bins_are_right_closed_and_keep_the_lowest_edge) {
    const std::vector<double> values{0, 0.5, 1, 1.5, 2, 2.5, std::nan(""), -1, INFINITY};
    const std::vector<double> edges{0, 1, 2};
    std::vector<int64_t> counts(2);
    // Three edges make two bins, so the output needs one slot fewer than the edges. NaN, -1, 2.5
    // and the infinity fall in no bin: only five of the nine values are counted.
    count_cut_bins(view_of(values), edges.data(), 3, counts.data());
    CHECK(counts[0] == 3);  // 0 (the lowest edge), 0.5, 1
    CHECK(counts[1] == 2);  // 1.5, 2
    const std::vector<int64_t> codes{0, 2, -1, 2, 5};
    NumView code_view;
    code_view.data = codes.data();
    code_view.size = 5;
    code_view.kind = NumKind::I64;
    std::vector<int64_t> code_counts(3);
    // Codes outside 0..2 are dropped, here -1 and 5, rather than written outside the three slots.
    count_codes(code_view, 3, code_counts.data());
    CHECK((code_counts == std::vector<int64_t>{1, 0, 2}));
}

TEST(rule_coverage_equals_a_row_by_row_count_on_any_number_of_threads) {
    std::mt19937 random(29);
    const size_t rows = 5000;
    std::vector<double> numbers(rows);
    std::vector<int64_t> codes(rows);
    for (size_t row = 0; row < rows; ++row) {
        // Whole numbers from 0 to 99 land exactly on 10 and 40, so both closed ends of the
        // interval get exercised.
        numbers[row] = random() % 20 == 0 ? std::nan("") : (double)(random() % 100);
        codes[row] = (int64_t)(random() % 5) - 1;  // -1 is missing
    }
    std::vector<CoverageRule> rules(3);
    CoverageCondition interval;
    interval.values = numbers.data();
    interval.lower = 10;
    interval.upper = 40;
    CoverageCondition member;
    member.categorical = true;
    member.codes = codes.data();
    // Indexed by code: 0 and 2 are accepted, 1 and 3 are not. A missing code of -1 has no slot
    // here, hence the separate flag below.
    member.accepted = {1, 0, 1, 0};
    member.accept_missing = true;
    rules[0].conditions = {interval};
    rules[1].conditions = {interval, member};
    // rules[2] has no condition: every row
    std::vector<int64_t> expected(3, 0);
    int64_t either = 0;
    for (size_t row = 0; row < rows; ++row) {
        // Both comparisons are false for NaN, so a row with a missing number is outside the
        // interval.
        const bool in_interval = numbers[row] >= 10 && numbers[row] <= 40;
        const bool in_member = codes[row] < 0 || codes[row] == 0 || codes[row] == 2;
        expected[0] += in_interval;
        expected[1] += in_interval && in_member;
        expected[2] += 1;
        // Every row of the second rule also meets the first, so the union of the two is just the
        // interval's rows; adding their counts would count shared rows twice.
        either += in_interval;
    }
    for (unsigned threads : {1u, 4u}) {
        // Starting from -1 shows that the kernel overwrites its output: a slot skipped or merely
        // added to would not match.
        std::vector<int64_t> counts(3, -1);
        rule_coverage_counts(rules, rows, counts.data(), threads);
        CHECK(counts == expected);
        // The third rule covers every row and would hide any mistake in the union, so it is left
        // out.
        const std::vector<CoverageRule> first_two(rules.begin(), rules.begin() + 2);
        CHECK(rule_union_count(first_two, rows, threads) == either);
    }
    // An empty rule list covers nothing, unlike a rule with an empty condition list, which covers
    // everything.
    CHECK(rule_union_count({}, rows, 2) == 0);
}

TEST(segment_groups_list_the_selected_rows_and_their_outcome_groups) {
    // labels 1/0, protected a=1 (unprivileged) b=2 (privileged)
    const std::vector<int64_t> labels{1, 0, 1, 1, 0}, groups{1, 2, 2, 1, 1};
    std::vector<uint8_t> bits(5);
    outcome_group_bits<int64_t, int64_t>(labels.data(), 1, 1, 0, groups.data(), 1, {1}, {2}, 5, bits.data());
    CHECK((bits == std::vector<uint8_t>{UNPRIVILEGED_POSITIVE, PRIVILEGED_NEGATIVE, PRIVILEGED_POSITIVE,
                                        UNPRIVILEGED_POSITIVE, UNPRIVILEGED_NEGATIVE}));
    // Row 1, the only privileged negative, is masked out, which is why the last group ends up
    // empty.
    const std::vector<uint8_t> mask{1, 0, 1, 1, 1};
    const SegmentGroups segment = segment_groups(mask.data(), bits.data(), 5);
    CHECK((segment.rows == std::vector<int64_t>{0, 2, 3, 4}));
    // Position 2 stands for row 3, because segment.rows[2] is 3; the groups must be read through
    // segment.rows to reach table rows.
    CHECK((segment.groups[0] == std::vector<int64_t>{0, 2}));  // unprivileged positive, positions within the segment
    CHECK((segment.groups[1] == std::vector<int64_t>{1}));
    CHECK((segment.groups[2] == std::vector<int64_t>{3}));
    CHECK(segment.groups[3].empty());
}

TEST(view_parts_cover_the_view_once_in_order_for_every_width) {
    for (NumKind kind : {NumKind::I8, NumKind::I16, NumKind::F32, NumKind::F64}) {
        for (int64_t size : {int64_t(0), int64_t(5), int64_t(1) << 17, (int64_t(1) << 19) + 3}) {
            for (int64_t stride : {int64_t(1), int64_t(3)}) {
                // The extra byte keeps the buffer from being empty when size is 0.
                std::vector<char> buffer((size_t)(size * stride) * kind_width(kind) + 1);
                const char *base = buffer.data();
                NumView view;
                view.data = base;
                view.size = size;
                view.stride = stride;
                view.kind = kind;
                const std::vector<NumView> parts = view_parts(view);
                int64_t covered = 0;
                const char *expected_start = base;
                for (const NumView &part : parts) {
                    // Each part must start exactly where the previous one ended, so a gap, an
                    // overlap or a swapped order fails here.
                    CHECK(part.data == expected_start);
                    CHECK(part.stride == stride && part.kind == kind && part.size > 0);
                    covered += part.size;
                    // Stride counts items, not bytes: 5 items at stride 3 and width 8 advance the
                    // start by 120 bytes.
                    expected_start += part.size * stride * (int64_t)kind_width(kind);
                }
                CHECK(covered == size);
                // Views under 262144 items must stay in one piece, and an empty view yields no
                // part since each part's size must be positive.
                if (size < (int64_t(1) << 18)) CHECK(parts.size() <= 1);
            }
        }
    }
}
