// The methods of BasePandasDatasetMixin: construction, accessors, column
// roles, segment conditions and statistics, data-quality checks, metric
// arguments, profiles and histograms. base_pandas_dataset.cpp binds them.
#include "core/datasets/pandas/base_pandas_dataset_methods_support.h"

#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/pandas/mixin_class_support.h"
#include "core/datasets/pandas/condition_eval_support.h"
#include "core/datasets/pandas/dataset_state_support.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/pandas/masks_and_values_support.h"
#include "core/datasets/stacked_rows_support.h"
#include "core/datasets/utils.h"
#include "host/arrays.h"
#include "host/class_hooks.h"
#include "host/context_manager.h"
#include "host/host.h"
#include "kernels/column_profile.h"
#include "kernels/num_dispatch.h"
#include "kernels/parallel.h"

#include <cmath>
#include <string>
#include <vector>

using namespace zq::pandas_datasets;

namespace zq::base_pandas_dataset {

namespace {

constexpr long kFeatureCap = 100000;

// Python's rich comparison `left <op> right` as an object (element-wise on frames).
nb::object compare(nb::handle left, nb::handle right, int comparison) {
    return checked(PyObject_RichCompare(left.ptr(), right.ptr(), comparison));
}

nb::object as_tuple(nb::handle iterable) { return nb::tuple(nb::list(iterable)); }

nb::object all_rows_slice() { return nb::slice(nb::none(), nb::none(), nb::none()); }

// The record identifier of every row of `df`: "{}={}" per identifier column,
// joined by "|". The values are shown as a row of the frame presents them (a
// row of an all-numeric frame with a float column shows 3 as 3.0), formatted
// column by column instead of row by row.
nb::object record_identifiers(nb::handle df, nb::handle ids) {
    nb::object index = df.attr("index");
    if (nb::len(index) == 0)
        return imp("pandas.Series")(nb::list(), nb::arg("index") = index, nb::arg("dtype") = "object");
    nb::object row_dtype = df.attr("iloc")[nb::int_(0)].attr("dtype");
    bool as_object = py_eq(row_dtype, imp("numpy.dtype")("object"));
    nb::object text;
    for (nb::handle column : ids) {
        nb::object values = df[column];
        if (!as_object) values = values.attr("astype")(row_dtype);
        values = values.attr("astype")("object").attr("astype")(imp("builtins.str"));
        std::string head = (text.is_valid() ? "|" : "") + zq::str(imp("builtins.format")(column, "")) + "=";
        nb::object item = nb::str(head.c_str(), head.size()) + values;
        text = text.is_valid() ? text + item : item;
    }
    return text;
}

// df with one more column (a new frame; the caller's frame is not changed)
nb::object with_column(nb::handle df, const char *name, nb::handle values) {
    return kw_call(df.attr("assign"), {}, {{name, values}});
}

nb::object positions(nb::handle df) { return imp("numpy.arange")(nb::len(nb::object(df.attr("index")))); }

// The names of `chosen` that are in `feature_names` and not in `excluded`, in
// column order and each once: the role lists keep the order of the columns,
// the same from run to run.
nb::list in_column_order(nb::handle feature_names, nb::handle chosen, nb::handle excluded) {
    nb::set wanted(chosen);
    nb::set seen;
    nb::list ordered;
    for (nb::handle name : feature_names) {
        if (!wanted.contains(name) || py_contains(excluded, name) || seen.contains(name)) continue;
        seen.add(name);
        ordered.append(name);
    }
    return ordered;
}

nb::object or_empty_list(nb::handle value) { return value.is_none() ? nb::object(nb::list()) : nb::borrow(value); }

}  // namespace

// ================================================================ construction

// The constructor's arguments, as the steps of the construction fill and
// adjust them.
struct Construction {
    nb::object x_train, y_train, prediction_train, x_valid, y_valid, prediction_valid, x_test, y_test, prediction_test;
    nb::object feature_names, categorical, continuous, dates, ids, history;
    nb::object target_name, prediction_name;
    // every split's rows stacked, numbered from 0
    nb::object all_features, all_target, all_prediction;
    // the stacked features (and so each split's) are one block of columns
    bool features_one_block = false;
};

// An empty frame of object columns, one per feature name, built as one block
// (column by column construction is slow for wide frames).
nb::object empty_features(nb::handle feature_names) {
    nb::list columns(feature_names);
    nb::object block = imp("numpy.empty")(nb::make_tuple(0, nb::len(columns)), nb::arg("dtype") = "object");
    return imp("pandas.DataFrame")(block, nb::arg("columns") = columns);
}

nb::object empty_series(nb::handle name, nb::handle dtype) {
    return kw_call(imp("pandas.Series"), {}, {{"name", name}, {"dtype", dtype}});
}

// Parts not given become empty: frames with the feature columns, targets of
// int64, predictions of their split's target type.
void fill_missing_parts(Construction &c) {
    nb::str int64("int64");
    auto frame_or_empty = [&](nb::object &frame) {
        if (frame.is_none()) frame = empty_features(c.feature_names);
    };
    auto target_or_empty = [&](nb::object &target) {
        if (target.is_none()) target = empty_series(c.target_name, int64);
    };
    auto prediction_or_empty = [&](nb::object &prediction, nb::handle target) {
        if (prediction.is_none()) prediction = empty_series(c.prediction_name, target.attr("dtype"));
    };
    frame_or_empty(c.x_train);
    frame_or_empty(c.x_valid);
    frame_or_empty(c.x_test);
    target_or_empty(c.y_train);
    target_or_empty(c.y_valid);
    target_or_empty(c.y_test);
    prediction_or_empty(c.prediction_train, c.y_train);
    prediction_or_empty(c.prediction_valid, c.y_valid);
    prediction_or_empty(c.prediction_test, c.y_test);
}

// Every role names features only, and no feature is both categorical and
// continuous.
void check_role_names(const Construction &c) {
    struct Role {
        nb::handle names;
        const char *head;
    };
    nb::set known(c.feature_names);
    for (const Role &role : {Role{c.categorical, "Categorical feature \""}, Role{c.continuous, "Continuous feature \""},
                             Role{c.dates, "Date feature \""}, Role{c.ids, "ID feature\" "}}) {
        for (nb::handle name : nb::set(role.names))
            if (!known.contains(name))
                raise_value_error(std::string(role.head) + zq::str(name) + "\" not present in features.");
    }
    nb::object both = nb::list(nb::set(c.categorical) & nb::set(c.continuous));
    if (nb::len(both) > 0) raise_value_error("Features " + zq::repr(both) + " are  both categorical and continuous.");
}

// Identifiers and dates take precedence over the categorical and continuous
// roles; the role lists follow the column order.
void settle_roles(Construction &c) {
    nb::object ids_or_dates = nb::set(c.ids) | nb::set(c.dates);
    c.categorical = in_column_order(c.feature_names, c.categorical, ids_or_dates);
    c.continuous = in_column_order(c.feature_names, c.continuous, ids_or_dates);
}

// Frames wider than the cap keep their first kFeatureCap columns; the names
// and roles are cut to match, and the cut is reported on standard output.
void cap_features(Construction &c) {
    long train_columns = nb::cast<long>(c.x_train.attr("shape")[1]);
    if (train_columns <= kFeatureCap) return;
    nb::object print = imp("builtins.print");
    print("The training dataset has " + std::to_string(train_columns) + " features");
    nb::object first_columns = nb::slice(nb::none(), nb::int_(kFeatureCap), nb::none());
    nb::object key = nb::make_tuple(all_rows_slice(), first_columns);
    c.x_train = c.x_train.attr("iloc")[key];
    c.x_valid = c.x_valid.attr("iloc")[key];
    c.x_test = c.x_test.attr("iloc")[key];
    c.feature_names = c.feature_names[first_columns];
    nb::set none_excluded;
    c.categorical = in_column_order(c.feature_names, c.categorical, none_excluded);
    c.continuous = in_column_order(c.feature_names, c.continuous, none_excluded);
    c.ids = in_column_order(c.feature_names, c.ids, none_excluded);
    c.dates = in_column_order(c.feature_names, c.dates, none_excluded);
    std::string cap = std::to_string(kFeatureCap);
    print("The training dataset has more than " + cap + " features. We included only the first " + cap +
          " features in the dataset");
}

// Whether a part renumbered from 0 is a row range of `stacked` as it stands:
// the same column labels (a frame) or name (a series) and the same dtypes.
bool has_stacked_layout(nb::handle part, nb::handle stacked, bool frames) {
    if (frames)
        return truthy(part.attr("columns").attr("identical")(stacked.attr("columns"))) &&
               truthy(part.attr("dtypes").attr("equals")(stacked.attr("dtypes")));
    return nb::object(part.attr("name")).equal(stacked.attr("name")) &&
           nb::object(part.attr("dtype")).equal(stacked.attr("dtype"));
}

// The three parts of one kind (features, targets or predictions) stacked in
// split order and numbered from 0, as a new object that shares nothing with
// the caller's parts. Splits without rows take no part in the stacking: they
// add no row, and they must not decide the dtypes of the result. Each part
// then becomes its own rows of the stacked object (a view, renumbered from 0)
// when it has their layout, and a renumbered copy of itself otherwise, so a
// dataset holds its rows once.
nb::object stacked_anew(nb::object *parts[3]) {
    nb::list stacked_parts;
    for (nb::object *part : {parts[0], parts[1], parts[2]})
        if (py_len(*part) > 0) stacked_parts.append(*part);
    if (nb::len(stacked_parts) > 1)
        return kw_call(imp("pandas.concat"), {stacked_parts}, {{"ignore_index", nb::bool_(true)}});
    return (nb::len(stacked_parts) == 1 ? nb::object(stacked_parts[0]) : *parts[0])
        .attr("reset_index")(nb::arg("drop") = true);
}

// `one_block` is set when the stacked rows are known to be one block of
// columns (a builder gathered them natively).
nb::object stack_and_renumber(nb::object *parts[3], bool frames, bool &one_block) {
    // parts that a builder cut from rows it stacked itself are not stacked
    // again (stacked_rows_support.h)
    nb::object stacked = datasets::recorded_stack(*parts[0], *parts[1], *parts[2], one_block);
    if (!stacked.is_valid()) stacked = stacked_anew(parts);
    Py_ssize_t offset = 0;
    for (nb::object *part : {parts[0], parts[1], parts[2]}) {
        Py_ssize_t rows = py_len(*part);
        if (rows > 0 && has_stacked_layout(*part, stacked, frames)) {
            nb::object range = stacked.attr("iloc")[nb::slice(nb::int_(offset), nb::int_(offset + rows), nb::none())];
            range.attr("index") = imp("pandas.RangeIndex")(rows);
            *part = range;
        } else {
            *part = part->attr("reset_index")(nb::arg("drop") = true);
        }
        offset += rows;
    }
    return stacked;
}

// An unnamed target or prediction takes the name the dataset knows it by, so
// that conditions, profiles and histograms find it; then every kind of part
// is stacked and every split renumbered from 0.
void renumber_and_name(Construction &c) {
    auto named = [](nb::object &series, nb::handle name) {
        if (series.attr("name").is_none() && !name.is_none()) series = series.attr("rename")(name);
    };
    for (nb::object *target : {&c.y_train, &c.y_valid, &c.y_test}) named(*target, c.target_name);
    for (nb::object *prediction : {&c.prediction_train, &c.prediction_valid, &c.prediction_test})
        named(*prediction, c.prediction_name);
    nb::object *features[3] = {&c.x_train, &c.x_valid, &c.x_test};
    nb::object *targets[3] = {&c.y_train, &c.y_valid, &c.y_test};
    nb::object *predictions[3] = {&c.prediction_train, &c.prediction_valid, &c.prediction_test};
    bool series_one_block = false;
    c.all_features = stack_and_renumber(features, true, c.features_one_block);
    c.all_target = stack_and_renumber(targets, false, series_one_block);
    c.all_prediction = stack_and_renumber(predictions, false, series_one_block);
}

// Every feature has a role, every split the same number of columns, and the
// parts of one split the same rows: the combined frames join them by position,
// so a target or a prediction of another length would be paired with the
// wrong feature rows. An empty target or prediction stands for a part that
// was not given.
void check_shapes(const Construction &c) {
    nb::object assigned = nb::set(c.categorical) | nb::set(c.continuous) | nb::set(c.ids) | nb::set(c.dates);
    nb::list unspecified;
    for (nb::handle name : c.feature_names)
        if (!py_contains(assigned, name)) unspecified.append(name);
    if (nb::len(unspecified) > 0)
        raise_value_error("Category of features " + zq::repr(nb::set(unspecified)) + "  are not specified.");

    auto columns = [](nb::handle frame) { return nb::cast<size_t>(frame.attr("shape")[1]); };
    size_t names = nb::len(c.feature_names), train = columns(c.x_train);
    size_t valid = columns(c.x_valid), test = columns(c.x_test);
    if (names != train)
        raise_value_error("Expecting " + std::to_string(train) + " feature names  but you provided " +
                          std::to_string(names) + ".");
    if (valid != train)
        raise_value_error("Expecting " + std::to_string(train) + " features in validation data but you provided " +
                          std::to_string(valid) + ".");
    if (test != train)
        raise_value_error("Expecting " + std::to_string(train) + " features in test data but you provided " +
                          std::to_string(test) + ".");

    struct Split {
        const char *name;
        nb::handle features, target, prediction;
    };
    for (const Split &split : {Split{"training", c.x_train, c.y_train, c.prediction_train},
                               Split{"validation", c.x_valid, c.y_valid, c.prediction_valid},
                               Split{"test", c.x_test, c.y_test, c.prediction_test}}) {
        size_t rows = nb::len(split.features);
        size_t targets = nb::len(split.target), predictions = nb::len(split.prediction);
        if (targets != 0 && targets != rows)
            raise_value_error(std::string("The ") + split.name + " target has " + std::to_string(targets) +
                              " rows but the " + split.name + " features have " + std::to_string(rows) + " rows.");
        if (predictions != 0 && predictions != rows)
            raise_value_error(std::string("The ") + split.name + " predictions have " + std::to_string(predictions) +
                              " rows but the " + split.name + " features have " + std::to_string(rows) + " rows.");
    }
}

// The column positions of the date, the identifier and the other features.
void store_role_positions(nb::handle self, const Construction &c) {
    nb::list date_positions, id_positions, other_positions;
    nb::set date_set(c.dates), id_set(c.ids);
    size_t position = 0;
    for (nb::handle name : c.feature_names) {
        bool is_date = date_set.contains(name), is_id = id_set.contains(name);
        if (is_date) date_positions.append(position);
        if (is_id) id_positions.append(position);
        if (!is_date && !is_id) other_positions.append(position);
        ++position;
    }
    self.attr("_date_indices") = date_positions;
    self.attr("_id_indices") = id_positions;
    self.attr("_non_date_id_indices") = other_positions;
}

// The splits stacked (all rows) and each split beside its target (and
// prediction, when the dataset names one). The side-by-side frames hold the
// feature columns of their parts without copying them: a named series of the
// frame's rows whose name is not a column yet is added as one more column,
// by pandas.concat without a copy when the frame is known to be consolidated
// (one block of columns, or the result of such a join) and no column of it
// shares the series' dtype, so that the column keeps the series' own values;
// otherwise as a column of a shallow copy, which copies the series' values
// (pandas.concat would merge it with the feature columns of its dtype, or
// unconsolidated columns with one another, into one new block, a copy of
// them); any other pair is joined by pandas.concat, which aligns the rows.
bool has_column_of_dtype(nb::handle frame, nb::handle dtype) {
    for (nb::handle column_dtype : frame.attr("dtypes").attr("tolist")())
        if (nb::borrow(column_dtype).equal(dtype)) return true;
    return false;
}

void store_combined_frames(nb::handle self, const Construction &c) {
    nb::object concat = imp("pandas.concat");
    bool with_prediction = !c.prediction_name.is_none();
    // `features` beside `target` and, when the dataset names one, `prediction`
    auto beside = [&](nb::handle features, nb::handle target, nb::handle prediction) -> nb::object {
        nb::object joined;  // a shallow copy of `features`, made once: a copy consolidates its blocks
        bool consolidated = c.features_one_block;
        for (nb::handle right : {target, prediction}) {
            if (right.is(prediction) && !with_prediction) break;
            nb::object left = joined.is_valid() ? joined : nb::borrow(features);
            nb::object name = right.attr("name");
            if (!name.is_none() && py_len(left) == py_len(right) && !py_contains(left.attr("columns"), name) &&
                truthy(left.attr("index").attr("equals")(right.attr("index")))) {
                if (consolidated && !has_column_of_dtype(left, right.attr("dtype"))) {
                    nb::list pair;
                    pair.append(left);
                    pair.append(right);
                    // the result is consolidated: pandas consolidates a join it does not copy
                    joined = kw_call(concat, {pair}, {{"axis", nb::int_(1)}, {"copy", nb::bool_(false)}});
                    continue;
                }
                consolidated = false;
                if (!joined.is_valid()) joined = left.attr("copy")(nb::arg("deep") = false);
                set_frame_column(joined, name, right);
                continue;
            }
            consolidated = false;
            nb::list parts;
            parts.append(left);
            parts.append(right);
            joined = concat(parts, nb::arg("axis") = 1);
        }
        return joined;
    };
    nb::object all_data = beside(c.all_features, c.all_target, c.all_prediction);
    nb::object all_training = beside(c.x_train, c.y_train, c.prediction_train);
    nb::object all_validation = beside(c.x_valid, c.y_valid, c.prediction_valid);
    nb::object all_testing = beside(c.x_test, c.y_test, c.prediction_test);
    self.attr("_all_features") = c.all_features;
    self.attr("_all_target") = c.all_target;
    self.attr("_all_prediction") = c.all_prediction;
    self.attr("_all_data") = all_data;
    self.attr("_all_training") = all_training;
    self.attr("_all_validation") = all_validation;
    self.attr("_all_testing") = all_testing;
}

void store_parts(nb::handle self, const Construction &c) {
    self.attr("_target_name") = c.target_name;
    self.attr("_prediction_name") = c.prediction_name;
    self.attr("_history") = c.history;
    self.attr("_x_train") = c.x_train;
    self.attr("_x_valid") = c.x_valid;
    self.attr("_x_test") = c.x_test;
    self.attr("_y_train") = c.y_train;
    self.attr("_y_valid") = c.y_valid;
    self.attr("_y_test") = c.y_test;
    self.attr("_prediction_train") = c.prediction_train;
    self.attr("_prediction_valid") = c.prediction_valid;
    self.attr("_prediction_test") = c.prediction_test;
    self.attr("_feature_names") = c.feature_names;
    self.attr("_categorical_features") = c.categorical;
    self.attr("_continuous_features") = c.continuous;
    self.attr("_date_features") = c.dates;
    self.attr("_id_features") = c.ids;
}

// No checksum yet (the concrete datasets compute it) and an empty mask cache
// for every segment.
void start_caches(nb::handle self) {
    self.attr("_overall_checksum") = nb::str("");
    self.attr("_checksum") = nb::dict();
    nb::dict masks;
    nb::object cache_class = datasets::cache_class.get();
    for (nb::handle segment : dataset_segments()) masks[segment] = cache_class();
    self.attr("_eval_cache") = masks;
}

void init_dataset(nb::handle self, nb::handle x_train, nb::handle y_train, nb::handle prediction_train,
                  nb::handle x_valid, nb::handle y_valid, nb::handle prediction_valid, nb::handle x_test,
                  nb::handle y_test, nb::handle prediction_test, nb::handle feature_names,
                  nb::handle categorical_features, nb::handle continuous_features, nb::handle date_features,
                  nb::handle id_features, nb::handle history, nb::handle target_name, nb::handle prediction_name,
                  nb::handle name, nb::handle target_categorical, nb::handle prediction_categorical) {
    if (feature_names.is_none()) raise_value_error("No feature names specified.");
    dataset_state::start_state(self);
    Construction c;
    c.feature_names = nb::borrow(feature_names);
    c.target_name = target_name.is_none() ? nb::object(nb::str("target")) : nb::borrow(target_name);
    c.prediction_name = nb::borrow(prediction_name);
    c.categorical = or_empty_list(categorical_features);
    c.continuous = or_empty_list(continuous_features);
    c.dates = or_empty_list(date_features);
    c.ids = or_empty_list(id_features);
    c.history = or_empty_list(history);
    c.x_train = nb::borrow(x_train);
    c.y_train = nb::borrow(y_train);
    c.prediction_train = nb::borrow(prediction_train);
    c.x_valid = nb::borrow(x_valid);
    c.y_valid = nb::borrow(y_valid);
    c.prediction_valid = nb::borrow(prediction_valid);
    c.x_test = nb::borrow(x_test);
    c.y_test = nb::borrow(y_test);
    c.prediction_test = nb::borrow(prediction_test);

    fill_missing_parts(c);
    check_role_names(c);
    settle_roles(c);
    cap_features(c);
    renumber_and_name(c);
    store_parts(self, c);
    self.attr("_target_categorical") = target_categorical;
    self.attr("_prediction_categorical") = prediction_categorical;
    self.attr("_name") = name;
    // uuid4 read from the uuid module at call time, so a rebinding of it is honoured
    self.attr("_id") = nb::str(imp("uuid").attr("uuid4")());
    check_shapes(c);
    store_role_positions(self, c);
    store_combined_frames(self, c);
    start_caches(self);
    dataset_state::state_ready(self);
}

// ================================================================ accessors

nb::object data_backend(nb::handle) { return datasets::data_backend_enum.get().attr("PANDAS"); }
nb::object overall_checksum(nb::handle self) { return self.attr("_overall_checksum"); }
nb::object checksum(nb::handle self) { return self.attr("_checksum"); }
nb::object history(nb::handle self) { return self.attr("_history"); }
nb::object identifier(nb::handle self) { return self.attr("_id"); }
nb::object dataset_name(nb::handle self) { return self.attr("_name"); }

size_t row_count(nb::handle self, const char *frame) { return nb::len(nb::object(self.attr(frame).attr("index"))); }
int number_of_features(nb::handle self) { return (int)py_len(self.attr("_feature_names")); }
int number_of_id_features(nb::handle self) { return (int)py_len(self.attr("_id_features")); }
int number_of_date_features(nb::handle self) { return (int)py_len(self.attr("_date_features")); }
size_t number_of_samples(nb::handle self) {
    return row_count(self, "_x_train") + row_count(self, "_x_valid") + row_count(self, "_x_test");
}
size_t number_of_training_samples(nb::handle self) { return row_count(self, "_x_train"); }
size_t number_of_validation_samples(nb::handle self) { return row_count(self, "_x_valid"); }
size_t number_of_testing_samples(nb::handle self) { return row_count(self, "_x_test"); }

// The columns of `frame` at the positions held in `positions`, every row.
nb::object columns_at(nb::handle self, const char *frame, const char *positions) {
    return self.attr(frame).attr("iloc")[nb::make_tuple(all_rows_slice(), self.attr(positions))];
}

nb::object all_features(nb::handle self) { return self.attr("_all_features"); }
nb::object target(nb::handle self) { return self.attr("_all_target"); }
nb::object prediction(nb::handle self) { return self.attr("_all_prediction"); }
nb::object prediction_training(nb::handle self) { return self.attr("_prediction_train"); }
nb::object prediction_validation(nb::handle self) { return self.attr("_prediction_valid"); }
nb::object prediction_testing(nb::handle self) { return self.attr("_prediction_test"); }
nb::object target_training(nb::handle self) { return self.attr("_y_train"); }
nb::object target_validation(nb::handle self) { return self.attr("_y_valid"); }
nb::object target_testing(nb::handle self) { return self.attr("_y_test"); }

// ================================================================ column roles

nb::object categorical_features(nb::handle self) { return as_tuple(self.attr("_categorical_features")); }
nb::object continuous_features(nb::handle self) { return as_tuple(self.attr("_continuous_features")); }

// Sets the role list `mine` from `value`; the role list `other` becomes every
// feature that is neither in it nor an identifier nor a date. Both follow the
// column order.
void set_role(nb::handle self, nb::handle value, const char *mine, const char *other) {
    nb::object feature_names = self.attr("_feature_names");
    nb::set chosen(value), features(feature_names);
    nb::set restricted(self.attr("get_restricted_features")());
    if (!truthy(chosen.attr("issubset")(features | restricted)))
        raise_value_error("Feature(s) " + zq::repr(chosen - features) + " not in dataset features.");
    nb::set ids(nb::object(self.attr("_id_features"))), dates(nb::object(self.attr("_date_features")));
    nb::object ids_or_dates = ids | dates;
    nb::list kept = in_column_order(feature_names, chosen - restricted, nb::set());
    nb::setattr(self, mine, kept);
    nb::setattr(self, other, in_column_order(feature_names, features, nb::set(kept) | ids_or_dates));
    nb::list others;
    others.append(self.attr("_id_features"));
    others.append(self.attr("_date_features"));
    datasets::ensure_mutual_exclusion(self.attr(mine), others);
}
void set_categorical_features(nb::handle self, nb::handle value) {
    set_role(self, value, "_categorical_features", "_continuous_features");
}
void set_continuous_features(nb::handle self, nb::handle value) {
    set_role(self, value, "_continuous_features", "_categorical_features");
}

nb::object all_feature_names(nb::handle self) { return as_tuple(self.attr("_feature_names")); }

nb::object feature_names(nb::handle self) {
    nb::set ids(nb::object(self.attr("_id_features"))), dates(nb::object(self.attr("_date_features")));
    nb::list names;
    for (nb::handle name : self.attr("_feature_names"))
        if (!ids.contains(name) && !dates.contains(name)) names.append(name);
    return as_tuple(names);
}

// The feature names at the positions held in `positions`.
nb::object names_at(nb::handle self, const char *positions) {
    nb::object names = imp("numpy.array")(self.attr("_feature_names"));
    return as_tuple(names[self.attr(positions)]);
}
nb::object id_feature_names(nb::handle self) { return names_at(self, "_id_indices"); }
nb::object date_feature_names(nb::handle self) { return names_at(self, "_date_indices"); }

nb::object target_categorical(nb::handle self) { return self.attr("is_target_categorical")(); }
nb::object prediction_categorical(nb::handle self) {
    if (!self.attr("_prediction_name").is_none()) return self.attr("_prediction_categorical");
    return self.attr("target_categorical");
}
nb::object target_name(nb::handle self) { return self.attr("_target_name"); }
nb::object prediction_name(nb::handle self) { return self.attr("_prediction_name"); }
bool has_predictions(nb::handle self) { return !self.attr("_prediction_name").is_none(); }

// ================================================================ single-feature access

// The column `name` of `frame`, restricted to the rows where `mask` holds on
// `segment` when the mask is not empty.
nb::object feature_of(nb::handle self, const char *frame, const char *segment, nb::handle name, nb::handle mask) {
    try {
        nb::object column = self.attr(frame)[name];
        if (is_empty_text(mask)) return column;
        return dataset_state::segment_rows(self, column, dataset_segments().attr(segment), mask);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        raise_value_error("Unknown feature " + zq::str(name));
    }
}
nb::object feature(nb::handle self, nb::handle name, nb::handle mask) {
    return feature_of(self, "_all_features", "ALL", name, mask);
}
nb::object feature_training(nb::handle self, nb::handle name, nb::handle mask) {
    return feature_of(self, "_x_train", "TRAINING", name, mask);
}
nb::object feature_validation(nb::handle self, nb::handle name, nb::handle mask) {
    return feature_of(self, "_x_valid", "VALIDATION", name, mask);
}
nb::object feature_testing(nb::handle self, nb::handle name, nb::handle mask) {
    return feature_of(self, "_x_test", "TESTING", name, mask);
}

// ================================================================ type tests

nb::object is_target_categorical(nb::handle self) { return self.attr("_target_categorical"); }
bool is_target_continuous(nb::handle self) { return !truthy(self.attr("_target_categorical")); }
nb::object is_numerical(nb::handle self, nb::handle feature_name) {
    nb::object column = self.attr("_all_data")[feature_name];
    return imp("pandas.api.types.is_numeric_dtype")(column.attr("dtype"));
}
bool is_categorical_feature(nb::handle self, nb::handle name) {
    return py_contains(self.attr("_categorical_features"), name);
}
bool is_continuous_feature(nb::handle self, nb::handle name) {
    return py_contains(self.attr("_continuous_features"), name);
}
bool is_id_feature(nb::handle self, nb::handle name) { return py_contains(self.attr("_id_features"), name); }
bool is_date_feature(nb::handle self, nb::handle name) { return py_contains(self.attr("_date_features"), name); }
nb::object get_restricted_features(nb::handle self) { return nb::make_tuple(self.attr("_target_name")); }
nb::object get_dataset_history(nb::handle self) { return self.attr("history"); }
nb::object get_dataset_checksum(nb::handle self) { return self.attr("_checksum"); }
nb::object converted_dtypes(nb::handle frame) {
    return with_block(imp("warnings.catch_warnings")(), [&](nb::handle) -> nb::object {
        // convert_dtypes compares a float column with its integer cast, which
        // NumPy warns about for inf; the column stays float either way
        kw_call(imp("warnings.filterwarnings"), {nb::str("ignore")},
                {{"message", nb::str("invalid value encountered in cast")},
                 {"category", nb::handle(PyExc_RuntimeWarning)}});
        return frame.attr("convert_dtypes")();
    });
}
nb::object to_dataframe(nb::handle self) { return converted_dtypes(self.attr("_all_data")); }

// ================================================================ segment statistics

// get_segment_data with its three arguments by keyword, so that every
// statistic of one column and segment shares one memo entry.
nb::object segment_data(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
    return kw_call(replaceable(self, "get_segment_data", kSubclassHook), {}, {{"name", name}, {"dataset_segment", segment}, {"mask", mask}});
}

bool is_known_column(nb::handle self, nb::handle name) {
    return py_contains(self.attr("all_feature_names"), name) || py_eq(name, self.attr("target_name"));
}

// The values present (missing ones dropped) in a form the statistics add up:
// the categories' own type for a categorical column, the values' common type
// for an object column (numbers kept as objects beside None).
nb::object present_values(nb::handle data) {
    nb::object values = data.attr("dropna")();
    nb::object dtype = values.attr("dtype");
    if (zq::isinstance(dtype, imp("pandas.CategoricalDtype")))
        return values.attr("astype")(values.attr("cat").attr("categories").attr("dtype"));
    if (py_eq(dtype, imp("numpy.dtype")("object"))) return values.attr("infer_objects")();
    return values;
}

// The distinct values in order, missing values (None, NaN, NaT) last in order
// of appearance: they have no order among the others.
nb::object get_feature_categories(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
    if (!is_known_column(self, name)) return nb::tuple();
    nb::object distinct = segment_data(self, name, segment, mask).attr("unique")();
    nb::object missing = imp("pandas.isna")(distinct);
    nb::list ordered(imp("builtins.sorted")(distinct[~missing]));
    for (nb::handle value : distinct[missing]) ordered.append(value);
    return nb::tuple(ordered);
}

bool all_identical(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
    if (!is_known_column(self, name)) raise_value_error("Unknown feature " + zq::str(name));
    return nb::len(segment_data(self, name, segment, mask).attr("unique")()) == 1;
}

nb::object median(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
    return present_values(segment_data(self, name, segment, mask)).attr("median")();
}

nb::object mean(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
    return present_values(segment_data(self, name, segment, mask)).attr("mean")();
}

nb::object quantiles(nb::handle self, nb::handle name, nb::handle quantile_vals, nb::handle segment, nb::handle mask) {
    nb::object values = present_values(segment_data(self, name, segment, mask));
    // between an infinity and a value the interpolation gives NaN, as NumPy
    // gives it, without NumPy's warning
    nb::object quiet = kw_call(imp("numpy.errstate"), {}, {{"invalid", nb::str("ignore")}});
    return with_block(quiet, [&](nb::handle) { return nb::object(nb::list(values.attr("quantile")(quantile_vals))); });
}

// [inf, -inf], for Series.isin
nb::list infinities() {
    nb::list both;
    both.append(nb::float_(INFINITY));
    both.append(nb::float_(-INFINITY));
    return both;
}

// A column's values without its infinities, which the range and spread
// statistics leave out as they leave out missing values (floating columns
// only: no other kind holds an infinity).
nb::object without_infinities(nb::handle data) {
    nb::object dtype = data.attr("dtype");
    if (zq::isinstance(dtype, imp("pandas.CategoricalDtype")) || zq::str(dtype.attr("kind")) != "f")
        return nb::borrow(data);
    // a NumPy float column is tested by NumPy in one pass (the same rows as
    // isin's hashing of each value); an extension float column, whose
    // missing values isinf would leave missing, goes through isin
    nb::object infinite = zq::isinstance(dtype, imp("numpy.dtype")) ? imp("numpy.isinf")(data)
                                                                     : data.attr("isin")(infinities());
    if (!truthy(infinite.attr("any")())) return nb::borrow(data);
    return data[checked(PyNumber_Invert(infinite.ptr()))];
}

nb::object feature_min(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
    return imp("numpy.min")(without_infinities(segment_data(self, name, segment, mask)));
}

nb::object feature_max(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
    return imp("numpy.max")(without_infinities(segment_data(self, name, segment, mask)));
}

nb::object feature_combined_std(nb::handle self, nb::handle other_dataset, nb::handle name, nb::handle segment,
                                nb::handle mask) {
    if (!py_eq(other_dataset.attr("data_backend"), self.attr("data_backend")))
        raise_value_error("Incompatible dataset backends");
    nb::list parts;
    parts.append(without_infinities(segment_data(self, name, segment, mask)));
    parts.append(without_infinities(segment_data(other_dataset, name, segment, mask)));
    return imp("numpy.std")(imp("pandas.concat")(parts));
}

// ================================================================ data-quality checks

// all feature columns of all rows beside the target
nb::object inspected_frame(nb::handle self) {
    nb::list parts;
    parts.append(self.attr("all_features"));
    parts.append(self.attr("target"));
    return imp("pandas.concat")(parts, nb::arg("axis") = 1);
}

void require_id_features(nb::handle self, nb::handle ids) {
    nb::object valid = self.attr("id_feature_names");
    for (nb::handle id : ids)
        if (!py_contains(valid, id)) raise_value_error(zq::str(id) + " is not a valid id feature.");
}

nb::object check_column_ordering_violations(nb::handle self, nb::handle gt_feature, nb::handle lt_feature,
                                            nb::handle ids_given) {
    for (nb::handle name : {gt_feature, lt_feature})
        if (!is_known_column(self, name)) raise_value_error("Feature or target " + zq::str(name) + " does not exist.");
    nb::object df = inspected_frame(self);
    nb::object ids = ids_given.is_none() ? nb::object(self.attr("id_feature_names")) : nb::borrow(ids_given);
    if (nb::len(ids) > 0) {
        require_id_features(self, ids);
        df = with_column(df, "order_violation_id", record_identifiers(df, ids));
    } else {
        df = with_column(df, "order_violation_id", positions(df));
    }
    // lt > gt compared column against column: nothing is parsed
    nb::object violating = df.attr("loc")[compare(df[lt_feature], df[gt_feature], Py_GT)];
    nb::list shown;
    nb::str identifier_column("order_violation_id");
    for (nb::handle column : {nb::handle(identifier_column), lt_feature, gt_feature})
        if (!py_contains(shown, column)) shown.append(column);
    return violating[shown].attr("iterrows")();
}

nb::object check_duplicate_row_violations(nb::handle self, nb::handle duplicate_features_subset,
                                          nb::handle ids_given) {
    nb::object ids = ids_given.is_none() ? nb::object(self.attr("id_feature_names")) : nb::borrow(ids_given);
    if (nb::len(ids) > 0) require_id_features(self, ids);
    nb::object names = duplicate_features_subset.is_none() ? nb::object(self.attr("all_feature_names"))
                                                           : nb::borrow(duplicate_features_subset);
    nb::object subset = imp("builtins.sorted")(nb::set(names));
    nb::object df = inspected_frame(self).attr("copy")();
    nb::object groups = df.attr("groupby")(nb::arg("by") = subset);
    df = with_column(df, "duplicate_count", groups[subset[nb::int_(0)]].attr("transform")("count"));
    df = df.attr("loc")[compare(df["duplicate_count"], nb::int_(1), Py_GT)].attr("reset_index")(nb::arg("drop") = true);
    if (nb::len(ids) > 0)
        df = with_column(df, "duplicate_record_id", record_identifiers(df, ids));
    else
        df = with_column(df, "duplicate_record_id", positions(df));
    return df.attr("drop")(nb::arg("columns") = "duplicate_count").attr("iterrows")();
}

nb::object check_missing_ids(nb::handle self, nb::handle id_feature, nb::handle primary_ids) {
    nb::object primary = nb::borrow(primary_ids);
    if (primary.is_none()) {
        // the other identifier features, in column order (stable from run to run)
        nb::list others;
        for (nb::handle name : self.attr("id_feature_names"))
            if (!py_eq(name, id_feature)) others.append(name);
        primary = others;
    }
    nb::object df = self.attr("all_features").attr("copy")();
    bool positional = nb::len(primary) == 0;
    if (positional) df = with_column(df, "missing_record_id", positions(df));
    df = df.attr("loc")[df[id_feature].attr("isnull")()].attr("copy")();
    if (!positional) df = with_column(df, "missing_record_id", record_identifiers(df, primary));
    return df.attr("iterrows")();
}

// ================================================================ metric parameters

nb::object get_metric_calculation_params(nb::handle self, nb::handle mask) {
    nb::object rows;
    if (!is_empty_text(mask)) rows = replaceable(self, "get_eval", kSubclassHook)(dataset_segments().attr("VALIDATION"), mask);
    // a selection is a new object already: it is renumbered in place, not copied again
    auto part = [&](nb::object values) {
        if (!rows.is_valid()) return values.attr("reset_index")(nb::arg("drop") = true);
        nb::object selected = values[rows];
        selected.attr("index") = imp("pandas.RangeIndex")(py_len(selected));
        return selected;
    };
    nb::object features = part(self.attr("features_validation"));
    nb::object predictions = nb::none();
    if (truthy(self.attr("has_predictions"))) predictions = part(self.attr("prediction_validation"));
    nb::object target_values = part(self.attr("target_validation"));
    return nb::make_tuple(features, predictions, target_values, nb::none());
}

// ================================================================ profiles and histograms

// The values of `values` (a list) that are present, as a NumPy array.
nb::object present_array(nb::handle values) {
    nb::object array = imp("numpy.asarray")(values);
    return array[~imp("pandas.isnull")(values)];
}

nb::object get_feature_profile(nb::handle self, nb::handle afeature, nb::handle feature_vals, nb::handle atype,
                               nb::handle condition) {
    nb::object feature_types = datasets::feature_type_enum.get();
    nb::object numpy = imp("numpy");
    nb::object samples = self.attr("number_of_samples");
    nb::object minimum = numpy.attr("nan"), maximum = numpy.attr("nan");
    nb::object distinct = samples;
    bool continuous = py_eq(atype, feature_types.attr("Continuous"));
    if (!continuous) distinct = nb::int_(nb::len(nb::set(present_array(feature_vals))));
    if (continuous) {
        try {
            // the range of the finite values: infinite values are left out as
            // missing ones are, and a column without any keeps a NaN range
            nb::object values = numpy.attr("asarray")(feature_vals, nb::arg("dtype") = numpy.attr("float64"));
            // no value at all is refused as numpy refuses the range of nothing
            if (py_len(values) == 0) numpy.attr("nanmin")(values);
            values = values[numpy.attr("isfinite")(values)];
            if (py_len(values) > 0) {
                minimum = numpy.attr("min")(values);
                maximum = numpy.attr("max")(values);
            }
        } catch (nb::python_error &error) {
            // the missing marker of the nullable types (pd.NA) has no truth
            // value, so NumPy cannot skip it: take the range of the values
            // that are present instead
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
            nb::object values = present_array(feature_vals);
            if (nb::len(values) > 0) {
                nb::object listed = values.attr("tolist")();
                minimum = numpy.attr("nanmin")(listed);
                maximum = numpy.attr("nanmax")(listed);
            } else if (nb::len(feature_vals) == 0) {
                throw;
            }  // only missing values: the range stays NaN, as for NaN values
        }
    } else if (py_eq(atype, feature_types.attr("Date"))) {
        nb::object dates = present_array(feature_vals);
        nb::object epoch = imp("pandas.Timestamp")("1970-01-01");
        minimum = (numpy.attr("min")(dates) - epoch).attr("value");
        maximum = (numpy.attr("max")(dates) - epoch).attr("value");
    }
    nb::object missing = numpy.attr("count_nonzero")(imp("pandas.isnull")(feature_vals));
    return kw_call(datasets::feature_data_profile_class.get(), {},
                   {{"feature", afeature},
                    {"condition", condition},
                    {"type", atype},
                    {"minimum", minimum},
                    {"maximum", maximum},
                    {"distinct_values", distinct},
                    {"missing_values", missing},
                    {"missing_values_percentage", missing / samples}});
}

// The profile type of a column: the target's and the prediction's by their
// flags, a feature's by its role.
nb::object column_profile_type(nb::handle self, nb::handle column) {
    nb::object feature_types = datasets::feature_type_enum.get();
    if (py_eq(column, self.attr("_target_name")))
        return feature_types.attr(truthy(self.attr("_target_categorical")) ? "Categorical" : "Continuous");
    if (py_eq(column, self.attr("_prediction_name")))
        return feature_types.attr(truthy(self.attr("_prediction_categorical")) ? "Categorical" : "Continuous");
    if (truthy(self.attr("is_categorical_feature")(column))) return feature_types.attr("Categorical");
    if (truthy(self.attr("is_continuous_feature")(column))) return feature_types.attr("Continuous");
    if (truthy(self.attr("is_id_feature")(column))) return feature_types.attr("ID");
    return feature_types.attr("Date");
}

// A view of a column that the native scans read as the interpreter would
// read its values one by one: a Series of a NumPy float32/float64, integer
// (but uint64) or bool dtype. False for anything else (nullable, categorical,
// text and object columns, float16, uint64).
bool plain_numeric_column(nb::handle column, arrays::NumericView &out) {
    if (!zq::isinstance(column, imp("pandas.Series"))) return false;
    nb::object dtype = column.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return false;
    kernels::NumKind kind;
    if (!arrays::numeric_kind(dtype, kind) || kind == kernels::NumKind::U64) return false;
    return arrays::numeric_view(column.attr("to_numpy")(), out);
}

// Item `at` of a column's values as the float the interpreter makes of it.
double value_at(const kernels::NumView &view, int64_t at) {
    return kernels::dispatch_kind(view.kind, [&](auto tag) {
        using T = decltype(tag);
        return static_cast<double>(kernels::item<T>(view, at));
    });
}

// One column of a profile read natively: its view, its profile type, what
// the scans found.
struct ProfiledColumn {
    nb::object type;
    arrays::NumericView values;
    bool native = false, continuous = false;
    kernels::ColumnScan scan;
    int64_t distinct = 0;
};

// The feature profile get_feature_profile makes of a plain numeric column
// (see plain_numeric_column), from the scans: the finite range of a
// continuous column, the distinct present values of the others, the missing
// (NaN) values. An empty column is not profiled here (get_feature_profile
// refuses it), nor is a continuous one whose zero bound could be either
// zero: an empty object then.
nb::object native_feature_profile(nb::handle self, nb::handle column, const ProfiledColumn &profiled,
                                  nb::handle condition) {
    const kernels::ColumnScan &scan = profiled.scan;
    nb::object numpy = imp("numpy");
    nb::object minimum = numpy.attr("nan"), maximum = numpy.attr("nan");
    nb::object samples = self.attr("number_of_samples");
    nb::object distinct = samples;
    if (profiled.continuous) {
        if (scan.lowest_at >= 0) {
            const double lowest = value_at(profiled.values.view, scan.lowest_at);
            const double highest = value_at(profiled.values.view, scan.highest_at);
            if (scan.zero_signs_mixed && (lowest == 0 || highest == 0)) return nb::object();
            minimum = numpy.attr("float64")(lowest);
            maximum = numpy.attr("float64")(highest);
        }
    } else {
        distinct = nb::int_(profiled.distinct);
    }
    nb::object missing = numpy.attr("int64")(scan.nan);
    return kw_call(datasets::feature_data_profile_class.get(), {},
                   {{"feature", column},
                    {"condition", condition},
                    {"type", profiled.type},
                    {"minimum", minimum},
                    {"maximum", maximum},
                    {"distinct_values", distinct},
                    {"missing_values", missing},
                    {"missing_values_percentage", missing / samples}});
}

// Whether the dataset's get_feature_profile is the one of this class, whose
// profiles the native scans can stand for.
bool own_feature_profile(nb::handle self) {
    return bound_from(self, "get_feature_profile", datasets::base_pandas_dataset_mixin_class.get());
}

// Prepares `entry` (its type set) for a native scan of `values`: true for a
// plain numeric column of a continuous, categorical or ID feature.
bool profiled_natively(nb::handle values, ProfiledColumn &entry) {
    nb::object feature_types = datasets::feature_type_enum.get();
    entry.continuous = py_eq(entry.type, feature_types.attr("Continuous"));
    if (!entry.continuous && !py_eq(entry.type, feature_types.attr("Categorical")) &&
        !py_eq(entry.type, feature_types.attr("ID")))
        return false;
    if (!plain_numeric_column(values, entry.values) || entry.values.view.size == 0) return false;
    entry.native = true;
    return true;
}

// The scans of one column (no interpreter object touched): the range and
// missing values, and the distinct values of a column that is not continuous.
void scan_profiled(ProfiledColumn &entry) {
    entry.scan = kernels::scan_column(entry.values.view);
    if (entry.continuous) return;
    kernels::NumView none = entry.values.view;
    none.size = 0;
    kernels::CategoryCounts counts;
    kernels::count_categories(entry.values.view, none, counts);
    entry.distinct = static_cast<int64_t>(counts.first.size());
}

// The profile of a column from its scans, or through get_feature_profile
// with its values as a list.
nb::object finish_profile(nb::handle self, nb::handle name, nb::handle values, const ProfiledColumn &entry,
                          nb::handle condition) {
    nb::object feature_profile;
    if (entry.native) feature_profile = native_feature_profile(self, name, entry, condition);
    if (feature_profile.is_valid()) return feature_profile;
    return self.attr("get_feature_profile")(name, values.attr("tolist")(), entry.type,
                                            nb::arg("condition") = condition);
}

// Adds to `profile` one feature profile per column of `frame`. While the
// dataset's get_feature_profile is the one of this class, the plain numeric
// columns of a continuous, categorical or ID feature are profiled natively:
// one scan per column, columns over threads, with the interpreter's lock
// released; every other column goes through get_feature_profile with its
// values as a list.
void profile_columns(nb::handle self, nb::handle profile, nb::handle frame, nb::handle columns, nb::handle condition) {
    const bool native = own_feature_profile(self);
    std::vector<nb::object> names, values;
    std::vector<ProfiledColumn> profiled;
    std::vector<size_t> scanned;
    for (nb::handle column : columns) {
        names.push_back(nb::borrow(column));
        values.push_back(frame[column]);
        profiled.emplace_back();
        profiled.back().type = column_profile_type(self, column);
        if (native && profiled_natively(values.back(), profiled.back())) scanned.push_back(profiled.size() - 1);
    }
    {
        nb::gil_scoped_release unlocked;
        kernels::parallel_for(scanned.size(), [&](size_t i) { scan_profiled(profiled[scanned[i]]); });
    }
    for (size_t i = 0; i < names.size(); ++i)
        profile.attr("add_feature_profile")(finish_profile(self, names[i], values[i], profiled[i], condition));
}

// The condition text of one group: "\"g\" = \"m\"" for a text, "\"g\" = 1" otherwise.
nb::object group_condition(nb::handle group_by, nb::handle value) {
    std::string text = "\"" + zq::str(group_by) + "\" = ";
    if (nb::isinstance<nb::str>(value))
        text += "\"" + zq::str(value) + "\"";
    else
        text += zq::str(imp("builtins.format")(value, ""));
    return nb::str(text.c_str(), text.size());
}

nb::object generate_data_profile(nb::handle self, nb::handle group_by) {
    nb::object name = self.attr("name");
    nb::object profile = kw_call(datasets::data_profile_class.get(), {},
                                 {{"name", name.is_none() ? nb::object(nb::str("")) : name},
                                  {"hash", self.attr("overall_checksum")}});
    nb::object all_data = self.attr("_all_data");
    nb::object columns = nb::list(nb::object(all_data.attr("columns")));
    if (group_by.is_none()) {
        profile_columns(self, profile, all_data, columns, nb::none());
        return profile;
    }
    nb::object column = all_data[group_by];
    for (nb::handle value : column.attr("unique")()) {
        // a missing group value selects the rows whose value is missing
        nb::object selector = truthy(imp("pandas.isnull")(value)) ? nb::object(column.attr("isnull")())
                                                                  : compare(column, value, Py_EQ);
        profile_columns(self, profile, all_data[selector], columns, group_condition(group_by, value));
    }
    return profile;
}

nb::object feature_profile_of(nb::handle self, nb::handle name, nb::handle values, nb::handle atype) {
    ProfiledColumn entry;
    entry.type = nb::borrow(atype);
    if (own_feature_profile(self) && profiled_natively(values, entry)) {
        {
            nb::gil_scoped_release unlocked;
            scan_profiled(entry);
        }
        nb::object feature_profile = native_feature_profile(self, name, entry, nb::none());
        if (feature_profile.is_valid()) return feature_profile;
    }
    return self.attr("get_feature_profile")(name, values.attr("tolist")(), nb::arg("atype") = atype);
}

// The position of `feature_name` among the frame's columns, or -1.
long column_position(nb::handle frame, nb::handle feature_name) {
    long position = 0;
    for (nb::handle column : frame.attr("columns")) {
        if (py_eq(column, feature_name)) return position;
        ++position;
    }
    return -1;
}

// Whether the distinct values of a numeric column are few integral codes
// (at most 100, each equal to its truncation): they are counted one by one
// instead of binned.
bool is_encoded_numbers(nb::handle distinct) {
    if (nb::cast<size_t>(distinct.attr("size")) > 100) return false;
    nb::object numpy = imp("numpy");
    nb::object values = numpy.attr("asarray")(distinct, nb::arg("dtype") = "float64");
    nb::object integral = numpy.attr("isnan")(values) | compare(values, numpy.attr("trunc")(values), Py_EQ);
    return truthy(numpy.attr("all")(integral));
}

// The labels of the counted values: bins (intervals) by str_index, other
// values by str.
nb::list histogram_labels(nb::handle index, bool is_encoded) {
    nb::list labels;
    if (zq::isinstance(index, imp("pandas.IntervalIndex"))) {
        for (nb::handle entry : index) labels.append(datasets::str_index(entry, nb::bool_(is_encoded)));
    } else if (py_eq(index.attr("dtype"), imp("numpy.dtype")("object"))) {
        // categories of an object column may hold intervals among other
        // values; those are labelled as bins are
        nb::object interval = imp("pandas.Interval");
        for (nb::handle entry : index) {
            if (zq::isinstance(entry, interval))
                labels.append(datasets::str_index(entry, nb::bool_(is_encoded)));
            else
                labels.append(nb::str(entry));
        }
    } else {
        for (nb::handle entry : index.attr("astype")("object")) labels.append(nb::str(entry));
    }
    return labels;
}

// [labels, counts] of a histogram.
nb::list histogram_result(nb::list labels, nb::list counts) {
    nb::list result;
    result.append(labels);
    result.append(counts);
    return result;
}

// The histogram of a plain numeric column (see plain_numeric_column) from
// one scan and one counting pass: the value counts over the right-closed bins
// of pandas.cut (bins from the smallest and the largest finite value, the
// lowest bin holding its left edge), or over one bin per distinct value for
// few integral codes. The bins and their intervals are pandas.cut's own, made
// from the two end values alone. With `convert`, the column stands for its
// convert_dtypes() form: the end values are converted with the first value
// that is no whole int64 (if any), which settles the converted type as the
// whole column would. An empty object for a column whose zero bound could be
// either zero, or for a bin count that is not an int.
nb::object native_histogram(nb::handle column, const arrays::NumericView &values, nb::handle bins, bool convert) {
    constexpr int64_t kEncodedLimit = 100;
    kernels::ColumnScan scan;
    {
        nb::gil_scoped_release unlocked;
        scan = kernels::scan_column(values.view, kEncodedLimit);
    }
    if (scan.lowest_at < 0) return histogram_result(nb::list(), nb::list());
    if (scan.zero_signs_mixed) return nb::object();
    const bool is_encoded = scan.distinct <= kEncodedLimit && scan.integral;
    nb::object bin_count = is_encoded ? nb::object(nb::int_(scan.distinct)) : nb::borrow(bins);
    if (!PyLong_CheckExact(bin_count.ptr())) return nb::object();
    nb::object numpy = imp("numpy");
    nb::list ends;
    ends.append(nb::int_(scan.lowest_at));
    ends.append(nb::int_(scan.highest_at));
    if (convert && scan.fractional_at >= 0) ends.append(nb::int_(scan.fractional_at));
    nb::object end_values = column.attr("to_numpy")()[numpy.attr("asarray")(ends)];
    if (convert) {
        nb::object converted = converted_dtypes(imp("pandas.Series")(end_values));
        end_values = converted.attr("array")[nb::slice(nb::int_(0), nb::int_(2), nb::none())];
    }
    nb::object cut = kw_call(imp("pandas.cut"), {end_values, bin_count}, {{"include_lowest", nb::bool_(true)},
                                                                           {"retbins", nb::bool_(true)}});
    nb::object edges = numpy.attr("ascontiguousarray")(cut[nb::int_(1)], nb::arg("dtype") = "float64");
    nb::object intervals = cut[nb::int_(0)].attr("categories");
    const size_t m = nb::cast<size_t>(edges.attr("size"));
    if (m < 2 || py_len(intervals) + 1 != static_cast<Py_ssize_t>(m)) return nb::object();
    arrays::NumericView edge_view;
    if (!arrays::numeric_view(edges, edge_view)) return nb::object();
    std::vector<int64_t> counts(m - 1);
    {
        nb::gil_scoped_release unlocked;
        kernels::count_cut_bins(values.view, static_cast<const double *>(edge_view.view.data), m, counts.data());
    }
    nb::list labels = histogram_labels(intervals, is_encoded), kept;
    bool any = false;
    for (int64_t count : counts) {
        kept.append(nb::int_(count));
        any |= count != 0;
    }
    // no value in any bin: pandas gives no bins at all
    if (!any) return histogram_result(nb::list(), nb::list());
    return histogram_result(labels, kept);
}

// The histogram of a categorical column: its codes counted, one entry per
// category in the categories' order, labelled as the categories' values.
nb::object categorical_histogram(nb::handle column) {
    arrays::NumericView codes;
    if (!arrays::numeric_view(column.attr("cat").attr("codes").attr("to_numpy")(), codes)) return nb::object();
    nb::object categories = column.attr("cat").attr("categories");
    const int64_t ncodes = static_cast<int64_t>(py_len(categories));
    std::vector<int64_t> counts(static_cast<size_t>(ncodes));
    {
        nb::gil_scoped_release unlocked;
        kernels::count_codes(codes.view, ncodes, counts.data());
    }
    nb::list labels, kept;
    for (nb::handle entry : categories.attr("astype")("object")) labels.append(nb::str(entry));
    for (int64_t count : counts) kept.append(nb::int_(count));
    return histogram_result(labels, kept);
}

nb::object unconverted_histogram(nb::handle column, nb::handle bins) {
    arrays::NumericView values;
    if (plain_numeric_column(column, values)) return native_histogram(column, values, bins, true);
    // convert_dtypes leaves a categorical column as it is
    if (zq::isinstance(column.attr("dtype"), imp("pandas.CategoricalDtype"))) return categorical_histogram(column);
    return nb::object();
}

nb::object all_data_histogram(nb::handle self, nb::handle feature_name, nb::handle bins) {
    nb::object frame = self.attr("_all_data");
    long position = column_position(frame, feature_name);
    if (position < 0) return nb::object();
    return unconverted_histogram(frame.attr("iloc")[nb::make_tuple(all_rows_slice(), position)], bins);
}

nb::object histogram(nb::handle self, nb::handle feature_name, nb::handle bins) {
    // while to_dataframe is this class's, its frame is not built: the column
    // of `_all_data` stands for its converted form
    if (bound_from(self, "to_dataframe", datasets::base_pandas_dataset_mixin_class.get())) {
        nb::object native = all_data_histogram(self, feature_name, bins);
        if (native.is_valid()) return native;
    }
    nb::object numpy = imp("numpy");
    nb::object frame = replaceable(self, "to_dataframe", kSubclassHook)();
    long position = column_position(frame, feature_name);
    if (position < 0)
        raise_value_error("No feature, protected feature, prediction or target " + zq::str(feature_name) +
                          " in dataset.");
    nb::object column = frame.attr("iloc")[nb::make_tuple(all_rows_slice(), position)];
    nb::object dtype = column.attr("dtype");
    arrays::NumericView values;
    if (plain_numeric_column(column, values)) {
        nb::object result = native_histogram(column, values, bins, false);
        if (result.is_valid()) return result;
    } else if (zq::isinstance(dtype, imp("pandas.CategoricalDtype"))) {
        nb::object result = categorical_histogram(column);
        if (result.is_valid()) return result;
    }
    nb::object present = column.attr("dropna")();
    nb::object counted;
    bool is_encoded = true;
    if (zq::str(dtype.attr("name")) == "object" || !truthy(imp("pandas.api.types.is_numeric_dtype")(dtype))) {
        counted = present.attr("value_counts")(nb::arg("sort") = false);
    } else {
        // infinite values are left out, as missing values are: equal-width
        // bins over an infinite range do not exist
        present = present[~present.attr("isin")(infinities())];
        if (py_len(present) == 0) {
            nb::list nothing;
            nothing.append(nb::list());
            nothing.append(nb::list());
            return nothing;
        }
        nb::object distinct = present.attr("unique")();
        is_encoded = is_encoded_numbers(distinct);
        nb::object bin_count = is_encoded ? nb::object(distinct.attr("size")) : nb::borrow(bins);
        counted = present.attr("value_counts")(nb::arg("bins") = bin_count, nb::arg("sort") = false);
    }
    nb::list labels = histogram_labels(counted.attr("index"), is_encoded);
    nb::object counts = numpy.attr("asarray")(counted.attr("to_numpy")(), nb::arg("dtype") = "float64");
    nb::object kept = counts[~numpy.attr("isnan")(counts)].attr("astype")("int64").attr("tolist")();
    nb::list result;
    result.append(labels);
    result.append(kept);
    return result;
}

}  // namespace zq::base_pandas_dataset
