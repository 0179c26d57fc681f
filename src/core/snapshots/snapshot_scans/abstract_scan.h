// zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan as C++: the frame
// in which every snapshot scan runs.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::snapshot_scans {

inline constexpr PackageModule abstract_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan"};
inline ModuleObject abstract_snapshot_scan_class{abstract_scan_module, "AbstractSnapshotScan"};

// scan_class.scan(snapshot, **kwargs): AbstractSnapshotScan's own scan, run in
// C++, unless the class (a user's subclass) overrides scan, which is then
// called.
nb::object scan(nb::handle scan_class, nb::handle snapshot, nb::dict kwargs);

// output_to_dataframe(output): the scan result as its three frames.
nb::object output_to_dataframe(nb::handle output);

// The scan classes' own get_scan_type and get_scan_name, made known to the
// scan's frame as the class namespace holds them: `scan` answers them in C++
// for a class that inherits them and calls the class's hook where a subclass
// put its own in their place. `scan_type` names a SnapshotScanType member;
// the own get_scan_name answers the class's SCAN_NAME.
void own_scan_type_hook(nb::handle hook, const std::string &scan_type);
void own_scan_name_hook(nb::handle hook);

}  // namespace zq::snapshot_scans
