// Pieces shared by the core and the engine stores (see sql_store.h).
#include "host/sql_store.h"

#include <cmath>

namespace zq::sql_store {

bool store_is_new(nb::handle engine, nb::handle metadata) {
    nb::object existing = nb::set(imp("sqlalchemy.inspect")(engine).attr("get_table_names")());
    for (nb::handle table_name : metadata.attr("tables"))
        if (py_contains(existing, table_name)) return false;
    return true;
}

void ensure_store_identity(nb::handle session, nb::handle config_table) {
    nb::object key = config_table.attr("UUID");
    if (!config_table.attr("get")(session, key).is_none()) return;
    config_table.attr("set")(session, key, nb::str(imp("uuid.uuid1")()));
    session.attr("commit")();
}

bool web_api_loaded() { return py_contains(imp("sys.modules"), nb::str("zorq_web_api")); }

nb::set applied_migration_names(nb::handle session, nb::handle all_migrations, nb::handle is_web,
                                nb::handle schema_version_table, nb::handle migration_table) {
    nb::set applied;
    nb::object legacy = session.attr("query")(schema_version_table).attr("first")();
    if (!legacy.is_none()) {
        nb::object legacy_version = legacy.attr("version");
        for (nb::handle migration : all_migrations) {
            if (truthy(migration.attr("webapi")) && !truthy(is_web)) continue;
            bool is_legacy_file = truthy(migration.attr("name").attr("startswith")("version"));
            if (is_legacy_file && !py_gt(migration.attr("version"), legacy_version)) applied.add(migration.attr("name"));
        }
    }
    for (nb::handle row : session.attr("query")(migration_table.attr("name")).attr("all")())
        applied.add(getitem(row, 0));
    return applied;
}

void apply_pending_migrations(nb::handle session, nb::handle migrations, nb::handle applied, bool is_web_api,
                              bool is_new_install, nb::handle migration_table, nb::handle log,
                              const std::function<void(nb::handle name)> &execute_file) {
    for (nb::handle migration : migrations) {
        if (truthy(migration.attr("webapi")) && !is_web_api) continue;
        nb::object name = migration.attr("name");
        if (py_contains(applied, name)) continue;
        if (!is_new_install) {
            if (is_web_api) log.attr("info")("Applying %s", name);
            execute_file(name);
        }
        session.attr("add")(kw_call(migration_table, {}, {{"name", name}}));
        session.attr("commit")();
    }
}

const char *special_float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return nullptr;
}

void def_config_columns(ClassNs &ns) {
    ns.attr("key", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("value", column(imp("sqlalchemy.JSON")));
    ns.attr("CURRENT_PROJECT", nb::str("current-project"));
    ns.attr("UUID", nb::str("uuid"));
    ns.attr("TELEMETRY_ENABLED", nb::str("telemetry-enabled"));
}

nb::object config_current_project_id(nb::handle cls, nb::handle session) {
    // The column's own == builds the SQL condition.
    nb::object condition =
        checked(PyObject_RichCompare(cls.attr("key").ptr(), cls.attr("CURRENT_PROJECT").ptr(), Py_EQ));
    try {
        return session.attr("query")(cls).attr("filter")(condition).attr("one")().attr("value");
    } catch (nb::python_error &error) {
        if (!error.matches(imp("sqlalchemy.orm.exc.NoResultFound"))) throw;
        return nb::none();
    }
}

nb::object config_value(nb::handle cls, nb::handle session, nb::handle key) {
    nb::object row = session.attr("get")(cls, key);
    if (row.is_none()) return nb::none();
    return row.attr("value");
}

void set_config_value(nb::handle cls, nb::handle session, nb::handle key, nb::handle value) {
    nb::object row = session.attr("get")(cls, key);
    if (row.is_none())
        session.attr("add")(kw_call(cls, {}, {{"key", key}, {"value", value}}));
    else
        nb::setattr(row, "value", value);
    session.attr("commit")();
}

std::string config_text(nb::handle row) {
    return "<ZORQ:Config " + str(row.attr("key")) + "=" + str(row.attr("value")) + ">";
}

}  // namespace zq::sql_store
