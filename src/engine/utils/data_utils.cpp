// Module zorq_quorvel.engine.utils.data_utils: column utilities for tabular
// data -- distinct text names for the columns of a data frame, and a split of
// columns into categorical and numeric ones.
#include "engine/utils/data_utils.h"
#include "host/host.h"
#include "host/records.h"

#include <set>

using namespace zq;

namespace zq::column_names {

// Repeated labels take the suffixes _0, _1, ... on their text forms. When a
// suffixed name meets another column's name (a, a, a_1), or two labels share
// one text form (1 and "1"), the later name is extended until it is unique,
// so every column has a name of its own.
nb::list unique_cols_for_dataframe(nb::handle frame) {
    nb::object labels = frame.attr("columns");
    std::vector<std::string> names;
    for (nb::handle label : labels.attr("to_list")()) names.push_back(str(label));
    // Counting is keyed by the label itself, not its text, so 1 and "1" are separate labels here
    // and their clash is left to the second pass.
    nb::dict repeats;  // label -> [first position, repeat count]
    Py_ssize_t position = 0;
    for (nb::handle label : labels) {
        if (!repeats.contains(label)) {
            repeats[label] = nb::make_tuple(position, 0);
        } else {
            nb::object entry = repeats[label];
            Py_ssize_t first = nb::cast<Py_ssize_t>(getitem(entry, 0));
            Py_ssize_t count = nb::cast<Py_ssize_t>(getitem(entry, 1));
            // The first holder is renamed only once a repeat turns up, and the zero count keeps
            // that to one time: a, a, a gives a_0, a_1, a_2, while a lone label keeps its plain
            // text.
            if (count == 0) names[first] += "_0";
            ++count;
            names[position] += "_" + std::to_string(count);
            repeats[label] = nb::make_tuple(first, count);
        }
        ++position;
    }
    // Holding all the names in planned stops an extension from taking one that a later column
    // already has: 1, "1", "1_1" becomes 1, 1_2, 1_1.
    std::set<std::string> planned(names.begin(), names.end()), used;
    nb::list result;
    for (std::string &name : names) {
        // For a, a, a_1 the first pass gives a_0, a_1, a_1, and the last is extended here to
        // a_1_1.
        if (used.count(name)) {
            std::string candidate;
            for (long extension = 1;; ++extension) {
                candidate = name + "_" + std::to_string(extension);
                if (!used.count(candidate) && !planned.count(candidate)) break;
            }
            name = candidate;
        }
        used.insert(name);
        result.append(nb::str(name.c_str()));
    }
    return result;
}

}  // namespace zq::column_names

namespace {

bool is_numeric_type(nb::handle dtype) {
    // Just these six dtypes count as numeric; a bool or object column is left out of the numeric
    // list.
    for (const char *name : {"int16", "int32", "int64", "float16", "float32", "float64"})
        if (py_eq(dtype, nb::str(name))) return true;
    return false;
}

nb::tuple guess_num_cat_col(nb::handle data, nb::handle names_col) {
    nb::list categorical, numeric;
    if (zq::isinstance(data, imp("pandas.DataFrame"))) {
        double rows = (double)py_len(data);
        bool has_columns = py_len(data.attr("columns")) > 0;
        // Floating-point division by zero would not raise in C++, so the error is raised by hand;
        // a frame with no columns skips it and gives two empty lists.
        if (has_columns && rows == 0) raise(nb::handle(PyExc_ZeroDivisionError), "division by zero");
        for (nb::handle label : data.attr("columns").attr("values")) {
            nb::object column = getitem(data, label);
            // Five distinct values in 10000 rows give 0.0005, so the column is categorical; below
            // 1001 rows even a constant column does not qualify.
            if ((double)py_len(column.attr("unique")()) / rows < 0.001) categorical.append(label);
            if (is_numeric_type(column.attr("dtype"))) numeric.append(label);
        }
    } else if (zq::isinstance(data, imp("numpy.ndarray"))) {
        // An array carries no labels, so names_col must supply them in column order; a data frame
        // ignores that argument.
        if (names_col.is_none()) raise_value_error("No name columns specified.");
        nb::object shape = data.attr("shape");
        double rows = nb::cast<double>(getitem(shape, 0));
        Py_ssize_t width = nb::cast<Py_ssize_t>(getitem(shape, 1));
        if (width > 0 && rows == 0) raise(nb::handle(PyExc_ZeroDivisionError), "division by zero");
        for (Py_ssize_t i = 0; i < width; ++i) {
            nb::object column = getitem(data, nb::make_tuple(imp("builtins.slice")(nb::none()), i));
            if ((double)py_len(imp("numpy.unique")(column)) / rows < 0.001) categorical.append(getitem(names_col, i));
        }
        // An array has one dtype for all its columns, so either every name is numeric or none is.
        if (is_numeric_type(data.attr("dtype"))) numeric = to_list(names_col);
    }
    if (categorical.size() == 0 && numeric.size() == 0) return nb::make_tuple(nb::list(), nb::list());
    // Going through sets drops repeated names but does not keep column order, so callers cannot
    // rely on the order of either list.
    nb::set distinct_categorical = to_set(categorical);
    // A column that met both tests stays categorical only.
    nb::object distinct_numeric = to_set(numeric).attr("difference")(distinct_categorical);
    return nb::make_tuple(to_list(distinct_categorical), to_list(distinct_numeric));
}

void def_functions(nb::module_ &m) {
    m.attr("unique_cols_for_dataframe") =
        fn(m, "unique_cols_for_dataframe", Sig().a("df").ann(imp("pandas.DataFrame")).returns("List[str]"),
           &column_names::unique_cols_for_dataframe);
    // Called without arguments, data is None, neither type branch runs and the result is two empty
    // lists.
    m.attr("guess_num_cat_col") =
        fn(m, "guess_num_cat_col",
           Sig().at("data", "Optional[Any]", nb::none()).at("names_col", "Optional[Sequence[str]]", nb::none())
               .returns("Tuple[List[str], List[str]]"), &guess_num_cat_col);
}

}  // namespace

ZQ_MODULE(init_engine_utils_data_utils, "zorq_quorvel.engine.utils.data_utils") { def_functions(m); }
