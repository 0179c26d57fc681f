// The in-memory snapshots of embeddings, recommender and time-series data and
// their managers. They are never stored: creating one announces nothing.
#pragma once

#include "core/config.h"
#include "core/snapshot_stage.h"
#include "core/snapshots/pipeline_scan_support.h"
#include "core/store.h"

namespace zq::snapshots {

// Supplies the parts that typed snapshot classes have in common: identity by id, rebuilding from a
// record, the field list and a small manager. A module's init calls the def_ helpers with a class
// namespace, and the lambdas they register keep the module and a class name, finding the class
// only when called. This lets methods be defined before their class exists. Snapshots come either
// from the manager's create, which leaves the id None, or from from_json, which takes it from the
// record.
inline bool typed_equals(nb::handle own_class, nb::handle self, nb::handle other) {
    if (!zq::isinstance(other, own_class)) return false;
    // A snapshot without an id equals nothing, itself included, so two fresh ones over the same
    // data compare unequal.
    if (self.attr("id").is_none()) return false;
    return py_eq(self.attr("id"), other.attr("id"));
}

inline nb::object typed_from_json(nb::handle cls, nb::handle record, nb::handle project) {
    nb::dict values;
    // Each of these keys is looked up in the record and its value is passed on as it stands, with
    // no conversion of status here.
    for (const char *key : {"id", "name", "status", "pipeline_id", "run_id"}) values[key] = getitem(record, nb::str(key));
    values["project"] = project;
    // The data is not taken from the record, so a rebuilt snapshot has no dataset until one is
    // assigned. The store is left out too and falls to the field's default.
    values["dataset"] = nb::none();
    values["comparison_dataset"] = nb::none();
    return call_kw(cls, nb::tuple(), values);
}

// The record's fields. With `shared_store` one Store, made here when the
// class is defined, is the default of every snapshot built without a store;
// otherwise each such snapshot gets a new one.
inline std::vector<Field> typed_fields(bool shared_store) {
    nb::object initial = snapshot_stage::snapshot_status_enum.get().attr("INITIAL");
    Field status{"status", "SnapshotStatus"};
    status.def = initial;
    Field store{"store", "Store"};
    nb::object store_class = pipeline_store::store_class.get();
    if (shared_store)
        store.def = store_class();
    else
        store.factory = store_class;
    // Dataclass rules want fields without a default first, so status and store stay at the end and
    // a new required field goes before them.
    return {{"project", "Project"},         {"id", "Optional[str]"},
            {"name", "str"},                {"dataset", "Any"},
            {"comparison_dataset", "Any"},  {"pipeline_id", "Optional[str]"},
            {"run_id", "Optional[str]"},    status,
            store};
}

inline void def_typed_identity(ClassNs &ns, nb::handle module, const char *class_name) {
    nb::object owner = nb::borrow(module);
    // Copied into a string so that the lambda owns the name and does not depend on the caller's
    // pointer.
    std::string own_name = class_name;
    // The value is dropped; the read only makes construction fail if the id attribute is missing.
    ns.method("__post_init__", Sig().self(), [](nb::handle self) { self.attr("id"); });
    ns.method("__eq__", Sig().self().a("other").returns("bool"), [owner, own_name](nb::handle self, nb::handle other) {
        return typed_equals(owner.attr(own_name.c_str()), self, other);
    });
    // Agrees with __eq__, since equal snapshots share an id. Those with id None all hash alike yet
    // stay separate set entries because they compare unequal. Changing the id of a snapshot
    // already in a set or dict makes it unfindable there.
    ns.method("__hash__", Sig().self().returns("int"), [](nb::handle self) { return nb::hash(self.attr("id")); });
    ns.classmethod("from_json", Sig().cls().at("record_json", "dict[str, Any]").at("project", "Project"),
                   &typed_from_json);
}

// create() of the embeddings and time-series managers: both identifiers come
// from one set of pipeline details (the given one, else the current one).
inline nb::object create_from_details(nb::handle record_class, nb::handle manager, nb::handle name, nb::handle dataset,
                                      nb::handle comparison_dataset, nb::handle pipeline_details, nb::handle status) {
    nb::object details = nb::borrow(pipeline_details);
    // Details passed by the caller win. If there are no current ones either, both identifiers
    // become None and the snapshot is still created.
    if (details.is_none()) details = config::get_pipeline_details();
    nb::object pipeline_id = details.is_none() ? nb::none() : details.attr("name");
    nb::object run_id = details.is_none() ? nb::none() : details.attr("run_id");
    return kw_call(record_class, {},
                   {{"id", nb::none()}, {"name", name}, {"dataset", dataset}, {"comparison_dataset", comparison_dataset},
                    {"project", manager.attr("_project")}, {"pipeline_id", pipeline_id}, {"run_id", run_id},
                    {"status", status}});
}

inline void def_manager_base(ClassNs &ns) {
    // create reads _project back from the manager, so a subclass with its own __init__ has to set
    // it as well.
    ns.method("__init__", Sig().self().at("aproject", "Project"),
              [](nb::handle self, nb::handle project) { nb::setattr(self, "_project", project); });
}

inline void def_details_manager(nb::module_ &m, const char *manager_name, const char *record_name) {
    ClassNs ns(m, manager_name);
    def_manager_base(ns);
    nb::object owner = m;
    std::string record = record_name;
    nb::object initial = snapshot_stage::snapshot_status_enum.get().attr("INITIAL");
    // The name, dataset and later arguments are keyword-only, and the INITIAL default is fetched
    // once, when the manager class is defined.
    ns.method("create",
              Sig().self().kw("name").kw("dataset").kw("comparison_dataset", nb::none())
                  .kw("pipeline_details", nb::none()).kw("status", initial),
              [owner, record](nb::handle self, nb::handle name, nb::handle dataset, nb::handle comparison,
                              nb::handle details, nb::handle status) {
                  return create_from_details(owner.attr(record.c_str()), self, name, dataset, comparison, details, status);
              });
    m.attr(manager_name) = ns.make();
}

inline void def_typed_module_names(nb::module_ &m) {
    from_import(m, "zorq_quorvel.core.config", {"use_config_for_missing_args", "get_pipeline_details"});
    from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event"});
    from_import(m, "zorq_quorvel.core.issues", {"DEFAULT_ISSUE_LIMIT"});
    from_import(m, "zorq_quorvel.core.snapshot_stage", {"SnapshotStatus"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    def_result_types(m);
}

}  // namespace zq::snapshots
