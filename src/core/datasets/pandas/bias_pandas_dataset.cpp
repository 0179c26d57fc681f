// Module zorq_quorvel.core.datasets.pandas.bias_pandas_dataset: the pandas
// dataset with a protected attribute, and its prediction cache.
//
// Conditions: every condition is evaluated by query_eval, which takes pandas
// expressions and the older form with quoted column names ("age" > 30) and
// selects, for a pandas expression, the rows that the dataset's own masks
// select. Masks the dataset already holds for its validation split serve
// pandas expressions only, so a text selects the same rows whichever road
// answers it.
#include "core/datasets/pandas/bias_pandas_dataset.h"
#include "core/datasets/bias_dataset.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_interface_support.h"
#include "core/datasets/pandas/base_pandas_dataset.h"
#include "core/datasets/pandas/base_pandas_dataset_methods_support.h"
#include "core/datasets/pandas/dataset_state_support.h"
#include "core/datasets/pandas/checksums_support.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/concrete_members_support.h"
#include "core/datasets/pandas/filter_compare_cache_support.h"
#include "core/datasets/pandas/masks_and_values_support.h"
#include "core/datasets/pandas/prediction_caches_support.h"
#include "host/class_hooks.h"
#include "host/host.h"

#include <string>
#include <utility>
#include <vector>

using namespace zq;
using namespace zq::pandas_datasets;

namespace {

const char *kDatasetClass = "BiasPandasDataset";
const char *kCacheClass = "BiasPandasPredictionCache";

const char *kInitDoc =
    "A pandas dataset with a protected attribute.\n\n"
    "        x_train, x_valid, x_test: features of the training, validation and test splits\n"
    "        y_train, y_valid, y_test: labels of the splits\n"
    "        protected_train, protected_valid, protected_test: protected attribute values of the splits,\n"
    "            one per row of the split's features\n"
    "        distances_train, indices_train, distances_valid, indices_valid: for each training (validation)\n"
    "            row, the distances to and the row indices of its 100 nearest neighbours\n"
    "        col: the column dictionary, with the feature names under \"features_col\", the categorical\n"
    "            ones under \"cat_col\" and the continuous ones under \"cont_col\"\n";

// The lookup starts from this class, not from the type of self, so an instance of a Python
// subclass still reaches the classes behind this one and does not come back here.
nb::object super_here(nb::handle self) { return super_of(datasets::bias_pandas_dataset_class.get(), self); }

inline constexpr const char *kBaseSegmentMemo =
    "the base's get_segment_data keeps its answers in the dataset's memo, which its descriptor binds to the "
    "dataset, so the base's rows are read through it";

// ================================================================ prediction cache

void init_cache(nb::handle self, nb::handle df, nb::handle target_label, nb::handle protected_label,
                nb::handle predicted_label) {
    start_cache(self);
    // Called through the instance and not as the C++ function below, so a subclass that overrides
    // set_cache has its own version run during construction. start_cache comes first because
    // set_cache stores into what it prepares.
    replaceable(self, "set_cache", kSubclassHook)(df, target_label, protected_label, predicted_label);
}

void set_cache(nb::handle self, nb::handle df, nb::handle target_label, nb::handle protected_label,
               nb::handle predicted_label) {
    // The three keys are the attribute names under which the labels are later found;
    // cache_protected asks for "_protected_label", so a key renamed here must be renamed there
    // too.
    store_cache(self, df,
                {{"_target_label", target_label},
                 {"_protected_label", protected_label},
                 {"_predicted_label", predicted_label}});
}

// The rows the condition selects: a stored validation mask answers a pandas
// expression; every other text is evaluated on the cached frame. The text is
// read once, in the older form too, and that reading goes to the native road
// and to the evaluator: a text without quoted column names reads the same in
// either form. Only a refused text is read again as a pandas expression, for
// the native road, which may answer it from stored masks of its clauses.
nb::object get_cache_query(nb::handle self, nb::handle condition) {
    nb::str text = conditions::plain_condition(condition);
    const std::string written = conditions::condition_text(text);
    nb::object frame = self.attr("_cache");
    const kernels::ConditionCheck verdict = conditions::read_legacy_condition(written);
    // A text such as "age" > 30, with the name in quotes, skips this block: read as a pandas
    // expression it would compare the word itself, so stored masks cannot speak for it. The text
    // age > 30 enters the block and tries both quick roads first.
    if (!conditions::reads_legacy_form(verdict, written)) {
        nb::object masks = self.attr("_eval_cache");
        nb::object rows = rows_of_stored_mask(frame, masks, text);
        // An invalid object means that this road has no answer, which is different from an answer
        // without rows. Control then falls through to the next road.
        if (rows.is_valid()) return rows;
        nb::object positions = verdict.ok ? native_read_positions(frame, masks, text, verdict)
                                          : native_read_positions(frame, masks, text,
                                                                  conditions::read_condition(written));
        if (positions.is_valid()) return take(frame, positions);
    }
    // The last road takes every text the block above left unanswered, in either form. It is handed
    // the verdict already made, so both roads judge the text by the same reading.
    return take(frame, conditions::legacy_checked_mask(frame, text, verdict));
}

nb::object cache_protected(nb::handle self, nb::handle condition) {
    return cache_column(self, condition, "_protected_label");
}

// ================================================================ construction

// The protected values of each split, renumbered (an empty series when not
// given), a column of pandas' nullable dtypes in its plain form (text as
// objects with NaN, numbers with NaN where missing): the metrics select the
// groups with numpy.isin, which cannot compare pd.NA; each split must have
// one value per row.
void store_protected(nb::handle self, nb::handle protected_name,
                     std::initializer_list<std::pair<const SplitFields *, nb::handle>> given_values) {
    // The row counts come from the feature frames stored on the dataset, so the base's constructor
    // must have run before this one is called.
    for (const auto &[split, given] : given_values) {
        // A split without protected values gets a series of length 0, which passes the count check
        // only when the split has no rows either. With 3 training rows and protected_train left as
        // None, rows is 3 and values is 0, and the constructor raises.
        nb::object stored = given.is_none()
                                ? imp("pandas.Series")(nb::arg("dtype") = "int64", nb::arg("name") = protected_name)
                                : arrays::plain_values(given.attr("reset_index")(nb::arg("drop") = true));
        // A protected value belongs to each row of the split; any other
        // count would leave rows without one (or values without a row).
        size_t rows = py_len(self.attr(split->features)), values = py_len(stored);
        if (rows != values)
            raise_value_error("The protected attribute of the " + std::string(split->label) + " split has " +
                              std::to_string(values) + " values, but the split has " + std::to_string(rows) +
                              " rows.");
        // Assigned only once the count is right, so a protected field that has been set here holds
        // one value per row of its split.
        self.attr(split->protected_field) = stored;
    }
}

// The checksum of every part: features, then target and protected values of
// each split, then predictions when the dataset names them, hashed when
// first read. An algorithmic dataset (a filtered copy) hashes nothing and
// lists the features only.
void store_checksums(nb::handle self, bool algorithmic) {
    // Both entries are written as finished values, so no frame is hashed on a later read. Every
    // filtered copy carries the same "0", so these checksums cannot tell two filtered copies
    // apart.
    if (algorithmic) {
        nb::dict checksums;
        for (const char *key : {"x_train", "x_valid", "x_test"}) checksums[key] = nb::str("0");
        nb::dict entries = instance_entries(self);
        entries["_checksum"] = checksums;
        entries["_overall_checksum"] = nb::str("0");
        return;
    }
    // The last member of a part is false for the feature frames and true for the single columns
    // added further down; a new part has to follow the same split.
    std::vector<ChecksumPart> parts = {{"x_train", self.attr("_x_train"), false},
                                       {"x_valid", self.attr("_x_valid"), false},
                                       {"x_test", self.attr("_x_test"), false}};
    std::vector<std::pair<const char *, const char *>> series = {
        {"y_train", "_y_train"}, {"protected_train", "_protected_train"},
        {"y_valid", "_y_valid"}, {"protected_valid", "_protected_valid"},
        {"y_test", "_y_test"},   {"protected_test", "_protected_test"}};
    // Prediction parts are added at the end and only when the dataset has predictions, so the
    // checksum of a dataset without them lists no prediction keys at all.
    if (truthy(self.attr("has_predictions"))) {
        series.push_back({"prediction_train", "_prediction_train"});
        series.push_back({"prediction_valid", "_prediction_valid"});
        series.push_back({"prediction_test", "_prediction_test"});
    }
    // Each part receives the field's value and not its name, so the protected series must already
    // be stored when this function runs.
    for (auto &[key, field] : series) parts.push_back({key, self.attr(field), true});
    defer_checksums(self, bias_dataset_module, parts);
}

void init_dataset(nb::handle self, nb::handle x_train, nb::handle y_train, nb::handle protected_train,
                  nb::handle prediction_train, nb::handle x_valid, nb::handle y_valid, nb::handle protected_valid,
                  nb::handle prediction_valid, nb::handle x_test, nb::handle y_test, nb::handle protected_test,
                  nb::handle prediction_test, nb::handle col, nb::handle distances_train, nb::handle indices_train,
                  nb::handle distances_valid, nb::handle indices_valid, nb::handle history, nb::handle target_name,
                  nb::handle target_categorical, nb::handle protected_name, nb::handle prediction_name,
                  nb::handle prediction_categorical, nb::handle id_features, nb::handle date_features,
                  nb::handle name, nb::handle is_algorithmic) {
    // The signature gives col a default of None, as it does for the other arguments, but the
    // dataset cannot be built without the feature lists, so leaving it out ends here.
    if (col.is_none()) raise_value_error("col must not be None");
    nb::object given_history = history.is_none() ? nb::object(nb::list()) : nb::borrow(history);
    // A dictionary that lacks one of these three keys raises here, before any field of the dataset
    // has been set.
    nb::object features = col["features_col"], categorical = col["cat_col"], continuous = col["cont_col"];
    // Runs before everything else that touches self: the row counts in store_protected, the
    // combined frames, has_predictions, id and name are all read afterwards. The base takes
    // date_features before id_features, the reverse of this constructor's own order, so the two
    // must not be swapped back when editing the call.
    base_pandas_dataset::init_dataset(self, x_train, y_train, prediction_train, x_valid, y_valid, prediction_valid,
                                      x_test, y_test, prediction_test, features, categorical, continuous,
                                      date_features, id_features, nb::none(), target_name, prediction_name, name,
                                      target_categorical, prediction_categorical);

    nb::object stored_name = protected_name.is_none() ? nb::object(nb::str("protected")) : nb::borrow(protected_name);
    self.attr("_protected_name") = stored_name;
    store_protected(self, stored_name,
                    {{&kSplitFields[0], protected_train}, {&kSplitFields[1], protected_valid},
                     {&kSplitFields[2], protected_test}});
    // The dataset keeps the given dictionary itself, so a change made to it later by the caller is
    // seen through the dataset as well.
    self.attr("col") = col;
    // The combined frame of each split gets the protected values as a column of its own. This has
    // to follow store_protected, which fills the fields read here and has checked that they match
    // the rows.
    for (const SplitFields &split : kSplitFields)
        set_frame_column(self.attr(split.combined), stored_name, self.attr(split.protected_field));
    // The neighbour arrays are kept exactly as given, None included, so a reader must allow for a
    // dataset that was made without them.
    self.attr("distances_train") = distances_train;
    self.attr("indices_train") = indices_train;
    self.attr("distances_valid") = distances_valid;
    self.attr("indices_valid") = indices_valid;

    // Placed between the protected values, which it reads, and the history entry, which takes its
    // result through stored_checksums.
    store_checksums(self, truthy(is_algorithmic));

    // the history is the given one (copied) with this dataset appended
    nb::object own_history = given_history.attr("copy")();
    // A dataset without a name is recorded with an empty text, so the second member of a history
    // entry is never None on that account.
    nb::object shown_name = self.attr("name");
    own_history.attr("append")(nb::make_tuple(
        self.attr("id"), shown_name.is_none() ? nb::object(nb::str("")) : shown_name, stored_checksums(self)));
    self.attr("_history") = own_history;
    self.attr("_prediction_cache") = nb::none();
}

// ================================================================ accessors

nb::object protected_name(nb::handle self) { return self.attr("_protected_name"); }
nb::object protected_training(nb::handle self) { return self.attr("_protected_train"); }
nb::object protected_validation(nb::handle self) { return self.attr("_protected_valid"); }
nb::object protected_testing(nb::handle self) { return self.attr("_protected_test"); }
// Joins the splits in the order training, validation, testing and numbers the rows anew. With 3, 2
// and 1 rows the labels run from 0 to 5, and label 3 is the first validation row.
nb::object protected_values(nb::handle self) {
    nb::list parts;
    parts.append(self.attr("_protected_train"));
    parts.append(self.attr("_protected_valid"));
    parts.append(self.attr("_protected_test"));
    return imp("pandas.concat")(parts, nb::arg("axis") = 0, nb::arg("ignore_index") = true);
}

// The datasets whose history entries a dataset's history holds with their
// checksums not yet made (see bias_dataset_continuing).
const char *kHistorySources = "_history_sources";

// The checksums of the dataset and of every dataset whose entry its history
// holds unfilled, each hashed once.
void fill_history_checksums(nb::handle self) {
    // The dataset's own checksums come first and do not depend on the sources; the sources are
    // needed only for the older entries of its history.
    fill_checksums(self);
    nb::dict entries = instance_entries(self);
    if (!entries.contains(kHistorySources)) return;
    // The call is recursive because a source may itself hold unfilled sources. If C was continued
    // from B and B from A, reading C's history fills C, then B, then A.
    for (nb::handle source : entries[kHistorySources]) fill_history_checksums(source);
    // Dropping the key releases the parents, which were kept alive only for their checksums, and
    // makes later reads return early. It comes after the loop, so if hashing a source raises, the
    // key stays and the next read tries again.
    nb::del(entries[kHistorySources]);
}

// The history, its entries with the checksums filled in.
nb::object history(nb::handle self) {
    // Reading the history is therefore not free: the first read hashes this dataset and its
    // pending sources. Code that must avoid that cost has to read the "_history" entry directly,
    // as bias_dataset_continuing does.
    fill_history_checksums(self);
    return self.attr("_history");
}

// What pickling and copying take: the instance's entries, once the datasets
// its history holds unfilled have filled their checksums, so that no dataset
// it was made from goes with it.
nb::object pickled_state(nb::handle self) {
    // Unlike the history reader, this leaves the dataset's own checksums as they are and fills
    // only those of the sources. The dictionary returned is the instance's own, not a copy, and
    // removing the key here removes it from the live dataset too.
    nb::dict entries = instance_entries(self);
    if (entries.contains(kHistorySources)) {
        for (nb::handle source : entries[kHistorySources]) fill_history_checksums(source);
        nb::del(entries[kHistorySources]);
    }
    return entries;
}
// Goes through the history property and not the stored list, so the caller gets entries whose
// checksums are filled, and an override of the property is respected.
nb::object get_dataset_history(nb::handle self) { return self.attr("history"); }
nb::object get_dataset_checksum(nb::handle self) { return self.attr("_checksum"); }

// The protected values of every split, as to_dataframe places them.
nb::object protected_column(nb::handle self) {
    // Reads the public properties, so a subclass that overrides one of them changes the column as
    // well. The result is a plain array without an index, so it is placed by position; the order
    // of the splits must match the order of the rows in the base's frame.
    nb::list parts;
    parts.append(self.attr("protected_training"));
    parts.append(self.attr("protected_validation"));
    parts.append(self.attr("protected_testing"));
    return imp("numpy.concatenate")(parts);
}

nb::object to_dataframe(nb::handle self) {
    nb::object df = base_pandas_dataset::to_dataframe(self);
    // The column is added before the conversion, so the protected values go through the same dtype
    // conversion as the rest of the frame. Converting first would leave this one column in its raw
    // form.
    set_frame_column(df, self.attr("protected_name"), protected_column(self));
    return base_pandas_dataset::converted_dtypes(df);
}

// While to_dataframe is this class's, its frame is not built: the protected
// values or the column of `_all_data` stand for their converted form.
nb::object histogram(nb::handle self, nb::handle feature_name, nb::handle bins) {
    // Two checks are needed: the first finds a subclass that overrides to_dataframe, the second a
    // class that puts its own version between this one and the base's. In either case the frame
    // could differ from the stored data, so the shortcut is left and the general road below is
    // taken.
    if (bound_from(self, "to_dataframe", datasets::bias_pandas_dataset_class.get()) &&
        bound_from(super_here(self), "to_dataframe", datasets::base_pandas_dataset_mixin_class.get())) {
        nb::object native =
            py_eq(feature_name, self.attr("protected_name"))
                ? base_pandas_dataset::unconverted_histogram(imp("pandas.Series")(protected_column(self)), bins)
                : base_pandas_dataset::all_data_histogram(self, feature_name, bins);
        // An invalid result means that the shortcut declines this column or these bins, and the
        // general road answers instead.
        if (native.is_valid()) return native;
    }
    return base_pandas_dataset::histogram(self, feature_name, bins);
}

// ================================================================ profiles and segment data

nb::object generate_data_profile(nb::handle self, nb::handle group_by) {
    nb::object profile = base_pandas_dataset::generate_data_profile(self, group_by);
    nb::object name = self.attr("protected_name");
    // A protected column kept among the features already has a profile
    // without condition; the protected one replaces it, so the column keeps
    // one profile, typed categorical.
    nb::object existing = profile.attr("feature_profiles");
    size_t count = py_len(existing);
    for (size_t i = 0; i < count; ++i) {
        nb::object feature_profile = existing[nb::int_(i)];
        // Profiles of the same feature that carry a condition are kept; only the one without
        // condition is replaced.
        if (py_eq(feature_profile.attr("feature"), name) && feature_profile.attr("condition").is_none()) {
            existing.attr("pop")(nb::int_(i));
            // The loop must stop after the pop, since count is no longer the length of the list.
            // With 5 profiles and a pop at index 2, only 4 remain, and going on to index 4 would
            // read past the end.
            break;
        }
    }
    nb::object feature_types = datasets::feature_type_enum.get();
    nb::object categorical = feature_types.attr("Categorical");
    // The profile is made from the protected values of all three splits together, and its type is
    // given outright, so numeric group codes are profiled as categories too.
    profile.attr("add_feature_profile")(
        base_pandas_dataset::feature_profile_of(self, name, self.attr("protected"), categorical));
    return profile;
}

nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    // Any other column is the base's business. The arguments are passed by name, so the call does
    // not depend on the order in which the base declares them.
    if (!py_eq(name, self.attr("protected_name")))
        return kw_call(replaceable(super_here(self), "get_segment_data", kBaseSegmentMemo), {},
                       {{"name", name}, {"dataset_segment", dataset_segment}, {"mask", mask}});
    // Must precede the comparisons below: their last branch answers for whatever is left, so
    // without this check a value that is no segment would be treated as the whole dataset.
    require_segment(dataset_segment);
    nb::object segments = dataset_segments();
    nb::object values;
    if (py_eq(dataset_segment, segments.attr("TRAINING")))
        values = self.attr("protected_training");
    else if (py_eq(dataset_segment, segments.attr("VALIDATION")))
        values = self.attr("protected_validation");
    else if (py_eq(dataset_segment, segments.attr("TESTING")))
        values = self.attr("protected_testing");
    else
        values = self.attr("protected");
    // For a single split this is the series the dataset itself holds, not a copy, so changing the
    // result in place would change the dataset.
    if (is_empty_text(mask)) return values;
    // The mask is evaluated for the same segment whose values were picked above, then checked
    // against their number before rows are taken. A mask made for another segment would select
    // values of the wrong rows.
    nb::object selected = replaceable(self, "get_eval", kSubclassHook)(dataset_segment, mask);
    return take(values, require_row_mask(selected, py_len(values), mask));
}

// ================================================================ comparison and checks

bool same_feature_values(nb::handle self, nb::handle other_dataset, nb::handle afeature) {
    // Datasets with different numbers of rows are unequal at once, so the arrays compared below
    // have the same length.
    if (!same_sample_count(self, other_dataset)) return false;
    if (py_eq(afeature, self.attr("protected_name"))) {
        nb::object bias_dataset = datasets::bias_dataset_class.get();
        // Only a dataset that has a protected attribute can match on it; for any other the answer
        // is false, not an error.
        if (!zq::isinstance(other_dataset, bias_dataset)) return false;
        // Both sides are put in plain form and stripped of their index, so the comparison goes by
        // position and does not depend on whether a column came in a nullable dtype.
        return same_values(arrays::plain_values(self.attr("protected")).attr("to_numpy")(),
                           arrays::plain_values(other_dataset.attr("protected")).attr("to_numpy")());
    }
    return same_feature(self, other_dataset, afeature);
}

nb::object compare_feature(nb::handle self, nb::handle other_dataset, nb::handle afeature) {
    return nb::bool_(same_feature_values(self, other_dataset, afeature));
}

// The record identifier of each row: name=value per identifier, joined by "|".
nb::object record_identifiers(nb::handle df, nb::handle ids) {
    // For the columns id and site, a row with 7 and A becomes "id=7|site=A". With no identifiers
    // the text is never set and an invalid object is returned, so the caller must pass at least
    // one.
    nb::object text;
    for (nb::handle id : ids) {
        std::string head = zq::str(id) + "=";
        // Values are turned into text first, since a numeric column cannot be joined to the name
        // in front of it.
        nb::object part = nb::str(head.c_str(), head.size()) + df[id].attr("astype")(imp("builtins.str"));
        text = text.is_valid() ? text + nb::str("|") + part : part;
    }
    return text;
}

nb::object check_column_ordering_violations(nb::handle self, nb::handle gt_feature, nb::handle lt_feature,
                                            nb::handle ids_given) {
    nb::object names = self.attr("all_feature_names");
    nb::object protected_column = self.attr("protected_name"), target_column = self.attr("target_name");
    // The protected attribute and the target are accepted beside the features, because both are
    // added to the frame below. An unknown name raises before that frame is built.
    for (nb::handle feature : {gt_feature, lt_feature}) {
        if (!py_contains(names, feature) && !py_eq(feature, protected_column) && !py_eq(feature, target_column))
            raise_value_error("Feature or target " + zq::str(feature) + " does not exist.");
    }
    // A new frame is built, so the helper columns added below do not end up in the dataset's own
    // data.
    nb::object df = imp("pandas.DataFrame")(self.attr("all_features"), nb::arg("columns") = names);
    // Target and protected values go in as bare arrays, so they are placed row by row and not
    // matched by index labels.
    set_frame_column(df, target_column, self.attr("target").attr("to_numpy")());
    set_frame_column(df, protected_column, self.attr("protected").attr("to_numpy")());

    nb::object id_names = self.attr("id_feature_names");
    nb::object ids = ids_given.is_none() ? id_names : nb::borrow(ids_given);
    nb::list chosen;
    for (nb::handle id : ids) {
        // Only declared id features may identify a record, even if the name is an ordinary
        // feature. Without ids given, every declared one is used.
        if (!py_contains(id_names, id)) raise_value_error(zq::str(id) + " is not a valid id feature.");
        chosen.append(id);
    }
    nb::str identifier_column("order_violation_id");
    if (py_len(chosen) > 0)
        set_frame_column(df, identifier_column, record_identifiers(df, chosen));
    else
        set_frame_column(df, identifier_column, imp("numpy.arange")(py_len(df)));
    // a comparison with a missing value is simply false
    nb::object violating = with_block(imp("numpy.errstate")(nb::arg("invalid") = "ignore"), [&](nb::handle) {
        nb::object lower = df[lt_feature], greater = df[gt_feature];
        // A row violates the ordering when the value expected to be lower is strictly greater.
        // With 7 in lt_feature and 5 in gt_feature the row is listed; with 5 in both it is not.
        return checked(PyObject_RichCompare(lower.ptr(), greater.ptr(), Py_GT));
    });
    nb::list columns;
    // A name that occurs twice, as when both arguments name the same feature, is selected once, so
    // looking it up in a row gives one value and not two.
    for (nb::handle column : {nb::handle(identifier_column), lt_feature, gt_feature})
        if (!py_contains(columns, column)) columns.append(column);
    // The violating rows are selected now, but the caller gets an iterator of index and row pairs,
    // which can be walked through once only.
    return df.attr("loc")[nb::make_tuple(violating, columns)].attr("iterrows")();
}

nb::object get_protected_metric_calculation_params(nb::handle self, nb::handle mask) {
    nb::object values = self.attr("protected_validation");
    // The mask is evaluated on the validation features and then applied to the protected values by
    // row, which relies on the one value per row that store_protected enforces.
    if (!is_empty_text(mask)) values = take(values, condition_mask(self.attr("_x_valid"), mask));
    // Selected rows are numbered from 0 again: a mask that keeps rows 1 and 3 gives labels 0 and
    // 1, so the values can be lined up by position.
    return values.attr("reset_index")(nb::arg("drop") = true);
}

// ================================================================ filter and prediction cache

nb::object filter(nb::handle self, nb::handle condition, nb::handle dataset_segment) {
    nb::dict arguments;
    // Fills the arguments for the splits; everything set below is carried over from this dataset
    // unchanged, apart from the name, the history and the algorithmic flag.
    filtered_splits(self, condition, dataset_segment, &condition_mask, true, arguments);
    nb::dict columns;
    columns["features_col"] = nb::list(nb::object(self.attr("all_feature_names")));
    columns["cat_col"] = nb::list(nb::object(self.attr("categorical_features")));
    columns["cont_col"] = nb::list(nb::object(self.attr("continuous_features")));
    arguments["col"] = columns;
    arguments["date_features"] = nb::list(nb::object(self.attr("date_feature_names")));
    arguments["id_features"] = nb::list(nb::object(self.attr("id_feature_names")));
    // Read through the property, so this dataset's checksums are made before the copy is. The
    // constructor then copies the list and appends the entry of the filtered dataset.
    arguments["history"] = self.attr("history");
    arguments["name"] = filtered_name(self, condition);
    arguments["protected_name"] = self.attr("protected_name");
    arguments["target_name"] = self.attr("target_name");
    arguments["target_categorical"] = self.attr("target_categorical");
    // Makes store_checksums skip hashing, so a filter costs no hash of its own rows.
    arguments["is_algorithmic"] = nb::bool_(true);
    // The class is named outright and not taken from self, so filtering an instance of a subclass
    // gives a dataset of this class.
    return call_kw(datasets::bias_pandas_dataset_class.get(), nb::tuple(), arguments);
}

void cache_predictions(nb::handle self, nb::handle predictions, nb::handle prediction_name, nb::handle condition) {
    nb::object rows = nb::borrow(predictions);
    // The condition is evaluated on the predictions frame itself and not on the dataset's
    // features, so it can only name columns found there. The rows it leaves out do not enter the
    // cache.
    if (!is_empty_text(condition)) rows = take(predictions, condition_mask(predictions, condition));
    // The labels are given in the order in which set_cache takes them: target, protected,
    // predicted.
    store_predictions(self, bias_prediction_cache_class.get(), rows,
                      {self.attr("target_name"), self.attr("protected_name"), prediction_name});
}

// ================================================================ binding

nb::object def_prediction_cache(nb::module_ &m, nb::handle prediction_cache_base) {
    ClassNs ns(m, kCacheClass);
    // One signature serves both __init__ and set_cache, because the constructor passes its
    // arguments straight on.
    Sig labels = Sig()
                     .self()
                     .at("df", "pd.DataFrame")
                     .at("target_label", "str")
                     .at("protected_label", "str")
                     .at("predicted_label", "str");
    ns.method("__init__", labels, &init_cache);
    memoised_method(ns, "get_cache_query",
                    ns.function("get_cache_query", Sig().self().at("condition", "str"), &get_cache_query));
    def_cache_accessors(ns, &cache_protected);
    ns.method("set_cache", labels, &set_cache);
    return ns.make(nb::make_tuple(pandas_generic(prediction_cache_base)));
}

// The order here must match the parameters of init_dataset one by one. The loop gives x, y,
// protected and prediction for train, then for valid, then for test, and the remaining arguments
// follow from col on.
Sig init_sig() {
    Sig sig = Sig().self();
    for (const char *split : {"train", "valid", "test"}) {
        std::string suffix = std::string("_") + split;
        sig.at(("x" + suffix).c_str(), "Optional[pd.DataFrame]", nb::none())
            .at(("y" + suffix).c_str(), "Optional[pd.Series]", nb::none())
            .at(("protected" + suffix).c_str(), "Optional[pd.Series]", nb::none())
            .at(("prediction" + suffix).c_str(), "Optional[pd.Series]", nb::none());
    }
    return sig.at("col", "Optional[Dict[str, List]]", nb::none())
        .at("distances_train", "Optional[np.ndarray]", nb::none())
        .at("indices_train", "Optional[np.ndarray]", nb::none())
        .at("distances_valid", "Optional[np.ndarray]", nb::none())
        .at("indices_valid", "Optional[np.ndarray]", nb::none())
        .at("history", "Optional[List]", nb::none())
        .at("target_name", "Optional[str]", nb::none())
        .at("target_categorical", "bool", nb::bool_(true))
        .at("protected_name", "Optional[str]", nb::none())
        .at("prediction_name", "Optional[str]", nb::none())
        .at("prediction_categorical", "bool", nb::bool_(true))
        .at("id_features", "Optional[List[str]]", nb::none())
        .at("date_features", "Optional[List[str]]", nb::none())
        .at("name", "Optional[str]", nb::none())
        .at("is_algorithmic", "bool", nb::bool_(false));
}

void def_construction(ClassNs &ns) { ns.method("__init__", init_sig(), &init_dataset, kInitDoc); }

void def_protected_access(ClassNs &ns) {
    ns.property("protected_name", "str", &protected_name);
    ns.property("protected_training", "pd.Series", &protected_training);
    ns.property("protected_validation", "pd.Series", &protected_validation);
    ns.property("protected_testing", "pd.Series", &protected_testing);
    ns.property("protected", "pd.Series", &protected_values);
    ns.property("history", "List[Tuple[str, str, dict]]", &history);
    ns.method("__getstate__", Sig().self(), &pickled_state);
    ns.method("get_dataset_history", Sig().self(), &get_dataset_history);
    ns.method("get_dataset_checksum", Sig().self(), &get_dataset_checksum);
    ns.method("to_dataframe", Sig().self(), &to_dataframe);
    datasets::bind_member(ns, datasets::BackEnd::pandas, datasets::shared_members::histogram, &histogram);
}

void def_profiles_and_segment_data(ClassNs &ns) {
    nb::object segments = dataset_segments();
    ns.method("generate_data_profile",
              Sig().self().at("group_by", "Optional[str]", nb::none())
                  .returns(datasets::data_profile_class.get()),
              &generate_data_profile);
    // memoised in the dataset's state, forgotten with the frames it reads
    dataset_state::place_memo(ns, "get_segment_data", dataset_state::BiasSegmentData,
                              ns.function("get_segment_data",
                                          Sig().self().at("name", "str").a("dataset_segment", segments.attr("ALL"))
                                              .ann(segments).at("mask", "str", nb::str("")),
                                          &get_segment_data));
}

void def_checks_and_metric_params(ClassNs &ns) {
    ns.method("check_column_ordering_violations",
              Sig().self().at("gt_feature", "str").at("lt_feature", "str")
                  .at("ids", "Optional[Tuple[str, ...]]", nb::none()).returns("Iterator"),
              &check_column_ordering_violations);
    ns.method("get_protected_metric_calculation_params", Sig().self().at("mask", "str", nb::str("")).returns("Any"),
              &get_protected_metric_calculation_params);
}

// compare_feature, filter and the prediction cache; this class alone gives
// cache_predictions' condition a default (every row)
void def_filter_and_prediction_cache(ClassNs &ns, nb::handle prediction_cache_class) {
    datasets::ConcreteMembers members;
    members.filter = &filter;
    members.compare_feature = &compare_feature;
    members.cache_predictions = &cache_predictions;
    members.get_predictions_cache = &get_predictions_cache;
    members.dataset_class = kDatasetClass;
    members.other_dataset_annotation = nb::str("AbstractDataset");
    members.predictions_annotation = annotation("pd.DataFrame");
    members.condition_default = nb::str("");
    members.predictions_cache_returns = predictions_cache_annotation(kCacheClass, prediction_cache_class);
    datasets::bind_concrete_members(ns, members);
}

void def_imports(nb::module_ &m) {
    from_import(m, "typing", {"Any", "Dict", "Iterator", "List", "Optional", "Tuple", "Union"});
    m.attr("lru_cache") = imp("functools.lru_cache");
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    from_import(m, "zorq_quorvel.core.datasets.dataprofile", {"DataProfile", "FeatureType"});
    from_import(m, kAbstractModule, {"AbstractDataset", "PredictionCache", "DatasetSegment"});
    from_import(m, "zorq_quorvel.core.datasets.bias_dataset", {"BiasDataset"});
    from_import(m, kUtilsModule, {"hash_pandas_df"});
    from_import(m, kBaseModule, {"BasePandasDatasetMixin", "query_eval"});
}

}  // namespace

namespace zq::datasets {

// Makes a dataset that carries on the parent's history without hashing the parent now. The given
// dictionary gets its "history" entry set here, replacing one already there.
nb::object bias_dataset_continuing(nb::handle parent, nb::dict arguments) {
    nb::object cls = bias_pandas_dataset_class.get();
    // a dataset of this class whose history is this class's own reader
    nb::object own_reader = nb::getattr(cls, "history");
    // The shortcut reads the stored list behind the property's back, so it is taken only if the
    // parent uses this class's own reader. A subclass with its own history property is asked
    // through it.
    bool continued = zq::isinstance(parent, cls) && nb::getattr(parent.type(), "history").is(own_reader) &&
                     instance_entries(parent).contains("_history");
    arguments["history"] = continued ? nb::object(instance_entries(parent)["_history"]) : nb::object(parent.attr("history"));
    nb::object made = call_kw(cls, nb::tuple(), arguments);
    // Set after construction, since it belongs to the finished instance. It keeps the parent alive
    // until the first history read or pickling, when the parent fills the checksums in the entries
    // both histories share.
    if (continued) instance_entries(made)[kHistorySources] = nb::make_tuple(parent);
    return made;
}

}  // namespace zq::datasets

ZQ_MODULE(init_core_datasets_pandas_bias_pandas_dataset, "zorq_quorvel.core.datasets.pandas.bias_pandas_dataset") {
    // Must come first: the base classes used below are read back from the module as the names
    // these imports put there.
    def_imports(m);
    // The cache class is made before the dataset class, whose get_predictions_cache names it in
    // its return annotation.
    nb::object cache_class = def_prediction_cache(m, m.attr("PredictionCache"));
    bias_prediction_cache_class.define(m, cache_class);

    ClassNs ns(m, kDatasetClass);
    def_construction(ns);
    def_protected_access(ns);
    def_profiles_and_segment_data(ns);
    def_checks_and_metric_params(ns);
    def_filter_and_prediction_cache(ns, cache_class);
    // Defined last, when all members are in place; filter, histogram and super_here fetch the
    // class from here when they are called. The pandas mixin stands before BiasDataset, so Python
    // finds the mixin's members first where both have one.
    datasets::bias_pandas_dataset_class.define(
        m, ns.make(nb::make_tuple(m.attr("BasePandasDatasetMixin"), pandas_generic(m.attr("BiasDataset")))));
}
