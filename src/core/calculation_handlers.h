// The default histogram bucketing, shared by zorq_quorvel.core.calculation_handlers
// and the drift measures' own histogram function.
#pragma once

#include <cmath>

#include "host/host.h"

namespace zq {
namespace histogram {

// The pair (expected fractions, new fractions) of two samples over common
// buckets: equal-width bins, quantiles, given breakpoints or categories.
nb::object bucket_pair(nb::handle expected, nb::handle actual, nb::handle number_of_bins, nb::handle bucket_type,
                       nb::handle is_categorical, nb::handle breakpoints);

// The sample as a numpy array: pandas' nullable numbers and booleans (an
// extension dtype of kind b, i, u or f) become float64 with NaN for their
// missing values; anything else is numpy.asarray of it.
nb::object numbers_of(nb::handle sample);

// Integers of the interpreter's beyond 2**53 have no exact float64. Where
// either sample (a numpy array, as numbers_of gives it) is a one-dimensional
// object array holding such an integer, and both hold only numbers (the
// interpreter's integers and floats, or a numpy array of numbers) and missing
// values, `first` and `second` receive the values each holds, missing ones
// (None, NaN, pandas' NA and NaT, infinities) left out, in `form`: int64
// where every one is an integer within int64, else object arrays of the
// interpreter's numbers, which compare exactly. False, with nothing set,
// otherwise (and where either sample holds no value).
enum class ExactForm { Int64, Integers, Numbers };
bool exact_integers(nb::handle first, nb::handle second, nb::object &first_values, nb::object &second_values,
                    ExactForm &form);

// The objects that stand for a missing value: None, a float NaN (numpy's
// floating scalars too), pandas' NA and NaT. Looked up once per histogram
// (or per measure).
struct MissingMarkers {
    nb::object pandas_na = opt_imp("pandas.NA"), pandas_nat = opt_imp("pandas.NaT");
    nb::object floating = imp("numpy.floating");

    bool is_missing(PyObject *o) const {
        // the common types first, by exact type (a subclass test walks the MRO)
        PyTypeObject *type = Py_TYPE(o);
        if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type) return false;
        if (type == &PyFloat_Type) return std::isnan(PyFloat_AS_DOUBLE(o));
        if (o == Py_None) return true;
        if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
        if ((!pandas_na.is_none() && o == pandas_na.ptr()) || (!pandas_nat.is_none() && o == pandas_nat.ptr()))
            return true;
        int floating_scalar = PyObject_IsInstance(o, floating.ptr());
        if (floating_scalar < 0) throw nb::python_error();
        if (!floating_scalar) return false;
        double value = PyFloat_AsDouble(o);
        if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return std::isnan(value);
    }
};

// Objects whose hash and equality with each other run no code of the
// caller's (the interpreter's own text, numbers and None).
inline bool runs_no_code(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    return type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type ||
           o == Py_None;
}

// In place: input += -min(input); input *= (max - min) / max(input); input += min.
nb::object scale_range(nb::handle input, nb::handle min, nb::handle max);

// The Python functions over the two above, as module `m` exposes them under
// `name`: bucket_pair(expected_dist, new_dist, number_of_bins=None,
// bucket_type="bins", is_categorical=False, breakpoints=None, **kwargs) and
// scale_range(input, min, max).
nb::object bucket_pair_fn(nb::handle m, const char *name);
nb::object scale_range_fn(nb::handle m);

}  // namespace histogram

namespace calculation {

// get_calculation_handler(calculation_name, atype): the handler registered as
// `calculation_name` for exactly `atype`, or None. The registry is read from
// the module at each call (back ends fill it when they are imported).
nb::object get_calculation_handler(nb::handle calculation_name, nb::handle atype);

// get_histogram_calculator(atype): the histogram handler registered for
// `atype`, else default_histogram_handler. Read from the module at each call.
nb::object get_histogram_calculator(nb::handle atype);

// The four items of a dataset's get_metric_calculation_params, whose form
// the back end fixes: the data (features, or a frame of every column), the
// predictions (or the prediction column's name, or None), the target (or its
// name) and the labels the metrics leave out.
struct MetricParams {
    nb::object data, predictions, target, exclude_labels;
};

// What `dataset`.get_metric_calculation_params(...) returned, read into its
// fields; a result of another shape (from a dataset class that overrides the
// method) is refused naming the class.
MetricParams metric_calculation_params(nb::handle result, nb::handle dataset);
// The same of dataset.get_metric_calculation_params() over every row.
inline MetricParams metric_calculation_params(nb::handle dataset) {
    return metric_calculation_params(dataset.attr("get_metric_calculation_params")(), dataset);
}

// What a predictions handler gives back: the frame that now holds the
// predictions, and the name of their column.
struct HandledPredictions {
    nb::object frame, prediction_label;
};

// A predictions handler's (frame, prediction name) result read into its
// fields; a result of another shape is refused naming the handler.
HandledPredictions handled_predictions(nb::handle result, nb::handle handler);

// The histogram handler a back end registered for exactly `atype`, or None.
nb::object registered_histogram_handler(nb::handle atype);

// Registers `handler` as `calculation_name` for exactly `atype` (what the
// decorator proxy_calculation_for_type(calculation_name, atype) does) and
// hands it back.
nb::object register_calculation(nb::handle calculation_name, nb::handle atype, nb::handle handler);

// Registers `handler` as the histogram handler of exactly `atype` (what
// register_histogram_handler(atype, handler) does).
void register_histogram(nb::handle atype, nb::handle handler);

// Back ends fill the registries when they are imported, and tests swap them.
inline constexpr const char *kHandlerRegistry =
    "the calculation handler registries are module attributes back ends fill and tests replace";

inline constexpr PackageModule calculation_handlers_module{"zorq_quorvel.core.calculation_handlers"};
inline ModuleObject default_histogram_handler{calculation_handlers_module, "default_histogram_handler"};

}  // namespace calculation
}  // namespace zq
