// The split columns' tables of a drift search's node (each column's rows by
// bucket or category and by score bin, of both samples), handed from a node
// to the children the tree makes of its split: the first child searched
// counts the smaller child's tables over its rows and takes the larger
// child's as the parent's less the smaller's (integer counts, so exactly
// those a count over its rows gives), and the sibling then reads its own
// tables rather than counting them.
#pragma once

#include "core/algorithms/prepared_columns_support.h"
#include "host/host.h"
#include "kernels/drift_split_bins.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zq::trees {

// The tables of one node: its numbers of base and comparison rows, the score
// bins they were counted over (held, so that no other array takes their
// address) and, for each split column counted by table, its prepared forms
// (held: a column is known by them) with the buffers its tables were
// counted from.
struct NodeTables {
    nb::object x_bins_object, y_bins_object;
    const int32_t *x_bins = nullptr, *y_bins = nullptr;
    int64_t bin_count = 0, x_count = 0, y_count = 0;
    struct Column {
        HeldColumn x_prepared, y_prepared;
        const int32_t *x_codes = nullptr, *y_codes = nullptr;
        const double *x_values = nullptr;  // a continuous column of a bucket per value (its bits kept)
        size_t buckets = 0;
        std::shared_ptr<const kernels::ColumnTables> tables;
    };
    std::vector<Column> columns;
    size_t bytes() const;
    // the tables of the column of these prepared forms, or null
    const kernels::ColumnTables *of(const HeldColumn &x_prepared, const HeldColumn &y_prepared) const;
};

// Whether a split column of `buckets` buckets or categories is counted by
// table at a node of `rows` rows of both samples over `bin_count` bins: its
// tables hold no more cells than the node holds rows.
bool counted_by_table(size_t buckets, int64_t bin_count, int64_t rows);

// The tables handed to the node of `tree` of these rows (`x_mask`, `y_mask`,
// listed in `listed`, of `x_all` and `y_all` rows in all), over the score bins `x_bins`, `y_bins`; null where
// none were. The first child of a split to ask counts its sibling's or its
// own tables (the smaller side's) and leaves the sibling's for it.
std::shared_ptr<NodeTables> handed_node_tables(nb::handle tree, nb::handle x_mask, nb::handle y_mask,
                                               nb::handle x_bins, nb::handle y_bins,
                                               const kernels::NodeRowLists &listed, int64_t x_all, int64_t y_all);

// Hands the tables of the node of `tree` of these rows to the children of
// the split the search chose there (the rows it handed the tree, see
// keep_split_children).
void hand_node_tables(nb::handle tree, nb::handle x_mask, nb::handle y_mask, std::shared_ptr<NodeTables> tables);

// Drops every handed table (the trees of a score feature are grown).
void forget_node_tables();

}  // namespace zq::trees
