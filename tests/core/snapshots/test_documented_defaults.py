"""What help() and the guide say about the scans holds: the exception a
missing project raises, the drift root-cause scans' default intervals, and
the form `thresholds` takes (a bare interval is refused with the map to
write)."""
import inspect
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.core import projects
from zorq_quorvel.core.datasets import SimpleDatasetBuilder
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.snapshots.snapshots import Snapshot

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)

GUIDE = Path(__file__).parents[3] / "docs" / "guide" / "snapshots-and-scans.md"


def flat(text):
    return " ".join(text.split())


def test_opening_a_missing_project_raises_what_help_says(session):
    assert "a missing project is a FileNotFoundError" in flat(inspect.getdoc(projects.open))
    with pytest.raises(FileNotFoundError, match="No existing project 'never made'"):
        projects.open("never made", create_if_missing=False)


@pytest.mark.parametrize("scan", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca"])
def test_help_of_the_drift_root_cause_scans_gives_each_measures_default(session, scan):
    text = flat(inspect.getdoc(getattr(Snapshot, scan)))
    assert "kolmogorov_smirnov (0.05, 1.0) with the upper side ignored" in text
    assert "psi, jensen_shannon and every other measure (0.0, 0.2)" in text
    assert "(0.5, 1.0) for every metric" not in text


@pytest.mark.parametrize("scan, example", [("scan_accuracy_metrics", "{'accuracy': (0.0, 0.1)}"),
                                           ("scan_accuracy_metrics_rca", "{'accuracy': (0.0, 0.1)}")])
def test_a_bare_interval_as_thresholds_is_refused_with_the_map_to_write(session, scan, example):
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"a": rng.normal(size=300)})
    data["y"] = (data["a"] > 0).astype(int)
    snapshot = projects.open("thresholds form").snapshots.create(
        name="t", dataset=SimpleDatasetBuilder.dataset(features=data, label="y"), model=Model(LogisticRegression()))
    with pytest.raises(ValueError, match=r"^thresholds takes a map of metric name to its \(lower, upper\) interval, "
                                         r"such as " + example.replace("(", r"\(").replace(")", r"\)")):
        getattr(snapshot, scan)(thresholds=(0.0, 0.1))
    guide = flat(GUIDE.read_text())
    assert "one interval `(lower, upper)` for every name" not in guide
    assert "a bare pair such as `thresholds=(0.0, 0.1)` is a `ValueError`" in guide
