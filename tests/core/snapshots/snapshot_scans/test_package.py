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
    ("DriftMetricScan", "scan_drift_metrics", SnapshotScanType.ACCURACY_METRICS),
    ("TargetDriftMetricScan", "scan_target_drift_metrics", SnapshotScanType.DRIFT_METRICS),
    ("ConceptDriftMetricScan", "scan_concept_drift_metrics", SnapshotScanType.DRIFT_METRICS),
])
def test_a_scan_that_refuses_its_snapshot_is_recorded_failed(bus, name, scan_name, scan_type):
    scan = getattr(scans, name)
    assert scan.get_scan_name() == scan_name and scan.get_scan_type() is scan_type
    with pytest.raises(ValueError, match="requires a snapshot with a dataset and a matching comparison dataset"):
        scan.scan(snapshot(None))
    assert bus.records[0].status == "failed"