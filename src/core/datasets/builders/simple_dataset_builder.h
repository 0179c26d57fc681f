// zorq_quorvel.core.datasets.builders.simple_dataset_builder as C++: the builder of pandas datasets.
#pragma once

#include "core/datasets/builders/builder_objects_support.h"
#include "host/host.h"

#include <cmath>
#include <string>

namespace zq::dataset_builders {

// Says that the split shares `given` (which do not add up to 1) are used as
// `used`, each divided by their sum: shares of (0.5, 0.2, 0.1) place 5/8,
// 2/8 and 1/8 of the rows, which a caller who meant the training split to
// take what the other two leave would not see otherwise. Rounding ((0.7, 0.2,
// 0.1) sums to 0.9999999999999999) and percentages summing to 100 are
// scaled without a word.
inline void warn_rescaled_splits(const char *logger_name, nb::handle given, nb::handle total, nb::handle used) {
    double sum = 0.0;
    try {
        sum = nb::cast<double>(total);
    } catch (const nb::cast_error &) {
        return;  // a sum of no plain number: nothing to compare
    }
    constexpr double kRounding = 1e-9;
    if (std::abs(sum - 1.0) <= kRounding || std::abs(sum - 100.0) <= 100.0 * kRounding) return;
    logger(logger_name)
        .attr("warning")("train_valid_test_splits %r add up to %.12g, not 1: each share is divided by their sum, so "
                         "the training, validation and testing splits take %.12g, %.12g and %.12g of the rows. Give "
                         "shares that add up to 1 to choose the splits exactly.",
                         given, nb::float_(sum), getitem(used, 0), getitem(used, 1), getitem(used, 2));
}

// Why split shares `used` (the shares as a builder stores them, divided by
// their sum) place no rows the draw can use, or an empty text when they do:
// each share is a part of the rows, a number of at least 0, and the training
// split, on which a model is fitted, needs a share above 0, unless the
// validation split takes every row (1, as (0, 1, 0) asks). Shares that are no
// plain numbers are left to the draw.
inline std::string unusable_splits(nb::handle given, nb::handle used) {
    double shares[3];
    for (int split = 0; split < 3; ++split) {
        PyObject *item = PySequence_GetItem(used.ptr(), split);
        if (!item) {
            PyErr_Clear();
            return "";
        }
        shares[split] = PyFloat_AsDouble(item);
        Py_DECREF(item);
        if (shares[split] == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return "";
        }
    }
    static const char *const names[3] = {"training", "validation", "testing"};
    const std::string shown = "train_valid_test_splits " + zq::repr(given);
    for (int split = 0; split < 3; ++split)
        if (!(shares[split] >= 0.0) || !std::isfinite(shares[split]))
            return shown + " give the " + names[split] + " split a share of " + zq::repr(nb::float_(shares[split])) +
                   ": each share is the part of the rows its split takes, a number of at least 0. Give shares that "
                   "add up to 1, such as (0.6, 0.2, 0.2).";
    if (shares[0] == 0.0 && shares[1] != 1.0)
        return shown + " give the training split no rows, and a model is fitted on the training rows: give it a share "
                       "above 0, such as (0.6, 0.2, 0.2) (only a validation split of every row, (0, 1, 0), leaves "
                       "training empty).";
    return "";
}

}  // namespace zq::dataset_builders
