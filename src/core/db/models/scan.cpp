// Module zorq_quorvel.core.db.models.scan: scans run on a snapshot, their
// kind, configuration and results (segments, issues, issue aggregates and
// metric values).
#include "core/db/models/declare.h"

using namespace zq;
using namespace zq::store;

namespace {

nb::object string_key() {
    return column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}, {"default", short_key()}});
}
nb::object string_column() { return column(imp("sqlalchemy.String")); }
nb::object float_column() { return column(imp("sqlalchemy.Float")); }
nb::object scan_key() { return foreign_key_column(imp("sqlalchemy.String"), "scan.id"); }

// Seconds between start and end, fractions kept; 0 while either is missing.
nb::object scan_duration(nb::handle self) {
    nb::object start = self.attr("start_time"), end = self.attr("end_time");
    if (start.is_none() || end.is_none()) return nb::int_(0);
    return checked(PyNumber_Subtract(end.ptr(), start.ptr())).attr("total_seconds")();
}

std::string segment_repr(nb::handle self) {
    return "<Segment " + str(self.attr("id")) + ": " + str(self.attr("scan_id")) + " " + str(self.attr("business_rule")) +
           " " + str(self.attr("volume_percent_total")) + ">";
}

nb::object def_scan_status(nb::module_ &m) {
    nb::object status = make_enum(m, "ScanStatus", {{"STARTED", nb::str("started")},
                                                    {"COMPLETED", nb::str("completed")},
                                                    {"FAILED", nb::str("failed")}});
    status.attr("__doc__") = "An indicator of scan state";
    return status;
}

void def_scan(nb::module_ &m, nb::handle status) {
    ClassNs ns(m, "Scan");
    ns.attr("id", string_key());
    ns.attr("scantype_id", foreign_key_column(imp("sqlalchemy.Integer"), "scantype.id"));
    ns.attr("name", string_column());
    ns.attr("created", column(imp("sqlalchemy.TIMESTAMP"), {{"default", utcnow()}}));
    ns.attr("modified", column(imp("sqlalchemy.TIMESTAMP"), {{"onupdate", utcnow()}}));
    ns.attr("snapshot_id", foreign_key_column(imp("sqlalchemy.String"), "snapshot.id"));
    ns.attr("start_time", column(imp("sqlalchemy.DateTime")));
    ns.attr("end_time", column(imp("sqlalchemy.DateTime")));
    ns.attr("status", column(imp("sqlalchemy.Enum")(status)));
    ns.attr("log", string_column());
    ns.attr("meta", column(imp("sqlalchemy.JSON")));
    ns.attr("snapshot", relationship("Snapshot", {{"back_populates", nb::str("scans")}}));
    ns.attr("type", relationship("ScanType"));
    ns.attr("config", relationship("ScanConfig", {{"uselist", nb::bool_(false)}}));
    ns.property("duration", "float", [](nb::handle self) { return scan_duration(self); });
    m.attr("Scan") = make_table(ns, "scan");
}

void def_scan_config(nb::module_ &m) {
    ClassNs ns(m, "ScanConfig");
    ns.attr("id", string_key());
    ns.attr("scan_id", scan_key());
    ns.attr("config", column(imp("sqlalchemy.JSON")));
    m.attr("ScanConfig") = make_table(ns, "scanconfig");
}

void def_scan_type(nb::module_ &m) {
    ClassNs ns(m, "ScanType");
    ns.attr("id", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("name", string_column());
    m.attr("ScanType") = make_table(ns, "scantype");
    nb::dict families;
    const char *entries[][2] = {{"ACCURACY METRICS RCA", "Accuracy"}, {"ACCURACY METRICS", "Accuracy"},
                                {"BIAS METRICS RCA", "Bias"},         {"BIAS METRICS", "Bias"},
                                {"BIAS SOURCES", "Bias"},             {"CONCEPT DRIFT METRICS RCA", "Drift"},
                                {"CONCEPT DRIFT METRICS", "Drift"},   {"DATA ISSUES", "Data"},
                                {"DRIFT METRICS RCA", "Drift"},       {"DRIFT METRICS", "Drift"},
                                {"LEAKAGE SOURCES", "Leakage"}};
    for (auto &entry : entries) families[entry[0]] = entry[1];
    m.attr("SCAN_TYPE_MAP") = families;
}

void def_issue(nb::module_ &m) {
    ClassNs ns(m, "Issue", "Issues found during a scan");
    ns.attr("id", string_key());
    ns.attr("scan_id", scan_key());
    ns.attr("segment_id", foreign_key_column(imp("sqlalchemy.String"), "segment.id"));
    ns.attr("issue", string_column());
    ns.attr("feature", string_column());
    ns.attr("metric", string_column());
    ns.attr("metric_value", float_column());
    ns.attr("measure", string_column());
    ns.attr("measure_value", float_column());
    ns.attr("lower_threshold", float_column());
    ns.attr("upper_threshold", float_column());
    ns.attr("value", string_column());
    ns.attr("record", string_column());
    ns.attr("scan", relationship("Scan", {{"backref", nb::str("issues")}}));
    ns.attr("segment", relationship("Segment"));
    m.attr("Issue") = make_table(ns, "issue");
}

void def_issue_aggregate(nb::module_ &m) {
    ClassNs ns(m, "IssueAggregate", "Aggregate of same type of issues found during a scan");
    ns.attr("id", string_key());
    ns.attr("scan_id", scan_key());
    ns.attr("issue_name", string_column());
    ns.attr("feature_count", float_column());
    ns.attr("segment_count", float_column());
    ns.attr("issues_tested_count", float_column());
    ns.attr("issues_found_count", float_column());
    ns.attr("metric", string_column());
    ns.attr("measure", string_column());
    ns.attr("lower_threshold", float_column());
    ns.attr("upper_threshold", float_column());
    ns.attr("scan", relationship("Scan", {{"backref", nb::str("issuesaggregate")}}));
    ns.attr("params", column(imp("sqlalchemy.JSON")));
    m.attr("IssueAggregate") = make_table(ns, "issueaggregate");
}

void def_segment(nb::module_ &m) {
    ClassNs ns(m, "Segment", "Segments associated with issues");
    nb::object id = string_key();
    ns.attr("id", id);
    ns.attr("scan_id", scan_key());
    ns.attr("name", string_column());
    ns.attr("business_rule", string_column());
    ns.attr("volume", float_column());
    ns.attr("volume_percent_total", float_column());
    ns.attr("parent_id", foreign_key_column(imp("sqlalchemy.String"), "segment.id", {{"nullable", nb::bool_(true)}}));
    ns.attr("metric_tag", string_column());
    nb::list remote;
    remote.append(id);
    ns.attr("parent", relationship("Segment", {{"remote_side", remote}, {"backref", nb::str("children")}}));
    ns.attr("scan", relationship("Scan", {{"backref", nb::str("segments")}}));
    ns.method("__repr__", Sig().self(), [](nb::handle self) { return segment_repr(self); });
    m.attr("Segment") = make_table(ns, "segment");
}

void def_metric(nb::module_ &m) {
    ClassNs ns(m, "Metric", "Metric Results");
    ns.attr("id", string_key());
    ns.attr("scan_id", scan_key());
    ns.attr("name", string_column());
    ns.attr("value", float_column());
    ns.attr("privileged", float_column());
    ns.attr("unprivileged", float_column());
    ns.attr("scan", relationship("Scan", {{"backref", nb::str("metrics")}}));
    m.attr("Metric") = make_table(ns, "metric");
}

}  // namespace

ZQ_MODULE(init_core_db_models_scan, "zorq_quorvel.core.db.models.scan") {
    m.attr("__doc__") = "Information and results about a scan";
    nb::object status = def_scan_status(m);
    m.attr("ScanStatus") = status;
    def_scan(m, status);
    def_scan_config(m);
    def_scan_type(m);
    def_issue(m);
    def_issue_aggregate(m);
    def_segment(m);
    def_metric(m);
}
