import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.metrics.mixed_datatypes import MIXED_DATATYPES_METRICS_REGISTRY
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans import MixedDatatypesMetricScan

from .conftest import simple_dataset, snapshot

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3]))
from registered_checks import rows_read_check  # noqa: E402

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


def repeated(rows, *counted):
    """A column of `rows` rows from (value, rows holding it) pairs, the rest
    of the rows filled with the last value, shuffled."""
    values = [value for value, count in counted for _ in range(count)]
    values += [counted[-1][0]] * (rows - len(values))
    return pd.Series(values, dtype=object).sample(frac=1, random_state=3).reset_index(drop=True)


def every_check_table(rows=400):
    table = pd.DataFrame({
        # dates in two formats and gaps of two kinds
        "when": repeated(rows, ("03/04/2024", 7), (None, 5), (np.nan, 3), ("2024-01-02", 0)),
        # separators held by just over and by exactly 5% of the rows, each by one distinct value
        "sep": repeated(rows, ("a-b", 21), ("a_b", 20), ("a b c", 1), ("ab", 0)),
        # text that is no number in a share of the rows, and a repeated integer
        "num": repeated(rows, ("x", 30), ("7", 2), (None, 8), ("12", 0)),
        "mail": pd.Series([f"u{i}@example.org" for i in range(rows)], dtype=object),
        "code": pd.Series([str(i) for i in range(rows)], dtype=object),
        # one value twice: no longer unique
        "twice": pd.Series([str(i) for i in range(rows - 1)] + ["0"], dtype=object),
        "kind": pd.Series(pd.Categorical(repeated(rows, ("Red", 40), (None, 4), ("BLUE", 0)),
                                         categories=["Red", "BLUE", "unused"])),
        "label": repeated(rows, ("LOW", 100), (pd.NA, 9), ("HIGH", 0)).astype("string"),
    })
    table["y"] = np.arange(rows) % 2
    return table


def scanned_and_row_values(table):
    """Every check's value for every text column: the scan's, and the check's
    own on the column's rows."""
    text = [column for column in table.columns if column != "y"]
    dataset = simple_dataset(table, categorical=text)
    every = {name: (-2.0, -1.0) for name in REGISTERED}
    _, issues, _ = MixedDatatypesMetricScan.scan(snapshot(dataset), features=None, thresholds=every,
                                                 ignore_lower_threshold=False)
    found = {(row.feature, row.name.rsplit("_", 2)[0]): row.metric_value for row in issues.itertuples()}
    expected = {}
    for column in text:
        rows = dataset.feature(column)
        for check in MIXED_DATATYPES_METRICS_REGISTRY:
            read = rows.dropna() if check.__name__ == "count_date_string_formats" else rows
            expected[(column, check.__name__)] = check(read).value
    assert found.keys() == expected.keys()
    assert [found[key] for key in expected] == pytest.approx(list(expected.values()), nan_ok=True)
    return expected


def test_every_check_reads_the_counted_values_as_the_rows():
    """On pandas the scan hands the built-in checks each text column's value
    counts: every value equals the check's on the column's rows, for shares
    and separators weighed by the rows holding each value and uniqueness read
    from the counts."""
    expected = scanned_and_row_values(every_check_table())
    # the cases the table plants, as the rows give them
    assert expected[("sep", "different_separators_count")] == 1
    assert expected[("num", "check_mixed_numbers_characters")] == pytest.approx(38 / 400)
    assert expected[("when", "proportion_of_invalid_dates")] == pytest.approx(8 / 400)
    assert expected[("when", "count_date_string_formats")] == 2
    assert [expected[(c, "check_unique_integers")] for c in ("code", "twice", "num")] == [1, 0, 0]
    assert [expected[(c, "check_unique_emails")] for c in ("mail", "twice")] == [1, 0]


def test_values_pandas_counts_as_one_are_read_row_by_row():
    # 1, True and 1.0 are one value to pandas' counts; the date check, on
    # fewer rows than pandas' own cache of parsed values needs, tells True
    # apart from 1
    kinds = pd.Series([1] * 5 + [True] * 5 + [2.5] * 5 + [None] * 5, dtype=object)
    expected = scanned_and_row_values(pd.DataFrame({"kinds": kinds, "y": np.arange(20) % 2}))
    assert expected[("kinds", "proportion_of_invalid_dates")] == pytest.approx(0.5)


def test_a_check_of_the_users_reads_every_row():
    with rows_read_check() as seen:
        table = every_check_table()
        dataset = simple_dataset(table, categorical=("when", "sep"))
        _, issues, _ = MixedDatatypesMetricScan.scan(
            snapshot(dataset), features=["when", "sep"], ignore_lower_threshold=False,
            thresholds={"rows_read": (-2.0, -1.0), "count_date_string_formats": (0, 1)})
    values = {(row.feature, row.name): row.metric_value for row in issues.itertuples()}
    assert values == {("when", "rows_read_above_threshold"): 400, ("sep", "rows_read_above_threshold"): 400,
                      ("when", "count_date_string_formats_above_threshold"): 2}
    assert sorted(seen[0].dropna()) == sorted(table["when"].dropna())
