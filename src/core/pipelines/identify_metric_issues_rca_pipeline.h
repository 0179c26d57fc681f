// zorq_quorvel.core.pipelines.identify_metric_issues_rca_pipeline as C++: the
// metric segment steps its pipelines are made of.
#pragma once

#include "host/host.h"

namespace zq::metric_rca {

inline constexpr PackageModule metric_rca_module{"zorq_quorvel.core.pipelines.identify_metric_issues_rca_pipeline"};
// AbstractMetricsSegmentsStep: the step every metric family derives from
inline ModuleObject abstract_metrics_step_class{metric_rca_module, "AbstractMetricsSegmentsStep"};
// AbstractMetricsSegmentsStep.__init__, which its subclasses call with the keywords they pass on
inline ClassMember abstract_metrics_step_init{abstract_metrics_step_class};
// AccuracyMetricsSegmentsStep: the accuracy metrics' step
inline ModuleObject accuracy_metrics_step_class{metric_rca_module, "AccuracyMetricsSegmentsStep"};
// BiasMetricsSegmentsStep: the bias metrics' step
inline ModuleObject bias_metrics_step_class{metric_rca_module, "BiasMetricsSegmentsStep"};

}  // namespace zq::metric_rca
