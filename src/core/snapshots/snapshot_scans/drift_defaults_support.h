// The module zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan
// and the drift measures' defaults it hands out, declared below the
// threshold test the drift scans share (drift_threshold_support.h), which
// tests a measure the caller gives no interval for on these.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule drift_metrics_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan"};
inline ModuleObject default_drift_thresholds{drift_metrics_scan_module, "DEFAULT_DRIFT_THRESHOLDS"};
inline ModuleObject drift_below_measures{drift_metrics_scan_module, "DRIFT_BELOW_MEASURES"};
// measure name -> the rows a side below which its default interval flags
// columns that have not drifted
inline ModuleObject default_interval_minimum_rows{drift_metrics_scan_module, "DEFAULT_INTERVAL_MINIMUM_ROWS"};

}  // namespace zq::snapshot_scans
