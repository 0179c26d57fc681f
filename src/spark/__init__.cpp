// Package zorq_quorvel.spark: the Spark back end. Importing it registers the
// Spark calculations in the core registries, so the drift measures and
// metrics work unchanged on Spark data frames (each registration is made for
// both data-frame classes, since the registries match the exact type).
#include "host/host.h"

using namespace zq;

namespace {

void def_frame_types(nb::module_ &m) {
    // an interpreter without PySpark's classic frames fails here, before
    // anything is registered
    m.attr("SparkClassicDataFrame") = imp("pyspark.sql.classic.dataframe.DataFrame");
    m.attr("SparkDataFrame") = imp("pyspark.sql.dataframe.DataFrame");
}

void def_registrations(nb::module_ &m) {
    from_import(m, "zorq_quorvel.core.calculation_handlers", {"register_histogram_handler"});
    from_import(m, "zorq_quorvel.spark.calculation_handlers", {"spark_histogram_handler"});
    // the metrics package registers the Spark metrics on import; the package
    // keeps the module object under the name `_`
    m.attr("_") = import_module("zorq_quorvel.spark.metrics");
    nb::object register_handler = m.attr("register_histogram_handler");
    register_handler(m.attr("SparkDataFrame"), m.attr("spark_histogram_handler"));
    register_handler(m.attr("SparkClassicDataFrame"), m.attr("spark_histogram_handler"));
}

}  // namespace

ZQ_PACKAGE(init_spark, "zorq_quorvel.spark") {
    def_frame_types(m);
    def_registrations(m);
}
