// Module zorq_quorvel.spark.datasets.builders.bias_dataset_builder: the
// builder of bias Spark datasets. It adds to the simple Spark builder the
// protected column and whether it stays among the features, checks the
// protected column against the caller's frames, and builds a
// BiasSparkDataset; `dataset`, `datasets` and `bias_params` take the
// arguments the caller leaves out from the configuration section "dataset".
#include "host/class_hooks.h"
#include "spark/datasets/builders/entry_docs_support.h"
#include "spark/datasets/builders/bias_dataset_builder.h"
#include "core/config.h"
#include "spark/datasets/builders/list_copies_support.h"
#include "spark/datasets/builders/simple_dataset_builder.h"
#include "spark/datasets/bias_spark_dataset.h"
#include "core/biasparams.h"
#include "core/datasets/builders/builder_keywords_support.h"
#include "core/db/events.h"

using namespace zq;

namespace {

// Turns Spark frames into a BiasSparkDataset in stages that hand on one builder object. The entry
// points `dataset` and `datasets` check the frames and column names, gather keywords and call the
// class-level constructors. Those check the protected column, run the simple builder's constructor
// for the bias class and let `finish` add the prediction name and the protected settings. `built`
// then draws the random split where a whole frame is held, refuses parts without rows and makes
// the dataset, which `announced` may announce. The stages share state through the builder's Python
// attributes, so the constructors must have filled them before `built` reads them.
[[noreturn]] void raise_dataset_error(const std::string &message) { raise(spark::dataset_error_class.get(), message); }

nb::object simple_builder() { return spark::simple_dataset_builder_class.get(); }

// Puts the builder back to its starting state: the simple builder's part first, then the two
// settings this class adds. Like the setters below, it returns the builder itself, so calls can be
// chained.
nb::object reset(nb::handle self) {
    spark::reset_simple_builder(self);
    self.attr("protected_name") = nb::none();
    self.attr("retain_protected_feature") = nb::bool_(false);
    return nb::borrow(self);
}

// The dataset of the builder's parts; `no_rows` is the refusal of parts
// without a row (build's own, or the entry points' words).
nb::object built(nb::handle self, const char *no_rows) {
    // `feature_data` holds the undivided frame. When it is None, or `splits` is empty, the three
    // parts already on the builder are used as they stand.
    nb::object whole = self.attr("feature_data");
    if (py_len(self.attr("splits")) > 0 && !whole.is_none()) {
        // The default splits are a tuple, while Spark's `randomSplit` is documented to take a
        // list, so the weights are copied into a new one.
        nb::object weights = spark_builders::new_list(self.attr("splits"));
        // Spark returns one frame for each weight, and exactly three are unpacked here, so
        // `splits` must hold three weights. With (0.6, 0.2, 0.2) about 60 of 100 rows go to
        // training and about 20 to each of the other two parts.
        auto [training, validation, testing] =
            unpack_to<3>(kw_call(whole.attr("randomSplit"), {weights}, {{"seed", self.attr("random_seed")}}));
        // The drawn parts replace whatever the builder held. `feature_data` and `splits` stay set,
        // so a second build of the same builder draws the split again, with the seed the builder
        // holds at that time.
        self.attr("training_data") = training;
        self.attr("validation_data") = validation;
        self.attr("test_data") = testing;
    }
    // This check has to follow the split, since for a whole frame the parts exist only from that
    // point on.
    if (!spark::builder_has_rows(self)) raise_dataset_error(no_rows);
    // The dataset takes its state from the builder's attributes by keyword. The names match except
    // for the third part, which is `test_data` on the builder and `testing_data` for the dataset.
    return kw_call(spark::bias_spark_dataset_class.get(), {},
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
                    {"protected_name", self.attr("protected_name")},
                    {"retain_protected_feature", self.attr("retain_protected_feature")},
                    {"name", self.attr("name")}});
}

// The public way to finish a builder filled step by step. The entry points call `built` directly
// with their own message, so they do not pass through this method.
nb::object build(nb::handle self) { return built(self, spark::kNoSplitRows); }

// Stores the name without looking at a frame. The check that the column exists is made in the
// class-level constructors, so a caller who sets the name by hand does not get it here.
nb::object add_protected_name(nb::handle self, nb::handle protected_name) {
    self.attr("protected_name") = protected_name;
    return nb::borrow(self);
}

// False, the value `reset` sets, means that the protected column is to be kept out of the
// features.
nb::object set_retain_protected_feature(nb::handle self, nb::handle retain_protected_feature) {
    self.attr("retain_protected_feature") = retain_protected_feature;
    return nb::borrow(self);
}

// The constructors declare `protected_feature` with a default of None, so leaving it out is
// noticed here, before the name is looked up among a frame's columns.
void require_protected(nb::handle protected_feature) {
    if (protected_feature.is_none())
        raise_dataset_error("No protected feature specified. You might want to use a SimpleDataset.");
}

// A copy of the categorical list without the protected column unless it is
// retained (None stays None); the caller's list is not changed.
nb::object categorical_copy(nb::handle cat_features, nb::handle protected_feature, nb::handle retain) {
    // None has to stay apart from an empty list: it says that the caller named no categorical
    // columns, and `finish` tests for it too.
    if (cat_features.is_none()) return nb::none();
    nb::list copy = spark_builders::new_list(cat_features);
    // Python's `remove` raises an error when the item is absent, hence the test before it. It
    // takes out the first match only. For a protected column "race" that is not retained, ["race",
    // "city"] becomes ["city"].
    if (!truthy(retain) && py_contains(copy, protected_feature)) copy.attr("remove")(protected_feature);
    return copy;
}

// The prediction name and the protected settings on the builder the simple
// constructor returned.
// A protected column that is not retained stays out of the categorical
// features when the caller named them: the frame still holds it, so the
// simple builder's guess for the columns not named would take it back in.
nb::object finish(nb::object builder, nb::handle predicted_feature, nb::handle protected_feature, nb::handle retain,
                  nb::handle cat_features) {
    // The test reads the list the builder ended up with, not the one the caller passed, because
    // the simple constructor may have added names. If the caller gave None, the block is skipped
    // and the builder's own list stands.
    if (!cat_features.is_none() && !truthy(retain) && py_contains(builder.attr("categorical_features"), protected_feature)) {
        // The names to keep go into a new list, so the builder's list is not changed while it is
        // being walked. Every name equal to the protected one is dropped, repeated ones included.
        nb::list kept;
        for (nb::handle name : builder.attr("categorical_features"))
            if (!py_eq(name, protected_feature)) kept.append(name);
        replaceable(builder, "add_categorical_features", kSubclassHook)(kept);
    }
    // The builder is replaced by whatever `add_prediction_name` returns, so that method must
    // return a builder. The type check below then applies to this returned object.
    if (!predicted_feature.is_none()) builder = replaceable(builder, "add_prediction_name", kSubclassHook)(predicted_feature);
    // Stops before the protected settings are applied if the simple constructor or the prediction
    // step gave back something other than a bias builder. The error is a plain Exception, not a
    // DatasetError.
    if (!zq::isinstance(builder, spark::bias_dataset_builder_class.get()))
        raise(nb::handle(PyExc_Exception), "Problem with the builder");
    replaceable(builder, "add_protected_name", kSubclassHook)(protected_feature);
    builder.attr("set_retain_protected_feature")(retain);
    return builder;
}

// The simple builder's class-level operation `name`, run for `cls`.
nb::object simple_constructor(nb::handle cls, const char *name) {
    // Takes the raw classmethod object out of the simple class's own `__dict__` and binds it to
    // `cls`. Ordinary attribute access on the simple class would bind it to that class, and the
    // constructor would then run with the simple builder as its `cls`. The name must be defined on
    // the simple class itself, since `__dict__` does not show inherited members.
    return nb::object(simple_builder().attr("__dict__")[name]).attr("__get__")(nb::none(), cls);
}

nb::object from_spark_dataframe(nb::handle cls, nb::handle spark_df, nb::handle splits, nb::handle target_feature,
                                nb::handle predicted_feature, nb::handle cat_features, nb::handle cont_features,
                                nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                                nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed,
                                nb::handle protected_feature, nb::handle retain_protected_feature) {
    nb::object columns = spark_df.attr("columns");
    // The last column is the default target: for the columns age, race, hired it is "hired". It is
    // read even when a target is named, so the frame needs at least one column.
    nb::object target = getitem(columns, -1);
    // Both None and an empty string count as no target given and leave the default in place.
    if (truthy(target_feature)) {
        if (!py_contains(columns, target_feature))
            raise_dataset_error("Target feature " + zq::str(target_feature) + " not present in dataframe." +
                                builders::columns_text(columns));
        target = nb::borrow(target_feature);
    }
    // The None test comes first, so a caller who forgot the protected column is told so and does
    // not get a message about a column called None.
    require_protected(protected_feature);
    if (!py_contains(columns, protected_feature))
        raise_dataset_error("Protected feature " + zq::str(protected_feature) + " not present in dataframe." +
                            builders::columns_text(columns));
    // `predicted_feature` and the two protected settings are not among these keywords; `finish`
    // adds them afterwards. The target passed on is the resolved one, so it is set even when the
    // caller left it out.
    nb::object builder = kw_call(simple_constructor(cls, "from_spark_dataframe"), {},
                                 {{"spark_df", spark_df},
                                  {"splits", splits},
                                  {"target_feature", target},
                                  {"cat_features", categorical_copy(cat_features, protected_feature, retain_protected_feature)},
                                  {"cont_features", cont_features},
                                  {"id_features", id_features},
                                  {"date_features", date_features},
                                  {"dataset_name", dataset_name},
                                  {"convert_date_cols", convert_date_cols},
                                  {"datetime_format", datetime_format},
                                  {"random_seed", random_seed}});
    // `finish` gets the caller's own `cat_features`, not the shortened copy, and uses it only to
    // tell whether categorical columns were named.
    return finish(builder, predicted_feature, protected_feature, retain_protected_feature, cat_features);
}

// Works on frames the caller has already divided. Unlike the constructor for one frame, it picks
// no default target: `target_feature` is passed on as given.
nb::object from_split_spark_dataframes(nb::handle cls, nb::handle training, nb::handle validation,
                                       nb::handle testing, nb::handle target_feature, nb::handle predicted_feature,
                                       nb::handle cat_features, nb::handle cont_features, nb::handle id_features,
                                       nb::handle date_features, nb::handle convert_date_cols,
                                       nb::handle datetime_format, nb::handle dataset_name,
                                       nb::handle protected_feature, nb::handle retain_protected_feature) {
    require_protected(protected_feature);
    // Each frame is paired with the word that stands for it in the error message.
    const std::pair<nb::handle, const char *> parts[] = {
        {training, "training"}, {validation, "validation"}, {testing, "testing"}};
    // A frame left as None is skipped; each one given must hold the protected column. If only the
    // validation frame lacks "race", the message reads "Protected feature race not present in
    // validation dataframe."
    for (const auto &[frame, part] : parts)
        if (!frame.is_none() && !py_contains(frame.attr("columns"), protected_feature))
            raise_dataset_error("Protected feature " + zq::str(protected_feature) + " not present in " + part +
                                " dataframe.");
    // No split weights or seed are passed, since the frames are divided already.
    nb::object builder = kw_call(simple_constructor(cls, "from_split_spark_dataframes"), {},
                                 {{"training", training},
                                  {"validation", validation},
                                  {"testing", testing},
                                  {"target_feature", target_feature},
                                  {"cat_features", categorical_copy(cat_features, protected_feature, retain_protected_feature)},
                                  {"cont_features", cont_features},
                                  {"id_features", id_features},
                                  {"date_features", date_features},
                                  {"dataset_name", dataset_name},
                                  {"convert_date_cols", convert_date_cols},
                                  {"datetime_format", datetime_format}});
    return finish(builder, predicted_feature, protected_feature, retain_protected_feature, cat_features);
}

// A prediction of None is let through before the comparison, so leaving out both names is not
// taken for a clash. With "score" given for both, the error is raised.
void refuse_prediction_as_label(nb::handle prediction, nb::handle label) {
    if (!prediction.is_none() && py_eq(prediction, label))
        raise_dataset_error("The prediction column cannot be the same as the target/label column");
}

// Announces the new dataset unless the caller asked not to.
nb::object announced(nb::object dataset, nb::handle register_creation) {
    // Runs on a finished dataset, so a build that raised an error announces nothing.
    if (truthy(register_creation)) {
        events::announce("DATASET_CREATED", dataset);
    }
    return dataset;
}

nb::object dataset([[maybe_unused]] nb::handle cls, nb::handle features, nb::handle label, nb::handle prediction, nb::handle cat_col,
                   nb::handle cont_col, nb::handle train_valid_test_splits, nb::handle id_col, nb::handle date_col,
                   nb::handle bias_params, nb::handle convert_date_cols, nb::handle datetime_format,
                   nb::handle remove_protected_from_features, nb::handle random_seed, nb::handle name,
                   nb::handle register_creation) {
    spark_builders::require_spark_frame(features, "features");
    // This operation cannot do without its frame, so None gets a refusal of its own. `datasets`
    // makes the same frame check on arguments that default to None and has no such line.
    if (features.is_none()) raise_type_error("The argument features must be a Spark DataFrame, not None.");
    refuse_prediction_as_label(prediction, label);
    const builders::EntryRoles roles = builders::entry_roles(label, prediction, cat_col, cont_col, id_col, date_col);
    // The column names are checked before any builder is made, so a wrong name is reported in the
    // entry point's terms.
    builders::require_entry_columns(spark::dataset_error_class.get(), roles, bias_params, spark_builders::columns_of({features}));
    // The keys of this dictionary are the parameter names of `from_spark_dataframe`, so a renamed
    // parameter there has to be renamed here as well.
    nb::dict arguments;
    arguments["spark_df"] = features;
    arguments["splits"] = train_valid_test_splits;
    builders::add_entry_roles(arguments, roles, builders::PREDICTED_FEATURE);
    arguments["random_seed"] = random_seed;
    // The two flags have opposite senses: `remove_protected_from_features` true corresponds to
    // `retain_protected_feature` false.
    builders::add_protected_arguments(arguments, bias_params, remove_protected_from_features);
    builders::add_entry_tail(arguments, convert_date_cols, datetime_format, name);
    // Calls the constructor kept at module setup, which is bound to BiasSparkDatasetBuilder. `cls`
    // is not used, so calling `dataset` on a subclass still goes through the base builder's
    // constructor.
    nb::object builder = call_kw(spark::bias_from_spark_dataframe.get(), nb::tuple(),
                                 arguments);
    return announced(built(builder, spark::kNoFeatureRows), register_creation);
}

nb::object datasets([[maybe_unused]] nb::handle cls, nb::handle training_features, nb::handle validation_features,
                    nb::handle testing_features, nb::handle label, nb::handle prediction, nb::handle cat_col,
                    nb::handle cont_col, nb::handle bias_params, nb::handle remove_protected_from_features,
                    nb::handle id_col, nb::handle date_col, nb::handle convert_date_cols, nb::handle datetime_format,
                    nb::handle name, nb::handle register_creation) {
    // The name passed with each frame is the Python argument it came from.
    spark_builders::require_spark_frame(training_features, "training_features");
    spark_builders::require_spark_frame(validation_features, "validation_features");
    spark_builders::require_spark_frame(testing_features, "testing_features");
    refuse_prediction_as_label(prediction, label);
    const builders::EntryRoles roles = builders::entry_roles(label, prediction, cat_col, cont_col, id_col, date_col);
    // The roles are checked against the columns gathered from all three frames in one call.
    builders::require_entry_columns(spark::dataset_error_class.get(), roles, bias_params,
                          spark_builders::columns_of({training_features, validation_features, testing_features}));
    // These keys match the parameters of `from_split_spark_dataframes`. That constructor takes
    // neither weights nor a seed, so none are gathered.
    nb::dict arguments;
    arguments["training"] = training_features;
    arguments["validation"] = validation_features;
    arguments["testing"] = testing_features;
    builders::add_entry_roles(arguments, roles, builders::PREDICTED_FEATURE);
    builders::add_protected_arguments(arguments, bias_params, remove_protected_from_features);
    builders::add_entry_tail(arguments, convert_date_cols, datetime_format, name);
    nb::object builder = call_kw(spark::bias_from_split_spark_dataframes.get(),
                                 nb::tuple(), arguments);
    return announced(built(builder, spark::kNoFeatureRows), register_creation);
}

nb::object bias_params([[maybe_unused]] nb::handle cls, nb::handle bias_params, nb::handle protected_feature, nb::handle privileged,
                       nb::handle unprivileged, nb::handle positive_outcome_label, nb::handle negative_outcome_label) {
    // A record passed in is returned as the same object, and the other arguments are then ignored,
    // even if they differ from it.
    if (!bias_params.is_none()) return nb::borrow(bias_params);
    return kw_call(bias::bias_params_class.get(), {},
                   {{"protected", protected_feature},
                    {"privileged", privileged},
                    {"unprivileged", unprivileged},
                    {"positive_outcome_label", positive_outcome_label},
                    {"negative_outcome_label", negative_outcome_label}});
}

// ================================================================ binding

const spark::entry_docs::EntryDoc kDatasetDoc{
    "The bias Spark dataset of one Spark frame, split at random.",
    "    features\n"
    "        A Spark DataFrame holding the features, the target and the protected\n"
    "        column (a pandas frame is refused: BiasDatasetBuilder builds pandas\n"
    "        datasets).\n"
    "    label, prediction, cat_col, cont_col, id_col, date_col\n"
    "        As for SimpleSparkDatasetBuilder.dataset.\n"
    "    bias_params\n"
    "        Names the protected column (BiasParams(protected=...)).\n"
    "    remove_protected_from_features=True\n"
    "        Whether the protected column leaves the features (and their kinds).\n",
    true, true,
    "or the protected column names no column, or the target column\n"
    "        has missing values (the message gives their count)."};

// The two false flags make `entry_doc` leave out the paragraph on split weights and seed, and word
// the TypeError entry for several frames instead of for `features` alone.
const spark::entry_docs::EntryDoc kDatasetsDoc{
    "The bias Spark dataset of up to three Spark frames, one per split.",
    "    training_features, validation_features, testing_features\n"
    "        Spark DataFrames with the features, the target and the protected column.\n"
    "    label, prediction, cat_col, cont_col, id_col, date_col, bias_params,\n"
    "    remove_protected_from_features\n"
    "        As for `dataset`.\n",
    false, false,
    "or the protected column names no column, or the target column\n"
    "        has missing values."};


// Gives both constructors the same column parameters, with the prediction under the keyword the
// entry points also use when they gather their arguments.
Sig &role_params(Sig &sig) { return builders::role_params(sig, builders::PREDICTED_FEATURE); }

// A class-level operation filled from the configuration: the decorator over
// the function, under classmethod.
void configured(ClassNs &ns, const char *name, nb::handle decorator, nb::handle function) {
    // The decorator must wrap the plain function first and classmethod the result; the other way
    // round it would be handed a classmethod object. The entry goes straight into the class
    // namespace, so this has to happen before the class is made.
    ns.ns[name] = imp("builtins.classmethod")(decorator(function));
}

void def_state(ClassNs &ns) {
    ns.method("reset", Sig().self(), &reset);
    ns.method("build", Sig().self(), &build);
    ns.method("add_protected_name", Sig().self().at("protected_name", "str"), &add_protected_name);
    ns.method("set_retain_protected_feature", Sig().self().at("retain_protected_feature", "bool"),
              &set_retain_protected_feature);
}

void def_constructors(ClassNs &ns) {
    // These default weights differ from those of `dataset`, which are (0.8, 0.2, 0.0), so the two
    // ways in divide the same frame differently when no weights are given.
    Sig whole = Sig().cls().a("spark_df").a("splits", nb::make_tuple(0.6, 0.2, 0.2));
    ns.classmethod("from_spark_dataframe",
                   role_params(whole)
                       .at("dataset_name", "Optional[str]", nb::none())
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("random_seed", "int", nb::int_(2))
                       .at("protected_feature", "Optional[str]", nb::none())
                       .at("retain_protected_feature", "bool", nb::bool_(false)),
                   &from_spark_dataframe);
    // Any of the three frames may be left out. Note the order for positional callers:
    // `dataset_name` follows the date settings here but comes before them in
    // `from_spark_dataframe`.
    Sig split = Sig().cls().a("training", nb::none()).a("validation", nb::none()).a("testing", nb::none());
    ns.classmethod("from_split_spark_dataframes",
                   role_params(split)
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", "Optional[str]", nb::none())
                       .at("protected_feature", "Optional[str]", nb::none())
                       .at("retain_protected_feature", "bool", nb::bool_(false)),
                   &from_split_spark_dataframes);
}

void def_entry_points(ClassNs &ns, nb::module_ &m) {
    // The annotation text "Optional[BiasParams]" is resolved against the module's names, so
    // `def_imports` must have put both Optional and BiasParams there already.
    nb::object names = m.attr("__dict__");
    nb::object optional_bias_params = annotation("Optional[BiasParams]", names);
    nb::object section = config::config_section_decorator.get()("dataset");
    Sig one = Sig().cls().a("features");
    // The role parameters are added in two steps because `train_valid_test_splits` stands between
    // `cont_col` and `id_col`, as in the C++ function. Each call changes `one` in place. The
    // default weights send about 800 of 1000 rows to training, about 200 to validation and none to
    // testing.
    builders::entry_role_params(one).a("train_valid_test_splits", nb::make_tuple(0.8, 0.2, 0.0));
    builders::entry_role_params(one, builders::IDENTIFIER, builders::ROLE_COUNT)
        .a("bias_params", nb::none()).ann(optional_bias_params)
        .at("convert_date_cols", "bool", nb::bool_(false)).at("datetime_format", "str", nb::str(""))
        .at("remove_protected_from_features", "bool", nb::bool_(true)).a("random_seed", nb::int_(2))
        .a("name", nb::none()).at("register_creation", "bool", nb::bool_(true));
    // `dataset` is wrapped by the decorator as imported, without a section name, while the other
    // two operations use the one made above for "dataset".
    configured(ns, "dataset", m.attr("use_config_for_missing_args"), ns.function("dataset", one, &dataset, spark::entry_docs::entry_doc(kDatasetDoc).c_str()));
    Sig three = Sig().cls().a("training_features", nb::none()).a("validation_features", nb::none())
                    .a("testing_features", nb::none());
    // Here `bias_params` and `remove_protected_from_features` come between `cont_col` and
    // `id_col`, so the positional order differs from that of `dataset`.
    builders::entry_role_params(three)
        .a("bias_params", nb::none()).ann(optional_bias_params)
        .at("remove_protected_from_features", "bool", nb::bool_(true));
    builders::entry_role_params(three, builders::IDENTIFIER, builders::ROLE_COUNT)
        .at("convert_date_cols", "bool", nb::bool_(false)).at("datetime_format", "str", nb::str(""))
        .at("name", "Optional[str]", nb::none()).at("register_creation", "bool", nb::bool_(true));
    configured(ns, "datasets", section, ns.function("datasets", three, &datasets, spark::entry_docs::entry_doc(kDatasetsDoc).c_str()));
    // The Python parameter is called `protected`, a reserved word in C++, which is why the
    // function behind it says `protected_feature`.
    Sig record = Sig().cls().a("bias_params", nb::none()).ann(optional_bias_params).a("protected", nb::none())
                     .a("privileged", nb::none()).a("unprivileged", nb::none()).a("positive_outcome_label", nb::none())
                     .a("negative_outcome_label", nb::none());
    configured(ns, "bias_params", section, ns.function("bias_params", record, &bias_params));
}

// Must run before the rest of the setup: the entry points read the annotation names and the
// configuration decorator from the module, and the class takes its base from there.
void def_imports(nb::module_ &m) {
    from_import(m, "typing", {"List", "Optional", "Tuple"});
    from_import(m, "zorq_quorvel.core.biasparams", {"BiasParams"});
    from_import(m, "zorq_quorvel.core.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    from_import(m, "zorq_quorvel.spark.datasets.bias_spark_dataset", {"BiasSparkDataset"});
    from_import(m, "zorq_quorvel.spark.datasets.builders.simple_dataset_builder",
                {"DatasetError", "SimpleSparkDatasetBuilder"});
}

}  // namespace

ZQ_MODULE(init_spark_datasets_builders_bias_dataset_builder,
          "zorq_quorvel.spark.datasets.builders.bias_dataset_builder") {
    def_imports(m);
    // The namespace collects the methods first; the class exists only once `make` has run, so all
    // three groups must be added before that.
    ClassNs ns(m, "BiasSparkDatasetBuilder");
    def_state(ns);
    def_constructors(ns);
    def_entry_points(ns, m);
    nb::object builder = ns.make(nb::make_tuple(m.attr("SimpleSparkDatasetBuilder")));
    // Read from the finished class, which yields methods already bound to it. `dataset` and
    // `datasets` fetch them when called, so they can be kept after those functions are defined.
    spark::bias_from_spark_dataframe.keep(builder.attr("from_spark_dataframe"));
    spark::bias_from_split_spark_dataframes.keep(builder.attr("from_split_spark_dataframes"));
    // Makes the class available to C++ code as well, among it the type check in `finish`.
    spark::bias_dataset_builder_class.define(m, builder);
}
