"""Every scan that compares a snapshot's dataset with its comparison dataset
says which features it could not compare -- the comparison lacks them, or
holds them as values of another kind -- with one warning and an issue
"<prefix>_not_compared" per feature, and compares the rest, as the drift
scans do."""
import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.projects import Project

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.parametrize("database", ["sqlite"], indirect=True)]

ROWS = 400


def base_frame():
    rng = np.random.default_rng(3)
    return pd.DataFrame({"x": rng.normal(size=ROWS), "z": rng.normal(size=ROWS),
                         "city": rng.choice(["north", "south"], ROWS), "kind": rng.choice(["a", "b", "c"], ROWS),
                         "y": np.arange(ROWS) % 2})


def built(frame, categorical):
    return SimpleDatasetBuilder.dataset(features=frame, label="y", cat_col=categorical,
                                        cont_col=[c for c in ("x", "z") if c in frame.columns])


@pytest.fixture
def snapshot(session):
    base = base_frame()
    comparison = base.drop(columns=["kind", "z"])
    comparison["city"] = (comparison["city"] == "north").astype(int)  # numbers where the dataset holds text
    return Project("gaps").snapshots.create(name="s", dataset=built(base, ["city", "kind"]), model=None,
                                            comparison_dataset=built(comparison, ["city"]))


@pytest.mark.parametrize("scan, prefix, left_out", [
    ("scan_categorical_data_metrics", "categorical_data", {"city": "holds text in the dataset but numbers",
                                                           "kind": "is missing from the comparison dataset"}),
    ("unknown_missing_categories_scan", "category", {"city": "holds text in the dataset but numbers",
                                                     "kind": "is missing from the comparison dataset"}),
    ("scan_distribution_change", "distribution_change", {"z": "is missing from the comparison dataset"}),
])
def test_a_feature_the_comparison_cannot_match_is_reported_not_skipped(snapshot, caplog, scan, prefix, left_out):
    with caplog.at_level(logging.WARNING):
        _, issues, aggregates = getattr(snapshot, scan)()
    gaps = issues[issues["name"] == f"{prefix}_not_compared"]
    assert sorted(gaps["feature"]) == sorted(left_out)
    for feature, reason in left_out.items():
        (overview,) = gaps[gaps["feature"] == feature]["error_overview"]
        assert reason in overview
        assert reason in caplog.text and repr(feature) in caplog.text
    (row,) = aggregates[aggregates["name"] == f"{prefix}_not_compared"].to_dict("records")
    assert row["issues_found"] == len(left_out)
    # nothing else is reported of the features left out
    assert set(issues[issues["name"] != f"{prefix}_not_compared"]["feature"]).isdisjoint(left_out)
