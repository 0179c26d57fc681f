// zorq_quorvel.core.pipelines.identify_rca_drift_pipeline as C++: the drift
// segment steps its pipelines are made of.
#pragma once

#include "host/host.h"

namespace zq::drift_rca {

inline constexpr PackageModule drift_rca_module{"zorq_quorvel.core.pipelines.identify_rca_drift_pipeline"};
// RCATargetDriftSegmentsStep: the target's drift step
inline ModuleObject target_drift_step_class{drift_rca_module, "RCATargetDriftSegmentsStep"};
// RCAFeatureDriftSegmentsStep: the features' drift step
inline ModuleObject feature_drift_step_class{drift_rca_module, "RCAFeatureDriftSegmentsStep"};

}  // namespace zq::drift_rca
