// The steps of bringing a store's database to its current schema (see migrations.h).
#include "core/db/sql_store_support/migrations.h"
#include "core/db/sql_store_support/sql_store.h"
#include "core/db/sql_store_support/store_faults.h"

#include <string>

namespace zq::sql_store {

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

namespace {

// Opens the transaction of a migration file on SQLite explicitly. The
// sqlite3 module begins one only before a row is inserted, changed or
// deleted, so a file's CREATE TABLE or DROP TABLE would otherwise commit on
// its own: a process killed after it left a half-applied file that the next
// open could not run again. With the transaction open, the file's
// statements, its tables included, and its record commit together or not at
// all. PostgreSQL's driver opens a transaction before any statement.
void begin_whole_transaction(nb::handle session) {
    if (dialect_name(session) != "sqlite") return;
    nb::object connection = session.attr("connection")();
    nb::object driver_connection = connection.attr("connection").attr("dbapi_connection");
    if (truthy(driver_connection.attr("in_transaction"))) return;
    nb::dict no_parameters;
    no_parameters["no_parameters"] = true;
    kw_call(connection.attr("exec_driver_sql"), {nb::str("BEGIN")}, {{"execution_options", no_parameters}});
}

}  // namespace

// Whether `statement` adds a column that its table has already (see migrations.h).
bool adds_existing_column(nb::handle connection, nb::handle statement) {
    // leading white space and comments, then the statement's head
    const char *pattern = R"((?:\s+|--[^\n]*(?:\n|$)|/\*.*?\*/)*ALTER\s+TABLE\s+(\w+)\s+ADD\s+(?:COLUMN\s+)?(\w+)\b)";
    nb::object flags = nb::int_(nb::cast<long>(imp("re.IGNORECASE")) | nb::cast<long>(imp("re.DOTALL")));
    nb::object found = imp("re.match")(pattern, statement, flags);
    if (found.is_none()) return false;
    nb::object table = found.attr("group")(1), column_name = found.attr("group")(2);
    nb::object inspector = imp("sqlalchemy.inspect")(connection);
    if (!truthy(inspector.attr("has_table")(table))) return false;
    for (nb::handle existing : inspector.attr("get_columns")(table))
        if (py_eq(imp("builtins.str")(getitem(existing, nb::str("name"))).attr("lower")(), column_name.attr("lower")()))
            return true;
    return false;
}

void apply_pending_migrations(nb::handle session, nb::handle migrations, nb::handle applied, bool is_web_api,
                              bool is_new_install, nb::handle migration_table, nb::handle log,
                              const std::function<void(nb::handle name)> &execute_file, nb::handle error_class,
                              const StoreNames &names) {
    for (nb::handle migration : migrations) {
        if (truthy(migration.attr("webapi")) && !is_web_api) continue;
        nb::object name = migration.attr("name");
        if (py_contains(applied, name)) continue;
        if (!is_new_install) {
            if (is_web_api) log.attr("info")("Applying %s", name);
            try {
                begin_whole_transaction(session);
                execute_file(name);
            } catch (nb::python_error &error) {
                // a file that cannot be read or listed goes on as it is; a
                // statement the database refused ends the whole file
                if (!error.matches(imp("sqlalchemy.exc.SQLAlchemyError"))) throw;
                roll_back_quietly(session);
                raise_migration_fault(error_class, names, session, name, error);
            }
        }
        session.attr("add")(kw_call(migration_table, {}, {{"name", name}}));
        session.attr("commit")();
    }
}

}  // namespace zq::sql_store
