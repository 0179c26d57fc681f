// The prepared columns of the native split search (split_search_support.cpp):
// each column of a tree's x and y as the search reads it, kept per tree or,
// for the trees of an open SharedTreeInputs, per search; and what the rows of
// a chosen split's children are read from (child_rows_support.cpp).
#pragma once

#include "core/algorithms/kept_node_counts_support.h"
#include "host/host.h"

#include <nanobind/ndarray.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zq::trees {

using FlagArray = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ValueArray = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OrderArray = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeArray = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// One column of x or y as the native search reads it.
struct PreparedColumn {
    bool categorical = false;
    // continuous: the values as float64 and their ascending order (None until
    // the search sorts the column)
    nb::object values{}, order{};
    bool object_values = false;  // the column holds Python objects: split bounds are floats
    // `values` is the frame's float64 buffer of the column, which the array
    // holds as float64 or as Python floats
    bool frame_floats = false;
    // the dtype kind of the column ('f', 'i', 'u' or 'O'), and for objects
    // whether every one is a float (or missing), which NumPy adds as doubles
    char kind = 0;
    bool float_objects = false;
    // categorical: the code of each row among `categories`, the distinct
    // values in the interpreter's ascending order (-1: a value x lacks)
    nb::object codes{}, categories{};
    // whether the prepared form answers a split's comparison as the values
    // do (unknown until a child's rows are asked for): see comparable_column
    std::optional<bool> answers_comparisons;
    // continuous, of a comparison column: the buckets of the x column's and
    // this column's values together (see kernels::BucketedColumn), made the
    // first time a drift search asks
    struct Buckets {
        std::vector<int32_t> x_codes, y_codes;
        std::vector<double> edges;
        bool exact = false;
    };
    std::shared_ptr<Buckets> buckets;
};
using HeldColumn = std::shared_ptr<PreparedColumn>;

// Per tree: each column of x sorted or factorised once, each column of y
// read once, kept while the tree (and its present x and y) lives; a null
// column is one whose values do not allow the native search.
struct KeptNodeCounts;  // a node's counts of a drift search (split_search_support.cpp)
struct PreparedColumns {
    using Key = std::pair<Py_ssize_t, bool>;  // (position, categorical)
    nb::object x, y;
    std::map<Key, HeldColumn> x_columns, y_columns;
    // the largest nodes the drift searches of the present score bins counted
    KeptNodes<KeptNodeCounts> kept_nodes{};
};

// The prepared columns of the tree's present x, if any were prepared.
std::shared_ptr<PreparedColumns> known_columns_of(nb::handle tree);

// Whether the prepared form of the column at `position` of `values` (the
// tree's x or y) answers a split's comparison row by row as the values do
// (kept on the prepared form once answered).
bool comparable_column(PreparedColumn &prepared, nb::handle values, Py_ssize_t position);

constexpr double kExactIntegers = 9007199254740992.0;  // 2**53

// Whether an array of `dtype` holds a frame's float64 column as the frame's
// own numbers: as float64 or as Python floats among objects.
inline bool float64_or_objects(nb::handle dtype) {
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    return kind == "O" || (kind == "f" && nb::cast<int>(dtype.attr("itemsize")) == 8);
}

}  // namespace zq::trees
