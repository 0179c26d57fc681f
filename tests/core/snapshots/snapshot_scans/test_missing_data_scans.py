"""Missing-data scan: columns whose share of null cells is above a threshold."""
import json
import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core import calculation_handlers, config
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan

from .scan_datasets import dataset, snapshot


def frame(rows=5):
    return pd.DataFrame({
        "a": [1.0, np.nan, np.nan, np.nan, 5.0][:rows],
        "b": [np.nan, np.nan, np.nan, np.nan, 1.0][:rows],
        "zeros": [0, 0, 0, 0, 0][:rows],
        "flags": [False, False, True, False, False][:rows],
        "colour": ["red", None, "0", None, "blue"][:rows],
        "when": pd.to_datetime(["2020-01-01", None, None, None, "2020-01-05"][:rows]),
        "y": [0, 1, 0, 1, 0][:rows],
    })


def scan(data, **arguments):
    return MissingDataScan.execute(snapshot=snapshot(dataset(data, categorical=("colour",))), **arguments)


def test_columns_above_the_threshold_are_issues_and_zeros_are_values(caplog):
    with caplog.at_level(logging.INFO, logger="scan_missing_data"):
        result = scan(frame())
    # 3 of 5 missing is exactly the threshold: no issue; zeros and false are values
    assert [(i.feature, i.measure_value, i.threshold, i.name) for i in result.issues] == [
        ("b", 0.8, (0, 0.6), "missing_data_above_threshold")]
    fractions = MissingDataScan.calculate_missing_data_statistics(snapshot(dataset(frame(), categorical=("colour",))))
    assert fractions == {"a": 0.6, "b": 0.8, "zeros": 0.0, "flags": 0.0, "colour": 0.4, "when": 0.6, "y": 0.0}
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features) == (7, 1, {"b"})
    assert 'Found 1 issues of type "missing data above threshold" where threshold = 0.6.' in caplog.text


def test_a_column_of_nulls_is_found_and_clean_data_is_quiet():
    data = frame()
    data["a"] = np.nan
    result = scan(data, threshold=0.9)
    assert [(i.feature, i.measure_value) for i in result.issues] == [("a", 1.0)]
    clean = frame().fillna({"a": 1.0, "b": 2.0, "colour": "x"}).assign(when=pd.Timestamp("2020-01-01"))
    assert scan(clean, threshold=0.0).issues == []


@pytest.mark.parametrize("features, keys", [
    (["y", "a"], ["a", "y"]),
    (["a", "y"], ["a", "y"]),
    (["a"], ["a"]),
    ([], []),
])
def test_feature_selection_puts_the_target_last(features, keys):
    snap = snapshot(dataset(frame(), categorical=("colour",)))
    assert list(MissingDataScan.calculate_missing_data_statistics(snap, features)) == keys


def test_hooks_and_back_ends(handler_registries, monkeypatch):
    snap = snapshot(dataset(frame(), categorical=("colour",)))
    _, generic = handler_registries

    def listing(dataset):
        return [1]
    generic["missing_data"][type(snap.dataset)] = listing
    with pytest.raises(ValueError, match="^Missing data calculation must return a dictionary. Handler listing returned "
                                         "a <class 'list'>.$"):
        MissingDataScan.execute(snapshot=snap)
    generic["missing_data"][type(snap.dataset)] = lambda dataset: {"anything": 1.0}
    assert [i.feature for i in MissingDataScan.execute(snapshot=snap).issues] == ["anything"]


def test_configuration_fills_a_left_out_threshold(tmp_json):
    snap = snapshot(dataset(frame(), categorical=("colour",)))
    with config.zorq_config(tmp_json({"scan_missing_data": {"threshold": 0.5}})):
        assert [i.feature for i in MissingDataScan.execute(snapshot=snap).issues] == ["a", "b", "when"]
        assert [i.feature for i in MissingDataScan.execute(snapshot=snap, threshold=0.7).issues] == ["b"]


def test_identity():
    assert MissingDataScan.get_scan_type() is SnapshotScanType.MISSING_DATA
    assert MissingDataScan.get_scan_parameters() == {"threshold": 0.6, "features": None}
    assert MissingDataScan.get_description().endswith("threshold. ")
