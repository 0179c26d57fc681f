// Module zorq_quorvel.spark.datasets.base_spark_dataset: BaseSparkDatasetMixin,
// the Spark answers to the tabular dataset interface. A concrete Spark dataset
// lists it before its dataset kind, so its members are found first. It holds
// up to three Spark frames (training, validation, test) of one schema, their
// union, and the role of every column as the caller gave it.
#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_interface_support.h"
#include "core/datasets/dataset_support.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/support.h"

using namespace zq;
using namespace zq::base_spark_dataset;

namespace {

constexpr datasets::BackEnd kBackEnd = datasets::BackEnd::spark;

void def_construction(ClassNs &ns) {
    Sig sig = Sig().self();
    for (const char *name : {"training_data", "validation_data", "testing_data"}) sig.at(name, "Optional[DataFrame]", nb::none());
    for (const char *name : {"feature_names", "categorical_features", "continuous_features", "date_features",
                             "id_features"})
        sig.at(name, "Optional[Sequence[str]]", nb::none());
    sig.at("history", "Optional[List[Tuple[str, str, dict]]]", nb::none());
    for (const char *name : {"target_name", "prediction_name", "name"}) sig.at(name, "Optional[str]", nb::none());
    sig.at("target_categorical", "bool", nb::bool_(true)).at("predictions_categorical", "bool", nb::bool_(true));
    ns.method("__init__", sig, &init_dataset);
    ns.attr("spark_numeric_types", spark::numeric_type_names());
}

void def_identity(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::data_backend, &data_backend);
    datasets::bind_member(ns, kBackEnd, shared::overall_checksum, &overall_checksum);
    datasets::bind_member(ns, kBackEnd, shared::checksum, &checksum);
    datasets::bind_member(ns, kBackEnd, shared::history, &history);
    datasets::bind_member(ns, kBackEnd, shared::id, &identifier);
    datasets::bind_member(ns, kBackEnd, shared::name, &dataset_name);
    datasets::bind_member(ns, kBackEnd, shared::number_of_features, &number_of_features);
    datasets::bind_member(ns, kBackEnd, shared::number_of_id_features, &number_of_id_features);
    datasets::bind_member(ns, kBackEnd, shared::number_of_date_features, &number_of_date_features);
}

// Row counts, each computed once and kept on the dataset.
void def_counts(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::number_of_samples,
                          [](nb::handle self) { return cached_row_count(self, "_all_data"); });
    datasets::bind_member(ns, kBackEnd, shared::number_of_training_samples,
                          [](nb::handle self) { return cached_row_count(self, "_training_data"); });
    datasets::bind_member(ns, kBackEnd, shared::number_of_validation_samples,
                          [](nb::handle self) { return cached_row_count(self, "_validation_data"); });
    datasets::bind_member(ns, kBackEnd, shared::number_of_testing_samples,
                          [](nb::handle self) { return cached_row_count(self, "_testing_data"); });
}

// The getter of the columns named by `names_field` of the frame `frame_field`.
auto columns_getter(const char *frame_field, const char *names_field) {
    return [frame_field, names_field](nb::handle self) { return columns_of(self, frame_field, names_field); };
}
auto target_getter(const char *frame_field) {
    return [frame_field](nb::handle self) { return target_of(self, frame_field); };
}
auto prediction_getter(const char *frame_field) {
    return [frame_field](nb::handle self) { return prediction_of(self, frame_field); };
}

void def_frames(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    const char *others = "_non_id_date_features", *ids = "_id_features", *dates = "_date_features";
    datasets::bind_member(ns, kBackEnd, shared::all_features, &all_features);
    datasets::bind_member(ns, kBackEnd, shared::features, columns_getter("_all_data", others));
    datasets::bind_member(ns, kBackEnd, shared::id_features, columns_getter("_all_data", ids));
    datasets::bind_member(ns, kBackEnd, shared::date_features, columns_getter("_all_data", dates));
    datasets::bind_member(ns, kBackEnd, shared::features_training, columns_getter("_training_data", others));
    datasets::bind_member(ns, kBackEnd, shared::id_features_training, columns_getter("_training_data", ids));
    datasets::bind_member(ns, kBackEnd, shared::date_features_training, columns_getter("_training_data", dates));
    datasets::bind_member(ns, kBackEnd, shared::target_training, target_getter("_training_data"));
    datasets::bind_member(ns, kBackEnd, shared::features_validation, columns_getter("_validation_data", others));
    datasets::bind_member(ns, kBackEnd, shared::id_features_validation, columns_getter("_validation_data", ids));
    datasets::bind_member(ns, kBackEnd, shared::date_features_validation, columns_getter("_validation_data", dates));
    datasets::bind_member(ns, kBackEnd, shared::target_validation, target_getter("_validation_data"));
    datasets::bind_member(ns, kBackEnd, shared::features_testing, columns_getter("_testing_data", others));
    datasets::bind_member(ns, kBackEnd, shared::id_features_testing, columns_getter("_testing_data", ids));
    datasets::bind_member(ns, kBackEnd, shared::date_features_testing, columns_getter("_testing_data", dates));
    datasets::bind_member(ns, kBackEnd, shared::target_testing, target_getter("_testing_data"));
    datasets::bind_member(ns, kBackEnd, shared::target, target_getter("_all_data"));
    datasets::bind_member(ns, kBackEnd, shared::prediction, prediction_getter("_all_data"));
    datasets::bind_member(ns, kBackEnd, shared::prediction_training, prediction_getter("_training_data"));
    datasets::bind_member(ns, kBackEnd, shared::prediction_validation, prediction_getter("_validation_data"));
    datasets::bind_member(ns, kBackEnd, shared::prediction_testing, prediction_getter("_testing_data"));
    datasets::bind_member(ns, kBackEnd, shared::prediction_name, &prediction_name);
    datasets::bind_member(ns, kBackEnd, shared::prediction_categorical, &prediction_categorical);
    datasets::bind_member(ns, kBackEnd, shared::has_predictions, &has_predictions);
}

void def_roles(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_role_list(ns, kBackEnd, shared::categorical_features, &categorical_features, &set_categorical_features);
    datasets::bind_role_list(ns, kBackEnd, shared::continuous_features, &continuous_features, &set_continuous_features);
    datasets::bind_member(ns, kBackEnd, shared::all_feature_names, &all_feature_names);
    datasets::bind_member(ns, kBackEnd, shared::feature_names, &feature_names);
    datasets::bind_member(ns, kBackEnd, shared::id_feature_names, &id_feature_names);
    datasets::bind_member(ns, kBackEnd, shared::date_feature_names, &date_feature_names);
    datasets::bind_member(ns, kBackEnd, shared::target_categorical, &target_categorical);
    datasets::bind_member(ns, kBackEnd, shared::target_name, &target_name);
}

void def_feature_access(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::feature, &feature);
    datasets::bind_member(ns, kBackEnd, shared::feature_training, &feature_training);
    datasets::bind_member(ns, kBackEnd, shared::feature_validation, &feature_validation);
    datasets::bind_member(ns, kBackEnd, shared::feature_testing, &feature_testing);
}

void def_tests(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::is_target_categorical, &is_target_categorical);
    datasets::bind_member(ns, kBackEnd, shared::is_numerical, &is_numerical);
    datasets::bind_member(ns, kBackEnd, shared::is_categorical_feature, &is_categorical_feature);
    datasets::bind_member(ns, kBackEnd, shared::is_continuous_feature, &is_continuous_feature);
    datasets::bind_member(ns, kBackEnd, shared::is_target_continuous, &is_target_continuous);
    datasets::bind_member(ns, kBackEnd, shared::is_id_feature, &is_id_feature);
    datasets::bind_member(ns, kBackEnd, shared::is_date_feature, &is_date_feature);
    datasets::bind_member(ns, kBackEnd, shared::get_restricted_features, &get_restricted_features);
    ns.method("to_dataframe", Sig().self().returns("pd.DataFrame"), &to_dataframe,
              "Return this dataset as a Pandas Dataframe instance");
}

void def_profiles(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::get_feature_profile, &get_feature_profile);
    datasets::bind_member(ns, kBackEnd, shared::generate_data_profile, &generate_data_profile);
    datasets::bind_member(ns, kBackEnd, shared::histogram, &histogram);
}

// Memos kept per dataset: the segment trees ask for the same segment and
// count many times; an entry never outlives its dataset.
void def_segment_queries(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::memoised_method(ns, "get_segment_data",
                              datasets::member_function(ns, kBackEnd, shared::get_segment_data, &get_segment_data));
    datasets::memoised_method(ns, "filter_count",
                              datasets::member_function(ns, kBackEnd, shared::filter_count, &filter_count));
}

void def_statistics(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::feature_min, &feature_min);
    datasets::bind_member(ns, kBackEnd, shared::feature_max, &feature_max);
    datasets::bind_member(ns, kBackEnd, shared::feature_combined_std, &feature_combined_std);
    datasets::bind_member(ns, kBackEnd, shared::get_feature_categories, &get_feature_categories);
    datasets::bind_member(ns, kBackEnd, shared::all_identical, &all_identical);
    datasets::bind_member(ns, kBackEnd, shared::median, &median);
    datasets::bind_member(ns, kBackEnd, shared::mean, &mean);
    datasets::bind_member(ns, kBackEnd, shared::quantiles, &quantiles);
}

void def_checks(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::check_column_ordering_violations, &check_column_ordering_violations);
    datasets::bind_member(ns, kBackEnd, shared::check_duplicate_row_violations, &check_duplicate_row_violations);
    datasets::bind_member(ns, kBackEnd, shared::check_missing_ids, &check_missing_ids);
    datasets::bind_member(ns, kBackEnd, shared::get_metric_calculation_params, &get_metric_calculation_params);
}

// The module's names, as its imports bind them.
void def_imports(nb::module_ &m) {
    m.attr("math") = imp("math");
    m.attr("uuid") = imp("uuid");
    m.attr("lru_cache") = imp("functools.lru_cache");
    m.attr("Number") = imp("numbers.Number");
    from_import(m, "typing", {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple"});
    m.attr("pd") = imp("pandas");
    m.attr("F") = imp("pyspark.sql.functions");
    from_import(m, "zorq_quorvel.core.datasets.dataprofile", {"DataProfile", "FeatureDataProfile", "FeatureType"});
    from_import(m, "zorq_quorvel.core.datasets", {"AbstractDataset", "DataBackend", "DatasetSegment"});
    from_import(m, "zorq_quorvel.core.datasets.utils", {"ensure_mutual_exclusion"});
    m.attr("SparkSession") = imp("pyspark.sql.SparkSession");
    m.attr("DataFrame") = imp("pyspark.sql.dataframe.DataFrame");
    from_import(m, "pyspark.sql.functions", {"col", "format_string", "lit"});
    m.attr("spark_count") = imp("pyspark.sql.functions.count");
    m.attr("spark_max") = imp("pyspark.sql.functions.max");
    m.attr("spark_min") = imp("pyspark.sql.functions.min");
    m.attr("spark_mean") = imp("pyspark.sql.functions.mean");
    m.attr("spark_std") = imp("pyspark.sql.functions.stddev");
    from_import(m, "pyspark.sql.types",
                {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType",
                 "StringType", "StructType"});
    from_import(m, "zorq_quorvel.spark.datasets.utils", {"computeNumericHistogram"});
}

}  // namespace

ZQ_MODULE(init_spark_datasets_base_spark_dataset, "zorq_quorvel.spark.datasets.base_spark_dataset") {
    m.attr("__doc__") = "Define Abstract Dataset class";
    def_imports(m);

    ClassNs ns(m, "BaseSparkDatasetMixin", "Spark Dataset Mixin");
    def_construction(ns);
    def_identity(ns);
    def_counts(ns);
    def_frames(ns);
    def_roles(ns);
    def_feature_access(ns);
    def_tests(ns);
    def_profiles(ns);
    def_segment_queries(ns);
    def_statistics(ns);
    def_checks(ns);
    base_spark_dataset_mixin.define(m, ns.make());
}
