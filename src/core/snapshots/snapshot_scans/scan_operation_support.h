// The name a scan's checks give the operation in their messages: the
// Snapshot method that started the scan, or "<scan class>.scan" when the
// scan class was called directly. Both roads pass AbstractSnapshotScan.scan,
// which makes the checks every scan shares once, before the scan is recorded.
#pragma once

#include "core/datasets/dataset_arguments_support.h"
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

// A snapshot read back from the store (get_by_id, get_by_name, get_all)
// holds its records, not its data: a scan of it is refused saying so, and
// how to give it its datasets, before anything reads them.
inline void require_snapshot_dataset(nb::handle snapshot, const std::string &operation) {
    if (!nb::getattr(snapshot, "dataset", nb::none()).is_none()) return;
    raise_value_error(operation + "(): the snapshot " + zq::repr(nb::getattr(snapshot, "name", nb::none())) +
                      " holds no dataset. A snapshot read back from the store (snapshots.get_by_id, get_by_name, "
                      "get_all) keeps its name, stage and scans, not its data: attach the dataset first "
                      "(snapshot.dataset = <dataset>, and snapshot.comparison_dataset = <dataset> for the scans "
                      "that compare two datasets), or scan the snapshot that snapshots.create(...) returned.");
}

// The feature check of `scan` made by a scan class's execute too, for a
// caller who runs execute directly: feature names of no column of the
// snapshot's dataset are refused, named after "<scan class>.execute".
inline void require_execute_features(nb::handle scan_class, nb::handle snapshot, nb::handle features) {
    std::string operation = nb::cast<std::string>(nb::str(scan_class.attr("__name__"))) + ".execute";
    datasets::require_known_features(nb::getattr(snapshot, "dataset", nb::none()), features, operation.c_str(),
                                     "features");
}

}  // namespace zq::snapshot_scans
