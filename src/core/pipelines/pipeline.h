// zorq_quorvel.core.pipelines.pipeline as C++: the pipeline class and its states.
#pragma once

#include "host/host.h"

namespace zq::pipelines {

inline constexpr PackageModule pipeline_module{"zorq_quorvel.core.pipelines.pipeline"};
inline ModuleObject pipeline_class{pipeline_module, "Pipeline"};
inline ModuleObject pipeline_state_enum{pipeline_module, "PipelineState"};

// The further keywords a pipeline hands to the measures it holds rather than
// to the base constructor: named in one warning, with the nearest known
// name, unless one of those measures reads them (the names of the pipeline's
// own constructor are offered as the nearest too). Nothing when a measure
// shows no signature or the keywords are our own code's.
void warn_keywords_no_measure_reads(nb::handle self, nb::dict further);

}  // namespace zq::pipelines
