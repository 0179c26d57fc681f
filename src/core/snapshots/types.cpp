// Module zorq_quorvel.core.snapshots.types: the kinds of snapshot scan. A
// member's value is the name under which the core store files a scan's kind.
#include "core/snapshots/types.h"
#include "host/host.h"

using namespace zq;

// Defines the enum of scan kinds when the Python module is initialised and hands it to
// snapshot_scan_type_enum, the object declared in types.h through which C++ code reaches it. Each
// entry pairs a member name with its string value, and the value cannot be worked out from the
// name: BIAS_METRICS_RCA has the value "BIAS METRICS RCA" with spaces, while the last three, such
// as DUPLICATE_ROWS, keep their underscores. Since scans are filed under the value, changing one,
// even just its spacing, would stop it matching kinds already stored, so write a new member's
// value out with care.
ZQ_MODULE(init_core_snapshots_types, "zorq_quorvel.core.snapshots.types") {
    snapshots::snapshot_scan_type_enum.define(m, make_enum(m, "SnapshotScanType",
                                           {
                                               {"ACCURACY_METRICS_RCA", nb::str("ACCURACY METRICS RCA")},
                                               {"ACCURACY_METRICS", nb::str("ACCURACY METRICS")},
                                               {"BIAS_METRICS_RCA", nb::str("BIAS METRICS RCA")},
                                               {"BIAS_METRICS", nb::str("BIAS METRICS")},
                                               {"BIAS_SOURCES", nb::str("BIAS SOURCES")},
                                               {"CONCEPT_DRIFT_METRICS_RCA", nb::str("CONCEPT DRIFT METRICS RCA")},
                                               {"CONCEPT_DRIFT_METRICS", nb::str("CONCEPT DRIFT METRICS")},
                                               {"DATA_ISSUES", nb::str("DATA ISSUES")},
                                               {"DRIFT_METRICS_RCA", nb::str("DRIFT METRICS RCA")},
                                               {"DRIFT_METRICS", nb::str("DRIFT METRICS")},
                                               {"LEAKAGE_SOURCES", nb::str("LEAKAGE SOURCES")},
                                               {"RECOMMENDER_METRICS", nb::str("RECOMMENDER METRICS")},
                                               {"SPARSITY", nb::str("SPARSITY")},
                                               {"MISSING_DATA", nb::str("MISSING DATA")},
                                               {"OUTLIER", nb::str("OUTLIER")},
                                               {"DISTRIBUTION_CHANGE", nb::str("DISTRIBUTION_CHANGE")},
                                               {"DUPLICATE_ROWS", nb::str("DUPLICATE_ROWS")},
                                               {"MIXED_DATATYPES", nb::str("MIXED_DATATYPES")},
                                           }));
}
