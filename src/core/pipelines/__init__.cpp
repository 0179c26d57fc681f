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
    // the drift and metric scan pipelines, built and run by users
    from_import(m, "zorq_quorvel.core.pipelines.identify_metric_issues_pipeline",
                {"AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_drift_pipeline",
                {"IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_concept_drift_pipeline", {"IdentifyConceptDriftPipeline"});
    // the bias pipelines and the steps they are made of
    from_import(m, "zorq_quorvel.core.pipelines.steps",
                {"CalculateMetricsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "TargetLeakageStep",
                 "DemographicLeakageStep", "GetGroupLabelStep", "FitSegmentStep"});
    from_import(m, "zorq_quorvel.core.pipelines.data_pipeline", {"DataPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.debias_pipeline", {"DebiasPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.evaluate_debias_pipeline", {"EvaluateSourcesBiasStep", "EvaluateDebiasPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.repair_pipeline", {"RepairResamplePipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.eda_pipeline", {"BiasEDAPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.infer_protected_pipeline", {"InferProtectedDataPipeline"});
    // the root-cause analysis pipelines
    from_import(m, "zorq_quorvel.core.pipelines.identify_metric_issues_rca_pipeline",
                {"IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_rca_drift_pipeline",
                {"IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_rca_concept_drift_pipeline", {"IdentifyConceptDriftIssuesRCA"});
    set_all(m, {"BinningStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep", "FitModelStep",
                "FitRepairedModelStep", "IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA",
                "IdentifyConceptDriftIssuesRCA", "IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA",
                "make_binned_dataset", "make_repaired_dataset", "NearestNeighborsStep", "ProfilerStep",
                "ProtectedStatsStep", "RankBiasedSegmentsStep", "resample_group", "ResampleBiasedSegmentsStep",
                "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep"});
    // the data-issue, expectation and fingerprint pipelines with their steps
    from_import(m, "zorq_quorvel.core.pipelines.data_issues_pipeline",
                {"TestDataOrderingIssues", "TestMissingIDIssues", "TestDataDuplicationIssues", "TestDataIssuesStep",
                 "IdentifySoloDatasetIssuesPipeline", "IdentifyDataIssuesPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.ge_pipeline", {"GEPipeline", "GEStep"});
    from_import(m, "zorq_quorvel.core.pipelines.fingerprint", {"FingerprintPipeline", "FingerprintStep"});
}
