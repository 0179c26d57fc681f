// zorq_quorvel.core.scans as C++: the records of stored scans shown to users.
#pragma once

#include "host/host.h"

namespace zq::scan_records {

inline constexpr PackageModule scans_module{"zorq_quorvel.core.scans"};
// Scan: one stored scan with its segments, issues and aggregates
inline ModuleObject scan_class{scans_module, "Scan"};

// Scan.from_record on the Scan class: the record of one stored scan row.
nb::object scan_from_record(nb::handle scan_record);

}  // namespace zq::scan_records
