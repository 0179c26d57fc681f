// Small pieces over the frames the dataset builders handle: rows and columns
// by position, frames of arrays, the placeholder of a split not given, the
// split names, and the module's own DatasetError.
#pragma once

#include "core/datasets/builders/builder_objects_support.h"
#include "host/host.h"
#include "host/text.h"

#include <string>

namespace zq {
namespace builders {

// the end of the refusal "Columns [...] contain mixed types...."
inline const char *const MIXED_TYPES = " contain mixed types.Please fix this before creating a pandas dataset.";
inline const char *const SPLIT_NAMES[3] = {"training", "validation", "testing"};

// The builders' DatasetError (the bias builder re-exports the simple
// builder's), raised by the builder module `m`.
[[noreturn]] inline void raise_dataset_error([[maybe_unused]] nb::handle m, const std::string &message) {
    raise(dataset_builders::dataset_error_class.get(), message);
}

inline nb::object empty_int64_series() { return kw_call(imp("pandas.Series"), {}, {{"dtype", imp("numpy.int64")}}); }

// `sequence`, or a new empty list for None
inline nb::object or_empty_list(nb::handle sequence) {
    return sequence.is_none() ? nb::object(nb::list()) : nb::borrow(sequence);
}

// frame.iloc[key]: rows (and columns) by position
inline nb::object by_position(nb::handle frame, nb::handle key) { return getitem(frame.attr("iloc"), key); }

inline nb::object position_slice(Py_ssize_t begin, Py_ssize_t end) {
    return checked(PySlice_New(nb::int_(begin).ptr(), nb::int_(end).ptr(), nullptr));
}

// frame.iloc[:, column]
inline nb::object every_row_of(nb::handle frame, nb::handle column) {
    return by_position(frame, nb::make_tuple(position_slice(0, PY_SSIZE_T_MAX), column));
}

// The number of columns of a two-dimensional array.
inline Py_ssize_t column_count(nb::handle array) { return nb::cast<Py_ssize_t>(getitem(array.attr("shape"), 1)); }

// pandas.DataFrame(array, columns=names)
inline nb::object frame_of(nb::handle array, nb::handle names) {
    return kw_call(imp("pandas.DataFrame"), {array}, {{"columns", names}});
}

// The frame without the columns whose label is in `excluded`; columns keep
// their order.
inline nb::object without_columns(nb::handle frame, nb::handle excluded) {
    return every_row_of(frame, ~frame.attr("columns").attr("isin")(excluded));
}

// A ready-made feature frame as the dataset receives it: the placeholder of a
// reset builder (no rows, no columns) stands for a split that was not given,
// which the dataset fills with an empty frame of the feature columns.
inline nb::object ready_made(nb::handle frame) {
    if (nb::hasattr(frame, "columns") && py_len(frame) == 0 && py_len(frame.attr("columns")) == 0) return nb::none();
    return nb::borrow(frame);
}

// The distinct labels of `labels`, in their order.
inline nb::list distinct_labels(nb::handle labels) { return nb::list(imp("builtins.dict").attr("fromkeys")(labels)); }

// The type name of `value` for a message
inline std::string type_name_of(nb::handle value) { return message_text(value.type().attr("__name__")); }

// Features and target side by side, rows paired by position.
inline nb::object join_by_position(nb::handle features, nb::handle target) {
    nb::list both;
    both.append(kw_call(features.attr("reset_index"), {}, {{"drop", nb::bool_(true)}}));
    both.append(kw_call(target.attr("reset_index"), {}, {{"drop", nb::bool_(true)}}));
    return kw_call(imp("pandas.concat"), {both}, {{"axis", nb::int_(1)}});
}

}  // namespace builders
}  // namespace zq
