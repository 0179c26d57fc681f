// zorq_quorvel.core.pipelines.pipeline_steps.utils as C++: the reporting of a
// grown tree's segments on its pipeline.
#pragma once

#include "host/host.h"

namespace zq::segment_reports {

// update_segments(...): every label of `segment_masks` as a Segment of the
// pipeline, every critical one also as an Issue, counted on the aggregate
// (when not None). `feature`, `metric` and `measure` may be None.
void update_segments(nb::handle segment_masks, nb::handle segment_business_rules, nb::handle all_segments,
                     nb::handle critical_segments, nb::handle pipeline, nb::handle issue_name,
                     nb::handle threshold_interval, nb::handle feature, nb::handle metric, nb::handle measure,
                     nb::handle issue_aggregate);

}  // namespace zq::segment_reports
