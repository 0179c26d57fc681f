// The split columns' tables handed from a drift search's node to its
// children (see node_tables_support.h).
#include "core/algorithms/node_tables_support.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <list>

namespace zq::trees {

size_t NodeTables::bytes() const {
    size_t total = 0;
    for (const Column &column : columns)
        if (column.tables) total += column.tables->bytes();
    return total;
}

const kernels::ColumnTables *NodeTables::of(const HeldColumn &x_prepared, const HeldColumn &y_prepared) const {
    for (const Column &column : columns)
        if (column.x_prepared == x_prepared && column.y_prepared == y_prepared) return column.tables.get();
    return nullptr;
}

bool counted_by_table(size_t buckets, int64_t bin_count, int64_t rows) {
    // at most as many cells as the tables of a column of a bucket per value
    // fill (half a megabyte a sample)
    constexpr size_t kMostCells = size_t(1) << 16;
    const size_t cells = buckets * (size_t)std::max<int64_t>(bin_count, 1);
    return cells <= kMostCells && cells <= (size_t)std::max<int64_t>(rows, 0);
}

namespace {

// The children of one split, waiting for their searches: their rows (held:
// a child is known by them), the parent's tables until the first child
// asks, then each child's.
struct HandedSplit {
    nb::object tree, x_masks[2], y_masks[2];
    std::shared_ptr<NodeTables> parent, children[2];
    size_t bytes() const {
        size_t total = parent ? parent->bytes() : 0;
        for (const auto &child : children)
            if (child) total += child->bytes();
        return total;
    }
};

// At most this many splits' tables, within this many bytes: the splits of
// one tree's path from its root, the deepest asked for first (a child that
// the tree does not split leaves its tables to be dropped).
constexpr size_t kHandedSplits = 64;
constexpr size_t kHandedBytes = size_t(16) << 20;

std::list<HandedSplit> &handed() {
    static auto *splits = new std::list<HandedSplit>();
    return *splits;
}

void make_room(size_t more) {
    std::list<HandedSplit> &splits = handed();
    size_t bytes = more;
    for (const HandedSplit &split : splits) bytes += split.bytes();
    // the oldest splits (nearest the roots) dropped first
    while (!splits.empty() && (splits.size() >= kHandedSplits || bytes > kHandedBytes)) {
        bytes -= splits.front().bytes();
        splits.pop_front();
    }
}

// The listed rows of a flag array over `rows` rows; false for another array.
bool listed_flags(nb::handle mask, int64_t rows, std::vector<int64_t> &listed) {
    FlagArray flags;
    if (!nb::try_cast(mask, flags) || (int64_t)flags.shape(0) != rows) return false;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(flags.data());
    nb::gil_scoped_release unlocked;
    listed = kernels::kept_rows(data, rows);
    return true;
}

}  // namespace

std::shared_ptr<NodeTables> handed_node_tables(nb::handle tree, nb::handle x_mask, nb::handle y_mask,
                                               nb::handle x_bins, nb::handle y_bins,
                                               const kernels::NodeRowLists &listed, int64_t x_all, int64_t y_all) {
    std::list<HandedSplit> &splits = handed();
    int side = -1;
    auto split = std::find_if(splits.begin(), splits.end(), [&](const HandedSplit &held) {
        if (!held.tree.is(tree)) return false;
        for (int s = 0; s < 2; ++s)
            if (held.x_masks[s].is(x_mask) && held.y_masks[s].is(y_mask)) side = s;
        return side >= 0;
    });
    if (split == splits.end()) return nullptr;
    // taken out of the list while the interpreter's lock is released
    HandedSplit taken = std::move(*split);
    splits.erase(split);
    const int other = 1 - side;
    if (!taken.parent) {
        // the sibling worked them out
        std::shared_ptr<NodeTables> own = std::move(taken.children[side]);
        if (own && (!own->x_bins_object.is(x_bins) || !own->y_bins_object.is(y_bins))) return nullptr;
        return own;
    }
    std::shared_ptr<NodeTables> parent = std::move(taken.parent);
    if (!parent->x_bins_object.is(x_bins) || !parent->y_bins_object.is(y_bins)) return nullptr;
    // the sibling's rows; the two children must hold every row of the parent
    // between them (a split whose missing values go to neither side does not)
    std::vector<int64_t> x_other, y_other;
    if (!listed_flags(taken.x_masks[other], x_all, x_other) || !listed_flags(taken.y_masks[other], y_all, y_other) ||
        listed.x_count + (int64_t)x_other.size() != parent->x_count ||
        listed.y_count + (int64_t)y_other.size() != parent->y_count)
        return nullptr;
    const kernels::NodeRowLists sibling{x_other.data(), y_other.data(), (int64_t)x_other.size(),
                                        (int64_t)y_other.size()};
    // the smaller side counted, the larger one the parent's less it
    const bool own_smaller = listed.x_count + listed.y_count <= sibling.x_count + sibling.y_count;
    const kernels::NodeRowLists &counted = own_smaller ? listed : sibling;
    std::shared_ptr<NodeTables> sides[2];
    for (auto &made : sides) {
        made = std::make_shared<NodeTables>();
        made->x_bins_object = parent->x_bins_object;
        made->y_bins_object = parent->y_bins_object;
        made->x_bins = parent->x_bins;
        made->y_bins = parent->y_bins;
        made->bin_count = parent->bin_count;
        made->columns = parent->columns;
    }
    NodeTables &small = *sides[own_smaller ? side : other], &large = *sides[own_smaller ? other : side];
    small.x_count = counted.x_count, small.y_count = counted.y_count;
    large.x_count = parent->x_count - counted.x_count, large.y_count = parent->y_count - counted.y_count;
    {
        nb::gil_scoped_release unlocked;
        kernels::parallel_for(parent->columns.size(), [&](size_t index) {
            const NodeTables::Column &column = parent->columns[index];
            if (!column.tables) return;
            auto part = std::make_shared<kernels::ColumnTables>(
                kernels::listed_column_tables(counted, column.x_codes, column.y_codes, column.buckets, parent->x_bins,
                                              parent->y_bins, parent->bin_count, column.x_values));
            large.columns[index].tables =
                std::make_shared<kernels::ColumnTables>(kernels::table_difference(*column.tables, *part));
            small.columns[index].tables = std::move(part);
        });
    }
    parent.reset();
    // the sibling's tables wait for its search
    if (sides[other]->bytes() > kHandedBytes / 2) return std::move(sides[side]);
    make_room(sides[other]->bytes());
    taken.children[other] = std::move(sides[other]);
    handed().push_back(std::move(taken));
    return std::move(sides[side]);
}

void hand_node_tables(nb::handle tree, nb::handle x_mask, nb::handle y_mask, std::shared_ptr<NodeTables> tables) {
    // a node's tables of more than half the bytes handed are counted anew
    if (!tables || tables->columns.empty() || tables->bytes() > kHandedBytes / 2) return;
    nb::object kept = nb::getattr(tree, "_split_children", nb::none());
    if (!nb::isinstance<nb::tuple>(kept) || py_len(kept) != 8) return;
    if (!kept[0].is(x_mask) || !kept[1].is(y_mask)) return;
    make_room(tables->bytes());
    HandedSplit split;
    split.tree = nb::borrow(tree);
    split.x_masks[0] = kept[4], split.y_masks[0] = kept[5];
    split.x_masks[1] = kept[6], split.y_masks[1] = kept[7];
    split.parent = std::move(tables);
    handed().push_back(std::move(split));
}

void forget_node_tables() { handed().clear(); }

}  // namespace zq::trees
