"""Every scan operation of a snapshot documents what it measures, each of its
parameters with the default the call really uses, and the three frames it
returns; the entry points a user starts from are documented too."""
import inspect

import pytest

from zorq_quorvel.core import projects
from zorq_quorvel.core.snapshots.snapshots import Snapshot, SnapshotManager
from zorq_quorvel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

SCANS = sorted(name for name in dir(Snapshot) if name.startswith("scan_") or name.endswith("_scan"))


def test_every_scan_is_listed():
    assert len(SCANS) >= 27


@pytest.mark.parametrize("name", SCANS)
def test_scan_docstring_names_its_parameters_defaults_and_frames(name):
    operation = getattr(Snapshot, name)
    doc = inspect.getdoc(operation)
    assert doc, f"{name} has no docstring"
    summary = doc.split("\n\n")[0]
    assert len(summary) > 40, summary
    for parameter in list(inspect.signature(operation).parameters.values())[1:]:
        shown = parameter.name if parameter.kind is not parameter.VAR_KEYWORD else f"**{parameter.name}"
        if parameter.default is not parameter.empty:
            shown += f"={parameter.default!r}"
        assert f"    {shown}" in doc, f"{name}: {shown} not documented"
    for frame in ("segments:", "issues:", "aggregates:"):
        assert frame in doc


@pytest.mark.parametrize("entry", [projects.open, SnapshotManager.create, DebuggerCodeScanner.scan_code])
def test_entry_points_are_documented(entry):
    doc = inspect.getdoc(entry)
    for parameter in inspect.signature(entry).parameters:
        if parameter != "self":
            assert parameter in doc, f"{entry.__qualname__}: {parameter}"


def documented_parameters():
    from zorq_quorvel.core.biasparams import BiasParams
    from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
    from zorq_quorvel.core.metrics.encodings import encoding_drift, hypercube_iou
    from zorq_quorvel.core.metrics.recommender import map_at_k, mar_at_k
    from zorq_quorvel.core.models import Model
    from zorq_quorvel.core.datasets.pandas import PandasEmbeddingsDataset
    from zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
    from zorq_quorvel.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY
    from zorq_quorvel.core.snapshots import EmbeddingsSnapshot, RecommenderSnapshot, TimeseriesSnapshot

    # the keywords the typed scans pass on to their steps, beside their own parameters
    return [
        (BiasDatasetBuilder.from_dataframe, []), (BiasDatasetBuilder.build, []), (Model, []), (BiasParams, []),
        (encoding_drift, []), (hypercube_iou, []), (map_at_k, []), (mar_at_k, []),
        (RecommenderSnapshot.scan_accuracy_metrics,
         ["relevance_threshold=4.0", "k=3", "metric_filter=None", "threshold_interval=None",
          "metric_thresholds=None", "ignore_lower_threshold=False", "ignore_upper_threshold=False",
          "pred_test=None", "label_test=None"]),
        (EmbeddingsSnapshot.scan_drift_metrics, ["threshold_interval=None", "metric_thresholds=None"]),
        (TimeseriesSnapshot.scan_timeseries_metrics, []), (PandasRecommenderDataset, []),
        (PandasEmbeddingsDataset, []),
    ] + [(metric, []) for metric in RECOMMENDER_METRICS_REGISTRY]


@pytest.mark.parametrize("documented, keywords", documented_parameters(),
                         ids=lambda value: getattr(value, "__qualname__", "keywords"))
def test_the_datasets_models_and_typed_scans_say_what_each_parameter_is(documented, keywords):
    doc = inspect.getdoc(documented) or ""
    names = [p.name for p in inspect.signature(documented).parameters.values()
             if p.name not in ("self", "cls") and p.kind is not p.VAR_KEYWORD and not p.name.startswith("_")]
    for name in names + keywords:
        assert f"    {name}" in doc or f", {name}" in doc, f"{documented.__qualname__}: {name} not documented"


def test_the_two_missing_data_defaults_are_told_apart():
    import pydoc

    from zorq_quorvel.core.snapshots.snapshot_scans import MissingDataScan

    method = pydoc.render_doc(Snapshot.scan_missing_data)
    assert "The default threshold here is 0.9; MissingDataScan.scan and .execute default to 0.6." in method
    scan = pydoc.render_doc(MissingDataScan)
    assert "threshold=0.6 (DEFAULT_MISSING_THRESHOLD)" in scan
    assert "Snapshot.scan_missing_data has a default of its own" in scan


def test_the_recommender_metrics_are_annotated_with_the_record_they_return():
    import pandas as pd
    from zorq_quorvel.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY, RecommenderMetric, mae

    for metric in RECOMMENDER_METRICS_REGISTRY:
        assert inspect.signature(metric).return_annotation is RecommenderMetric, metric.__name__
        assert "Returns RecommenderMetric(name, value)." in inspect.getdoc(metric), metric.__name__
    frame = pd.DataFrame({"user_id": [1, 2], "item_id": [1, 1], "score": [1.0, 2.0]})
    assert isinstance(mae(frame, frame), RecommenderMetric)
