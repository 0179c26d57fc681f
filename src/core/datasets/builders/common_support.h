// Shared pieces of the two dataset builders: the checks of the frames a user
// hands in, the column role inference of the data-frame constructors, the
// mixed-type refusal, the split of the unsplit data that both `build`
// operations perform, the signatures the builders share and the binding of
// bodies that need the builder's module.
#pragma once

#include "core/datasets/builders/builder_keywords_support.h"
#include "core/datasets/gathered_rows_support.h"
#include "core/datasets/stacked_rows_support.h"
#include "core/datasets/utils.h"
#include "core/datasets/utils_shared_support.h"
#include "host/arrays.h"
#include "host/host.h"
#include "host/text.h"
#include "kernels/parallel.h"
#include "kernels/row_gather.h"

#include <nanobind/ndarray.h>

#include <string>
#include <vector>

namespace zq {
namespace builders {

// the end of the refusal "Columns [...] contain mixed types...."
inline const char *const MIXED_TYPES = " contain mixed types.Please fix this before creating a pandas dataset.";
inline const char *const SPLIT_NAMES[3] = {"training", "validation", "testing"};

// ---------------------------------------------------------------- binding

// The body `function(module, parameters...)` as a body of the parameters
// alone: `with_module(m, from_dataframe)` binds a builder operation that reads
// the module's names (DatasetError, split_dataset ...) at call time.
template <class Result, class... Params>
auto with_module(nb::handle m, Result (*function)(nb::handle, Params...)) {
    return [module = nb::borrow(m), function](Params... params) { return function(module, params...); };
}

// ---------------------------------------------------------------- small pieces

// The module's own DatasetError, looked up at call time as a global would be.
[[noreturn]] inline void raise_dataset_error(nb::handle m, const std::string &message) {
    raise(m.attr("DatasetError"), message);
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

// ---------------------------------------------------------------- methods made alike

// A one-value adder `name(self, param: ann) -> returns`: stores its argument
// in `attribute` (a copy of it with `copy`) and returns the builder.
// `returns` is the return annotation (none when null).
inline void adder(ClassNs &ns, const char *name, const char *param, const char *attribute, const char *ann,
                  const char *returns, bool copy = false) {
    Sig sig = Sig().self().at(param, ann);
    if (returns) sig.returns(returns);
    std::string stored = attribute;
    ns.method(name, sig, [stored, copy](nb::handle self, nb::handle value) {
        nb::setattr(self, stored.c_str(), copy ? nb::object(value.attr("copy")()) : nb::borrow(value));
        return nb::borrow(self);
    });
}

// A flag setter `name(self) -> returns`: sets `attribute` to `value` and
// returns the builder.
inline void flag_setter(ClassNs &ns, const char *name, const char *attribute, bool value, const char *returns) {
    std::string stored = attribute;
    ns.method(name, Sig().self().returns(returns), [stored, value](nb::handle self) {
        nb::setattr(self, stored.c_str(), nb::bool_(value));
        return nb::borrow(self);
    });
}

// ---------------------------------------------------------------- checks of the given frames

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

// Features and target side by side, rows paired by position.
inline nb::object join_by_position(nb::handle features, nb::handle target) {
    nb::list both;
    both.append(kw_call(features.attr("reset_index"), {}, {{"drop", nb::bool_(true)}}));
    both.append(kw_call(target.attr("reset_index"), {}, {{"drop", nb::bool_(true)}}));
    return kw_call(imp("pandas.concat"), {both}, {{"axis", nb::int_(1)}});
}

// ---------------------------------------------------------------- column roles

// What the data-frame constructors were told about the columns.
struct GivenRoles {
    nb::handle cat_features, cont_features, id_features, date_features;
};

struct InferredRoles {
    nb::list categorical;  // the categorical feature labels, in column order
    bool target_continuous = false;
};

// str(label)
inline nb::object text_of_label(nb::handle label) { return checked(PyObject_Str(label.ptr())); }

// The labels of `labels` that are not in `excluded`, in the order of
// `labels`, each once.
inline nb::list labels_not_in(nb::handle labels, nb::handle excluded) {
    nb::list kept;
    for (nb::handle label : labels)
        if (!py_contains(excluded, label) && !py_contains(kept, label)) kept.append(label);
    return kept;
}

// The guess types a numeric column categorical when it has few distinct
// values for its number of rows, so the same column can change type as the
// data grows. One warning per build names each numeric column typed so, with
// its distinct count and the keyword that keeps it continuous.
inline void warn_numbers_typed_categorical(nb::handle m, nb::handle features, nb::handle categorical) {
    static const char *const numeric_types[] = {"int16", "int32", "int64", "float16", "float32", "float64"};
    nb::list described, names;
    nb::object dtypes = features.attr("dtypes");
    Py_ssize_t position = 0;
    for (nb::handle label : features.attr("columns")) {
        if (py_contains(categorical, label) && !py_contains(names, label)) {
            std::string type_name = zq::str(dtypes.attr("iloc")[nb::int_(position)].attr("name"));
            bool numeric = false;
            for (const char *name : numeric_types) numeric = numeric || type_name == name;
            if (numeric) {
                nb::object column = features.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                                          nb::int_(position))];
                Py_ssize_t distinct = py_len(column.attr("unique")());
                described.append(nb::str((zq::repr(label) + " (" + std::to_string(distinct) + " distinct values)").c_str()));
                names.append(label);
            }
        }
        ++position;
    }
    if (names.size() == 0) return;
    std::string listing = zq::str(nb::str(", ").attr("join")(described));
    logger(zq::str(m.attr("__name__")))
        .attr("warning")("Numeric columns typed categorical because they have fewer than one distinct value per "
                         "1000 rows: %s. Pass cont_col=%s to keep them continuous.",
                         nb::str(listing.c_str(), listing.size()), nb::repr(names));
}

// The date features the constructors use: the named ones, then every
// feature column of a date-time type (time zone or not) that the caller named
// in no role. Such a column is a date as a named one is; taken as a number or
// a category it would end the model's fit deep in scikit-learn and read as a
// perfect leak of the target. One warning names the columns taken so.
inline nb::object with_detected_dates(nb::handle m, nb::handle features, const GivenRoles &given) {
    nb::object is_datetime = imp("pandas.api.types.is_datetime64_any_dtype");
    nb::list named;
    for (nb::handle role : {given.cat_features, given.cont_features, given.id_features, given.date_features})
        if (!role.is_none())
            for (nb::handle label : role) named.append(label);
    nb::list detected;
    Py_ssize_t position = 0;
    for (nb::handle label : features.attr("columns")) {
        nb::object column = every_row_of(features, nb::int_(position++));
        if (!py_contains(named, label) && !py_contains(detected, label) && truthy(is_datetime(column.attr("dtype"))))
            detected.append(label);
    }
    if (detected.size() == 0) return nb::borrow(given.date_features);
    logger(zq::str(m.attr("__name__")))
        .attr("warning")("Columns of a date-time type taken as date features (left out of the features a model "
                         "and the scans read): %s. Name them in date_col to say so.",
                         nb::repr(detected));
    nb::list dates = given.date_features.is_none() ? nb::list() : nb::list(given.date_features);
    for (nb::handle label : detected) dates.append(label);
    return dates;
}

// Refuses a target column with missing values: the metrics cannot score
// those rows and would fail deep in scikit-learn ("Input y contains NaN").
inline void refuse_missing_targets(nb::handle m, nb::handle target, nb::handle target_name) {
    Py_ssize_t missing = nb::cast<Py_ssize_t>(target.attr("isna")().attr("sum")());
    if (missing == 0) return;
    raise_dataset_error(m, "The target column " + zq::repr(target_name) + " has " + std::to_string(missing) +
                               " missing value" + (missing == 1 ? "" : "s") + " among its " +
                               std::to_string(py_len(target)) +
                               " rows; a row without a target cannot be scored. Drop or fill them before building "
                               "the dataset, for example with frame.dropna(subset=[" + zq::repr(target_name) + "]).");
}

// Column roles of the data-frame constructors.
//   data         the frame the target lives in (working or combined frame)
//   target_pos   the target column's position in `data`
//   target_name  the target's name as the builder will know it
//   features     the frame of the feature columns
//   reference    labels every categorical name must be found in
// The categorical names keep the column order (or the order given), never a
// set's order, so a dataset's roles read the same on every run.
inline InferredRoles infer_roles(nb::handle m, nb::handle data, Py_ssize_t target_pos, nb::handle target_name,
                                 nb::handle features, const GivenRoles &given, nb::handle reference) {
    nb::object guess = m.attr("guess_cont_cat_col");
    InferredRoles roles;
    nb::list candidates = given.cat_features.is_none() ? nb::list() : nb::list(given.cat_features);

    // kind of the target: categorical when named so, else as guessed
    if (py_contains(candidates, target_name)) {
        candidates.attr("remove")(target_name);
        roles.target_continuous = false;
    } else {
        nb::list position;
        position.append(nb::int_(target_pos));
        nb::list label;
        label.append(getitem(data.attr("columns"), target_pos));
        nb::object guessed_categorical = getitem(guess(every_row_of(data, position), label), 0);
        roles.target_continuous = py_len(guessed_categorical) == 0;
    }

    // categorical features: the named ones, then every column the caller did
    // not name that the guess types categorical. A column keeps the type it
    // has without names when other columns are named (naming the continuous
    // columns a warning advises must not turn a third column categorical).
    nb::object feature_labels = features.attr("columns");
    // a continuous name of no column would be passed over: refused as the
    // role setters refuse names that are not features
    nb::list unknown_continuous = unknown_names(given.cont_features, nb::list(data.attr("columns")));
    if (unknown_continuous.size() > 0)
        raise_dataset_error(m, "The features " + message_text(nb::set(unknown_continuous)) + " are not in the set");
    nb::list categorical = candidates;
    nb::set named = given.cont_features.is_none() ? nb::set() : nb::set(given.cont_features);
    for (nb::handle label : candidates) named.add(label);
    // the guess gives the text of each label: a column is categorical when
    // its label's text is among them; the label itself is kept
    nb::set guessed(getitem(guess(features, nb::list(feature_labels)), 0).attr("tolist")());
    nb::list guessed_unnamed;
    for (nb::handle label : feature_labels)
        if (guessed.contains(text_of_label(label)) && !named.contains(label) && !py_contains(guessed_unnamed, label))
            guessed_unnamed.append(label);
    warn_numbers_typed_categorical(m, features, guessed_unnamed);
    for (nb::handle label : guessed_unnamed)
        if (!py_contains(categorical, label)) categorical.append(label);
    for (nb::handle excluded : {given.id_features, given.date_features})
        if (!excluded.is_none()) categorical = labels_not_in(categorical, nb::set(excluded));
    for (nb::handle name : categorical)
        if (!py_contains(reference, name))
            raise_dataset_error(m, "Categorical features specified that are not present in dataframe.");
    roles.categorical = categorical;
    return roles;
}

// ---------------------------------------------------------------- split of the unsplit data

// Row positions of the three splits of the unsplit data (int64 arrays),
// drawn by the module's `split_dataset` (the dataset utilities' own draw is
// made here directly, as arrays). Every row must land in exactly one split: a
// split that drops or repeats a row would build a dataset that silently
// misses data. The utilities' own draw cuts one shuffle of the rows (or their
// range) into parts, so it places each row once by construction; any other
// `split_dataset` is checked.
inline std::vector<nb::object> drawn_positions(nb::handle m, nb::handle self) {
    nb::object features = self.attr("feature_data");
    nb::object split = m.attr("split_dataset");
    Py_ssize_t row_count = py_len(features);
    if (split.is(datasets::split_dataset_function.get())) {
        auto [training, validation, testing] =
            datasets::split_row_arrays(row_count, self.attr("splits"), self.attr("random_seed"));
        return {training, validation, testing};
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

// ---------------------------------------------------------------- rows in split order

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
inline nb::object rows_in_order(nb::handle data, nb::handle order) {
    nb::object gathered = gathered_rows(data, order);
    if (!gathered.is_valid()) gathered = by_position(data, order);
    gathered.attr("index") = imp("pandas.RangeIndex")(py_len(order));
    return gathered;
}

// The three splits of `data`: its rows gathered once in split order, then
// cut into the three row ranges, each labelled with its rows' labels in
// `data`. The stacked rows are recorded for the dataset being built (see
// stacked_rows.h).
inline void cut_in_split_order(nb::handle data, nb::handle order, const std::vector<nb::object> &positions,
                               nb::object (&parts)[3]) {
    datasets::StackedRows record;
    record.stacked = rows_in_order(data, order);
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
// attributes `parts`, under the keywords `keywords`.
struct SplitExtra {
    const char *keywords[3];
    const char *whole;
    const char *parts[3];
};

// The per-split arguments of the dataset that `build` makes: x_*, y_* and
// prediction_* of each split, drawn by position from the unsplit data when it
// is to be split and taken from the ready-made splits otherwise. Refuses a
// builder without any data. The caller holds a StackedRowsScope around this
// call and the dataset's construction.
inline nb::dict split_arguments(nb::handle m, nb::handle self, const SplitExtra *extra = nullptr) {
    std::vector<nb::object> positions{nb::tuple(), nb::tuple(), nb::tuple()};
    if (py_len(self.attr("splits")) > 0 && py_len(self.attr("feature_data")) > 0)
        positions = drawn_positions(m, self);
    bool drawn = py_len(positions[0]) > 0 || py_len(positions[1]) > 0 || py_len(positions[2]) > 0;
    if (!drawn && py_len(self.attr("training_data")) == 0 && py_len(self.attr("validation_data")) == 0 &&
        py_len(self.attr("test_data")) == 0)
        raise_dataset_error(m, "No training, test or validation data provided.");

    static const char *const feature_keywords[3] = {"x_train", "x_valid", "x_test"};
    static const char *const target_keywords[3] = {"y_train", "y_valid", "y_test"};
    static const char *const prediction_keywords[3] = {"prediction_train", "prediction_valid", "prediction_test"};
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
            arguments[feature_keywords[split]] = features[split];
            arguments[target_keywords[split]] = targets[split];
            if (extra) arguments[extra->keywords[split]] = extras[split];
            arguments[prediction_keywords[split]] = predictions[split];
        }
        return arguments;
    }
    static const char *const feature_parts[3] = {"training_data", "validation_data", "test_data"};
    static const char *const target_parts[3] = {"training_target", "validation_target", "test_target"};
    static const char *const prediction_parts[3] = {"training_prediction", "validation_prediction", "test_prediction"};
    for (int split = 0; split < 3; ++split) {
        arguments[feature_keywords[split]] = ready_made(self.attr(feature_parts[split]));
        arguments[target_keywords[split]] = self.attr(target_parts[split]);
        if (extra) arguments[extra->keywords[split]] = self.attr(extra->parts[split]);
        arguments[prediction_keywords[split]] = self.attr(prediction_parts[split]);
    }
    return arguments;
}

// ---------------------------------------------------------------- array constructors

// from_nparray: the array as a frame of the named columns.
inline nb::object array_frame(nb::handle m, nb::handle x, nb::handle feature_names) {
    if (py_len(feature_names) != column_count(x))
        raise_dataset_error(m, "The number of feature names does not match the number of "
                               "columns in the provided array.");
    return frame_of(x, feature_names);
}

// from_split_nparrays: each split's array as a frame of the named columns,
// under the split names.
inline void add_split_array_frames(nb::handle m, nb::dict &arguments, nb::handle training, nb::handle validation,
                                   nb::handle testing, nb::handle feature_names) {
    nb::handle arrays[3] = {training, validation, testing};
    Py_ssize_t name_count = py_len(feature_names);
    for (int split = 0; split < 3; ++split)
        if (name_count != column_count(arrays[split]))
            raise_dataset_error(m, std::string("The number of feature names does not match the "
                                               "number of columns in the ") +
                                       SPLIT_NAMES[split] + " array.");
    for (int split = 0; split < 3; ++split) arguments[SPLIT_NAMES[split]] = frame_of(arrays[split], feature_names);
}

// ---------------------------------------------------------------- configured entry points

// The `dataset` entry point's checks: a data frame of features, a target that
// is a frame or series (or None), neither holding mixed-type columns.
inline void check_entry_frames(nb::handle m, nb::handle features, nb::handle target) {
    check_data_frame(m, features, "features");
    check_target(target, "target");
    refuse_mixed_types(m, features, std::string(" of your dataframe") + MIXED_TYPES);
    if (!target.is_none()) refuse_mixed_types(m, target, MIXED_TYPES);
}

// The given parts of the `datasets` entry point.
struct SplitFrames {
    nb::handle features[3], targets[3];
};

// The `datasets` entry point's frames under the split names: each split's
// features, joined by position with its target when one is given. Refuses
// frames that are no data frames, mixed-type columns and targets without
// features.
inline void add_entry_split_frames(nb::handle m, nb::dict &arguments, const SplitFrames &frames) {
    for (int split = 0; split < 3; ++split) {
        std::string name = SPLIT_NAMES[split];
        if (!frames.features[split].is_none())
            check_data_frame(m, frames.features[split], (name + "_features").c_str());
        check_target(frames.targets[split], (name + "_target").c_str());
    }
    for (int split = 0; split < 3; ++split)
        if (!frames.features[split].is_none())
            refuse_mixed_types(m, frames.features[split],
                               std::string(" of your ") + SPLIT_NAMES[split] + " dataframe" + MIXED_TYPES);
    for (int split = 0; split < 3; ++split) {
        nb::handle features = frames.features[split], target = frames.targets[split];
        if (target.is_none()) {
            arguments[SPLIT_NAMES[split]] = features;
            continue;
        }
        if (features.is_none())
            raise_value_error(std::string("No ") + SPLIT_NAMES[split] + " features provided for " +
                              SPLIT_NAMES[split] + " target.");
        refuse_mixed_types(m, target, std::string(" of your ") + SPLIT_NAMES[split] + " target dataframe" + MIXED_TYPES);
        arguments[SPLIT_NAMES[split]] = join_by_position(features, target);
    }
}

// The labels of the split frames in `arguments` (under the split names),
// each once: the columns the `datasets` entry point's roles may name.
inline nb::list split_frame_columns(const nb::dict &arguments) {
    nb::list columns;
    for (const char *split : SPLIT_NAMES) {
        nb::object frame = arguments.contains(split) ? nb::object(arguments[split]) : nb::none();
        if (frame.is_none()) continue;
        for (nb::handle label : frame.attr("columns"))
            if (!py_contains(columns, label)) columns.append(label);
    }
    return columns;
}

// The module's builder class (looked up at call time) made by its
// constructor `constructor` with `arguments`, then built.
inline nb::object build_with(nb::handle m, const char *builder, const char *constructor, nb::handle arguments) {
    nb::object filled = call_kw(m.attr(builder).attr(constructor), nb::tuple(), arguments);
    return filled.attr("build")();
}

// An entry point of the class: classmethod(decorator(function)).
inline void entry_point(ClassNs &ns, const char *name, nb::handle decorator, nb::handle function) {
    ns.ns[name] = imp("builtins.classmethod")(decorator(function));
}

// ---------------------------------------------------------------- signatures

// from_dataframe(cls, x, train_valid_test_splits=(0.6, 0.2, 0.2), ..., dataset_name=None, ...
inline Sig dataframe_sig() {
    Sig sig = Sig().cls().at("x", "pd.DataFrame").at("train_valid_test_splits", "Tuple[float, float, float]",
                                                     nb::make_tuple(0.6, 0.2, 0.2));
    return role_params(sig).at("dataset_name", "Optional[str]", nb::none());
}

// from_split_dataframes(cls, training=None, validation=None, testing=None, ...
inline Sig split_dataframes_sig() {
    Sig sig = Sig()
                  .cls()
                  .at("training", "Optional[pd.DataFrame]", nb::none())
                  .at("validation", "Optional[pd.DataFrame]", nb::none())
                  .at("testing", "Optional[pd.DataFrame]", nb::none());
    return role_params(sig);
}

// from_nparray(cls, x, feature_names, ..., random_seed=2)
inline Sig array_sig() {
    Sig sig = Sig().cls().at("x", "np.ndarray").at("feature_names", "List[str]");
    return role_params(sig)
        .at("convert_date_cols", "bool", nb::bool_(false))
        .at("datetime_format", "str", nb::str(""))
        .at("dataset_name", "Optional[str]", nb::none())
        .at("train_valid_test_splits", "Tuple[float, float, float]", nb::make_tuple(0.6, 0.2, 0.2))
        .at("random_seed", "int", nb::int_(2));
}

// from_split_nparrays(cls, training, validation, testing, feature_names, ..., dataset_name=None)
inline Sig split_arrays_sig() {
    Sig sig = Sig()
                  .cls()
                  .at("training", "np.ndarray")
                  .at("validation", "np.ndarray")
                  .at("testing", "np.ndarray")
                  .at("feature_names", "List[str]");
    return role_params(sig)
        .at("convert_date_cols", "bool", nb::bool_(false))
        .at("datetime_format", "str", nb::str(""))
        .at("dataset_name", "Optional[str]", nb::none());
}

// ---------------------------------------------------------------- the `dataset` entry points' documentation

// The parameters both builders' `dataset` take, with their defaults as the
// signatures show them.
inline constexpr const char *DATASET_PARAMETERS = R"(
Parameters
----------
    features
        A pandas DataFrame with one row per record: the feature columns, and
        the target (and prediction) column when `target` is not given.
    target=None
        A DataFrame or Series of target values, placed beside `features` row
        by row. A column name is refused: name a column of `features` with
        `label` instead.
    label=None
        The column that holds the target (the outcome a model predicts).
    prediction=None
        The column that holds a model's predictions, when the data has them.
        It is kept apart from the features.
    cat_col=None
        Columns to treat as categorical.
    cont_col=None
        Columns to treat as continuous. Columns named in no role keep the
        kind a guess from their values gives them (categorical or continuous).
    id_col=None
        Identifier columns, kept apart from the features a model reads.
    date_col=None
        Date columns, kept apart from the features a model reads. Columns of a
        date-time type named in no role are taken as date columns, with a
        warning.
    train_valid_test_splits=(0.8, 0.2, 0.0)
        The shares of the rows placed in the training, validation and testing
        splits, the rows drawn at random; the training split takes what the
        other two leave.
    random_seed=2
        The seed of that draw: the same seed gives the same splits.
    convert_date_cols=False
        Convert the columns of `date_col` to date-times (values that cannot be
        read become NaT). Other text columns that read as numbers become
        numbers in any case.
    datetime_format=''
        The format of the dates for that conversion (as pandas.to_datetime
        takes it); '' lets pandas infer it.
    name=None
        The dataset's name, as snapshots and the store show it.
    register_creation=True
        Kept for callers that pass it; it has no effect.
)";

// What both builders' `dataset` refuse; `more_names` adds to the names that
// must be columns of the data.
inline std::string dataset_refusals(const char *more_names = "") {
    return std::string("\nRaises\n------\n"
                       "    TypeError\n"
                       "        `features` is no DataFrame, or `target` is neither a DataFrame nor a\n"
                       "        Series (nor None).\n"
                       "    DatasetError\n"
                       "        A name in cat_col, cont_col, id_col or date_col") +
           more_names +
           "\n        is no column of the data (the message names it and the columns there are); `label`\n"
           "        names no column; the target column has missing values (the message gives their count:\n"
           "        drop or fill those rows first); the columns have several levels (a MultiIndex).\n"
           "    ValueError\n"
           "        A column holds values of mixed types (numbers and text together).\n";
}

// dataset(cls, features, target=None, label=None, prediction=None, cat_col=None, cont_col=None, ...
inline Sig dataset_sig() {
    Sig sig = Sig().cls().at("features", "pd.DataFrame").at("target", "Optional[pd.DataFrame]", nb::none());
    return entry_role_params(sig);
}

// datasets(cls, training_features=None, ..., testing_target=None, label=None, ..., cont_col=None, ...
inline Sig datasets_sig() {
    Sig sig = Sig().cls();
    for (const char *name : {"training_features", "training_target", "validation_features", "validation_target",
                             "testing_features", "testing_target"})
        sig.at(name, "Optional[pd.DataFrame]", nb::none());
    return entry_role_params(sig);
}

}  // namespace builders
}  // namespace zq
