// The checks of the frames a user hands to the dataset builders: data frames
// with one level of column labels, targets that are frames or series, and
// the refusal of mixed-type columns, text among other values and targets
// with missing values.
#pragma once

#include "core/datasets/builders/builder_frames_support.h"
#include "core/datasets/builders/builder_objects_support.h"
#include "core/datasets/builders/builder_keywords_support.h"
#include "core/datasets/utils.h"
#include "host/host.h"
#include "host/names.h"
#include "host/text.h"

#include <string>

namespace zq {
namespace builders {

// Refuses a column of `frame` that holds values no hash can be taken of
// (lists, dicts, sets): the type guess, the scans of categories and the
// segment trees count and compare a column's distinct values, and pandas
// would stop at "unhashable type: 'list'". The message names the column, the
// type, a value and its row label. Only columns of objects that pandas reads
// as mixed can hold them, and only those are looked into.
inline void refuse_unhashable_values(nb::handle m, nb::handle frame, const char *argument) {
    nb::object infer = imp("pandas.api.types.infer_dtype");
    nb::object dtypes = frame.attr("dtypes");
    Py_ssize_t position = 0;
    for (nb::handle label : frame.attr("columns")) {
        nb::object at = nb::int_(position++);
        if (zq::str(nb::getattr(dtypes.attr("iloc")[at], "kind", nb::str(""))) != "O") continue;
        nb::object column = getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), at));
        std::string kind = nb::cast<std::string>(kw_call(infer, {column}, {{"skipna", nb::bool_(true)}}));
        if (kind != "mixed") continue;
        nb::object values = column.attr("tolist")();
        nb::object row_labels = column.attr("index");
        Py_ssize_t row = 0;
        for (nb::handle value : values) {
            Py_ssize_t here = row++;
            if (PyObject_Hash(value.ptr()) != -1) continue;
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            std::string named = "frame[" + zq::repr(label) + "]";
            std::string shown = zq::repr(value);
            if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
            raise_dataset_error(m, "The column " + zq::repr(label) + " of " + argument + " holds values of type " +
                                       zq::str(value.type().attr("__name__")) + " (such as " + shown + " in row " +
                                       zq::repr(getitem(row_labels, here)) + "), which cannot be counted or "
                                       "compared as the values of a column. Give each row one plain value before "
                                       "building the dataset, for example " + named + " = " + named +
                                       ".apply(tuple) or .astype(str), or drop the column.");
        }
    }
}

// A frame a user hands in as `argument`: a data frame with one level of
// column labels. Anything else is refused in words that name the argument.
inline void check_data_frame(nb::handle m, nb::handle frame, const char *argument) {
    if (!zq::isinstance(frame, imp("pandas.DataFrame")))
        raise_type_error(std::string("The argument ") + argument + " must be a pandas DataFrame, not " +
                         type_name_of(frame) + ".");
    if (zq::isinstance(frame.attr("columns"), imp("pandas.MultiIndex")))
        raise_dataset_error(m, std::string("The columns of ") + argument +
                                   " have several levels (a MultiIndex); give each column a single label, for "
                                   "example by joining the levels, before creating a dataset.");
    refuse_unhashable_values(m, frame, argument);
}

// A target a user hands in as `argument`: None, a data frame or a series. A
// column name is refused with the way to name a target column.
inline void check_target(nb::handle target, const char *argument) {
    if (target.is_none() || zq::isinstance(target, imp("pandas.DataFrame")) || zq::isinstance(target, imp("pandas.Series")))
        return;
    std::string message = std::string("The argument ") + argument +
                          " must be a pandas DataFrame or Series of target values, not " + type_name_of(target) + ".";
    if (PyUnicode_Check(target.ptr()))
        message += " To use the column " + message_repr(target) + " of the features as the target, pass label=" +
                   message_repr(target) + ".";
    raise_type_error(message);
}

inline bool has_duplicate_columns(nb::handle frame) {
    nb::object labels = frame.attr("columns");
    return py_len(nb::set(labels)) != py_len(labels);
}

// " The label 'a' stands for 2 columns." after the refusal of a frame with
// duplicate column labels: each repeated label with its count, the first ten.
inline std::string repeated_labels_text(nb::handle frame) {
    nb::object counts = frame.attr("columns").attr("value_counts")(nb::arg("sort") = false);
    nb::object repeated = getitem(counts, counts.attr("__gt__")(nb::int_(1)));
    std::string listing;
    Py_ssize_t shown = 0, count = py_len(repeated);
    for (nb::handle entry : repeated.attr("items")()) {
        if (shown == 10) break;
        auto [label, columns] = unpack_to<2>(entry);
        listing += (shown++ ? ", " : "") + zq::repr(label) + " (" + zq::str(columns) + " columns)";
    }
    if (count > 10) listing += " and " + std::to_string(count - 10) + " more";
    if (count == 0) return "";
    return std::string(count == 1 ? " The label " : " The labels ") + listing + (count == 1 ? " is" : " are") +
           " given to several columns: give each column a label of its own (or drop the copies, for example with "
           "frame.loc[:, ~frame.columns.duplicated()]).";
}

// " 'm' holds int 1 and str 'a'." for the first column of `frame` (a frame
// or a series) whose present values are of more than one type, or "" when
// none is; a series without a name is "the series".
inline std::string mixed_values_text(nb::handle frame) {
    bool is_frame = zq::isinstance(frame, imp("pandas.DataFrame"));
    nb::object type_of = imp("builtins.type");
    auto described = [&](nb::handle label, nb::handle column) -> std::string {
        if (zq::str(nb::getattr(column.attr("dtype"), "kind", nb::str(""))) != "O") return "";
        nb::object present = column.attr("dropna")();
        if (py_len(present) == 0) return "";
        nb::object types = present.attr("map")(type_of);
        nb::object first = getitem(present.attr("iloc"), 0);
        nb::object other = types.attr("__ne__")(type_of(first));
        if (!truthy(other.attr("any")())) return "";
        nb::object second = getitem(getitem(present, other).attr("iloc"), 0);
        std::string named = label.is_none() ? std::string("the series") : zq::repr(label);
        return " " + named + " holds " + zq::str(type_of(first).attr("__name__")) + " " + zq::repr(first) + " and " +
               zq::str(type_of(second).attr("__name__")) + " " + zq::repr(second) +
               ": give each column one type, for example with .astype(str) or pd.to_numeric(..., errors=\"coerce\").";
    };
    if (!is_frame) return zq::isinstance(frame, imp("pandas.Series")) ? described(frame.attr("name"), frame) : "";
    Py_ssize_t position = 0;
    for (nb::handle label : frame.attr("columns")) {
        std::string text = described(label, getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                                                    nb::int_(position++))));
        if (!text.empty()) return text;
    }
    return "";
}

// Refuses a frame (or series) whose columns hold values of mixed types: the
// fixed text, then the first such column with a value of two of its types.
inline void refuse_mixed_types([[maybe_unused]] nb::handle m, nb::handle frame, const std::string &suffix) {
    nb::object columns = datasets::detect_mixed_types_function.get()(frame);
    if (py_len(columns) > 0) raise_value_error("Columns " + message_text(columns) + suffix + mixed_values_text(frame));
}

// Refuses a target column with missing values: the metrics cannot score
// those rows and would fail deep in scikit-learn ("Input y contains NaN").
inline void refuse_missing_targets([[maybe_unused]] nb::handle m, nb::handle target, nb::handle target_name) {
    long long missing = nb::cast<long long>(target.attr("isna")().attr("sum")());
    refuse_missing_target_count(dataset_builders::dataset_error_class.get(), target_name, missing, (long long)py_len(target));
}

// Refuses a column of `data` (a frame or series of the builder, `what` says
// which) that holds text among values of other types, such as 1 and "a":
// the scans and segment trees order and compare a column's values, which
// Python cannot do across those types. The message names the column, the
// types and a value of each, and how to give the column one type.
inline void refuse_text_among_other_values(nb::handle m, nb::handle data, const char *what) {
    if (data.is_none()) return;
    bool is_frame = zq::isinstance(data, imp("pandas.DataFrame"));
    if (!is_frame && !zq::isinstance(data, imp("pandas.Series"))) return;
    nb::object infer = imp("pandas.api.types.infer_dtype");
    nb::object type_of = imp("builtins.type");
    nb::object str_type = imp("builtins.str");
    auto check = [&](nb::handle label, nb::handle column) {
        if (nb::cast<std::string>(column.attr("dtype").attr("kind")) != "O") return;
        std::string kind = nb::cast<std::string>(kw_call(infer, {column}, {{"skipna", nb::bool_(true)}}));
        if (kind != "mixed" && kind != "mixed-integer") return;
        nb::object present = column.attr("dropna")();
        nb::object types = present.attr("map")(type_of);
        nb::object is_text = types.attr("__eq__")(str_type);
        if (!truthy(is_text.attr("any")()) || truthy(is_text.attr("all")())) return;
        nb::object text_value = getitem(getitem(present, is_text).attr("iloc"), 0);
        nb::object other_value = getitem(getitem(present, is_text.attr("__invert__")()).attr("iloc"), 0);
        std::string other_type = zq::str(type_of(other_value).attr("__name__"));
        std::string name = label.is_none() ? std::string("") : " " + zq::repr(label);
        std::string named = label.is_none() ? std::string("frame[column]") : "frame[" + zq::repr(label) + "]";
        raise_dataset_error(m, std::string("The ") + what + name + " holds text among values of other types (" +
                                   other_type + " " + zq::repr(other_value) + " and str " + zq::repr(text_value) +
                                   "), which the scans and segment trees cannot order or compare. Give the column "
                                   "one type before building the dataset: " + named + " = " + named +
                                   ".astype(str) to read every value as text, or pd.to_numeric(" + named +
                                   ", errors=\"coerce\") to keep the numbers.");
    };
    if (!is_frame) {
        check(nb::getattr(data, "name", nb::none()), data);
        return;
    }
    Py_ssize_t position = 0;
    for (nb::handle label : data.attr("columns")) {
        check(label, getitem(data.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                               nb::int_(position))));
        ++position;
    }
}

// The builder's data, refused where a column holds text among other values.
inline void refuse_mixed_columns(nb::handle m, nb::handle self) {
    for (const char *features : {"feature_data", "training_data", "validation_data", "test_data"})
        refuse_text_among_other_values(m, nb::getattr(self, features, nb::none()), "feature");
    for (const char *target : {"target_data", "training_target", "validation_target", "test_target"})
        refuse_text_among_other_values(m, nb::getattr(self, target, nb::none()), "target");
}

}  // namespace builders
}  // namespace zq
