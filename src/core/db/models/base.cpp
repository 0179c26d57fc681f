// Module zorq_quorvel.core.db.models.base: the declarative base of the core
// store; every table class derives from it and its metadata collects them.
#include "core/db/models/base.h"
#include "host/host.h"

using namespace zq;

ZQ_MODULE(init_core_db_models_base, "zorq_quorvel.core.db.models.base") {
    store::declarative_base_class.define(m, imp("sqlalchemy.orm.declarative_base")());
}
