// Module zorq_quorvel.engine.db.models.base: the engine store's own
// declarative base, distinct from the core store's.
#include "host/host.h"

using namespace zq;

ZQ_MODULE(init_engine_db_models_base, "zorq_quorvel.engine.db.models.base") {
    m.attr("Base") = imp("sqlalchemy.orm.declarative_base")();
}
