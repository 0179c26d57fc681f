// A text (or binary) column of an Arrow batch read in place by the native
// functions the Spark datasets' queries run on the executors: its offsets
// (4 or 8 bytes each), data and validity, checked so that every value read
// lies inside the data.
#pragma once

#include "host/arrays.h"
#include "host/host.h"

#include <string_view>

namespace zq::spark_arrow {

struct TextColumn {
    arrays::HeldBuffer validity, offsets, data;
    bool with_validity = false, wide = false;
    int64_t first = 0;  // the array's offset
    int64_t start(int64_t r) const;
    bool present(int64_t r) const {
        if (!with_validity) return true;
        const int64_t i = first + r;
        return (validity.bytes()[i >> 3] >> (i & 7)) & 1;
    }
    std::string_view value(int64_t r) const {
        const int64_t from = start(r);
        return {reinterpret_cast<const char *>(data.bytes()) + from, (size_t)(start(r + 1) - from)};
    }
};

// Reads `array` (a pyarrow array of `rows` values: text, or binary where
// `bytes`) into `out`; refused in the words of `who` ("The drift counts")
// where it is of another type or its buffers do not hold its values, and
// with `refusal` where its offsets point outside them.
void read_text(nb::handle array, int64_t rows, TextColumn &out, const char *who, const char *refusal,
               bool bytes = false);

}  // namespace zq::spark_arrow
