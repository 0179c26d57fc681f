"""Duplicate-row scan: groups of rows equal in the compared columns."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan

from .scan_datasets import dataset, snapshot


def frame_of(rows):
    return pd.DataFrame(rows, columns=["a", "b", "colour", "y"])


UNIQUE = [(float(i), float(10 * i), f"c{i % 3}", i % 2) for i in range(20)]


def scan(frame, **arguments):
    return DatasetDuplicateRowScan.execute(snapshot=snapshot(dataset(frame)), **arguments)


def test_groups_come_in_order_with_their_sizes(caplog):
    rows = UNIQUE + [(5.0, 1.0, "x", 1)] * 3 + [(1.0, 2.0, "z", 0)] * 2
    with caplog.at_level(logging.INFO, logger="scan_duplicate_rows"):
        result = scan(frame_of(rows))
    assert [(i.name, i.value, i.threshold, i.segment) for i in result.issues] == [
        ("duplicate_row_issue", 2, (0, 1), "all"), ("duplicate_row_issue", 3, (0, 1), "all")]
    assert result.issues[0].record == "Pandas(a=1.0, b=2.0, colour='z', y=0, duplicate_count=2)"
    (aggregate,) = result.aggregate_issues
    assert (aggregate.issues_found, aggregate.total_issues_tested, aggregate.segments) == (2, 25, {"all"})
    (segment,) = result.segments
    assert (segment.name, segment.tags, segment.is_global) == ("all", {"duplicate_rows"}, False)
    assert "Found 2 case(s) of duplicate rows." in caplog.text


def test_clean_data_and_target_only_differences_have_no_group():
    result = scan(frame_of(UNIQUE + [(3.0, 30.0, "c0", 0)]))  # equal to row 3 but for the target
    assert result.issues == []
    (aggregate,) = result.aggregate_issues
    assert (aggregate.issues_found, aggregate.total_issues_tested, aggregate.segments) == (0, 21, set())


def test_compared_columns_without_the_target_count_the_other_columns():
    result = scan(frame_of(UNIQUE + [(3.0, 30.0, "c0", 0)]), features=["a", "b", "colour"])
    (issue,) = result.issues
    assert issue.value == 2
    assert issue.record == "Pandas(a=3.0, b=30.0, colour='c0', y=2, duplicate_count=2)"


def test_missing_values_compare_equal():
    rows = UNIQUE + [(np.nan, 7.0, None, 1)] * 2 + [(np.nan, 7.0, "k", 1)]
    result = scan(frame_of(rows))
    assert [i.value for i in result.issues] == [2]
    assert result.issues[0].record == "Pandas(a=nan, b=7.0, colour=nan, y=1, duplicate_count=2)"


def test_an_unknown_column_fails():
    with pytest.raises(ValueError, match="^DatasetDuplicateRowScan.execute\\(\\): features names a column that the "
                                         "dataset does not hold: 'nothing'"):
        scan(frame_of(UNIQUE), features=["nothing"])


def test_identity():
    assert DatasetDuplicateRowScan.get_scan_type() is SnapshotScanType.DUPLICATE_ROWS
    parameters = DatasetDuplicateRowScan.get_scan_parameters()
    parameters["features"] = ["a"]
    assert DatasetDuplicateRowScan.get_scan_parameters() == {"features": None}


@pytest.mark.parametrize("limit, kept", [(1, [2]), (0, []), (None, [2, 3]), (10, [2, 3])])
def test_the_issue_storage_limit_cuts_the_issues_not_the_count(limit, kept, recwarn):
    rows = UNIQUE + [(5.0, 1.0, "x", 1)] * 3 + [(1.0, 2.0, "z", 0)] * 2
    result = scan(frame_of(rows), issue_storage_limit=limit)
    assert [issue.value for issue in result.issues] == kept
    (aggregate,) = result.aggregate_issues
    assert aggregate.issues_found == 2
    assert not [w for w in recwarn if "issue_storage_limit" in str(w.message)]
