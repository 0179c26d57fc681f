// Module zorq_quorvel.core.db.models.scan: scans run on a snapshot, their
// kind, configuration and results (segments, issues, issue aggregates and
// metric values).
#include "core/db/models/scan.h"
#include "core/db/models/declare_support.h"
#include "core/db/sql_store_support/store_faults.h"
#include "host/secret_text.h"

using namespace zq;
using namespace zq::store;

namespace {

// The texts of an issue that may quote what a scan read (a value, a record,
// an error): masked as they are stored.
const std::initializer_list<const char *> kIssueTexts = {"issue", "value", "record"};

// Makes a new Column at each call, as do the helpers below: a Column object belongs to one table
// and cannot be shared between classes.
nb::object string_key() {
    return column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}, {"default", short_key()}});
}
nb::object string_column() { return column(imp("sqlalchemy.String")); }
nb::object float_column() { return column(imp("sqlalchemy.Float")); }
nb::object scan_key() { return foreign_key_column(imp("sqlalchemy.String"), "scan.id"); }

// Seconds between start and end, fractions kept; 0 while either is missing.
nb::object scan_duration(nb::handle self) {
    // A start of 10:00:00 and an end of 10:01:30.5 give 90.5. Both times must be with a time zone
    // or both without, since Python raises TypeError on subtracting a mixed pair.
    nb::object start = self.attr("start_time"), end = self.attr("end_time");
    if (start.is_none() || end.is_none()) return nb::int_(0);
    return checked(PyNumber_Subtract(end.ptr(), start.ptr())).attr("total_seconds")();
}

// Reads mapped attributes, so on a row that a commit has expired it makes the session load them
// again.
std::string segment_repr(nb::handle self) {
    return "<Segment " + str(self.attr("id")) + ": " + str(self.attr("scan_id")) + " " + str(self.attr("business_rule")) +
           " " + str(self.attr("volume_percent_total")) + ">";
}

// ABANDONED is never stored: a listing shows it for a scan left STARTED by
// a process that has gone (see zorq_quorvel.core.scans).
nb::object def_scan_status(nb::module_ &m) {
    // SQLAlchemy's Enum stores the names of a Python enum's members by default, not their values:
    // a finished scan is kept as "COMPLETED". Renaming a member would therefore leave stored rows
    // unreadable.
    nb::object status = make_enum(m, "ScanStatus", {{"STARTED", nb::str("started")},
                                                    {"COMPLETED", nb::str("completed")},
                                                    {"FAILED", nb::str("failed")},
                                                    {"ABANDONED", nb::str("abandoned")}});
    status.attr("__doc__") = "An indicator of scan state";
    return status;
}

// Takes the enum class as an argument because the status column's type is built from it, so the
// enum has to be made first.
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
    // uselist=False makes this one ScanConfig or None instead of a list.
    ns.attr("config", relationship("ScanConfig", {{"uselist", nb::bool_(false)}}));
    // Computed on each read from the two time columns and not stored, so it cannot be used as a
    // column in a query.
    ns.property("duration", "float", &scan_duration);
    // Masking is attached to the finished class, so it follows make_table. It acts when the
    // attribute is set on a row object; a direct insert statement does not pass through it.
    nb::object table = make_table(ns, "scan");
    // a scan's log holds the error that ended it, which may quote a URL
    sql_store::mask_when_set(table, {"log"});
    scan_table.define(m, table);
}

void def_scan_config(nb::module_ &m) {
    ClassNs ns(m, "ScanConfig");
    ns.attr("id", string_key());
    ns.attr("scan_id", scan_key());
    ns.attr("config", column(imp("sqlalchemy.JSON")));
    scan_config_table.define(m, make_table(ns, "scanconfig"));
}

// Defines the table of scan kinds and, beside it, SCAN_TYPE_MAP, which gives the family of a kind
// by its name.
void def_scan_type(nb::module_ &m) {
    ClassNs ns(m, "ScanType");
    ns.attr("id", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("name", string_column());
    nb::object table = make_table(ns, "scantype");
    // Two kinds cannot share a name, but NULL names are not folded to the empty text and so do not
    // collide.
    unique_natural_key(table, "ux_scantype_name", {"name"});
    scan_type_table.define(m, table);
    nb::dict families;
    // The keys are matched exactly, capitals included. Where a kind also has an "RCA" form, both
    // lead to the same family: "BIAS METRICS" and "BIAS METRICS RCA" give "Bias". A name not
    // listed has no entry.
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
    // Nullable by default, so an issue that belongs to no segment can be stored.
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
    // The same list of columns serves here and in store_scan_results, which masks for itself. A
    // new column that may quote scanned data belongs in kIssueTexts, so that both ways of writing
    // cover it.
    nb::object table = make_table(ns, "issue");
    sql_store::mask_when_set(table, kIssueTexts);
    issue_table.define(m, table);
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
    // The backref gives Scan the attribute "issuesaggregate", written as one word and unlike the
    // table's name.
    ns.attr("scan", relationship("Scan", {{"backref", nb::str("issuesaggregate")}}));
    ns.attr("params", column(imp("sqlalchemy.JSON")));
    issue_aggregate_table.define(m, make_table(ns, "issueaggregate"));
}

void def_segment(nb::module_ &m) {
    ClassNs ns(m, "Segment", "Segments associated with issues");
    // Kept in a variable because remote_side below needs this same Column. The table refers to
    // itself, and naming id as the remote side makes "parent" the single row that parent_id points
    // to; without it SQLAlchemy would take the relationship for a list of children. If B has A's
    // id as parent_id, B.parent is A and A.children holds B.
    nb::object id = string_key();
    ns.attr("id", id);
    ns.attr("scan_id", scan_key());
    ns.attr("name", string_column());
    ns.attr("business_rule", string_column());
    ns.attr("volume", float_column());
    ns.attr("volume_percent_total", float_column());
    // NULL marks a segment without a parent.
    ns.attr("parent_id", foreign_key_column(imp("sqlalchemy.String"), "segment.id", {{"nullable", nb::bool_(true)}}));
    ns.attr("metric_tag", string_column());
    nb::list remote;
    remote.append(id);
    ns.attr("parent", relationship("Segment", {{"remote_side", remote}, {"backref", nb::str("children")}}));
    ns.attr("scan", relationship("Scan", {{"backref", nb::str("segments")}}));
    ns.method("__repr__", Sig().self(), &segment_repr);
    segment_table.define(m, make_table(ns, "segment"));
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
    metric_table.define(m, make_table(ns, "metric"));
}

// ------------------------------------------------------------ bulk results

// numpy scalars as the interpreter's own values: not every driver takes them.
nb::object plain_value(nb::handle value) {
    // numpy.float64(0.5) becomes the float 0.5. Just the value itself is converted: numpy scalars
    // inside a list or a dict pass through as they are.
    if (zq::isinstance(value, imp("numpy.generic"))) return value.attr("item")();
    return nb::borrow(value);
}

// Short random keys of the same form as shortuuid's uuid(): a random
// (version 4) UUID written in base 57, most significant digit first, padded
// to 22 digits. The random bytes come from the system's generator in one call.
class ShortKeys {
public:
    // Draws 16 bytes for each key expected, so 1000 rows cost one call for 16000 bytes. The count
    // is an estimate, not a limit.
    explicit ShortKeys(size_t count) : bytes_(random_bytes(16 * count)) {}

    nb::str next() {
        // More keys are wanted than were counted, as happens when the mappings have no length and
        // the count was 0. Each further key then draws its own 16 bytes.
        if (position_ + 16 > bytes_.size()) bytes_ += random_bytes(16);
        unsigned char raw[16];
        for (int i = 0; i < 16; ++i) raw[i] = (unsigned char)bytes_[position_ + i];
        position_ += 16;
        // Keeps the low four bits and sets the high four to 4: 0xAB becomes 0x4B. The next line
        // keeps six bits and sets the top two to 10, so 0xFF becomes 0xBF.
        raw[6] = (unsigned char)((raw[6] & 0x0f) | 0x40);  // version 4
        raw[8] = (unsigned char)((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
        // Reads the bytes with the most significant first, as a UUID's integer value does; another
        // order would give a different number for the same UUID.
        unsigned __int128 number = 0;
        for (unsigned char byte : raw) number = (number << 8) | byte;
        static const char alphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
        char digits[22];
        // Fills from the right, so smaller numbers are padded on the left with the digit for zero,
        // "2". The number 58 would give twenty "2"s and then "33". 22 digits are enough because 57
        // to the power 22 exceeds 2 to the power 128, while 21 would not be.
        for (int i = 21; i >= 0; --i) {
            digits[i] = alphabet[(int)(number % 57)];
            number /= 57;
        }
        // The length is passed because the array has no terminating zero.
        return nb::str(digits, 22);
    }

private:
    // The size is given explicitly when copying, since random bytes may include zeros that would
    // end a C string early.
    static std::string random_bytes(size_t count) {
        nb::bytes drawn = nb::borrow<nb::bytes>(imp("os.urandom")(count));
        return std::string(drawn.c_str(), drawn.size());
    }

    std::string bytes_;
    // Start of the unused bytes. It moves on by 16 with each key, so no byte goes into two keys.
    size_t position_ = 0;
};

// The column names of a table class.
nb::set column_names(nb::handle table) {
    return nb::borrow<nb::set>(imp("builtins.set")(table.attr("__table__").attr("columns").attr("keys")()));
}

// New rows for one table: a copy of each mapping with plain values and a
// fresh key unless one is given. A name that is not a column of the table is
// refused before anything is written. `segment_names` (issues only) receives
// each row's "segment" entry, which is not a column.
nb::list result_rows(nb::handle table, nb::handle mappings, nb::list *segment_names = nullptr) {
    nb::set columns = column_names(table);
    nb::list rows;
    // A generator has no length, so it starts with no bytes in hand and next() draws them key by
    // key.
    ShortKeys keys(nb::hasattr(mappings, "__len__") ? (size_t)py_len(mappings) : 0);
    for (nb::handle mapping : mappings) {
        // A dict is read in place and other mappings are turned into one first. Values go into a
        // new row, so the caller's mapping does not change.
        nb::dict source = PyDict_Check(mapping.ptr()) ? nb::borrow<nb::dict>(mapping)
                                                       : nb::borrow<nb::dict>(imp("builtins.dict")(mapping));
        nb::dict row;
        nb::object segment_name = nb::none();
        for (auto [column_name, value] : source) {
            // Taken out just for issues. For the other tables "segment" falls through to the
            // column check and raises ValueError.
            if (segment_names && nb::isinstance<nb::str>(column_name) && nb::cast<std::string>(column_name) == "segment") {
                segment_name = nb::borrow(value);
                continue;
            }
            if (!py_contains(columns, column_name))
                raise_value_error("The table " + zq::str(table.attr("__tablename__")) + " has no column " + zq::repr(column_name) + ".");
            row[column_name] = plain_value(value);
        }
        // An id of None counts as missing. The key is made here instead of by the column default
        // because issues are linked to segment keys before anything is inserted.
        if (!row.contains("id") || row["id"].is_none()) row["id"] = keys.next();
        // Appended once per row, None included, so that the entry at a position belongs to the row
        // at the same position; link_issue_segments relies on this.
        if (segment_names) segment_names->append(segment_name);
        rows.append(row);
    }
    return rows;
}

// The key of the first segment row of each name.
nb::dict segment_keys_by_name(nb::handle segment_rows) {
    nb::dict keys;
    for (nb::handle row : segment_rows) {
        nb::dict mapping = nb::borrow<nb::dict>(row);
        if (!mapping.contains("name")) continue;
        // Names are compared as text here and in link_issue_segments, so a segment named 5 is
        // found by an issue that says "5".
        nb::object name = nb::str(mapping["name"]);
        // The first row wins: with "age" under key k1 and again under k2, issues naming "age" go
        // to k1.
        if (!keys.contains(name)) keys[name] = mapping["id"];
    }
    return keys;
}

// Links each issue row to the segment its "segment" entry names.
void link_issue_segments(nb::handle issue_rows, nb::handle segment_names, nb::dict segment_keys) {
    Py_ssize_t count = py_len(issue_rows);
    for (Py_ssize_t position = 0; position < count; ++position) {
        nb::object name = getitem(segment_names, position);
        nb::dict row = nb::borrow<nb::dict>(getitem(issue_rows, position));
        // A segment_id given by the caller is kept, even if it is None, and takes precedence over
        // the name.
        if (name.is_none() || row.contains("segment_id")) continue;
        // A name that matches no segment gives None: the issue is stored without a segment, and no
        // error is raised.
        row["segment_id"] = segment_keys.attr("get")(nb::str(name));
    }
}

void insert_rows(nb::handle session, nb::handle table, nb::handle rows, nb::handle scan_id) {
    // A kind without results runs no statement at all.
    if (nb::len(rows) == 0) return;
    // Set here because the scan's key may not exist until it is flushed. It replaces a scan_id
    // that came with the mapping.
    for (nb::handle row : rows) row["scan_id"] = scan_id;
    session.attr("execute")(imp("sqlalchemy.insert")(table), rows);
}

// Stores the results of a scan in one transaction, each kind of row with one
// multi-row insert, and commits once. Every row is built and checked before
// the session is touched.
void store_scan_results(nb::handle session, nb::handle scan, nb::handle segments, nb::handle issues,
                        nb::handle aggregates, nb::handle metrics, nb::handle config, nb::handle store_empty_config) {
    // Segments are built first because the issues are linked to their keys.
    nb::list segment_rows = result_rows(segment_table.get(), segments);
    nb::list segment_names;
    nb::list issue_rows = result_rows(issue_table.get(), issues, &segment_names);
    // inserted by a statement of their own, past the row objects' masking
    for (nb::handle row : issue_rows) {
        // Changes the row in place. The rows are copies made by result_rows, so the caller's own
        // mappings keep their texts.
        nb::dict values = nb::borrow<nb::dict>(row);
        for (const char *name : kIssueTexts)
            if (values.contains(name)) values[name] = secret_text::masked_value(values[name]);
    }
    // Needs both sets of rows complete with their keys, and must run before the issues are
    // inserted.
    link_issue_segments(issue_rows, segment_names, segment_keys_by_name(segment_rows));
    nb::list aggregate_rows = result_rows(issue_aggregate_table.get(), aggregates);
    nb::list metric_rows = result_rows(metric_table.get(), metrics);
    nb::list config_rows;
    // With no configuration a row is written just when asked for, and its config is then None. The
    // single mapping goes through result_rows in a list, so it gets a key like the others.
    if (!config.is_none() || truthy(store_empty_config)) {
        nb::dict config_row;
        config_row["config"] = config;
        nb::list given;
        given.append(config_row);
        config_rows = result_rows(scan_config_table.get(), given);
    }
    // An unknown column raises before this point, so such a refusal neither changes the session
    // nor rolls it back.
    try {
        session.attr("add")(scan);
        // Writes the scan's row first: this applies the default for its id, which the next line
        // reads, and gives the results' foreign keys a row to refer to.
        session.attr("flush")(nb::make_tuple(scan));
        nb::object scan_id = scan.attr("id");
        // Segments go in before issues, whose segment_id refers to them.
        insert_rows(session, segment_table.get(), segment_rows, scan_id);
        insert_rows(session, issue_table.get(), issue_rows, scan_id);
        insert_rows(session, issue_aggregate_table.get(), aggregate_rows, scan_id);
        insert_rows(session, metric_table.get(), metric_rows, scan_id);
        insert_rows(session, scan_config_table.get(), config_rows, scan_id);
        // This commit and the rollback below act on the whole session, so other uncommitted
        // changes the caller has in it are stored or dropped together with the results.
        session.attr("commit")();
    } catch (...) {
        // a failed write (a full disk, a read-only store, a lost server)
        // leaves nothing half-written and the session ready for the next call
        sql_store::roll_back_quietly(session);
        throw;
    }
}

void def_bulk_results(nb::module_ &m) {
    // The kinds of result default to empty tuples, so a caller passes just those it has and
    // insert_rows skips the rest.
    m.attr("store_scan_results") = fn(
        m, "store_scan_results",
        Sig().a("session").ann("Session").a("scan").ann("Scan").kw("segments", nb::tuple()).kw("issues", nb::tuple())
            .kw("aggregates", nb::tuple()).kw("metrics", nb::tuple()).kw("config", nb::none())
            .kw("store_empty_config", nb::bool_(false)),
        [](nb::handle session, nb::handle scan, nb::handle segments, nb::handle issues, nb::handle aggregates,
           nb::handle metrics, nb::handle config, nb::handle store_empty_config) {
            store_scan_results(session, scan, segments, issues, aggregates, metrics, config, store_empty_config);
        },
        {"", "",
         "Store the results of a scan in one transaction, with one multi-row insert per kind of row.\n\n"
         "Each result is a mapping of column names to values; an issue's \"segment\" names the segment it was found "
         "in (the first segment of that name). Keys are made for rows that have none, and every row gets the scan's "
         "key. A configuration row is written when `config` is given, or always with `store_empty_config`. "
         "Commits once; on a failure the session is rolled back, so nothing is half-written and it serves the next "
         "call."});
}

}  // namespace

namespace zq::store {

// The entry for C++ callers. The flag is wrapped in nb::bool_ so that the call picks the overload
// taking handles; a plain bool would match this function again and recurse without end.
void store_scan_results(nb::handle session, nb::handle scan, nb::handle segments, nb::handle issues,
                        nb::handle aggregates, nb::handle metrics, nb::handle config, bool store_empty_config) {
    ::store_scan_results(session, scan, segments, issues, aggregates, metrics, config,
                         nb::bool_(store_empty_config));
}

}  // namespace zq::store

ZQ_MODULE(init_core_db_models_scan, "zorq_quorvel.core.db.models.scan") {
    m.attr("__doc__") = "Information and results about a scan";
    // The enum comes first because Scan's status column is built from it. The table classes refer
    // to each other by name, as in "segment.id" and "Segment", and these names are looked up
    // later, so Issue can be defined before Segment.
    nb::object status = def_scan_status(m);
    scan_status_enum.define(m, status);
    def_scan(m, status);
    def_scan_config(m);
    def_scan_type(m);
    def_issue(m);
    def_issue_aggregate(m);
    def_segment(m);
    def_metric(m);
    def_bulk_results(m);
}
