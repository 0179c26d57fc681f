/*
 * Sorts rows into four groups by privilege and outcome and collects the members of each group
 * among the rows a mask selects. One function turns labels and group values into a byte of group
 * bits per row; the other reads such bytes and builds index lists. Those lists refer to positions
 * among the selected rows, not to the original rows, so they must be used together with the row
 * list returned beside them.
 */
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
    // `end` is the next free slot. With mask {1, 0, 1, 0}, row 1 is written to slot 1 and
    // overwritten by row 2, and row 3 lands in slot 2. That spare slot is why the buffer holds one
    // more than `selected`; the resize below cuts it off.
    size_t end = 0;
    for (size_t row = 0; row < count; ++row) {
        result.rows[end] = static_cast<int64_t>(row);
        end += mask[row] != 0;
    }
    result.rows.resize(selected);
    size_t ends[4] = {0, 0, 0, 0};
    // One spare slot again: once a group has taken every selected row so far, the next write would
    // go one past `selected` entries.
    for (auto &group : result.groups) group.resize(selected + 1);
    for (size_t local = 0; local < selected; ++local) {
        const uint8_t bits = group_bits[result.rows[local]];
        for (int group = 0; group < 4; ++group) {
            result.groups[group][ends[group]] = static_cast<int64_t>(local);
            // Bit g decides membership of group g, so a row can join several groups or none: bits
            // 5 add it to groups 0 and 2.
            ends[group] += (bits >> group) & 1u;
        }
    }
    for (int group = 0; group < 4; ++group) result.groups[group].resize(ends[group]);
    return result;
}

template <class Label, class Group>
void outcome_group_bits(const Label *labels, int64_t label_step, Label positive, Label negative, const Group *groups,
                        int64_t group_step, const std::vector<Group> &unprivileged, const std::vector<Group> &privileged,
                        size_t count, uint8_t *bits) {
    // A linear search by ==, so a NaN group value matches no list, not even one that contains NaN.
    auto among = [](Group value, const std::vector<Group> &values) {
        for (Group each : values)
            if (value == each) return true;
        return false;
    };
    for (size_t row = 0; row < count; ++row) {
        // Steps count elements, not bytes. The cast keeps the product signed, so a negative step
        // walks backwards from the pointer.
        Label label = labels[(int64_t)row * label_step];
        Group group = groups[(int64_t)row * group_step];
        bool is_unprivileged = among(group, unprivileged), is_privileged = among(group, privileged);
        bool is_positive = label == positive, is_negative = label == negative;
        // A label equal to neither outcome, or a group value in neither list, leaves the byte 0. A
        // value in both lists sets the bits of both sides.
        bits[row] = (uint8_t)((is_unprivileged && is_positive ? UNPRIVILEGED_POSITIVE : 0) |
                              (is_privileged && is_positive ? PRIVILEGED_POSITIVE : 0) |
                              (is_unprivileged && is_negative ? UNPRIVILEGED_NEGATIVE : 0) |
                              (is_privileged && is_negative ? PRIVILEGED_NEGATIVE : 0));
    }
}

// The template body is visible only in this source file, so callers elsewhere link against these
// four instantiations. Another label or group type needs its own line here.
template void outcome_group_bits<int64_t, int64_t>(const int64_t *, int64_t, int64_t, int64_t, const int64_t *, int64_t,
                                                   const std::vector<int64_t> &, const std::vector<int64_t> &, size_t,
                                                   uint8_t *);
template void outcome_group_bits<int64_t, double>(const int64_t *, int64_t, int64_t, int64_t, const double *, int64_t,
                                                  const std::vector<double> &, const std::vector<double> &, size_t,
                                                  uint8_t *);
template void outcome_group_bits<double, int64_t>(const double *, int64_t, double, double, const int64_t *, int64_t,
                                                  const std::vector<int64_t> &, const std::vector<int64_t> &, size_t,
                                                  uint8_t *);
template void outcome_group_bits<double, double>(const double *, int64_t, double, double, const double *, int64_t,
                                                 const std::vector<double> &, const std::vector<double> &, size_t,
                                                 uint8_t *);

}  // namespace kernels
}  // namespace zq
