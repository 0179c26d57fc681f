"""The concept-drift rule reads two settings of the drift measures module:
CONCEPT_DRIFT_MINIMUM_BIN_ROWS (rows a bin needs in each dataset to be
judged) and CONCEPT_DRIFT_SIGNIFICANCE (the level a bin's change must pass).
A value that cannot judge a bin is refused naming the setting and its range;
a measure that gives no number on any changed bin stays NaN, with a warning,
rather than reading as no drift."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.measures import drift_measures as dm
from zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import (
    ConceptDriftMetricScan, calculate_concept_drift_measures)


class Pair:
    def __init__(self, dataset, comparison_dataset):
        self.dataset, self.comparison_dataset, self.name = dataset, comparison_dataset, "pair"


def shifted_pair(rows=1000):
    """The target follows `x` in the dataset and its opposite in the comparison."""
    rng = np.random.default_rng(8)

    def side(flip):
        x = rng.normal(size=rows)
        y = ((x > 0) != flip).astype(int)
        return SimpleDatasetBuilder.dataset(features=pd.DataFrame({"x": x, "y": y}), label="y", cont_col=["x"])

    return Pair(side(False), side(True))


@pytest.mark.parametrize("setting, value, kind", [
    ("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", 0, ValueError),
    ("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", -1, ValueError),
    ("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", float("nan"), ValueError),
    ("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", 2.5, ValueError),
    ("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", "5", TypeError),
    ("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", None, TypeError),
    ("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", True, TypeError),
    ("CONCEPT_DRIFT_SIGNIFICANCE", 0, ValueError),
    ("CONCEPT_DRIFT_SIGNIFICANCE", -1, ValueError),
    ("CONCEPT_DRIFT_SIGNIFICANCE", 1.0, ValueError),
    ("CONCEPT_DRIFT_SIGNIFICANCE", float("nan"), ValueError),
    ("CONCEPT_DRIFT_SIGNIFICANCE", "0.01", TypeError),
    ("CONCEPT_DRIFT_SIGNIFICANCE", None, TypeError),
])
def test_a_setting_that_cannot_judge_a_bin_is_refused_naming_it_and_its_range(monkeypatch, setting, value, kind):
    monkeypatch.setattr(dm, setting, value)
    with pytest.raises(kind, match=f"The setting {setting} is .*; it takes ") as refused:
        ConceptDriftMetricScan.execute(snapshot=shifted_pair())
    assert ("at least 1" if "ROWS" in setting else "between 0 and 1") in str(refused.value)


@pytest.mark.parametrize("setting, value", [("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", 10),
                                            ("CONCEPT_DRIFT_MINIMUM_BIN_ROWS", np.int64(3)),
                                            ("CONCEPT_DRIFT_SIGNIFICANCE", 0.05)])
def test_a_setting_in_range_is_taken(monkeypatch, setting, value):
    monkeypatch.setattr(dm, setting, value)
    result = ConceptDriftMetricScan.execute(snapshot=shifted_pair())
    assert {issue.feature for issue in result.issues} == {"x"}


def test_a_measure_without_a_number_on_every_changed_bin_stays_nan_with_a_warning(monkeypatch, caplog):
    def no_number(expected_dist, new_dist):
        return float("nan")

    no_number.__name__ = "no_number"
    measure = dm.concept_drift_measure(no_number)
    try:
        with caplog.at_level(logging.WARNING):
            calculated = calculate_concept_drift_measures(
                snapshot=shifted_pair(), drift_functions=[measure, dm.jensen_shannon_distance],
                log=logging.getLogger("concept drift test"), number_of_bins=10, features=None)
    finally:
        dm.CONCEPT_DRIFT_MEASURES.remove(measure)
    assert math.isnan(calculated["x"]["no_number"])
    assert calculated["x"]["jensen_shannon_distance"] > 0.1
    assert "no_number of 'x'" in caplog.text and "NaN" in caplog.text
