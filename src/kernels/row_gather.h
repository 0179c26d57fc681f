// Rows of a table gathered in a given order: the one copy a dataset makes of
// its rows when it splits them.
//
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

// One column of items: item r is at data + r * step (step in bytes).
struct ItemColumn {
    const char *data = nullptr;
    int64_t step = 0;
};

// For each of the `column_count` columns, each holding `rows` items of
// `width` bytes (1, 2, 4 or 8), writes item order[i] of column c to
// out + (c * count + i) * width for every i < count: each column of the
// result is one run of `count` items (a column-major array). Columns are
// spread over at most `threads` threads; when there are fewer columns than
// threads, each column is cut into row ranges gathered apart. False, with nothing written, when a
// position lies outside the columns or the width is not one of the four.
bool gather_rows(const ItemColumn *columns, size_t column_count, size_t rows, size_t width, const int64_t *order,
                 size_t count, char *out, unsigned threads);

// One part of a stacked gather: `column_count` columns of `rows` items each
// (`columns`), read at the positions `order` (`count` of them), or every row
// in turn when `order` is null (then `count` is `rows`).
struct GatherPart {
    const ItemColumn *columns = nullptr;
    size_t rows = 0;
    const int64_t *order = nullptr;
    size_t count = 0;
};

// The parts' items of each column one after another, part by part: column c
// of the result is one run of the parts' counts added up, written at
// out + c * total * width. False, with nothing written, when a position lies
// outside its part or the width is not 1, 2, 4 or 8.
bool gather_stacked(const GatherPart *parts, size_t part_count, size_t column_count, size_t width, char *out,
                    unsigned threads);

}  // namespace kernels
}  // namespace zq
