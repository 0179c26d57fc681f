// Module zorq_quorvel.core.db.handlers: the persistence handlers that record
// in the core store what the analysis objects announce on the event bus.
//
// Datasets, permissions and the chart summaries are recorded here; the
// project, snapshot and scan records are written by the handlers of the
// projects and scans, which report through the log until they are wired.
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
    m.attr("scan_started") = fn(m, "scan_started", Sig().a("snapshot").a("scan_ref").a("scan_type"),
                                [m](nb::handle, nb::handle, nb::handle) { not_recorded_yet(m, "started scans"); });
    m.attr("scan_finished") = fn(m, "scan_finished", Sig().star("args"),
                                 [m](nb::tuple) { not_recorded_yet(m, "finished pipeline scans"); });
    m.attr("scan_execution_finished") =
        fn(m, "scan_execution_finished", Sig().a("_").a("scan_record").a("scan_result").a("scan_function", nb::none()),
           [m](nb::handle, nb::handle, nb::handle, nb::handle) { not_recorded_yet(m, "scan results"); });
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
    def_pending_handlers(m);
    m.attr("register_db_handlers") = fn(m, "register_db_handlers", Sig(), [m]() { register_db_handlers(m); });
}
