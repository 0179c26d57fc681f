// Every row's bins computed on the executors for the drift searches of the
// Spark datasets (segment_search_spark_support.cpp): each partition's rows
// (the side and each binned column, as the plan reads them) are read in
// Arrow batches by native code, and each batch's bins leave as one binary
// value: the packed words a level's count reads (four 16-bit values to a
// 64-bit word), word by word. The persisted bins are then a few rows of
// bytes, stored and read back by the levels without a conversion per row.
#pragma once

#include "host/host.h"

#include <string>
#include <vector>

namespace zq::spark_row_bins {

// The values a level's count reads packed four to a 64-bit word, 16 bits
// each from the lowest: kNoValue stands for a value out of 0..kNoValue - 1
// (a missing one included), read back as -1.
constexpr int64_t kPackedValues = 4, kPackedBits = 16, kNoValue = (1 << kPackedBits) - 1;
inline int64_t packed_words(int64_t values) { return (values + kPackedValues - 1) / kPackedValues; }

// How one column's values become its bins.
struct ColumnBins {
    enum Kind : int64_t {
        kBounds = 0,   // numbers: the place among `numbers`, ascending finite bounds (see below)
        kTexts = 1,    // texts: the place among `texts`
        kWholes = 2,   // whole numbers (read as 64-bit): the place among `wholes`
        kNumbers = 3,  // numbers (read as doubles, -0.0 as 0.0): the place among `numbers`
    };
    int64_t kind = kBounds;
    int64_t missing = 0;   // the bin of a missing value (null; NaN for numbers)
    int64_t unlisted = 0;  // a listed kind's bin of a value not listed (kNoValue: none)
    int64_t last = 0;      // kBounds: the bin of a value above every bound
    std::vector<double> numbers;
    std::vector<int64_t> wholes;
    std::vector<std::string> texts;
};

// The plan of the executors' pass as bytes: `features` columns before the
// side, the others (the classes) after it.
std::string encoded_plan(const std::vector<ColumnBins> &columns, int64_t features);

// Registers the executors' function "_row_bins" (plan, batches) on m (the
// executors' module, src/_spark_executors.cpp).
void register_row_bins(nb::module_ &m);

// The function itself, as registered.
nb::object row_bins_function();

}  // namespace zq::spark_row_bins
