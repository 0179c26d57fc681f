// zorq_quorvel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline
// as C++: the keyword check that the embeddings drift scan's roads (the
// snapshot method, the pipeline) share.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::embeddings_pipeline {

// Names every further keyword of an embeddings drift scan that
// neither `pipeline_class`'s constructors, its steps' nor any encoding metric
// of the registry reads, each with the nearest name that one reads: in a warning, or in
// a TypeError.
// `refuse`: a TypeError, as the snapshot method refuses them, instead of
// the warning of the pipeline's road.
void name_unused_keywords(const std::string &callee, nb::handle pipeline_class, nb::dict further, bool refuse);

}  // namespace zq::embeddings_pipeline
