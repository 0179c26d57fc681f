import pytest

from zorq_quorvel.core.snapshots.snapshot_scans.scan_results import ScanResult


def test_scan_result_record():
    result = ScanResult(segments=[], issues=[], aggregate_issues=[], metrics={"m": 0.5})
    assert result._fields == ("segments", "issues", "aggregate_issues", "metrics")
    assert result == ([], [], [], {"m": 0.5}) and result._replace(issues=[1]).issues == [1]
    with pytest.raises(TypeError):
        ScanResult(segments=[], issues=[], aggregate_issues=[])
    with pytest.raises(AttributeError):
        result.issues = []
