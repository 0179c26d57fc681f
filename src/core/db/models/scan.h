// zorq_quorvel.core.db.models.scan as C++: its table classes.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule scan_module{"zorq_quorvel.core.db.models.scan"};
inline ModuleObject scan_table{scan_module, "Scan"};
inline ModuleObject scan_config_table{scan_module, "ScanConfig"};
inline ModuleObject scan_type_table{scan_module, "ScanType"};
inline ModuleObject issue_table{scan_module, "Issue"};
inline ModuleObject issue_aggregate_table{scan_module, "IssueAggregate"};
inline ModuleObject segment_table{scan_module, "Segment"};
inline ModuleObject metric_table{scan_module, "Metric"};
inline ModuleObject scan_status_enum{scan_module, "ScanStatus"};

// store_scan_results(session, scan, segments=(), issues=(), aggregates=(),
// metrics=(), config=None, store_empty_config=False): the results of a scan in
// one transaction, one multi-row insert per kind of row; commits once.
void store_scan_results(nb::handle session, nb::handle scan, nb::handle segments, nb::handle issues,
                        nb::handle aggregates, nb::handle metrics, nb::handle config, bool store_empty_config);

}  // namespace zq::store
