// Module zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans: the
// scan of groups of rows of the base dataset that hold equal values in the
// compared columns, one issue per group with its size.
//
// Missing values compare equal here: two rows that are both missing in a
// compared column and equal elsewhere are duplicates. The groups are an
// aggregate primitive of the dataset's back end: on a pandas dataset the rows
// are grouped by a native kernel over the columns' buffers, on a Spark
// dataset by one aggregation over every row, only the groups of more than
// one row reaching the driver.
#include "core/snapshots/snapshot_scans/duplicate_row_scans.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/issues/issues.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/snapshots/snapshot_scans/quality_scan_support.h"

using namespace zq;
namespace K = zq::kernels;

namespace {

const char *const ISSUE_NAME = "duplicate_row_issue";

// The text of one row of the group table as a named tuple of its columns
// shows it, "Pandas(a=1, b='x')", with the columns' own names: the named
// tuple itself renames a column whose name is no identifier ("first name")
// to its position.
nb::object row_text(nb::handle column_names, nb::handle row) {
    std::string text = "Pandas(";
    Py_ssize_t position = 0;
    for (nb::handle value : row) {
        if (position) text += ", ";
        text += zq::str(getitem(column_names, nb::int_(position))) + "=" + zq::repr(value);
        ++position;
    }
    text += ")";
    return nb::str(text.c_str(), text.size());
}

// The group table of the dataset's duplicated rows, as its back end groups
// them over all rows (the other columns, then the target, counted).
nb::object grouped_rows(nb::handle dataset, nb::handle features) {
    nb::list counted;
    nb::list columns = drift::as_list(dataset.attr("all_feature_names"));
    columns.append(dataset.attr("target_name"));
    for (nb::handle name : columns)
        if (!py_contains(features, name) && !py_contains(counted, name)) counted.append(name);
    return primitives::duplicate_groups(dataset, features, counted);
}

// The issues kept: the first `limit` groups when the caller gave a storage
// limit (the snapshot's method passes one), as the threshold scans cut
// theirs; every group otherwise. The aggregate counts every group found.
nb::list limited_issues(nb::list issues, nb::handle limit) {
    if (!limit.is_valid() || limit.is_none()) return issues;
    nb::object cut = checked(PySlice_New(nullptr, limit.ptr(), nullptr));
    return nb::list(getitem(issues, cut));
}

nb::object execute(nb::handle cls, nb::handle given, nb::handle features_given, nb::handle issue_storage_limit) {
    nb::object snapshot = nb::borrow(given);
    snapshot_scans::require_execute_features(cls, snapshot, features_given);
    nb::object log = cls.attr("log");
    nb::object dataset = snapshot.attr("dataset");
    nb::object features = nb::borrow(features_given);
    if (features.is_none()) {
        nb::list names = drift::as_list(dataset.attr("all_feature_names"));
        names.append(dataset.attr("target_name"));
        features = names;
    }
    log.attr("info")(nb::str("Getting duplicate rows for the base dataset of snapshot {}.").format(snapshot.attr("name")));
    nb::object table = grouped_rows(dataset, features);
    nb::object segment = quality::tagged_segment(quality::tag_set({"duplicate_rows"}));
    nb::object aggregate =
        kw_call(zq::issues::issue_aggregate_class.get(), {}, {{"name", nb::str(ISSUE_NAME)}, {"threshold", nb::make_tuple(0, 1)}});
    log.attr("info")(nb::str("Found {} case(s) of duplicate rows.").format(nb::len(table)));
    nb::list issues;
    if (nb::len(table) > 0) {
        Py_ssize_t count_position = nb::cast<Py_ssize_t>(drift::as_list(table.attr("columns")).attr("index")("duplicate_count"));
        zq::issues::IssueRecord builder;
        nb::list column_names = drift::as_list(table.attr("columns"));
        for (nb::handle row : table.attr("itertuples")(nb::arg("index") = false)) {
            builder = zq::issues::IssueRecord();
            builder.name = nb::str(ISSUE_NAME);
            builder.segment = nb::str("all");
            builder.value = nb::int_(getitem(row, count_position));
            builder.threshold = nb::make_tuple(0, 1);
            builder.record = nb::borrow(row_text(column_names, row));
            nb::object issue = builder.make();
            issues.append(issue);
            zq::issues::add_issue_found(aggregate, issue);
        }
    }
    aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
    nb::list aggregates;
    aggregates.append(aggregate);
    return quality::scan_result(segment, limited_issues(issues, issue_storage_limit), aggregates);
}

// ------------------------------------------------------------ binding

void def_scan(nb::module_ &m) {
    ClassNs scan(m, "DatasetDuplicateRowScan", "Class for duplicate row snapshot scans.");
    drift::def_scan_identity(scan, "scan_duplicate_rows", "DUPLICATE_ROWS",
                             "Scan for duplicate rows. This scans the base dataset for duplicate rows.");
    nb::object body = scan.function(
        "execute",
        snapshot_scans::execute_parameters(Sig().cls().kw("snapshot"), snapshot_scans::duplicate_row_parameters::execute, m)
            .stars("_")
            .returns("ScanResult"),
        [](nb::handle cls, nb::handle snapshot, nb::handle features, nb::dict further) {
            nb::object limit = further.contains("issue_storage_limit") ? nb::object(further["issue_storage_limit"]) : nb::object();
            return execute(cls, snapshot, features, limit);
        });
    drift::install_configured(scan, "scan_duplicate_rows", body, snapshot_scans::FurtherKeywords::Ignored,
                             {"issue_storage_limit"});
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) {
        nb::dict parameters;
        for (const snapshot_scans::ScanParameter *parameter : snapshot_scans::duplicate_row_parameters::execute)
            snapshot_scans::add_default(parameters, *parameter);
        return parameters;
    });
    snapshot_scans::dataset_duplicate_row_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_duplicate_row_scans,
          "zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans") {
    m.attr("__doc__") = "Duplicate row snapshot scan.";
    drift::bind_scan_names(m);
    def_scan(m);
}
