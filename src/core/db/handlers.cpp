// Module zorq_quorvel.core.db.handlers: the persistence handlers that record
// in the core store what the analysis objects announce on the event bus.
//
// Datasets, permissions, the chart summaries and the scans of scan classes
// are recorded here; the project, snapshot and pipeline-scan records report
// through the log until their handlers are wired. A scan's results are
// written in one transaction with one multi-row insert per table.
#include "host/host.h"

using namespace zq;

namespace {

nb::object models() { return import_module("zorq_quorvel.core.db.models"); }
nb::object events() { return import_module("zorq_quorvel.core.db.events"); }
nb::object charting() { return import_module("zorq_quorvel.core.charting"); }

void announce(const char *event_name, nb::handle row) {
    nb::object bus = events();
    bus.attr("handle_event")(bus.attr("Events").attr(event_name), row);
}

nb::object get_or_create(nb::handle session, nb::handle record_type, nb::dict filters) {
    nb::object found = call_kw(session.attr("query")(record_type).attr("filter_by"), nb::tuple(), filters).attr("one_or_none")();
    if (!found.is_none()) return found;
    return call_kw(record_type, nb::tuple(), filters);
}

// The stored name of a dataset: its name, or its id when the name is empty.
nb::object dataset_record_name(nb::handle dataset) {
    nb::object name = dataset.attr("name");
    if (nb::isinstance<nb::str>(name) && nb::len(name) == 0) return dataset.attr("id");
    return name;
}

void store_created_dataset(nb::handle dataset) {
    nb::object store = models();
    nb::object session = store.attr("get_session")();
    nb::dict filters;
    filters["name"] = dataset_record_name(dataset);
    filters["hash"] = dataset.attr("overall_checksum");
    nb::object row = get_or_create(session, store.attr("Data"), filters);
    nb::object config_module = import_module("zorq_quorvel.core.config");
    nb::object details = config_module.attr("get_function_config")();
    if (details.is_none()) details = config_module.attr("get_config")();
    nb::setattr(row, "config", kw_call(store.attr("DataConfig"), {}, {{"config_details", details}}));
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

void validate_permissions_to_run_pipeline(nb::handle project) {
    nb::object store = models();
    nb::object session = store.attr("get_session")();
    nb::object current_user = store.attr("User").attr("get_current_user")(session);
    if (!truthy(project.attr("id"))) return;
    nb::setattr(project, "run_validated", nb::bool_(false));
    nb::object project_table = store.attr("Project");
    nb::object row = kw_call(session.attr("query")(project_table).attr("filter_by"), {}, {{"id", project.attr("id")}})
                         .attr("first")();
    if (py_eq(row.attr("owner_id"), current_user.attr("id"))) {
        nb::setattr(project, "run_validated", nb::bool_(true));
        return;
    }
    nb::object contributors = kw_call(session.attr("query")(store.attr("Contributor")).attr("filter_by"), {},
                                      {{"project_id", row.attr("id")},
                                       {"user_id", current_user.attr("id")},
                                       {"read_only", nb::bool_(false)}});
    nb::setattr(project, "run_validated", contributors.attr("count")());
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
    if (nb::getattr(snapshot, "dataset", nb::none()).is_none()) {
        module.attr("log").attr("warning")("The snapshot has no dataset: no histogram summary is recorded.");
        return;
    }
    for (nb::handle dataset : snapshot_datasets(snapshot)) charting().attr("generate_summary_histograms")(dataset);
}

void record_dataprofile(nb::handle module, nb::handle snapshot) {
    if (!truthy(nb::getattr(snapshot, "generate_data_profiles", nb::bool_(false)))) return;
    if (nb::getattr(snapshot, "dataset", nb::none()).is_none()) {
        module.attr("log").attr("warning")("The snapshot has no dataset: no data profile is recorded.");
        return;
    }
    for (nb::handle dataset : snapshot_datasets(snapshot)) charting().attr("generate_data_profile")(dataset);
}

// ------------------------------------------------------------ scans

nb::object utc_now() { return imp("datetime.datetime.utcnow")(); }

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
    if (PyFloat_Check(value.ptr())) {
        values["value"] = value;
    } else if (PyTuple_Check(value.ptr()) && py_len(value) == 4) {
        values["privileged"] = getitem(value, 1);
        values["unprivileged"] = getitem(value, 3);
    } else {
        raise_value_error("Metric " + zq::str(name) + " has unknown value: " + zq::repr(value) + " (expected float or tuple)");
    }
    return values;
}

nb::object create_metric_record(nb::handle given) {
    nb::dict metric_map = nb::borrow<nb::dict>(imp("builtins.dict")(given));
    if (metric_map.size() == 0) raise_value_error("Empty Metric: " + zq::str(metric_map));
    for (auto [name, value] : metric_map) return call_kw(models().attr("Metric"), nb::tuple(), metric_values(name, value));
    return nb::none();
}

// The configuration the scan ran with: the innermost configured operation's
// arguments when a scan function is named, else the current document.
nb::object effective_configuration(nb::handle scan_function) {
    nb::object config_module = import_module("zorq_quorvel.core.config");
    nb::object details = nb::none();
    if (!scan_function.is_none()) details = config_module.attr("get_function_config")();
    if (details.is_none()) details = config_module.attr("get_config")();
    return details;
}

void scan_started(nb::handle snapshot, nb::handle scan_ref, nb::handle scan_type) {
    nb::object store = models();
    nb::object session = store.attr("get_session")();
    nb::dict kind_filter;
    kind_filter["name"] = scan_type.attr("value");
    nb::object kind = get_or_create(session, store.attr("ScanType"), kind_filter);
    nb::object scan_table = store.attr("Scan");
    nb::object snapshot_id = snapshot.attr("id");
    Py_ssize_t earlier = nb::cast<Py_ssize_t>(
        kw_call(session.attr("query")(scan_table).attr("filter_by"), {}, {{"snapshot_id", snapshot_id}}).attr("count")());
    nb::object scan = kw_call(scan_table, {},
                              {{"name", nb::str(("Scan " + std::to_string(earlier + 1)).c_str())},
                               {"snapshot_id", snapshot_id},
                               {"start_time", utc_now()},
                               {"status", store.attr("ScanStatus").attr("STARTED")},
                               {"type", kind}});
    session.attr("add")(scan);
    session.attr("commit")();
    scan_ref["scan"] = scan;
}

void scan_execution_finished(nb::handle scan_record, nb::handle scan_result, nb::handle scan_function) {
    nb::list segments, issues, aggregates, metrics;
    for (nb::handle segment : scan_result.attr("segments")) segments.append(segment_values(segment));
    for (nb::handle issue : scan_result.attr("issues")) issues.append(issue_values(issue));
    for (nb::handle aggregate : scan_result.attr("aggregate_issues")) aggregates.append(aggregate_values(aggregate));
    for (auto [name, value] : nb::borrow<nb::dict>(imp("builtins.dict")(scan_result.attr("metrics"))))
        metrics.append(metric_values(name, value));
    nb::object configuration = effective_configuration(scan_function);
    nb::object store = models();
    nb::setattr(scan_record, "end_time", utc_now());
    nb::setattr(scan_record, "status", store.attr("ScanStatus").attr("COMPLETED"));
    kw_call(import_module("zorq_quorvel.core.db.models.scan").attr("store_scan_results"),
            {store.attr("get_session")(), scan_record},
            {{"segments", segments}, {"issues", issues}, {"aggregates", aggregates}, {"metrics", metrics},
             {"config", configuration}, {"store_empty_config", nb::bool_(true)}});
    announce("DB_RECORD_CREATED", scan_record);
}

// A handler whose records are written by the projects and scans.
void not_recorded_yet(nb::handle module, const char *what) {
    module.attr("log").attr("warning")(std::string("The store does not record ") + what + " yet.");
}

void register_db_handlers(nb::handle module) {
    nb::object bus = events();
    nb::object kinds = bus.attr("Events");
    nb::object subscribe = bus.attr("register_handler");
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
        subscribe(kinds.attr(subscription[0]), module.attr(subscription[1]));
}

void def_recording_handlers(nb::module_ &m) {
    m.attr("get_or_create") = fn(m, "get_or_create", Sig().a("session").a("record_type").stars("kwargs"),
                                 [](nb::handle session, nb::handle record_type, nb::dict filters) {
                                     return get_or_create(session, record_type, filters);
                                 },
                                 {"", "", "Get an existing record or create a new one with the given kwargs"});
    m.attr("store_created_dataset") = fn(m, "store_created_dataset", Sig().a("adataset"),
                                         [](nb::handle dataset) { store_created_dataset(dataset); },
                                         {"", "", "Save newly created dataset to database"});
    m.attr("validate_permissions_to_run_pipeline") =
        fn(m, "validate_permissions_to_run_pipeline", Sig().a("project"),
           [](nb::handle project) { validate_permissions_to_run_pipeline(project); });
    m.attr("record_distributions") = fn(m, "record_distributions", Sig().a("snapshot"),
                                        [m](nb::handle snapshot) { record_distributions(m, snapshot); });
    m.attr("record_dataprofile") = fn(m, "record_dataprofile", Sig().a("snapshot"),
                                      [m](nb::handle snapshot) { record_dataprofile(m, snapshot); });
    m.attr("push_content_to_dashboard") = fn(m, "push_content_to_dashboard", Sig().a("record"), [](nb::handle) {});
}

void def_scan_handlers(nb::module_ &m) {
    m.attr("metric_name") = fn(m, "metric_name", Sig().a("issue_metric").ann("Union[Callable, str, None]").returns("str"),
                               [](nb::handle metric) { return metric_name(metric); },
                               {"", "", "Normalise metric into a string name"});
    m.attr("create_metric_record") =
        fn(m, "create_metric_record", Sig().a("metric_dict").ann("Dict[str, Union[float, Tuple]]"),
           [](nb::handle metric_map) { return create_metric_record(metric_map); },
           {"", "", "Create a metric db record"});
    m.attr("scan_started") = fn(
        m, "scan_started", Sig().a("snapshot").a("scan_ref").ann("Dict[str, Scan]").a("scan_type"),
        [](nb::handle snapshot, nb::handle scan_ref, nb::handle scan_type) { scan_started(snapshot, scan_ref, scan_type); },
        {"", "", "Create a scan record for a starting pipeline"});
    m.attr("scan_execution_finished") =
        fn(m, "scan_execution_finished",
           Sig().a("_").a("scan_record").ann("Scan").a("scan_result").at("scan_function", "Optional[str]", nb::none()),
           [](nb::handle, nb::handle scan_record, nb::handle scan_result, nb::handle scan_function) {
               scan_execution_finished(scan_record, scan_result, scan_function);
           },
           {"", "", "A scan has finished. Record the results"});
}

void def_pending_handlers(nb::module_ &m) {
    m.attr("store_created_project") = fn(m, "store_created_project", Sig().a("project"),
                                         [m](nb::handle) { not_recorded_yet(m, "created projects"); });
    m.attr("store_updated_project") = fn(m, "store_updated_project", Sig().a("project"),
                                         [m](nb::handle) { not_recorded_yet(m, "updated projects"); });
    m.attr("store_updated_kpis") = fn(m, "store_updated_kpis", Sig().a("project"),
                                      [m](nb::handle) { not_recorded_yet(m, "project indicators"); });
    m.attr("store_created_snapshot") = fn(m, "store_created_snapshot", Sig().a("snapshot"),
                                          [m](nb::handle) { not_recorded_yet(m, "snapshots"); },
                                          {"", "", "Store a created snapshot"});
    m.attr("scan_finished") = fn(m, "scan_finished", Sig().star("args"),
                                 [m](nb::tuple) { not_recorded_yet(m, "finished pipeline scans"); });
}

}  // namespace

ZQ_MODULE(init_core_db_handlers, "zorq_quorvel.core.db.handlers") {
    from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event", "register_handler"});
    from_import(m, "zorq_quorvel.core.db.models", {"Base", "Contributor", "Data", "DataConfig", "Model", "Scan",
                                                   "ScanType", "Snapshot", "User", "get_session"});
    m.attr("ProjectRecord") = import_module("zorq_quorvel.core.db.models").attr("Project");
    import_module("zorq_quorvel.core.charting");
    m.attr("log") = logger("zorq_quorvel.core.db.handlers");
    def_recording_handlers(m);
    def_scan_handlers(m);
    def_pending_handlers(m);
    m.attr("register_db_handlers") = fn(m, "register_db_handlers", Sig(), [m]() { register_db_handlers(m); });
}
