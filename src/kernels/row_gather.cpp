// Rows of a table gathered in a given order.
#include "kernels/row_gather.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <cstring>

namespace zq {
namespace kernels {

namespace {

// How many items ahead the gather asks for the item it will read: a split
// reads its rows in random order, and each read would otherwise wait for the
// memory.
constexpr size_t kReadAhead = 32;

// The fewest rows of one column a thread gathers as a part of its own.
constexpr size_t kMinRange = 16384;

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

// Every item of a column in turn (a part taken whole).
template <class Item>
void copy_column(const ItemColumn &column, size_t count, char *out) {
    if (column.step == (int64_t)sizeof(Item)) {
        std::memcpy(out, column.data, count * sizeof(Item));
        return;
    }
    const char *source = column.data;
    for (size_t i = 0; i < count; ++i, source += column.step, out += sizeof(Item)) std::memcpy(out, source, sizeof(Item));
}

template <class Item>
void gather_parts(const GatherPart *parts, size_t part_count, size_t c, char *out) {
    for (size_t p = 0; p < part_count; ++p) {
        const GatherPart &part = parts[p];
        if (part.count == 0) continue;
        if (part.order)
            gather_column<Item>(part.columns[c], part.order, part.count, out);
        else
            copy_column<Item>(part.columns[c], part.count, out);
        out += part.count * sizeof(Item);
    }
}

// Calls visit with a value of the unsigned item type of `width` bytes (1, 2,
// 4 or 8); false for any other width.
template <class Visit>
bool with_item_width(size_t width, Visit visit) {
    switch (width) {
        case 1: visit(uint8_t{}); return true;
        case 2: visit(uint16_t{}); return true;
        case 4: visit(uint32_t{}); return true;
        case 8: visit(uint64_t{}); return true;
        default: return false;
    }
}

}  // namespace

bool gather_stacked(const GatherPart *parts, size_t part_count, size_t column_count, size_t width, char *out,
                    unsigned threads) {
    size_t total = 0;
    for (size_t p = 0; p < part_count; ++p) {
        const GatherPart &part = parts[p];
        if (part.order) {
            for (size_t i = 0; i < part.count; ++i)
                if (part.order[i] < 0 || (uint64_t)part.order[i] >= part.rows) return false;
        } else if (part.count != part.rows) {
            return false;
        }
        total += part.count;
    }
    void (*gather)(const GatherPart *, size_t, size_t, char *) = nullptr;
    if (!with_item_width(width, [&](auto item) { gather = &gather_parts<decltype(item)>; })) return false;
    if (total == 0) return true;
    parallel_for(
        column_count, [&](size_t c) { gather(parts, part_count, c, out + c * total * width); }, threads);
    return true;
}

bool gather_rows(const ItemColumn *columns, size_t column_count, size_t rows, size_t width, const int64_t *order,
                 size_t count, char *out, unsigned threads) {
    for (size_t i = 0; i < count; ++i)
        if (order[i] < 0 || (uint64_t)order[i] >= rows) return false;
    void (*gather)(const ItemColumn &, const int64_t *, size_t, char *) = nullptr;
    if (!with_item_width(width, [&](auto item) { gather = &gather_column<decltype(item)>; })) return false;
    if (count == 0 || column_count == 0) return true;
    // fewer columns than threads (a target, a protected column): each column
    // is cut into row ranges, so that every thread has a part to gather
    size_t ranges = 1;
    if (threads > column_count)
        ranges = std::max<size_t>(1, std::min<size_t>((threads + column_count - 1) / column_count, count / kMinRange));
    parallel_for(
        column_count * ranges,
        [&](size_t part) {
            const size_t c = part / ranges, range = part % ranges;
            const size_t begin = count * range / ranges, end = count * (range + 1) / ranges;
            gather(columns[c], order + begin, end - begin, out + (c * count + begin) * width);
        },
        threads);
    return true;
}

}  // namespace kernels
}  // namespace zq
