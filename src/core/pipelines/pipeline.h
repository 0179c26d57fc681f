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

// The pipeline's collectors of what its steps find, the bodies of its methods
// of the same names: an issue (kept up to the pipeline's issue storage
// limit), a data issue, an issue aggregate, a segment (the first stored one
// of the same business rule takes its tags; the stored segment's name) and a
// tag.
void add_issue(nb::handle pipeline, nb::handle issue);
void add_dataissue(nb::handle pipeline, nb::handle issue);
void add_aggregate_issue(nb::handle pipeline, nb::handle aggregate);
nb::object add_segment(nb::handle pipeline, nb::handle segment);
void add_tag(nb::handle pipeline, nb::handle tag);
inline void add_tag(nb::handle pipeline, const char *tag) { add_tag(pipeline, nb::str(tag)); }

// The further keywords a pipeline hands to the measures it holds rather than
// to the base constructor: named in one warning, with the nearest known
// name, unless one of those measures reads them (the names of the pipeline's
// own constructor are offered as the nearest too). Nothing when a measure
// shows no signature or the keywords are our own code's.
void warn_keywords_no_measure_reads(nb::handle self, nb::dict further);

}  // namespace zq::pipelines
