// zorq_quorvel.core.pipelines.pipeline as C++: the pipeline class and its states.
#pragma once

#include "host/host.h"

namespace zq::pipelines {

inline constexpr PackageModule pipeline_module{"zorq_quorvel.core.pipelines.pipeline"};
inline ModuleObject pipeline_class{pipeline_module, "Pipeline"};
// Pipeline.__init__, which its subclasses call with the keywords they pass on
inline ClassMember pipeline_init{pipeline_class};
// Pipeline.run: the body a subclass's own run calls for the base class's run
// (it calls self's init_steps, which a subclass may override, by attribute).
void run_pipeline(nb::handle self);
inline ModuleObject pipeline_state_enum{pipeline_module, "PipelineState"};

}  // namespace zq::pipelines
