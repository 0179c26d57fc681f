// Module zorq_quorvel.core.db.handlers: the persistence handlers that record
// in the core store what the analysis objects announce on the event bus.
//
// Projects, datasets, models, snapshots, permissions, the chart summaries and
// scans are recorded here. A scan's results are written in one transaction
// with one multi-row insert per table. A handler that fails part-way rolls
// its session back, so nothing it left half-written reaches a later commit.
//
// Records looked up by a natural key (a project's name, a scan type, a
// dataset's name and hash, a model) are found or inserted race-free: the
// insert does nothing when another writer stored the key first, and the
// stored row is read back, so concurrent writers share one row.
#include "core/config.h"
#include "core/db/chart_summaries_support.h"
#include "core/db/events.h"
#include "core/db/handlers.h"
#include "core/db/models/contributor.h"
#include "core/db/models/data.h"
#include "core/db/models/model.h"
#include "core/db/models/project.h"
#include "core/db/models/scan.h"
#include "core/db/models/session.h"
#include "core/db/models/snapshot.h"
#include "core/db/models/user.h"
#include "core/db/serializer.h"
#include "core/issues/issues.h"
#include "host/host.h"
#include "host/secret_text.h"
#include "core/db/sql_store_support/sql_store.h"
#include "core/db/sql_store_support/store_faults.h"
#include "host/utc_time.h"

using namespace zq;

namespace {

void announce(const char *event_name, nb::handle row) { events::announce(event_name, row); }

// Runs `work`; on any failure the session is rolled back before the error
// goes on to the raiser.
template <class Work>
void in_transaction(nb::handle session, Work &&work) {
    try {
        work();
    } catch (...) {
        // the handler's own error is the one to report
        sql_store::roll_back_quietly(session);
        throw;
    }
}

nb::object get_record(nb::handle session, nb::handle record_type, nb::dict filters) {
    return call_kw(session.attr("query")(record_type).attr("filter_by"), nb::tuple(), filters).attr("one_or_none")();
}

nb::object get_or_create(nb::handle session, nb::handle record_type, nb::dict filters) {
    nb::object found = get_record(session, record_type, filters);
    if (!found.is_none()) return found;
    return call_kw(record_type, nb::tuple(), filters);
}

// The stored name of a dataset: its name, or its id when the name is empty.
nb::object dataset_record_name(nb::handle dataset) {
    nb::object name = dataset.attr("name");
    if (nb::isinstance<nb::str>(name) && nb::len(name) == 0) return dataset.attr("id");
    return name;
}

nb::dict data_filters(nb::handle dataset) {
    nb::dict filters;
    filters["name"] = dataset_record_name(dataset);
    filters["hash"] = dataset.attr("overall_checksum");
    return filters;
}

void write_dataset_record(nb::handle session, nb::handle dataset) {
    nb::object row = sql_store::get_or_insert(session, store::data_table.get(), data_filters(dataset));
    nb::object details = replaceable(config::config_module, "get_function_config", config::kReplacedConfiguration)();
    if (details.is_none()) details = replaceable(config::config_module, "get_config", config::kReplacedConfiguration)();
    nb::setattr(row, "config", kw_call(store::data_config_table.get(), {}, {{"config_details", details}}));
    if (!details.is_none() && nb::isinstance<nb::dict>(details)) {
        nb::object dataset_section = nb::borrow<nb::dict>(details).contains("dataset") ? details["dataset"] : nb::none();
        if (nb::isinstance<nb::dict>(dataset_section)) {
            nb::dict section = nb::borrow<nb::dict>(dataset_section);
            if (!section.contains("label") || section["label"].is_none()) section["label"] = dataset.attr("target_name");
        }
    }
    session.attr("add")(row);
    session.attr("commit")();
    announce("DB_RECORD_CREATED", row);
}

void store_created_dataset(nb::handle dataset) {
    nb::object session = store::get_session();
    in_transaction(session, [&] { write_dataset_record(session, dataset); });
}

void validate_permissions_to_run_pipeline(nb::handle project) {
    nb::object session = store::get_session();
    nb::object current_user = store::current_user(session);
    if (!truthy(project.attr("id"))) return;
    nb::setattr(project, "run_validated", nb::bool_(false));
    nb::object project_table = store::project_table.get();
    nb::object row = kw_call(session.attr("query")(project_table).attr("filter_by"), {}, {{"id", project.attr("id")}})
                         .attr("first")();
    if (py_eq(row.attr("owner_id"), current_user.attr("id"))) {
        nb::setattr(project, "run_validated", nb::bool_(true));
        return;
    }
    nb::object contributors = kw_call(session.attr("query")(store::contributor_table.get()).attr("filter_by"), {},
                                      {{"project_id", row.attr("id")},
                                       {"user_id", current_user.attr("id")},
                                       {"read_only", nb::bool_(false)}});
    nb::setattr(project, "run_validated", contributors.attr("count")());
}

// ------------------------------------------------------------ projects and snapshots

// The live (not deleted) record of the project named `name`, or None.
nb::object live_project_named(nb::handle table, nb::handle session, nb::handle name) {
    nb::object same_name = checked(PyObject_RichCompare(table.attr("name").ptr(), name.ptr(), Py_EQ));
    nb::object live = table.attr("deleted").attr("isnot")(true);
    return session.attr("query")(table).attr("filter")(same_name, live).attr("first")();
}

// Stores the project unless a live project of that name exists (another
// writer may have stored it a moment ago); either way the project gets the
// key of the one stored record of its name.
void store_created_project(nb::handle project) {
    nb::object session = store::get_session();
    nb::object table = store::project_table.get();
    nb::object row;
    in_transaction(session, [&] {
        nb::object owner = store::current_user(session);
        nb::dict values;
        values["name"] = project.attr("name");
        values["owner_id"] = owner.attr("id");
        values["selection_criteria"] = project.attr("_selection_criteria");
        values["deleted"] = false;
        sql_store::insert_if_absent(session, table, values);
        row = live_project_named(table, session, project.attr("name"));
        if (row.is_none())
            raise(nb::handle(PyExc_RuntimeError),
                  "The project " + zq::repr(project.attr("name")) + " could neither be stored nor found.");
        session.attr("commit")();
    });
    nb::setattr(project, "id", row.attr("id"));
    announce("DB_RECORD_CREATED", row);
}

// The stored record of a project, loaded by its key.
nb::object project_record(nb::handle session, nb::handle key) {
    nb::object row = key.is_none() ? nb::none() : session.attr("get")(store::project_table.get(), key);
    if (row.is_none()) raise_value_error("No stored project has the key " + zq::repr(key) + ".");
    return row;
}

void store_updated_project(nb::handle project) {
    nb::object session = store::get_session();
    nb::object row;
    in_transaction(session, [&] {
        row = project_record(session, project.attr("id"));
        nb::setattr(row, "name", project.attr("name"));
        nb::setattr(row, "selection_criteria", project.attr("_selection_criteria"));
        try {
            session.attr("commit")();
        } catch (nb::python_error &error) {
            if (!error.matches(imp("sqlalchemy.exc.IntegrityError"))) throw;
            raise_value_error("Another project is named " + zq::repr(project.attr("name")) +
                              " already; the project keeps its stored name.");
        }
    });
    announce("DB_RECORD_CREATED", row);
}

// The project's key performance indicators are kept as JSON text, written
// with the store's own JSON serialiser (NumPy values and special floats).
void store_updated_kpis(nb::handle project, nb::handle kpis) {
    nb::object session = store::get_session();
    nb::object row;
    nb::object text = store_json::json_text(kpis);
    in_transaction(session, [&] {
        row = project_record(session, project.attr("id"));
        nb::setattr(row, "kpis", text);
        session.attr("commit")();
    });
    announce("DB_RECORD_CREATED", row);
}

void assign_final_pipeline(nb::handle pipeline) {
    nb::object session = store::get_session();
    nb::object row;
    in_transaction(session, [&] {
        row = project_record(session, pipeline.attr("project_id"));
        nb::setattr(row, "final_pipeline_id", pipeline.attr("id"));
        session.attr("commit")();
    });
    announce("DB_RECORD_CREATED", row);
}

// The snapshot's row with its data and model records; a comparison dataset
// with the name and checksum of the dataset shares its record.
nb::object snapshot_row(nb::handle session, nb::handle snapshot) {
    nb::object dataset = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    nb::dict filters = data_filters(dataset);
    nb::object data = sql_store::get_or_insert(session, store::data_table.get(), filters);
    nb::object comparison_data = nb::none();
    if (truthy(comparison)) {
        nb::dict comparison_filters = data_filters(comparison);
        comparison_data = comparison_filters.equal(filters)
                              ? data
                              : sql_store::get_or_insert(session, store::data_table.get(), comparison_filters);
    }
    nb::object model = snapshot.attr("model"), model_row = nb::none();
    if (truthy(model)) {
        nb::dict model_filters;
        model_filters["architecture"] = model.attr("NAME");
        model_filters["label"] = model.attr("model_label");
        model_row = sql_store::get_or_insert(session, store::model_table.get(), model_filters);
    }
    nb::object features = nb::str(",").attr("join")(snapshot.attr("significant_features"));
    return kw_call(store::snapshot_table.get(), {},
                   {{"name", snapshot.attr("name")}, {"pipeline_id", snapshot.attr("pipeline_id")},
                    {"run_id", snapshot.attr("run_id")}, {"data", data}, {"comparison_data", comparison_data},
                    {"model", model_row}, {"project_id", snapshot.attr("project").attr("id")},
                    {"stage", snapshot.attr("stage")}, {"status", snapshot.attr("status")},
                    {"significant_features", features}});
}

void store_created_snapshot(nb::handle snapshot) {
    nb::object session = store::get_session();
    nb::object row;
    in_transaction(session, [&] {
        row = snapshot_row(session, snapshot);
        session.attr("add")(row);
        session.attr("commit")();
    });
    nb::setattr(snapshot, "id", row.attr("id"));
    announce("DB_RECORD_CREATED", row);
}

// The snapshot's dataset and, when set, its comparison dataset.
nb::list snapshot_datasets(nb::handle snapshot) {
    nb::list datasets;
    datasets.append(snapshot.attr("dataset"));
    nb::object comparison = nb::getattr(snapshot, "comparison_dataset", nb::none());
    if (truthy(comparison)) datasets.append(comparison);
    return datasets;
}

void record_distributions(nb::handle module, nb::handle snapshot) {
    if (!truthy(nb::getattr(snapshot, "dataset", nb::none()))) {
        module.attr("log").attr("warning")("Dataset has no snapshot");
        return;
    }
    for (nb::handle dataset : snapshot_datasets(snapshot)) chart_summaries::generate_summary_histograms(dataset, nb::int_(15));
}

void record_dataprofile(nb::handle module, nb::handle snapshot) {
    if (!truthy(nb::getattr(snapshot, "generate_data_profiles", nb::bool_(false)))) return;
    if (!truthy(nb::getattr(snapshot, "dataset", nb::none()))) {
        module.attr("log").attr("warning")("Snapshot has no base dataset");
        return;
    }
    chart_summaries::generate_data_profile(snapshot.attr("dataset"), nb::none());
    nb::object comparison = nb::getattr(snapshot, "comparison_dataset", nb::none());
    if (truthy(comparison)) {
        module.attr("log").attr("info")("Generating profile for comparison dataset");
        chart_summaries::generate_data_profile(comparison, nb::none());
    }
}

// ------------------------------------------------------------ scans

nb::object utc_now() { return utc_now_naive(); }

std::string metric_name(nb::handle metric) {
    if (!truthy(metric)) return "";
    if (nb::isinstance<nb::str>(metric)) return nb::cast<std::string>(metric);
    return str(metric.attr("__name__"));
}

nb::object measure_name(nb::handle measure) {
    if (!truthy(measure)) return nb::str("");
    return measure.attr("__name__");
}

nb::object text_or_empty(nb::handle value) { return value.is_none() ? nb::str("") : nb::str(value); }

nb::dict segment_values(nb::handle segment) {
    nb::dict values;
    values["name"] = nb::str(segment.attr("name"));
    values["business_rule"] = nb::str(segment.attr("business_rule"));
    values["volume"] = segment.attr("volume");
    values["volume_percent_total"] = segment.attr("volume_percent_total");
    values["metric_tag"] = nb::str(":") + nb::str(":").attr("join")(imp("builtins.map")(imp("builtins.str"), segment.attr("tags"))) +
                           nb::str(":");
    return values;
}

// An issue's values; "segment" names the segment row it links to.
nb::dict issue_values(nb::handle issue) {
    nb::dict values;
    nb::object feature = issue.attr("feature");
    nb::object threshold = issue.attr("threshold");
    values["issue"] = nb::str(issue.attr("name"));
    values["feature"] = truthy(feature) ? nb::object(feature) : nb::object(nb::str(""));
    values["metric"] = nb::str(metric_name(issue.attr("metric")).c_str());
    values["metric_value"] = issue.attr("metric_value");
    values["measure"] = measure_name(issue.attr("measure"));
    values["measure_value"] = issue.attr("measure_value");
    values["segment"] = nb::str(issue.attr("segment"));
    values["lower_threshold"] = getitem(threshold, 0);
    values["upper_threshold"] = getitem(threshold, 1);
    values["value"] = text_or_empty(issue.attr("value"));
    values["record"] = text_or_empty(issue.attr("record"));
    return values;
}

nb::dict aggregate_values(nb::handle aggregate) {
    nb::dict values;
    nb::object threshold = aggregate.attr("threshold");
    values["issue_name"] = nb::str(aggregate.attr("name"));
    values["feature_count"] = nb::float_(nb::cast<double>(nb::int_(py_len(aggregate.attr("features")))));
    values["segment_count"] = nb::float_(nb::cast<double>(nb::int_(py_len(aggregate.attr("segments")))));
    values["issues_tested_count"] = aggregate.attr("total_issues_tested");
    values["issues_found_count"] = aggregate.attr("issues_found");
    values["metric"] = nb::str(metric_name(aggregate.attr("metric")).c_str());
    values["measure"] = measure_name(aggregate.attr("measure"));
    values["lower_threshold"] = getitem(threshold, 0);
    values["upper_threshold"] = getitem(threshold, 1);
    values["params"] = imp("builtins.list")(aggregate.attr("features"));
    return values;
}

// A metric's values: a float is the value; a four-element tuple is
// (label, privileged value, label, unprivileged value).
nb::dict metric_values(nb::handle name, nb::handle value) {
    nb::dict values;
    values["name"] = name;
    // any real number (int, NumPy integers and floats of every width) is
    // stored as a float; a bool is no metric value
    if (!PyBool_Check(value.ptr()) && !PyTuple_Check(value.ptr()) && zq::isinstance(value, imp("numbers.Real"))) {
        values["value"] = checked(PyNumber_Float(value.ptr()));
    } else if (PyTuple_Check(value.ptr()) && py_len(value) == 4) {
        values["privileged"] = getitem(value, 1);
        values["unprivileged"] = getitem(value, 3);
    } else {
        raise_value_error("Metric " + zq::str(name) + " has unknown value: " + zq::repr(value) + " (expected a real number or a tuple)");
    }
    return values;
}

nb::object create_metric_record(nb::handle given) {
    nb::dict metric_map = nb::borrow<nb::dict>(imp("builtins.dict")(given));
    if (metric_map.size() == 0) raise_value_error("Empty Metric: " + zq::str(metric_map));
    for (auto [name, value] : metric_map) return call_kw(store::metric_table.get(), nb::tuple(), metric_values(name, value));
    return nb::none();
}

nb::object create_segment_record(nb::handle segment) {
    return call_kw(store::segment_table.get(), nb::tuple(), segment_values(segment));
}

nb::object create_issue_record(nb::handle segment_rows, nb::handle issue) {
    nb::dict values = issue_values(issue);
    nb::object wanted = values["segment"];
    nb::object linked = nb::none();
    for (nb::handle row : segment_rows)
        if (nb::str(row.attr("name")).equal(wanted)) {
            linked = nb::borrow(row);
            break;
        }
    values["segment"] = linked;
    return call_kw(store::issue_table.get(), nb::tuple(), values);
}

nb::object create_issueaggregate_record(nb::handle aggregate) {
    return call_kw(store::issue_aggregate_table.get(), nb::tuple(), aggregate_values(aggregate));
}

// The metric maps of one kind ("computed", "diff", "protected") that the
// pipeline's steps kept for this pipeline.
nb::object get_metric_from_pipeline(nb::handle pipeline, nb::handle metric_type) {
    if (pipeline.is_none()) return nb::list();
    nb::object by_pipeline = pipeline.attr("store").attr("get")(nb::str(metric_type) + nb::str("_metrics"), nb::dict());
    nb::object name = pipeline.attr("name");
    if (py_contains(by_pipeline, name)) return getitem(by_pipeline, name);
    return nb::list();
}

// The values of a metric map's first entry, checked as create_metric_record checks them.
nb::dict metric_map_values(nb::handle given) {
    nb::dict metric_map = nb::borrow<nb::dict>(imp("builtins.dict")(given));
    if (metric_map.size() == 0) raise_value_error("Empty Metric: " + zq::str(metric_map));
    for (auto [name, value] : metric_map) return metric_values(name, value);
    return nb::dict();
}

// The configuration the scan ran with: the innermost configured operation's
// arguments when a scan function is named, else the current document.
nb::object effective_configuration(nb::handle scan_function) {
    nb::object details = nb::none();
    if (!scan_function.is_none()) details = replaceable(config::config_module, "get_function_config", config::kReplacedConfiguration)();
    if (details.is_none()) details = replaceable(config::config_module, "get_config", config::kReplacedConfiguration)();
    return details;
}

// A new scan's "meta": the host and process that started it.
nb::object scan_meta_with_origin() {
    nb::dict meta;
    meta["started_by"] = sql_store::process_origin();
    return meta;
}

// Creates the scan's record, numbered within its snapshot; the record keeps
// the host and process that started it (its "meta" entry "started_by"), so a
// scan left started by a process that has gone can be told from a running one.
void scan_started(nb::handle snapshot, nb::handle scan_ref, nb::handle scan_type) {
    nb::object session = store::get_session();
    nb::object scan_table = store::scan_table.get();
    nb::object snapshot_id = snapshot.attr("id");
    nb::object scan;
    in_transaction(session, [&] {
        nb::dict kind_key;
        kind_key["name"] = scan_type.attr("value");
        nb::object kind = sql_store::get_or_insert(session, store::scan_type_table.get(), kind_key);
        Py_ssize_t earlier = nb::cast<Py_ssize_t>(
            kw_call(session.attr("query")(scan_table).attr("filter_by"), {}, {{"snapshot_id", snapshot_id}}).attr("count")());
        scan = kw_call(scan_table, {},
                       {{"name", nb::str(("Scan " + std::to_string(earlier + 1)).c_str())},
                        {"snapshot_id", snapshot_id},
                        {"start_time", utc_now()},
                        {"status", store::scan_status_enum.get().attr("STARTED")},
                        {"type", kind},
                        {"meta", scan_meta_with_origin()}});
        session.attr("add")(scan);
        session.attr("commit")();
    });
    scan_ref["scan"] = scan;
    announce("DB_RECORD_CREATED", scan);
}

// The stored key of a scan record, or None when it was never stored; read
// from its identity, so an expired or detached record needs no query.
nb::object stored_scan_key(nb::handle scan_record) {
    nb::object state = imp("sqlalchemy.inspect")(scan_record);
    nb::object identity = state.attr("identity");
    if (identity.is_none()) return nb::none();
    return getitem(identity, 0);
}

// The statement that marks the stored scan `key` failed at `failed_at` with
// `error` as its log; with `only_if_started`, a scan that has left the
// started state is left as it is.
nb::object failed_scan_update(nb::handle key, const std::string &error, nb::handle failed_at, bool only_if_started) {
    nb::object scan_table = store::scan_table.get().attr("__table__");
    nb::object statuses = store::scan_status_enum.get();
    nb::object columns = scan_table.attr("c");
    nb::object where = imp("sqlalchemy.update")(scan_table).attr("where");
    nb::object same_key = checked(PyObject_RichCompare(columns.attr("id").ptr(), key.ptr(), Py_EQ));
    nb::object update = only_if_started
                            ? where(same_key, checked(PyObject_RichCompare(columns.attr("status").ptr(),
                                                                           statuses.attr("STARTED").ptr(), Py_EQ)))
                            : where(same_key);
    return kw_call(update.attr("values"), {},
                   {{"status", statuses.attr("FAILED")}, {"end_time", failed_at}, {"log", secret_text::mask(nb::str(error.c_str()))}});
}

// Marks the stored scan `key` failed in a session of its own, a few times
// with a growing pause: the thread's session may be the thing that broke.
bool mark_scan_failed_in_fresh_session(nb::handle key, const std::string &error, nb::handle failed_at) {
    nb::object log = logger("zorq_quorvel.core.db.handlers");
    const int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        nb::object session;
        try {
            session = kw_call(imp("sqlalchemy.orm.Session"), {}, {{"bind", store::get_engine()}});
            session.attr("execute")(failed_scan_update(key, error, failed_at, false));
            session.attr("commit")();
            session.attr("close")();
            return true;
        } catch (nb::python_error &marking_error) {
            if (session.is_valid()) {
                try {
                    session.attr("rollback")();
                    session.attr("close")();
                } catch (nb::python_error &) {
                    // the connection itself is gone; the next attempt opens another
                }
            }
            log.attr("warning")("Marking scan %s failed, attempt %d of %d, failed: %s", key, attempt + 1, attempts,
                                nb::str(marking_error.value()));
            imp("time.sleep")(0.2 * (1 << attempt));
        }
    }
    return false;
}

// The same once the store takes writes again (the next time a thread of
// this process takes the store's session), unless the scan has left the
// started state meanwhile; the scan ends when it failed, not when the store
// came back.
void mark_scan_failed_when_store_recovers(nb::handle key, const std::string &error, nb::handle failed_at) {
    nb::object scan_key = nb::borrow(key), when = nb::borrow(failed_at);
    sql_store::write_when_store_recovers(store::get_engine(), [scan_key, error, when](nb::handle session) {
        session.attr("execute")(failed_scan_update(scan_key, error, when, true));
    }, [scan_key](nb::handle thread_session) {
        logger("zorq_quorvel.core.db.handlers").attr("info")("The scan %s is marked failed now that the store takes writes again.",
                                                            scan_key);
        // the thread's copy of the scan, if it holds one, is read again
        nb::object identity = imp("sqlalchemy.orm.util.identity_key")(store::scan_table.get(), scan_key);
        nb::object held = thread_session.attr("identity_map").attr("get")(identity);
        if (!held.is_none()) {
            nb::list changed;
            for (const char *name : {"status", "end_time", "log"}) changed.append(nb::str(name));
            thread_session.attr("expire")(held, changed);
        }
    });
}

// After a finishing handler failed and rolled back: the scan is marked
// failed with the error, so it does not stay started, first in the thread's
// session and, when that fails too, in fresh sessions. A failure here is
// logged; the handler's own error is the one the raiser sees.
void mark_scan_failed(nb::handle session, nb::handle scan_record, const std::string &error) {
    nb::object key;
    try {
        key = stored_scan_key(scan_record);
    } catch (nb::python_error &) {
        key = nb::none();
    }
    nb::object failed_at = utc_now();
    try {
        nb::setattr(scan_record, "end_time", failed_at);
        nb::setattr(scan_record, "status", store::scan_status_enum.get().attr("FAILED"));
        nb::setattr(scan_record, "log", nb::str(error.c_str()));
        session.attr("add")(scan_record);
        session.attr("commit")();
        return;
    } catch (nb::python_error &marking_error) {
        // the fresh session below does not depend on this one
        sql_store::roll_back_quietly(session);
        logger("zorq_quorvel.core.db.handlers").attr("warning")("Marking the scan failed in its session failed: %s",
                                                               nb::str(marking_error.value()));
    }
    if (key.is_none() || mark_scan_failed_in_fresh_session(key, error, failed_at)) return;
    logger("zorq_quorvel.core.db.handlers").attr("error")(
        "The scan %s could not be marked failed now; it is marked failed as soon as the store takes writes again.", key);
    mark_scan_failed_when_store_recovers(key, error, failed_at);
}

// Records a scan's end; on failure the partial rows are rolled back and the
// scan is marked failed before the error goes on.
template <class Work>
void finish_scan(nb::handle session, nb::handle scan_record, Work &&work) {
    try {
        in_transaction(session, work);
    } catch (nb::python_error &error) {
        mark_scan_failed(session, scan_record, zq::str(error.value()));
        throw;
    }
}

void record_scan_result(nb::handle session, nb::handle scan_record, nb::handle scan_result, nb::handle scan_function) {
    nb::list segments, issues, aggregates, metrics;
    for (nb::handle segment : scan_result.attr("segments")) segments.append(segment_values(segment));
    for (nb::handle issue : scan_result.attr("issues")) issues.append(issue_values(issue));
    for (nb::handle aggregate : scan_result.attr("aggregate_issues")) aggregates.append(aggregate_values(aggregate));
    for (auto [name, value] : nb::borrow<nb::dict>(imp("builtins.dict")(scan_result.attr("metrics"))))
        metrics.append(metric_values(name, value));
    nb::object configuration = effective_configuration(scan_function);
    nb::setattr(scan_record, "end_time", utc_now());
    nb::setattr(scan_record, "status", store::scan_status_enum.get().attr("COMPLETED"));
    store::store_scan_results(session, scan_record, segments, issues, aggregates, metrics, configuration, true);
}

void scan_execution_finished(nb::handle scan_record, nb::handle scan_result, nb::handle scan_function) {
    nb::object session = store::get_session();
    finish_scan(session, scan_record, [&] { record_scan_result(session, scan_record, scan_result, scan_function); });
    announce("DB_RECORD_CREATED", scan_record);
}

// The segment rows of one pipeline, each with its own key and, where the
// pipeline holds its parent segment, the parent's key.
void pipeline_segment_rows(nb::handle pipeline, nb::list rows) {
    nb::object segments = pipeline.attr("get_segments")();
    nb::dict by_rule;
    for (nb::handle segment : segments) {
        nb::dict values = segment_values(segment);
        values["id"] = imp("shortuuid.uuid")();
        by_rule[segment.attr("business_rule")] = values;
        rows.append(values);
    }
    for (nb::handle segment : segments) {
        nb::object parent = issues::find_segment_parent(segment, segments);
        nb::object own = getitem(by_rule, segment.attr("business_rule"));
        own["parent_id"] = parent.is_none() ? nb::none() : getitem(getitem(by_rule, parent.attr("business_rule")), nb::str("id"));
    }
}

void pipeline_metric_rows(nb::handle pipeline, nb::list rows) {
    for (auto [name, value] : nb::borrow<nb::dict>(imp("builtins.dict")(pipeline.attr("store").attr("get")("metrics", nb::dict())))) {
        nb::dict values;
        values["name"] = name;
        values["value"] = value;
        rows.append(values);
    }
    for (const char *kind : {"computed", "diff", "protected"})
        for (nb::handle metric_map : get_metric_from_pipeline(pipeline, nb::str(kind))) rows.append(metric_map_values(metric_map));
}

// Whether the pipeline finished: its state is the COMPLETE member of the
// pipelines' state enum, read from the state's own class (the pipelines sit
// above the store).
bool pipeline_complete(nb::handle pipeline) {
    nb::object state = pipeline.attr("state");
    nb::object complete = nb::getattr(state.type(), "COMPLETE", nb::none());
    return !complete.is_none() && py_eq(state, complete);
}

// The errors the failed pipelines carry, one per line.
nb::object failure_log(nb::handle pipelines) {
    nb::list errors;
    for (nb::handle pipeline : pipelines) {
        if (pipeline_complete(pipeline)) continue;
        nb::object error = nb::getattr(pipeline, "error", nb::none());
        if (!error.is_none()) errors.append(nb::str(error));
    }
    if (errors.size() == 0) return nb::none();
    return nb::str("\n").attr("join")(errors);
}

void record_finished_pipelines(nb::handle session, nb::handle scan_record, nb::handle pipelines, nb::handle scan_function) {
    bool all_complete = true;
    for (nb::handle pipeline : pipelines)
        if (!pipeline_complete(pipeline)) all_complete = false;
    nb::list segments, issues, aggregates, metrics;
    for (nb::handle pipeline : pipelines) pipeline_segment_rows(pipeline, segments);
    for (nb::handle pipeline : pipelines) {
        pipeline_metric_rows(pipeline, metrics);
        for (nb::handle issue : pipeline.attr("get_issues_output")()) issues.append(issue_values(issue));
        for (nb::handle aggregate : pipeline.attr("get_aggregate_issues")()) aggregates.append(aggregate_values(aggregate));
    }
    nb::object configuration = effective_configuration(scan_function);
    nb::setattr(scan_record, "end_time", utc_now());
    nb::setattr(scan_record, "status", store::scan_status_enum.get().attr(all_complete ? "COMPLETED" : "FAILED"));
    nb::object errors = failure_log(pipelines);
    if (!errors.is_none()) nb::setattr(scan_record, "log", errors);
    store::store_scan_results(session, scan_record, segments, issues, aggregates, metrics, configuration, true);
}

void scan_finished(nb::handle scan_record, nb::handle pipelines, nb::handle scan_function) {
    nb::object session = store::get_session();
    finish_scan(session, scan_record, [&] { record_finished_pipelines(session, scan_record, pipelines, scan_function); });
    announce("DB_RECORD_CREATED", scan_record);
}

void register_db_handlers(nb::handle module) {
    nb::object kinds = events::events_enum.get();
    const char *subscriptions[][2] = {
        {"PROJECT_CREATED", "store_created_project"},
        {"PROJECT_UPDATED", "store_updated_project"},
        {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
        {"DB_RECORD_CREATED", "push_content_to_dashboard"},
        {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate_permissions_to_run_pipeline"},
        {"SNAPSHOT_CREATED", "store_created_snapshot"},
        {"SNAPSHOT_CREATED", "record_distributions"},
        {"SNAPSHOT_CREATED", "record_dataprofile"},
        {"SCAN_STARTED", "scan_started"},
        {"SCAN_FINISHED", "scan_finished"},
        {"SCAN_EXECUTION_FINISHED", "scan_execution_finished"},
        {"SUMMARY_CREATED", "push_content_to_dashboard"},
        {"DATA_PROFILE_CREATED", "push_content_to_dashboard"},
        {"DATASET_CREATED", "store_created_dataset"},
    };
    for (auto &subscription : subscriptions)
        events::register_handler(kinds.attr(subscription[0]), module.attr(subscription[1]));
}

void def_recording_handlers(nb::module_ &m) {
    m.attr("get_or_create") = fn(m, "get_or_create", Sig().at("session", "Session").at("record_type", "Type[Base]").stars("kwargs").returns("Base"),
                                 &get_or_create,
                                 {"", "", "Get an existing record or create a new one with the given kwargs"});
    m.attr("store_created_dataset") = fn(m, "store_created_dataset", Sig().at("adataset", "AbstractDataset"),
                                         &store_created_dataset,
                                         {"", "", "Save newly created dataset to database"});
    m.attr("validate_permissions_to_run_pipeline") =
        fn(m, "validate_permissions_to_run_pipeline", Sig().at("project", "Project"),
           &validate_permissions_to_run_pipeline);
    m.attr("record_distributions") = fn(m, "record_distributions", Sig().at("snapshot", "Snapshot"),
                                        [m](nb::handle snapshot) { record_distributions(m, snapshot); });
    m.attr("record_dataprofile") = fn(m, "record_dataprofile", Sig().at("snapshot", "Snapshot"),
                                      [m](nb::handle snapshot) { record_dataprofile(m, snapshot); });
    m.attr("push_content_to_dashboard") = fn(m, "push_content_to_dashboard", Sig().at("record", "Base"), [](nb::handle) {});
}

void def_scan_handlers(nb::module_ &m) {
    m.attr("metric_name") = fn(m, "metric_name", Sig().a("issue_metric").ann("Union[Callable, str, None]").returns("str"),
                               &metric_name,
                               {"", "", "Normalise metric into a string name"});
    m.attr("create_metric_record") =
        fn(m, "create_metric_record", Sig().a("metric_dict").ann("Dict[str, Union[float, Tuple]]"),
           &create_metric_record,
           {"", "", "Create a metric db record"});
    m.attr("scan_started") = fn(
        m, "scan_started", Sig().a("snapshot").a("scan_ref").ann("Dict[str, Scan]").a("scan_type"),
        &scan_started,
        {"", "", "Create a scan record for a starting pipeline"});
    m.attr("scan_execution_finished") =
        fn(m, "scan_execution_finished",
           Sig().a("_").a("scan_record").ann("Scan").a("scan_result").at("scan_function", "str | None", nb::none()),
           [](nb::handle, nb::handle scan_record, nb::handle scan_result, nb::handle scan_function) {
               scan_execution_finished(scan_record, scan_result, scan_function);
           },
           {"", "", "A scan has finished. Record the results"});
}

void def_project_handlers(nb::module_ &m) {
    m.attr("store_created_project") = fn(m, "store_created_project", Sig().at("project", "Project"),
                                         &store_created_project);
    m.attr("store_updated_project") = fn(m, "store_updated_project", Sig().at("project", "Project"),
                                         &store_updated_project);
    m.attr("store_updated_kpis") = fn(m, "store_updated_kpis", Sig().at("project", "Project").at("kpis", "dict"),
                                      &store_updated_kpis);
    m.attr("assign_final_pipeline") = fn(m, "assign_final_pipeline", Sig().at("pipeline", "Pipeline"),
                                         &assign_final_pipeline);
    m.attr("store_created_snapshot") = fn(m, "store_created_snapshot", Sig().at("snapshot", "Snapshot"),
                                          &store_created_snapshot,
                                          {"", "", "Store a created snapshot"});
}

void def_result_builders(nb::module_ &m) {
    m.attr("get_record") = fn(m, "get_record", Sig().at("session", "Session").at("record_type", "Type[Base]").stars("kwargs").returns("Optional[Base]"),
                              &get_record);
    m.attr("create_segment_record") = fn(m, "create_segment_record", Sig().at("asegment", "Segment"),
                                         &create_segment_record,
                                         {"", "", "Create an segment record from a given segment"});
    m.attr("create_issue_record") = fn(m, "create_issue_record", Sig().at("segments", "List[Segment]").at("aissue", "Issue"),
                                       &create_issue_record,
                                       {"", "", "Create an issue record from a given issue"});
    m.attr("create_issueaggregate_record") =
        fn(m, "create_issueaggregate_record", Sig().at("aissue_aggregate", "IssueAggregate"),
           &create_issueaggregate_record,
           {"", "", "Create an issue aggregate record from a given issue aggregate"});
    m.attr("get_metric_from_pipeline") =
        fn(m, "get_metric_from_pipeline", Sig().at("pipeline", "Optional[Pipeline]").at("metric_type", "str").returns("List[Dict]"),
           &get_metric_from_pipeline,
           {"", "", "Get Metrics from a pipeline"});
    m.attr("scan_finished") =
        fn(m, "scan_finished",
           Sig().a("_").a("scan_record").ann("Scan").a("pipelines").ann("List[Pipeline]").at("scan_function", "Optional[str]", nb::none()),
           [](nb::handle, nb::handle scan_record, nb::handle pipelines, nb::handle scan_function) {
               scan_finished(scan_record, pipelines, scan_function);
           },
           {"", "", "A scan has finished. Record the results"});
}

}  // namespace

void db_handlers::register_db_handlers() { ::register_db_handlers(handlers_module.get()); }

ZQ_MODULE(init_core_db_handlers, "zorq_quorvel.core.db.handlers") {
    from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event", "register_handler"});
    from_import(m, "zorq_quorvel.core.db.models", {"Base", "Contributor", "Data", "DataConfig", "Model", "Scan",
                                                   "ScanType", "Snapshot", "User", "get_session"});
    m.attr("ProjectRecord") = store::project_table.get();
    charting::charting_module.get();
    m.attr("log") = logger("zorq_quorvel.core.db.handlers");
    def_recording_handlers(m);
    def_scan_handlers(m);
    def_project_handlers(m);
    def_result_builders(m);
    m.attr("register_db_handlers") = fn(m, "register_db_handlers", Sig(), [m]() { register_db_handlers(m); });
    set_all(m, {"register_db_handlers"});
}
