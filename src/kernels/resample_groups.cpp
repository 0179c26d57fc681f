#include "kernels/resample_groups.h"

namespace zq {
namespace kernels {

SegmentGroups segment_groups(const uint8_t *mask, const uint8_t *group_bits, size_t count) {
    SegmentGroups result;
    size_t selected = 0;
    for (size_t row = 0; row < count; ++row) selected += mask[row] != 0;
    result.rows.reserve(selected);
    int64_t local = 0;
    for (size_t row = 0; row < count; ++row) {
        if (!mask[row]) continue;
        result.rows.push_back(static_cast<int64_t>(row));
        uint8_t bits = group_bits[row];
        for (int group = 0; group < 4; ++group)
            if (bits & (1u << group)) result.groups[group].push_back(local);
        ++local;
    }
    return result;
}

}  // namespace kernels
}  // namespace zq
