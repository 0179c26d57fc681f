// Module zorq_quorvel.engine.db.models.config: persistent key-value
// configuration of the engine.
#include "engine/db/models/config.h"
#include "engine/db/models/declare_support.h"

using namespace zq;
using namespace zq::engine_store;
using namespace zq::sql_store;

namespace {

// Fills the namespace only, so it must run before make_table, which builds the class from what the
// namespace holds by then.
void def_access(ClassNs &ns) {
    ns.method("__str__", Sig().self(), &config_text);
    // The class methods take the session as an argument, so a caller needs no Config row at hand
    // and the choice of session stays with the caller.
    ns.classmethod("get_current_project_id", Sig().cls().a("session").returns(nb::str("int | None")),
                   &config_current_project_id,
                   "Get the current project id");
    ns.classmethod("get", Sig().cls().a("session").a("key").ann(nb::str("str")).returns(nb::str("str | None")),
                   &config_value,
                   "Get configuration value\n\n:param session: db session\n:param key: Configuration item to fetch\n");
    ns.classmethod("set",
                   Sig().cls().a("session").a("key").ann(nb::str("str")).a("value").ann(nb::str("str | None"))
                       .returns(nb::none()), &set_config_value,
                   "Set a configuration value and commit");
}

}  // namespace

ZQ_MODULE(init_engine_db_models_config, "zorq_quorvel.engine.db.models.config") {
    ClassNs ns(m, "Config", "Persistent user configuration lives in this database");
    def_config_columns(ns);
    def_access(ns);
    // make_table calls the metaclass of the engine store's own base, which registers the table
    // there and not with the core store's base.
    engine_store::config_table.define(m, make_table(ns, "config"));
}
