// Module zorq_quorvel.core.db.migrate: brings a core-store database up to the
// current schema, once per process, on the first session.
//
// A database holding a table named like one of the store's that the store
// did not make (an application's own `users`, say) is refused before
// anything in it is created or changed: the store knows its tables by the
// record it keeps of them (own_tables.h), not by their names. A store whose
// tables did not exist before this run is a new installation:
// its tables were just created in their current form, so the migration files
// are recorded and not run. Any store that already had tables runs, in order,
// every file it has not recorded. Files are read from the folder given, and
// their statements are split at ";" outside quoted text, dollar-quoted bodies
// and comments. A table that was missing is created in its current form
// before the files run, so a file's "ALTER TABLE t ADD COLUMN c" is skipped
// when t has c already (SQLite knows no ADD COLUMN IF NOT EXISTS). A file
// whose name ends in ".sqlite.sql" runs on SQLite stores only.
//
// The bookkeeping sits below the table modules it reads (the base, the
// identity, migration and legacy schema tables); the tables it creates are
// every table registered on the base, which the package zorq_quorvel.core.db
// imports (through its persistence handlers) before this module runs.
#include "core/db/models/base.h"
#include "core/db/models/config.h"
#include "core/db/models/migration.h"
#include "core/db/models/schemaversion.h"
#include "core/db/models/session.h"
#include "core/utils.h"
#include "host/host.h"
#include "core/db/sql_store_support/migrations.h"
#include "core/db/sql_store_support/own_tables.h"
#include "core/db/sql_store_support/store_faults.h"

#include <cctype>
#include <string>
#include <vector>

using namespace zq;

namespace {

constexpr PackageModule core_migrate_module{"zorq_quorvel.core.db.migrate"};
// Migration: the record of one migration file
ModuleObject migration_record{core_migrate_module, "Migration"};

// ------------------------------------------------------------ statement splitting

// Length of a PostgreSQL dollar-quote tag ("$$", "$body$") starting at `at`, or 0.
size_t dollar_tag_length(const std::string &sql, size_t at) {
    size_t end = at + 1;
    while (end < sql.size() && (std::isalnum((unsigned char)sql[end]) || sql[end] == '_')) ++end;
    if (end < sql.size() && sql[end] == '$') {
        if (end > at + 1 && std::isdigit((unsigned char)sql[at + 1])) return 0;  // a positional parameter
        return end - at + 1;
    }
    return 0;
}

// Index just past the end of a quoted run that opens at `at` with `quote`
// (a doubled quote inside stays in the run).
size_t skip_quoted(const std::string &sql, size_t at, char quote) {
    size_t pos = at + 1;
    while (pos < sql.size()) {
        if (sql[pos] == quote) {
            if (pos + 1 < sql.size() && sql[pos + 1] == quote) {
                pos += 2;
                continue;
            }
            return pos + 1;
        }
        ++pos;
    }
    return pos;
}

struct Piece {
    std::string text;
    bool has_code = false;  // holds something other than white space and comments
};

// The statements of a script, split at ";" outside quotes, dollar quotes and comments.
std::vector<Piece> split_statements(const std::string &sql) {
    std::vector<Piece> pieces;
    Piece current;
    size_t pos = 0;
    auto take = [&](size_t end, bool code) {
        current.text.append(sql, pos, end - pos);
        current.has_code = current.has_code || code;
        pos = end;
    };
    while (pos < sql.size()) {
        char c = sql[pos];
        if (c == ';') {
            pieces.push_back(std::move(current));
            current = Piece();
            ++pos;
        } else if (c == '\'' || c == '"' || c == '`') {
            take(skip_quoted(sql, pos, c), true);
        } else if (c == '-' && pos + 1 < sql.size() && sql[pos + 1] == '-') {
            size_t end = sql.find('\n', pos);
            take(end == std::string::npos ? sql.size() : end, false);
        } else if (c == '/' && pos + 1 < sql.size() && sql[pos + 1] == '*') {
            size_t end = sql.find("*/", pos + 2);
            take(end == std::string::npos ? sql.size() : end + 2, false);
        } else if (c == '$' && dollar_tag_length(sql, pos) > 0) {
            size_t tag_length = dollar_tag_length(sql, pos);
            std::string tag = sql.substr(pos, tag_length);
            size_t close = sql.find(tag, pos + tag_length);
            take(close == std::string::npos ? sql.size() : close + tag_length, true);
        } else {
            take(pos + 1, !std::isspace((unsigned char)c));
        }
    }
    pieces.push_back(std::move(current));
    return pieces;
}

nb::list split_sql(nb::handle text) {
    nb::list statements;
    for (Piece &piece : split_statements(nb::cast<std::string>(text)))
        if (piece.has_code) statements.append(nb::str(piece.text.c_str(), piece.text.size()));
    return statements;
}

// ------------------------------------------------------------ migrations

nb::object default_migration_folder() {
    return replaceable(core_utils::utils_module, "_get_sample_data_path", core_utils::kSampleFolder)("db/migrations");
}

nb::object version_of(nb::handle module, nb::handle name) {
    nb::list numbers = nb::borrow<nb::list>(imp("re.findall")("\\d+", name));
    if (nb::len(numbers) == 0)
        raise(module.attr("MigrationVersionError"), "No matching version found for " + str(name));
    return imp("builtins.int")(numbers[0]);
}

nb::list get_available_migrations(nb::handle module, nb::handle migration_path) {
    nb::object folder = imp("pathlib.Path")(migration_path);
    nb::list names;
    for (nb::handle entry : folder.attr("glob")("*.sql"))
        if (truthy(entry.attr("is_file")())) names.append(entry.attr("name"));
    names.sort();
    nb::list migrations;
    nb::object record = migration_record.get();
    for (nb::handle name : names) {
        nb::object version = version_of(module, name);
        bool webapi = truthy(name.attr("endswith")(".webapi.sql"));
        migrations.append(kw_call(record, {}, {{"name", name}, {"version", version}, {"webapi", nb::bool_(webapi)}}));
    }
    kw_call(migrations.attr("sort"), {}, {{"key", imp("operator.attrgetter")("version", "webapi")}});
    return migrations;
}

nb::set get_applied_migrations(nb::handle session, nb::handle all_migrations, nb::handle is_web) {
    return sql_store::applied_migration_names(session, all_migrations, is_web, store::schema_version_table.get(),
                                              store::migration_table.get());
}

// Whether the file is written for another database than the session's: a
// name ending in ".sqlite.sql" holds SQLite's statements, which only SQLite
// stores run (the others record it as applied).
bool for_another_database(nb::handle session, nb::handle filename) {
    if (!truthy(nb::str(filename).attr("endswith")(".sqlite.sql"))) return false;
    return nb::cast<std::string>(session.attr("get_bind")().attr("dialect").attr("name")) != "sqlite";
}

void execute_sql_file(nb::handle session, nb::handle filename, nb::handle migration_path) {
    if (for_another_database(session, filename)) return;
    nb::object folder = migration_path.is_none() ? default_migration_folder() : imp("pathlib.Path")(migration_path);
    nb::object path = checked(PyNumber_TrueDivide(folder.ptr(), filename.ptr()));
    nb::object text = kw_call(path.attr("read_text"), {}, {{"encoding", nb::str("utf-8")}});
    nb::object connection = session.attr("connection")();
    nb::dict no_parameters;
    no_parameters["no_parameters"] = true;
    for (nb::handle statement : split_sql(text)) {
        if (sql_store::adds_existing_column(connection, statement)) continue;
        kw_call(connection.attr("exec_driver_sql"), {statement}, {{"execution_options", no_parameters}});
    }
}

// Runs and records (or, on a new store, only records) every eligible file
// that is not applied yet, one commit per file. Whether the store is new is
// decided by `migrate` before it creates the tables: a store that holds
// tables but no migration records yet still runs its missing files. The files
// run are read from the folder that was listed.
void apply_migrations(nb::handle module, nb::handle session, nb::handle migration_path, bool is_new_install) {
    nb::list migrations = get_available_migrations(module, migration_path);
    bool is_web_api = sql_store::web_api_loaded();
    nb::set applied = get_applied_migrations(session, migrations, nb::bool_(is_web_api));
    sql_store::apply_pending_migrations(session, migrations, applied, is_web_api, is_new_install,
                                        store::migration_table.get(), module.attr("log"),
                                        [&](nb::handle name) { execute_sql_file(session, name, migration_path); },
                                        store::store_error_class.get(), store::core_store_names);
}

// A caller applying a folder by hand has a store in use: its missing files run.
void apply_migrations_in_folder(nb::handle module, nb::handle session, nb::handle migration_path) {
    apply_migrations(module, session, migration_path, false);
}

void migrate(nb::handle module, nb::handle engine, nb::handle session_class) {
    nb::object metadata = store::declarative_base_class.get().attr("metadata");
    // nothing is created or changed in a database holding tables of others
    bool new_install = sql_store::take_own_tables(engine, metadata, store::migration_table.get(), default_migration_folder(),
                                                  store::store_error_class.get(), store::core_store_names);
    with_block(session_class(), [&](nb::handle session) {
        sql_store::ensure_store_identity(session, store::config_table.get());
        apply_migrations(module, session, default_migration_folder(), new_install);
        return nb::none();
    });
}

// ------------------------------------------------------------ binding

void def_records(nb::module_ &m) {
    migration_record.define(m, make_namedtuple(m, "Migration", {"name", "version", "webapi"}));
    m.attr("MigrationVersionError") =
        make_exception(m, "MigrationVersionError", nb::handle(PyExc_ValueError), "A migration file name holds no version number.");
    m.attr("log") = logger("zorq_quorvel.core.db.migrate");
}

void def_procedure(nb::module_ &m) {
    m.attr("migrate") = fn(m, "migrate", Sig().a("engine").ann("Engine").a("SessionClass"),
                           [m](nb::handle engine, nb::handle session_class) { migrate(m, engine, session_class); },
                           {"", "", "Connect to the db and ensure the tables are current"});
    m.attr("apply_migrations_in_folder") = fn(
        m, "apply_migrations_in_folder",
        Sig().a("session").ann("Session").a("migration_path"),
        [m](nb::handle session, nb::handle path) { apply_migrations_in_folder(m, session, path); },
        {"", "", "Apply all migrations missing from folder"});
    m.attr("get_available_migrations") =
        fn(m, "get_available_migrations", Sig().a("migration_path").returns("List[Migration]"),
           [m](nb::handle path) { return get_available_migrations(m, path); },
           {"", "", "Find a list of migration files ordered by (version, webapi)"});
    m.attr("get_applied_migrations") =
        fn(m, "get_applied_migrations",
           Sig().a("session").ann("Session").a("all_migrations").ann("List[Migration]").at("is_web", "bool").returns("Set[str]"),
           &get_applied_migrations,
           {"", "", "Which migrations have been applied already?"});
    m.attr("execute_sql_file") = fn(
        m, "execute_sql_file", Sig().a("session").ann("Session").at("filename", "str"),
        [](nb::handle session, nb::handle filename) { execute_sql_file(session, filename, nb::none()); },
        {"", "", "Execute a SQL file from the db/migrations folder"});
    m.attr("split_sql_statements") =
        fn(m, "split_sql_statements", Sig().at("text", "str").returns("List[str]"),
           &split_sql,
           {"", "",
            "The statements of a SQL script, split at ';' outside quoted text, dollar-quoted bodies and comments; "
            "pieces holding only white space or comments are left out."});
}

}  // namespace

ZQ_MODULE(init_core_db_migrate, "zorq_quorvel.core.db.migrate") {
    def_records(m);
    def_procedure(m);
}
