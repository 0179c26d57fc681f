"""Every scan of a snapshot of Spark datasets, and every pipeline given those
datasets directly, against the same scan or pipeline over the pandas twin
(the same rows in pandas datasets and a PrecalculatedModel): they give the
same issues, and the scans that have no Spark road refuse a Spark dataset in
their own words. The session's executors are processes of
their own, so what they run is pickled and shipped as on a cluster."""
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.measures import kl_divergence, psi
from zorq_quorvel.core.models import PrecalculatedModel
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import snapshot_scans
from zorq_quorvel.spark.datasets import BiasSparkDataset
from zorq_quorvel.spark.datasets import base_spark_dataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

from .issue_frames import assert_same_issues, comparable

ROWS = 300
ROLES = dict(feature_names=["id", "num", "cat", "sex"], categorical_features=["cat", "sex"],
             continuous_features=["num"], id_features=["id"], target_name="y", protected_name="sex")
PARAMS = dict(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)


def table(seed, shift):
    """A numeric, a categorical (held as numbers) and a protected column, a
    0/1 target that leans on the numeric and protected ones, and a model's
    0/1 predictions `p`."""
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"id": np.arange(ROWS) + seed * 10_000, "num": rng.normal(shift, 1.0, ROWS),
                          "cat": rng.choice([0, 1, 2], ROWS), "sex": rng.choice(["m", "f"], ROWS)})
    frame["y"] = ((frame.num + 0.6 * (frame.sex == "m") + rng.normal(0, 1, ROWS)) > 0.3).astype(int)
    frame["p"] = ((frame.num + rng.normal(0, 1, ROWS)) > 0.2).astype(int)
    return frame


def splits(frame):
    rows = frame.drop(columns=["p"])
    return rows.iloc[: ROWS // 2], rows.iloc[ROWS // 2: ROWS * 4 // 5], rows.iloc[ROWS * 4 // 5:]


@pytest.fixture(scope="module")
def twins(core_store, cluster_spark):
    """The two snapshots of the same rows: pandas, and Spark."""
    base, comparison = table(1, 0.0), table(2, 0.7)
    project = Project("spark twins")
    pandas_datasets, spark_datasets = [], []
    for name, frame in (("base", base), ("comparison", comparison)):
        parts = splits(frame)
        pandas_datasets.append(BiasDatasetBuilder.from_split_dataframes(
            *parts, target_feature="y", protected_feature="sex", cat_features=["cat"], cont_features=["num"],
            id_features=["id"], dataset_name=name).set_categorical_target().build())
        spark_datasets.append(BiasSparkDataset(*[cluster_spark.createDataFrame(part) for part in parts], name=name,
                                               **ROLES))
    predictions = pd.concat([base, comparison]).drop(columns=["y"])
    on_pandas = project.snapshots.create(name="pandas", dataset=pandas_datasets[0], comparison_dataset=pandas_datasets[1],
                                         model=PrecalculatedModel(predictions, "p"), bias_params=BiasParams(**PARAMS))
    on_spark = project.snapshots.create(name="spark", dataset=spark_datasets[0], comparison_dataset=spark_datasets[1],
                                        model=SparkPrecalculatedModel(cluster_spark.createDataFrame(predictions), "p"),
                                        bias_params=BiasParams(**PARAMS))
    return on_pandas, on_spark


SCAN_METHODS = [
    "scan_accuracy_metrics", "scan_bias_metrics", "scan_drift_metrics", "scan_target_drift_metrics",
    "scan_concept_drift_metrics", "scan_distribution_change", "scan_categorical_data_metrics", "scan_mixed_datatypes",
    "scan_duplicate_rows", "scan_target_leakage", "scan_demographic_leakage", "scan_data_issues",
    "unknown_missing_categories_scan", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca", "scan_drift_metrics_rca",
    "scan_target_drift_metrics_rca",
]


@pytest.mark.parametrize("method", SCAN_METHODS)
def test_scan_method_gives_the_pandas_issues(twins, method):
    on_pandas, on_spark = twins
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        spark_result = getattr(on_spark, method)()
    assert not [w for w in caught if "DRIVER_ROW_LIMIT" in str(w.message)]  # every row fits the bound
    assert_same_issues(getattr(on_pandas, method)(), spark_result)


SCAN_CLASSES = ["AccuracyMetricScan", "BiasMetricScan", "CategoricalDataMetricsScan", "ConceptDriftMetricScan",
                "DatasetDuplicateRowScan", "DemographicLeakageScan", "DistributionChangeMetricScan", "DriftMetricScan",
                "MissingUnknownFeatureCategoryScan", "MixedDatatypesMetricScan", "TargetDriftMetricScan",
                "TargetLeakageScan"]


@pytest.mark.parametrize("name", SCAN_CLASSES)
def test_scan_class_gives_the_pandas_issues(twins, name):
    on_pandas, on_spark = twins
    scan = getattr(snapshot_scans, name)
    # the per-feature metric scans take the features to scan (None: all)
    arguments = {"features": None} if "features" in inspect.signature(scan.execute).parameters else {}
    assert_same_issues(scan.scan(on_pandas, **arguments), scan.scan(on_spark, **arguments))


# the scans that have no Spark road: their refusal of a Spark dataset
SPARK_REFUSALS = [
    ("scan_missing_data", TypeError, r"^No missing calculation handler for DataBackend\.SPARK\.$"),
    ("scan_outliers", TypeError, r"^No feature outlier handler for DataBackend\.SPARK\.$"),
    ("scan_sparsity", TypeError, r"^No sparsity calculation handler for DataBackend\.SPARK\.$"),
    ("scan_concept_drift_metrics_rca", NotImplementedError, r"not implemented for DataBackend\.SPARK backend"),
    ("scan_leakage", NotImplementedError, r"not implemented for DataBackend\.SPARK backend"),
    ("scan_target_leakage_comparison", NotImplementedError, r"not implemented for DataBackend\.SPARK backend"),
    ("scan_bias_sources", NotImplementedError, r"not implemented for DataBackend\.SPARK backend"),
]


@pytest.mark.parametrize("method, error, message", SPARK_REFUSALS)
def test_scans_without_a_spark_road_refuse_in_their_words(twins, method, error, message):
    with pytest.raises(error, match=message):
        getattr(twins[1], method)()


def test_a_profile_grouped_by_a_column_is_refused_on_spark(twins):
    with pytest.raises(NotImplementedError, match="^Group By not implemented for Spark$"):
        twins[1].dataset.generate_data_profile(group_by="cat")


def test_no_scan_samples_unless_asked_whatever_the_bound(twins, monkeypatch):
    """The scans that read rows in the driver (the feature-drift root-cause
    search) read every row above DRIVER_ROW_LIMIT, giving the twin's issues,
    and sample only when sample_rows asks (no warning: the user chose it)."""
    on_pandas, on_spark = twins
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", 40)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        every = on_spark.scan_drift_metrics_rca()
        on_spark.scan_target_drift_metrics_rca()
        on_spark.scan_bias_metrics()
        on_spark.scan_drift_metrics()
        on_spark.scan_concept_drift_metrics()
        sampled = on_spark.scan_drift_metrics_rca(sample_rows=40)
    assert not [w for w in caught if "DRIVER_ROW_LIMIT" in str(w.message) or "sample" in str(w.message)]
    assert_same_issues(on_pandas.scan_drift_metrics_rca(), every)
    assert sampled[0] is not None
    with pytest.raises(ValueError, match="sample_rows"):
        on_spark.scan_drift_metrics_rca(sample_rows=0)


def test_help_of_a_driver_scan_states_its_rows(twins):
    assert "every row" in twins[1].scan_drift_metrics_rca.__doc__
    assert "sample_rows" in twins[1].scan_drift_metrics_rca.__doc__
    for method in ("scan_drift_metrics_rca", "scan_target_drift_metrics_rca", "scan_bias_metrics",
                   "scan_accuracy_metrics", "scan_drift_metrics"):
        assert "DRIVER_ROW_LIMIT" not in getattr(twins[1], method).__doc__, method
    assert "every row" in twins[1].scan_drift_metrics.__doc__


# The pipelines called directly with the Spark datasets (not through a
# snapshot), against the same pipeline over the pandas twins.

class Side:
    """One side of a pipeline comparison: a snapshot's two datasets and model."""

    def __init__(self, snapshot):
        self.base, self.comparison, self.model = snapshot.dataset, snapshot.comparison_dataset, snapshot.model


def data_pipeline(side):
    return pipelines.DataPipeline(dataset=side.base, bias_params=BiasParams(**PARAMS), model=side.model)


# name -> the pipeline over one side's datasets and model
PIPELINES = {
    "AccuracyMetricsScanPipeline": lambda side: pipelines.AccuracyMetricsScanPipeline(
        dataset=side.base, model=side.model, bias_params=BiasParams(**PARAMS)),
    "BiasMetricsScanPipeline": lambda side: pipelines.BiasMetricsScanPipeline(
        dataset=side.base, model=side.model, bias_params=BiasParams(**PARAMS)),
    "IdentifyFeatureDriftPipeline": lambda side: pipelines.IdentifyFeatureDriftPipeline(
        datasets=(side.base, side.comparison)),
    "IdentifyTargetDriftPipeline": lambda side: pipelines.IdentifyTargetDriftPipeline(
        datasets=(side.base, side.comparison)),
    "IdentifyConceptDriftPipeline": lambda side: pipelines.IdentifyConceptDriftPipeline(
        datasets=(side.base, side.comparison)),
    "IdentifyAccuracyMetricIssuesRCA": lambda side: pipelines.IdentifyAccuracyMetricIssuesRCA(
        dataset=side.base, model=side.model, bias_params=BiasParams(**PARAMS)),
    "IdentifyBiasMetricIssuesRCA": lambda side: pipelines.IdentifyBiasMetricIssuesRCA(
        dataset=side.base, model=side.model, bias_params=BiasParams(**PARAMS), metric_filter=["disparate_impact"]),
    "IdentifyFeatureDriftIssuesRCA": lambda side: pipelines.IdentifyFeatureDriftIssuesRCA(
        base_dataset=side.base, comparison_dataset=side.comparison, drift_measures=[psi], features=["num", "cat"],
        threshold_lookup={"psi": (0.0, 0.2)}),
    "IdentifyTargetDriftIssuesRCA": lambda side: pipelines.IdentifyTargetDriftIssuesRCA(
        base_dataset=side.base, comparison_dataset=side.comparison, drift_measures=[psi],
        threshold_lookup={"psi": (0.0, 0.2)}),
    "IdentifyConceptDriftIssuesRCA": lambda side: pipelines.IdentifyConceptDriftIssuesRCA(
        base_dataset=side.base, comparison_dataset=side.comparison, drift_measures=[kl_divergence],
        features=["num", "cat"], threshold_lookup={"kl_divergence": (0.0, 0.1)}),
    "IdentifyDataIssuesPipeline": lambda side: pipelines.IdentifyDataIssuesPipeline(
        datasets=(side.base, side.comparison)),
    "IdentifySoloDatasetIssuesPipeline": lambda side: pipelines.IdentifySoloDatasetIssuesPipeline(
        side.base, duplicate_features_subset=["cat", "num"], orderings=[("num", "cat")]),
    "DataPipeline": data_pipeline,
    "BiasEDAPipeline": lambda side: pipelines.BiasEDAPipeline(dataset=side.base, sensitive_features=["cat"]),
    "IdentifyTargetLeakagePipeline": lambda side: pipelines.IdentifyTargetLeakagePipeline(
        pipeline=data_pipeline(side), group_threshold=20),
    "IdentifyLeakagePipeline": lambda side: pipelines.IdentifyLeakagePipeline(
        pipeline=data_pipeline(side), group_threshold=20),
    "IdentifyDemographicLeakagePipeline": lambda side: pipelines.IdentifyDemographicLeakagePipeline(
        pipeline=data_pipeline(side), group_threshold=20),
    "IdentifyBiasSources": lambda side: pipelines.IdentifyBiasSources(pipeline=data_pipeline(side)),
}


def outcome(make, side):
    """The three result frames of the pipeline run on `side`, or the error it raised."""
    try:
        pipeline = make(side)
        pipeline.run()
    except Exception as error:  # the two sides must refuse alike
        return type(error), str(error)
    return pipeline.get_segments(), pipeline.get_issues_output(), pipeline.get_aggregate_issues()


def frame_of(records):
    return records if isinstance(records, pd.DataFrame) else pd.DataFrame([getattr(r, "_asdict", lambda: r)()
                                                                           for r in records])


@pytest.mark.parametrize("name", sorted(PIPELINES))
def test_pipeline_on_spark_datasets_gives_the_pandas_issues(twins, name):
    on_pandas, on_spark = (Side(snapshot) for snapshot in twins)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        spark_outcome = outcome(PIPELINES[name], on_spark)
    assert not [w for w in caught if "DRIVER_ROW_LIMIT" in str(w.message)]  # every row fits the bound
    pandas_outcome = outcome(PIPELINES[name], on_pandas)
    if isinstance(pandas_outcome[0], type):
        assert spark_outcome == pandas_outcome
        return
    assert not isinstance(spark_outcome[0], type), spark_outcome
    assert len(frame_of(spark_outcome[0])) == len(frame_of(pandas_outcome[0]))
    for spark_frame, pandas_frame in zip(spark_outcome[1:], pandas_outcome[1:]):
        pd.testing.assert_frame_equal(comparable(frame_of(spark_frame)), comparable(frame_of(pandas_frame)))
