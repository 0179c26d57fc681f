// Package zorq_quorvel.core.pipelines.pipeline_steps: steps whose measures
// users choose, for pipelines they assemble themselves.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_pipelines_pipeline_steps, "zorq_quorvel.core.pipelines.pipeline_steps") {
    from_import(m, "zorq_quorvel.core.pipelines.pipeline_steps.leakage_steps",
                {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"});
    set_all(m, {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"});
}
