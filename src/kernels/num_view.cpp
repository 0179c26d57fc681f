// The parts of a numeric view: see num_view.h.
#include "kernels/num_view.h"
#include "kernels/parallel.h"

#include <algorithm>

namespace zq {
namespace kernels {

namespace {

// Large buffers are cut into parts that separate threads go through, one part
// per thread the limit allows; each part's result is combined afterwards, so
// the outcome does not depend on the number of parts or of threads.
constexpr int64_t PART_MIN = int64_t(1) << 17;

size_t part_count(int64_t n) {
    size_t parts = static_cast<size_t>(n / PART_MIN);
    return std::max<size_t>(1, std::min<size_t>(parts, thread_limit()));
}

}  // namespace

std::vector<NumView> view_parts(const NumView &v) {
    const size_t parts = part_count(v.size);
    std::vector<NumView> out;
    const int64_t step = (v.size + static_cast<int64_t>(parts) - 1) / static_cast<int64_t>(parts);
    const int64_t width = static_cast<int64_t>(kind_width(v.kind));
    for (int64_t begin = 0; begin < v.size; begin += step) {
        NumView part = v;
        part.data = static_cast<const char *>(v.data) + begin * v.stride * width;
        part.size = std::min(step, v.size - begin);
        out.push_back(part);
    }
    return out;
}

}  // namespace kernels
}  // namespace zq
