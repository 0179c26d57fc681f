// Package zorq_quorvel.core.db: the core store and the event bus.
#include "core/db/handlers.h"
#include "host/host.h"

// ---- store wiring: importing the package subscribes the persistence handlers
namespace {
void wire_persistence_handlers(nb::module_ &m) {
    nb::object handlers = zq::db_handlers::handlers_module.get();
    m.attr("register_db_handlers") = handlers.attr("register_db_handlers");
    zq::db_handlers::register_db_handlers();
}
}  // namespace
// ---- end of store wiring

ZQ_PACKAGE(init_core_db, "zorq_quorvel.core.db") { wire_persistence_handlers(m); }
