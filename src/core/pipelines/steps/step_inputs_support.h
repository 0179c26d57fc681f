// What the catalogue's steps take from their pipeline and check before use:
// the repaired dataset a step works on, the pipeline's model fitted when it
// never was, the columns that hold text, and the feature data of a leakage
// step.
#pragma once

#include "core/models/model.h"
#include "core/pipelines/steps/step_records_support.h"
#include "host/arrays.h"
#include "host/host.h"

namespace zq::steps {

// The repaired dataset a step works on: a set position in the store's list,
// else a set identifier (the dataset's `id`), else the last one. None after
// `message` has been logged, when nothing matches.
inline nb::object chosen_repaired_dataset(nb::handle self, nb::handle log, nb::handle repaired, const char *message) {
    nb::object index = self.attr("repaired_dataset_index");
    nb::object identifier = self.attr("repaired_dataset_id");
    try {
        if (truthy(index)) return getitem(repaired, index);
        if (truthy(identifier)) {
            for (nb::handle dataset : repaired)
                if (py_eq(nb::getattr(dataset, "id", nb::none()), identifier)) return nb::borrow(dataset);
            raise(PyExc_LookupError, "No repaired dataset has the identifier " + zq::repr(identifier) + ".");
        }
        return getitem(repaired, -1);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_LookupError)) throw;
        log_error_with(log, message, error);
        return nb::none();
    }
}

// Whether a model with no `model_fitted` attribute at all is taken as never
// fitted (and fitted) or as a pipeline lacking what fitting takes.
enum class UnmarkedModel { fit, refuse };

// The pipeline's model, fitted on the dataset's training split (as arrays)
// when it never was; None after `message` has been logged when the pipeline
// or the dataset lacks what that takes.
inline nb::object fitted_model(nb::handle log, nb::handle pipeline, nb::handle dataset, const char *fitting,
                               const char *message, UnmarkedModel unmarked) {
    try {
        nb::object model = pipeline.attr("get_model")();
        nb::object mark = unmarked == UnmarkedModel::fit ? nb::getattr(model, "model_fitted", nb::none())
                                                         : nb::object(model.attr("model_fitted"));
        if (mark.is_none()) {
            log.attr("info")(fitting);
            model.attr("fit")(arrays::plain_numpy(dataset.attr("features_training")),
                              arrays::plain_numpy(dataset.attr("target_training")));
            models::mark_fitted_on_training_split(model);
        }
        return model;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        log_error_with(log, message, error);
        return nb::none();
    }
}

// Whether the values of one column (a series or an array) are not all
// numbers: NumPy cannot read them as floats (text, or text mixed with
// numbers). Numeric and boolean columns are taken as they are.
inline bool holds_text(nb::handle values) {
    nb::object dtype = nb::getattr(values, "dtype", nb::none());
    if (!dtype.is_none() && truthy(imp("pandas.api.types.is_numeric_dtype")(dtype))) return false;
    try {
        kw_call(imp("numpy.asarray"), {values}, {{"dtype", imp("numpy.float64")}});
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) return true;
        throw;
    }
    return false;
}

// The names of the columns of a data frame that hold text, in column order
// (see holds_text); none for data that is not a frame.
inline nb::list text_columns(nb::handle frame) {
    nb::list found;
    if (!nb::hasattr(frame, "columns") || !nb::hasattr(frame, "iloc")) return found;
    nb::list names = copied_list(frame.attr("columns"));
    for (size_t position = 0; position < names.size(); ++position) {
        nb::object key = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position));
        if (holds_text(frame.attr("iloc")[key])) found.append(names[position]);
    }
    return found;
}

// The feature data of a leakage step (from its get_data(), a hook users
// implement) must hold one column per feature name and one row per value of
// the second array: the values are read by position for each name, and the
// native correlations read the columns' buffers.
inline void require_feature_columns(nb::handle features, nb::handle second, Py_ssize_t feature_count) {
    nb::object shape = imp("numpy.shape")(features);
    // (rows, columns) of a table; anything else has no columns to match
    Py_ssize_t rows = -1, columns = -1;
    if (py_len(shape) == 2) {
        auto [table_rows, table_columns] = unpack_to<2>(shape);
        rows = nb::cast<Py_ssize_t>(table_rows);
        columns = nb::cast<Py_ssize_t>(table_columns);
    }
    if (columns != feature_count)
        raise_value_error("The dataset's feature data has the shape " + zq::str(shape) + ", which is not one column for "
                          "each of its " + std::to_string(feature_count) +
                          " feature names; get_data() must return every feature column.");
    if (py_len(second) != rows)
        raise_value_error("The dataset's feature data has " + std::to_string(rows) + " rows and its " +
                          "second column " + std::to_string(py_len(second)) + "; they must have one row each.");
}

}  // namespace zq::steps
