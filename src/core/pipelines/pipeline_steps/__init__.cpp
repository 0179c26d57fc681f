// Package zorq_quorvel.core.pipelines.pipeline_steps: steps and helpers that
// the analysis pipelines share; it exports the custom-measure leakage steps.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_pipelines_pipeline_steps, "zorq_quorvel.core.pipelines.pipeline_steps") {
    from_import(m, "zorq_quorvel.core.pipelines.pipeline_steps.leakage_steps",
                {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"});
    set_all(m, {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"});
}
