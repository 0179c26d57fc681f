// Rows of a table gathered in a given order.
#include "kernels/row_gather.h"
#include "kernels/parallel.h"

#include <cstring>

namespace zq {
namespace kernels {

namespace {

// How many items ahead the gather asks for the item it will read: a split
// reads its rows in random order, and each read would otherwise wait for the
// memory.
constexpr size_t kReadAhead = 32;

template <class Item>
void gather_column(const ItemColumn &column, const int64_t *order, size_t count, char *out) {
    const char *base = column.data;
    const int64_t step = column.step;
    char *target = out;
    size_t i = 0;
    for (; i + kReadAhead < count; ++i, target += sizeof(Item)) {
        __builtin_prefetch(base + order[i + kReadAhead] * step);
        std::memcpy(target, base + order[i] * step, sizeof(Item));
    }
    for (; i < count; ++i, target += sizeof(Item)) std::memcpy(target, base + order[i] * step, sizeof(Item));
}

}  // namespace

bool gather_rows(const ItemColumn *columns, size_t column_count, size_t rows, size_t width, const int64_t *order,
                 size_t count, char *out, unsigned threads) {
    for (size_t i = 0; i < count; ++i)
        if (order[i] < 0 || (uint64_t)order[i] >= rows) return false;
    void (*gather)(const ItemColumn &, const int64_t *, size_t, char *) = nullptr;
    switch (width) {
        case 1: gather = &gather_column<uint8_t>; break;
        case 2: gather = &gather_column<uint16_t>; break;
        case 4: gather = &gather_column<uint32_t>; break;
        case 8: gather = &gather_column<uint64_t>; break;
        default: return false;
    }
    if (count == 0) return true;
    parallel_for(
        column_count, [&](size_t c) { gather(columns[c], order, count, out + c * count * width); }, threads);
    return true;
}

}  // namespace kernels
}  // namespace zq
