// Module zorq_quorvel.spark.datasets.bias_spark_dataset: the tabular Spark
// dataset with a protected attribute, and its prediction cache. The dataset
// adds to the mixin the protected column and its frames, the choice whether
// the protected attribute also counts as a model feature, per-split
// checksums, a filter that derives a bias dataset, segment data that knows
// the protected column, and the parameters of the bias metrics.
#include "spark/datasets/bias_spark_dataset.h"
#include "core/datasets/bias_dataset.h"
#include "core/datasets/concrete_members_support.h"
#include "core/datasets/dataset_interface_support.h"
#include "core/datasets/dataset_arguments_support.h"
#include "core/datasets/properties_and_memos_support.h"
#include "core/datasets/tabular_members_support.h"
#include "host/class_hooks.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/datasets/utils.h"
#include "spark/frame_queries_support.h"

using namespace zq;

namespace {

// Builds two Python classes: a tabular Spark dataset that carries a protected column, and the
// cache that holds predictions made for it. Construction lets the mixin set up the splits and
// feature lists, then checks the protected column, then decides whether it stays among the
// analysed features; the metric parameters are drawn from that list. The first call of
// cache_predictions creates the cache and later calls refill the same object. The filter member
// passes the receiver's stored roles to the mixin's copy routine, which gets this dataset class as
// its target. Both classes are published through holders that the members read when called.
const char *kDatasetClass = "BiasSparkDataset";
const char *kCacheClass = "BiasSparkPredictionCache";

// ---------------------------------------------------------------- prediction cache

// A refill drops this cache's memo of filtered frames, so a condition asked
// before never answers with rows of the earlier frame.
void set_cache(nb::handle self, nb::handle df, nb::handle target_label, nb::handle protected_label,
               nb::handle predicted_label) {
    // Spark's cache() only marks the frame for storage; its rows are computed and kept when the
    // first job uses it.
    self.attr("_cache") = df.attr("cache")();
    self.attr("_target_label") = target_label;
    self.attr("_protected_label") = protected_label;
    self.attr("_predicted_label") = predicted_label;
    // `cache_clear` belongs to the memo wrapped around get_data at binding time, so get_data must
    // stay bound through memoised_method. On the first fill there is nothing to drop and the call
    // does no harm.
    self.attr("get_data").attr("cache_clear")();
}

void init_cache(nb::handle self, nb::handle df, nb::handle target_label, nb::handle protected_label,
                nb::handle predicted_label) {
    // Construction goes through set_cache, so a first fill and a refill set the same four fields,
    // and a subclass that replaces set_cache takes part in both.
    replaceable(self, "set_cache", kSubclassHook)(df, target_label, protected_label, predicted_label);
}

nb::object get_data(nb::handle self, nb::handle condition) { return spark::filtered(self.attr("_cache"), condition); }
// The three label getters ignore the condition and return a column name, not a frame. The caller
// picks that column from the frame get_data returns for the same condition.
nb::object get_target(nb::handle self, nb::handle) { return self.attr("_target_label"); }
nb::object get_protected(nb::handle self, nb::handle) { return self.attr("_protected_label"); }
nb::object get_predicted(nb::handle self, nb::handle) { return self.attr("_predicted_label"); }

// ---------------------------------------------------------------- dataset

void require_protected_column(nb::handle self, nb::handle protected_name) {
    // Tested before the splits, so that an omitted name gets its own message and is not reported
    // as absent from the training data.
    if (protected_name.is_none()) raise_value_error("Protected name not provided");
    const std::pair<const char *, const char *> splits[] = {{"_training_data", "training"},
                                                            {"_validation_data", "validation"},
                                                            {"_testing_data", "testing"}};
    // The column must be present in all three splits. They are tested in the order training,
    // validation, testing, and the first one without it is named in the error.
    for (const auto &[field, split] : splits)
        if (!py_contains(self.attr(field).attr("columns"), protected_name))
            raise_value_error(std::string("Protected name not present in ") + split + " data.");
}

// With features age, sex, income and "sex" protected, the default retain_protected_feature=False
// leaves age and income as analysis features. The protected column itself stays in the frames, so
// its values can still be selected.
void init_dataset(nb::handle self, nb::handle training_data, nb::handle validation_data, nb::handle testing_data,
                  nb::handle feature_names, nb::handle categorical_features, nb::handle continuous_features,
                  nb::handle date_features, nb::handle id_features, nb::handle history, nb::handle target_name,
                  nb::handle protected_name, nb::handle prediction_name, nb::handle name, nb::handle target_categorical,
                  nb::handle retain_protected_feature, nb::handle is_algorithmic) {
    // Has to run first: the check below reads the split frames, and the removal after it edits
    // `_non_id_date_features`, both of which come from this call.
    base_spark_dataset::init_dataset(self, training_data, validation_data, testing_data, feature_names,
                                     categorical_features, continuous_features, date_features, id_features, history,
                                     target_name, prediction_name, name, target_categorical, nb::bool_(true));
    require_protected_column(self, protected_name);
    self.attr("_protected_name") = protected_name;
    // list.remove: a protected name that is no analysis feature fails here
    if (!truthy(retain_protected_feature)) self.attr("_non_id_date_features").attr("remove")(protected_name);
    // The flag is passed on inverted: the default is_algorithmic=False arrives as true.
    base_spark_dataset::store_split_checksums(self, !truthy(is_algorithmic));
    // Stored as a real bool whatever truthy value was given; get_restricted_features and the
    // derived datasets read it from here.
    self.attr("_retain_protected_feature") = nb::bool_(truthy(retain_protected_feature));
    // None means that no predictions have been cached yet; cache_predictions tests for it to
    // choose between creating and refilling.
    self.attr("_prediction_cache") = nb::none();
}

nb::object protected_name(nb::handle self) { return self.attr("_protected_name"); }
// `frame_field` selects the split, or "_all_data" for the whole dataset. The column is selected
// anew at each access.
nb::object protected_of(nb::handle self, const char *frame_field) {
    return spark::select_column(self.attr(frame_field), self.attr("_protected_name"));
}

nb::object get_restricted_features(nb::handle self) {
    // The base result must be a tuple, as Python joins a tuple only to another tuple: ("id",
    // "date") with protected "sex" becomes ("id", "date", "sex"). A retained protected column is
    // not restricted, so the base result is returned unchanged.
    nb::object restricted = base_spark_dataset::get_restricted_features(self);
    if (truthy(self.attr("_retain_protected_feature"))) return restricted;
    return restricted + nb::make_tuple(self.attr("_protected_name"));
}

nb::object compare_feature(nb::handle self, nb::handle other_dataset, nb::handle afeature) {
    // Different sample counts settle the answer before any column values are compared.
    if (!py_eq(self.attr("number_of_samples"), other_dataset.attr("number_of_samples"))) return nb::bool_(false);
    nb::object mine, theirs;
    // The protected column is handled first, since it may have been removed from the features and
    // is reached through its own property.
    if (py_eq(afeature, self.attr("_protected_name"))) {
        nb::object bias_kind = datasets::bias_dataset_class.get();
        // A dataset of another kind has no protected column to compare with, so the answer is
        // false and no attribute error arises.
        if (!zq::isinstance(other_dataset, bias_kind)) return nb::bool_(false);
        mine = self.attr("protected");
        // The other dataset's own protected column is used, whatever its name; the target branch
        // below does the same with its target. Only ordinary features are matched by name.
        theirs = other_dataset.attr("protected");
    } else if (!py_eq(afeature, self.attr("target_name"))) {
        mine = replaceable(self, "feature", kSubclassHook)(afeature);
        theirs = other_dataset.attr("feature")(afeature);
    } else {
        mine = self.attr("target");
        theirs = other_dataset.attr("target");
    }
    // in row order, as the core compares: the same values in another order differ
    return nb::bool_(spark::same_values_in_order(mine, theirs));
}

// The features, the target, the protected column (once, even when it is
// retained among the features) and the prediction, over the validation rows.
nb::object get_metric_calculation_params(nb::handle self, nb::handle condition) {
    // With features age, income, target y, protected sex and prediction p, the columns are age,
    // income, y, sex, p. If sex is retained among the features it keeps its place there and is not
    // added again, which avoids a duplicate column.
    nb::list names;
    for (nb::handle name : self.attr("_non_id_date_features")) names.append(name);
    names.append(self.attr("target_name"));
    nb::object protected_column = self.attr("_protected_name");
    if (!py_contains(names, protected_column)) names.append(protected_column);
    // The prediction column is selected only when there are predictions, yet its name is returned
    // in either case, so a caller must not assume the column is in the frame.
    if (truthy(self.attr("has_predictions"))) names.append(self.attr("prediction_name"));
    // Rows are filtered before the columns are cut down, so the condition may use a column that is
    // not selected, such as a date or an id.
    nb::object frame = spark::filtered(self.attr("_validation_data"), condition);
    // The frame contains the protected column, so its name is returned in a list of its own as the
    // fourth element, which lets the caller keep it apart from the features.
    nb::list excluded;
    excluded.append(protected_column);
    return nb::make_tuple(spark::select_columns(frame, names), self.attr("prediction_name"), self.attr("target_name"),
                          excluded);
}

// The row condition has no influence here: the result is the column name, not its values.
nb::object get_protected_metric_calculation_params(nb::handle self, nb::handle) { return self.attr("_protected_name"); }

// The derived dataset keeps every feature name once (the protected column
// and a prediction column among them) and the prediction column itself.
// The constructor keywords of a dataset of the receiver's roles over the
// three frames given (the role lists as the receiver was given them).
nb::dict arguments_over(nb::handle self, nb::handle training, nb::handle validation, nb::handle testing) {
    nb::dict arguments;
    arguments["training_data"] = training;
    arguments["validation_data"] = validation;
    arguments["testing_data"] = testing;
    // Uses the names as first given, not `_non_id_date_features`, from which the protected name
    // may already be gone; the new constructor removes it again and would fail if it were absent.
    // PySequence_List makes a new list, so the two datasets do not share one.
    arguments["feature_names"] = checked(PySequence_List(nb::object(self.attr("_feature_names")).ptr()));
    arguments["categorical_features"] = self.attr("_categorical_features");
    arguments["continuous_features"] = self.attr("_continuous_features");
    arguments["date_features"] = self.attr("date_feature_names");
    arguments["id_features"] = self.attr("id_feature_names");
    arguments["history"] = self.attr("history");
    arguments["protected_name"] = self.attr("_protected_name");
    arguments["target_name"] = self.attr("target_name");
    arguments["prediction_name"] = self.attr("prediction_name");
    arguments["target_categorical"] = self.attr("target_categorical");
    arguments["name"] = self.attr("name");
    // is_algorithmic is not among these keywords, so a dataset built from them gets its default,
    // False.
    arguments["retain_protected_feature"] = self.attr("_retain_protected_feature");
    return arguments;
}

nb::object filter(nb::handle self, nb::handle condition, nb::handle dataset_segment) {
    // Passes the keyword builder as a function and the class from its holder, not the type of
    // `self`, so a subclass of this dataset does not become the target class by itself.
    return base_spark_dataset::filtered_copy(self, condition, dataset_segment, &arguments_over,
                                             spark::bias_spark_dataset_class.get());
}

nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    nb::object protected_column = self.attr("_protected_name");
    // Any other column is left to the mixin. The protected one is handled here because it may be
    // missing from the feature list.
    if (!py_eq(name, protected_column)) {
        // the mixin's memoised segment data of this dataset
        nb::object mixin = base_spark_dataset::base_spark_dataset_mixin.get();
        // The mixin's function is taken from its `__dict__` and bound to `self` by hand. Looking
        // up get_segment_data on `self` would find this override again and recurse without end.
        // The function must therefore be defined on the mixin itself, as a `__dict__` lookup does
        // not search its bases.
        nb::object memo = nb::object(mixin.attr("__dict__")["get_segment_data"]).attr("__get__")(self, self.type());
        return kw_call(memo, {}, {{"name", name}, {"dataset_segment", dataset_segment}, {"mask", mask}});
    }
    // The protected column bypasses the mixin's memo, so each call builds a new lazy frame: the
    // segment is chosen first, then the mask applied, then the column selected.
    nb::object frame = base_spark_dataset::segment_frame(self, dataset_segment);
    return spark::select_column(spark::filtered(frame, mask), protected_column);
}

void cache_predictions(nb::handle self, nb::handle predictions, nb::handle prediction_name, nb::handle condition) {
    // The condition is applied before storing, so the cache holds only the matching rows, and a
    // later get_data condition narrows those further.
    nb::object frame = spark::filtered(predictions, condition);
    nb::object cache = self.attr("_prediction_cache");
    if (cache.is_none()) {
        // The class is called with the frame and the three labels in the order target, protected,
        // predicted; its constructor does the filling, so no set_cache call is needed on this
        // path.
        self.attr("_prediction_cache") = spark::bias_prediction_cache_class.get()(
            frame, self.attr("target_name"), self.attr("_protected_name"), prediction_name);
        return;
    }
    // Refills the existing object, so code that kept the result of get_predictions_cache sees the
    // new predictions too.
    cache.attr("set_cache")(frame, self.attr("target_name"), self.attr("_protected_name"), prediction_name);
}

nb::object get_predictions_cache(nb::handle self) { return self.attr("_prediction_cache"); }

// ================================================================ binding

nb::object spark_generic(nb::handle generic) {
    // Both type parameters of the generic base are the Spark DataFrame.
    nb::object frame = imp("pyspark.sql.dataframe.DataFrame");
    return generic[nb::make_tuple(frame, frame)];
}

nb::object def_prediction_cache(nb::module_ &m) {
    ClassNs ns(m, kCacheClass);
    // One signature serves the constructor and set_cache, because init_cache passes its arguments
    // straight on in this order.
    Sig labels = Sig().self().at("df", "DataFrame").at("target_label", "str").at("protected_label", "str")
                     .at("predicted_label", "str");
    ns.method("__init__", labels, &init_cache);
    // memoised per cache object, emptied by every refill
    datasets::memoised_method(
        ns, "get_data",
        ns.function("get_data", Sig().self().at("condition", "str", nb::str("")).returns("DataFrame"), &get_data));
    Sig by_condition = Sig().self().at("condition", "str", nb::str(""));
    // Each binding works on a copy of `by_condition`: the builder changes a signature in place, so
    // without the copy one getter's return annotation would carry over to the next.
    ns.method("get_target", Sig(by_condition).returns("Union[DataFrame, str]"), &get_target);
    ns.method("get_protected", Sig(by_condition).returns("Optional[Union[DataFrame, str]]"), &get_protected);
    ns.method("get_predicted", Sig(by_condition).returns("Union[DataFrame, str]"), &get_predicted);
    ns.method("set_cache", Sig(labels).returns(nb::none()), &set_cache);
    return ns.make(nb::make_tuple(spark_generic(m.attr("PredictionCache"))));
}

// The order must match the parameters of init_dataset. The loops drop the result of `at`, which
// works because it changes `sig` itself. Although protected_name defaults to None, a caller has to
// supply it, or require_protected_column raises a ValueError.
Sig init_sig() {
    Sig sig = Sig().self();
    for (const char *name : {"training_data", "validation_data", "testing_data"})
        sig.at(name, "Optional[DataFrame]", nb::none());
    for (const char *name : {"feature_names", "categorical_features", "continuous_features", "date_features",
                             "id_features"})
        sig.at(name, "Optional[Sequence[str]]", nb::none());
    sig.at("history", "Optional[List[Tuple[str, str, dict]]]", nb::none());
    for (const char *name : {"target_name", "protected_name", "prediction_name", "name"})
        sig.at(name, "Optional[str]", nb::none());
    return sig.at("target_categorical", "bool", nb::bool_(true))
        .at("retain_protected_feature", "bool", nb::bool_(false))
        .at("is_algorithmic", "bool", nb::bool_(false));
}

void def_protected(ClassNs &ns) {
    ns.property("protected_name", "str", &protected_name);
    // A property getter receives only `self`, so each lambda fixes the frame field that
    // protected_of needs.
    ns.property("protected_training", "DataFrame", [](nb::handle self) { return protected_of(self, "_training_data"); });
    ns.property("protected_validation", "DataFrame",
                [](nb::handle self) { return protected_of(self, "_validation_data"); });
    ns.property("protected_testing", "DataFrame", [](nb::handle self) { return protected_of(self, "_testing_data"); });
    ns.property("protected", "DataFrame", [](nb::handle self) { return protected_of(self, "_all_data"); });
    // Bound through the shared member description, unlike the properties above, which state their
    // name and type here.
    datasets::bind_member(ns, datasets::BackEnd::spark, datasets::shared_members::get_restricted_features, &get_restricted_features);
}

datasets::ConcreteMembers concrete_members() {
    datasets::ConcreteMembers members;
    members.filter = &filter;
    members.compare_feature = &compare_feature;
    members.cache_predictions = &cache_predictions;
    members.get_predictions_cache = &get_predictions_cache;
    members.dataset_class = kDatasetClass;
    // The annotations are given as text, so the cache and dataset types can be named without their
    // class objects.
    members.other_dataset_annotation = nb::str("AbstractDataset[DataFrame, DataFrame]");
    members.compare_feature_returns = annotation("bool");
    members.predictions_annotation = nb::str("DataFrame");
    members.predictions_cache_returns = nb::str("Optional[BiasSparkPredictionCache]");
    return members;
}

void def_dataset_members(ClassNs &ns) {
    nb::object segments = datasets::dataset_segments();
    // the row filter by the interface's name `mask`, or by keyword as `condition`
    datasets::bind_member(ns, datasets::BackEnd::spark, datasets::shared_members::get_metric_calculation_params,
                          &datasets::row_filter_by_either_name<&get_metric_calculation_params>);
    // The wrapper lets a caller pass the row filter as `mask` or as the keyword `condition`, and
    // hands the body a single condition.
    ns.method("get_protected_metric_calculation_params",
              Sig().self().at("mask", "str", nb::str("")).kwt("condition", "Optional[str]", nb::none()).returns("Any"),
              &datasets::row_filter_by_either_name<&get_protected_metric_calculation_params>);
    // The segments enum supplies both the annotation and the default, so leaving the segment out
    // means ALL.
    Sig segment_sig = Sig().self().at("name", "str").a("dataset_segment", segments.attr("ALL")).ann(segments);
    ns.method("get_segment_data", segment_sig.at("mask", "str", nb::str("")).returns("DataFrame"), &get_segment_data);
    datasets::bind_concrete_members(ns, concrete_members());
    // Both driver members are the mixin's functions bound directly, with no step added for the
    // protected column.
    ns.method("_rows_on_driver", Sig().self().a("model").a("rows", nb::none()), &base_spark_dataset::rows_on_driver,
              "The rows of the splits as pandas frames (at most DRIVER_ROW_LIMIT per split; rows=0 every row, "
              "rows=n a seeded sample of about n rows of the dataset), for the scans that "
              "work in the driver, and a Spark model's predictions for them.");
    ns.method("_rows_on_driver_with", Sig().self().a("others").a("model").a("rows", nb::none()),
              &base_spark_dataset::rows_on_driver_with,
              "Brings the rows of this dataset and of the Spark datasets among others to the driver for a scan "
              "(the splits counted in one aggregation, the rows of datasets of the same columns in one transfer); "
              "_rows_on_driver then answers from them.");
}

// Puts the names on the module, from where the class construction reads PredictionCache,
// BiasDataset and BaseSparkDatasetMixin; it must therefore run before either class is made.
void def_imports(nb::module_ &m) {
    from_import(m, "typing", {"Any", "List", "Optional", "Sequence", "Tuple", "Union"});
    from_import(m, "zorq_quorvel.core.datasets", {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    from_import(m, "zorq_quorvel.core.datasets.bias_dataset", {"BiasDataset"});
    m.attr("DataFrame") = imp("pyspark.sql.dataframe.DataFrame");
    from_import(m, "zorq_quorvel.spark.datasets.utils", {"hash_df"});
    from_import(m, "zorq_quorvel.spark.datasets.base_spark_dataset", {"BaseSparkDatasetMixin"});
}

}  // namespace

ZQ_MODULE(init_spark_datasets_bias_spark_dataset, "zorq_quorvel.spark.datasets.bias_spark_dataset") {
    m.attr("__doc__") = nb::none();
    def_imports(m);
    // The holder is filled here, and cache_predictions takes the cache class from it on the first
    // call for a dataset.
    spark::bias_prediction_cache_class.define(m, def_prediction_cache(m));
    ClassNs ns(m, kDatasetClass, "Implementation of the BiasDataset class using spark dataframes");
    ns.method("__init__", init_sig(), &init_dataset);
    def_protected(ns);
    def_dataset_members(ns);
    // The mixin stands before BiasDataset among the bases, so Python finds its methods first.
    // Members bound in this namespace come before both, which is how get_segment_data replaces the
    // mixin's version.
    spark::bias_spark_dataset_class.define(
        m, ns.make(nb::make_tuple(m.attr("BaseSparkDatasetMixin"), spark_generic(m.attr("BiasDataset")))));
}
