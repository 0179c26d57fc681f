// Module zorq_quorvel._spark_executors: the native functions the Spark
// datasets' queries run on the executors (mapInArrow), the drift counts'
// pass, the statistic's walk, the distribution-change sums, the drift
// search's level counts and every row's bins, and the segment searches'
// quantile summaries.
// Spark's Python workers import the module a function is defined in before
// they run it, once per worker: this one sits
// directly under the package, so a worker loads the extension and these
// functions alone, not the Spark datasets' package with the pandas, SciPy
// and PySpark ML modules its metrics import. base_spark_dataset hands the
// same functions out under the same names.
#include "host/host.h"
#include "spark/datasets/distribution_sums_spark_support.h"
#include "spark/datasets/drift_counts_spark_support.h"
#include "spark/datasets/feature_bins_spark_support.h"
#include "spark/datasets/ks_walk_spark_support.h"
#include "spark/datasets/row_bins_spark_support.h"
#include "spark/datasets/segment_search_spark_support.h"

using namespace zq;

ZQ_MODULE(init_spark_executor_functions, "zorq_quorvel._spark_executors") {
    m.attr("__doc__") = "The native functions the Spark datasets' queries run on the executors.";
    spark_ks_walk::register_ks_walk(m);
    spark_drift_counts::register_drift_counts(m);
    spark_distribution_sums::register_distribution_sums(m);
    spark_segment_search::register_level_counts(m);
    spark_feature_bins::register_quantile_summaries(m);
    spark_row_bins::register_row_bins(m);
}
