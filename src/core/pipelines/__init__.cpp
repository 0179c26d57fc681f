// Package zorq_quorvel.core.pipelines: the pipeline framework and the
// pipelines built on it.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_pipelines, "zorq_quorvel.core.pipelines") {
    // the step catalogue, exported for users who assemble their own pipelines
    from_import(m, "zorq_quorvel.core.pipelines.steps",
                {"FitModelStep", "FitRepairedModelStep", "RankBiasedSegmentsStep", "ProfilerStep", "BinningStep",
                 "make_binned_dataset", "NearestNeighborsStep", "resample_group", "make_repaired_dataset",
                 "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep", "CalculateRepairedMetricsStep",
                 "CalculatePipelineChangeStatsStep", "ProtectedStatsStep"});
    // the data-issue, expectation and fingerprint pipelines with their steps
    from_import(m, "zorq_quorvel.core.pipelines.data_issues_pipeline",
                {"TestDataOrderingIssues", "TestMissingIDIssues", "TestDataDuplicationIssues", "TestDataIssuesStep",
                 "IdentifySoloDatasetIssuesPipeline", "IdentifyDataIssuesPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.ge_pipeline", {"GEPipeline", "GEStep"});
    from_import(m, "zorq_quorvel.core.pipelines.fingerprint", {"FingerprintPipeline", "FingerprintStep"});
}
