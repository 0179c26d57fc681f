// Module zorq_quorvel.core.scans: read-only records of the stored scans of a
// snapshot, copied field by field from the store's rows.
//
// A scan stored as STARTED whose starting process has gone (it ran on this
// host and no longer runs) is listed as ABANDONED: it will never finish.
#include "core/scans.h"

#include "core/db/models/scan.h"
#include "host/host.h"
#include "core/db/sql_store_support/sql_store.h"

using namespace zq;

namespace {

// An instance of the dataclass `record_type` from the row `record`; the
// extra properties take the place of row attributes of the same name.
nb::object populate_record(nb::handle record_type, nb::handle record, nb::dict extra_properties) {
    // The dataclass itself says what to read: each field name is looked up on the row, so a field
    // with neither a row attribute nor an extra value raises an AttributeError.
    nb::dict values;
    for (nb::handle field : imp("dataclasses.fields")(record_type)) {
        nb::object name = field.attr("name");
        // Skipped before the row is touched, so a field supplied as an extra need not exist on the
        // row at all; the scan's `aggregates` is given this way.
        if (extra_properties.contains(name)) continue;
        values[name] = nb::getattr(record, name);
    }
    values.update(extra_properties);
    // The values go in by keyword, so the order of the fields doesn't matter, while an extra that
    // names no field is refused by the dataclass constructor.
    return call_kw(record_type, nb::tuple(), values);
}

// Keeps the order of the rows, and no rows give an empty list. The record class is looked up on
// the module by name, so it must be registered there before a scan is read.
nb::list populate_each(nb::handle module, const char *record_class, nb::handle rows) {
    nb::list records;
    for (nb::handle row : rows) records.append(populate_record(module.attr(record_class), row, nb::dict()));
    return records;
}

// The status to show: the stored one, or ABANDONED for a started scan whose
// process is gone.
nb::object shown_status(nb::handle scan_record) {
    nb::object status = scan_record.attr("status");
    nb::object statuses = store::scan_status_enum.get();
    // A status other than STARTED is returned before `meta` is read, so a finished scan never
    // depends on what is known of its process.
    if (!py_eq(status, statuses.attr("STARTED"))) return status;
    nb::object meta = scan_record.attr("meta");
    if (!nb::isinstance<nb::dict>(meta)) return status;
    // Without a "started_by" entry the check below is given None and decides on that. Only the
    // shown status changes; nothing is written back to the row.
    nb::object origin = nb::borrow<nb::dict>(meta).contains("started_by") ? getitem(meta, nb::str("started_by")) : nb::object(nb::none());
    if (sql_store::origin_process_gone(origin)) return statuses.attr("ABANDONED");
    return status;
}

// Five fields can't be copied straight from the row: the status may be replaced, the type is shown
// by its enum member's name, and the three collections become lists of records. The remaining
// fields are read by populate_record.
nb::object record_of_scan(nb::handle module, nb::handle cls, nb::handle scan_record) {
    nb::dict extras;
    extras["status"] = shown_status(scan_record);
    extras["type"] = scan_record.attr("type").attr("name");
    extras["segments"] = populate_each(module, "Segment", scan_record.attr("segments"));
    extras["issues"] = populate_each(module, "Issue", scan_record.attr("issues"));
    // The row calls this collection `issuesaggregate`, while the record's field is `aggregates`.
    extras["aggregates"] = populate_each(module, "Aggregate", scan_record.attr("issuesaggregate"));
    return populate_record(cls, scan_record, extras);
}

}  // namespace

// Gives C++ callers the same record as Scan.from_record does, built with the registered class.
nb::object scan_records::scan_from_record(nb::handle scan_record) {
    return record_of_scan(scans_module.get(), scan_class.get(), scan_record);
}

namespace {

// The field names below double as the attribute names read from the rows, so a field added or
// renamed here needs an attribute of the same name on the stored row.
void def_entries(nb::module_ &m) {
    ClassNs segment(m, "Segment");
    m.attr("Segment") = segment.make_dataclass({{"name", "str"}, {"business_rule", "str"}, {"volume", "float"},
                                                {"volume_percent_total", "float"}, {"metric_tag", "str"}},
                                               /*frozen=*/true);
    ClassNs issue(m, "Issue");
    m.attr("Issue") = issue.make_dataclass({{"issue", "str"}, {"feature", "str"}, {"metric", "str"},
                                            {"metric_value", "float"}, {"measure", "str"}, {"measure_value", "float"},
                                            {"lower_threshold", "float"}, {"upper_threshold", "float"},
                                            {"value", "str"}, {"record", "str"}},
                                           /*frozen=*/true);
    ClassNs aggregate(m, "Aggregate");
    m.attr("Aggregate") = aggregate.make_dataclass(
        {{"issue_name", "str"}, {"feature_count", "float"}, {"segment_count", "float"}, {"issues_tested_count", "float"},
         {"issues_found_count", "float"}, {"metric", "str"}, {"measure", "str"}, {"lower_threshold", "float"},
         {"upper_threshold", "float"}},
        /*frozen=*/true);
}

void def_scan(nb::module_ &m) {
    nb::object owner = m;
    ClassNs scan(m, "Scan");
    scan.classmethod("from_record", Sig().cls().at("scan_record", "ScanModel").returns("Scan"),
                     [owner](nb::handle cls, nb::handle record) { return record_of_scan(owner, cls, record); },
                     "The record of one stored scan with its segments, issues and aggregates.");
    // Of these thirteen fields, status, type, segments, issues and aggregates come from
    // record_of_scan; the other eight must exist on the row under the same name. Frozen means a
    // field can't be assigned again, though the lists inside can still be changed.
    scan_records::scan_class.define(m, scan.make_dataclass({{"id", "str"}, {"name", "str"}, {"created", "datetime"},
                                          {"modified", "datetime"}, {"start_time", "datetime"}, {"end_time", "datetime"},
                                          {"status", "ScanStatus"}, {"log", "str"}, {"meta", "Dict[Any, Any]"},
                                          {"type", "str"}, {"segments", "List[Segment]"}, {"issues", "List[Issue]"},
                                          {"aggregates", "List[Aggregate]"}},
                                         /*frozen=*/true));
}

}  // namespace

ZQ_MODULE(init_core_scans, "zorq_quorvel.core.scans") {
    m.attr("__doc__") = "Objects to represent scan results to the end user";
    m.attr("ScanModel") = store::scan_table.get();
    from_import(m, "zorq_quorvel.core.db.models.scan", {"ScanStatus"});
    // Python callers pass the extras as keyword arguments, which arrive as the one map that the
    // function merges over the row's values.
    m.attr("populate_record") =
        fn(m, "populate_record", Sig().at("record_type", "Any").at("record", "Any").stars("extra_properties").ann("Any").returns("Any"),
           &populate_record,
           {"", "",
            "Populate dataclass records from a sqlalchemy record\n\n"
            "record_type: the dataclass to build; record: the row to read values from; "
            "extra_properties: any extra properties to add."});
    def_entries(m);
    def_scan(m);
}
