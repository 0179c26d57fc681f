// Module zorq_quorvel.core.db.models.config: the persistent key-value
// configuration of the core store ("config").
#include "core/db/models/config.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;
using namespace zq::sql_store;

namespace {

// Adds the operations to the namespace, not to a finished class, so this has to run before
// make_table. The three class methods take the caller's session and need no row; __str__ works on
// a row.
void def_operations(ClassNs &ns) {
    ns.classmethod("get_current_project_id", Sig().cls().a("session").ann("Session").returns("int | None"),
                   &config_current_project_id,
                   "Get the current project id");
    ns.classmethod("get", Sig().cls().a("session").ann("Session").at("key", "str").returns("str | None"),
                   &config_value,
                   "Get configuration value\n\n:param session: db session\n:param key: Configuration item to fetch\n");
    // The commit covers the whole session, so other changes pending in it are written along with
    // the value. The value may be None.
    ns.classmethod(
        "set", Sig().cls().a("session").ann("Session").at("key", "str").at("value", "str | None").returns(nb::none()),
        &set_config_value,
        "Set a configuration value and commit");
    ns.method("__str__", Sig().self(), &config_text);
}

}  // namespace

ZQ_MODULE(init_core_db_models_config, "zorq_quorvel.core.db.models.config") {
    ClassNs ns(m, "Config", "Persistent user configuration lives in this database");
    def_config_columns(ns);
    def_operations(ns);
    // Comes last: make_table builds the class from what the namespace holds by then.
    config_table.define(m, make_table(ns, "config"));
}
