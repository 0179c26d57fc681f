// The name a scan's checks give the operation in their messages: the
// Snapshot method that started the scan, or "<scan class>.scan" when the
// scan class was called directly. Both roads pass AbstractSnapshotScan.scan,
// which makes the checks every scan shares once, before the scan is recorded.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::snapshot_scans {

// The Snapshot method whose scan is about to start on this thread.
inline thread_local std::string starting_operation;

// Names the Snapshot method for the one scan it starts; the name is taken
// by that scan's start, and dropped when the method returns without one.
struct OperationName {
    explicit OperationName(const char *operation) { starting_operation = operation; }
    ~OperationName() { starting_operation.clear(); }
    OperationName(const OperationName &) = delete;
    OperationName &operator=(const OperationName &) = delete;
};

// The operation a starting scan of `scan_class` runs under; a scan started
// inside it is named after its own class.
inline std::string take_operation_name(nb::handle scan_class) {
    std::string operation;
    operation.swap(starting_operation);
    if (operation.empty()) operation = nb::cast<std::string>(nb::str(scan_class.attr("__name__"))) + ".scan";
    return operation;
}

}  // namespace zq::snapshot_scans
