// Module zorq_quorvel.engine.db.models.schemaversion: the legacy schema
// version number of an engine database.
#include "engine/db/models/declare_support.h"
#include "engine/db/models/schemaversion.h"

using namespace zq;
using namespace zq::engine_store;

ZQ_MODULE(init_engine_db_models_schemaversion, "zorq_quorvel.engine.db.models.schemaversion") {
    m.attr("__doc__") = "Define the database schema version\n";
    ClassNs ns(m, "SchemaVersion");
    // As the primary key, a version number can stand in the table once, while rows with different
    // numbers may stand side by side.
    ns.attr("version", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}}));
    // A row with version 3 prints as "<ZORQ:Schema version 3>".
    ns.method("__repr__", Sig().self(),
              [](nb::handle self) { return "<ZORQ:Schema version " + str(self.attr("version")) + ">"; });
    engine_store::schema_version_table.define(m, make_table(ns, "schema_version"));
}
