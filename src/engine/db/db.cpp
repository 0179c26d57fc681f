// Module zorq_quorvel.engine.db.db: the connection of the engine to its
// local database.
//
// The URL is fixed at import: `ZORQ_DSN` when it is set and not empty, else
// the SQLite file in the per-user data directory. The engine is built on the
// first session request, which also migrates the database once per process.
// That first set-up runs under a process lock (concurrent first requests
// build one engine and migrate once) and, for an SQLite file, under an
// exclusive lock on a sibling lock file, so several processes opening one
// new file never race on its tables, identity or migration rows (on
// PostgreSQL an advisory lock does the same). SQLite connections wait for a
// busy database instead of failing, a database file runs in write-ahead-log
// mode, and a database
// file that the store creates is readable by its owner only: it holds the
// telemetry token.
//
// Faults reach callers as StoreError in the store's words (what failed,
// which store, which setting chooses it); a session that a failed statement
// left unable to go on is rolled back when the thread next asks for it, and
// an existing SQLite file is checked before its first use in the process.
//
// Module state (`_dsn`, `_engine`, `_scoped_session`, `__migrated`) is read
// from the module object at call time, so tests and users may replace it.
#include "engine/db/db.h"
#include "engine/db/migrate.h"
#include "engine/db/serializer.h"
#include "host/host.h"
#include "core/db/sql_store_support/sql_store.h"
#include "core/db/sql_store_support/store_faults.h"

using namespace zq;

namespace {

// The advisory lock number under which PostgreSQL stores migrate.
constexpr long long kMigrationLockKey = 0x7a71656e67LL;  // "zqeng"

// The parsed URL, or None for a URL of another database engine's form.
nb::object parsed_url(nb::handle dsn) { return imp("sqlalchemy.engine.make_url")(dsn); }

bool is_sqlite(nb::handle url) { return nb::cast<std::string>(url.attr("get_backend_name")()) == "sqlite"; }

nb::object generate_shortuuid() { return imp("shortuuid.uuid")(); }

void on_connect(nb::handle module, bool sqlite, nb::handle url, nb::handle dbapi_connection) {
    if (!sqlite) return;
    dbapi_connection.attr("create_function")("shortuuid", 0, module.attr("_generate_shortuuid"));
    sql_store::prepare_sqlite_connection(dbapi_connection, url);
}

const sql_store::StoreNames &kStoreNames = engine_store::engine_store_names;

// Why the migration step is read from the module at each first session.
constexpr const char *kReplacedMigration = "tests replace the migration step the first session runs";

nb::object get_engine(nb::handle module) {
    nb::object current = module.attr("_engine");
    if (!current.is_none() && truthy(current)) return current;
    nb::object dsn = module.attr("_dsn");
    nb::object error_class = module.attr("StoreError");
    nb::object url, engine;
    bool sqlite = false;
    try {
        // the URL's text goes through the same checks as the core store's
        // (an unencoded "@" in its password, a port that is no number)
        nb::dict options = sql_store::engine_options(dsn, module.attr("json_serializer"));
        url = parsed_url(dsn);
        sqlite = is_sqlite(url);
        // a damaged file is refused before anything is read from it or written into it
        sql_store::check_sqlite_file(error_class, kStoreNames, url);
        nb::object file = sql_store::sqlite_database_file(url);
        if (!file.is_none()) sql_store::create_owner_only(file);
        engine = call_kw(imp("sqlalchemy.create_engine"), nb::make_tuple(dsn), options);
    } catch (nb::python_error &error) {
        sql_store::raise_opening_fault(error_class, kStoreNames, dsn, error);
    }
    sql_store::watch_store_faults(engine, error_class, kStoreNames);
    module.attr("_engine") = engine;
    nb::object listener = fn(module, "on_connect", Sig().a("dbapi_connection").a("_connection_record"),
                             [module = nb::borrow(module), sqlite, url](nb::handle connection, nb::handle) {
                                 on_connect(module, sqlite, url, connection);
                             });
    imp("sqlalchemy.event.listen")(engine, "connect", listener);
    return engine;
}

// Runs `step` holding the module's set-up lock.
template <class Step>
auto with_setup_lock(nb::handle module, Step &&step) {
    nb::object lock = module.attr("_setup_lock");
    lock.attr("acquire")();
    try {
        auto result = step();
        lock.attr("release")();
        return result;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

nb::object get_scoped_session(nb::handle module) {
    return with_setup_lock(module, [&]() -> nb::object {
        nb::object current = module.attr("_scoped_session");
        if (!current.is_none()) return current;
        nb::object factory = kw_call(imp("sqlalchemy.orm.sessionmaker"), {}, {{"bind", get_engine(module)}});
        nb::object registry = imp("sqlalchemy.orm.scoped_session")(factory);
        module.attr("_scoped_session") = registry;
        return registry;
    });
}

// Migrates while no other process migrates the same store: under an
// exclusive lock on "<database file>.lock" for an SQLite file, under an
// advisory lock on PostgreSQL.
void migrate_locked(nb::handle module) {
    nb::object engine = module.attr("_engine");
    try {
        sql_store::with_migration_lock(engine, kMigrationLockKey,
                                       [&] { replaceable(engine_store::db_module, "migrate", kReplacedMigration)(engine, module.attr("_scoped_session")); });
    } catch (nb::python_error &error) {
        // the set-up's own session must not stay half-way for the next call
        nb::object registry = module.attr("_scoped_session");
        if (truthy(registry.attr("registry").attr("has")())) sql_store::roll_back_quietly(registry());
        sql_store::raise_opening_fault(module.attr("StoreError"), kStoreNames, module.attr("_dsn"), error);
    }
}

// The calling thread's session, brought back into use when a fault of the
// store left it unable to go on.
nb::object recovered_session(nb::handle module) {
    nb::object session = get_scoped_session(module)();
    nb::object engine = module.attr("_engine");
    if (!engine.is_none()) sql_store::recover_session(session, engine);
    return session;
}

nb::object get_session(nb::handle module) {
    if (!module.attr("_scoped_session").is_none() && truthy(module.attr("__migrated")))
        return recovered_session(module);
    with_setup_lock(module, [&]() -> bool {
        if (module.attr("_scoped_session").is_none()) module.attr("_scoped_session") = get_scoped_session(module);
        if (!truthy(module.attr("__migrated"))) {
            if (module.attr("_engine").is_none()) raise_value_error("Unable to find engine");
            migrate_locked(module);
            module.attr("__migrated") = true;
        }
        return true;
    });
    return recovered_session(module);
}

void close_session(nb::handle module) { get_session(module).attr("close")(); }

// USER_DATA_DIR, SQLITE_DB_PATH and _dsn; the data directory is created when
// the environment names no database.
void def_location(nb::module_ &m) {
    nb::object os = imp("os");
    nb::object data_dir = kw_call(imp("platformdirs.user_data_dir"), {},
                                  {{"appname", nb::str("zorq_quorvel")}, {"appauthor", nb::str("zorq")}});
    m.attr("USER_DATA_DIR") = data_dir;
    nb::object named = os.attr("environ").attr("get")("ZORQ_DSN", "");
    bool environment_names_database = py_len(named) > 0;
    if (!environment_names_database && !truthy(os.attr("path").attr("exists")(data_dir)))
        kw_call(os.attr("makedirs"), {data_dir}, {{"exist_ok", nb::bool_(true)}});
    nb::object db_path = os.attr("path").attr("join")(data_dir, "zorq_quorvel_engine.db");
    m.attr("SQLITE_DB_PATH") = db_path;
    m.attr("_dsn") = environment_names_database ? named : nb::object(nb::str("sqlite:///") + nb::str(db_path));
}

void def_state(nb::module_ &m) {
    m.attr("_engine") = nb::none();
    m.attr("_scoped_session") = nb::none();
    m.attr("__migrated") = false;
    m.attr("_setup_lock") = imp("threading.RLock")();
    nb::dict annotations;
    annotations["_engine"] = "Engine | None";
    annotations["_scoped_session"] = "scoped_session | None";
    m.attr("__annotations__") = annotations;
}

void def_imports(nb::module_ &m) {
    m.attr("create_engine") = imp("sqlalchemy.create_engine");
    m.attr("Session") = imp("sqlalchemy.orm.Session");
    m.attr("scoped_session") = imp("sqlalchemy.orm.scoped_session");
    m.attr("sessionmaker") = imp("sqlalchemy.orm.sessionmaker");
    m.attr("uuid") = imp("shortuuid.uuid");
    m.attr("migrate") = engine_store::migrate_function.get();
    m.attr("json_serializer") = engine_json::json_serializer_function.get();
}

void def_functions(nb::module_ &m) {
    engine_store::store_error_class.define(m, sql_store::make_store_error_class(m));
    m.attr("_generate_shortuuid") = fn(m, "_generate_shortuuid", Sig().returns("str"), &generate_shortuuid,
                                       {"", "", "Generates a short uuid string"});
    m.attr("get_dsn") = fn(m, "get_dsn", Sig().returns("str"), [m]() { return m.attr("_dsn"); },
                           {"", "", "Get the datasource name"});
    m.attr("get_engine") = fn(m, "get_engine", Sig().returns(nb::str("Engine")), [m]() { return get_engine(m); });
    m.attr("get_scoped_session") = fn(m, "get_scoped_session", Sig().returns(nb::str("scoped_session")),
                                      [m]() { return get_scoped_session(m); });
    m.attr("get_session") = fn(m, "get_session", Sig().returns(nb::str("Session")), [m]() { return get_session(m); },
                               {"", "", "Get a valid db session\n\n"
                                        "No connection is created until one is needed, which gives tests a chance\n"
                                        "to change the database first."});
    m.attr("close_session") = fn(m, "close_session", Sig().returns(nb::none()), [m]() { close_session(m); });
}

}  // namespace

namespace zq::engine_store {

nb::object get_session() { return ::get_session(db_module.get()); }

}  // namespace zq::engine_store

ZQ_MODULE(init_engine_db_db, "zorq_quorvel.engine.db.db") {
    def_imports(m);
    def_location(m);
    def_state(m);
    def_functions(m);
}
