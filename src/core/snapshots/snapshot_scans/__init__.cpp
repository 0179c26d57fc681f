// Package zorq_quorvel.core.snapshots.snapshot_scans: the one place from which
// the snapshot scan classes are imported. Loading it loads every scan module,
// in order.
#include "host/host.h"

#include <vector>

using namespace zq;

ZQ_PACKAGE(init_core_snapshots_snapshot_scans, "zorq_quorvel.core.snapshots.snapshot_scans") {
    const char *prefix = "zorq_quorvel.core.snapshots.snapshot_scans.";
    struct ScanModule {
        const char *module;
        std::vector<const char *> classes;
    };
    const ScanModule modules[] = {
        {"abstract_scan", {"AbstractSnapshotScan"}},
        {"accuracy_scans", {"AccuracyMetricScan"}},
        {"bias_metrics_scans", {"BiasMetricScan"}},
        {"concept_drift_metrics_scan", {"ConceptDriftMetricScan"}},
        {"distribution_change_snapshot", {"DistributionChangeMetricScan"}},
        {"drift_metrics_scan", {"DriftMetricScan", "TargetDriftMetricScan"}},
        {"duplicate_row_scans", {"DatasetDuplicateRowScan"}},
        {"leakage_scans", {"DemographicLeakageScan", "TargetLeakageScan"}},
        {"missing_data_scans", {"MissingDataScan"}},
        {"missing_unknown_feature_scan", {"MissingUnknownFeatureCategoryScan"}},
        {"outlier_scans", {"OutlierScan"}},
        {"sparsity_scans", {"SparsityScan"}},
        {"mixed_datatypes_scan", {"MixedDatatypesMetricScan"}},
        {"categorical_data_metrics_scan", {"CategoricalDataMetricsScan"}},
    };
    for (const ScanModule &scan_module : modules) {
        nb::module_ loaded = import_module((std::string(prefix) + scan_module.module).c_str());
        for (const char *name : scan_module.classes) nb::setattr(m, name, loaded.attr(name));
    }
    set_all(m, {"AbstractSnapshotScan", "AccuracyMetricScan", "BiasMetricScan", "CategoricalDataMetricsScan",
                "ConceptDriftMetricScan", "DatasetDuplicateRowScan", "DemographicLeakageScan", "DriftMetricScan",
                "MissingDataScan", "MissingUnknownFeatureCategoryScan", "OutlierScan", "TargetDriftMetricScan",
                "TargetLeakageScan", "SparsityScan", "DistributionChangeMetricScan", "MixedDatatypesMetricScan"});
}
