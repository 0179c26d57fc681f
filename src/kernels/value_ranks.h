// The ranks of numbers among their few distinct values, found by hash.
// Pure C++: no interpreter headers.
#pragma once

#include <cstdint>

namespace zq {
namespace kernels {

// The rank of each value of `first` and of `second` (float64, no NaN) among
// the distinct values of both, -0.0 and 0.0 one value, as
// numpy.searchsorted(numpy.unique(pooled), pooled) gives it for the pooled
// values; their number in `count`. False, with nothing written to the
// codes, where they hold more than `most` distinct values. The rows are
// read in parts over the worker threads.
bool distinct_value_ranks(const double *first, int64_t first_rows, const double *second, int64_t second_rows,
                          int64_t most, int32_t *first_codes, int32_t *second_codes, int64_t &count);

}  // namespace kernels
}  // namespace zq
