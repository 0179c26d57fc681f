import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.metrics.mixed_datatypes import MIXED_DATATYPES_METRICS_REGISTRY
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans import MixedDatatypesMetricScan

from .conftest import simple_dataset, snapshot

REGISTERED = [f.__name__ for f in MIXED_DATATYPES_METRICS_REGISTRY]


def frame(dates):
    rows = len(dates)
    return pd.DataFrame({"when": dates, "code": ["ab"] * rows, "y": np.arange(rows) % 2})


def test_mixed_date_formats_are_reported_and_one_format_is_not(bus):
    mixed = frame(["2024-01-02", "03/04/2024", "2024-05-06", "07/08/2024"] * 25)
    dataset = simple_dataset(mixed, categorical=("when", "code"))
    _, issues, _ = MixedDatatypesMetricScan.scan(snapshot(dataset), features=None,
                                                 metric_filter=["count_date_string_formats", "check_utf_8_encoding"])
    assert list(issues["name"]) == ["count_date_string_formats_above_threshold"]
    assert issues.loc[0, "feature"] == "when" and issues.loc[0, "threshold"] == (0, 1)
    assert bus.records[0].type is SnapshotScanType.MIXED_DATATYPES
    clean = simple_dataset(frame(["2024-01-02", "2024-03-04"] * 50), categorical=("when", "code"))
    result = MixedDatatypesMetricScan.execute(snapshot=snapshot(clean), features=["when", "y"],
                                              metric_filter=["count_date_string_formats", "check_valid_uuid"])
    assert result.issues == [] and list(result.segments[0].tags) != []
    assert {a.name for a in result.aggregate_issues} == {"count_date_string_formats_below_threshold",
                                                         "count_date_string_formats_above_threshold",
                                                         "check_valid_uuid_below_threshold",
                                                         "check_valid_uuid_above_threshold"}


def with_gaps(values, missing, dtype=object):
    column = pd.Series(values * 50, dtype=dtype)
    column[::20] = missing  # 5% of the rows
    return column


@pytest.mark.parametrize("column, reported", [
    (with_gaps(["red", "green"], np.nan), False),
    (with_gaps(["red", "green"], pd.NA, dtype="string"), False),
    (with_gaps(["red", "green"], None), False),
    (with_gaps(["2024-01-02", "2024-03-04"], None), False),
    # gaps beside two formats: still two formats
    (with_gaps(["2024-01-02", "03/04/2024"], np.nan), True),
], ids=["text with NaN", "string with NA", "text with None", "one date format with None", "two formats with NaN"])
def test_a_missing_value_is_no_date_format(column, reported):
    table = pd.DataFrame({"colour": column, "y": np.arange(len(column)) % 2})
    dataset = simple_dataset(table, categorical=("colour",))
    _, issues, _ = MixedDatatypesMetricScan.scan(snapshot(dataset), features=None)
    assert list(issues["name"]) == (["count_date_string_formats_above_threshold"] if reported else [])


def test_default_features_are_the_text_columns():
    frame = pd.DataFrame({"when": ["2024-01-02", "03/04/2024"] * 20, "amount": np.arange(40) * 1.5,
                          "kind": pd.Categorical(["a", "b"] * 20), "y": np.arange(40) % 2})
    dataset = simple_dataset(frame, categorical=("when", "kind"))
    result = MixedDatatypesMetricScan.execute(snapshot=snapshot(dataset), features=None)
    assert [(i.name, i.feature) for i in result.issues] == [("count_date_string_formats_above_threshold", "when")]
    assert result.aggregate_issues[0].total_issues_tested == 2


def test_unknown_feature_fails_and_no_comparison_needed():
    dataset = simple_dataset(frame(["2024-01-02"] * 10), categorical=("when", "code"))
    with pytest.raises(Exception):
        MixedDatatypesMetricScan.execute(snapshot=snapshot(dataset), features=["nowhere"])
    with pytest.raises(ValueError, match="^Unable to scan for mixed datatypes issues on this snapshot as it missing "
                                         "datasets to run on.$"):
        MixedDatatypesMetricScan.execute(snapshot=snapshot(None), features=None)


def test_descriptions_and_parameters():
    assert MixedDatatypesMetricScan.get_scan_name() == "scan_mixed_datatypes_metrics"
    parameters = MixedDatatypesMetricScan.get_scan_parameters()
    assert parameters["metric_filter"] == REGISTERED
    assert parameters["thresholds"]["count_date_string_formats"] == (0, 1)
    assert parameters["thresholds"]["check_utf_8_encoding"] == (0.0, 1.0)
    assert parameters["thresholds"]["check_valid_uuid"] == (0.0, 1.0)
    assert parameters["thresholds"]["different_separators_count"] == (0.0, float("inf"))
    assert (parameters["ignore_lower_threshold"], parameters["ignore_upper_threshold"]) == (False, False)
    assert "negative_outcome_lavel" not in parameters
