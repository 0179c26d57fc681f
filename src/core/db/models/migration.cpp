// Module zorq_quorvel.core.db.models.migration: the migration files applied
// to (or, on a new store, recorded for) this database.
#include "core/db/models/migration.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

ZQ_MODULE(init_core_db_models_migration, "zorq_quorvel.core.db.models.migration") {
    ClassNs ns(m, "Migration", "Define which migrations have been applied to this database");
    ns.attr("name", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("date", column(imp("sqlalchemy.TIMESTAMP"), {{"default", utcnow()}}));
    migration_table.define(m, make_table(ns, "migration"));
}
