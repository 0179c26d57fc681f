// Package zorq_quorvel.core.snapshots.snapshot_scans: the one place from which
// the snapshot scan classes are imported. Loading it loads every scan module,
// in order.
#include "host/host.h"

using namespace zq;

// Binds the abstract base and the concrete scan classes as attributes of the package module, then
// sets its list of public names, so callers need not know which submodule defines a class.
ZQ_PACKAGE(init_core_snapshots_snapshot_scans, "zorq_quorvel.core.snapshots.snapshot_scans") {
    // The base comes first because the concrete scans build on it: the accuracy and bias modules
    // pass AbstractSnapshotScan to scan.make() while they initialise.
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan", {"AbstractSnapshotScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.accuracy_scans", {"AccuracyMetricScan"});
    // Importing this class needs no bias data; its execute raises a value error when the snapshot
    // has no bias parameters or no bias dataset.
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.bias_metrics_scans", {"BiasMetricScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan", {"ConceptDriftMetricScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.distribution_change_snapshot",
                {"DistributionChangeMetricScan"});
    // One module supplies both drift classes, so a module path here does not always stand for a
    // single scan.
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan",
                {"DriftMetricScan", "TargetDriftMetricScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans", {"DatasetDuplicateRowScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans",
                {"DemographicLeakageScan", "TargetLeakageScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans", {"MissingDataScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan",
                {"MissingUnknownFeatureCategoryScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans", {"OutlierScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans", {"SparsityScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan", {"MixedDatatypesMetricScan"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.categorical_data_metrics_scan",
                {"CategoricalDataMetricsScan"});
    // Holds the same sixteen names as the imports above, in a different order; a scan added to the
    // package needs both its import and its entry here.
    set_all(m, {"AbstractSnapshotScan", "AccuracyMetricScan", "BiasMetricScan", "CategoricalDataMetricsScan",
                "ConceptDriftMetricScan", "DatasetDuplicateRowScan", "DemographicLeakageScan", "DriftMetricScan",
                "MissingDataScan", "MissingUnknownFeatureCategoryScan", "OutlierScan", "TargetDriftMetricScan",
                "TargetLeakageScan", "SparsityScan", "DistributionChangeMetricScan", "MixedDatatypesMetricScan"});
}
