// Module zorq_quorvel.spark.datasets.builders.simple_dataset_builder: the
// Spark builders' DatasetError and the simple Spark dataset builder: its
// state, adders, role adders, random split and build, the two factories
// that fill a builder from Spark frames, and the configuration-aware
// `dataset` / `datasets` entry points that build and announce the dataset.
#include "host/class_hooks.h"
#include "spark/datasets/builders/entry_docs_support.h"
#include "spark/datasets/builders/simple_dataset_builder.h"
#include "core/config.h"
#include "spark/datasets/builders/list_copies_support.h"
#include "core/datasets/builders/builder_keywords_support.h"
#include "core/datasets/builders/simple_dataset_builder.h"
#include "core/db/events.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/datasets/simple_spark_dataset.h"
#include "spark/datasets/utils.h"
#include "spark/frame_queries_support.h"
#include "host/plain_sum.h"

using namespace zq;

namespace {

// The class is read from its slot when the error is raised, so this works only once the module's
// init at the end has defined DatasetError there.
[[noreturn]] void raise_dataset_error(const std::string &message) { raise(spark::dataset_error_class.get(), message); }

// ---------------------------------------------------------------- state

void init_builder(nb::handle self) { replaceable(self, "reset", kSubclassHook)(); }

// Puts each field that build reads back to its starting value and returns the same builder, so
// calls can be chained. random_seed is not set here: add_train_test_valid_splits stores it
// together with the weights, and split_feature_data returns before reading it while splits is
// empty.
nb::object reset(nb::handle self) {
    self.attr("feature_data") = nb::none();
    self.attr("name") = nb::str("");
    self.attr("training_data") = nb::none();
    self.attr("validation_data") = nb::none();
    self.attr("test_data") = nb::none();
    // Each role gets a list object of its own. The role adders clear and refill these lists in
    // place, so one list shared by two roles would mix their names.
    for (const char *roles : {"feature_names", "categorical_features", "continuous_features", "date_features",
                              "id_features"})
        nb::setattr(self, roles, nb::list());
    self.attr("target_name") = nb::str("");
    self.attr("prediction_name") = nb::none();
    self.attr("target_categorical") = nb::bool_(true);
    // An empty tuple stands for no random split: split_feature_data tests its length and then
    // leaves the three parts as they are.
    self.attr("splits") = nb::tuple();
    return nb::borrow(self);
}

// One plain field written with the value given, the builder returned.
nb::object set_field(nb::handle self, const char *field, nb::handle value) {
    // The object is passed on as it is, without a copy and without a check. The setters built on
    // this accept None and unknown column names alike; checks come later, in the role adders and
    // at build.
    nb::setattr(self, field, value);
    return nb::borrow(self);
}

nb::object add_name(nb::handle self, nb::handle dataset_name) { return set_field(self, "name", dataset_name); }
nb::object add_target_name(nb::handle self, nb::handle target_name) {
    return set_field(self, "target_name", target_name);
}
nb::object add_prediction_name(nb::handle self, nb::handle prediction_name) {
    return set_field(self, "prediction_name", prediction_name);
}
// Has to run before the role adders, which compare their names with feature_names as it stands at
// that moment. On a freshly reset builder that list is empty, so a role adder given a name would
// refuse it. Changing the names later does not re-check roles already filled.
nb::object add_feature_names(nb::handle self, nb::handle feature_names) {
    return set_field(self, "feature_names", feature_names);
}
// This part is used as given when no whole frame or no weights are set. If both are set,
// split_feature_data overwrites it at build, and the validation and test parts with it.
nb::object add_feature_training_data(nb::handle self, nb::handle training_data) {
    return set_field(self, "training_data", training_data);
}
nb::object add_feature_validation_data(nb::handle self, nb::handle validation_data) {
    return set_field(self, "validation_data", validation_data);
}
nb::object add_feature_test_data(nb::handle self, nb::handle test_data) {
    return set_field(self, "test_data", test_data);
}
// The whole frame is not divided here. The split waits for build, so the weights may be added
// before or after it.
nb::object add_feature_data(nb::handle self, nb::handle feature_data) {
    return set_field(self, "feature_data", feature_data);
}
nb::object set_categorical_target(nb::handle self) { return set_field(self, "target_categorical", nb::bool_(true)); }
// reset leaves target_categorical true, so this call is what turns a builder to a continuous
// target; finish_builder makes it when the target was found not to be categorical.
nb::object set_continuous_target(nb::handle self) { return set_field(self, "target_categorical", nb::bool_(false)); }

// The weights, scaled to sum to 1 when they do not (summed from the integer 0,
// compared exactly), and the seed. Weights summing to 0 raise
// ZeroDivisionError before anything is stored. The sum is a plain addition
// on every interpreter ((0.7, 0.2, 0.1) sums to 0.9999999999999999 and is scaled).
nb::object add_train_test_valid_splits(nb::handle self, nb::handle train_valid_test_splits, nb::handle random_seed) {
    // The weights are walked again below for the scaling, so they must be a sequence that can be
    // read more than once; a one-shot iterator would be used up by this sum.
    nb::object total = plain_sum(train_valid_test_splits);
    nb::object weights = nb::borrow(train_valid_test_splits);
    // The weights (6, 2, 2) sum to 10 and become (0.6, 0.2, 0.2). Weights summing to exactly 1
    // skip the branch, and `weights` stays the very object the caller passed, which the identity
    // test further down relies on.
    if (!py_eq(total, nb::float_(1.0))) {
        nb::list scaled;
        for (nb::handle weight : train_valid_test_splits)
            scaled.append(checked(PyNumber_TrueDivide(weight.ptr(), total.ptr())));
        weights = checked(PySequence_Tuple(scaled.ptr()));
    }
    // Both forms go to the check, the weights as given and as scaled. A non-empty text is the
    // refusal, raised before the builder is touched.
    std::string unusable = dataset_builders::unusable_splits(train_valid_test_splits, weights);
    if (!unusable.empty()) raise_dataset_error(unusable);
    // Without scaling both names hold the same object, so the warning is given only when the
    // weights were really changed.
    if (!weights.is(train_valid_test_splits))
        dataset_builders::warn_rescaled_splits(spark::simple_dataset_builder_module.name(), train_valid_test_splits, total, weights);
    // Weights and seed are stored together, after the last step that can refuse, so a rejected
    // call leaves the earlier pair in force.
    self.attr("splits") = weights;
    self.attr("random_seed") = random_seed;
    return nb::borrow(self);
}

// ---------------------------------------------------------------- roles

// Refuses names outside the feature names, naming them as the interpreter
// prints a set; nothing is changed then.
void require_known_features(nb::handle self, nb::handle names) {
    // Going through a set collapses repeats and needs hashable names; an unhashable one raises
    // TypeError here. With the feature names ["a", "b"], the names ["a", "z"] leave {"z"}, which
    // is refused, while an empty list leaves nothing and passes.
    nb::set unknown = spark_builders::new_set(names);
    nb::object missing = unknown.attr("difference")(spark_builders::new_set(self.attr("feature_names")));
    if (truthy(missing)) raise_dataset_error("The features " + set_text(missing) + " are not in the set");
}

// The list object held in `field`, cleared and refilled with `names`.
void refill(nb::handle self, const char *field, nb::handle names) {
    // The list is emptied before `names` is read, so `names` must not be the held list itself, or
    // the role would end up empty. The callers in this builder pass freshly made lists. Refilling
    // in place also means that whoever holds the list sees the new names.
    nb::object held = self.attr(field);
    held.attr("clear")();
    held.attr("extend")(names);
}

// For each occurrence of a name of `names`, the first occurrence of that
// name in each of the other role lists is deleted.
void ensure_mutual_exclusion(nb::handle self, nb::handle names, std::initializer_list<const char *> others) {
    for (const char *field : others) {
        // The list is edited in place. With ["a", "b", "a"] in the other role, the names ["a"]
        // leave ["b", "a"], and the names ["a", "a"] leave ["b"].
        nb::object other = self.attr(field);
        for (nb::handle name : names)
            if (py_contains(other, name)) other.attr("remove")(name);
    }
}

// The feature names in none of the three role lists, without repeats.
nb::list unassigned_features(nb::handle self, const char *first, const char *second, const char *third) {
    // The result follows the order of feature_names. The role about to be refilled is not among
    // the three lists tested, so its old content has no influence on the outcome.
    nb::list rest;
    for (nb::handle name : self.attr("feature_names"))
        if (!py_contains(self.attr(first), name) && !py_contains(self.attr(second), name) &&
            !py_contains(self.attr(third), name) && !py_contains(rest, name))
            rest.append(name);
    return rest;
}

// Each add_* reads its names once into a list, which the check and the role
// then share (an iterator read by the check would leave the role empty).
nb::object add_continuous_features(nb::handle self, nb::handle continuous_features) {
    // Makes the named features continuous and all features without another role categorical. With
    // the features a, b, c, d and the id feature a, naming b gives continuous [b] and categorical
    // [c, d], whatever was categorical before.
    nb::list given = spark_builders::new_list(continuous_features);
    require_known_features(self, given);
    // dict.fromkeys drops repeats but keeps the order of first appearance, which a set would not:
    // ["b", "a", "b"] becomes ["b", "a"].
    nb::object distinct = spark_builders::new_list(imp("builtins.dict").attr("fromkeys")(given));
    refill(self, "continuous_features", distinct);
    // A name may move here from the id or date role. Without this step it would stay listed in
    // both, since only the categorical list is rebuilt below.
    ensure_mutual_exclusion(self, distinct, {"categorical_features", "id_features", "date_features"});
    refill(self, "categorical_features",
           unassigned_features(self, "continuous_features", "id_features", "date_features"));
    return nb::borrow(self);
}

// The mirror of add_continuous_features: the named features become categorical and the features
// left without a role become continuous. Unlike there, repeats in the given names are kept. An
// empty list is allowed and makes every feature outside the id and date roles continuous.
nb::object add_categorical_features(nb::handle self, nb::handle categorical_features) {
    nb::list given = spark_builders::new_list(categorical_features);
    require_known_features(self, given);
    refill(self, "categorical_features", given);
    ensure_mutual_exclusion(self, given, {"continuous_features", "id_features", "date_features"});
    // Computed after the new categorical names are in place, so none of them shows up as
    // continuous; the id and date features are left out as well.
    refill(self, "continuous_features",
           unassigned_features(self, "categorical_features", "id_features", "date_features"));
    return nb::borrow(self);
}

// Replaces the id features instead of adding to them, and takes the new ones out of the other
// roles. The remaining features are not reassigned: after a call with ["a"] and then one with
// ["b"], "a" has no role until a continuous or categorical call picks it up.
nb::object add_id_features(nb::handle self, nb::handle id_features) {
    nb::list given = spark_builders::new_list(id_features);
    require_known_features(self, given);
    refill(self, "id_features", given);
    ensure_mutual_exclusion(self, given, {"continuous_features", "categorical_features", "date_features"});
    return nb::borrow(self);
}

// Works like add_id_features: the date list is replaced, the names leave the other three roles,
// and a name dropped from the date list goes to no other role by itself.
nb::object add_date_features(nb::handle self, nb::handle date_features) {
    nb::list given = spark_builders::new_list(date_features);
    require_known_features(self, given);
    refill(self, "date_features", given);
    ensure_mutual_exclusion(self, given, {"continuous_features", "categorical_features", "id_features"});
    return nb::borrow(self);
}

// ---------------------------------------------------------------- build

// The random split of the whole frame into the three parts (the parts are
// written only once all three came back).
void split_feature_data(nb::handle self) {
    nb::object whole = self.attr("feature_data");
    // Both the weights and the whole frame are needed for a split. If either is absent, parts that
    // were set directly reach the dataset unchanged, which is how builders made from split frames
    // work.
    if (py_len(self.attr("splits")) == 0 || whole.is_none()) return;
    nb::list weights;
    // Weights that already sum to 1 are stored undivided and may still be integers, while Spark's
    // randomSplit works on floating-point weights.
    for (nb::handle weight : self.attr("splits")) weights.append(nb::float_(weight));
    // randomSplit gives one frame per weight in the order of the weights, so their positions mean
    // training, validation and test. Rows are drawn at random, so the part sizes only approximate
    // the shares.
    auto [training, validation, testing] = unpack_to<3>(whole.attr("randomSplit")(weights, self.attr("random_seed")));
    self.attr("training_data") = training;
    self.attr("validation_data") = validation;
    self.attr("test_data") = testing;
}

// Whether one part holds rows, counting only parts that are given and only
// until the first with rows.
// The dataset of the builder's parts; `no_rows` is the refusal of parts
// without a row (build's own, or the entry points' words).
nb::object built(nb::handle self, const char *no_rows) {
    // Has to come before the row check, which looks at the three parts this step writes.
    split_feature_data(self);
    // This runs a Spark aggregation on each part that is given. The call also hands the number of
    // missing target values to its own check, so an error can leave from inside it before the row
    // result is known.
    if (!spark::builder_has_rows(self)) raise_dataset_error(no_rows);
    // The fields are read back as attributes when the dataset is made, so the last value set for
    // each one counts. The part kept as test_data goes out under the name testing_data.
    return kw_call(spark::simple_spark_dataset_class.get(), {},
                   {{"training_data", self.attr("training_data")},
                    {"validation_data", self.attr("validation_data")},
                    {"testing_data", self.attr("test_data")},
                    {"feature_names", self.attr("feature_names")},
                    {"categorical_features", self.attr("categorical_features")},
                    {"continuous_features", self.attr("continuous_features")},
                    {"id_features", self.attr("id_features")},
                    {"date_features", self.attr("date_features")},
                    {"target_name", self.attr("target_name")},
                    {"prediction_name", self.attr("prediction_name")},
                    {"target_categorical", self.attr("target_categorical")},
                    {"name", self.attr("name")}});
}

// Shares all its work with the entry points `dataset` and `datasets`; only the wording for parts
// without rows differs.
nb::object build(nb::handle self) { return built(self, spark::kNoSplitRows); }

// ---------------------------------------------------------------- factories

// The frame with each listed date column (when conversion is asked for)
// turned into a time stamp, under the same name at the same place.
nb::object convert_date_columns(nb::handle df, nb::handle date_features, nb::handle convert_date_cols,
                                nb::handle datetime_format) {
    // Frames are not changed in place: withColumn returns a new one, so the caller's frame stays
    // as it was. When nothing is to be converted, the same frame is handed back.
    nb::object converted = nb::borrow(df);
    if (date_features.is_none() || !truthy(convert_date_cols)) return converted;
    nb::object F = spark::functions();
    // The loop walks the frame's columns, not the listed dates, so a listed name the frame lacks
    // is passed over without an error.
    for (nb::handle name : df.attr("columns")) {
        if (!py_contains(date_features, name)) continue;
        nb::object value = spark::column(name);
        // An empty or None format leaves the parsing to Spark's default rules for time stamps;
        // otherwise the text is read by the given pattern.
        nb::object stamp = truthy(datetime_format) ? F.attr("to_timestamp")(value, datetime_format)
                                                   : F.attr("to_timestamp")(value);
        // withColumn with an existing name replaces that column where it stands, so the column
        // order survives the conversion. That matters because a factory given no target takes the
        // last column.
        converted = converted.attr("withColumn")(name, stamp);
    }
    return converted;
}

// The categorical columns of the column-type guess. A frame without rows
// has no distinct-value shares, so there only the non-numeric columns are
// categorical (the build then reports the missing rows).
nb::list guess_categorical(nb::handle frame) {
    try {
        // The copy into a new list lets the callers remove the target or the prediction from the
        // result freely.
        return spark_builders::new_list(getitem(spark::guess_cont_cat_col(frame), 0));
    } catch (nb::python_error &error) {
        // Only the division by zero is absorbed and leads on to the type-based guess below; any
        // other Python error goes on to the caller.
        if (!error.matches(PyExc_ZeroDivisionError)) throw;
    }
    // One statement declares two lists: the names of the numeric types, and the result, which
    // starts empty. A numeric column is left out here and so ends up continuous when
    // add_categorical_features assigns the remainder.
    nb::list numeric = spark::numeric_type_names(), categorical;
    for (nb::handle name : frame.attr("columns"))
        if (!py_contains(numeric, spark::type_name_of(frame, name))) categorical.append(name);
    categorical.sort();
    return categorical;
}

// list.remove raises ValueError for an absent name, so presence is tested first. None, meaning no
// prediction column, is ignored.
void remove_if_held(nb::handle names, nb::handle name) {
    if (!name.is_none() && py_contains(names, name)) names.attr("remove")(name);
}

// The sorted distinct names of `names` that are not in `excluded`.
nb::list sorted_without(nb::handle names, nb::handle excluded) {
    // A set has no dependable order, hence the sort at the end, which makes the result repeatable.
    // The names ["c", "a", "c", "b"] without ["b"] give ["a", "c"].
    nb::list kept;
    for (nb::handle name : spark_builders::new_set(names))
        if (!py_contains(excluded, name)) kept.append(name);
    kept.sort();
    return kept;
}

// What resolve_roles hands to the two factories. Of target_categorical only emptiness matters,
// tested in finish_builder; categorical goes to add_categorical_features, which makes the other
// unassigned features continuous.
struct Roles {
    nb::list target_categorical;  // empty, or the target alone
    nb::list categorical;
};

// Whether the target is categorical and which features are, as given or
// guessed from `frame`; `prediction` (None for none) is left out of the
// categorical guesses when `drop_prediction` holds.
Roles resolve_roles(nb::handle frame, nb::handle target, nb::handle prediction, bool drop_prediction,
                    nb::handle cat_features, nb::handle cont_features, nb::handle id_features,
                    nb::handle date_features) {
    Roles roles;
    // A copy, so that taking the target out below does not alter the caller's own list.
    nb::list given = cat_features.is_none() ? nb::list() : spark_builders::new_list(cat_features);
    // Naming the target among the categorical features is how a caller declares it categorical. It
    // has to leave the list, because the target is not a feature name and add_categorical_features
    // would refuse it. If it is not named, its kind is guessed from that column alone, even when
    // other categorical features were given.
    if (!cat_features.is_none() && py_contains(given, target)) {
        given.attr("remove")(target);
        roles.target_categorical.append(target);
    } else {
        roles.target_categorical = guess_categorical(spark::select_column(frame, target));
    }
    // the named categorical columns, then every column the caller did not
    // name that the guess types categorical: naming some columns leaves the
    // others the type they have without names
    nb::list guessed = guess_categorical(frame);
    // The guess covers the whole frame, target included. Left in, the target would be refused
    // later as an unknown feature.
    remove_if_held(guessed, target);
    // The factory for split frames drops the prediction from the guess, so unless the caller gives
    // it another role it becomes continuous. The single-frame factory keeps whatever the guess
    // says about it.
    if (drop_prediction) remove_if_held(guessed, prediction);
    if (cat_features.is_none() && cont_features.is_none()) {
        roles.categorical = guessed;
    } else {
        // Both names now refer to one list, so the appends below extend `given` too. With given
        // ["a"], continuous ["b"] and guessed ["a", "b", "c"], the result is ["a", "c"].
        roles.categorical = given;
        for (nb::handle name : guessed)
            if (!py_contains(given, name) && (cont_features.is_none() || !py_contains(cont_features, name)))
                roles.categorical.append(name);
    }
    // Both factories fill the id and date roles before the categorical one, and the categorical
    // adder pulls its names out of the other roles. A column left here would therefore lose its id
    // or date role. A side effect is that the categorical names come out sorted once either list
    // is given.
    if (!id_features.is_none()) roles.categorical = sorted_without(roles.categorical, id_features);
    if (!date_features.is_none()) roles.categorical = sorted_without(roles.categorical, date_features);
    return roles;
}

// The role adders need something to iterate over, so a role the caller left as None is passed as
// an empty list.
nb::list or_empty(nb::handle names) { return names.is_none() ? nb::list() : spark_builders::new_list(names); }

// The optional settings that both factories apply last.
nb::object finish_builder(nb::handle builder, nb::handle prediction_feature, const Roles &roles,
                          nb::handle dataset_name) {
    // A new builder already has no prediction, a categorical target and an empty name, so each
    // setting is applied only where it departs from that. A prediction or name of None leaves the
    // default in place.
    if (!prediction_feature.is_none()) replaceable(builder, "add_prediction_name", kSubclassHook)(prediction_feature);
    if (py_len(roles.target_categorical) == 0) builder.attr("set_continuous_target")();
    if (!dataset_name.is_none()) replaceable(builder, "add_name", kSubclassHook)(dataset_name);
    return nb::borrow(builder);
}

[[noreturn]] void raise_missing_target(nb::handle target, nb::handle columns) {
    raise_dataset_error("Target feature " + zq::str(target) + " not present in dataframe." +
                        builders::columns_text(columns));
}

// Returns a filled builder, not a dataset: the random split and the row check happen when the
// caller builds. The roles are worked out on the frame as given, and only then are date columns
// converted, so the guess sees their original types.
nb::object from_spark_dataframe(nb::handle cls, nb::handle spark_df, nb::handle splits, nb::handle target_feature,
                                nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                                nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                                nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed) {
    nb::object columns = spark_df.attr("columns");
    // None and an empty string both choose the last column: with the columns x, y, label the
    // target is label.
    nb::object target = truthy(target_feature) ? nb::borrow(target_feature) : getitem(columns, -1);
    if (!py_contains(columns, target)) raise_missing_target(target, columns);
    Roles roles = resolve_roles(spark_df, target, prediction_feature, false, cat_features, cont_features,
                                id_features, date_features);
    nb::list feature_names;
    // The prediction column, if there is one, stays among the features; only the target is left
    // out.
    for (nb::handle name : columns)
        if (!py_eq(name, target)) feature_names.append(name);
    nb::object data = nb::borrow(spark_df);
    if (!date_features.is_none() && truthy(convert_date_cols))
        data = convert_date_columns(data, date_features, convert_date_cols, datetime_format);
    // Calling the class passed in gives a builder of the subclass when the factory is called on
    // one.
    nb::object builder = cls();
    // The names go first because the role adders below check against them.
    replaceable(builder, "add_feature_names", kSubclassHook)(feature_names);
    replaceable(builder, "add_target_name", kSubclassHook)(target);
    replaceable(builder, "add_feature_data", kSubclassHook)(data);
    replaceable(builder, "add_train_test_valid_splits", kSubclassHook)(splits, random_seed);
    replaceable(builder, "add_id_features", kSubclassHook)(or_empty(id_features));
    replaceable(builder, "add_date_features", kSubclassHook)(or_empty(date_features));
    // Comes after the id and date roles, so the remainder that turns continuous excludes them. The
    // caller's continuous features get no call of their own: resolve_roles kept them out of the
    // guessed names, and they become continuous as part of this remainder.
    replaceable(builder, "add_categorical_features", kSubclassHook)(roles.categorical);
    return finish_builder(builder, prediction_feature, roles, dataset_name);
}

// The duplicate and subset checks of the given split frames, in the order
// training, validation, testing.
void validate_split_columns(nb::handle training, nb::handle validation, nb::handle testing) {
    const std::pair<nb::handle, const char *> parts[] = {
        {training, "training"}, {validation, "validation"}, {testing, "testing"}};
    // Filled by the training frame, which is visited first. It stays empty when no training frame
    // is given, and then the subset check has nothing to compare with and is skipped.
    nb::list reference;
    for (const auto &[frame, part] : parts) {
        if (frame.is_none()) continue;
        nb::object columns = frame.attr("columns");
        // Repeats vanish in the set: the columns ["a", "b", "a"] give 2 against 3 and are refused.
        if (py_len(spark_builders::new_set(columns)) != py_len(columns))
            raise_dataset_error(std::string("Duplicate columns in ") + part + " dataframe.");
        if (std::string(part) == "training") {
            reference = spark_builders::new_list(imp("builtins.dict").attr("fromkeys")(columns));
            continue;
        }
        if (py_len(reference) == 0) continue;
        // The check goes one way: a column beyond those of the training frame is refused, while a
        // training column absent from this frame is not reported here.
        for (nb::handle name : columns)
            if (!py_contains(reference, name))
                raise_dataset_error(std::string(std::string(part) == "validation" ? "Validation" : "Testing") +
                                    " dataframe contains columns not in training dataframe");
    }
}

nb::object from_split_spark_dataframes(nb::handle cls, nb::handle training, nb::handle validation,
                                       nb::handle testing, nb::handle target_feature, nb::handle prediction_feature,
                                       nb::handle cat_features, nb::handle cont_features, nb::handle id_features,
                                       nb::handle date_features, nb::handle convert_date_cols,
                                       nb::handle datetime_format, nb::handle dataset_name) {
    validate_split_columns(training, validation, testing);
    nb::object first = nb::none();
    for (nb::handle frame : {training, validation, testing})
        if (first.is_none() && !frame.is_none()) first = nb::borrow(frame);
    // a part not given is an empty frame of the first given one's columns
    auto given_or_empty = [&](nb::handle frame) {
        return frame.is_none() ? base_spark_dataset::empty_frame_like(first, first.attr("schema")) : nb::borrow(frame);
    };
    // From here on none of the three is None, so the columns can be read from the training part
    // even when the caller gave no training frame.
    base_spark_dataset::Splits frames{given_or_empty(training), given_or_empty(validation), given_or_empty(testing)};
    // The union serves for guessing the roles over all rows and for listing the feature names. The
    // builder receives the three parts separately.
    nb::object combined = frames.training.attr("union")(frames.validation).attr("union")(frames.testing);
    nb::object training_columns = frames.training.attr("columns");
    // Only None selects the last column here; an empty string is looked up as a column name.
    nb::object target = target_feature.is_none() ? getitem(training_columns, -1) : nb::borrow(target_feature);
    if (!py_contains(training_columns, target)) raise_missing_target(target, training_columns);
    Roles roles = resolve_roles(combined, target, prediction_feature, true, cat_features, cont_features,
                                id_features, date_features);
    // every column but the target is a feature, the prediction column
    // included: the dataset wants one name per column besides the target
    nb::list feature_names = spark_builders::new_list(combined.attr("columns"));
    // Works on the new list made above, so the frame's own column list is not affected.
    feature_names.attr("remove")(target);
    // The branch is entered only when the prediction is not among the names, so the remove in it
    // raises ValueError. This also catches a prediction equal to the target, which has just been
    // taken out.
    if (!prediction_feature.is_none() && !py_contains(feature_names, prediction_feature))
        feature_names.attr("remove")(prediction_feature);  // the interpreter's error for an unknown column
    // Done after the roles are resolved, so the guess saw the columns as given. The loop goes
    // through pointers, so each assignment replaces the frame inside `frames` that the builder
    // receives below.
    if (!date_features.is_none() && truthy(convert_date_cols))
        for (nb::object *frame : frames.all())
            *frame = convert_date_columns(*frame, date_features, convert_date_cols, datetime_format);
    nb::object builder = cls();
    replaceable(builder, "add_feature_names", kSubclassHook)(feature_names);
    replaceable(builder, "add_target_name", kSubclassHook)(target);
    // The parts are set directly, and neither the whole frame nor weights are, so build finds
    // nothing to split and keeps these three.
    replaceable(builder, "add_feature_training_data", kSubclassHook)(frames.training);
    replaceable(builder, "add_feature_validation_data", kSubclassHook)(frames.validation);
    replaceable(builder, "add_feature_test_data", kSubclassHook)(frames.testing);
    replaceable(builder, "add_id_features", kSubclassHook)(or_empty(id_features));
    replaceable(builder, "add_date_features", kSubclassHook)(or_empty(date_features));
    replaceable(builder, "add_categorical_features", kSubclassHook)(roles.categorical);
    return finish_builder(builder, prediction_feature, roles, dataset_name);
}

// ---------------------------------------------------------------- entry points

void require_distinct_prediction(nb::handle prediction, nb::handle label) {
    // Without a prediction there is no conflict, even when the label is None too.
    if (!prediction.is_none() && py_eq(prediction, label))
        raise_dataset_error("The prediction column cannot be the same as the target/label column");
}

// Takes a finished dataset, so a build that fails announces nothing. The same dataset is returned
// whether or not the event is sent.
nb::object announced(nb::handle dataset, nb::handle register_creation) {
    if (truthy(register_creation)) {
        events::announce("DATASET_CREATED", dataset);
    }
    return nb::borrow(dataset);
}

// Checks the arguments, lets the single-frame factory fill a builder, builds it and announces the
// result. The class it is called on is not used: the factory kept at module init supplies the
// builder.
nb::object dataset(nb::handle, nb::handle features, nb::handle target, nb::handle label, nb::handle prediction,
                   nb::handle cat_col, nb::handle cont_col, nb::handle id_col, nb::handle date_col,
                   nb::handle train_valid_test_splits, nb::handle random_seed, nb::handle convert_date_cols,
                   nb::handle datetime_format, nb::handle name, nb::handle register_creation) {
    spark_builders::require_spark_frame(features, "features");
    // The check before this one lets None pass, as `datasets` needs for absent splits; here a
    // frame is required, so None is refused separately.
    if (features.is_none()) raise_type_error("The argument features must be a Spark DataFrame, not None.");
    require_distinct_prediction(prediction, label);
    if (!target.is_none())
        raise_value_error("For a spark dataset the target should be in the same dataframe as the features");
    const builders::EntryRoles roles = builders::entry_roles(label, prediction, cat_col, cont_col, id_col, date_col);
    // Runs before the factory, so an unknown column is reported before any Spark work on the data
    // begins.
    if (!features.is_none()) builders::require_known_columns(spark::dataset_error_class.get(), roles, features.attr("columns"));
    nb::dict arguments;
    // The keys are the parameter names of from_spark_dataframe, so renaming a parameter there
    // means changing it here too.
    arguments["spark_df"] = features;
    builders::add_entry_roles(arguments, roles);
    arguments["splits"] = train_valid_test_splits;
    arguments["random_seed"] = random_seed;
    builders::add_entry_tail(arguments, convert_date_cols, datetime_format, name);
    nb::object builder = call_kw(spark::simple_from_spark_dataframe.get(), nb::tuple(),
                                 arguments);
    return announced(built(builder, spark::kNoFeatureRows), register_creation);
}

// The counterpart of `dataset` for frames already split: no weights and no seed, and up to three
// frames that may each be None. Column agreement between the frames is checked later, in the
// factory.
nb::object datasets(nb::handle, nb::handle training_features, nb::handle training_target,
                    nb::handle validation_features, nb::handle validation_target, nb::handle testing_features,
                    nb::handle testing_target, nb::handle label, nb::handle prediction, nb::handle cat_col,
                    nb::handle cont_col, nb::handle id_col, nb::handle date_col, nb::handle convert_date_cols,
                    nb::handle datetime_format, nb::handle name, nb::handle register_creation) {
    // Separate targets are refused before the frames are looked at, and the message names the
    // first one given in this order.
    const std::pair<nb::handle, const char *> targets[] = {
        {training_target, "training"}, {validation_target, "validation"}, {testing_target, "testing"}};
    for (const auto &[frame, part] : targets)
        if (!frame.is_none())
            raise_value_error(std::string("For a spark dataset the ") + part +
                              " target should be in the same dataframe as the features");
    spark_builders::require_spark_frame(training_features, "training_features");
    spark_builders::require_spark_frame(validation_features, "validation_features");
    spark_builders::require_spark_frame(testing_features, "testing_features");
    require_distinct_prediction(prediction, label);
    const builders::EntryRoles roles = builders::entry_roles(label, prediction, cat_col, cont_col, id_col, date_col);
    // The roles are checked against the columns of all given frames together, so a name found in
    // just one of them passes at this point.
    builders::require_known_columns(spark::dataset_error_class.get(), roles,
                                    spark_builders::columns_of({training_features, validation_features, testing_features}));
    nb::dict arguments;
    arguments["training"] = training_features;
    arguments["validation"] = validation_features;
    arguments["testing"] = testing_features;
    builders::add_entry_roles(arguments, roles);
    builders::add_entry_tail(arguments, convert_date_cols, datetime_format, name);
    nb::object builder = call_kw(spark::simple_from_split_spark_dataframes.get(),
                                 nb::tuple(), arguments);
    // Goes straight to the shared build step with the entry points' own words for parts without
    // rows, not through the builder's `build` method.
    return announced(built(builder, spark::kNoFeatureRows), register_creation);
}

// ================================================================ binding

const char *kOptionalList = "Optional[List[str]]";

const spark::entry_docs::EntryDoc kDatasetDoc{
    "The simple Spark dataset of one Spark frame, split at random.",
    "    features\n"
    "        A Spark DataFrame holding the features and the target column (a pandas\n"
    "        frame is refused: SimpleDatasetBuilder.dataset builds pandas datasets).\n"
    "    target=None\n"
    "        Must stay None: a Spark dataset reads its target from `features`.\n"
    "    label, prediction\n"
    "        The target column and an optional column of predictions.\n"
    "    cat_col, cont_col, id_col, date_col\n"
    "        Column roles; a column given none is classified from its Spark type and,\n"
    "        for whole numbers, its number of distinct values.\n",
    true, true,
    "names no column, or the target column has missing values (the\n"
    "        message gives their count: drop or fill those rows first)."};

const spark::entry_docs::EntryDoc kDatasetsDoc{
    "The simple Spark dataset of up to three Spark frames, one per split.",
    "    training_features, validation_features, testing_features\n"
    "        Spark DataFrames holding the features and the target column (None: no\n"
    "        such split).\n"
    "    training_target=None, validation_target=None, testing_target=None\n"
    "        Must stay None: a Spark dataset reads its target from the frames.\n"
    "    label, prediction, cat_col, cont_col, id_col, date_col\n"
    "        As for `dataset`.\n",
    false, false, "names no column, or the target column has missing values."};

using builders::role_params;

// Registers the Python names, parameter names and defaults of the state methods. Callers may pass
// these by keyword, so renaming a parameter here changes the interface.
void def_state(ClassNs &ns) {
    ns.method("__init__", Sig().self(), &init_builder);
    ns.method("reset", Sig().self(), &reset);
    ns.method("add_name", Sig().self().at("dataset_name", "str"), &add_name);
    ns.method("add_target_name", Sig().self().at("target_name", "str"), &add_target_name);
    ns.method("add_prediction_name", Sig().self().at("prediction_name", "str"), &add_prediction_name);
    ns.method("add_feature_names", Sig().self().at("feature_names", "List[str]"), &add_feature_names);
    ns.method("add_feature_training_data", Sig().self().a("training_data"), &add_feature_training_data);
    ns.method("add_feature_validation_data", Sig().self().a("validation_data"), &add_feature_validation_data);
    ns.method("add_feature_test_data", Sig().self().a("test_data"), &add_feature_test_data);
    ns.method("add_feature_data", Sig().self().a("feature_data"), &add_feature_data);
    // The default weights add up to exactly 1.0, so they are stored without scaling and without a
    // warning.
    ns.method("add_train_test_valid_splits",
              Sig().self().a("train_valid_test_splits", nb::make_tuple(0.6, 0.2, 0.2)).at("random_seed", "int", nb::int_(2)),
              &add_train_test_valid_splits);
    ns.method("set_categorical_target", Sig().self(), &set_categorical_target);
    ns.method("set_continuous_target", Sig().self(), &set_continuous_target);
}

void def_roles(ClassNs &ns) {
    ns.method("add_continuous_features", Sig().self().at("continuous_features", "List[str]"), &add_continuous_features);
    ns.method("add_categorical_features", Sig().self().at("categorical_features", "List[str]"),
              &add_categorical_features);
    ns.method("add_id_features", Sig().self().at("id_features", "List[str]"), &add_id_features);
    ns.method("add_date_features", Sig().self().at("date_features", "List[str]"), &add_date_features);
    ns.method("build", Sig().self().returns("SimpleDataset"), &build);
}

// The parameters are listed in the order in which the C++ functions take them. The dataset name
// stands before the date settings in the first factory but last in the second, which matters for
// positional calls.
void def_constructors(ClassNs &ns) {
    Sig whole = Sig().cls().a("spark_df").a("splits", nb::make_tuple(0.6, 0.2, 0.2));
    ns.classmethod("from_spark_dataframe",
                   role_params(whole)
                       .at("dataset_name", "Optional[str]", nb::none())
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("random_seed", "int", nb::int_(2)),
                   &from_spark_dataframe);
    Sig split = Sig().cls().a("training", nb::none()).a("validation", nb::none()).a("testing", nb::none());
    ns.classmethod("from_split_spark_dataframes",
                   role_params(split)
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", "Optional[str]", nb::none()),
                   &from_split_spark_dataframes);
    // Needs neither a builder nor a class, hence a static method; the factories call the same C++
    // function directly.
    ns.staticmethod("convert_date_columns",
                    Sig().a("df").at("date_features", kOptionalList).at("convert_date_cols", "bool", nb::bool_(false))
                        .at("datetime_format", "str", nb::str("")),
                    &convert_date_columns);
}

// A class-level operation filled from the configuration: the decorator over
// the function, under classmethod.
void configured(ClassNs &ns, const char *name, nb::handle decorator, nb::handle function) {
    // The decorator gets the plain function, whose first parameter is the class, and classmethod
    // wraps the result. The other way round, the decorator would receive a classmethod object
    // instead of a function.
    ns.ns[name] = imp("builtins.classmethod")(decorator(function));
}

void def_entry_points(ClassNs &ns, nb::module_ &m) {
    Sig one = Sig().cls().a("features").a("target", nb::none());
    // The default weights differ from those of the builder's own methods: with (0.8, 0.2, 0.0) the
    // test part gets no rows.
    builders::entry_role_params(one, builders::LABEL, builders::ROLE_COUNT)
        .a("train_valid_test_splits", nb::make_tuple(0.8, 0.2, 0.0))
        .at("random_seed", "int", nb::int_(2)).at("convert_date_cols", "bool", nb::bool_(false))
        .at("datetime_format", "str", nb::str("")).at("name", "Optional[str]", nb::none())
        .at("register_creation", "bool", nb::bool_(true)).returns("SimpleDataset");
    // The decorator is read from the module's attributes, so def_imports must have put it there
    // beforehand.
    configured(ns, "dataset", m.attr("use_config_for_missing_args"), ns.function("dataset", one, &dataset, spark::entry_docs::entry_doc(kDatasetDoc).c_str()));
    // Frames and targets alternate and all default to None. The targets are accepted as parameters
    // only for `datasets` to refuse them with an explanation.
    Sig three = Sig().cls().a("training_features", nb::none()).a("training_target", nb::none())
                    .a("validation_features", nb::none()).a("validation_target", nb::none())
                    .a("testing_features", nb::none()).a("testing_target", nb::none());
    builders::entry_role_params(three, builders::LABEL, builders::ROLE_COUNT)
        .at("convert_date_cols", "bool", nb::bool_(false)).at("datetime_format", "str", nb::str(""))
        .at("name", "Optional[str]", nb::none()).at("register_creation", "bool", nb::bool_(true))
        .returns("SimpleDataset");
    // Uses a decorator made for the configuration section "dataset", unlike the single-frame entry
    // point, which takes the general one.
    configured(ns, "datasets", config::config_section_decorator.get()("dataset"),
               ns.function("datasets", three, &datasets, spark::entry_docs::entry_doc(kDatasetsDoc).c_str()));
}

void def_imports(nb::module_ &m) {
    from_import(m, "typing", {"List", "Optional", "Tuple"});
    from_import(m, "zorq_quorvel.core.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    from_import(m, "zorq_quorvel.core.datasets", {"SimpleDataset"});
    from_import(m, "zorq_quorvel.spark.datasets.simple_spark_dataset", {"SimpleSparkDataset"});
}

}  // namespace

namespace zq::spark {

// Makes the file-local reset callable from other sources through the zq::spark namespace.
nb::object reset_simple_builder(nb::handle self) { return reset(self); }

// Counts the rows of the given parts and, along the way, the missing target values. It is more
// than a query: the missing count goes to a check that can raise, so a caller may get an error
// instead of false.
bool builder_has_rows(nb::handle self) {
    nb::object functions = spark::functions();
    nb::object target = self.attr("target_name");
    long long rows = 0, missing = 0;
    for (const char *field : {"training_data", "validation_data", "test_data"}) {
        nb::object frame = self.attr(field);
        if (frame.is_none()) continue;
        // A part lacking the target column, or a builder whose target is still the empty default
        // and names no column, adds its rows but nothing to the missing count.
        bool has_target = !target.is_none() && py_contains(frame.attr("columns"), target);
        // Counting a constant counts every row, whatever nulls its columns hold.
        nb::object count_rows = functions.attr("count")(functions.attr("lit")(1));
        nb::object row;
        if (has_target) {
            // a present target value: not null, and not NaN in a floating column (as pandas' isna reads it)
            nb::object value = spark::column(target);
            std::string kind = zq::str(getitem(frame.attr("schema"), target).attr("dataType").attr("typeName")());
            nb::object present = value.attr("isNotNull")();
            if (kind == "double" || kind == "float")
                present = present.attr("__and__")(functions.attr("isnan")(value).attr("__invert__")());
            // `when` without an otherwise gives null for rows that fail the condition, and count
            // skips nulls, so only rows with a target value are counted.
            nb::object count_present = functions.attr("count")(functions.attr("when")(present, functions.attr("lit")(1)));
            // Both counts come from one aggregation, so the part is evaluated once instead of
            // twice.
            row = frame.attr("agg")(count_rows, count_present).attr("first")();
        } else {
            // An aggregation without grouping returns one row even for an empty frame, so first()
            // yields a row holding 0 and not None.
            row = frame.attr("agg")(count_rows).attr("first")();
        }
        long long split_rows = nb::cast<long long>(getitem(row, 0));
        rows += split_rows;
        // A part of 100 rows with 97 target values present adds 3.
        if (has_target) missing += split_rows - nb::cast<long long>(getitem(row, 1));
    }
    // Called after the loop, so the numbers cover all parts together, and before the row result is
    // returned.
    if (!target.is_none()) builders::refuse_missing_target_count(spark::dataset_error_class.get(), target, missing, rows);
    return rows > 0;
}

}  // namespace zq::spark

ZQ_MODULE(init_spark_datasets_builders_simple_dataset_builder,
          "zorq_quorvel.spark.datasets.builders.simple_dataset_builder") {
    // The imports come first because def_entry_points reads a configuration decorator from the
    // module.
    def_imports(m);
    spark::dataset_error_class.define(
        m, make_exception(m, "DatasetError", nb::handle(PyExc_Exception), "Base class for dataset errors"));
    ClassNs ns(m, "SimpleSparkDatasetBuilder");
    def_state(ns);
    def_roles(ns);
    def_constructors(ns);
    def_entry_points(ns, m);
    // The class is created from the collected namespace here, so whatever belongs in it has to be
    // registered before this call.
    nb::object builder = ns.make();
    // Read from the class, the factories are already bound to it. The entry points call these kept
    // objects, so they produce this builder even when called on a subclass.
    spark::simple_from_spark_dataframe.keep(builder.attr("from_spark_dataframe"));
    spark::simple_from_split_spark_dataframes.keep(builder.attr("from_split_spark_dataframes"));
    spark::simple_dataset_builder_class.define(m, builder);
}
