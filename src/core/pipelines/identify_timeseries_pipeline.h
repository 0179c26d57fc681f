// zorq_quorvel.core.pipelines.identify_timeseries_pipeline as C++: the checks
// that the time-series scan's roads (the snapshot method, the pipeline) share.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::timeseries_pipeline {

// Names every further keyword of a time-series scan that
// neither `pipeline_class`'s constructors nor any metric of the registry
// reads, each with the nearest name that one reads: in a warning, or in
// a TypeError.
// `refuse`: a TypeError, as the snapshot method refuses them, instead of
// the warning of the pipeline's road.
void name_unused_keywords(const std::string &callee, nb::handle pipeline_class, nb::dict further, bool refuse);

// Refuses a threshold lookup (metric -> sub-metric -> interval) that names a
// metric the registry lacks, or a sub-metric that a built-in profile does not
// report: that bound would be dropped unseen. None and an empty map (the
// defaults) pass.
void require_known_lookup(nb::handle threshold_lookup);

}  // namespace zq::timeseries_pipeline
