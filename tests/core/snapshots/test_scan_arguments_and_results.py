"""What a snapshot's scan operations make of their arguments and what their
result frames hold: a misspelt name or keyword is refused, not ignored; a
result has its columns also without rows, measures by name and records
with the columns' real names."""
import dataclasses
import inspect
import re

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.issues import Issue, IssueAggregate, Segment
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import Snapshot

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def frame(rows=600, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"a": rng.normal(shift, 1, rows), "b": rng.normal(size=rows),
                         "colour": rng.choice(["red", "blue"], rows)})
    data["sex"] = (np.arange(rows) % 2).astype(int)
    data["y"] = (data["a"] + 0.5 * rng.normal(size=rows) > shift).astype(int)
    return data


def bias_dataset(data):
    return BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="sex").build()


@pytest.fixture
def project(session):
    return Project("arguments")


@pytest.fixture
def snapshot(project):
    numbers = frame().drop(columns=["colour"])
    params = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    comparison = SimpleDatasetBuilder.dataset(features=frame(seed=1, shift=1.0).drop(columns=["colour"]), label="y")
    return project.snapshots.create(name="typos", dataset=bias_dataset(numbers), model=DefaultLogisticRegression(),
                                    comparison_dataset=comparison, bias_params=params)


# ---------------------------------------------------------------- names that select nothing

@pytest.mark.parametrize(
    "scan, arguments, named",
    [
        ("scan_accuracy_metrics", {"metric_filter": ["acuracy"]}, "acuracy"),
        ("scan_accuracy_metrics", {"thresholds": {"acuracy": (0.9, 1.0)}}, "acuracy"),
        ("scan_bias_metrics", {"thresholds": {"demographic_parity_": (0, 1)}}, "demographic_parity_"),
        ("scan_bias_metrics", {"thresholds": None, "metric_filter": ["parity"]}, "parity"),
        ("scan_categorical_data_metrics", {"metric_filter": ["missing_category"]}, "missing_category"),
        ("scan_distribution_change", {"metric_filter": ["skew"]}, "skew"),
        ("scan_mixed_datatypes", {"thresholds": {"is_date": (0, 1)}}, "is_date"),
        ("scan_drift_metrics", {"drift_measures": ["psy"]}, "psy"),
        ("scan_drift_metrics", {"thresholds": {"PSI": (0.0, 0.2)}}, "PSI"),
        ("scan_target_drift_metrics", {"drift_measures": "psi_"}, "psi_"),
        ("scan_concept_drift_metrics", {"concept_drift_measures": ["drift"]}, "drift"),
        ("scan_concept_drift_metrics", {"thresholds": {"psi": (0, 1)}}, "psi"),
        ("scan_accuracy_metrics_rca", {"metric_filter": ["acuracy"]}, "acuracy"),
        ("scan_bias_metrics_rca", {"thresholds": {"parity": (0, 1)}}, "parity"),
        ("scan_drift_metrics_rca", {"drift_measures": ["psy"]}, "psy"),
        ("scan_target_drift_metrics_rca", {"thresholds": {"ks": (0.0, 0.05)}}, "ks"),
        ("scan_concept_drift_metrics_rca", {"concept_drift_measures": ["psi"]}, "psi"),
    ],
)
def test_a_name_that_selects_nothing_is_refused_with_the_valid_names(snapshot, scan, arguments, named):
    with pytest.raises(ValueError, match=re.escape(repr(named))) as refused:
        getattr(snapshot, scan)(**arguments)
    assert "The valid names are:" in str(refused.value)


def test_the_valid_names_are_those_of_the_registry(snapshot):
    from zorq_quorvel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY

    with pytest.raises(ValueError) as refused:
        snapshot.scan_accuracy_metrics(metric_filter=["accuracy", "acuracy"])
    for metric in ACCURACY_METRICS_REGISTRY:
        assert repr(metric.__name__) in str(refused.value)
    # a correct filter still selects, an empty one selects nothing
    assert snapshot.scan_accuracy_metrics(metric_filter=["accuracy"])[2]["name"].str.startswith("accuracy").all()


# ---------------------------------------------------------------- unknown keywords

def required_arguments(snapshot, name):
    """The positional arguments a scan cannot do without."""
    if name == "scan_data_changes":
        return (snapshot,)
    if name == "scan_fingerprints":
        return (snapshot,)
    return ()


SCANS = sorted(name for name in dir(Snapshot) if name.startswith("scan_") or name.endswith("_scan"))


@pytest.mark.parametrize("scan", SCANS)
def test_an_unknown_keyword_is_a_type_error(snapshot, scan):
    with pytest.raises(TypeError, match="treshold"):
        getattr(snapshot, scan)(*required_arguments(snapshot, scan), treshold=0.3)


def test_keywords_the_drift_measures_take_pass_through(snapshot):
    # psi and jensen_shannon take the histogram options
    segments, issues, aggregates = snapshot.scan_drift_metrics(drift_measures=["psi"], number_of_bins=5)
    assert set(aggregates["measure"]) == {"psi"}
    with pytest.raises(TypeError, match="number_of_bins"):
        snapshot.scan_drift_metrics(drift_measures=["kolmogorov_smirnov"], number_of_bins=5)


# ---------------------------------------------------------------- result frames

def columns_of(record_class):
    return [field.name for field in dataclasses.fields(record_class)]


def test_the_drift_scan_names_its_measures(snapshot):
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    assert len(issues) > 0
    assert set(issues["measure"]) <= {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    assert list(issues.sort_values("measure")["measure"]) == sorted(issues["measure"])
    assert all(isinstance(name, str) for name in aggregates["measure"])


@pytest.mark.parametrize(
    "scan, arguments",
    [
        ("scan_accuracy_metrics", {"thresholds": {"accuracy": (0.0, 1.0)}, "metric_filter": ["accuracy"]}),
        ("scan_drift_metrics", {"thresholds": {"psi": (0.0, 1e9)}, "drift_measures": ["psi"],
                                "ignore_lower_threshold": True}),
        ("scan_target_drift_metrics", {"thresholds": {"psi": (0.0, 1e9)}, "drift_measures": ["psi"]}),
        ("scan_bias_metrics", {"thresholds": None, "metric_filter": []}),
        ("scan_categorical_data_metrics", {"metric_filter": []}),
        ("scan_distribution_change", {"metric_filter": []}),
        ("scan_duplicate_rows", {}),
        ("scan_missing_data", {}),
        ("scan_outliers", {"threshold": 1e9}),
        ("scan_sparsity", {}),
        ("scan_mixed_datatypes", {"metric_filter": []}),
        ("scan_data_issues", {"search_for_missing_features": False, "search_for_unknown_features": False,
                              "identical_feature_filter": [], "missing_category_feature_filter": [],
                              "unknown_category_feature_filter": [], "range_feature_filter": []}),
    ],
)
def test_a_scan_without_issues_returns_the_columns_without_rows(project, scan, arguments):
    data = frame().drop(columns=["colour"])
    params = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    same = project.snapshots.create(name="same", dataset=bias_dataset(data), model=DefaultLogisticRegression(),
                                    comparison_dataset=bias_dataset(data), bias_params=params)
    segments, issues, aggregates = getattr(same, scan)(**arguments)
    assert len(issues) == 0
    assert list(issues.columns) == columns_of(Issue)
    assert issues["feature"].tolist() == []
    for result, record_class in ((segments, Segment), (aggregates, IssueAggregate)):
        assert list(result.columns) == columns_of(record_class)


def test_a_duplicate_row_record_keeps_the_column_names(project):
    data = pd.DataFrame({"first name": ["ann", "bob", "ann", "cy"] * 5, "home town": ["x", "y", "x", "z"] * 5,
                         "y": [1, 0, 1, 0] * 5})
    snap = project.snapshots.create(name="dupes", dataset=SimpleDatasetBuilder.dataset(features=data, label="y"),
                                    model=None)
    segments, issues, aggregates = snap.scan_duplicate_rows()
    records = list(issues["record"])
    assert records and all("first name=" in record and "home town=" in record for record in records)
    assert not any(re.search(r"\b_\d+=", record) for record in records)


# ---------------------------------------------------------------- the root-cause scans

def test_the_accuracy_root_cause_scan_fits_an_unfitted_model_first(project):
    data = frame(rows=2000).drop(columns=["colour", "sex"])
    snap = project.snapshots.create(name="fresh", dataset=SimpleDatasetBuilder.dataset(features=data, label="y"),
                                    model=DefaultLogisticRegression())
    assert snap.model.model_fitted is None
    segments, issues, aggregates = snap.scan_accuracy_metrics_rca(metric_filter=["accuracy"])
    assert snap.model.model_fitted is not None
    assert list(aggregates["name"]) == ["accuracy_RCA_below_threshold"]


# ---------------------------------------------------------------- data issues

def test_a_feature_only_one_side_has_is_reported_by_name(project):
    data = frame().drop(columns=["colour"])
    comparison = data.drop(columns=["b"]).assign(x1=1.0)
    snap = project.snapshots.create(name="features", dataset=bias_dataset(data), model=None,
                                    comparison_dataset=SimpleDatasetBuilder.dataset(features=comparison, label="y"))
    segments, issues, aggregates = snap.scan_data_issues()
    whole = issues[issues["name"].isin(["missing_feature", "unrecognized_feature"])]
    # the bias dataset holds `sex` apart as its protected attribute; the plain one as a feature
    assert sorted(zip(whole["name"], whole["feature"])) == [
        ("missing_feature", "b"), ("unrecognized_feature", "sex"), ("unrecognized_feature", "x1")]
    assert list(whole["feature"]) == list(whole["value"])
    by_name = aggregates.set_index("name")
    assert by_name.loc["unrecognized_feature", "features"] == {"sex", "x1"}
