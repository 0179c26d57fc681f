"""A scan's parameters have one home: the Snapshot method that hands them on
to a scan class and the class's execute take the same names with the same
defaults, get_scan_parameters gives execute's defaults, the signatures in
the source are made from the parameter declarations, not written out a
second time, and help() of the drift root-cause forms names the intervals
their search applies."""
import inspect
import pathlib
import re

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets import SimpleDatasetBuilder
from zorq_quorvel.core.projects import Project

from zorq_quorvel.core.snapshots.snapshot_scans import (
    AccuracyMetricScan, BiasMetricScan, CategoricalDataMetricsScan, DatasetDuplicateRowScan,
    DemographicLeakageScan, DistributionChangeMetricScan, MissingDataScan, MissingUnknownFeatureCategoryScan,
    MixedDatatypesMetricScan, OutlierScan, SparsityScan, TargetLeakageScan)
from zorq_quorvel.core.snapshots.snapshots import Snapshot

EMPTY = inspect.Parameter.empty

# method, scan class, and where the two differ on purpose: a default of the
# method's own ({name: (method's, execute's)}), a parameter execute leaves
# to its further keywords
SCANS = [
    ("scan_accuracy_metrics", AccuracyMetricScan, {}, set()),
    ("scan_bias_metrics", BiasMetricScan, {}, set()),
    ("scan_target_leakage", TargetLeakageScan, {}, set()),
    ("scan_demographic_leakage", DemographicLeakageScan, {}, set()),
    ("scan_sparsity", SparsityScan, {}, set()),
    ("scan_outliers", OutlierScan, {}, set()),
    # help() of both names the two defaults
    ("scan_missing_data", MissingDataScan, {"threshold": (0.9, 0.6)}, set()),
    ("unknown_missing_categories_scan", MissingUnknownFeatureCategoryScan, {}, set()),
    # the per-feature metric scans' execute takes `features` without a default
    # (the configuration gives it)
    ("scan_distribution_change", DistributionChangeMetricScan, {"features": (None, EMPTY)}, set()),
    ("scan_categorical_data_metrics", CategoricalDataMetricsScan, {"features": (None, EMPTY)}, set()),
    ("scan_mixed_datatypes", MixedDatatypesMetricScan,
     {"features": (None, EMPTY), "ignore_lower_threshold": (True, False)}, set()),
    ("scan_duplicate_rows", DatasetDuplicateRowScan, {}, {"issue_storage_limit"}),
]


def own_parameters(function, leaving_out):
    return {name: parameter.default for name, parameter in inspect.signature(function).parameters.items()
            if name not in leaving_out and parameter.kind is not inspect.Parameter.VAR_KEYWORD}


@pytest.mark.parametrize("method, scan_class, own_defaults, left_to_further_keywords", SCANS,
                         ids=[scan[0] for scan in SCANS])
def test_the_snapshot_method_and_the_scan_class_take_the_same_parameters(method, scan_class, own_defaults,
                                                                        left_to_further_keywords):
    method_side = own_parameters(getattr(Snapshot, method), {"self"})
    execute_side = own_parameters(scan_class.execute, {"snapshot"})
    assert set(method_side) - left_to_further_keywords == set(execute_side)
    for name, execute_default in execute_side.items():
        expected = own_defaults.get(name, (execute_default, execute_default))
        assert (method_side[name], execute_default) == expected, name


@pytest.mark.parametrize("scan_class", sorted({scan[1] for scan in SCANS}, key=lambda cls: cls.__name__))
def test_get_scan_parameters_gives_the_defaults_execute_applies(scan_class):
    # the registries' intervals and names stand for a None in execute; every
    # other default is the one execute shows
    execute_side = own_parameters(scan_class.execute, {"snapshot"})
    for name, value in scan_class.get_scan_parameters().items():
        if name in execute_side and name not in {"thresholds", "metric_filter"} and execute_side[name] is not EMPTY:
            assert value == execute_side[name], name


SNAPSHOTS = pathlib.Path(__file__).resolve().parents[3] / "src" / "core" / "snapshots"
DECLARATION = re.compile(r'\bScanParameter\s+\w+\s*(?:=\s*annotated_in_method\(\s*)?\{\s*"(\w+)"')
LITERAL_PARAMETER = re.compile(r'\.(?:a|at|kw|kwt|add)\(\s*"(\w+)"')
# an execute signature that names its parameters after the snapshot
LITERAL_EXECUTE = re.compile(r'\.kw\("snapshot"\)\s*\.(?:a|at|kw|kwt|add)\(\s*"(\w+)"')
SNAPSHOT_METHOD_FILES = ["snapshots.cpp", "embeddings_snapshots.cpp", "recommender_snapshots.cpp",
                         "timeseries_snapshot.cpp"]


def declared_names():
    names = set()
    for header in SNAPSHOTS.rglob("*.h"):
        names.update(DECLARATION.findall(header.read_text()))
    return names


@pytest.mark.parametrize("text, expected", [
    ('inline constexpr ScanParameter thresholds{\n    "thresholds", "bool"', ["thresholds"]),
    ('inline constexpr ScanParameter threshold =\n    annotated_in_method({"threshold", "float"', ["threshold"]),
    ('constexpr ScanParameters<2> all = {&threshold};', []),
])
def test_the_declaration_search_finds_each_form(text, expected):
    assert DECLARATION.findall(text) == expected


def test_the_snapshot_methods_take_declared_parameters_from_their_declarations():
    names = declared_names()
    assert {"thresholds", "issue_storage_limit", "leakage_threshold", "features"} <= names
    written = [(source, found) for source in SNAPSHOT_METHOD_FILES
               for found in LITERAL_PARAMETER.findall((SNAPSHOTS / source).read_text()) if found in names]
    assert written == []


def test_the_scan_classes_execute_signatures_are_made_from_declarations():
    assert LITERAL_EXECUTE.findall('Sig().cls().kw("snapshot").kwt("threshold", "float", nb::float_(0.9))') == [
        "threshold"]
    written = [(source.name, found) for source in sorted((SNAPSHOTS / "snapshot_scans").glob("*.[ch]*"))
               for found in LITERAL_EXECUTE.findall(source.read_text())]
    assert written == []


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_help_of_the_drift_root_cause_form_names_the_intervals_its_search_applies(session):
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"x": rng.normal(size=600)})
    data["y"] = (data["x"] > 0).astype(int)
    data["pred"] = data["y"]

    def dataset(frame):
        return SimpleDatasetBuilder.dataset(features=frame, label="y", prediction="pred")

    snapshot = Project("root-cause intervals").snapshots.create(
        name="same", dataset=dataset(data), model=None, comparison_dataset=dataset(data.copy()))
    _, _, aggregates = snapshot.scan_drift_metrics_rca(drift_measures=["psi", "kolmogorov_smirnov"], features=["x"])
    applied = {record["measure"]: tuple(record["threshold"]) for record in aggregates.to_dict("records")}
    text = " ".join(inspect.getdoc(Snapshot.scan_drift_metrics_rca).split())
    assert f"kolmogorov_smirnov {applied['kolmogorov_smirnov']} with the upper side ignored" in text
    assert f"psi, jensen_shannon and every other measure {applied['psi']}" in text
    assert f"so a value above {applied['psi'][1]} is drift" in text
