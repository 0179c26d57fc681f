// Module zorq_quorvel.core.db.models.config: the persistent key-value
// configuration of the core store ("config").
#include "core/db/models/declare.h"

using namespace zq;
using namespace zq::store;

namespace {

// The value of the "current-project" row, or None when there is none.
nb::object get_current_project_id(nb::handle cls, nb::handle session) {
    nb::object query = session.attr("query")(cls).attr("filter")(
        cls.attr("key").attr("__eq__")(cls.attr("CURRENT_PROJECT")));
    try {
        return query.attr("one")().attr("value");
    } catch (nb::python_error &error) {
        if (!error.matches(imp("sqlalchemy.orm.exc.NoResultFound"))) throw;
        return nb::none();
    }
}

nb::object get_value(nb::handle cls, nb::handle session, nb::handle key) {
    nb::object row = session.attr("get")(cls, key);
    if (row.is_none()) return nb::none();
    return row.attr("value");
}

// Updates the row of `key` or adds it, then commits the session.
void set_value(nb::handle cls, nb::handle session, nb::handle key, nb::handle value) {
    nb::object row = session.attr("get")(cls, key);
    if (row.is_none())
        session.attr("add")(kw_call(cls, {}, {{"key", key}, {"value", value}}));
    else
        nb::setattr(row, "value", value);
    session.attr("commit")();
}

std::string config_text(nb::handle self) {
    return "<ZORQ:Config " + str(self.attr("key")) + "=" + str(self.attr("value")) + ">";
}

void def_columns(ClassNs &ns) {
    ns.attr("key", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("value", column(imp("sqlalchemy.JSON")));
    ns.attr("CURRENT_PROJECT", nb::str("current-project"));
    ns.attr("UUID", nb::str("uuid"));
    ns.attr("TELEMETRY_ENABLED", nb::str("telemetry-enabled"));
}

void def_operations(ClassNs &ns) {
    ns.classmethod("get_current_project_id", Sig().cls().a("session").ann("Session").returns("Optional[int]"),
                   [](nb::handle cls, nb::handle session) { return get_current_project_id(cls, session); },
                   "Get the current project id");
    ns.classmethod("get", Sig().cls().a("session").ann("Session").at("key", "str").returns("Optional[str]"),
                   [](nb::handle cls, nb::handle session, nb::handle key) { return get_value(cls, session, key); },
                   "Get configuration value\n\n:param session: db session\n:param key: Configuration item to fetch\n");
    ns.classmethod(
        "set", Sig().cls().a("session").ann("Session").at("key", "str").at("value", "Optional[str]"),
        [](nb::handle cls, nb::handle session, nb::handle key, nb::handle value) { set_value(cls, session, key, value); },
        "Set a configuration value and commit");
    ns.method("__str__", Sig().self(), [](nb::handle self) { return config_text(self); });
}

}  // namespace

ZQ_MODULE(init_core_db_models_config, "zorq_quorvel.core.db.models.config") {
    ClassNs ns(m, "Config", "Persistent user configuration lives in this database");
    def_columns(ns);
    def_operations(ns);
    m.attr("Config") = make_table(ns, "config");
}
