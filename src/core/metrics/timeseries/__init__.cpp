// Package zorq_quorvel.core.metrics.timeseries: the time-series metric family.
#include "host/host.h"

#include <initializer_list>

using namespace zq;

namespace {

// What the package re-exports from its metrics module, and its __all__.
const std::initializer_list<const char *> PUBLIC_NAMES = {
    "TIMESERIES_METRICS_REGISTRY", "proxy_timeseries_metric", "timeseries_metric", "TimeseriesMetric",
    "get_proxy_metric_handler", "register_timeseries_metric", "reset_metric_registry",
    "regularity_stl_decomposition_profile", "regularity_acf_pacf_analysis_profile",
    "regularity_statistical_distribution_profile", "regularity_stationarity_checks_profile",
    "anomalies_value_consistency_profile", "anomalies_statistical_drift_profile",
    "rca_residual_diagnostics_profile", "rca_model_overfitting_check_profile",
    "rca_seasonality_strength_check_profile"};

}  // namespace

// Importing this package runs the metrics module, whose names are then copied here. Both calls
// read the one list, so what is importable and what a star import gives stay the same. A profile
// added to the metrics module is not reachable from the package until its name is in that list.
ZQ_PACKAGE(init_core_metrics_timeseries, "zorq_quorvel.core.metrics.timeseries") {
    from_import(m, "zorq_quorvel.core.metrics.timeseries.metrics", PUBLIC_NAMES);
    set_all(m, PUBLIC_NAMES);
}
