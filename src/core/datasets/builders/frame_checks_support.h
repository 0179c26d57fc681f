// The checks of the frames a user hands to the dataset builders: data frames
// with one level of column labels, targets that are frames or series, and
// the refusal of mixed-type columns, text among other values and targets
// with missing values.
#pragma once

#include "core/datasets/builders/builder_frames_support.h"
#include "core/datasets/builders/builder_keywords_support.h"
#include "host/host.h"
#include "host/text.h"

#include <string>

namespace zq {
namespace builders {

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

// Refuses a frame (or series) whose columns hold values of mixed types.
inline void refuse_mixed_types(nb::handle m, nb::handle frame, const std::string &suffix) {
    nb::object columns = m.attr("detect_mixed_types")(frame);
    if (py_len(columns) > 0) raise_value_error("Columns " + message_text(columns) + suffix);
}

// Refuses a target column with missing values: the metrics cannot score
// those rows and would fail deep in scikit-learn ("Input y contains NaN").
inline void refuse_missing_targets(nb::handle m, nb::handle target, nb::handle target_name) {
    long long missing = nb::cast<long long>(target.attr("isna")().attr("sum")());
    refuse_missing_target_count(m.attr("DatasetError"), target_name, missing, (long long)py_len(target));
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
