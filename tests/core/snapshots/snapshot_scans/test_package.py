import importlib

import pytest

import zorq_quorvel.core.snapshots.snapshot_scans as scans
from zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from zorq_quorvel.core.snapshots.types import SnapshotScanType

from .conftest import snapshot

MODULES = {
    "AbstractSnapshotScan": "abstract_scan", "AccuracyMetricScan": "accuracy_scans",
    "BiasMetricScan": "bias_metrics_scans", "CategoricalDataMetricsScan": "categorical_data_metrics_scan",
    "ConceptDriftMetricScan": "concept_drift_metrics_scan", "DatasetDuplicateRowScan": "duplicate_row_scans",
    "DemographicLeakageScan": "leakage_scans", "DriftMetricScan": "drift_metrics_scan",
    "MissingDataScan": "missing_data_scans", "MissingUnknownFeatureCategoryScan": "missing_unknown_feature_scan",
    "OutlierScan": "outlier_scans", "TargetDriftMetricScan": "drift_metrics_scan", "TargetLeakageScan": "leakage_scans",
    "SparsityScan": "sparsity_scans", "DistributionChangeMetricScan": "distribution_change_snapshot",
    "MixedDatatypesMetricScan": "mixed_datatypes_scan",
}


def test_every_scan_class_is_bound_from_its_module():
    assert scans.__all__ == list(MODULES)
    namespace = {}
    exec("from zorq_quorvel.core.snapshots.snapshot_scans import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(MODULES)
    for name, module in MODULES.items():
        loaded = importlib.import_module(f"zorq_quorvel.core.snapshots.snapshot_scans.{module}")
        assert getattr(scans, name) is getattr(loaded, name)
        assert issubclass(getattr(scans, name), AbstractSnapshotScan)
    assert not hasattr(scans, "ScanResult")


@pytest.mark.parametrize("name, scan_name, scan_type", [
    ("DriftMetricScan", "scan_drift_metrics", SnapshotScanType.DRIFT_METRICS),
    ("TargetDriftMetricScan", "scan_target_drift_metrics", SnapshotScanType.DRIFT_METRICS),
    ("ConceptDriftMetricScan", "scan_concept_drift_metrics", SnapshotScanType.DRIFT_METRICS),
])
def test_a_scan_that_refuses_its_snapshot_is_recorded_failed(bus, name, scan_name, scan_type):
    scan = getattr(scans, name)
    assert scan.get_scan_name() == scan_name and scan.get_scan_type() is scan_type
    with pytest.raises(ValueError, match="requires a snapshot with a dataset and a matching comparison dataset"):
        scan.scan(snapshot(None))
    assert bus.records[0].status == "failed"

# The kind each scan's runs are stored under: its own subject (feature drift
# is drift, not accuracy; concept drift shares the drift kind).
STORED_KINDS = [
    ("AccuracyMetricScan", "ACCURACY METRICS"),
    ("BiasMetricScan", "BIAS METRICS"),
    ("CategoricalDataMetricsScan", "DATA ISSUES"),
    ("ConceptDriftMetricScan", "DRIFT METRICS"),
    ("DatasetDuplicateRowScan", "DUPLICATE_ROWS"),
    ("DemographicLeakageScan", "LEAKAGE SOURCES"),
    ("DriftMetricScan", "DRIFT METRICS"),
    ("MissingDataScan", "MISSING DATA"),
    ("MissingUnknownFeatureCategoryScan", "MISSING DATA"),
    ("OutlierScan", "OUTLIER"),
    ("TargetDriftMetricScan", "DRIFT METRICS"),
    ("TargetLeakageScan", "LEAKAGE SOURCES"),
    ("SparsityScan", "SPARSITY"),
    ("DistributionChangeMetricScan", "DISTRIBUTION_CHANGE"),
    ("MixedDatatypesMetricScan", "MIXED_DATATYPES"),
]


def test_the_kind_table_covers_every_scan_class():
    assert sorted(name for name, _ in STORED_KINDS) == sorted(n for n in MODULES if n != "AbstractSnapshotScan")


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
@pytest.mark.parametrize("name, stored_kind", STORED_KINDS)
def test_every_scan_is_stored_under_its_own_kind(session, name, stored_kind):
    from zorq_quorvel.core.db.models import Scan

    stand_in = snapshot(None)
    stand_in.id = f"kind-of-{name}"
    try:
        getattr(scans, name).scan(stand_in)
    except Exception:
        pass  # a refused snapshot is stored too, as a failed scan of its kind
    (stored,) = session.query(Scan).filter_by(snapshot_id=stand_in.id).all()
    assert stored.type.name == stored_kind
    assert getattr(scans, name).get_scan_type().value == stored_kind
