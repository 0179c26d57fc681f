// zorq_quorvel.core.pipelines.data_pipeline as C++: the baseline pipeline of
// a bias investigation.
#pragma once

#include "host/host.h"

namespace zq::pipelines {

inline constexpr PackageModule data_pipeline_module{"zorq_quorvel.core.pipelines.data_pipeline"};
inline ModuleObject data_pipeline_class{data_pipeline_module, "DataPipeline"};
// DataPipeline.__init__, which its subclasses call with the keywords they pass on
inline ClassMember data_pipeline_init{data_pipeline_class};

// DataPipeline.init_steps: fit on training, measure on validation, the
// indicators and the binning (none when the pipeline was given steps).
void init_data_steps(nb::handle self);

}  // namespace zq::pipelines
