// Module zorq_quorvel.engine.db.migrate: brings an engine database to the
// current schema.
//
// A database holding a table named like one of the store's that the store
// did not make is refused before anything in it is created or changed: the
// store knows its tables by the record it keeps of them (own_tables.h).
// The tables come from the table classes; the SQL files shipped as package
// data upgrade databases made by older versions. A database is new only when
// none of the store's tables existed before the tables were created: its
// files are then recorded without being run, since the table classes alone
// make the current schema. Otherwise every file not yet recorded runs, and
// its statements and its record are committed together, so a failed file is
// tried again on the next run and a rerun changes nothing.
#include "engine/db/migrate.h"
#include "engine/db/models/base.h"
#include "engine/db/models/config.h"
#include "engine/db/models/migration.h"
#include "engine/db/models/schemaversion.h"
#include "engine/db/store_support.h"
#include "engine/utils/get_sample_data_path.h"
#include "host/host.h"
#include "core/db/sql_store_support/migrations.h"
#include "core/db/sql_store_support/own_tables.h"
#include "core/db/sql_store_support/store_faults.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace zq;

namespace {

const char *kMigrationsFolder = "engine/db/migrations";

// The table classes. Reaching any of them imports the package
// zorq_quorvel.engine.db.models first, which imports every table module, so
// the base's metadata holds all the store's tables.
using engine_store::config_table;
using engine_store::declarative_base_class;
using engine_store::migration_table;
using engine_store::schema_version_table;

// Migration: the record of one migration file
ModuleObject migration_record{engine_store::migrate_module, "Migration"};

// Read from the module at call time, so the folder can be pointed elsewhere.
nb::object migrations_folder(nb::handle /*module*/) {
    return replaceable(engine_store::migrate_module, "_get_sample_data_path",
                       "tests point the migrations folder elsewhere by replacing it")(kMigrationsFolder);
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The first run of decimal digits of a file name, or -1 without one.
bool first_digit_run(const std::string &name, std::string &digits) {
    size_t begin = name.find_first_of("0123456789");
    if (begin == std::string::npos) return false;
    size_t end = name.find_first_not_of("0123456789", begin);
    digits = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    return true;
}

// Runs the statements of one file, separated by ";", in the session's
// current transaction; the caller commits. `migration_path` None reads the
// package's own migrations folder.
void execute_sql_file(nb::handle module, nb::handle session, nb::handle filename, nb::handle migration_path) {
    nb::object folder = migration_path.is_none() ? migrations_folder(module) : imp("pathlib.Path")(migration_path);
    nb::object path = folder.attr("joinpath")(filename);
    nb::object content = with_open(path, "r", [](nb::handle file) { return file.attr("read")(); });
    for (nb::handle piece : content.attr("split")(";")) {
        if (py_len(piece.attr("strip")()) == 0) continue;
        if (sql_store::adds_existing_column(session.attr("connection")(), piece)) continue;
        session.attr("execute")(imp("sqlalchemy.text")(piece));
    }
}

struct FileEntry {
    nb::object name;
    long long version;
    bool webapi;
};

nb::object get_available_migrations(nb::handle module, nb::handle migration_path) {
    std::vector<FileEntry> entries;
    nb::object folder = imp("pathlib.Path")(migration_path);
    for (nb::handle entry : folder.attr("glob")("*.sql")) {
        nb::object name = entry.attr("name");
        std::string text = nb::cast<std::string>(name);
        std::string digits;
        if (!first_digit_run(text, digits))
            raise(module.attr("MigrationVersionError"), "No matching version found for " + text);
        long long version = nb::cast<long long>(imp("builtins.int")(digits));
        entries.push_back(FileEntry{name, version, ends_with(text, ".webapi.sql")});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const FileEntry &left, const FileEntry &right) {
        if (left.version != right.version) return left.version < right.version;
        return !left.webapi && right.webapi;
    });
    nb::object record = migration_record.get();
    nb::list found;
    for (const FileEntry &entry : entries)
        found.append(kw_call(record, {},
                             {{"name", entry.name}, {"version", nb::int_(entry.version)},
                              {"webapi", nb::bool_(entry.webapi)}}));
    return found;
}

nb::object get_applied_migrations(nb::handle session, nb::handle all_migrations, nb::handle is_web) {
    return sql_store::applied_migration_names(session, all_migrations, is_web, schema_version_table.get(),
                                              migration_table.get());
}

// Runs and records (or, on a new database, only records) every eligible
// file that is not applied yet, one commit per file.
void apply_migrations(nb::handle module, nb::handle session, nb::handle migration_path, bool is_new_install) {
    nb::object migrations = get_available_migrations(module, migration_path);
    bool is_web_api = sql_store::web_api_loaded();
    nb::object applied = get_applied_migrations(session, migrations, nb::bool_(is_web_api));
    sql_store::apply_pending_migrations(
        session, migrations, applied, is_web_api, is_new_install, migration_table.get(), module.attr("log"),
        [&](nb::handle name) { execute_sql_file(module, session, name, migration_path); },
        engine_store::store_error_class.get(), engine_store::engine_store_names);
}

void apply_migrations_in_folder(nb::handle module, nb::handle session, nb::handle migration_path) {
    apply_migrations(module, session, migration_path, false);
}

void migrate(nb::handle module, nb::handle engine, nb::handle session_class) {
    nb::object metadata = declarative_base_class.get().attr("metadata");
    // nothing is created or changed in a database holding tables of others
    bool is_new = sql_store::take_own_tables(engine, metadata, migration_table.get(), migrations_folder(module),
                                             engine_store::store_error_class.get(), engine_store::engine_store_names);
    nb::object session = session_class();
    try {
        sql_store::ensure_store_identity(session, config_table.get());
        apply_migrations(module, session, migrations_folder(module), is_new);
    } catch (...) {
        session.attr("close")();
        throw;
    }
    session.attr("close")();
}

void def_records(nb::module_ &m) {
    ClassNs record(m, "Migration");
    migration_record.define(m, record.make_dataclass({{"name", "str"}, {"version", "int"}, {"webapi", "bool"}}, true));
    m.attr("MigrationVersionError") = make_exception(m, "MigrationVersionError", nb::handle(PyExc_ValueError));
    m.attr("log") = logger("zorq_quorvel.engine.db.migrate");
}

void def_steps(nb::module_ &m) {
    m.attr("execute_sql_file") = fn(
        m, "execute_sql_file",
        Sig().a("session").ann(nb::str("Session")).a("filename").ann(nb::str("str")).returns(nb::none()),
        [m](nb::handle session, nb::handle filename) { execute_sql_file(m, session, filename, nb::none()); },
        {"", "", "Execute a SQL file from the db/migrations folder"});
    m.attr("get_available_migrations") = fn(
        m, "get_available_migrations", Sig().a("migration_path").ann(nb::str("Path")).returns(nb::str("list[Migration]")),
        [m](nb::handle path) { return get_available_migrations(m, path); },
        {"", "", "Find a list of migration files ordered by (version, webapi)"});
    m.attr("get_applied_migrations") = fn(
        m, "get_applied_migrations",
        Sig().a("session").ann(nb::str("Session")).a("all_migrations").ann(nb::str("list[Migration]"))
            .a("is_web").ann(nb::str("bool")).returns(nb::str("set[str]")), &get_applied_migrations,
        {"", "", "Which migrations have been applied already?"});
}

void def_entry_points(nb::module_ &m) {
    m.attr("apply_migrations_in_folder") = fn(
        m, "apply_migrations_in_folder",
        Sig().a("session").ann(nb::str("Session")).a("migration_path").ann(nb::str("Path")).returns(nb::none()),
        [m](nb::handle session, nb::handle path) { apply_migrations_in_folder(m, session, path); },
        {"", "", "Apply all migrations missing from folder"});
    engine_store::migrate_function.define(m, fn(
        m, "migrate", Sig().a("engine").ann(nb::str("Engine")).a("SessionClass").ann(nb::str("scoped_session"))
            .returns(nb::none()),
        [m](nb::handle engine, nb::handle session_class) { migrate(m, engine, session_class); },
        {"", "", "Connect to the db and ensure the tables are current"}));
}

}  // namespace

ZQ_MODULE(init_engine_db_migrate, "zorq_quorvel.engine.db.migrate") {
    m.attr("Base") = declarative_base_class.get();
    m.attr("Config") = config_table.get();
    m.attr("SchemaVersion") = schema_version_table.get();
    m.attr("_get_sample_data_path") = sample_data::sample_data_path_function.get();
    def_records(m);
    def_steps(m);
    def_entry_points(m);
}
