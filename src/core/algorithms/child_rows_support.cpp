// The rows of a chosen split's children read from the split column's
// prepared form (see child_rows_support.h), and the scores a drift tree's
// split scoring keeps for them.
#include "core/algorithms/child_rows_support.h"
#include "core/algorithms/prepared_columns_support.h"
#include "core/algorithms/weak_memos_support.h"
#include "host/arrays.h"
#include "kernels/split_rows.h"

#include <cmath>

namespace zq::trees {

namespace {

bool floats_below_exact_integers(const PreparedColumn &prepared) {
    ValueArray values = nb::cast<ValueArray>(prepared.values);
    return kernels::finite_values_below(values.data(), values.shape(0), kExactIntegers);
}

// A missing value has none of the categories: codes without -1 hold none.
bool codes_all_present(const PreparedColumn &prepared) {
    CodeArray codes = nb::cast<CodeArray>(prepared.codes);
    return kernels::codes_all_present(codes.data(), codes.shape(0));
}

}  // namespace

// Whether the prepared form of the column at `position` of `values` (the tree's x or y)
// answers a split's comparison row by row as the values do: a continuous
// column of float64, of integers below 2**53 in magnitude, or of Python
// numbers of those kinds (missing values, NaN or None, compare false either
// way); a categorical column without missing values, whose codes group
// equal values.
bool comparable_column(PreparedColumn &prepared, nb::handle values, Py_ssize_t position) {
    if (prepared.answers_comparisons) return *prepared.answers_comparisons;
    bool answers = false;
    if (prepared.categorical) {
        answers = prepared.codes.is_valid() &&
                  (codes_all_present(prepared) || [&] {
                      nb::object column = values_column(values, position);
                      return arrays::all_plain_text(column) || !truthy(imp("pandas.isna")(column).attr("any")());
                  }());
    } else if (prepared.values.is_valid() && prepared.frame_floats) {
        // the frame's float64 buffer, which the array holds as float64 or as
        // Python floats (see frame_float_column): numbers, whose float forms
        // compare as they do below 2**53
        nb::object dtype = values_dtype(values);
        answers = nb::cast<std::string>(dtype.attr("kind")) == "f" || floats_below_exact_integers(prepared);
    } else if (prepared.values.is_valid()) {
        nb::object column = values_column(values, position);
        nb::object dtype = column.attr("dtype");
        std::string kind = nb::cast<std::string>(dtype.attr("kind"));
        bool numbers = (kind == "f" && nb::cast<int>(dtype.attr("itemsize")) == 8) || kind == "i" || kind == "u";
        if (kind == "O") {
            std::string inferred = nb::cast<std::string>(
                kw_call(imp("pandas.api.types.infer_dtype"), {column}, {{"skipna", nb::bool_(true)}}));
            numbers = inferred == "floating" || inferred == "integer" || inferred == "mixed-integer-float" ||
                      inferred == "empty";
        }
        // an integer of 2**53 or more compares exactly, its float form does not
        if (numbers && kind != "f") numbers = floats_below_exact_integers(prepared);
        answers = numbers;
    }
    prepared.answers_comparisons = answers;
    return answers;
}


namespace {

bool prepared_split_test(nb::handle tree, nb::handle parent_mask, nb::handle column_name, const std::string &symbol,
                         nb::handle value, bool of_x, kernels::SplitTest &test, nb::object &parent) {
    if (!SharedTreeInputs::current()) return false;
    std::shared_ptr<PreparedColumns> per_tree = known_columns_of(tree);
    if (!per_tree) return false;
    const bool categorical = symbol == "==" || symbol == "!=";
    if (!categorical && symbol != "<=" && symbol != ">") return false;
    nb::object array = of_x ? per_tree->x : per_tree->y;
    if (!of_x && !per_tree->y.is(tree_values(tree, false))) return false;
    nb::object names = tree.attr(of_x ? "x_columns" : "y_columns");
    if (!py_contains(names, column_name)) return false;
    Py_ssize_t position = nb::cast<Py_ssize_t>(names.attr("index")(column_name));
    auto &columns = of_x ? per_tree->x_columns : per_tree->y_columns;
    auto known = columns.find(PreparedColumns::Key{position, categorical});
    if (known == columns.end() || !known->second) return false;
    PreparedColumn &prepared = *known->second;
    if (!zq::isinstance(parent_mask, imp("numpy.ndarray")) ||
        nb::cast<std::string>(parent_mask.attr("dtype").attr("kind")) != "b" ||
        nb::cast<int>(parent_mask.attr("ndim")) != 1)
        return false;
    // the column is read only the first time it is asked about
    if (!comparable_column(prepared, array, position)) return false;
    parent = imp("numpy.ascontiguousarray")(parent_mask);
    const size_t rows = nb::cast<FlagArray>(parent).shape(0);
    test = kernels::SplitTest{};
    if (categorical) {
        // the code of the category the value equals; a value equal to none
        // (or of a kind the search did not meet) goes through the values
        int32_t code = -1;
        Py_ssize_t count = py_len(prepared.categories);
        for (Py_ssize_t k = 0; k < count && code < 0; ++k)
            if (py_eq(prepared.categories[nb::int_(k)], value)) code = (int32_t)k;
        if (code < 0) return false;
        CodeArray codes = nb::cast<CodeArray>(prepared.codes);
        if (codes.shape(0) != rows) return false;
        test.codes = codes.data();
        test.code = code;
        test.equal = symbol == "==";
    } else {
        // a float split value compares with each number as with its float form
        if (!PyFloat_CheckExact(value.ptr()) && !value.type().is(imp("numpy.float64"))) return false;
        const double bound = nb::cast<double>(nb::float_(value));
        if (std::fabs(bound) >= kExactIntegers) return false;
        ValueArray values = nb::cast<ValueArray>(prepared.values);
        if (values.shape(0) != rows) return false;
        test.values = values.data();
        test.bound = bound;
        test.at_most = symbol == "<=";
    }
    return true;
}

nb::object new_flags(size_t rows) { return imp("numpy.empty")(rows, nb::arg("dtype") = imp("builtins.bool")); }

nb::object zeroed_flags(size_t rows) { return imp("numpy.zeros")(rows, nb::arg("dtype") = imp("builtins.bool")); }

bool *flags_of(nb::handle array) { return nb::cast<nb::ndarray<bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(array).data(); }

}  // namespace

nb::object prepared_child_mask(nb::handle tree, nb::handle parent_mask, nb::handle column_name,
                               const std::string &symbol, nb::handle value, bool of_x) {
    kernels::SplitTest test;
    nb::object parent;
    if (!prepared_split_test(tree, parent_mask, column_name, symbol, value, of_x, test, parent)) return nb::none();
    FlagArray flags = nb::cast<FlagArray>(parent);
    const size_t rows = flags.shape(0);
    nb::object result = new_flags(rows);
    bool *target = flags_of(result);
    nb::gil_scoped_release unlocked;
    kernels::child_flags(flags.data(), rows, test, target);
    return result;
}

bool prepared_split_rows(nb::handle tree, nb::handle parent_mask, nb::handle column_name, const std::string &symbol,
                         nb::handle value, bool of_x, SplitRows &rows, const int64_t *listed, int64_t count) {
    kernels::SplitTest test;
    nb::object parent;
    if (!prepared_split_test(tree, parent_mask, column_name, symbol, value, of_x, test, parent)) return false;
    FlagArray flags = nb::cast<FlagArray>(parent);
    const size_t length = flags.shape(0);
    // flags set only at the listed rows start cleared (pages the system clears)
    auto flags_for = [&] { return listed ? zeroed_flags(length) : new_flags(length); };
    rows.passing = flags_for();
    rows.failing = flags_for();
    bool *passing = flags_of(rows.passing), *failing = flags_of(rows.failing);
    kernels::SplitSides sides;
    {
        nb::gil_scoped_release unlocked;
        sides = listed ? kernels::split_listed_flags(listed, count, test, passing, failing)
                       : kernels::split_flags(flags.data(), length, test, passing, failing);
    }
    rows.passing_count = sides.passing;
    rows.failing_count = sides.failing;
    rows.opposite = rows.failing;
    if (!sides.opposite_exact) {
        // a NaN value passes neither test: the opposite child leaves its rows out
        rows.opposite = flags_for();
        kernels::SplitTest opposite = test;
        opposite.at_most = !test.at_most;
        opposite.equal = !test.equal;
        bool *target = flags_of(rows.opposite);
        nb::gil_scoped_release unlocked;
        if (listed)
            kernels::listed_child_flags(listed, count, opposite, target);
        else
            kernels::child_flags(flags.data(), length, opposite, target);
    }
    return true;
}

constexpr Py_ssize_t kKeptSideScores = 8;

void keep_side_scores(nb::handle tree, nb::handle x_left, nb::handle y_left, nb::handle left_score,
                      nb::handle x_right, nb::handle y_right, nb::handle right_score, const int64_t *counts) {
    nb::object kept = nb::getattr(tree, "_side_scores", nb::none());
    if (!nb::isinstance<nb::list>(kept)) {
        kept = nb::list();
        nb::setattr(tree, "_side_scores", kept);
    }
    nb::list entries = nb::borrow<nb::list>(kept);
    nb::object count = imp("numpy.count_nonzero");
    // the rows of each mask: as counted, else counted now
    auto rows = [&](nb::handle mask, int at) { return counts ? nb::object(nb::int_(counts[at])) : nb::object(count(mask)); };
    if (left_score.is_valid())
        entries.append(nb::make_tuple(rows(x_left, 0), rows(y_left, 1), x_left, y_left, left_score));
    if (right_score.is_valid())
        entries.append(nb::make_tuple(rows(x_right, 2), rows(y_right, 3), x_right, y_right, right_score));
    while (py_len(entries) > kKeptSideScores) entries.attr("pop")(0);
}


void keep_split_children(nb::handle tree, nb::handle x_parent, nb::handle y_parent, nb::handle column_name,
                         nb::handle value, std::array<nb::object, 2> left, std::array<nb::object, 2> right) {
    nb::setattr(tree, "_split_children",
                nb::make_tuple(x_parent, y_parent, column_name, value, left[0], left[1], right[0], right[1]));
}

nb::object split_child_mask(nb::handle tree, nb::handle parent_mask, nb::handle column_name, const std::string &symbol,
                            nb::handle value, bool of_x) {
    nb::object kept = nb::getattr(tree, "_split_children", nb::none());
    if (!nb::isinstance<nb::tuple>(kept) || py_len(kept) != 8) return nb::none();
    if (!kept[of_x ? 0 : 1].is(parent_mask) || !kept[2].is(column_name) || !kept[3].is(value)) return nb::none();
    const bool left = symbol == "<=" || symbol == "==";
    if (!left && symbol != ">" && symbol != "!=") return nb::none();
    return kept[(left ? 4 : 6) + (of_x ? 0 : 1)];
}

}  // namespace zq::trees
