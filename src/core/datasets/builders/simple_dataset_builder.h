// zorq_quorvel.core.datasets.builders.simple_dataset_builder as C++: the builder of pandas datasets.
#pragma once

#include "core/datasets/builders/builder_objects_support.h"
#include "host/host.h"

#include <cmath>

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

}  // namespace zq::dataset_builders
