// Package zorq_quorvel.spark: the Spark back end. Importing it registers the
// Spark calculations in the core registries, so the drift measures and
// metrics work unchanged on Spark data frames (each registration is made for
// both data-frame classes, since the registries match the exact type).
#include "core/calculation_handlers.h"
#include "host/host.h"
#include "spark/calculation_handlers.h"
#include "spark/metrics/metrics_package_support.h"

using namespace zq;

namespace {

void def_frame_types(nb::module_ &m) {
    // an interpreter without PySpark's classic frames fails here, before
    // anything is registered
    m.attr("SparkClassicDataFrame") = imp("pyspark.sql.classic.dataframe.DataFrame");
    m.attr("SparkDataFrame") = imp("pyspark.sql.dataframe.DataFrame");
}

void def_registrations(nb::module_ &m) {
    from_import(m, calculation::calculation_handlers_module.get(), {"register_histogram_handler"});
    from_import(m, spark::spark_calculation_handlers_module.get(), {"spark_histogram_handler"});
    // the metrics package registers the Spark metrics on import; the package
    // keeps the module object under the name `_`
    m.attr("_") = spark::spark_metrics_package.get();
    nb::object handler = spark::spark_histogram_handler_function.get();
    calculation::register_histogram(m.attr("SparkDataFrame"), handler);
    calculation::register_histogram(m.attr("SparkClassicDataFrame"), handler);
}

// Spark starts its Python workers with PYSPARK_PYTHON, or with "python3"
// from PATH when it is unset: often another interpreter than the caller's,
// and the first task then fails on the version mismatch. A session made
// after this import runs its workers on the caller's own interpreter, unless
// the caller chose one.
void def_worker_interpreter() {
    nb::object environ = imp("os.environ");
    environ.attr("setdefault")("PYSPARK_PYTHON", imp("sys.executable"));
}

}  // namespace

ZQ_PACKAGE(init_spark, "zorq_quorvel.spark") {
    def_frame_types(m);
    def_worker_interpreter();
    def_registrations(m);
}
