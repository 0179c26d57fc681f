#include "kernels/resample_groups.h"

namespace zq {
namespace kernels {

SegmentGroups segment_groups(const uint8_t *mask, const uint8_t *group_bits, size_t count) {
    SegmentGroups result;
    size_t selected = 0;
    for (size_t row = 0; row < count; ++row) selected += mask[row] != 0;
    // written without branches on the mask and the bits: every row is
    // written, and only a selected one moves the end forward
    result.rows.resize(selected + 1);
    size_t end = 0;
    for (size_t row = 0; row < count; ++row) {
        result.rows[end] = static_cast<int64_t>(row);
        end += mask[row] != 0;
    }
    result.rows.resize(selected);
    size_t ends[4] = {0, 0, 0, 0};
    for (auto &group : result.groups) group.resize(selected + 1);
    for (size_t local = 0; local < selected; ++local) {
        const uint8_t bits = group_bits[result.rows[local]];
        for (int group = 0; group < 4; ++group) {
            result.groups[group][ends[group]] = static_cast<int64_t>(local);
            ends[group] += (bits >> group) & 1u;
        }
    }
    for (int group = 0; group < 4; ++group) result.groups[group].resize(ends[group]);
    return result;
}

}  // namespace kernels
}  // namespace zq
