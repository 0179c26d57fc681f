// A one-dimensional strided numeric buffer of any of NumPy's fixed-width
// numeric kinds, and the parts a kernel cuts one into for its threads.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

enum class NumKind { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Bool };

// A one-dimensional strided numeric buffer.
struct NumView {
    const void *data = nullptr;
    int64_t size = 0;
    int64_t stride = 1;  // in elements
    NumKind kind = NumKind::F64;
};

inline bool is_integer_kind(NumKind k) { return k != NumKind::F32 && k != NumKind::F64 && k != NumKind::Bool; }

// The width in bytes of one element of the kind.
inline size_t kind_width(NumKind k) {
    switch (k) {
        case NumKind::I8: case NumKind::U8: case NumKind::Bool: return 1;
        case NumKind::I16: case NumKind::U16: return 2;
        case NumKind::I32: case NumKind::U32: case NumKind::F32: return 4;
        default: return 8;
    }
}

// The parts a kernel cuts a view into for its threads (kernels/parallel.h):
// in order, one per thread the limit allows, each at least 2^17 values long
// unless the view is shorter (then it is the one part).
std::vector<NumView> view_parts(const NumView &v);

}  // namespace kernels
}  // namespace zq
