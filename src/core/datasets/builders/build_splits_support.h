// The split of the unsplit data that both `build` operations perform: the
// draw of each split's row positions (with the refusal of too few rows and of
// a draw that misses or repeats a row), the rows gathered once in split order
// and cut into the three splits, and the per-split arguments of the dataset.
#pragma once

#include "core/datasets/builders/builder_frames_support.h"
#include "core/datasets/builders/frame_checks_support.h"
#include "core/datasets/gathered_rows_support.h"
#include "core/datasets/stacked_rows_support.h"
#include "core/datasets/utils.h"
#include "core/datasets/split_keywords_support.h"
#include "core/datasets/split_positions_support.h"
#include "host/host.h"
#include "host/text.h"

#include <string>
#include <vector>

namespace zq {
namespace builders {

// Whether the default draw of the splits takes `row_count` rows (it refuses
// a share that would leave a part it draws from empty).
inline bool split_takes(Py_ssize_t row_count, nb::handle splits, nb::handle seed) {
    try {
        datasets::split_row_arrays(row_count, splits, seed);
        return true;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Refuses data with too few rows for its splits, whose draw has failed,
// giving the row count the splits need instead of the words of the library
// the draw uses. The draw takes a row count once it takes any smaller one, so
// the least such count is found by halving; splits that take no row count
// up to 2**24 are refused as shares too small to place a row.
inline void refuse_too_few_rows(nb::handle m, nb::handle self, Py_ssize_t row_count) {
    nb::object splits = self.attr("splits"), seed = self.attr("random_seed");
    if (row_count <= 0) return;
    Py_ssize_t low = row_count, high = row_count * 2 + 8;  // low fails; find a high that is taken
    const Py_ssize_t largest = Py_ssize_t(1) << 24;
    while (high < largest && !split_takes(high, splits, seed)) {
        low = high;
        high *= 2;
    }
    if (high >= largest)
        raise_dataset_error(m, "The train_valid_test_splits " + zq::repr(nb::tuple(splits)) + " of the dataset's " +
                                   std::to_string(row_count) + (row_count == 1 ? " row" : " rows") +
                                   " place no row in a split they draw from, at any row count up to " +
                                   std::to_string(largest) + ": give each split a larger share, such as "
                                   "(0.6, 0.2, 0.2).");
    while (high - low > 1) {
        Py_ssize_t middle = low + (high - low) / 2;
        (split_takes(middle, splits, seed) ? high : low) = middle;
    }
    raise_dataset_error(m, "The dataset has " + std::to_string(row_count) + (row_count == 1 ? " row" : " rows") +
                               ", too few for its train_valid_test_splits " + zq::repr(nb::tuple(splits)) +
                               ", which need at least " + std::to_string(high) +
                               " rows to place a row in each split they draw. Give more rows (a model is then "
                               "fitted on the training rows, which need rows of each class of the target), or "
                               "hand the builder ready-made splits (add_feature_training_data, add_feature_validation_data and their "
                               "targets).");
}

// Why a builder reads its split_dataset from its module at each build.
inline constexpr const char *kReplacedSplit =
    "a user or a test replaces the builder module's split_dataset to draw the splits their own way";

// Row positions of the three splits of the unsplit data (int64 arrays),
// drawn by the module's `split_dataset` (the dataset utilities' own draw is
// made here directly, as arrays). Every row must land in exactly one split: a
// split that drops or repeats a row would build a dataset that silently
// misses data. The utilities' own draw cuts one shuffle of the rows (or their
// range) into parts, so it places each row once by construction; any other
// `split_dataset` is checked.
inline std::vector<nb::object> drawn_positions(nb::handle m, nb::handle self) {
    nb::object features = self.attr("feature_data");
    nb::object split = replaceable(m, "split_dataset", kReplacedSplit);
    Py_ssize_t row_count = py_len(features);
    if (split.is(datasets::split_dataset_function.get())) {
        try {
            auto [training, validation, testing] =
                datasets::split_row_arrays(row_count, self.attr("splits"), self.attr("random_seed"));
            return {training, validation, testing};
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_ValueError)) throw;
            refuse_too_few_rows(m, self, row_count);
            throw;
        }
    }
    std::vector<nb::object> parts = unpack(split(features, self.attr("splits"), self.attr("random_seed")), 3);
    nb::object np = imp("numpy");
    bool whole = py_len(parts[0]) + py_len(parts[1]) + py_len(parts[2]) == row_count;
    for (nb::object &part : parts) part = kw_call(np.attr("asarray"), {part}, {{"dtype", np.attr("int64")}});
    if (whole && row_count > 0) {
        // as many positions as rows, each inside, none missed: each row once
        nb::list as_arrays;
        for (const nb::object &part : parts) as_arrays.append(part);
        nb::object order = np.attr("concatenate")(as_arrays);
        whole = !py_gt(nb::int_(0), order.attr("min")()) && py_gt(nb::int_(row_count), order.attr("max")());
        if (whole) {
            nb::object seen = kw_call(np.attr("zeros"), {nb::int_(row_count)}, {{"dtype", imp("builtins.bool")}});
            seen[order] = nb::bool_(true);
            whole = truthy(seen.attr("all")());
        }
    }
    if (!whole)
        raise_dataset_error(m, "The split of the dataset does not place every row in exactly one of "
                               "training, validation and testing.");
    return parts;
}

// The rows of a frame whose columns all hold one numeric or boolean dtype, or
// of a series of such a dtype, in the order `order` (int64 positions),
// gathered natively into one new block; an invalid object for anything else,
// which the data library gathers.
inline nb::object gathered_rows(nb::handle data, nb::handle order) {
    using datasets::GatherSource;
    if (zq::isinstance(data, imp("pandas.Series"))) {
        nb::object dtype = data.attr("dtype");
        if (!datasets::is_gathered_dtype(dtype)) return nb::object();
        nb::object out = datasets::gathered_items(
            {GatherSource{{data.attr("to_numpy")()}, py_len(data.attr("index")), nb::borrow(order)}}, dtype, true);
        if (!out.is_valid()) return out;
        nb::object gathered =
            kw_call(imp("pandas.Series"), {out}, {{"name", data.attr("name")}, {"copy", nb::bool_(false)}});
        return gathered.attr("__finalize__")(data);
    }
    if (!zq::isinstance(data, imp("pandas.DataFrame"))) return nb::object();
    nb::object labels = data.attr("columns");
    nb::object dtype = datasets::one_gathered_dtype(data);
    if (!dtype.is_valid()) return nb::object();
    std::vector<nb::object> columns = datasets::column_arrays(data);
    if (columns.empty()) return nb::object();
    nb::object out =
        datasets::gathered_items({GatherSource{columns, py_len(data.attr("index")), nb::borrow(order)}}, dtype, false);
    if (!out.is_valid()) return out;
    nb::object gathered = kw_call(imp("pandas.DataFrame"), {out}, {{"columns", labels}, {"copy", nb::bool_(false)}});
    return gathered.attr("__finalize__")(data);
}

// The rows of `data` (a frame or a series) in the order `order`, numbered
// from 0, as a new object of its own.
// `one_block` is set when the rows were gathered natively (a frame's
// columns then form one block).
inline nb::object rows_in_order(nb::handle data, nb::handle order, bool &one_block) {
    nb::object gathered = gathered_rows(data, order);
    one_block = gathered.is_valid();
    if (!one_block) gathered = by_position(data, order);
    gathered.attr("index") = imp("pandas.RangeIndex")(py_len(order));
    return gathered;
}

// The three splits of `data`: its rows gathered once in split order, then
// cut into the three row ranges, each labelled with its rows' labels in
// `data`. The stacked rows are recorded for the dataset being built (see
// stacked_rows_support.h).
inline void cut_in_split_order(nb::handle data, nb::handle order, const std::vector<nb::object> &positions,
                               nb::object (&parts)[3]) {
    datasets::StackedRows record;
    record.stacked = rows_in_order(data, order, record.one_block);
    nb::object labels = data.attr("index");
    Py_ssize_t offset = 0;
    for (int split = 0; split < 3; ++split) {
        Py_ssize_t rows = py_len(positions[(size_t)split]);
        nb::object part = by_position(record.stacked, position_slice(offset, offset + rows));
        // take(), not [], which would make a range index cache all its labels
        part.attr("index") = labels.attr("take")(positions[(size_t)split]);
        parts[split] = part;
        record.parts[split] = part;
        offset += rows;
    }
    datasets::stacked_records().push_back(record);
}

// One more per-split argument of the dataset that `build` makes, placed after
// the target: rows of the unsplit attribute `whole`, or the per-split
// attributes `parts`, under each split's keyword `keyword`.
struct SplitExtra {
    const char *datasets::SplitKeywords::*keyword;
    const char *whole;
    const char *parts[3];
};

// The per-split arguments of the dataset that `build` makes: x_*, y_* and
// prediction_* of each split, drawn by position from the unsplit data when it
// is to be split and taken from the ready-made splits otherwise. Refuses a
// builder without any data. The caller holds a StackedRowsScope around this
// call and the dataset's construction.
inline nb::dict split_arguments(nb::handle m, nb::handle self, const SplitExtra *extra = nullptr) {
    refuse_mixed_columns(m, self);
    std::vector<nb::object> positions{nb::tuple(), nb::tuple(), nb::tuple()};
    if (py_len(self.attr("splits")) > 0 && py_len(self.attr("feature_data")) > 0)
        positions = drawn_positions(m, self);
    bool drawn = py_len(positions[0]) > 0 || py_len(positions[1]) > 0 || py_len(positions[2]) > 0;
    if (!drawn && py_len(self.attr("training_data")) == 0 && py_len(self.attr("validation_data")) == 0 &&
        py_len(self.attr("test_data")) == 0)
        raise_dataset_error(m, "No training, test or validation data provided.");

    const datasets::SplitKeywords(&keywords)[3] = datasets::kSplitKeywords;
    nb::dict arguments;
    if (drawn) {
        // every row gathered once, in split order; the splits are row ranges of it
        nb::list in_order;
        for (const nb::object &part : positions) in_order.append(part);
        nb::object order = imp("numpy.concatenate")(in_order);
        nb::object features[3], targets[3], predictions[3];
        cut_in_split_order(self.attr("feature_data"), order, positions, features);
        cut_in_split_order(self.attr("target_data"), order, positions, targets);
        nb::object prediction = self.attr("prediction_data");
        if (prediction.is_none())
            predictions[0] = predictions[1] = predictions[2] = nb::none();
        else
            cut_in_split_order(prediction, order, positions, predictions);
        nb::object extras[3];
        if (extra) cut_in_split_order(self.attr(extra->whole), order, positions, extras);
        for (int split = 0; split < 3; ++split) {
            arguments[keywords[split].features] = features[split];
            arguments[keywords[split].target] = targets[split];
            if (extra) arguments[keywords[split].*extra->keyword] = extras[split];
            arguments[keywords[split].prediction] = predictions[split];
        }
        return arguments;
    }
    static const char *const feature_parts[3] = {"training_data", "validation_data", "test_data"};
    static const char *const target_parts[3] = {"training_target", "validation_target", "test_target"};
    static const char *const prediction_parts[3] = {"training_prediction", "validation_prediction", "test_prediction"};
    for (int split = 0; split < 3; ++split) {
        arguments[keywords[split].features] = ready_made(self.attr(feature_parts[split]));
        arguments[keywords[split].target] = self.attr(target_parts[split]);
        if (extra) arguments[keywords[split].*extra->keyword] = self.attr(extra->parts[split]);
        arguments[keywords[split].prediction] = self.attr(prediction_parts[split]);
    }
    return arguments;
}

}  // namespace builders
}  // namespace zq
