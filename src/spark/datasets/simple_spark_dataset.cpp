// Module zorq_quorvel.spark.datasets.simple_spark_dataset: the simple tabular
// Spark dataset and its prediction cache. The dataset adds to the mixin its
// per-split and overall checksums, the comparison of one column between two
// datasets, the derivation of a dataset by a row condition, and the
// prediction cache of the segment searches.
#include "spark/datasets/simple_spark_dataset.h"
#include "core/datasets/concrete_members_support.h"
#include "core/datasets/dataset_arguments_support.h"
#include "core/datasets/properties_and_memos_support.h"
#include "host/class_hooks.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/datasets/utils.h"
#include "spark/frame_queries_support.h"

using namespace zq;

namespace {

// Builds two Python classes over Spark frames, a tabular dataset and the cache that holds its
// predictions, out of free functions that take the Python object as self. Their state is kept in
// Python attributes on the instance, so the functions share data through names such as _cache and
// _prediction_cache. The constructor leaves the prediction cache as None; cache_predictions
// creates or refills it, and segment searches read it back. Row filtering goes through
// spark::filtered for predictions and base_spark_dataset::filtered_copy for datasets. At module
// load the imports run first, then the cache class, then the dataset class, since the bases are
// looked up on the module.
const char *kDatasetClass = "SimpleSparkDataset";
const char *kCacheClass = "SimpleSparkPredictionCache";

// ---------------------------------------------------------------- prediction cache

void set_cache(nb::handle self, nb::handle df, nb::handle target_label, nb::handle predicted_label) {
    // Spark's cache() is lazy: it marks the frame for storage, and the rows are computed and kept
    // when the first action runs. The frame it returns is the one get_data filters, so repeated
    // queries can reuse the stored rows.
    self.attr("_cache") = df.attr("cache")();
    self.attr("_target_label") = target_label;
    self.attr("_predicted_label") = predicted_label;
}

// set_cache is looked up by name on the instance instead of being called directly as the C++
// function, so construction and a later refill go through the same method.
void init_cache(nb::handle self, nb::handle df, nb::handle target_label, nb::handle predicted_label) {
    replaceable(self, "set_cache", kSubclassHook)(df, target_label, predicted_label);
}

nb::object get_data(nb::handle self, nb::handle condition) { return spark::filtered(self.attr("_cache"), condition); }
// Returns the column's label, not its values, and ignores the condition, which is accepted so that
// the getters share one signature. A caller applies the label to the frame from get_data, where
// the condition has already taken effect. get_predicted works the same way.
nb::object get_target(nb::handle self, nb::handle) { return self.attr("_target_label"); }
nb::object get_predicted(nb::handle self, nb::handle) { return self.attr("_predicted_label"); }
// This cache stores no protected column, so the answer is None whatever the condition.
nb::object get_protected(nb::handle, nb::handle) { return nb::none(); }

// ---------------------------------------------------------------- dataset

void init_dataset(nb::handle self, nb::handle training_data, nb::handle validation_data, nb::handle testing_data,
                  nb::handle feature_names, nb::handle categorical_features, nb::handle continuous_features,
                  nb::handle date_features, nb::handle id_features, nb::handle history, nb::handle target_name,
                  nb::handle prediction_name, nb::handle name, nb::handle target_categorical,
                  nb::handle is_algorithmic) {
    base_spark_dataset::init_dataset(self, training_data, validation_data, testing_data, feature_names,
                                     categorical_features, continuous_features, date_features, id_features, history,
                                     target_name, prediction_name, name, target_categorical, nb::bool_(true));
    // The flag is inverted: with the default is_algorithmic of False the call receives true. It
    // comes after the base initialiser, which has been handed the splits whose checksums are
    // concerned.
    base_spark_dataset::store_split_checksums(self, !truthy(is_algorithmic));
    // None marks that no predictions have been cached yet; cache_predictions tests for it, and
    // get_predictions_cache returns it until then.
    self.attr("_prediction_cache") = nb::none();
}

nb::object compare_feature(nb::handle self, nb::handle other_dataset, nb::handle afeature) {
    // The cheap test comes first: with 1000 samples here and 999 there, the answer is False before
    // either column is fetched.
    if (!py_eq(self.attr("number_of_samples"), other_dataset.attr("number_of_samples"))) return nb::bool_(false);
    // The target is reached through its own attribute, not through feature(). The name is checked
    // against this dataset's target only, so if it is "y" here and "label" in the other, asking
    // for "y" compares those two columns.
    bool target = py_eq(afeature, self.attr("target_name"));
    nb::object mine = target ? nb::object(self.attr("target")) : nb::object(replaceable(self, "feature", kSubclassHook)(afeature));
    nb::object theirs = target ? nb::object(other_dataset.attr("target")) : nb::object(other_dataset.attr("feature")(afeature));
    // in row order, as the core compares: the same values in another order differ
    return nb::bool_(spark::same_values_in_order(mine, theirs));
}

// The constructor keywords of a dataset of the receiver's roles over the
// three frames given (the role lists as the receiver was given them). The derived dataset keeps the prediction column with
// its role, so its feature names are the receiver's full list.
nb::dict arguments_over(nb::handle self, nb::handle training, nb::handle validation, nb::handle testing) {
    nb::object prediction = self.attr("prediction_name");
    // Without a prediction column the list comes from all_feature_names. With one, it is a tuple
    // copy of _feature_names, and checked covers a failure of the conversion.
    nb::object features = prediction.is_none() ? nb::object(self.attr("all_feature_names"))
                                               : checked(PySequence_Tuple(nb::object(self.attr("_feature_names")).ptr()));
    nb::dict arguments;
    // The keys must match the parameter names declared in init_sig, because they are passed as
    // constructor keywords. is_algorithmic is not among them; its declared default is False.
    arguments["training_data"] = training;
    arguments["validation_data"] = validation;
    arguments["testing_data"] = testing;
    arguments["feature_names"] = features;
    arguments["categorical_features"] = self.attr("_categorical_features");
    arguments["continuous_features"] = self.attr("_continuous_features");
    arguments["date_features"] = self.attr("date_feature_names");
    arguments["id_features"] = self.attr("id_feature_names");
    arguments["history"] = self.attr("history");
    arguments["target_name"] = self.attr("target_name");
    arguments["prediction_name"] = prediction;
    arguments["name"] = self.attr("name");
    arguments["target_categorical"] = self.attr("target_categorical");
    return arguments;
}

// arguments_over is handed on as a callback, so the shared copying code can obtain this class's
// constructor keywords for the frames it produces.
nb::object filter(nb::handle self, nb::handle condition, nb::handle dataset_segment) {
    return base_spark_dataset::filtered_copy(self, condition, dataset_segment, &arguments_over,
                                             spark::simple_spark_dataset_class.get());
}

void cache_predictions(nb::handle self, nb::handle predictions, nb::handle prediction_name, nb::handle condition) {
    // The condition is applied before anything is stored, so the cache holds just the selected
    // rows, and a later get_data condition narrows that selection further.
    nb::object frame = spark::filtered(predictions, condition);
    nb::object cache = self.attr("_prediction_cache");
    if (cache.is_none()) {
        self.attr("_prediction_cache") =
            spark::simple_prediction_cache_class.get()(frame, self.attr("target_name"), prediction_name);
        return;
    }
    // A later call refills the existing object instead of replacing it. Code that kept the result
    // of get_predictions_cache therefore sees the new frame and labels after this call.
    cache.attr("set_cache")(frame, self.attr("target_name"), prediction_name);
}

nb::object get_predictions_cache(nb::handle self) { return self.attr("_prediction_cache"); }

// ================================================================ binding

nb::object spark_generic(nb::handle generic) {
    // Subscripts the generic base with DataFrame twice, as in Generic[DataFrame, DataFrame],
    // filling both of its type parameters with the Spark frame class.
    nb::object frame = imp("pyspark.sql.dataframe.DataFrame");
    return generic[nb::make_tuple(frame, frame)];
}

nb::object def_prediction_cache(nb::module_ &m) {
    ClassNs ns(m, kCacheClass);
    // One signature serves both __init__ and set_cache, since the first forwards its arguments
    // unchanged to the second.
    Sig labels = Sig().self().a("df").at("target_label", "str").at("predicted_label", "str");
    ns.method("__init__", labels, &init_cache);
    ns.method("set_cache", labels, &set_cache);
    Sig by_condition = Sig().self().at("condition", "str", nb::str(""));
    ns.method("get_data", by_condition, &get_data);
    ns.method("get_target", by_condition, &get_target);
    ns.method("get_protected", by_condition, &get_protected);
    ns.method("get_predicted", by_condition, &get_predicted);
    return ns.make(nb::make_tuple(spark_generic(m.attr("PredictionCache"))));
}

// The parameters are added in the order of init_dataset's C++ arguments, and the two must be
// changed together. Each at call extends sig in place, which is why the loops can drop its result.
Sig init_sig() {
    Sig sig = Sig().self();
    for (const char *name : {"training_data", "validation_data", "testing_data"})
        sig.at(name, "Optional[DataFrame]", nb::none());
    for (const char *name : {"feature_names", "categorical_features", "continuous_features", "date_features",
                             "id_features"})
        sig.at(name, "Optional[Sequence[str]]", nb::none());
    sig.at("history", "Optional[List[Tuple[str, str, dict]]]", nb::none());
    for (const char *name : {"target_name", "prediction_name", "name"}) sig.at(name, "Optional[str]", nb::none());
    return sig.at("target_categorical", "bool", nb::bool_(true)).at("is_algorithmic", "bool", nb::bool_(false));
}

// Collects the functions and annotation texts that bind_concrete_members needs to define the
// members on the class. The annotations are strings, so the types they name need not be resolved
// here.
datasets::ConcreteMembers concrete_members() {
    datasets::ConcreteMembers members;
    members.filter = &filter;
    members.compare_feature = &compare_feature;
    members.cache_predictions = &cache_predictions;
    members.get_predictions_cache = &get_predictions_cache;
    members.dataset_class = kDatasetClass;
    members.other_dataset_annotation = nb::str("AbstractDataset");
    members.predictions_annotation = nb::str("DataFrame");
    members.predictions_cache_returns = nb::str("Optional[SimpleSparkPredictionCache]");
    return members;
}

void def_dataset_members(ClassNs &ns) {
    ns.method("__init__", init_sig(), &init_dataset);
    datasets::bind_concrete_members(ns, concrete_members());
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

void def_imports(nb::module_ &m) {
    from_import(m, "typing", {"List", "Optional", "Sequence", "Tuple", "Union"});
    from_import(m, "zorq_quorvel.core.datasets", {"AbstractDataset", "DatasetSegment", "PredictionCache", "SimpleDataset"});
    m.attr("DataFrame") = imp("pyspark.sql.dataframe.DataFrame");
    from_import(m, "zorq_quorvel.spark.datasets.utils", {"hash_df"});
    from_import(m, "zorq_quorvel.spark.datasets.base_spark_dataset", {"BaseSparkDatasetMixin"});
}

}  // namespace

ZQ_MODULE(init_spark_datasets_simple_spark_dataset, "zorq_quorvel.spark.datasets.simple_spark_dataset") {
    m.attr("__doc__") = nb::none();
    // Must precede both class definitions: PredictionCache, SimpleDataset and
    // BaseSparkDatasetMixin are read back from the module as base classes.
    def_imports(m);
    // The class object is also kept in simple_prediction_cache_class, from which cache_predictions
    // later constructs its instances.
    spark::simple_prediction_cache_class.define(m, def_prediction_cache(m));
    ClassNs ns(m, kDatasetClass, "Implementation of the Simple dataset class using spark dataframes");
    def_dataset_members(ns);
    // The mixin is listed before the generic SimpleDataset, so Python's method resolution finds
    // the mixin's version first where both define a member. Members placed in ns come before
    // either. The stored class is the one filter passes on for derived datasets.
    spark::simple_spark_dataset_class.define(
        m, ns.make(nb::make_tuple(m.attr("BaseSparkDatasetMixin"), spark_generic(m.attr("SimpleDataset")))));
}
