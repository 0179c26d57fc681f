// zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan as C++: the frame
// in which every snapshot scan runs.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule abstract_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan"};
inline ModuleObject abstract_snapshot_scan_class{abstract_scan_module, "AbstractSnapshotScan"};

// scan_class.scan(snapshot, **kwargs): AbstractSnapshotScan's own scan, run in
// C++, unless the class (a user's subclass) overrides scan, which is then
// called.
nb::object scan(nb::handle scan_class, nb::handle snapshot, nb::dict kwargs);

// output_to_dataframe(output): the scan result as its three frames.
nb::object output_to_dataframe(nb::handle output);

}  // namespace zq::snapshot_scans
