// Module zorq_quorvel.engine.db.models.migration: the record of the
// migrations applied to an engine database.
#include "engine/db/models/declare_support.h"
#include "engine/db/models/migration.h"

using namespace zq;
using namespace zq::engine_store;

ZQ_MODULE(init_engine_db_models_migration, "zorq_quorvel.engine.db.models.migration") {
    ClassNs ns(m, "Migration", "Define which migrations have been applied to this database");
    ns.attr("name", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}}));
    // The current UTC time, taken when a row is inserted without a date.
    nb::object utc_now = imp("functools.partial")(imp("datetime.datetime.now"), imp("datetime.timezone.utc"));
    ns.attr("date", column(imp("sqlalchemy.TIMESTAMP"), {{"default", utc_now}}));
    engine_store::migration_table.define(m, make_table(ns, "migration"));
}
