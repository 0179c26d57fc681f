// The three-way split of row positions that zorq_quorvel.core.utils and
// zorq_quorvel.core.datasets.utils both offer (and the dataset builders draw
// their splits with), written once so that both answer alike.
#pragma once

#include "host/host.h"

#include <tuple>
#include <utility>

namespace zq {
namespace datasets {

inline nb::tuple as_tuple(nb::handle sequence) { return nb::borrow<nb::tuple>(checked(PySequence_Tuple(sequence.ptr()))); }

// train_test_split(positions, test_size=share, random_state=seed): the kept
// positions, then the drawn ones (arrays of the positions given).
inline std::pair<nb::object, nb::object> draw_share(nb::handle positions, nb::handle share, nb::handle seed) {
    nb::object parts = kw_call(imp("sklearn.model_selection.train_test_split"), {positions},
                               {{"test_size", share}, {"random_state", seed}});
    return {getitem(parts, 0), getitem(parts, 1)};
}

// numpy.arange(begin, end) as int64 positions
inline nb::object position_range(Py_ssize_t begin, Py_ssize_t end) {
    return imp("numpy.arange")(nb::int_(begin), nb::int_(end), nb::arg("dtype") = imp("numpy.int64"));
}

// Training, validation and testing positions of `row_count` rows, as int64
// arrays. `splits` holds the training, validation and testing shares; the
// training share is what the other two leave. Every row lands in exactly one
// split; no rows give three empty splits. The draws are those of
// train_test_split over the positions, so the same seed places the same rows.
inline std::tuple<nb::object, nb::object, nb::object> split_row_arrays(Py_ssize_t row_count, nb::handle splits,
                                                                       nb::handle seed) {
    nb::object validation_share = getitem(splits, 1);
    nb::object testing_share = getitem(splits, 2);
    nb::object none = position_range(0, 0);
    if (row_count == 0) return {none, none, none};
    const bool no_testing = py_eq(testing_share, nb::float_(0.0));

    if (py_eq(validation_share, nb::int_(0))) {
        // validation is the last row; every other row is training or testing
        nb::object last_row = position_range(row_count - 1, row_count);
        if (row_count == 1) return {none, last_row, none};
        if (no_testing) return {position_range(0, row_count - 1), last_row, none};
        auto [training, testing] = draw_share(position_range(0, row_count - 1), testing_share, seed);
        return {training, last_row, testing};
    }
    if (py_eq(validation_share, nb::int_(1))) return {none, position_range(0, row_count), none};

    // testing first, then validation drawn from what testing leaves, its share
    // scaled to that remainder
    nb::object remaining = position_range(0, row_count);
    nb::object testing = none;
    if (!no_testing) std::tie(remaining, testing) = draw_share(remaining, testing_share, seed);
    nb::object scaled_validation_share = validation_share / (nb::int_(1) - testing_share);
    auto [training, validation] = draw_share(remaining, scaled_validation_share, seed);
    return {training, validation, testing};
}

// The same positions as tuples of ints (only the length of `rows` is read).
inline nb::tuple split_row_positions(nb::handle rows, nb::handle splits, nb::handle seed) {
    auto [training, validation, testing] = split_row_arrays(py_len(rows), splits, seed);
    auto ints = [](nb::handle positions) { return as_tuple(positions.attr("tolist")()); };
    return nb::make_tuple(ints(training), ints(validation), ints(testing));
}

}  // namespace datasets
}  // namespace zq
