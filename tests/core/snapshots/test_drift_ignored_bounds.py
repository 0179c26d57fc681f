"""A bound of an interval the caller gave that the ignore flags leave
untested is named in one warning per scan, with the flag that would test it:
at the defaults (ignore_lower_threshold=True) a Kolmogorov-Smirnov interval
(0.05, 1.0) flags nothing, however small the p-value."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import snapshot_scans

sqlite_only = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def dataset(shift, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x": rng.normal(shift, 1.0, 400), "y": rng.integers(0, 2, 400)})
    return SimpleDatasetBuilder.dataset(features=frame, label="y", cat_col=["y"])


@pytest.fixture
def drifted(session):
    return Project("bounds").snapshots.create(name="s", dataset=dataset(0.0, 0), comparison_dataset=dataset(3.0, 1),
                                              model=DefaultLogisticRegression())


def bound_warnings(caught):
    return [str(warning.message) for warning in caught if "untested" in str(warning.message)]



def ks_lower(flag):
    return ("The scan leaves bounds of the intervals you gave untested: the lower bound 0.05 of "
            f"kolmogorov_smirnov's interval (0.05, 1.0). {flag} is True, so no value below its "
            f"interval is flagged: pass {flag}=False to test the lower bounds.")


ROADS = {
    "snapshot": lambda snap, **arguments: snap.scan_drift_metrics(features=["x"], **arguments),
    "scan class": lambda snap, **arguments: snapshot_scans.DriftMetricScan.scan(snap, features=["x"], **arguments),
    # the pipeline's flag is ignore_lower, False by default
    "pipeline": lambda snap, thresholds, ignore_lower_threshold=True: IdentifyFeatureDriftPipeline(
        datasets=(snap.dataset, snap.comparison_dataset), features=["x"], threshold_lookup=thresholds,
        ignore_lower=ignore_lower_threshold, record_to_db=False).run(),
}


def flagged(result):
    if result is None:
        return None
    segments, issues, aggregates = result
    return sorted(issues["measure"]) if len(issues) else []


@sqlite_only
@pytest.mark.parametrize("road", list(ROADS))
def test_an_ignored_lower_bound_is_named_with_its_flag(drifted, road):
    thresholds = {"kolmogorov_smirnov": (0.05, 1.0), "psi": (0.0, 0.2)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = ROADS[road](drifted, thresholds=thresholds)
    # psi's lower bound of 0 excludes nothing: only the Kolmogorov-Smirnov bound is named, once
    assert bound_warnings(caught) == [ks_lower("ignore_lower" if road == "pipeline" else "ignore_lower_threshold")]
    if road != "pipeline":
        assert "kolmogorov_smirnov" not in flagged(result) and "psi" in flagged(result)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = ROADS[road](drifted, thresholds=thresholds, ignore_lower_threshold=False)
    assert bound_warnings(caught) == []
    if road != "pipeline":
        assert {"kolmogorov_smirnov", "psi"} <= set(flagged(result))


CASES = [
    ({}, []),  # the defaults test each measure on its own side
    ({"thresholds": {"psi": (0.0, 0.2)}}, []),
    ({"thresholds": {"psi": (0.1, float("inf"))}, "ignore_lower_threshold": False, "ignore_upper_threshold": True},
     ["upper"]),  # an infinite bound is none: nothing named
    ({"thresholds": {"jensen_shannon": (0.01, 0.3)}, "ignore_lower_threshold": False, "ignore_upper_threshold": True},
     ["upper bound 0.3 of jensen_shannon's interval (0.01, 0.3)", "ignore_upper_threshold=False"]),
]


@sqlite_only
@pytest.mark.parametrize("arguments, said", CASES, ids=["defaults", "zero lower", "infinite upper", "upper ignored"])
def test_only_bounds_that_exclude_values_are_named(drifted, arguments, said):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        drifted.scan_drift_metrics(features=["x"], **arguments)
    messages = bound_warnings(caught)
    if said in ([], ["upper"]):
        assert messages == []
    else:
        assert len(messages) == 1 and all(part in messages[0] for part in said)
