// The accuracy tally and the distinct words of a buffer, on small cases
// worked out by hand.
#include <cstdint>
#include <limits>
#include <vector>

#include "check.h"
#include "kernels/histogram.h"
#include "kernels/metrics.h"
#include "kernels/parallel.h"

using namespace zq::kernels;

namespace {

// The view borrows the vector's storage, so the vector has to outlive it. Its size counts the
// items visited, not those stored: eight bytes with stride 2 make a view of 4. The kind is taken
// as given and must agree with T, since nothing here checks one against the other.
template <class T>
NumView view_of(const std::vector<T> &values, NumKind kind, int64_t stride = 1) {
    NumView view;
    view.data = values.data();
    view.size = static_cast<int64_t>(values.size()) / stride;
    view.stride = stride;
    view.kind = kind;
    return view;
}

// Fills the double form beside the integer one, so the label can also be held against a float
// column.
OutcomeLabel integral(int64_t value) {
    OutcomeLabel label;
    label.integral = value;
    label.value = static_cast<double>(value);
    return label;
}

// Sets the flag that marks the label as a float, and leaves the integer field at its default.
OutcomeLabel floating(double value) {
    OutcomeLabel label;
    label.floating = true;
    label.value = value;
    return label;
}

}  // namespace

TEST(accuracy_tally_counts_rows_classes_and_correct_ones) {
    const std::vector<int64_t> labels = {1, 0, 1, 1, 0};
    const std::vector<int64_t> predictions = {1, 0, 0, 1, 1};
    AccuracyTally tally = tally_accuracy(view_of(predictions, NumKind::I64), view_of(labels, NumKind::I64),
                                         integral(1), integral(0));
    // Rows 0, 1 and 3 agree. The classes are split by the label, not the prediction: the labels
    // hold three 1s, of which row 2 is missed, and two 0s, of which row 4 is missed.
    CHECK(tally.rows == 5 && tally.correct == 3);
    CHECK(tally.positives == 3 && tally.correct_positives == 2);
    CHECK(tally.negatives == 2 && tally.correct_negatives == 1);

    // booleans compare as 0 and 1; predictions read from every other item of a strided view
    const std::vector<uint8_t> bytes = {1, 9, 0, 9, 0, 9, 0, 9};
    // With stride 2 the predictions are 1, 0, 0, 0. The 9s in between equal no label, so a read
    // that ignored the stride would change the counts.
    const std::vector<int32_t> four_labels = {1, 0, 1, 0};
    tally = tally_accuracy(view_of(bytes, NumKind::Bool, 2), view_of(four_labels, NumKind::I32), integral(1),
                           integral(0));
    CHECK(tally.rows == 4 && tally.correct == 3);
    CHECK(tally.positives == 2 && tally.correct_positives == 1);
    CHECK(tally.negatives == 2 && tally.correct_negatives == 2);
}

TEST(accuracy_tally_compares_floats_as_numpy_does) {
    const double nan_value = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> labels = {1.0, nan_value, 0.0, 0.5};
    const std::vector<int64_t> predictions = {1, 0, 0, 0};
    // an integer prediction meets a float label in double precision; NaN equals nothing
    AccuracyTally tally = tally_accuracy(view_of(predictions, NumKind::I64), view_of(labels, NumKind::F64),
                                         integral(1), floating(0.5));
    // Rows 0 and 2 agree. The row count covers all four, but the NaN and 0.0 labels belong to
    // neither class, so positives and negatives add up to 2 rather than 4. The row labelled 0.5 is
    // the one negative, and its prediction of 0 is wrong.
    CHECK(tally.rows == 4 && tally.correct == 2);
    CHECK(tally.positives == 1 && tally.correct_positives == 1);
    CHECK(tally.negatives == 1 && tally.correct_negatives == 0);

    // integers beyond 2^53 stay apart when neither side is floating
    const std::vector<int64_t> big = {(int64_t(1) << 53) + 1};
    // As a double, 2^53 + 1 rounds to 2^53, so a comparison that went through double would call
    // this row correct.
    const std::vector<int64_t> near = {int64_t(1) << 53};
    tally = tally_accuracy(view_of(big, NumKind::I64), view_of(near, NumKind::I64), integral(1), integral(0));
    CHECK(tally.correct == 0);

    const std::vector<double> none;
    tally = tally_accuracy(view_of(none, NumKind::F64), view_of(none, NumKind::F64), integral(1), integral(0));
    CHECK(tally.rows == 0 && tally.correct == 0 && tally.positives == 0 && tally.negatives == 0);
}

TEST(distinct_word_positions_in_order_of_first_appearance) {
    // The word 0 is ordinary data here, first seen at index 6, so it cannot double as a sign for
    // an empty slot.
    const std::vector<uint64_t> words = {7, 7, 3, 7, 3, 9, 0, 9};
    const char *data = reinterpret_cast<const char *>(words.data());
    std::vector<int64_t> positions = distinct_word_positions(data, (int64_t)words.size(), sizeof(uint64_t));
    CHECK((positions == std::vector<int64_t>{0, 2, 5, 6}));
    // every other word: 7, 3, 3, 0
    positions = distinct_word_positions(data, (int64_t)words.size() / 2, 2 * sizeof(uint64_t));
    // Positions count steps of the stride, not words: the 0 lies at word 6 of the buffer but is
    // reported as 3.
    CHECK((positions == std::vector<int64_t>{0, 1, 3}));
    // past the first table's room, each word once
    std::vector<uint64_t> many;
    // 37 shares no factor with 500, so the first 500 values are distinct and the next 500 repeat
    // them in the same order. The expected positions are therefore 0 to 499.
    for (uint64_t i = 0; i < 1000; ++i) many.push_back((i * 37) % 500);
    positions = distinct_word_positions(reinterpret_cast<const char *>(many.data()), (int64_t)many.size(),
                                        sizeof(uint64_t));
    CHECK(positions.size() == 500);
    CHECK(positions.front() == 0 && positions[1] == 1 && positions.back() == 499);
    CHECK(distinct_word_positions(nullptr, 0, 8).empty());
}

TEST(count_distinct_words_by_first_appearance_with_counts) {
    const std::vector<uint64_t> words = {7, 7, 3, 7, 3, 9, 0, 9};
    const char *data = reinterpret_cast<const char *>(words.data());
    WordCounts counted;
    CHECK(count_distinct_words(data, (int64_t)words.size(), sizeof(uint64_t), 16, counted));
    CHECK((counted.words == std::vector<uint64_t>{7, 3, 9, 0}));
    CHECK((counted.positions == std::vector<int64_t>{0, 2, 5, 6}));
    // The counts run parallel to words and positions: 7 occurs at 0, 1 and 3, and the four counts
    // add up to the eight words read.
    CHECK((counted.counts == std::vector<int64_t>{3, 2, 2, 1}));
    // every other word: 7, 3, 3, 0
    CHECK(count_distinct_words(data, (int64_t)words.size() / 2, 2 * sizeof(uint64_t), 16, counted));
    // The same result object is passed again, so a call has to replace what an earlier one left
    // there instead of appending to it.
    CHECK((counted.words == std::vector<uint64_t>{7, 3, 0}) && (counted.counts == std::vector<int64_t>{1, 2, 1}));
    // more distinct words than allowed
    CHECK(!count_distinct_words(data, (int64_t)words.size(), sizeof(uint64_t), 3, counted));
    // Empty input counts as success and leaves no words, even though the call before it failed
    // with the same object.
    CHECK(count_distinct_words(nullptr, 0, 8, 16, counted) && counted.words.empty());
}

TEST(count_distinct_words_in_parts_is_the_one_pass_result) {
    // long enough for parts on several threads; word 5 first appears in the
    // last part, word 4 in the first and again later, and words that share
    // the memo's slot (equal past the low four bits) alternate
    const size_t size = 1 << 20;
    std::vector<uint64_t> words(size);
    // i * 7 % 3 equals i % 3, so this cycles through six values, 0x1000, 0x1010, 0x1020 and the
    // same three plus 4096, changing at every step.
    for (size_t i = 0; i < size; ++i) words[i] = 0x1000 + 16 * ((i * 7) % 3) + ((i / 3) % 2) * 4096;
    words[size - 2] = 5;
    words[100] = words[size / 2] = 4;
    const char *data = reinterpret_cast<const char *>(words.data());
    set_thread_limit(1);
    WordCounts one;
    CHECK(count_distinct_words(data, (int64_t)size, sizeof(uint64_t), 64, one));
    set_thread_limit(8);
    WordCounts parts;
    CHECK(count_distinct_words(data, (int64_t)size, sizeof(uint64_t), 64, parts));
    set_thread_limit(0);
    // Order matters as well as content: joining the parts must keep the earliest position of a
    // word and add up its counts, or the vectors would differ from the single pass.
    CHECK(one.words == parts.words && one.positions == parts.positions && one.counts == parts.counts);
    // Six cycling words plus 4 and 5 make eight. The 5 was written only at size - 2, so it comes
    // last.
    CHECK(one.words.size() == 8 && one.words.back() == 5 && one.positions.back() == (int64_t)size - 2);
    int64_t total = 0;
    for (int64_t count : parts.counts) total += count;
    // A word dropped or counted twice where two parts meet would show in this sum.
    CHECK(total == (int64_t)size);
    // too many distinct words in one part
    std::vector<uint64_t> distinct(size);
    // No value repeats, so even an eighth of the buffer, 131072 words, is far over the limit of
    // 1000.
    for (size_t i = 0; i < size; ++i) distinct[i] = 16 * i;
    set_thread_limit(8);
    CHECK(!count_distinct_words(reinterpret_cast<const char *>(distinct.data()), (int64_t)size, sizeof(uint64_t),
                                1000, parts));
    set_thread_limit(0);
}
