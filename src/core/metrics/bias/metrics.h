// zorq_quorvel.core.metrics.bias.metrics as C++: the bias metrics.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule bias_metrics_module{"zorq_quorvel.core.metrics.bias.metrics"};
inline ModuleObject equal_opportunity_function{bias_metrics_module, "equal_opportunity"};
inline ModuleObject demographic_parity_function{bias_metrics_module, "demographic_parity"};
inline ModuleObject equal_odds_tpr_function{bias_metrics_module, "equal_odds_tpr"};
inline ModuleObject equal_odds_tnr_function{bias_metrics_module, "equal_odds_tnr"};
// get_proxy_metric_handler(calculation_name, atype) of the bias family
inline ModuleObject bias_handler_lookup{bias_metrics_module, "get_proxy_metric_handler"};

// The refusals of the nearest-neighbour fairness metrics, one wording for
// both back ends: feature columns that hold no numbers (their reprs, joined),
// and rows with a missing value.
[[noreturn]] void raise_non_numeric_features(const char *metric, const nb::list &column_reprs);
[[noreturn]] void raise_missing_feature_values(const char *metric);
// Predictions that hold no numbers (text), named by `what` (a column's repr
// or "pred").
[[noreturn]] void raise_non_numeric_predictions(const char *metric, const std::string &what);

}  // namespace zq::metrics
