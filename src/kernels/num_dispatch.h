// Typed access to a strided numeric buffer: one element read, and a call of a
// generic body with a value of the buffer's element type.
// Pure C++: no interpreter headers.
#pragma once

#include "kernels/num_view.h"

#include <cstdint>

namespace zq {
namespace kernels {

// Element `i` of `v`, read as its element type `T`.
template <class T>
inline T item(const NumView &v, int64_t i) {
    return static_cast<const T *>(v.data)[i * v.stride];
}

// Calls `f` with a value of the element type named by `kind`, so the body can
// recover the type with decltype.
template <class F>
auto dispatch_kind(NumKind kind, F &&f) {
    switch (kind) {
        case NumKind::I8: return f(int8_t{});
        case NumKind::I16: return f(int16_t{});
        case NumKind::I32: return f(int32_t{});
        case NumKind::I64: return f(int64_t{});
        case NumKind::U8: return f(uint8_t{});
        case NumKind::U16: return f(uint16_t{});
        case NumKind::U32: return f(uint32_t{});
        case NumKind::U64: return f(uint64_t{});
        case NumKind::F32: return f(float{});
        case NumKind::F64: return f(double{});
        case NumKind::Bool: return f(bool{});
    }
    return f(double{});
}

}  // namespace kernels
}  // namespace zq
