// Module zorq_quorvel.core.datasets.builders.simple_dataset_builder: the fluent
// builder of SimplePandasDataset and DatasetError, the exception of rejected
// builder input.
#include "core/datasets/builders/build_splits_support.h"
#include "core/config.h"
#include "core/datasets/builders/builder_frames_support.h"
#include "core/datasets/builders/builder_methods_support.h"
#include "core/datasets/builders/builder_signatures_support.h"
#include "core/datasets/builders/column_roles_support.h"
#include "core/datasets/builders/constructor_frames_support.h"
#include "core/datasets/builders/frame_checks_support.h"
#include "core/datasets/builders/simple_dataset_builder.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "host/class_hooks.h"
#include "host/plain_sum.h"

using namespace zq;
using namespace zq::builders;

namespace {

const char *const BUILDER = "SimpleDatasetBuilder";

// ---------------------------------------------------------------- state

void init_builder(nb::handle self) { replaceable(self, "reset", kSubclassHook)(); }

nb::object reset_builder(nb::handle self) {
    nb::object frame = imp("pandas.DataFrame");
    // the attributes in their documented order: the unsplit data, the name,
    // the three splits' features, targets and predictions, the column roles,
    // the target and prediction names and kinds, the split shares
    nb::setattr(self, "feature_data", frame());
    nb::setattr(self, "target_data", empty_int64_series());
    nb::setattr(self, "prediction_data", nb::none());
    nb::setattr(self, "name", nb::str(""));
    for (const char *frame_attribute : {"training_data", "validation_data", "test_data"})
        nb::setattr(self, frame_attribute, frame());
    for (const char *target_attribute : {"training_target", "validation_target", "test_target"})
        nb::setattr(self, target_attribute, empty_int64_series());
    for (const char *prediction_attribute : {"training_prediction", "validation_prediction", "test_prediction"})
        nb::setattr(self, prediction_attribute, nb::none());
    for (const char *role_list :
         {"feature_names", "categorical_features", "continuous_features", "date_features", "id_features"})
        nb::setattr(self, role_list, nb::list());
    nb::setattr(self, "target_name", nb::str(""));
    nb::setattr(self, "prediction_name", nb::none());
    nb::setattr(self, "target_categorical", nb::bool_(true));
    nb::setattr(self, "prediction_categorical", nb::bool_(true));
    nb::setattr(self, "splits", nb::tuple());
    return nb::borrow(self);
}

// add_train_test_valid_splits: the shares as given when they sum to one,
// else the first three divided by their sum. A failure leaves the builder as
// it was. The sum is a plain addition on every interpreter ((0.7, 0.2, 0.1)
// sums to 0.9999999999999999 and is scaled).
nb::object set_splits(nb::handle self, nb::handle splits, nb::handle random_seed) {
    nb::object total = plain_sum(splits);
    nb::object stored = nb::borrow(splits);
    if (!total.equal(nb::float_(1.0))) {
        nb::list shares;
        for (nb::handle share : splits) shares.append(share / total);
        if (shares.size() < 3) raise(nb::handle(PyExc_IndexError), "tuple index out of range");
        stored = nb::make_tuple(shares[0], shares[1], shares[2]);
    }
    std::string unusable = dataset_builders::unusable_splits(splits, stored);
    if (!unusable.empty()) raise(dataset_builders::dataset_error_class.get(), unusable);
    if (!stored.is(splits))
        dataset_builders::warn_rescaled_splits(dataset_builders::simple_dataset_builder_module.name(), splits, total,
                                               stored);
    nb::setattr(self, "splits", stored);
    nb::setattr(self, "random_seed", random_seed);
    return nb::borrow(self);
}

// ---------------------------------------------------------------- column roles

// The four column-role setters: `own` is the role's list; `others` the other
// three role lists, in the order names are removed from them; `complement`
// the measurement role recomputed as every feature without another role
// (nullptr for identifiers and dates); `distinct` keeps each name once.
struct RoleSetter {
    const char *own;
    std::vector<const char *> others;
    const char *complement;
    bool distinct;
};

nb::object set_role(nb::handle m, nb::handle self, nb::handle given_names, const RoleSetter &role) {
    // read once: an iterator checked here would leave the role nothing
    nb::list names(given_names);
    nb::set given(names);
    nb::object features = self.attr("feature_names");
    nb::set feature_set(features);
    if (!truthy(given.attr("issubset")(feature_set)))
        raise_dataset_error(m, "The features " + set_text(given - feature_set) + " are not in the set");
    nb::object own_list = self.attr(role.own);
    own_list.attr("clear")();
    own_list.attr("extend")(role.distinct ? nb::object(imp("builtins.dict").attr("fromkeys")(names)) : nb::borrow(names));
    nb::list other_lists;
    for (const char *other : role.others) other_lists.append(self.attr(other));
    datasets::ensure_mutual_exclusion(own_list, other_lists);
    if (role.complement) {
        nb::set taken(own_list);
        taken.attr("update")(self.attr("id_features"));
        taken.attr("update")(self.attr("date_features"));
        nb::object complement = self.attr(role.complement);
        complement.attr("clear")();
        // feature order, each name once
        nb::set seen;
        for (nb::handle feature : features) {
            if (taken.contains(feature) || seen.contains(feature)) continue;
            seen.add(feature);
            complement.attr("append")(feature);
        }
    }
    return nb::borrow(self);
}

// ---------------------------------------------------------------- build

nb::object build_simple(nb::handle m, nb::handle self) {
    datasets::StackedRowsScope stacked_rows;
    nb::dict arguments = split_arguments(m, self);
    for (const char *attribute : {"feature_names", "categorical_features", "continuous_features", "id_features",
                                  "date_features", "target_name", "prediction_name", "name", "target_categorical",
                                  "prediction_categorical"})
        arguments[attribute] = self.attr(attribute);
    return call_kw(pandas_datasets::simple_pandas_dataset_class.get(), nb::tuple(), arguments);
}

// Whether a column (a series, or a frame under duplicate labels) holds NumPy
// booleans or numbers, which pandas.to_numeric returns unchanged.
bool is_plain_number(nb::handle column) {
    if (!nb::hasattr(column, "dtype")) return false;
    nb::object dtype = column.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return false;
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "c";
}

// Whether a column holds truth values as objects with missing values among
// them (True, False and None, NaN or <NA>: a Spark boolean column with nulls
// after toPandas()). pandas.to_numeric would make it 0.0/1.0 with NaN, a
// number column to the scans and conditions; it is a truth-value column.
bool holds_truth_values_with_gaps(nb::handle column) {
    if (!zq::isinstance(column, imp("pandas.Series"))) return false;
    if (zq::str(column.attr("dtype").attr("kind")) != "O") return false;
    nb::object kind = kw_call(imp("pandas.api.types.infer_dtype"), {column}, {{"skipna", nb::bool_(true)}});
    if (nb::cast<std::string>(kind) != "boolean") return false;
    return truthy(column.attr("isna")().attr("any")());
}

// smart_convert_dataframe: in place, every column that is not a date-time
// becomes numeric where pandas can make it so, a column of truth values with
// missing ones pandas' nullable boolean; the named date features become
// date-times when asked (unparsable values: NaT). The columns are stored
// through set_frame_column: the frame may be one only the caller holds.
void smart_convert(nb::handle m, nb::handle df, nb::handle date_features, nb::handle convert_date_cols,
                   nb::handle datetime_format) {
    bool convert_dates = truthy(convert_date_cols);
    nb::object is_datetime = m.attr("is_datetime");
    nb::object to_numeric = imp("pandas.to_numeric");
    nb::object labels = df.attr("columns");
    for (nb::handle label : nb::list(labels)) {
        nb::object column = getitem(df, label);
        if (is_plain_number(column)) {
            // numeric already: to_numeric would hand back the same values,
            // and storing them again would copy the column for nothing
        } else if (holds_truth_values_with_gaps(column)) {
            set_frame_column(df, label, column.attr("astype")("boolean"));
        } else if (!truthy(is_datetime(column))) {
            try {
                set_frame_column(df, label, to_numeric(getitem(df, label)));
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
            }
        }
        if (!date_features.is_none() && py_contains(date_features, label) && convert_dates) {
            nb::dict options;
            options["errors"] = "coerce";
            options["exact"] = true;
            if (!datetime_format.equal(nb::str(""))) options["format"] = datetime_format;
            set_frame_column(df, label, call_kw(imp("pandas.to_datetime"), nb::make_tuple(getitem(df, label)), options));
        }
    }
}

// ---------------------------------------------------------------- data-frame constructors

// The column position of `label` in `frame`.
Py_ssize_t column_position(nb::handle frame, nb::handle label) {
    nb::object labels = frame.attr("columns");
    return nb::cast<Py_ssize_t>(nb::list(labels).attr("index")(label));
}

// The target column's position in `frame`: the named column when `named`,
// refused when `frame` has none of that name ("not present in " + `where`),
// otherwise the last column. `target_name` receives the name the builder will
// know: the given one, or the last column's label (as text with `as_text`).
Py_ssize_t target_position(nb::handle m, nb::handle frame, bool named, nb::handle target_feature, const char *where,
                           bool as_text, nb::object &target_name) {
    nb::object columns = frame.attr("columns");
    if (named) {
        if (!py_contains(columns, target_feature))
            raise_dataset_error(m, "Target feature " + message_text(target_feature) + " not present in " + where +
                                       columns_text(columns));
        target_name = nb::borrow(target_feature);
        return column_position(frame, target_feature);
    }
    if (py_len(columns) == 0) raise_dataset_error(m, "No feature data provided.");
    Py_ssize_t last = py_len(columns) - 1;
    target_name = getitem(columns, last);
    if (as_text) target_name = text_of_label(target_name);
    return last;
}

// The position of the prediction column in `frame` (-1 without one).
Py_ssize_t prediction_position(nb::handle m, nb::handle frame, nb::handle prediction_feature) {
    if (prediction_feature.is_none()) return -1;
    if (!py_contains(frame.attr("columns"), prediction_feature))
        raise_dataset_error(m, "Prediction feature " + message_text(prediction_feature) + " not present in dataframe." +
                                   columns_text(frame.attr("columns")));
    return column_position(frame, prediction_feature);
}

// The feature columns of `frame`: all but the target and the prediction.
nb::object feature_frame(nb::handle frame, Py_ssize_t target_pos, nb::handle prediction_feature) {
    nb::list excluded;
    excluded.append(getitem(frame.attr("columns"), target_pos));
    if (!prediction_feature.is_none()) excluded.append(prediction_feature);
    return without_columns(frame, excluded);
}

// The identifier and date roles the data-frame constructors give the builder.
void add_id_and_date_features(nb::handle builder, nb::handle id_features, nb::handle date_features) {
    replaceable(builder, "add_id_features", kSubclassHook)(or_empty_list(id_features));
    replaceable(builder, "add_date_features", kSubclassHook)(or_empty_list(date_features));
}

nb::object from_dataframe(nb::handle m, nb::handle cls, nb::handle x, nb::handle train_valid_test_splits,
                          nb::handle target_feature, nb::handle prediction_feature, nb::handle cat_features,
                          nb::handle cont_features, nb::handle id_features, nb::handle date_features,
                          nb::handle dataset_name, nb::handle convert_date_cols, nb::handle datetime_format,
                          nb::handle random_seed) {
    check_data_frame(m, x, "x");
    require_column_label(target_feature, "target_feature", nullptr);
    require_column_label(prediction_feature, "prediction_feature", nullptr);
    if (has_duplicate_columns(x)) raise_dataset_error(m, "Duplicate columns in dataframe." + repeated_labels_text(x));
    // each role list read once, by every check and by the build alike
    nb::object cat_list = read_once(cat_features), cont_list = read_once(cont_features),
               id_list = read_once(id_features), date_list = read_once(date_features);
    cat_features = cat_list, cont_features = cont_list, id_features = id_list, date_features = date_list;

    // the caller's frame stays as it is: the conversion replaces columns of a
    // shallow copy (a replaced column is a new array, never written in
    // place), and every part the builder keeps is a copy of its own
    nb::object df = x.attr("copy")(nb::arg("deep") = false);
    smart_convert(m, df, date_features, convert_date_cols, datetime_format);
    nb::object columns = df.attr("columns");

    nb::object target_name;
    Py_ssize_t target_pos =
        target_position(m, df, truthy(target_feature), target_feature, "dataframe.", false, target_name);
    Py_ssize_t prediction_pos = prediction_position(m, df, prediction_feature);
    nb::object features = feature_frame(df, target_pos, prediction_feature);
    nb::object feature_labels = features.attr("columns");

    // the role guess divides by the number of rows
    if (py_len(df) == 0) raise_dataset_error(m, "No feature data provided.");
    nb::object target_column = every_row_of(df, nb::int_(target_pos));
    refuse_missing_targets(m, target_column, target_name);
    GivenRoles given{cat_features, cont_features, id_features, date_features};
    nb::object dates = with_detected_dates(m, features, given);
    given.date_features = dates;
    InferredRoles roles = infer_roles(m, df, target_pos, target_name, features, given, feature_labels);

    nb::object builder = cls();
    replaceable(builder, "add_feature_names", kSubclassHook)(nb::list(feature_labels));
    replaceable(builder, "add_target_name", kSubclassHook)(getitem(columns, target_pos));
    replaceable(builder, "add_feature_data", kSubclassHook)(features);
    replaceable(builder, "add_target_data", kSubclassHook)(target_column.attr("copy")());
    kw_call(replaceable(builder, "add_train_test_valid_splits", kSubclassHook), {train_valid_test_splits}, {{"random_seed", random_seed}});
    add_id_and_date_features(builder, id_features, dates);
    replaceable(builder, "add_categorical_features", kSubclassHook)(roles.categorical);
    if (!prediction_feature.is_none()) {
        replaceable(builder, "add_prediction_name", kSubclassHook)(prediction_feature);
        replaceable(builder, "add_prediction_data", kSubclassHook)(every_row_of(df, nb::int_(prediction_pos)).attr("copy")());
    }
    if (roles.target_continuous) builder.attr("set_continuous_target")();
    if (!dataset_name.is_none()) replaceable(builder, "add_name", kSubclassHook)(dataset_name);
    return builder;
}

// The given split frames checked against each other; returns the labels of
// the last given one, each once. Refuses no frames at all.
nb::object check_split_frames(nb::handle m, const nb::object (&frames)[3]) {
    static const std::string duplicate[3] = {"Duplicate columns in training dataframe.",
                                             "Duplicate columns in validation dataframe.",
                                             "Duplicate columns in testing dataframe."};
    static const char *const foreign[3] = {"", "Validation dataframe contains columns not in training dataframe",
                                           "Testing dataframe contains columns not in training dataframe"};
    for (int split = 0; split < 3; ++split)
        if (!frames[split].is_none()) check_data_frame(m, frames[split], SPLIT_NAMES[split]);
    nb::object column_list;
    for (int split = 0; split < 3; ++split) {
        if (frames[split].is_none()) continue;
        nb::object labels = frames[split].attr("columns");
        nb::object first_labels = frames[0].is_none() ? nb::object() : nb::object(frames[0].attr("columns"));
        column_list = distinct_labels(labels);
        if (has_duplicate_columns(frames[split]))
            raise_dataset_error(m, duplicate[split] + repeated_labels_text(frames[split]));
        if (split > 0 && !frames[0].is_none() &&
            py_len(nb::set(labels) - nb::set(first_labels)) > 0)
            raise_dataset_error(m, foreign[split]);
    }
    if (!column_list.is_valid()) raise_dataset_error(m, "No feature data provided.");
    return column_list;
}

// Whether a column of `dtype` holds a missing value as it stands.
bool holds_missing_values(nb::handle dtype) {
    if (zq::isinstance(dtype, imp("pandas.api.extensions.ExtensionDtype"))) return true;
    std::string kind = zq::str(dtype.attr("kind"));
    return kind == "f" || kind == "c" || kind == "O" || kind == "M" || kind == "m";
}

// A column holding only missing values in one of the parts takes the dtype
// it has in a part that holds values: pandas leaves such parts out when it
// chooses the stacked column's dtype (and warns that it will stop doing so);
// so aligned, they choose the same dtype either way (a truth-value split
// beside a split whose only row is missing stays boolean). A dtype that
// cannot hold a missing value (whole numbers, bool) is left: both ways
// widen it alike.
void align_all_missing_columns(nb::list parts) {
    if (nb::len(parts) < 2) return;
    for (nb::handle label : parts[0].attr("columns")) {
        nb::object dtype;
        std::vector<nb::object> missing_only;
        for (nb::handle part : parts) {
            nb::object column = getitem(part, label);
            if (truthy(column.attr("isna")().attr("all")())) missing_only.push_back(nb::borrow(part));
            else if (!dtype.is_valid()) dtype = column.attr("dtype");
        }
        if (!dtype.is_valid() || missing_only.empty() || !holds_missing_values(dtype)) continue;
        for (const nb::object &part : missing_only) {
            try {
                part.attr("__setitem__")(label, getitem(part, label).attr("astype")(dtype));
            } catch (nb::python_error &) {
                // a dtype the missing values do not convert to: left as pandas stacks it
            }
        }
    }
}

nb::object from_split_dataframes(nb::handle m, nb::handle cls, nb::handle training, nb::handle validation,
                                 nb::handle testing, nb::handle target_feature, nb::handle prediction_feature,
                                 nb::handle cat_features, nb::handle cont_features, nb::handle id_features,
                                 nb::handle date_features, nb::handle convert_date_cols, nb::handle datetime_format,
                                 nb::handle dataset_name) {
    // each role list read once, by every check and by the build alike
    nb::object cat_list = read_once(cat_features), cont_list = read_once(cont_features),
               id_list = read_once(id_features), date_list = read_once(date_features);
    cat_features = cat_list, cont_features = cont_list, id_features = id_list, date_features = date_list;
    const nb::object frames[3] = {nb::borrow(training), nb::borrow(validation), nb::borrow(testing)};
    nb::object column_list = check_split_frames(m, frames);

    // copies of the given parts, an empty frame of the columns for a missing one
    nb::object parts[3];
    for (int split = 0; split < 3; ++split)
        parts[split] = frames[split].is_none() ? kw_call(imp("pandas.DataFrame"), {}, {{"columns", column_list}})
                                               : nb::object(frames[split].attr("copy")());
    for (const nb::object &part : parts) smart_convert(m, part, date_features, convert_date_cols, datetime_format);

    // splits without rows add no row and must not decide the dtypes (an empty
    // frame's columns hold objects, which would turn truth values and nullable
    // columns into objects)
    nb::list stacked;
    for (const nb::object &part : parts)
        if (py_len(part) > 0) stacked.append(kw_call(part.attr("reset_index"), {}, {{"drop", nb::bool_(true)}}));
    if (nb::len(stacked) == 0)
        for (const nb::object &part : parts) stacked.append(kw_call(part.attr("reset_index"), {}, {{"drop", nb::bool_(true)}}));
    align_all_missing_columns(stacked);
    nb::object combined = imp("pandas.concat")(stacked);
    if (py_len(combined) == 0) raise_dataset_error(m, "No feature data provided.");
    Py_ssize_t sizes[3] = {py_len(parts[0]), py_len(parts[1]), py_len(parts[2])};
    nb::object rows[3] = {position_slice(0, sizes[0]), position_slice(sizes[0], sizes[0] + sizes[1]),
                          position_slice(sizes[0] + sizes[1], sizes[0] + sizes[1] + sizes[2])};

    nb::object target_name;
    Py_ssize_t target_pos =
        target_position(m, combined, !target_feature.is_none(), target_feature, "dataframes.", true, target_name);
    Py_ssize_t prediction_pos = prediction_position(m, combined, prediction_feature);
    nb::object features = feature_frame(combined, target_pos, prediction_feature);
    nb::object feature_labels = features.attr("columns");
    refuse_missing_targets(m, every_row_of(combined, nb::int_(target_pos)), target_name);
    GivenRoles given{cat_features, cont_features, id_features, date_features};
    nb::object dates = with_detected_dates(m, features, given);
    given.date_features = dates;
    InferredRoles roles = infer_roles(m, combined, target_pos, target_name, features, given, column_list);

    nb::object builder = cls();
    replaceable(builder, "add_feature_names", kSubclassHook)(nb::list(feature_labels));
    replaceable(builder, "add_target_name", kSubclassHook)(target_name);
    static const char *const feature_adders[3] = {"add_feature_training_data", "add_feature_validation_data",
                                                  "add_feature_test_data"};
    static const char *const target_adders[3] = {"add_target_training_data", "add_target_validation_data",
                                                 "add_target_test_data"};
    static const char *const prediction_adders[3] = {"add_prediction_training_data", "add_prediction_validation_data",
                                                     "add_prediction_test_data"};
    for (int split = 0; split < 3; ++split) {
        builder.attr(feature_adders[split])(by_position(features, rows[split]));
        builder.attr(target_adders[split])(by_position(combined, nb::make_tuple(rows[split], nb::int_(target_pos))));
    }
    add_id_and_date_features(builder, id_features, dates);
    // an object array keeps the labels as they are (no conversion to text)
    replaceable(builder, "add_categorical_features", kSubclassHook)(
        kw_call(imp("numpy.asarray"), {roles.categorical}, {{"dtype", imp("builtins.object")}}));
    if (!prediction_feature.is_none()) {
        replaceable(builder, "add_prediction_name", kSubclassHook)(prediction_feature);
        for (int split = 0; split < 3; ++split)
            builder.attr(prediction_adders[split])(
                by_position(combined, nb::make_tuple(rows[split], nb::int_(prediction_pos))));
    }
    if (roles.target_continuous) builder.attr("set_continuous_target")();
    if (!dataset_name.is_none()) replaceable(builder, "add_name", kSubclassHook)(dataset_name);
    return builder;
}

// ---------------------------------------------------------------- array constructors

nb::object from_nparray(nb::handle m, nb::handle cls, nb::handle x, nb::handle feature_names,
                        nb::handle target_feature, nb::handle prediction_feature, nb::handle cat_features,
                        nb::handle cont_features, nb::handle id_features, nb::handle date_features,
                        nb::handle convert_date_cols, nb::handle datetime_format, nb::handle dataset_name,
                        nb::handle train_valid_test_splits, nb::handle random_seed) {
    return kw_call(replaceable(cls, "from_dataframe", kSubclassBuilds), {},
                   {{"x", array_frame(m, x, feature_names)},
                    {"train_valid_test_splits", train_valid_test_splits},
                    {"target_feature", target_feature},
                    {"prediction_feature", prediction_feature},
                    {"cat_features", cat_features},
                    {"cont_features", cont_features},
                    {"id_features", id_features},
                    {"date_features", date_features},
                    {"convert_date_cols", convert_date_cols},
                    {"datetime_format", datetime_format},
                    {"dataset_name", dataset_name},
                    {"random_seed", random_seed}});
}

nb::object from_split_nparrays(nb::handle m, nb::handle cls, nb::handle training, nb::handle validation,
                               nb::handle testing, nb::handle feature_names, nb::handle target_feature,
                               nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                               nb::handle id_features, nb::handle date_features, nb::handle convert_date_cols,
                               nb::handle datetime_format, nb::handle dataset_name) {
    nb::dict arguments;
    add_split_array_frames(m, arguments, training, validation, testing, feature_names);
    arguments["target_feature"] = target_feature;
    arguments["prediction_feature"] = prediction_feature;
    arguments["cat_features"] = cat_features;
    arguments["cont_features"] = cont_features;
    arguments["id_features"] = id_features;
    arguments["date_features"] = date_features;
    arguments["convert_date_cols"] = convert_date_cols;
    arguments["datetime_format"] = datetime_format;
    arguments["dataset_name"] = dataset_name;
    return call_kw(replaceable(cls, "from_split_dataframes", kSubclassBuilds), nb::tuple(), arguments);
}

// ---------------------------------------------------------------- configured entry points

// dataset: the features (with the target's columns joined by row label) as
// one frame, built by the module's builder (register_creation has no effect).
nb::object dataset(nb::handle m, [[maybe_unused]] nb::handle cls, nb::handle features, nb::handle target, nb::handle label,
                   nb::handle prediction, nb::handle cat_col, nb::handle cont_col, nb::handle id_col,
                   nb::handle date_col, nb::handle train_valid_test_splits, nb::handle random_seed,
                   nb::handle convert_date_cols, nb::handle datetime_format, nb::handle name,
                   [[maybe_unused]] nb::handle register_creation) {
    check_entry_frames(m, features, target);
    nb::object frame = nb::borrow(features);
    if (!target.is_none()) {
        nb::list both;
        both.append(features);
        both.append(target);
        // the joined frame holds the caller's columns; from_dataframe copies
        // what it keeps
        frame = kw_call(imp("pandas.concat"), {both}, {{"axis", nb::int_(1)}, {"copy", nb::bool_(false)}});
    }
    const EntryRoles roles = entry_roles(label, prediction, cat_col, cont_col, id_col, date_col);
    require_known_columns(dataset_builders::dataset_error_class.get(), roles, frame.attr("columns"));
    nb::dict arguments;
    arguments["x"] = frame;
    add_entry_roles(arguments, roles);
    arguments["train_valid_test_splits"] = train_valid_test_splits;
    arguments["random_seed"] = random_seed;
    add_entry_tail(arguments, convert_date_cols, datetime_format, name);
    return build_with(m, BUILDER, "from_dataframe", arguments);
}

nb::object datasets(nb::handle m, [[maybe_unused]] nb::handle cls, nb::handle training_features, nb::handle training_target,
                    nb::handle validation_features, nb::handle validation_target, nb::handle testing_features,
                    nb::handle testing_target, nb::handle label, nb::handle prediction, nb::handle cat_col,
                    nb::handle cont_col, nb::handle id_col, nb::handle date_col, nb::handle convert_date_cols,
                    nb::handle datetime_format, nb::handle name, [[maybe_unused]] nb::handle register_creation) {
    nb::dict arguments;
    add_entry_split_frames(m, arguments,
                           SplitFrames{{training_features, validation_features, testing_features},
                                       {training_target, validation_target, testing_target}});
    const EntryRoles roles = entry_roles(label, prediction, cat_col, cont_col, id_col, date_col);
    require_known_columns(dataset_builders::dataset_error_class.get(), roles, split_frame_columns(arguments));
    add_entry_roles(arguments, roles);
    add_entry_tail(arguments, convert_date_cols, datetime_format, name);
    return build_with(m, BUILDER, "from_split_dataframes", arguments);
}

// ---------------------------------------------------------------- binding

void def_module_names(nb::module_ &m) {
    // the module's namespace, as its imports bind it
    m.attr("OrderedDict") = imp("collections.OrderedDict");
    from_import(m, "typing", {"List", "Optional", "Tuple"});
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    from_import(m, "zorq_quorvel.core.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    m.attr("is_datetime") = imp("pandas.api.types.is_datetime64_any_dtype");
    from_import(m, "zorq_quorvel.core.datasets.simple_dataset", {"SimpleDataset"});
    from_import(m, "zorq_quorvel.core.datasets.utils",
                {"ensure_mutual_exclusion", "split_dataset", "detect_mixed_types", "guess_cont_cat_col"});
    from_import(m, "zorq_quorvel.core.datasets.pandas", {"SimplePandasDataset"});
    dataset_builders::dataset_error_class.define(
        m, make_exception(m, "DatasetError", nb::handle(PyExc_Exception), "Base class for dataset errors"));
}

void def_state(ClassNs &ns) {
    ns.method("__init__", Sig().self(), init_builder);
    ns.method("reset", Sig().self().returns(BUILDER), reset_builder);
}

void def_splits(ClassNs &ns) {
    ns.method("add_train_test_valid_splits",
              Sig()
                  .self()
                  .at("train_valid_test_splits", "Tuple[float, float, float]", nb::make_tuple(0.6, 0.2, 0.2))
                  .a("random_seed", nb::int_(2))
                  .returns(BUILDER),
              set_splits);
}

void def_adders(ClassNs &ns) {
    adder(ns, "add_name", "dataset_name", "name", "str", BUILDER);
    adder(ns, "add_target_name", "target_name", "target_name", "str", BUILDER);
    adder(ns, "add_prediction_name", "prediction_name", "prediction_name", "str", BUILDER);
    adder(ns, "add_feature_names", "feature_names", "feature_names", "List[str]", BUILDER);
    adder(ns, "add_feature_training_data", "training_data", "training_data", "pd.DataFrame", BUILDER);
    adder(ns, "add_target_training_data", "target_training_data", "training_target", "pd.Series", BUILDER);
    adder(ns, "add_prediction_training_data", "training_data", "training_prediction", "pd.Series", BUILDER);
    adder(ns, "add_feature_validation_data", "validation_data", "validation_data", "pd.DataFrame", BUILDER);
    adder(ns, "add_target_validation_data", "target_validation_data", "validation_target", "pd.Series", BUILDER);
    adder(ns, "add_prediction_validation_data", "validation_data", "validation_prediction", "pd.Series", BUILDER);
    adder(ns, "add_feature_test_data", "test_data", "test_data", "pd.DataFrame", nullptr);
    adder(ns, "add_target_test_data", "target_test_data", "test_target", "pd.Series", BUILDER);
    adder(ns, "add_prediction_test_data", "test_data", "test_prediction", "pd.Series", BUILDER);
    adder(ns, "add_feature_data", "feature_data", "feature_data", "pd.DataFrame", BUILDER);
    adder(ns, "add_target_data", "target_data", "target_data", "pd.Series", BUILDER);
    adder(ns, "add_prediction_data", "prediction_data", "prediction_data", "pd.Series", BUILDER);
}

void def_role_setter(ClassNs &ns, nb::handle m, const RoleSetter &role) {
    ns.method(("add_" + std::string(role.own)).c_str(), Sig().self().at(role.own, "List[str]").returns(BUILDER),
              [module = nb::borrow(m), role](nb::handle self, nb::handle names) {
                  return set_role(module, self, names, role);
              });
}

void def_roles(ClassNs &ns, nb::handle m) {
    def_role_setter(ns, m, {"continuous_features", {"categorical_features", "id_features", "date_features"},
                            "categorical_features", true});
    def_role_setter(ns, m, {"categorical_features", {"continuous_features", "id_features", "date_features"},
                            "continuous_features", false});
    def_role_setter(ns, m, {"id_features", {"continuous_features", "categorical_features", "date_features"}, nullptr,
                            false});
    def_role_setter(ns, m, {"date_features", {"continuous_features", "categorical_features", "id_features"}, nullptr,
                            false});
    flag_setter(ns, "set_categorical_target", "target_categorical", true, BUILDER);
    flag_setter(ns, "set_continuous_target", "target_categorical", false, BUILDER);
    flag_setter(ns, "set_categorical_prediction", "prediction_categorical", true, BUILDER);
    flag_setter(ns, "set_continuous_prediction", "prediction_categorical", false, BUILDER);
}

void def_build(ClassNs &ns, nb::handle m) {
    ns.method("build", Sig().self().returns(annotation("SimpleDataset", m.attr("__dict__"))),
              with_module(m, build_simple));
    ns.staticmethod("smart_convert_dataframe",
                    Sig()
                        .at("df", "pd.DataFrame")
                        .at("date_features", "Optional[List[str]]")
                        .at("convert_date_cols", "bool", nb::bool_(false))
                        .at("datetime_format", "str", nb::str("")),
                    with_module(m, smart_convert));
}

void def_constructors(ClassNs &ns, nb::handle m) {
    ns.classmethod("from_dataframe",
                   dataframe_sig()
                       .a("convert_date_cols", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("random_seed", "int", nb::int_(2)),
                   with_module(m, from_dataframe));
    ns.classmethod("from_split_dataframes",
                   split_dataframes_sig()
                       .a("convert_date_cols", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", "Optional[str]", nb::none()),
                   with_module(m, from_split_dataframes));
    ns.classmethod("from_nparray", array_sig(), with_module(m, from_nparray));
    ns.classmethod("from_split_nparrays", split_arrays_sig(), with_module(m, from_split_nparrays));
}

// The documentation of `dataset`.
const std::string &dataset_doc() {
    static const std::string doc =
        std::string("Build a dataset from one pandas DataFrame: the features, the target (`label`, or a separate\n"
                    "`target` frame) and the columns' roles, its rows shuffled and split into training, validation\n"
                    "and testing rows. The result is what a snapshot and its scans read.\n") +
        DATASET_PARAMETERS + dataset_refusals() +
        "\nReturns\n-------\n    SimpleDataset\n        A pandas-backed dataset holding the three splits, the feature names by kind (categorical,\n"
        "        continuous, identifier, date) and the target.\n";
    return doc;
}

void def_entry_points(ClassNs &ns, nb::handle m) {
    const std::string optional_list = "Optional[List[str]]", optional_text = "Optional[str]";
    nb::object returns = annotation("SimpleDataset", m.attr("__dict__"));
    nb::object dataset_function =
        ns.function("dataset",
                    dataset_sig()
                        .at("id_col", optional_list, nb::none())
                        .at("date_col", optional_list, nb::none())
                        .at("train_valid_test_splits", "Tuple[float, float, float]", nb::make_tuple(0.8, 0.2, 0.0))
                        .at("random_seed", "int", nb::int_(2))
                        .at("convert_date_cols", "bool", nb::bool_(false))
                        .at("datetime_format", "str", nb::str(""))
                        .at("name", optional_text, nb::none())
                        .at("register_creation", "bool", nb::bool_(true))
                        .returns(returns),
                    with_module(m, dataset), dataset_doc().c_str());
    entry_point(ns, "dataset", m.attr("use_config_for_missing_args"), dataset_function);

    nb::object datasets_function = ns.function("datasets",
                                               datasets_sig()
                                                   .at("id_col", optional_list, nb::none())
                                                   .at("date_col", optional_list, nb::none())
                                                   .a("convert_date_cols", nb::bool_(false))
                                                   .a("datetime_format", nb::str(""))
                                                   .at("name", optional_text, nb::none())
                                                   .at("register_creation", "bool", nb::bool_(true))
                                                   .returns(returns),
                                               with_module(m, datasets));
    entry_point(ns, "datasets", config::config_section_decorator.get()("dataset"), datasets_function);
}

}  // namespace

ZQ_MODULE(init_core_datasets_builders_simple_dataset_builder,
          "zorq_quorvel.core.datasets.builders.simple_dataset_builder") {
    def_module_names(m);
    ClassNs ns(m, "SimpleDatasetBuilder", "A builder for the SimpleDataset class");
    def_state(ns);
    def_adders(ns);
    def_splits(ns);
    def_roles(ns, m);
    def_build(ns, m);
    def_constructors(ns, m);
    def_entry_points(ns, m);
    nb::object builder = ns.make();
    dataset_builders::simple_builder_dataset.keep(builder.attr("dataset"));
    dataset_builders::simple_builder_datasets.keep(builder.attr("datasets"));
    dataset_builders::simple_builder_reset.keep(ns.get("reset"));
    dataset_builders::simple_builder_from_dataframe.keep(ns.get("from_dataframe").attr("__func__"));
    dataset_builders::simple_builder_from_split_dataframes.keep(ns.get("from_split_dataframes").attr("__func__"));
    dataset_builders::simple_dataset_builder_class.define(m, builder);
}
