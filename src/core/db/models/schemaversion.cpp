// Module zorq_quorvel.core.db.models.schemaversion: the legacy schema number
// of stores from before the migration table.
#include "core/db/models/schemaversion.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

namespace {

std::string schema_version_repr(nb::handle self) {
    // Version 7 reads as "<ZORQ:Schema version 7>"; str turns the number into text before it is
    // joined.
    return "<ZORQ:Schema version " + str(self.attr("version")) + ">";
}

}  // namespace

ZQ_MODULE(init_core_db_models_schemaversion, "zorq_quorvel.core.db.models.schemaversion") {
    m.attr("__doc__") = "Define the database schema version";
    ClassNs ns(m, "SchemaVersion");
    // The number is itself the primary key, so the table can't hold the same version twice.
    ns.attr("version", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}}));
    ns.method("__repr__", Sig().self(), &schema_version_repr);
    // Comes last because the class is built from what ns holds by then.
    schema_version_table.define(m, make_table(ns, "schema_version"));
}
