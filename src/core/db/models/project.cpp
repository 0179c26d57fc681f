// Module zorq_quorvel.core.db.models.project: one row per project a user
// creates, owned by the current user.
#include "core/db/models/project.h"
#include "core/db/models/user.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

namespace {

// A new, unsaved row for a user-facing project, owned by the current user.
nb::object project_to_db(nb::handle cls, nb::handle session, nb::handle project) {
    nb::object name = project.attr("name");
    // The owner is handed over as an object; SQLAlchemy copies its key into owner_id when the row
    // is flushed.
    nb::object owner = current_user(session);
    nb::object selection_criteria = project.attr("_selection_criteria");
    // id, created and deleted are not passed, so they read as None on the new object until a flush
    // applies the column defaults.
    return kw_call(cls, {}, {{"name", name}, {"owner", owner}, {"selection_criteria", selection_criteria}});
}

// Names of attributes, not values. "owner" is a relationship, so reading it may load the user;
// kpis, final_pipeline_id and snapshots are not listed.
nb::object project_fields() {
    return nb::make_tuple("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted");
}

void def_columns(ClassNs &ns) {
    // Held in a variable because the owner relationship below must refer to the very Column object
    // mapped as owner_id.
    nb::object owner_id = foreign_key_column(imp("sqlalchemy.Integer"), "users.id");
    ns.attr("id", column(imp("sqlalchemy.String"),
                         {{"primary_key", nb::bool_(true)}, {"index", nb::bool_(true)}, {"default", short_key()}}));
    ns.attr("name", column(imp("sqlalchemy.String")));
    // A default applied by SQLAlchemy, so rows written by other means may hold NULL; the unique
    // name index counts those as live.
    ns.attr("deleted", column(imp("sqlalchemy.Boolean"), {{"default", nb::bool_(false)}}));
    ns.attr("owner_id", owner_id);
    ns.attr("created", column(imp("sqlalchemy.TIMESTAMP"), {{"default", utcnow()}}));
    ns.attr("modified", column(imp("sqlalchemy.TIMESTAMP"), {{"onupdate", utcnow()}}));
    ns.attr("selection_criteria", column(imp("sqlalchemy.String")));
    // the key performance indicators as JSON text, and the final pipeline's key
    ns.attr("kpis", column(imp("sqlalchemy.Text"), {{"nullable", nb::bool_(true)}}));
    ns.attr("final_pipeline_id", column(imp("sqlalchemy.String"), {{"nullable", nb::bool_(true)}}));
    nb::list owner_keys;
    owner_keys.append(owner_id);
    ns.attr("owner", relationship("User", {{"foreign_keys", owner_keys}, {"backref", nb::str("projects")}}));
    // Classes are named as text and looked up when the mappers are configured, so Snapshot need
    // not exist yet. It must by then have a "project" relationship, the other end of this pair.
    ns.attr("snapshots", relationship("Snapshot", {{"order_by", nb::str("Snapshot.created")},
                                                   {"back_populates", nb::str("project")}}));
}

void def_operations(ClassNs &ns) {
    ns.classmethod("to_db", Sig().cls().a("session").ann("Session").a("project").ann("Project"),
                   &project_to_db,
                   "Create a db record from a user project");
    // One tuple, made when the class is defined and shared by all calls of __json__.
    nb::object fields = project_fields();
    ns.method("__json__", Sig().self(), [fields](nb::handle) { return fields; });
}

}  // namespace

ZQ_MODULE(init_core_db_models_project, "zorq_quorvel.core.db.models.project") {
    m.attr("__doc__") = "Define Project record";
    // Importing the module registers User on the base, which the "User" relationship needs when
    // its name is looked up.
    from_import(m, "zorq_quorvel.core.db.models.user", {"User"});
    ClassNs ns(m, "Project", "An Zorq Project Record");
    def_columns(ns);
    def_operations(ns);
    // The class must exist before its index, which takes its columns from the finished table. With
    // "a" live, a second live "a" is refused; once the first has deleted set to true, it is
    // accepted. Names that are NULL do not collide, as they are not folded to the empty text here.
    nb::object table = make_table(ns, "project");
    // one live project per name; a project marked deleted frees its name
    unique_natural_key(table, "ux_project_name", {"name"}, false, "deleted IS NOT TRUE");
    project_table.define(m, table);
}
