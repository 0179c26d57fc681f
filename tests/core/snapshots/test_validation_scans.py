"""The snapshot scans that the data-issue, fingerprint and expectation
pipelines serve, run end to end and recorded in the store."""
import importlib.util
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.db.models import Scan, ScanStatus
from zorq_quorvel.core.db.models import Issue as IssueRow
from zorq_quorvel.core.projects import Project

sys.path.insert(0, str(pathlib.Path(__file__).parents[1]))
from ge_fakes import RunResult, Validation, counted  # noqa: E402

HAS_GE = importlib.util.find_spec("great_expectations") is not None
needs_ge = pytest.mark.skipif(not HAS_GE, reason="runs in the environment with Great Expectations")


def frame(rows=200, seed=0, shift=0.0):
    rng = np.random.RandomState(seed)
    data = pd.DataFrame({"id": np.arange(rows, dtype=float), "a": rng.normal(shift, 1, rows),
                         "b": rng.uniform(0, 10, rows), "city": rng.choice(list("xyz"), rows)})
    data["y"] = (data["a"] > shift).astype(int)
    return data


def dataset(data, name):
    return SimpleDatasetBuilder.dataset(features=data, label="y", cat_col=["city"], cont_col=["a", "b"], id_col=["id"],
                                        name=name)


@pytest.fixture
def project(session):
    return Project("validation")


@pytest.fixture
def pair(project):
    shifted = frame(seed=1, shift=3.0)
    shifted.loc[:9, "city"] = "new"
    return project.snapshots.create(name="pair", dataset=dataset(frame(), "base"), model=None,
                                    comparison_dataset=dataset(shifted, "shifted"))


def stored(session, snapshot):
    session.expire_all()
    return session.query(Scan).filter_by(snapshot_id=snapshot.id).order_by(Scan.name).all()


def test_data_issues_between_the_snapshots_datasets(session, pair):
    segments, issues, aggregates = pair.scan_data_issues()
    assert list(segments["name"]) == ["all"] and list(segments["number_of_samples"]) == [200]
    assert {"feature_value_above_maximum", "unrecognized_category", "identical_feature_values"} <= set(issues["name"])
    assert list(issues.loc[issues["name"] == "identical_feature_values", "feature"]) == ["id"]
    assert list(issues.loc[issues["name"] == "unrecognized_category", "value"]) == ["new"]
    assert list(aggregates["name"])[:2] == ["identical_feature_values", "missing_feature"]
    (scan,) = stored(session, pair)
    assert (scan.type.name, scan.status) == ("DATA ISSUES", ScanStatus.COMPLETED)
    assert session.query(IssueRow).filter_by(scan_id=scan.id).count() == len(issues)


def test_integrity_of_a_single_dataset(session, project):
    data = frame(50)
    data.loc[3, "id"] = np.nan
    data = pd.concat([data, data.iloc[:2]], ignore_index=True)
    single = project.snapshots.create(name="one", dataset=dataset(data, "one"), model=None)
    _, issues, aggregates = single.scan_data_issues(orderings=[("a", "b")], duplicate_features_subset=["a", "b", "city"],
                                                    issue_storage_limit=3)
    assert len(issues) == 3
    found = dict(zip(aggregates["name"], aggregates["issues_found"]))
    assert found["missing_id"] == 1 and found["duplicate_record"] == 4 and found["order_violation"] > 0
    (scan,) = stored(session, single)
    assert scan.status == ScanStatus.COMPLETED


def test_fingerprints_against_another_snapshot(session, project, pair):
    other = project.snapshots.create(name="other", dataset=dataset(frame(seed=5), "other"), model=None)
    segments, issues, aggregates = pair.scan_fingerprints(other, margin=0.9, metrics=["mean", "max"])
    assert list(segments["name"]) == ["all"]
    assert set(issues["name"]) == {"replica"} and "a" in set(issues["feature"])
    assert set(aggregates["name"]) == {"replica"} and set(aggregates["metric"]) == {"mean", "max"}
    (scan,) = stored(session, pair)
    assert scan.status == ScanStatus.COMPLETED


def test_expectations_from_checkpoint_results(session, pair):
    run = RunResult(Validation(counted("expect_column_values_to_be_between", 200, 4, column="a", min_value=-3, max_value=3)))
    _, issues, aggregates = pair.scan_expectations(results=run)
    assert len(issues) == 4 and list(aggregates["issues_found"]) == [4]
    (scan,) = stored(session, pair)
    assert scan.status == ScanStatus.COMPLETED


def test_without_the_library_the_validator_is_refused(session, pair):
    if HAS_GE:
        pytest.skip("the library is installed here")
    with pytest.raises(ImportError, match="Great Expectations module must be installed"):
        pair.get_validator()
    with pytest.raises(ImportError, match="Great Expectations module must be installed"):
        pair.scan_expectations(json_suite=[{"expect_column_values_to_not_be_null": "a"}])
    (scan,) = stored(session, pair)
    assert scan.status == ScanStatus.FAILED


@needs_ge
def test_expectations_through_the_snapshots_validator(session, pair):
    validator = pair.get_validator()
    assert pair.get_validator() is validator
    validator.expect_column_values_to_be_between(column="b", min_value=0, max_value=5)
    _, issues, aggregates = pair.scan_expectations(validator=validator)
    assert set(issues["name"]) == {"expect_column_values_to_be_between"} and 0 < len(issues) < 200


@needs_ge
def test_data_changes_against_another_snapshots_profile(session, project, pair):
    other = project.snapshots.create(name="profiled", dataset=dataset(frame(seed=2), "profiled"), model=None)
    _, issues, aggregates = pair.scan_data_changes(other, group_by="city", margin=0.1)
    names = set(aggregates["name"])
    assert "expect_column_values_to_be_between" in names and "expect_column_values_to_not_be_null" in names
    # the comparison's values of a lie far above every group's range
    between = aggregates[(aggregates["name"] == "expect_column_values_to_be_between")]
    assert between["issues_found"].sum() > 0
    assert all(scan.status == ScanStatus.COMPLETED for scan in stored(session, pair))
