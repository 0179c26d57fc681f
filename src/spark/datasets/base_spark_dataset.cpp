// Module zorq_quorvel.spark.datasets.base_spark_dataset: BaseSparkDatasetMixin,
// the Spark answers to the tabular dataset interface. A concrete Spark dataset
// lists it before its dataset kind, so its members are found first. It holds
// up to three Spark frames (training, validation, test) of one schema, their
// union, and the role of every column as the caller gave it.
#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_interface_support.h"
#include "core/datasets/dataset_arguments_support.h"
#include "core/datasets/properties_and_memos_support.h"
#include "core/datasets/tabular_members_support.h"
#include "spark/datasets/aggregate_primitives_spark_support.h"
#include "spark/datasets/associations_spark_support.h"
#include "spark/datasets/category_gaps_spark_support.h"
#include "spark/datasets/counted_values_spark_support.h"
#include "spark/datasets/order_statistics_spark_support.h"
#include "spark/datasets/segment_search_spark_support.h"
#include "spark/datasets/class_count_search_spark_support.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/frame_queries_support.h"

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

// The row count of the frame `frame_field`, computed once and kept on the
// dataset.
auto row_count_getter(const char *frame_field) {
    return [frame_field](nb::handle self) { return cached_row_count(self, frame_field); };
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

// The Spark bodies of the members every tabular dataset mixin binds: those
// named as the members, then the Spark dataset's own.
datasets::TabularMembers spark_members() {
    datasets::TabularMembers members;
    ZQ_TABULAR_MEMBERS_NAMED_ALIKE(ZQ_BODY_OF_ITS_NAME, members)
    members.id = &identifier;
    members.name = &dataset_name;
    static const char *const frames[4] = {"_all_data", "_training_data", "_validation_data", "_testing_data"};
    datasets::fill_by_frame(members, frames, &row_count_getter, &target_getter, &prediction_getter);
    datasets::fill_frames_by_role(members, frames, {"_non_id_date_features", "_id_features", "_date_features"},
                                  &columns_getter);
    // memos kept per dataset: the segment trees ask for the same segment and
    // count many times; an entry never outlives its dataset
    members.get_segment_data = &get_segment_data;
    members.filter_count = &filter_count;
    members.place_memoised = &datasets::memoised_method;
    members.get_metric_calculation_params = &datasets::row_filter_by_either_name<&get_metric_calculation_params>;
    return members;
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
    // rows per split that a scan working in the driver brings over (read at each scan)
    m.attr("DRIVER_ROW_LIMIT") = nb::int_(kDriverRowLimit);
    // the native functions the Kolmogorov-Smirnov walk, the drift scans'
    // counts, the distribution-change sums and the drift search's level
    // counts run on the executors, defined in a module of their own that a
    // Python worker imports cheaply
    from_import(m, "zorq_quorvel._spark_executors",
                {"_ks_cells", "_ks_walked", "_drift_counts", "_drift_counts_merged", "_drift_counts_walked", "_distribution_cells",
                 "_distribution_summed", "_distribution_buckets", "_level_cells", "_summed_cells"});
    // the aggregates the scans ask of a Spark dataset
    primitives::Backend aggregates = spark_aggregates::spark_backend();
    spark_aggregates::add_counted_values_entry(m, aggregates);
    spark_aggregates::add_category_gaps_entry(aggregates);
    spark_aggregates::add_associations_entry(aggregates);
    primitives::register_backend(datasets::data_backend_enum.get().attr("SPARK"), aggregates);
    // the distinct values per column the counted values hand to the driver
    // (read at each call; a column holding more is tallied on the executors)
    m.attr("COUNTED_VALUE_LIMIT") = nb::int_(100000);
    // the rows of the Kolmogorov-Smirnov statistic's candidate buckets that
    // the drift scans read again and walk as they are where no value was
    // sent on with the counts (read at each call); above it the buckets are
    // cut into sub-buckets first
    m.attr("KS_WALKED_ROW_LIMIT") = nb::int_(int64_t(1) << 25);
    // whether the drift counts' pass sends the statistic's values on to the
    // tasks that merge the counts, which walk them there (read at each
    // call), so the statistic reads no row again
    m.attr("KS_VALUES_WITH_COUNTS") = nb::bool_(true);
    // the most rows of one pair whose values the leakage scans' rank counts
    // order in one task (read at each call; a pair of more is cut into
    // buckets of its values in their order)
    m.attr("RANK_BUCKET_ROWS") = nb::int_(1000000);
    spark_segment_search::register_spark_segment_search(m);
    spark_class_counts::register_spark_class_count_search();
    // the accuracy of Spark's percentile_approx for median and quantiles (read
    // at each call); None asks Spark for the exact value
    m.attr("MEDIAN_ACCURACY") = nb::int_(10000);
    m.attr("QUANTILES_ACCURACY") = nb::int_(1000000);
    // the accuracy and reach (in rank errors) of the approximate quantiles
    // that bracket the exact order statistics of the concept-drift bins (read
    // at each call; a session's zorq_quorvel.orderStatisticAccuracy and
    // zorq_quorvel.orderStatisticReach override them)
    m.attr(spark_order_statistics::kAccuracyModuleSetting) = nb::int_(spark_order_statistics::kDefaultAccuracy);
    m.attr(spark_order_statistics::kReachModuleSetting) = nb::int_(spark_order_statistics::kDefaultReach);

    ClassNs ns(m, "BaseSparkDatasetMixin", "Spark Dataset Mixin");
    def_construction(ns);
    datasets::bind_tabular_members(ns, kBackEnd, spark_members());
    base_spark_dataset_mixin.define(m, ns.make());
}
