// Package zorq_quorvel.core.metrics.bias: the bias metric family.
#include "host/host.h"

using namespace zq;

// The same eleven names are imported and then listed. NUMBER_OF_NEAREST_NEIGHBORS is not among
// them: it is read from the metrics module at each call, so a new value must be set there, not on
// this package.
ZQ_PACKAGE(init_core_metrics_bias, "zorq_quorvel.core.metrics.bias") {
    from_import(m, "zorq_quorvel.core.metrics.bias.metrics",
                {"BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity", "equal_odds_tnr",
                 "equal_odds_tpr", "equal_opportunity", "individual_fairness", "individual_fairness_cf",
                 "proxy_bias_metric", "reset_bias_metric_registry"});
    set_all(m, {"BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity", "equal_odds_tnr",
                "equal_odds_tpr", "equal_opportunity", "individual_fairness", "individual_fairness_cf",
                "proxy_bias_metric", "reset_bias_metric_registry"});
}
