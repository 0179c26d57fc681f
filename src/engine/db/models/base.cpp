// Module zorq_quorvel.engine.db.models.base: the engine store's own
// declarative base, distinct from the core store's.
#include "engine/db/models/base.h"
#include "host/host.h"

using namespace zq;

ZQ_MODULE(init_engine_db_models_base, "zorq_quorvel.engine.db.models.base") {
    engine_store::declarative_base_class.define(m, imp("sqlalchemy.orm.declarative_base")());
}
