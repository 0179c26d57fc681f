// zorq_quorvel.core.pipelines.steps.kpis as C++: the data and debias pipelines' KPI steps.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule kpis_module{"zorq_quorvel.core.pipelines.steps.kpis"};
inline ModuleObject data_pipeline_kpis_step_class{kpis_module, "DataPipelineKPIsStep"};
inline ModuleObject debias_pipeline_kpis_step_class{kpis_module, "DebiasPipelineKPIsStep"};

}  // namespace zq::steps
