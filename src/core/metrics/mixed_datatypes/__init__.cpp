// Package zorq_quorvel.core.metrics.mixed_datatypes: the mixed-data-type checks.
#include "host/host.h"

using namespace zq;

// Of the nine built-in checks only the date ones are re-exported here; the others are reached
// through the metrics module or its registry.
ZQ_PACKAGE(init_core_metrics_mixed_datatypes, "zorq_quorvel.core.metrics.mixed_datatypes") {
    from_import(m, "zorq_quorvel.core.metrics.mixed_datatypes.metrics",
                {"MIXED_DATATYPES_METRICS_REGISTRY", "MixedDatatypesMetric", "proxy_mixed_datatypes_metric",
                 "get_proxy_metric_handler", "with_handler", "register_mixed_datatypes_metric",
                 "mixed_datatypes_metric", "reset_metric_registry", "proportion_of_invalid_dates",
                 "count_date_string_formats"});
    // Has to list the same ten names as the import above: a listed name that is not bound makes a
    // star import of the package fail.
    set_all(m, {"MIXED_DATATYPES_METRICS_REGISTRY", "MixedDatatypesMetric", "proxy_mixed_datatypes_metric",
                "get_proxy_metric_handler", "with_handler", "register_mixed_datatypes_metric", "mixed_datatypes_metric",
                "reset_metric_registry", "proportion_of_invalid_dates", "count_date_string_formats"});
}
