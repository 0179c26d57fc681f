// Scan classes whose computation this version of the library does not carry
// yet: each has its name, its kind and its logger, so the scans package and
// the store see it as it will be, and its execute refuses with a clear error.
#pragma once

#include "core/snapshots/snapshot_scans/threshold.h"

namespace zq::scans {

struct PendingScan {
    const char *scan_class;  // "DriftMetricScan"
    const char *scan_name;   // "scan_drift_metrics"
    const char *scan_type;   // member of SnapshotScanType
    const char *subject;     // "feature drift"
};

[[noreturn]] inline void refuse_pending(const PendingScan &scan) {
    raise(nb::handle(PyExc_NotImplementedError),
          std::string("The ") + scan.subject + " scan is not available in this version of the library.");
}

inline void def_pending_scan(nb::module_ &m, const PendingScan &scan) {
    ClassNs scan_ns(m, scan.scan_class);
    def_scan_name(scan_ns, scan.scan_name);
    scan_ns.classmethod("execute", Sig().cls().kw("snapshot").stars("kwargs"),
                        [scan](nb::handle, nb::handle, nb::dict) -> nb::object { refuse_pending(scan); });
    def_descriptions(scan_ns, m, scan.scan_type, (std::string("Scan for ") + scan.subject + " issues.").c_str());
    scan_ns.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return nb::dict(); });
    m.attr(scan.scan_class) = scan_ns.make(m.attr("AbstractSnapshotScan"));
}

}  // namespace zq::scans
