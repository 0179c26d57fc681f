import pytest

import zorq_quorvel.core.snapshots as snapshots
from zorq_quorvel.core.snapshots.types import SnapshotScanType


def test_scan_kinds():
    assert len(SnapshotScanType) == 18 and snapshots.SnapshotScanType is SnapshotScanType
    assert SnapshotScanType.SPARSITY.value == "SPARSITY"
    assert SnapshotScanType.MISSING_DATA.value == "MISSING DATA"
    assert SnapshotScanType("DISTRIBUTION_CHANGE") is SnapshotScanType.DISTRIBUTION_CHANGE
    with pytest.raises(ValueError):
        SnapshotScanType("DISTRIBUTION CHANGE")
    with pytest.raises(ValueError):
        SnapshotScanType("MISSING_DATA")
    assert SnapshotScanType["MISSING_DATA"] is SnapshotScanType.MISSING_DATA
    assert SnapshotScanType.BIAS_METRICS != "BIAS METRICS"
    assert [m.name for m in SnapshotScanType][:4] == ["ACCURACY_METRICS_RCA", "ACCURACY_METRICS", "BIAS_METRICS_RCA",
                                                      "BIAS_METRICS"]
