// Module zorq_quorvel.core.db.models.session: the one way into the core
// store. The database URL is fixed when the module loads (ZORQ_QUORVEL_DSN,
// else a SQLite file in the per-user data folder); the engine and the
// thread-scoped session registry are made on first use, and the first session
// of the process brings the schema up to date.
//
// Module-level state (_dsn, _engine, _Session, __migrated) is read from the
// module object at call time, so it can be replaced before first use. First
// use is serialised by one lock: concurrent first calls from several threads
// create one engine and one registry and migrate once; the migration itself
// runs under a lock that other processes respect too (a lock file beside an
// SQLite database, an advisory lock on PostgreSQL).
//
// An SQLite database file is created owner-only (it holds the users table),
// runs in write-ahead-log mode, and its connections wait up to a minute for
// another writer instead of failing with "database is locked".
//
// Faults reach callers as StoreError in the store's words (what failed,
// which store, which setting chooses it). A session that a failed statement
// left unable to go on is rolled back when the thread next asks for it, so
// the call after a fault works; an existing SQLite file is checked before
// its first use in the process, and one found damaged is refused.
#include "core/db/models/session.h"
#include "core/db/sql_store_support/store_faults.h"
#include "core/db/models/declare_support.h"
#include "core/db/serializer.h"

using namespace zq;
using namespace zq::store;

namespace {

constexpr const char *kAppName = "zorq_quorvel";
constexpr const char *kAppAuthor = "io.zorq";
constexpr const char *kDatabaseFile = "zorq_quorvel_core.db";
constexpr const char *kDsnVariable = "ZORQ_QUORVEL_DSN";
constexpr PackageModule migrate_module{"zorq_quorvel.core.db.migrate"};

// Holds the module's first-use lock for the life of a scope.
struct FirstUseLock : HeldLock {
    explicit FirstUseLock(nb::handle module) : HeldLock(module.attr("_lock"), "releasing the store's first-use lock") {}
};

bool starts_with(nb::handle text, const char *prefix) { return truthy(text.attr("startswith")(prefix)); }

nb::object generate_shortuuid() { return imp("shortuuid.uuid")(); }

// The advisory lock number under which PostgreSQL stores migrate.
constexpr long long kMigrationLockKey = 0x7a71636f7265LL;  // "zqcore"

// Each new SQLite connection gets the SQL function shortuuid() and, for a
// database file, write-ahead logging.
void on_connect(nb::handle module, nb::handle dbapi_connection) {
    nb::object dsn = module.attr("_dsn");
    if (!starts_with(dsn, "sqlite://")) return;
    dbapi_connection.attr("create_function")("shortuuid", 0, module.attr("_generate_shortuuid"));
    sql_store::prepare_sqlite_connection(dbapi_connection, dsn);
}

const sql_store::StoreNames &kStoreNames = core_store_names;

nb::object get_engine(nb::handle module) {
    nb::object existing = module.attr("_engine");
    if (!existing.is_none()) return existing;
    FirstUseLock held(module);
    existing = module.attr("_engine");
    if (!existing.is_none()) return existing;
    nb::object dsn = module.attr("_dsn");
    nb::object error_class = module.attr("StoreError");
    nb::object engine;
    try {
        // a damaged file is refused before anything is read from it or written into it
        sql_store::check_sqlite_file(error_class, kStoreNames, dsn);
        nb::object serializer = store_json::json_serializer_function.get();
        nb::dict options = sql_store::engine_options(dsn, serializer);
        nb::object file = sql_store::sqlite_database_file(dsn);
        if (!file.is_none()) sql_store::create_owner_only(file);
        engine = call_kw(imp("sqlalchemy.create_engine"), nb::make_tuple(dsn), options);
    } catch (nb::python_error &error) {
        sql_store::raise_opening_fault(error_class, kStoreNames, dsn, error);
    }
    imp("sqlalchemy.event.listen")(engine, "connect", module.attr("_on_connect"));
    sql_store::watch_store_faults(engine, error_class, kStoreNames);
    module.attr("_engine") = engine;
    return engine;
}

// The registry, its calling thread's session brought back into use when a
// fault of the store left it unable to go on.
nb::object recovered(nb::handle module, nb::object registry) {
    if (truthy(registry.attr("registry").attr("has")())) {
        nb::object engine = module.attr("_engine");
        if (!engine.is_none()) sql_store::recover_session(registry(), engine);
    }
    return registry;
}

nb::object get_session_factory(nb::handle module) {
    nb::object existing = module.attr("_Session");
    if (!existing.is_none()) return existing;
    nb::object engine = get_engine(module);
    FirstUseLock held(module);
    existing = module.attr("_Session");
    if (!existing.is_none()) return existing;
    nb::object maker = kw_call(imp("sqlalchemy.orm.sessionmaker"), {}, {{"bind", engine}});
    nb::object registry = imp("sqlalchemy.orm.scoped_session")(maker);
    module.attr("_Session") = registry;
    return registry;
}

// The registry; the first successful call of the process migrates the store.
nb::object get_session(nb::handle module) {
    nb::object registry = get_session_factory(module);
    if (truthy(module.attr("__migrated"))) return recovered(module, registry);
    FirstUseLock held(module);
    if (truthy(module.attr("__migrated"))) return recovered(module, registry);
    nb::object migrate = replaceable(migrate_module, "migrate", "tests replace the migration step the first session runs");
    nb::object engine = module.attr("_engine");
    try {
        sql_store::with_migration_lock(engine, kMigrationLockKey, [&] { migrate(engine, registry); });
    } catch (nb::python_error &error) {
        // the set-up's own session must not stay half-way for the next call
        if (truthy(registry.attr("registry").attr("has")())) sql_store::roll_back_quietly(registry());
        sql_store::raise_opening_fault(module.attr("StoreError"), kStoreNames, module.attr("_dsn"), error);
    }
    module.attr("__migrated") = true;
    return recovered(module, registry);
}

void close_session(nb::handle module) { get_session(module).attr("close")(); }

// The module-level values: data folder, database path and URL.
void def_locations(nb::module_ &m) {
    nb::object user_data_dir = kw_call(imp("platformdirs.user_data_dir"), {},
                                       {{"appname", nb::str(kAppName)}, {"appauthor", nb::str(kAppAuthor)}});
    m.attr("USER_DATA_DIR") = user_data_dir;
    nb::object environ = imp("os.environ");
    nb::object configured = environ.attr("get")(kDsnVariable);
    bool has_url = !configured.is_none() && truthy(configured);
    if (!has_url && !truthy(imp("os.path.exists")(user_data_dir)))
        kw_call(imp("os.makedirs"), {user_data_dir}, {{"exist_ok", nb::bool_(true)}});
    nb::object database_path = imp("os.path.join")(user_data_dir, kDatabaseFile);
    m.attr("SQLITE_DB_PATH") = database_path;
    if (configured.is_none())
        m.attr("_dsn") = nb::str("sqlite:///") + nb::str(database_path);
    else
        m.attr("_dsn") = configured;
    m.attr("_engine") = nb::none();
    m.attr("_Session") = nb::none();
    m.attr("__migrated") = false;
    m.attr("_lock") = imp("threading.RLock")();
}

void def_functions(nb::module_ &m) {
    store_error_class.define(m, sql_store::make_store_error_class(m));
    m.attr("_generate_shortuuid") =
        fn(m, "_generate_shortuuid", Sig(), &generate_shortuuid, {"", "", "Generates a short uuid string"});
    m.attr("_on_connect") = fn(m, "on_connect", Sig().a("dbapi_connection").a("_connection_record"),
                               [m](nb::handle dbapi_connection, nb::handle) { on_connect(m, dbapi_connection); });
    m.attr("get_dsn") = fn(m, "get_dsn", Sig().returns("str"), [m]() { return m.attr("_dsn"); },
                           {"", "", "Get the datasource name"});
    m.attr("get_engine") = fn(m, "get_engine", Sig(), [m]() { return get_engine(m); });
    m.attr("get_session_factory") = fn(m, "get_session_factory", Sig(), [m]() { return get_session_factory(m); });
    m.attr("get_session") = fn(m, "get_session", Sig(), [m]() { return get_session(m); });
    m.attr("close_session") = fn(m, "close_session", Sig(), [m]() { close_session(m); });
}

}  // namespace

namespace zq::store {

nb::object get_session() { return ::get_session(session_module.get()); }
nb::object get_engine() { return ::get_engine(session_module.get()); }

}  // namespace zq::store

ZQ_MODULE(init_core_db_models_session, "zorq_quorvel.core.db.models.session") {
    def_locations(m);
    def_functions(m);
}
