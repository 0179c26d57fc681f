// Module zorq_quorvel.engine.db.models.config: persistent key-value
// configuration of the engine.
#include "engine/db/models/declare.h"

using namespace zq;
using namespace zq::engine_store;

namespace {

std::string config_text(nb::handle self) {
    return "<ZORQ:Config " + str(self.attr("key")) + "=" + str(self.attr("value")) + ">";
}

nb::object get_current_project_id(nb::handle cls, nb::handle session) {
    nb::object condition = checked(PyObject_RichCompare(cls.attr("key").ptr(),
                                                        cls.attr("CURRENT_PROJECT").ptr(), Py_EQ));
    try {
        return session.attr("query")(cls).attr("filter")(condition).attr("one")().attr("value");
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

void set_value(nb::handle cls, nb::handle session, nb::handle key, nb::handle value) {
    nb::object row = session.attr("get")(cls, key);
    if (!row.is_none()) {
        row.attr("value") = value;
    } else {
        session.attr("add")(kw_call(cls, {}, {{"key", key}, {"value", value}}));
    }
    session.attr("commit")();
}

void def_columns(ClassNs &ns) {
    ns.attr("key", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("value", column(imp("sqlalchemy.JSON")));
    ns.attr("CURRENT_PROJECT", nb::str("current-project"));
    ns.attr("UUID", nb::str("uuid"));
    ns.attr("TELEMETRY_ENABLED", nb::str("telemetry-enabled"));
}

void def_access(ClassNs &ns) {
    ns.method("__str__", Sig().self(), [](nb::handle self) { return config_text(self); });
    ns.classmethod("get_current_project_id", Sig().cls().a("session").returns(nb::str("int | None")),
                   [](nb::handle cls, nb::handle session) { return get_current_project_id(cls, session); },
                   "Get the current project id");
    ns.classmethod("get", Sig().cls().a("session").a("key").ann(nb::str("str")).returns(nb::str("str | None")),
                   [](nb::handle cls, nb::handle session, nb::handle key) { return get_value(cls, session, key); },
                   "Get configuration value\n\n:param session: db session\n:param key: Configuration item to fetch\n");
    ns.classmethod("set",
                   Sig().cls().a("session").a("key").ann(nb::str("str")).a("value").ann(nb::str("str | None"))
                       .returns(nb::none()),
                   [](nb::handle cls, nb::handle session, nb::handle key, nb::handle value) {
                       set_value(cls, session, key, value);
                   },
                   "Set a configuration value and commit");
}

}  // namespace

ZQ_MODULE(init_engine_db_models_config, "zorq_quorvel.engine.db.models.config") {
    ClassNs ns(m, "Config", "Persistent user configuration lives in this database");
    def_columns(ns);
    def_access(ns);
    m.attr("Config") = make_table(ns, "config");
}
