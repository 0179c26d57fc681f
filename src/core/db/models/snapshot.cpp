// Module zorq_quorvel.core.db.models.snapshot: one row per snapshot a user
// takes in a project, with its model, datasets, stage and status.
#include "core/db/models/snapshot.h"
#include "core/snapshot_stage.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

namespace {

// Names the plain columns only. Relations such as project and scans are left out, and a new column
// must be added here too before __json__ lists it.
nb::object snapshot_fields() {
    return nb::make_tuple("id", "pipeline_id", "run_id", "created", "name", "project_id", "model_id", "data_id",
                          "comparison_data_id", "stage", "status", "significant_features", "meta");
}

nb::list keys_of(nb::handle column_object) {
    nb::list keys;
    keys.append(column_object);
    return keys;
}

void def_columns_and_relations(ClassNs &ns, nb::handle stage_enum, nb::handle status_enum) {
    // The foreign key columns are kept in locals because the same object must serve both as the
    // attribute and in the relation's foreign_keys below.
    nb::object project_id = foreign_key_column(imp("sqlalchemy.String"), "project.id");
    nb::object model_id = foreign_key_column(imp("sqlalchemy.String"), "model.id");
    nb::object data_id = foreign_key_column(imp("sqlalchemy.String"), "data.id");
    nb::object comparison_data_id = foreign_key_column(imp("sqlalchemy.String"), "data.id");
    // SQLAlchemy fills the default when it inserts the row, so a new object has no id before the
    // flush unless the caller sets one.
    ns.attr("id", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}, {"default", short_key()}}));
    ns.attr("pipeline_id", column(imp("sqlalchemy.String")));
    ns.attr("run_id", column(imp("sqlalchemy.String")));
    ns.attr("created", column(imp("sqlalchemy.TIMESTAMP"), {{"default", utcnow()}}));
    ns.attr("name", column(imp("sqlalchemy.String")));
    ns.attr("project_id", project_id);
    ns.attr("model_id", model_id);
    ns.attr("data_id", data_id);
    ns.attr("comparison_data_id", comparison_data_id);
    // Given an enum class, SQLAlchemy stores member names, not values, so renaming a member makes
    // existing rows unreadable.
    ns.attr("stage", column(imp("sqlalchemy.Enum")(stage_enum)));
    ns.attr("status", column(imp("sqlalchemy.Enum")(status_enum)));
    ns.attr("significant_features", column(imp("sqlalchemy.String")));
    ns.attr("meta", column(imp("sqlalchemy.JSON")));
    ns.attr("project", relationship("Project", {{"foreign_keys", keys_of(project_id)}, {"back_populates", nb::str("snapshots")}}));
    // Class names and the ordering are strings, resolved once the mappers are configured, so Scan
    // need not exist yet. Scans come oldest first.
    ns.attr("scans", relationship("Scan", {{"back_populates", nb::str("snapshot")}, {"order_by", nb::str("Scan.created")}}));
    ns.attr("model", relationship("Model", {{"foreign_keys", keys_of(model_id)}}));
    // Two columns refer to data.id, so SQLAlchemy can't pick the join by itself; without
    // foreign_keys, data and comparison_data would fail as ambiguous.
    ns.attr("data", relationship("Data", {{"foreign_keys", keys_of(data_id)}}));
    ns.attr("comparison_data", relationship("Data", {{"foreign_keys", keys_of(comparison_data_id)}}));
}

}  // namespace

ZQ_MODULE(init_core_db_models_snapshot, "zorq_quorvel.core.db.models.snapshot") {
    nb::object stage = snapshot_stage::snapshot_stage_enum.get(), status = snapshot_stage::snapshot_status_enum.get();
    m.attr("SnapshotStage") = stage;
    m.attr("SnapshotStatus") = status;
    ClassNs ns(m, "Snapshot");
    def_columns_and_relations(ns, stage, status);
    nb::object fields = snapshot_fields();
    // The tuple is built once and shared by all instances; it gives field names, not the row's
    // values.
    ns.method("__json__", Sig().self(), [fields](nb::handle) { return fields; }, "Fields which are serialised to JSON");
    snapshot_table.define(m, make_table(ns, "snapshot"));
}
