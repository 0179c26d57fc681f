// The row gather of the dataset splits: every width, orders shorter and
// longer than the distance the gather reads ahead, strided columns, columns
// fewer than the threads and cut into row ranges, positions
// outside the rows, and the same result on one thread and on several.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "check.h"
#include "kernels/row_gather.h"

using namespace zq::kernels;

namespace {

// `columns` columns of `rows` items of type Item, item r of column c holding
// c * 1000 + r (wrapped to the type), laid out column after column with
// `spacing` items between consecutive rows.
template <class Item>
std::vector<Item> table(size_t rows, size_t columns, size_t spacing) {
    std::vector<Item> items(rows * columns * spacing);
    for (size_t c = 0; c < columns; ++c)
        for (size_t r = 0; r < rows; ++r) items[(c * rows + r) * spacing] = static_cast<Item>(c * 1000 + r);
    return items;
}

template <class Item>
bool gathers_in_order(size_t rows, size_t columns, size_t spacing, const std::vector<int64_t> &order,
                      unsigned threads) {
    const std::vector<Item> items = table<Item>(rows, columns, spacing);
    std::vector<ItemColumn> views(columns);
    for (size_t c = 0; c < columns; ++c) {
        views[c].data = reinterpret_cast<const char *>(&items[c * rows * spacing]);
        views[c].step = static_cast<int64_t>(spacing * sizeof(Item));
    }
    std::vector<Item> out(order.size() * columns);
    if (!gather_rows(views.data(), columns, rows, sizeof(Item), order.data(), order.size(),
                     reinterpret_cast<char *>(out.data()), threads))
        return false;
    for (size_t c = 0; c < columns; ++c)
        for (size_t i = 0; i < order.size(); ++i)
            if (out[c * order.size() + i] != static_cast<Item>(c * 1000 + static_cast<size_t>(order[i]))) return false;
    return true;
}

std::vector<int64_t> shuffled(size_t count, size_t rows, unsigned seed) {
    std::vector<int64_t> order(rows);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    order.resize(count);
    return order;
}

}  // namespace

TEST(row_gather_takes_every_width_in_the_order_given) {
    for (size_t count : {0u, 1u, 31u, 32u, 33u, 500u}) {
        const std::vector<int64_t> order = shuffled(count, 600, static_cast<unsigned>(count));
        for (unsigned threads : {1u, 4u}) {
            CHECK(gathers_in_order<uint8_t>(600, 3, 1, order, threads));
            CHECK(gathers_in_order<uint16_t>(600, 3, 1, order, threads));
            CHECK(gathers_in_order<uint32_t>(600, 5, 1, order, threads));
            CHECK(gathers_in_order<uint64_t>(600, 7, 1, order, threads));
            CHECK(gathers_in_order<uint64_t>(600, 2, 3, order, threads));  // strided columns
        }
    }
    // fewer columns than threads: each long column is cut into row ranges
    const std::vector<int64_t> long_order = shuffled(70001, 70001, 3);
    for (unsigned threads : {1u, 3u, 8u}) {
        CHECK(gathers_in_order<uint64_t>(70001, 1, 1, long_order, threads));
        CHECK(gathers_in_order<uint8_t>(70001, 2, 1, long_order, threads));
        CHECK(gathers_in_order<uint32_t>(70001, 1, 2, long_order, threads));  // strided
    }
    // a row may be taken more than once, and rows may be left out
    CHECK(gathers_in_order<uint64_t>(50, 2, 1, std::vector<int64_t>(70, 49), 1));
}

TEST(row_gather_refuses_positions_outside_the_rows) {
    std::vector<int64_t> order = shuffled(40, 40, 7);
    order[35] = 40;
    CHECK(!gathers_in_order<uint64_t>(40, 2, 1, order, 1));
    order[35] = -1;
    CHECK(!gathers_in_order<uint64_t>(40, 2, 1, order, 1));
    const std::vector<uint64_t> items = table<uint64_t>(4, 1, 1);
    ItemColumn column{reinterpret_cast<const char *>(items.data()), 8};
    const int64_t one[1] = {0};
    uint64_t out[1] = {0};
    CHECK(!gather_rows(&column, 1, 4, 3, one, 1, reinterpret_cast<char *>(out), 1));  // no such width
}

TEST(stacked_gather_joins_parts_taken_at_positions_and_whole) {
    // three parts of two columns: the first read at positions, the others whole
    const std::vector<uint64_t> first = table<uint64_t>(50, 2, 1), second = table<uint64_t>(7, 2, 2);
    const std::vector<uint64_t> third = table<uint64_t>(3, 2, 1);
    auto columns_of = [](const std::vector<uint64_t> &items, size_t rows, size_t spacing) {
        std::vector<ItemColumn> views(2);
        for (size_t c = 0; c < 2; ++c)
            views[c] = ItemColumn{reinterpret_cast<const char *>(&items[c * rows * spacing]), (int64_t)(spacing * 8)};
        return views;
    };
    std::vector<ItemColumn> a = columns_of(first, 50, 1), b = columns_of(second, 7, 2), c = columns_of(third, 3, 1);
    const std::vector<int64_t> order = shuffled(40, 50, 3);
    for (unsigned threads : {1u, 3u}) {
        GatherPart parts[4] = {{a.data(), 50, order.data(), order.size()}, {b.data(), 7, nullptr, 7},
                               {c.data(), 0, nullptr, 0}, {c.data(), 3, nullptr, 3}};
        const size_t total = 40 + 7 + 3;
        std::vector<uint64_t> out(total * 2);
        CHECK(gather_stacked(parts, 4, 2, 8, reinterpret_cast<char *>(out.data()), threads));
        bool same = true;
        for (size_t column = 0; column < 2; ++column)
            for (size_t i = 0; i < total; ++i) {
                uint64_t row = i < 40 ? (uint64_t)order[i] : i < 47 ? i - 40 : i - 47;
                same = same && out[column * total + i] == column * 1000 + row;
            }
        CHECK(same);
        // a position outside its part, and a whole part of another length, are refused
        GatherPart outside[2] = {{a.data(), 50, order.data(), order.size()}, {b.data(), 7, order.data(), order.size()}};
        CHECK(!gather_stacked(outside, 2, 2, 8, reinterpret_cast<char *>(out.data()), threads));
        GatherPart uneven[1] = {{b.data(), 7, nullptr, 6}};
        CHECK(!gather_stacked(uneven, 1, 2, 8, reinterpret_cast<char *>(out.data()), threads));
    }
}
