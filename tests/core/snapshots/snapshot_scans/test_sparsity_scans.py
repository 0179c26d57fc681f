"""Sparsity scan: the share of zero or missing cells of the base dataset."""
import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans import SparsityScan

from .scan_datasets import dataset, mixed_frame, snapshot


def sparse_frame():
    # two rows of four features and the target: 9 of the 10 cells are zero or missing
    return pd.DataFrame({"a": [0.0, np.nan], "b": [0, 0], "flag": [False, False], "colour": ["0", None],
                         "y": [0, 0]})


def test_density_counts_zeros_false_and_missing_but_not_text():
    snap = snapshot(dataset(sparse_frame(), splits=(1.0, 0.0, 0.0)))
    assert SparsityScan.calculate_sparsity_density(snap) == 0.9
    result = SparsityScan.execute(snapshot=snap)
    assert result.issues == []  # exactly the threshold
    (aggregate,) = result.aggregate_issues
    assert (aggregate.name, aggregate.total_issues_tested, aggregate.issues_found) == (
        "sparsity_density_above_threshold", 1, 0)


def test_a_sparse_dataset_raises_one_issue_and_a_dense_one_none(caplog):
    frame = mixed_frame(1000)
    frame[["a", "b"]] = 0.0
    frame["y"] = 0
    with caplog.at_level(logging.INFO, logger="scan_sparsity"):
        result = SparsityScan.execute(snapshot=snapshot(dataset(frame)), threshold=0.5)
    (issue,) = result.issues
    assert (issue.name, issue.feature, issue.measure_value, issue.threshold) == (
        "sparsity_density_above_threshold", None, 0.75, (0, 0.5))
    assert 'Found 1 issues of type "sparsity density above threshold" where threshold = 0.5.' in caplog.text
    assert SparsityScan.execute(snapshot=snapshot(dataset(mixed_frame(1000).assign(y=1)))).issues == []


def test_hook_and_identity(handler_registries):
    snap = snapshot(dataset(mixed_frame(50)))
    _, generic = handler_registries
    generic["sparsity"][type(snap.dataset)] = lambda dataset: 1
    with pytest.raises(ValueError, match="^Sparsity density calculation must be a float. Handler <lambda> returned a "
                                         "<class 'int'>.$"):
        SparsityScan.execute(snapshot=snap)
    generic["sparsity"][type(snap.dataset)] = lambda dataset: 0.95
    assert len(SparsityScan.execute(snapshot=snap).issues) == 1
    assert SparsityScan.get_scan_type() is SnapshotScanType.SPARSITY
    parameters = SparsityScan.get_scan_parameters()
    parameters["threshold"] = 0
    assert SparsityScan.get_scan_parameters() == {"threshold": 0.9}


@pytest.mark.parametrize("scan, message", [
    ("sparsity", "No sparsity calculation handler for DataBackend.SPARK."),
    ("missing", "No missing calculation handler for DataBackend.SPARK."),
    ("outlier", "No feature outlier handler for DataBackend.SPARK."),
])
def test_other_back_ends_without_a_hook_are_refused(scan, message):
    import types

    from zorq_quorvel.core.datasets.backend import DataBackend
    from zorq_quorvel.core.snapshots.snapshot_scans import MissingDataScan, OutlierScan

    spark_like = types.SimpleNamespace(data_backend=DataBackend.SPARK, continuous_features=["a"],
                                       is_target_continuous=lambda: False, target_name="y")
    run = {"sparsity": SparsityScan, "missing": MissingDataScan, "outlier": OutlierScan}[scan]
    with pytest.raises(TypeError) as raised:
        run.execute(snapshot=snapshot(spark_like))
    assert str(raised.value) == message
