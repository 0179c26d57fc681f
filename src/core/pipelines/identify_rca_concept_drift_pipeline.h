// zorq_quorvel.core.pipelines.identify_rca_concept_drift_pipeline as C++: the
// concept-drift segment step its pipeline runs.
#pragma once

#include "host/host.h"

namespace zq::concept_drift_rca {

inline constexpr PackageModule concept_drift_rca_module{"zorq_quorvel.core.pipelines.identify_rca_concept_drift_pipeline"};
// RCAConceptDriftSegmentsStep: the one step of the concept-drift pipeline
inline ModuleObject concept_drift_step_class{concept_drift_rca_module, "RCAConceptDriftSegmentsStep"};

}  // namespace zq::concept_drift_rca
