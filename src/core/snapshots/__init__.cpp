// Package zorq_quorvel.core.snapshots: snapshots, their scans and the kinds of
// scan.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_snapshots, "zorq_quorvel.core.snapshots") {
    from_import(m, "zorq_quorvel.core.snapshots.types", {"SnapshotScanType"});
    set_all(m, {"SnapshotScanType"});
}
