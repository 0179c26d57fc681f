"""The pipelines package: one import path, its names the modules' own
objects, and its top level run before any of its modules."""
import importlib
import subprocess
import sys

import zorq_quorvel.core.pipelines as package

MODULES = {
    "data_pipeline": ["DataPipeline"],
    "debias_pipeline": ["DebiasPipeline", "EvaluateSourcesBiasStep"],
    "ge_pipeline": ["GEPipeline"],
    "identify_pipeline": ["IdentifyBiasSources", "IdentifyDemographicLeakagePipeline", "IdentifyLeakagePipeline",
                          "IdentifyTargetLeakagePipeline"],
    "identify_pipeline_auto": ["IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"],
    "identify_metric_issues_pipeline": ["AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"],
    "identify_drift_pipeline": ["IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"],
    "identify_concept_drift_pipeline": ["IdentifyConceptDriftPipeline"],
    "identify_rca_drift_pipeline": ["IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"],
    "identify_metric_issues_rca_pipeline": ["IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"],
    "identify_rca_concept_drift_pipeline": ["IdentifyConceptDriftIssuesRCA"],
    "repair_pipeline": ["RepairResamplePipeline"],
    "evaluate_debias_pipeline": ["EvaluateDebiasPipeline"],
    "eda_pipeline": ["BiasEDAPipeline"],
    "infer_protected_pipeline": ["InferProtectedDataPipeline"],
    "data_issues_pipeline.data_issues_pipeline": ["IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"],
    "steps": ["BinningStep", "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep",
              "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "DemographicLeakageStep", "FitModelStep",
              "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "make_binned_dataset",
              "make_repaired_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
              "RankBiasedSegmentsStep", "resample_group", "ResampleBiasedSegmentsStep",
              "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "TargetLeakageStep"],
    "identify_timeseries_pipeline": ["TimeseriesPipeline"],
    "pipeline": ["PipelineState", "Pipeline"],
}


def test_every_name_is_its_modules_own_object():
    for module_name, names in MODULES.items():
        module = importlib.import_module(f"zorq_quorvel.core.pipelines.{module_name}")
        for name in names:
            assert getattr(package, name) is getattr(module, name), name


def test_source_bias_step_is_defined_in_the_debias_module():
    from zorq_quorvel.core.pipelines.debias_pipeline import EvaluateSourcesBiasStep
    from zorq_quorvel.core.pipelines.evaluate_debias_pipeline import EvaluateSourcesBiasStep as named_there

    assert EvaluateSourcesBiasStep.__module__ == "zorq_quorvel.core.pipelines.debias_pipeline"
    assert named_there is EvaluateSourcesBiasStep


def test_all_lists_the_names_once_in_order():
    names = [name for names in MODULES.values() for name in names]
    assert len(package.__all__) == len(set(package.__all__)) == 51 and set(package.__all__) == set(names)
    assert package.__all__[-2:] == ["PipelineState", "Pipeline"]
    assert package.__all__[:-2] == sorted(package.__all__[:-2], key=str.lower)
    namespace = {}
    exec("from zorq_quorvel.core.pipelines import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(package.__all__)
    assert not hasattr(package, "Step") and not hasattr(package, "GEStep")


def test_importing_one_module_runs_the_package_first():
    code = ("import sys\n"
            "import zorq_quorvel.core.pipelines.pipeline\n"
            "loaded = [name for name in ('identify_pipeline_auto', 'data_issues_pipeline.data_issues_pipeline',\n"
            "          'identify_timeseries_pipeline', 'debias_pipeline') if 'zorq_quorvel.core.pipelines.' + name\n"
            "          in sys.modules]\n"
            "import zorq_quorvel.core.pipelines as package\n"
            "print(len(loaded), len(package.__all__))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["4", "51"]
