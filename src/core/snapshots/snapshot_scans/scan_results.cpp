// Module zorq_quorvel.core.snapshots.snapshot_scans.scan_results: the record
// that every snapshot scan's execute returns.
#include "core/snapshots/snapshot_scans/scan_results.h"
#include "host/host.h"

using namespace zq;

// Builds the result type when the module initializes, by calling typing.NamedTuple with name and
// annotation pairs, then publishes it through scan_result_class, the handle the C++ scans call to
// make their results.
ZQ_MODULE(init_core_snapshots_snapshot_scans_scan_results,
          "zorq_quorvel.core.snapshots.snapshot_scans.scan_results") {
    // Scans pass these names as keywords, and none has a default.
    nb::object fields = nb::make_tuple(nb::make_tuple("segments", annotation("List[Segment]")),
                                       nb::make_tuple("issues", annotation("List[Issue]")),
                                       nb::make_tuple("aggregate_issues", annotation("List[IssueAggregate]")),
                                       nb::make_tuple("metrics", annotation("Dict[str, float]")));
    nb::object record = imp("typing.NamedTuple")("ScanResult", nb::list(fields));
    // Set by hand, since no Python frame of this module makes the class; pickle looks it up by
    // this name.
    record.attr("__module__") = m.attr("__name__");
    snapshot_scans::scan_result_class.define(m, record);
}
