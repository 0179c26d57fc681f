// Package zorq_quorvel.core.pipelines.steps: the steps the bias pipelines are
// made of; users subclass them or put them into pipelines of their own.
#include "host/host.h"

using namespace zq;

// Fills the package namespace by importing step classes, and the few helper functions beside them,
// from the submodules, then lists the public names. Every name imported here also appears in that
// list, so a new step needs an entry in both places. The imports run while the package loads, so a
// module they pull in cannot yet count on finding these names here.
ZQ_PACKAGE(init_core_pipelines_steps, "zorq_quorvel.core.pipelines.steps") {
    from_import(m, "zorq_quorvel.core.pipelines.steps.fit_model", {"FitModelStep", "FitRepairedModelStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.rank_biased_segments", {"RankBiasedSegmentsStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.profiler", {"ProfilerStep"});
    // Loading this submodule also loads core.pipelines.step, which in turn imports Pipeline; a
    // load-time import of this package from that chain would meet it half filled.
    from_import(m, "zorq_quorvel.core.pipelines.steps.binning", {"BinningStep", "make_binned_dataset"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.nearest_neighbors", {"NearestNeighborsStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.resampling",
                {"resample_group", "make_repaired_dataset", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
                 "ResampleCustomSegmentsStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.metrics_steps",
                {"CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.protected_stats", {"ProtectedStatsStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.calculate_metrics", {"CalculateMetricsStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.kpis", {"DataPipelineKPIsStep", "DebiasPipelineKPIsStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.leakage", {"TargetLeakageStep", "DemographicLeakageStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.group_labels", {"GetGroupLabelStep", "generate_cluster_labels"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.fit_segment", {"FitSegmentStep"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.tree_labels", {"GetTreeSegmentLabelStep"});
    // The order differs from the imports and carries no meaning, but the spelling must match: a
    // listed name that the package lacks makes a star import fail.
    set_all(m, {"ProtectedStatsStep", "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep", "resample_group", "make_repaired_dataset", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
                "ResampleCustomSegmentsStep", "FitModelStep", "FitRepairedModelStep", "RankBiasedSegmentsStep", "ProfilerStep", "BinningStep",
                "make_binned_dataset", "NearestNeighborsStep", "CalculateMetricsStep", "DataPipelineKPIsStep",
                "DebiasPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep", "GetGroupLabelStep",
                "generate_cluster_labels", "FitSegmentStep", "GetTreeSegmentLabelStep"});
}
