// zorq_quorvel.core.metrics.distribution_change.metrics as C++: the record and
// the built-in distribution-change metrics, which a scan may compute from the
// datasets' aggregates instead of calling them.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule distribution_change_metrics_module{
    "zorq_quorvel.core.metrics.distribution_change.metrics"};
inline ModuleObject distribution_change_record{distribution_change_metrics_module, "DistributionChangeMetric"};
inline ModuleObject compare_skew_function{distribution_change_metrics_module, "compare_skew"};
inline ModuleObject compare_kurtosis_function{distribution_change_metrics_module, "compare_kurtosis"};
inline ModuleObject levenes_test_function{distribution_change_metrics_module, "levenes_test"};
inline ModuleObject anderson_darling_function{distribution_change_metrics_module, "anderson_darling"};

}  // namespace zq::metrics
