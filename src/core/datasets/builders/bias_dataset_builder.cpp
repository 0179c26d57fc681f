// Module zorq_quorvel.core.datasets.builders.bias_dataset_builder: the fluent
// builder of BiasPandasDataset, a SimpleDatasetBuilder that also collects a
// protected attribute.
#include "host/class_hooks.h"
#include "core/datasets/builders/build_splits_support.h"
#include "core/config.h"
#include "core/datasets/builders/builder_frames_support.h"
#include "core/datasets/builders/builder_methods_support.h"
#include "core/datasets/builders/builder_signatures_support.h"
#include "core/datasets/builders/constructor_frames_support.h"
#include "core/datasets/builders/frame_checks_support.h"
#include "core/datasets/pandas/bias_pandas_dataset.h"
#include "core/biasparams.h"

using namespace zq;
using namespace zq::builders;

namespace {

// Builds datasets that carry a protected column, on top of the simple builder. The array
// constructors turn their input into frames and hand over to the frame constructors. These find or
// make up the protected column, take it out of the features unless it is to be retained, let the
// simple constructor fill the builder and then store the protected values and name on it.
// build_bias later reads that state from the builder's attributes and passes it to
// BiasPandasDataset. The entry points dataset and datasets check their arguments and leave the
// building to build_with.
const char *const BUILDER = "BiasDatasetBuilder";
// Held in the order training, validation, testing, like the frames arrays below. build_bias reads
// the entries by index and reset_bias_builder deletes the attributes, so the names must stay equal
// to those the adders in def_state are given.
const char *const PROTECTED_PER_SPLIT[3] = {"protected_training_data", "protected_validation_data",
                                            "protected_testing_data"};

// ---------------------------------------------------------------- state and build

nb::object reset_bias_builder(nb::handle self) {
    // The simple builder's reset goes first and the attributes this builder adds are set after it,
    // so the values below stand even if the inherited reset touches the same attributes.
    dataset_builders::simple_builder_reset.get()(self);
    // An empty int64 series, not None, means that no protected values were collected;
    // add_protected_split_values uses the same value for a missing split.
    nb::setattr(self, "protected_data", empty_int64_series());
    nb::setattr(self, "protected_name", nb::none());
    nb::setattr(self, "retain_protected_feature", nb::bool_(false));
    // per-split protected values belong to the data being reset: a reset
    // builder must not build with the protected values of before
    for (const char *attribute : PROTECTED_PER_SPLIT)
        if (nb::hasattr(self, attribute)) nb::delattr(self, attribute);
    return nb::borrow(self);
}

// Assembles the keyword arguments of the dataset constructor from the split rows with their
// protected values, the feature names grouped under col, and attributes passed on by name. A
// builder filled by from_dataframe holds one protected series in protected_data, while one filled
// by from_split_dataframes holds a series per split; split_arguments is told of both places, so it
// can serve either way of filling.
nb::object build_bias(nb::handle m, nb::handle self) {
    // the protected values travel with the rows of their split
    static const SplitExtra protected_values = {&datasets::SplitKeywords::protected_values, "protected_data",
                                                {PROTECTED_PER_SPLIT[0], PROTECTED_PER_SPLIT[1], PROTECTED_PER_SPLIT[2]}};
    // Stays alive until the function returns, so it spans both the making of the split arguments
    // and the constructor call that receives them; a narrower block would end it before the
    // dataset is made.
    datasets::StackedRowsScope stacked_rows;
    nb::dict arguments = split_arguments(m, self, &protected_values);
    nb::dict columns;
    columns["features_col"] = self.attr("feature_names");
    columns["cat_col"] = self.attr("categorical_features");
    columns["cont_col"] = self.attr("continuous_features");
    arguments["col"] = columns;
    // Each attribute is handed over under its own name, so renaming one on the builder means
    // renaming the constructor's keyword too. An absent attribute raises AttributeError here,
    // before the dataset is made.
    for (const char *attribute : {"id_features", "date_features", "target_name", "protected_name", "prediction_name",
                                  "name", "target_categorical"})
        arguments[attribute] = self.attr(attribute);
    return call_kw(datasets::bias_pandas_dataset_class.get(), nb::tuple(), arguments);
}

// ---------------------------------------------------------------- the protected column

// "protected_feature" followed by a zero-padded number drawn from `rng`.
nb::object synthesised_name(nb::handle rng) {
    // RandomState.randint leaves out its upper bound, so the number lies between 1 and 999 and the
    // width of four always shows a leading zero: 7 gives protected_feature0007 and 999 gives
    // protected_feature0999.
    nb::object number = rng.attr("randint")(1, 1000);
    return nb::str("protected_feature") + imp("builtins.format")(number, "04");
}

// `count` random zeros and ones drawn from `rng`
nb::object random_bits(nb::handle rng, Py_ssize_t count) {
    // choice draws with replacement and gives 0 and 1 equal weight, so the two groups are about
    // equal in a long frame, but a short one may hold a single value; a frame of one row always
    // does.
    nb::list choices;
    choices.append(0);
    choices.append(1);
    return rng.attr("choice")(choices, count);
}

// Lets remove_from edit the categorical features without changing the list the caller passed in.
// None stays None, so "no list given" is still told apart from an empty list. Other values need a
// copy method, which a list has and a tuple has not.
nb::object copy_or_none(nb::handle sequence) {
    return sequence.is_none() ? nb::none() : nb::object(sequence.attr("copy")());
}

// Takes `name` out of the categorical list (None: nothing to take it from).
void remove_from(nb::handle categorical, nb::handle name) {
    // list.remove raises ValueError for a value that is not there, so membership is tested first;
    // a protected column that was not listed as categorical is no error.
    if (!categorical.is_none() && py_contains(categorical, name)) categorical.attr("remove")(name);
}

// ---------------------------------------------------------------- data-frame constructors

nb::object from_dataframe(nb::handle m, nb::handle cls, nb::handle x, nb::handle train_valid_test_splits,
                          nb::handle target_feature, nb::handle prediction_feature, nb::handle cat_features,
                          nb::handle cont_features, nb::handle id_features, nb::handle date_features,
                          nb::handle dataset_name, nb::handle convert_date_cols, nb::handle datetime_format,
                          nb::handle random_seed, nb::handle retain_protected_feature, nb::handle protected_feature) {
    // The type check comes before anything else touches x, since the copy, the column lookup and
    // the row count below assume a data frame.
    check_data_frame(m, x, "x");
    // One generator serves both the made-up name and the made-up values, so an equal integer seed
    // and an equal number of rows give the same protected column again. The seed is also handed to
    // the simple constructor further down.
    nb::object rng = imp("numpy.random.RandomState")(random_seed);
    // the caller's frame stays as it is: everything works on a copy
    nb::object df = x.attr("copy")();
    nb::object categorical = copy_or_none(cat_features);
    nb::object protected_name = nb::borrow(protected_feature);
    if (protected_name.is_none()) {
        // The name is drawn before the bits; swapping the two draws would change the column that a
        // given seed yields.
        protected_name = synthesised_name(rng);
        df[protected_name] = random_bits(rng, py_len(df));
    } else if (!py_contains(df.attr("columns"), protected_name)) {
        raise_dataset_error(m, "Protected feature " + message_text(protected_name) + " not present in dataframe." +
                                   columns_text(df.attr("columns")));
    }
    // with duplicate labels a column name would stand for several columns
    if (has_duplicate_columns(df)) raise_dataset_error(m, "Duplicate columns in dataframe." + repeated_labels_text(df));
    // Taken before the column may be dropped below, because handed can be a frame without it.
    // Labels are unique by now, so the lookup yields one series rather than a frame of several
    // columns.
    nb::object protected_values = getitem(df, protected_name);
    nb::object handed = df;
    // By default the protected column leaves both the frame and the categorical list; a name left
    // in the list would refer to a column the frame no longer has. With columns age, sex and label
    // and sex protected, the simple constructor gets age and label. When the column is retained,
    // df goes on with all three and the list keeps sex if it was there.
    if (!truthy(retain_protected_feature)) {
        nb::list excluded;
        excluded.append(protected_name);
        remove_from(categorical, protected_name);
        handed = without_columns(df, excluded);
    }
    // cls is passed on, so the inherited constructor receives the class this one was called on. It
    // gets no protected arguments, which is why they are added to its result afterwards.
    nb::object builder = kw_call(dataset_builders::simple_builder_from_dataframe.get(), {cls},
                                 {{"x", handed},
                                  {"train_valid_test_splits", train_valid_test_splits},
                                  {"target_feature", target_feature},
                                  {"prediction_feature", prediction_feature},
                                  {"cat_features", categorical},
                                  {"cont_features", cont_features},
                                  {"id_features", id_features},
                                  {"date_features", date_features},
                                  {"dataset_name", dataset_name},
                                  {"convert_date_cols", convert_date_cols},
                                  {"datetime_format", datetime_format},
                                  {"random_seed", random_seed}});
    // The whole column is stored as one series in the row order of x and its division is left to
    // build, whereas from_split_dataframes stores one series per split.
    replaceable(builder, "add_protected_data", kSubclassHook)(protected_values);
    replaceable(builder, "add_protected_name", kSubclassHook)(protected_name);
    return builder;
}

// The given split frames with the protected column `protected_feature`:
// refused when a given frame lacks it or has duplicate labels; without a name
// a column of random bits under a synthesised name goes into copies of the
// frames (the caller's frames are never written to). Returns the name.
nb::object with_protected_column(nb::handle m, nb::object (&frames)[3], nb::handle protected_feature,
                                 nb::handle rng) {
    // Indexed by split, so the entries must keep the order of frames: training, validation,
    // testing.
    static const std::string duplicate[3] = {"Duplicate columns in training dataframe.",
                                             "Duplicate columns in validation dataframe.",
                                             "Duplicate columns in testing dataframe."};
    // Type, presence of the protected column and duplicate labels are checked in separate passes
    // over the frames. A wrong type in the testing frame is thus reported before a missing column
    // in the training frame, and the later passes can rely on columns being there. None marks a
    // split that was not given, and each pass skips it.
    for (int split = 0; split < 3; ++split)
        if (!frames[split].is_none()) check_data_frame(m, frames[split], SPLIT_NAMES[split]);
    if (!protected_feature.is_none()) {
        for (int split = 0; split < 3; ++split)
            if (!frames[split].is_none() && !py_contains(frames[split].attr("columns"), protected_feature))
                raise_dataset_error(m, "Protected feature " + message_text(protected_feature) + " not present in " +
                                           SPLIT_NAMES[split] + " dataframe." +
                                           columns_text(frames[split].attr("columns")));
    }
    for (int split = 0; split < 3; ++split)
        if (!frames[split].is_none() && has_duplicate_columns(frames[split]))
            raise_dataset_error(m, duplicate[split] + repeated_labels_text(frames[split]));
    // With a name given, the entries of frames remain the caller's own objects, so code that uses
    // them afterwards may read them but must not write to them.
    if (!protected_feature.is_none()) return nb::borrow(protected_feature);
    // Drawn once, outside the loop, so the protected column has the same name in each split.
    nb::object name = synthesised_name(rng);
    // The loop variable is a reference, so assigning the copy replaces the entry in the array that
    // was passed in, and from_split_dataframes then finds the new column there. A missing split
    // draws nothing from rng: with 6 training rows, 2 testing rows and no validation frame,
    // testing's two values are drawn right after training's six.
    for (nb::object &frame : frames) {
        if (frame.is_none()) continue;
        frame = frame.attr("copy")();
        frame[name] = random_bits(rng, py_len(frame));
    }
    return name;
}

// The protected values of each split, numeric where pandas can make them so
// (an empty int64 series for a missing split).
void add_protected_split_values(nb::handle builder, const nb::object (&frames)[3], nb::handle protected_name) {
    nb::object values[3];
    for (int split = 0; split < 3; ++split) {
        // The lookup relies on frames still holding the protected column, even when it was dropped
        // from what the simple constructor received.
        values[split] = frames[split].is_none() ? empty_int64_series() : getitem(frames[split], protected_name);
        try {
            // Texts such as "0" and "1" become the integers 0 and 1, while a text such as "male"
            // raises ValueError; the assignment then does not happen and the values stay as they
            // were read. Errors of other kinds are passed on. The attempt is made for each split
            // by itself.
            values[split] = imp("pandas.to_numeric")(values[split]);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_ValueError)) throw;
        }
    }
    // Each adder is looked up on the result of the one before, so an override has to return the
    // builder for the chain to go on.
    nb::object chained = replaceable(builder, "add_protected_training_data", kSubclassHook)(values[0])
                             .attr("add_protected_validation_data")(values[1])
                             .attr("add_protected_testing_data")(values[2]);
    // Passed by keyword, so a subclass that overrides this method has to keep the parameter name
    // protected_name.
    kw_call(chained.attr("add_protected_name"), {}, {{"protected_name", protected_name}});
}

// Works with two sets of frames: frames, which hold the protected column, and those in arguments,
// from which it is dropped unless retained. The simple constructor gets the second set, and the
// protected values are read from the first once the builder exists. random_seed is not handed on;
// the rows are already split, so here it drives just the made-up protected column, if one is
// needed.
nb::object from_split_dataframes(nb::handle m, nb::handle cls, nb::handle training, nb::handle validation,
                                 nb::handle testing, nb::handle target_feature, nb::handle prediction_feature,
                                 nb::handle cat_features, nb::handle cont_features, nb::handle id_features,
                                 nb::handle date_features, nb::handle convert_date_cols, nb::handle datetime_format,
                                 nb::handle dataset_name, nb::handle random_seed, nb::handle protected_feature,
                                 nb::handle retain_protected_feature) {
    nb::object frames[3] = {nb::borrow(training), nb::borrow(validation), nb::borrow(testing)};
    nb::object categorical = copy_or_none(cat_features);
    nb::object rng = imp("numpy.random.RandomState")(random_seed);
    // Has to run before the steps below: it checks the frames, may replace entries of frames by
    // copies with a random column, and yields the name that is then excluded.
    nb::object protected_name = with_protected_column(m, frames, protected_feature, rng);

    nb::dict arguments;
    bool retain = truthy(retain_protected_feature);
    nb::list excluded;
    excluded.append(protected_name);
    // drop returns a new frame and leaves the one in frames as it is, on which the later reading
    // of the protected values depends. A missing split is passed on as None, since there is no
    // frame to drop from.
    for (int split = 0; split < 3; ++split)
        arguments[SPLIT_NAMES[split]] = retain || frames[split].is_none()
                                            ? nb::object(frames[split])
                                            : kw_call(frames[split].attr("drop"), {}, {{"columns", excluded}});
    if (!retain) remove_from(categorical, protected_name);
    arguments["target_feature"] = target_feature;
    arguments["prediction_feature"] = prediction_feature;
    arguments["cat_features"] = categorical;
    arguments["cont_features"] = cont_features;
    arguments["id_features"] = id_features;
    arguments["date_features"] = date_features;
    arguments["convert_date_cols"] = convert_date_cols;
    arguments["datetime_format"] = datetime_format;
    arguments["dataset_name"] = dataset_name;
    nb::object builder = call_kw(dataset_builders::simple_builder_from_split_dataframes.get(), nb::make_tuple(cls), arguments);
    add_protected_split_values(builder, frames, protected_name);
    return builder;
}

// ---------------------------------------------------------------- array constructors

nb::object from_nparray(nb::handle m, nb::handle cls, nb::handle x, nb::handle feature_names,
                        nb::handle target_feature, nb::handle prediction_feature, nb::handle cat_features,
                        nb::handle cont_features, nb::handle id_features, nb::handle date_features,
                        nb::handle convert_date_cols, nb::handle datetime_format, nb::handle dataset_name,
                        nb::handle train_valid_test_splits, nb::handle random_seed, nb::handle protected_feature,
                        nb::handle retain_protected_feature) {
    // Goes through from_dataframe as found on cls, so the handling of the protected column is
    // written once and a subclass can change it for arrays too. protected_feature has to be a
    // column name of the frame array_frame makes; None leads to a column of random bits.
    return kw_call(replaceable(cls, "from_dataframe", kSubclassBuilds), {},
                   {{"x", array_frame(m, x, feature_names)},
                    {"train_valid_test_splits", train_valid_test_splits},
                    {"target_feature", target_feature},
                    {"prediction_feature", prediction_feature},
                    {"cat_features", cat_features},
                    {"cont_features", cont_features},
                    {"id_features", id_features},
                    {"date_features", date_features},
                    {"dataset_name", dataset_name},
                    {"protected_feature", protected_feature},
                    {"retain_protected_feature", retain_protected_feature},
                    {"convert_date_cols", convert_date_cols},
                    {"datetime_format", datetime_format},
                    {"random_seed", random_seed}});
}

// Takes neither random_seed nor retain_protected_feature, unlike the other three constructors. The
// defaults declared for from_split_dataframes apply instead: seed 2 for a made-up protected
// column, and the column left out of the features.
nb::object from_split_nparrays(nb::handle m, nb::handle cls, nb::handle training, nb::handle validation,
                               nb::handle testing, nb::handle feature_names, nb::handle target_feature,
                               nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                               nb::handle id_features, nb::handle date_features, nb::handle convert_date_cols,
                               nb::handle datetime_format, nb::handle dataset_name, nb::handle protected_feature) {
    nb::dict arguments;
    add_split_array_frames(m, arguments, training, validation, testing, feature_names);
    arguments["target_feature"] = target_feature;
    arguments["prediction_feature"] = prediction_feature;
    arguments["protected_feature"] = protected_feature;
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

// dataset: the features (with the target paired by position) as one frame,
// built by the module's builder (register_creation has no effect).
nb::object dataset(nb::handle m, [[maybe_unused]] nb::handle cls, nb::handle features, nb::handle target, nb::handle label,
                   nb::handle prediction, nb::handle cat_col, nb::handle cont_col, nb::handle train_valid_test_splits,
                   nb::handle id_col, nb::handle date_col, nb::handle bias_params, nb::handle convert_date_cols,
                   nb::handle datetime_format, nb::handle remove_protected_from_features, nb::handle random_seed,
                   nb::handle name, [[maybe_unused]] nb::handle register_creation) {
    check_entry_frames(m, features, target);
    nb::dict arguments;
    // Without a separate target the features frame is used alone, so a target column has to be in
    // it already.
    arguments["x"] = target.is_none() ? nb::borrow(features) : join_by_position(features, target);
    const EntryRoles roles = entry_roles(label, prediction, cat_col, cont_col, id_col, date_col);
    // The named columns are checked against the joined frame, so a target that came in a frame of
    // its own counts as present. The check stands before build_with, so a wrong name is refused
    // before the builder copies and splits the data.
    require_entry_columns(dataset_builders::dataset_error_class.get(), roles, bias_params, arguments["x"].attr("columns"));
    add_entry_roles(arguments, roles);
    arguments["train_valid_test_splits"] = train_valid_test_splits;
    arguments["random_seed"] = random_seed;
    // The flag has the opposite sense of the constructor's retain_protected_feature: True here
    // means the column is not retained. Both defaults therefore agree on leaving it out of the
    // features.
    add_protected_arguments(arguments, bias_params, remove_protected_from_features);
    add_entry_tail(arguments, convert_date_cols, datetime_format, name);
    // The builder is named by BUILDER and cls is not used, so calling dataset on a subclass does
    // not by itself select that subclass.
    return build_with(m, BUILDER, "from_dataframe", arguments);
}

// The counterpart of dataset for rows the caller has already split, which is why it takes neither
// split shares nor a shuffle seed. Each split brings its own features and target, and cls is again
// unused.
nb::object datasets(nb::handle m, [[maybe_unused]] nb::handle cls, nb::handle training_features, nb::handle training_target,
                    nb::handle validation_features, nb::handle validation_target, nb::handle testing_features,
                    nb::handle testing_target, nb::handle label, nb::handle prediction, nb::handle cat_col,
                    nb::handle cont_col, nb::handle bias_params, nb::handle remove_protected_from_features,
                    nb::handle id_col, nb::handle date_col, nb::handle convert_date_cols, nb::handle datetime_format,
                    nb::handle name, [[maybe_unused]] nb::handle register_creation) {
    nb::dict arguments;
    // The two inner lists pair by index, so the features and the target of one split must stand at
    // the same place.
    add_entry_split_frames(m, arguments,
                           SplitFrames{{training_features, validation_features, testing_features},
                                       {training_target, validation_target, testing_target}});
    const EntryRoles roles = entry_roles(label, prediction, cat_col, cont_col, id_col, date_col);
    // split_frame_columns reads the frames that add_entry_split_frames put into arguments, so this
    // check cannot move above that call.
    require_entry_columns(dataset_builders::dataset_error_class.get(), roles, bias_params, split_frame_columns(arguments));
    add_entry_roles(arguments, roles);
    add_protected_arguments(arguments, bias_params, remove_protected_from_features);
    add_entry_tail(arguments, convert_date_cols, datetime_format, name);
    return build_with(m, BUILDER, "from_split_dataframes", arguments);
}

// bias_params: the given record, else one made of the other arguments.
nb::object bias_params([[maybe_unused]] nb::handle m, [[maybe_unused]] nb::handle cls, nb::handle bias_params, nb::handle protected_feature,
                       nb::handle privileged, nb::handle unprivileged, nb::handle positive_outcome_label,
                       nb::handle negative_outcome_label) {
    // A given record wins as a whole: the five other arguments are then ignored, not merged into
    // it.
    if (!bias_params.is_none()) return nb::borrow(bias_params);
    // protected is a reserved word in C++, so the parameter is called protected_feature here while
    // the Python keyword stays protected.
    return kw_call(bias::bias_params_class.get(), {},
                   {{"protected", protected_feature},
                    {"privileged", privileged},
                    {"unprivileged", unprivileged},
                    {"positive_outcome_label", positive_outcome_label},
                    {"negative_outcome_label", negative_outcome_label}});
}

// ---------------------------------------------------------------- binding

void def_module_names(nb::module_ &m) {
    // Later steps read some of these names from the module: the base class SimpleDatasetBuilder,
    // the decorator use_config_for_missing_args, and BiasParams and BiasDataset, which annotation
    // texts in def_entry_points refer to. An import that looks unused may therefore be needed to
    // set up the class, and the names are also visible to Python code that imports this module.
    from_import(m, "typing", {"List", "Optional", "Tuple"});
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    m.attr("RandomState") = imp("numpy.random.RandomState");
    from_import(m, "zorq_quorvel.core.biasparams", {"BiasParams"});
    from_import(m, "zorq_quorvel.core.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    from_import(m, "zorq_quorvel.core.datasets.utils", {"split_dataset", "detect_mixed_types"});
    from_import(m, "zorq_quorvel.core.datasets.bias_dataset", {"BiasDataset"});
    from_import(m, "zorq_quorvel.core.datasets.pandas", {"BiasPandasDataset"});
    from_import(m, "zorq_quorvel.core.datasets.builders.simple_dataset_builder", {"DatasetError", "SimpleDatasetBuilder"});
}

const char *const BUILD_DOC =
    "Build the BiasPandasDataset the builder was filled for (by from_dataframe, from_split_dataframes,\n"
    "from_nparray or from_split_nparrays): its training, validation and testing rows, the features by\n"
    "kind, the target, the predictions when a prediction column was named, and the protected column's\n"
    "values split with their rows. Takes no parameter; the builder keeps its state, so build() can be\n"
    "called again.\n\n"
    "Returns\n-------\n    BiasPandasDataset\n";

// The text repeats defaults that are set elsewhere: those of convert_date_cols, datetime_format,
// random_seed, retain_protected_feature and protected_feature come from def_constructors, so a
// change there needs one here.
const char *const FROM_DATAFRAME_DOC =
    "Fill a builder from one pandas DataFrame holding features, target and protected column; its rows\n"
    "are shuffled and split into training, validation and testing rows. Call build() for the dataset.\n\n"
    "Parameters\n----------\n"
    "    x\n        The data frame (not changed: the builder works on a copy).\n"
    "    train_valid_test_splits=(0.6, 0.2, 0.2)\n"
    "        The shares of the rows for training, validation and testing.\n"
    "    target_feature=None\n        The name of the target column.\n"
    "    prediction_feature=None\n"
    "        The name of a column of a model's predictions, for scans without a model.\n"
    "    cat_features=None, cont_features=None\n"
    "        The names of the categorical and the continuous features; None: each column's kind is\n"
    "        guessed from its values.\n"
    "    id_features=None, date_features=None\n"
    "        The names of identifier and date-time columns, kept out of the analysis features.\n"
    "    dataset_name=None\n        The dataset's name in the store.\n"
    "    convert_date_cols=False, datetime_format=\"\"\n"
    "        Parse the date columns as date-times, with this format (\"\": pandas' inference).\n"
    "    random_seed=2\n        The seed of the shuffle before the split.\n"
    "    retain_protected_feature=False\n"
    "        Keep the protected column among the features a model reads too (by default it is only the\n"
    "        dataset's protected attribute).\n"
    "    protected_feature=None\n"
    "        The name of the protected column (the group a fairness measure compares). None: a column\n"
    "        of random 0/1 values under a made-up name stands in, so give it for any real analysis.\n"
    "        A name that is no column of x is refused.\n\n"
    "Returns\n-------\n    BiasDatasetBuilder\n        The filled builder.\n";

// Binds the methods that work on a builder's state. The adders are given attribute names as text,
// which have to agree with the attributes that reset_bias_builder sets or deletes and build_bias
// reads; the compiler does not check this.
void def_state(ClassNs &ns, nb::handle m) {
    // reset_bias_builder takes no module, so it is bound directly, whereas with_module supplies
    // the leading m that build_bias expects besides self.
    ns.method("reset", Sig().self(), reset_bias_builder);
    ns.method("build", Sig().self(), with_module(m, build_bias), BUILD_DOC);
    adder(ns, "add_protected_data", "protected_data", "protected_data", "pd.Series", nullptr);
    adder(ns, "add_protected_training_data", "protected_training_data", "protected_training_data", "pd.Series",
          nullptr);
    adder(ns, "add_protected_validation_data", "protected_validation_data", "protected_validation_data", "pd.Series",
          nullptr, true);
    adder(ns, "add_protected_testing_data", "protected_testing_data", "protected_testing_data", "pd.Series", nullptr,
          true);
    adder(ns, "add_protected_name", "protected_name", "protected_name", "str", nullptr);
    adder(ns, "set_retain_protected_feature", "retain_protected_feature", "retain_protected_feature", "bool", BUILDER);
}

// Each signature lists its parameters in the order of the C++ function it is bound to. Those
// parameters are all plain handles, so two entries in the wrong order would still compile and
// deliver values to the wrong places.
void def_constructors(ClassNs &ns, nb::handle m) {
    const std::string optional_text = "Optional[str]";
    ns.classmethod("from_dataframe",
                   dataframe_sig()
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("random_seed", "int", nb::int_(2))
                       .at("retain_protected_feature", "bool", nb::bool_(false))
                       .at("protected_feature", optional_text, nb::none()),
                   with_module(m, from_dataframe), FROM_DATAFRAME_DOC);
    // protected_feature comes before retain_protected_feature here but after it in from_dataframe,
    // so these lines cannot be copied from one signature to the other.
    ns.classmethod("from_split_dataframes",
                   split_dataframes_sig()
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", optional_text, nb::none())
                       .at("random_seed", "int", nb::int_(2))
                       .at("protected_feature", optional_text, nb::none())
                       .at("retain_protected_feature", "bool", nb::bool_(false)),
                   with_module(m, from_split_dataframes));
    ns.classmethod("from_nparray",
                   array_sig()
                       .at("protected_feature", optional_text, nb::none())
                       .at("retain_protected_feature", "bool", nb::bool_(false)),
                   with_module(m, from_nparray));
    ns.classmethod("from_split_nparrays", split_arrays_sig().at("protected_feature", optional_text, nb::none()),
                   with_module(m, from_split_nparrays));
}

// The documentation of `dataset`.
const std::string &dataset_doc() {
    // Static, so the text is put together once, on the first call, and the pointer that
    // def_entry_points takes with c_str() stays valid after the function returns.
    static const std::string doc =
        std::string("Build a bias dataset from one pandas DataFrame: a dataset as SimpleDatasetBuilder.dataset\n"
                    "builds it, with a protected column (the column of the group a fairness measure compares) and\n"
                    "the outcome labels the bias scans score. Its rows are shuffled and split into training,\n"
                    "validation and testing rows.\n") +
        DATASET_PARAMETERS +
        "    bias_params=None\n"
        "        A BiasParams record (see BiasDatasetBuilder.bias_params): the protected column, its\n"
        "        privileged and unprivileged groups and the positive and negative outcome labels. The\n"
        "        protected column must be a column of the data.\n"
        "    remove_protected_from_features=True\n"
        "        Leave the protected column out of the features a model reads (the dataset keeps it as its\n"
        "        protected feature); False keeps it among the features too.\n" +
        dataset_refusals(", or the protected column of bias_params,") +
        "\nReturns\n-------\n    BiasDataset\n        A pandas-backed dataset holding the three splits, the feature names by kind, the target\n"
        "        and the protected column with its groups.\n";
    return doc;
}

// Binds each entry point in two steps: ns.function makes the function with its signature, then
// entry_point receives it together with a configuration decorator. def_module_names must have run
// before, since the decorator of dataset and the names in the annotations are looked up in m.
void def_entry_points(ClassNs &ns, nb::handle m) {
    nb::object names = m.attr("__dict__");
    const std::string optional_list = "Optional[List[str]]", optional_text = "Optional[str]";
    nb::object optional_bias_params = annotation("Optional[BiasParams]", names);
    nb::object returns = annotation("BiasDataset", names);
    // The default shares are 0.8, 0.2 and 0.0, so 1000 rows give 800 for training, 200 for
    // validation and none for testing, while the documented default of from_dataframe keeps 200 of
    // them for testing.
    nb::object dataset_function =
        ns.function("dataset",
                    dataset_sig()
                        .at("train_valid_test_splits", "Tuple[float, float, float]", nb::make_tuple(0.8, 0.2, 0.0))
                        .at("id_col", optional_list, nb::none())
                        .at("date_col", optional_list, nb::none())
                        .a("bias_params", nb::none())
                        .ann(optional_bias_params)
                        .at("convert_date_cols", "bool", nb::bool_(false))
                        .at("datetime_format", "str", nb::str(""))
                        .at("remove_protected_from_features", "bool", nb::bool_(true))
                        .a("random_seed", nb::int_(2))
                        .a("name", nb::none())
                        .at("register_creation", "bool", nb::bool_(true))
                        .returns(returns),
                    with_module(m, dataset), dataset_doc().c_str());
    entry_point(ns, "dataset", m.attr("use_config_for_missing_args"), dataset_function);

    // datasets uses the section called dataset, not one of its own name, and bias_params below
    // asks for the same section. dataset itself is given use_config_for_missing_args, with no
    // section named here.
    nb::object configured_section = config::config_section_decorator.get()("dataset");
    nb::object datasets_function = ns.function("datasets",
                                               datasets_sig()
                                                   .a("bias_params", nb::none())
                                                   .ann(optional_bias_params)
                                                   .at("remove_protected_from_features", "bool", nb::bool_(true))
                                                   .at("id_col", optional_list, nb::none())
                                                   .at("date_col", optional_list, nb::none())
                                                   .at("convert_date_cols", "bool", nb::bool_(false))
                                                   .at("datetime_format", "str", nb::str(""))
                                                   .at("name", optional_text, nb::none())
                                                   .at("register_creation", "bool", nb::bool_(true))
                                                   .returns(returns),
                                               with_module(m, datasets));
    entry_point(ns, "datasets", configured_section, datasets_function);

    // The leading bias_params takes a finished record, and the five parameters after it are the
    // values to make one from when it is None. They are all optional, so a call without arguments
    // reaches the function too.
    nb::object bias_params_function = ns.function("bias_params",
                                                  Sig()
                                                      .cls()
                                                      .a("bias_params", nb::none())
                                                      .ann(optional_bias_params)
                                                      .a("protected", nb::none())
                                                      .a("privileged", nb::none())
                                                      .a("unprivileged", nb::none())
                                                      .a("positive_outcome_label", nb::none())
                                                      .a("negative_outcome_label", nb::none()),
                                                  with_module(m, bias_params));
    entry_point(ns, "bias_params", config::config_section_decorator.get()("dataset"), bias_params_function);
}

}  // namespace

// The names come first because later steps read them from m. The three def_ calls then fill ns,
// and ns.make creates the class on top of the imported SimpleDatasetBuilder, so a new method has
// to be added to ns before that call.
ZQ_MODULE(init_core_datasets_builders_bias_dataset_builder, "zorq_quorvel.core.datasets.builders.bias_dataset_builder") {
    def_module_names(m);
    ClassNs ns(m, "BiasDatasetBuilder");
    def_state(ns, m);
    def_constructors(ns, m);
    def_entry_points(ns, m);
    nb::object cls = ns.make(nb::make_tuple(m.attr("SimpleDatasetBuilder")));
    m.attr("BiasDatasetBuilder") = cls;
}
