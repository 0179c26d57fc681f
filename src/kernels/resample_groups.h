// The four outcome groups of the rows of one segment, as positions within the
// segment's rows (the order of the rows), for the resampling repair.
//
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

// Group bits of a row: 1 unprivileged positive, 2 privileged positive,
// 4 unprivileged negative, 8 privileged negative (a row may carry several).
enum ResampleGroup : uint8_t { UNPRIVILEGED_POSITIVE = 1, PRIVILEGED_POSITIVE = 2, UNPRIVILEGED_NEGATIVE = 4, PRIVILEGED_NEGATIVE = 8 };

// One pass over all rows: the rows the mask selects (their positions in the
// whole split) and, per group, the positions within the selected rows.
struct SegmentGroups {
    std::vector<int64_t> rows;
    std::vector<int64_t> groups[4];
};

SegmentGroups segment_groups(const uint8_t *mask, const uint8_t *group_bits, size_t count);

// Each row's group bits from its label and its protected value (strided
// buffers, steps in items): positive / negative when the label equals
// `positive` / `negative`, unprivileged / privileged when the protected value
// equals one of `unprivileged` / `privileged`.
template <class Label, class Group>
void outcome_group_bits(const Label *labels, int64_t label_step, Label positive, Label negative, const Group *groups,
                        int64_t group_step, const std::vector<Group> &unprivileged, const std::vector<Group> &privileged,
                        size_t count, uint8_t *bits);
// Made for int64_t and double labels and protected values (resample_groups.cpp).

}  // namespace kernels
}  // namespace zq
