// The binned split search of the concept-drift segment tree.
//
// A continuous column's candidates at a node are the upper edges of the
// buckets that hold the node's quantiles (the ladder of the hooks' search,
// read at the resolution of the column's buckets); a categorical column's are
// its categories with base rows at the node. A side is scored against the
// rest of the node, rows whose value is missing among them, as the trees'
// score_split scores it.
#include "core/algorithms/concept_drift_search_support.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/weak_memos_support.h"
#include "kernels/concept_drift_bins.h"
#include "kernels/parallel.h"
#include "kernels/split_search.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>

namespace zq::trees {

namespace {

// buckets of a number: its distinct values where it has at most this many
constexpr int64_t kMostEdges = 1024;
// the largest per-bin table of one column at a node
constexpr int64_t kMostBinCells = int64_t(1) << 20;

using Flags = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Numbers = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Codes64 = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Cells = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// One split column binned on both samples, or not binnable (`usable` false).
struct BinnedColumn {
    bool usable = false, categorical = false, object_values = false, exact = false;
    std::vector<int32_t> x_codes, y_codes;
    int32_t values = 0;
    std::vector<double> edges;  // a number's bucket edges
    nb::object categories;      // a category's values in the interpreter's order
};
using HeldBinned = std::shared_ptr<const BinnedColumn>;

// The bins of the columns of one pair of frames, by column position and kind.
struct FrameBins {
    nb::object y_reference;  // weak reference to the comparison frame
    std::map<std::pair<Py_ssize_t, bool>, HeldBinned> columns;
};

PerFrameRecords<FrameBins> &frame_bins() {
    static auto *records = new PerFrameRecords<FrameBins>();
    return *records;
}

struct SplitColumn {
    Py_ssize_t position = 0, y_position = 0;
    nb::object name;
    bool categorical = false;
};

// What a tree's search reads once: its frames, the columns it splits on.
struct ConceptSearchTree {
    nb::object x_frame, y_frame;
    // the tree's own bins, where its frames are not held unchanged for it
    std::shared_ptr<FrameBins> own_bins;
    bool read = false, usable = false;
    std::vector<SplitColumn> columns;
    std::vector<HeldBinned> binned;  // the bins of each column, once read
};

PerTreeRecords<ConceptSearchTree> &search_trees() {
    static auto *records = new PerTreeRecords<ConceptSearchTree>();
    return *records;
}

// The column at `position` of the tree's x (or y) as its array holds it.
nb::object array_column(nb::handle tree, bool of_x, Py_ssize_t position) {
    return values_column(tree_values(tree, of_x), position);
}

// The rows of the tree's x (or y).
Py_ssize_t row_count(nb::handle tree, bool of_x) { return py_len(tree_values(tree, of_x)); }

// Whether the tree's x and y are values its trees share (is_shared_values).
bool shares_values(nb::handle tree) {
    return is_shared_values(tree_values(tree, true)) && is_shared_values(tree_values(tree, false));
}

void bin_categories(BinnedColumn &binned, nb::handle x_column, nb::handle y_column) {
    nb::object objects = imp("builtins.object");
    nb::object pooled = imp("numpy.concatenate")(nb::make_tuple(imp("numpy.asarray")(x_column, nb::arg("dtype") = objects),
                                                                 imp("numpy.asarray")(y_column, nb::arg("dtype") = objects)));
    nb::object factorized = imp("pandas.factorize")(pooled);
    nb::object codes = imp("numpy.ascontiguousarray")(getitem(factorized, 0), nb::arg("dtype") = imp("numpy.int64"));
    nb::list uniques = list_of(getitem(factorized, 1));
    // the categories in the interpreter's ascending order of their values
    nb::object order = imp("builtins.sorted")(imp("builtins.range")(py_len(uniques)), nb::arg("key") = uniques.attr("__getitem__"));
    std::vector<int32_t> renumber(py_len(uniques), 0);
    nb::list sorted_values;
    int32_t rank = 0;
    for (nb::handle original : order) {
        sorted_values.append(uniques[nb::cast<size_t>(original)]);
        renumber[nb::cast<size_t>(original)] = rank++;
    }
    binned.categories = sorted_values;
    binned.values = rank;
    Codes64 pooled_codes = nb::cast<Codes64>(codes);
    const size_t x_rows = (size_t)py_len(x_column), rows = pooled_codes.shape(0);
    binned.x_codes.resize(x_rows);
    binned.y_codes.resize(rows - x_rows);
    for (size_t row = 0; row < rows; ++row) {
        int64_t code = pooled_codes.data()[row];
        int32_t bin = code < 0 || code >= (int64_t)renumber.size() ? rank : renumber[(size_t)code];
        (row < x_rows ? binned.x_codes[row] : binned.y_codes[row - x_rows]) = bin;
    }
}

// The codes of a categorical column of x and y (not usable where its values
// do not sort: those are left to the hooks).
std::shared_ptr<BinnedColumn> coded_categories(nb::handle tree, Py_ssize_t position, Py_ssize_t y_position) {
    auto binned = std::make_shared<BinnedColumn>();
    binned->categorical = true;
    try {
        bin_categories(*binned, array_column(tree, true, position), array_column(tree, false, y_position));
        binned->usable = true;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
    }
    return binned;
}

// The bins of the tree's split columns: shared by every tree of frames held
// unchanged (see share_unchanged_frame), else the tree's own.
std::shared_ptr<FrameBins> bins_of(nb::handle tree, ConceptSearchTree &search) {
    const bool shared = shares_values(tree);
    std::shared_ptr<FrameBins> bins =
        shared ? frame_bins().find(search.x_frame, nb::int_((intptr_t)search.y_frame.ptr())) : search.own_bins;
    if (!shared && !bins) bins = search.own_bins = std::make_shared<FrameBins>();
    if (shared && (!bins || !bins->y_reference().is(search.y_frame))) {
        FrameBins fresh;
        fresh.y_reference = imp("weakref.ref")(search.y_frame);
        bins = frame_bins().keep(search.x_frame, nb::int_((intptr_t)search.y_frame.ptr()), std::move(fresh));
    }
    return bins;
}

// A number column to bin, and its values on both samples as float64 once read.
struct PendingNumbers {
    const SplitColumn *column = nullptr;
    std::shared_ptr<BinnedColumn> binned;
    nb::object x_values, y_values;
    Numbers x_numbers, y_numbers;
};

// The values of a number column on both samples: the frames' own where they
// hold them as numbers, else the arrays' values as float64.
void read_numbers(nb::handle tree, PendingNumbers &numbers) {
    const SplitColumn &column = *numbers.column;
    std::optional<nb::object> x_frame = concept_frame_numbers(tree, true, column.name);
    std::optional<nb::object> y_frame = x_frame ? concept_frame_numbers(tree, false, column.name) : std::nullopt;
    nb::object as_numbers = imp("numpy.ascontiguousarray"), float64 = imp("numpy.float64");
    if (x_frame && y_frame) {
        numbers.x_values = *x_frame;
        numbers.y_values = *y_frame;
    } else {
        numbers.x_values = as_numbers(array_column(tree, true, column.position), nb::arg("dtype") = float64);
        numbers.y_values = as_numbers(array_column(tree, false, column.y_position), nb::arg("dtype") = float64);
    }
    numbers.x_numbers = nb::cast<Numbers>(numbers.x_values);
    numbers.y_numbers = nb::cast<Numbers>(numbers.y_values);
    // a bound is written as the arrays hold their values
    numbers.binned->object_values = nb::cast<std::string>(values_dtype(tree_values(tree, true)).attr("kind")) == "O";
}

void bucket_numbers(PendingNumbers &numbers) {
    BinnedColumn &binned = *numbers.binned;
    kernels::concept_bucket_samples(numbers.x_numbers.data(), (int64_t)numbers.x_numbers.shape(0),
                                    numbers.y_numbers.data(), (int64_t)numbers.y_numbers.shape(0), kMostEdges, binned.edges,
                                    binned.exact, binned.x_codes, binned.y_codes);
    binned.values = (int32_t)binned.edges.size() + 1;
    binned.usable = true;
}

// The bins of the split columns not binned yet, made on first use: the
// numbers are bucketed a few columns at a time over the cores without the
// interpreter lock (as many as there are threads, so the values read at
// once stay few), the categories coded one after the other.
void bin_columns(nb::handle tree, ConceptSearchTree &search) {
    std::shared_ptr<FrameBins> bins;
    std::vector<PendingNumbers> pending;
    for (size_t index = 0; index < search.columns.size(); ++index) {
        if (search.binned[index]) continue;
        if (!bins) bins = bins_of(tree, search);
        const SplitColumn &column = search.columns[index];
        auto key = std::make_pair(column.position, column.categorical);
        auto known = bins->columns.find(key);
        if (known != bins->columns.end()) {
            search.binned[index] = known->second;
            continue;
        }
        std::shared_ptr<BinnedColumn> binned;
        if (column.categorical) {
            binned = coded_categories(tree, column.position, column.y_position);
        } else {
            binned = std::make_shared<BinnedColumn>();
            PendingNumbers numbers;
            numbers.column = &column;
            numbers.binned = binned;
            pending.push_back(std::move(numbers));
        }
        bins->columns[key] = binned;
        search.binned[index] = binned;
    }
    const size_t batch = std::max<size_t>(1, kernels::thread_limit());
    for (size_t from = 0; from < pending.size(); from += batch) {
        std::vector<PendingNumbers *> read;
        for (size_t k = from; k < std::min(pending.size(), from + batch); ++k) {
            try {
                read_numbers(tree, pending[k]);
                read.push_back(&pending[k]);
            } catch (nb::python_error &error) {
                // values that do not convert are left to the hooks
                if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
            }
        }
        {
            nb::gil_scoped_release unlocked;
            kernels::parallel_for(read.size(), [&](size_t k) { bucket_numbers(*read[k]); });
        }
        // the values read are let go before the next columns are read
        for (PendingNumbers *numbers : read) {
            numbers->x_numbers = Numbers();
            numbers->y_numbers = Numbers();
            numbers->x_values = numbers->y_values = nb::object();
        }
    }
}

// The tree's split columns in its order, read once; false when the hooks decide.
bool read_columns(nb::handle tree, ConceptSearchTree &search) {
    if (search.read) return search.usable;
    search.read = true;
    nb::object x_columns = tree.attr("x_columns"), y_columns = tree.attr("y_columns");
    Py_ssize_t features = nb::cast<Py_ssize_t>(tree.attr("number_of_features"));
    if (py_len(x_columns) != features) return false;
    // the package's is_split_feature, is_categorical and is_continuous (the
    // caller checked that the tree keeps them) as look-ups in sets
    nb::object as_set = imp("builtins.set"), split_on, categorical, continuous;
    nb::dict y_positions;
    try {
        split_on = as_set(tree.attr("split_on_features"));
        categorical = as_set(tree.attr("categorical"));
        continuous = as_set(tree.attr("continuous"));
        for (Py_ssize_t position = py_len(y_columns) - 1; position >= 0; --position)
            y_positions[y_columns[position]] = position;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return false;  // names that do not hash: the hooks look them up in their lists
    }
    nb::object score_feature = tree.attr("score_feature"), target_feature = tree.attr("target_feature");
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object name = x_columns[position];
        if (!py_contains(split_on, name) || py_eq(name, score_feature) || py_eq(name, target_feature)) continue;
        SplitColumn column;
        column.categorical = py_contains(categorical, name);
        if (!column.categorical && !py_contains(continuous, name)) continue;
        require_rule_name(name);  // a feature no rule can name is refused, not left out
        if (!y_positions.contains(name)) return false;  // the hooks raise the look-up error
        column.position = position;
        column.y_position = nb::cast<Py_ssize_t>(y_positions[name]);
        column.name = name;
        search.columns.push_back(std::move(column));
    }
    search.binned.assign(search.columns.size(), nullptr);
    search.usable = true;
    return true;
}

// The positions of the rows a node's mask keeps; false when it is not flags over `rows`.
bool node_rows(nb::handle mask, size_t rows, std::vector<int64_t> &kept) {
    if (!zq::isinstance(mask, imp("numpy.ndarray")) || nb::cast<std::string>(mask.attr("dtype").attr("kind")) != "b" ||
        nb::cast<int>(mask.attr("ndim")) != 1)
        return false;
    nb::object contiguous = imp("numpy.ascontiguousarray")(mask);
    Flags flags = nb::cast<Flags>(contiguous);
    if (flags.shape(0) != rows) return false;
    nb::gil_scoped_release unlocked;
    // the flags are read as bytes: a nonzero byte keeps its row
    kernels::concept_flagged_rows(reinterpret_cast<const uint8_t *>(flags.data()), (int64_t)rows, kept);
    return true;
}

// Flags over the rows of one sample: where `keep(code)` holds.
template <class Keep>
nb::object flags_where(const std::vector<int32_t> &codes, Keep keep) {
    nb::object flags = imp("numpy.empty")(codes.size(), nb::arg("dtype") = imp("builtins.bool"));
    nb::ndarray<bool, nb::ndim<1>, nb::c_contig, nb::device::cpu> target =
        nb::cast<nb::ndarray<bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(flags);
    bool *out = target.data();
    {
        nb::gil_scoped_release unlocked;
        kernels::concept_row_pieces(codes.size(), [&](size_t from, size_t to) {
            for (size_t row = from; row < to; ++row) out[row] = keep(codes[row]);
        });
    }
    return flags;
}

}  // namespace

std::optional<std::pair<nb::object, nb::object>> binned_child_rows(nb::handle tree, nb::handle column_name, SplitKind kind,
                                                                   nb::handle value) {
    if (kind == SplitKind::other) return std::nullopt;
    std::shared_ptr<ConceptSearchTree> search = search_trees().find(tree);
    if (!search || !read_columns(tree, *search)) return std::nullopt;
    size_t index = search->columns.size();
    for (size_t candidate = 0; candidate < search->columns.size(); ++candidate)
        if (py_eq(search->columns[candidate].name, column_name)) index = candidate;
    if (index == search->columns.size()) return std::nullopt;
    const SplitColumn *column = &search->columns[index];
    const bool categorical = kind == SplitKind::equal || kind == SplitKind::not_equal;
    if (categorical != column->categorical) return std::nullopt;
    bin_columns(tree, *search);
    HeldBinned held = search->binned[index];
    if (!held->usable || held->x_codes.size() != (size_t)row_count(tree, true) ||
        held->y_codes.size() != (size_t)row_count(tree, false))
        return std::nullopt;
    const int32_t missing = held->values;
    if (categorical) {
        // the category's code; a value that is none of them is equal to no row
        int32_t code = -1;
        for (Py_ssize_t index = 0; index < py_len(held->categories); ++index)
            if (held->categories[nb::int_(index)].is(value)) code = (int32_t)index;
        if (code < 0) return std::nullopt;
        if (kind == SplitKind::equal) {
            auto keep = [code](int32_t row) { return row == code; };
            return std::make_pair(flags_where(held->x_codes, keep), flags_where(held->y_codes, keep));
        }
        // a missing value is unequal to every category
        auto keep = [code](int32_t row) { return row != code; };
        return std::make_pair(flags_where(held->x_codes, keep), flags_where(held->y_codes, keep));
    }
    if (!zq::isinstance(value, imp("numbers.Real"))) return std::nullopt;
    const double bound = nb::cast<double>(nb::float_(value));
    const std::vector<double> &edges = held->edges;
    // the last bucket at or below the bound: with a bucket per value any
    // bound, else only a bound that is a bucket edge
    int32_t last = (int32_t)(std::upper_bound(edges.begin(), edges.end(), bound) - edges.begin()) - 1;
    if (!held->exact && (last < 0 || edges[(size_t)last] != bound)) return std::nullopt;
    // a missing value is neither at most nor above any bound
    if (kind == SplitKind::at_most) {
        auto keep = [last](int32_t row) { return row <= last; };
        return std::make_pair(flags_where(held->x_codes, keep), flags_where(held->y_codes, keep));
    }
    auto keep = [last, missing](int32_t row) { return row > last && row != missing; };
    return std::make_pair(flags_where(held->x_codes, keep), flags_where(held->y_codes, keep));
}

void keep_concept_frames(nb::handle tree, nb::handle x_frame, nb::handle y_frame) {
    ConceptSearchTree search;
    search.x_frame = nb::borrow(x_frame);
    search.y_frame = nb::borrow(y_frame);
    search_trees().keep(tree, std::move(search));
}

std::optional<nb::object> concept_frame_numbers(nb::handle tree, bool of_x, nb::handle name) {
    std::shared_ptr<ConceptSearchTree> search = search_trees().find(tree);
    if (!search) return std::nullopt;
    if (!shares_values(tree)) return std::nullopt;
    nb::handle frame = of_x ? search->x_frame : search->y_frame;
    nb::object columns = tree.attr(of_x ? "x_columns" : "y_columns");
    if (py_len(frame) != row_count(tree, of_x) || !py_contains(columns, name)) return std::nullopt;
    nb::object column = getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                                   columns.attr("index")(name)));
    nb::object dtype = column.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return std::nullopt;
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u") return std::nullopt;
    return imp("numpy.ascontiguousarray")(column.attr("to_numpy")(), nb::arg("dtype") = imp("numpy.float64"));
}

namespace {

// int64 codes of one sample from the bins of a category, -1 for a missing value
nb::object category_codes_of(const std::vector<int32_t> &codes, int32_t missing) {
    nb::object array = imp("numpy.empty")(codes.size(), nb::arg("dtype") = imp("numpy.int64"));
    auto out = nb::cast<nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(array);
    int64_t *written = out.data();
    {
        nb::gil_scoped_release unlocked;
        for (size_t row = 0; row < codes.size(); ++row) written[row] = codes[row] == missing ? -1 : codes[row];
    }
    return array;
}

}  // namespace

std::optional<ConceptCategoryCodes> concept_category_codes(nb::handle tree, nb::handle name) {
    std::shared_ptr<ConceptSearchTree> search = search_trees().find(tree);
    if (!search || !shares_values(tree)) return std::nullopt;
    nb::object x_columns = tree.attr("x_columns"), y_columns = tree.attr("y_columns");
    if (!py_contains(x_columns, name) || !py_contains(y_columns, name)) return std::nullopt;
    const Py_ssize_t position = nb::cast<Py_ssize_t>(x_columns.attr("index")(name));
    const Py_ssize_t y_position = nb::cast<Py_ssize_t>(y_columns.attr("index")(name));
    std::shared_ptr<FrameBins> bins = bins_of(tree, *search);
    auto key = std::make_pair(position, true);
    auto known = bins->columns.find(key);
    HeldBinned held = known != bins->columns.end() ? known->second
                                                   : (bins->columns[key] = coded_categories(tree, position, y_position));
    if (!held->usable || held->x_codes.size() != (size_t)row_count(tree, true) ||
        held->y_codes.size() != (size_t)row_count(tree, false))
        return std::nullopt;
    ConceptCategoryCodes codes;
    codes.count = held->values;
    codes.x_codes = category_codes_of(held->x_codes, held->values);
    codes.y_codes = category_codes_of(held->y_codes, held->values);
    return codes;
}

std::optional<nb::object> native_concept_split(nb::handle tree, nb::handle node, const BinPlan &plan) {
    std::shared_ptr<ConceptSearchTree> search = search_trees().find(tree);
    if (!search || !plan.concept_tables || !read_columns(tree, *search)) return std::nullopt;
    const kernels::ConceptTables &tables = *plan.concept_tables;
    const int64_t cells = tables.targets * tables.features;
    Cells x_cells = nb::cast<Cells>(plan.x_bins), y_cells = nb::cast<Cells>(plan.y_bins);
    std::vector<int64_t> x_rows, y_rows;
    if (!node_rows(node.attr("x_mask"), x_cells.shape(0), x_rows) || !node_rows(node.attr("y_mask"), y_cells.shape(0), y_rows))
        return std::nullopt;
    std::vector<HeldBinned> binned;
    std::vector<kernels::ConceptBinnedColumn> buffers;
    bin_columns(tree, *search);
    for (size_t index = 0; index < search->columns.size(); ++index) {
        HeldBinned held = search->binned[index];
        if (!held->usable || held->x_codes.size() != x_cells.shape(0) || held->y_codes.size() != y_cells.shape(0) ||
            (int64_t)(held->values + 1) * cells > kMostBinCells)
            return std::nullopt;
        kernels::ConceptBinnedColumn buffer;
        buffer.x_codes = held->x_codes.data();
        buffer.y_codes = held->y_codes.data();
        buffer.values = held->values;
        buffer.categorical = held->categorical;
        buffer.edges = held->edges.data();
        buffer.exact = held->exact;
        buffers.push_back(buffer);
        binned.push_back(std::move(held));
    }
    kernels::ConceptSplitRule rule;
    rule.min_samples = nb::cast<double>(nb::float_(tree.attr("min_samples")));
    rule.maximize = truthy(tree.attr("maximize"));
    rule.tables = tables;
    const double rows = nb::cast<double>(nb::float_(node.attr("number_of_samples")));
    const std::vector<double> fractions = kernels::quantile_ladder_fractions(rule.min_samples, rows);
    std::vector<kernels::ConceptColumnBest> bests(buffers.size());
    {
        nb::gil_scoped_release unlocked;
        // the cells of the node's rows, read once for every column
        std::vector<int32_t> x_node_cells(x_rows.size()), y_node_cells(y_rows.size());
        for (size_t i = 0; i < x_rows.size(); ++i) x_node_cells[i] = x_cells.data()[x_rows[i]];
        for (size_t i = 0; i < y_rows.size(); ++i) y_node_cells[i] = y_cells.data()[y_rows[i]];
        kernels::ConceptNodeRows counted;
        counted.x_rows = x_rows.data();
        counted.x_count = (int64_t)x_rows.size();
        counted.y_rows = y_rows.data();
        counted.y_count = (int64_t)y_rows.size();
        counted.x_cells = x_node_cells.data();
        counted.y_cells = y_node_cells.data();
        // each column takes a piece of working memory from the shelf and
        // hands it back: as many pieces as columns searched at once
        std::mutex shelf_lock;
        std::vector<std::unique_ptr<kernels::ConceptSplitMemory>> shelf;
        kernels::parallel_for(buffers.size(), [&](size_t index) {
            std::unique_ptr<kernels::ConceptSplitMemory> memory;
            {
                std::lock_guard<std::mutex> lock(shelf_lock);
                if (!shelf.empty()) {
                    memory = std::move(shelf.back());
                    shelf.pop_back();
                }
            }
            if (!memory) memory = std::make_unique<kernels::ConceptSplitMemory>();
            bests[index] = kernels::best_concept_split(buffers[index], counted, rule, fractions, *memory);
            std::lock_guard<std::mutex> lock(shelf_lock);
            shelf.push_back(std::move(memory));
        });
    }
    // the first best in the tree's column order
    size_t winner = bests.size();
    for (size_t index = 0; index < bests.size(); ++index) {
        if (bests[index].code < 0) continue;
        if (winner == bests.size() || kernels::better_score(bests[index].score, bests[winner].score, rule.maximize))
            winner = index;
    }
    if (winner == bests.size()) return nb::none();
    const BinnedColumn &column = *binned[winner];
    const int32_t code = bests[winner].code;
    nb::object value;
    if (column.categorical) value = column.categories[nb::int_(code)];
    else if (column.object_values) value = nb::float_(bests[winner].value);
    else value = imp("numpy.float64")(bests[winner].value);
    return nb::object(nb::make_tuple(search->columns[winner].name, value, nb::float_(bests[winner].score)));
}

}  // namespace zq::trees
