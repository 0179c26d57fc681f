// Package zorq_quorvel.core.pipelines: the one import path of the system's
// pipelines, of the steps they are assembled from and of the step
// catalogue's functions. It holds no state of its own: it loads its modules
// in a fixed order and binds their public names. Importing any module of the
// package runs this first; a module that reaches back into the package while
// it loads finds the names bound so far.
#include "host/host.h"

using namespace zq;

namespace {

// Runs first, so a module loaded from here sees only the names bound by the calls above its own.
// While debias_pipeline loads, for example, the package already has DataPipeline but not
// GEPipeline, and none of the names that bind_steps adds. Moving a call changes what later modules
// can take from the package during their own load. A new pipeline needs its name here and in the
// set_all list below.
void bind_pipelines(nb::module_ &m) {
    from_import(m, "zorq_quorvel.core.pipelines.data_pipeline", {"DataPipeline"});
    // EvaluateSourcesBiasStep is bound here and not in bind_steps because debias_pipeline is the
    // module that provides it, not the steps module.
    from_import(m, "zorq_quorvel.core.pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});
    from_import(m, "zorq_quorvel.core.pipelines.ge_pipeline", {"GEPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_pipeline",
                {"IdentifyBiasSources", "IdentifyDemographicLeakagePipeline", "IdentifyLeakagePipeline",
                 "IdentifyTargetLeakagePipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_pipeline_auto",
                {"IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_metric_issues_pipeline",
                {"AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_drift_pipeline",
                {"IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_concept_drift_pipeline", {"IdentifyConceptDriftPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_rca_drift_pipeline",
                {"IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_metric_issues_rca_pipeline",
                {"IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"});
    from_import(m, "zorq_quorvel.core.pipelines.identify_rca_concept_drift_pipeline", {"IdentifyConceptDriftIssuesRCA"});
    from_import(m, "zorq_quorvel.core.pipelines.repair_pipeline", {"RepairResamplePipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.evaluate_debias_pipeline", {"EvaluateDebiasPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.eda_pipeline", {"BiasEDAPipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.infer_protected_pipeline", {"InferProtectedDataPipeline"});
    // The module has the same name as the subpackage that holds it, so the path repeats the name.
    // Python imports the outer data_issues_pipeline package before the inner module.
    from_import(m, "zorq_quorvel.core.pipelines.data_issues_pipeline.data_issues_pipeline",
                {"IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"});
}

// Runs after every call in bind_pipelines, so a module loaded there that needs a step or the
// Pipeline class while loading has to import it from its defining module, as the package does not
// have the name yet.
void bind_steps(nb::module_ &m) {
    // The list mixes step classes with three plain functions: make_binned_dataset,
    // make_repaired_dataset and resample_group.
    from_import(m, "zorq_quorvel.core.pipelines.steps",
                {"BinningStep", "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep",
                 "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "DemographicLeakageStep", "FitModelStep",
                 "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "make_binned_dataset",
                 "make_repaired_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
                 "RankBiasedSegmentsStep", "resample_group", "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep",
                 "ResampleUnbiasedSegmentsStep", "TargetLeakageStep"});
    // TimeseriesPipeline is bound in this later group, apart from the other pipelines, so it is
    // missing from the package until the steps are bound.
    from_import(m, "zorq_quorvel.core.pipelines.identify_timeseries_pipeline", {"TimeseriesPipeline"});
    // These two names come last, so finding Pipeline on the package means that all the other names
    // are bound too.
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"PipelineState", "Pipeline"});
}

}  // namespace

ZQ_PACKAGE(init_core_pipelines, "zorq_quorvel.core.pipelines") {
    bind_pipelines(m);
    bind_steps(m);
    // The list must match what the two functions above bind: 26 names from bind_pipelines and 25
    // from bind_steps give the 51 here. A star import raises AttributeError for a listed name that
    // is not bound, and silently leaves out a bound name that is not listed, though that one can
    // still be imported explicitly.
    set_all(m, {"AccuracyMetricsScanPipeline", "BiasEDAPipeline", "BiasMetricsScanPipeline", "BinningStep",
                "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep", "DataPipeline",
                "DataPipelineKPIsStep", "DebiasPipeline", "DebiasPipelineKPIsStep", "DemographicLeakageStep",
                "EvaluateDebiasPipeline", "EvaluateSourcesBiasStep", "FitModelStep", "FitRepairedModelStep",
                "FitSegmentStep", "GEPipeline", "GetGroupLabelStep", "IdentifyAccuracyMetricIssuesRCA",
                "IdentifyBiasMetricIssuesRCA", "IdentifyBiasSources", "IdentifyBiasSourcesAuto",
                "IdentifyConceptDriftIssuesRCA", "IdentifyConceptDriftPipeline", "IdentifyDataIssuesPipeline",
                "IdentifyDemographicLeakagePipeline", "IdentifyFeatureDriftIssuesRCA", "IdentifyFeatureDriftPipeline",
                "IdentifyFeatureLeakPipelineAuto", "IdentifyLeakagePipeline", "IdentifySoloDatasetIssuesPipeline",
                "IdentifyTargetDriftIssuesRCA", "IdentifyTargetDriftPipeline", "IdentifyTargetLeakagePipeline",
                "InferProtectedDataPipeline", "make_binned_dataset", "make_repaired_dataset", "NearestNeighborsStep",
                "ProfilerStep", "ProtectedStatsStep", "RankBiasedSegmentsStep", "RepairResamplePipeline",
                "resample_group", "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep",
                "ResampleUnbiasedSegmentsStep", "TargetLeakageStep", "TimeseriesPipeline", "PipelineState", "Pipeline"});
}
