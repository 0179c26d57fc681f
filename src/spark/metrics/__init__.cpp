// Package zorq_quorvel.spark.metrics: the Spark implementations of the core
// metrics register here; none is defined yet.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_spark_metrics, "zorq_quorvel.spark.metrics") { m.attr("__doc__") = nb::none(); }
