// Pieces shared by the core and the engine stores (see sql_store.h).
#include "host/sql_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zq::sql_store {

namespace {

constexpr int kOwnerOnly = 0600;
// Seconds an SQLite connection waits for a lock held by another connection.
constexpr double kBusyTimeoutSeconds = 60.0;

nb::object url_object(nb::handle url) {
    if (nb::isinstance<nb::str>(url)) return imp("sqlalchemy.engine.make_url")(url);
    return nb::borrow(url);
}

bool is_sqlite_url(nb::handle url) { return nb::cast<std::string>(url.attr("get_backend_name")()) == "sqlite"; }

std::string dialect_name(nb::handle session) { return nb::cast<std::string>(session.attr("get_bind")().attr("dialect").attr("name")); }

// The Core table of a table class (or the table itself).
nb::object core_table(nb::handle table) {
    if (nb::hasattr(table, "__table__")) return table.attr("__table__");
    return nb::borrow(table);
}

// Runs `step` with the session's autoflush off, so pending objects of the
// caller are not written by a look-up.
template <class Step>
nb::object without_autoflush(nb::handle session, Step &&step) {
    return with_block(session.attr("no_autoflush"), [&](nb::handle) { return nb::object(step()); });
}

nb::object find_by_key(nb::handle session, nb::handle table, nb::dict key) {
    return without_autoflush(session, [&] {
        return call_kw(session.attr("query")(table).attr("filter_by"), nb::tuple(), key).attr("one_or_none")();
    });
}

// The row whose key columns equal `key` with NULL and the empty text taken
// as one value, as the unique indexes of the nullable keys take them.
nb::object find_by_coalesced_key(nb::handle session, nb::handle table, nb::dict key) {
    return without_autoflush(session, [&] {
        nb::object coalesce = imp("sqlalchemy.func").attr("coalesce");
        nb::object query = session.attr("query")(table);
        for (auto [name, value] : key) {
            nb::object wanted = value.is_none() ? nb::object(nb::str("")) : nb::borrow(value);
            nb::object left = coalesce(table.attr(nb::str(name)), "");
            query = query.attr("filter")(checked(PyObject_RichCompare(left.ptr(), wanted.ptr(), Py_EQ)));
        }
        return query.attr("first")();
    });
}

// The start time of process `pid` in clock ticks since boot (the 22nd field
// of /proc/<pid>/stat), or -1 when it cannot be read.
long long process_start_ticks(long long pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat_file) return -1;
    std::string line;
    std::getline(stat_file, line);
    size_t name_end = line.rfind(')');  // the command name may hold spaces and parentheses
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    for (int position = 3; position <= 22; ++position) {
        if (!(fields >> field)) return -1;
        if (position == 22) {
            try {
                return std::stoll(field);
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

bool process_runs(long long pid) {
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // it exists but belongs to another user
}

}  // namespace

nb::dict process_origin() {
    nb::dict origin;
    long long pid = static_cast<long long>(getpid());
    origin["host"] = imp("socket.gethostname")();
    origin["pid"] = nb::int_(pid);
    origin["process_start"] = nb::int_(process_start_ticks(pid));
    return origin;
}

bool origin_process_gone(nb::handle origin) {
    if (!nb::isinstance<nb::dict>(origin)) return false;
    nb::dict fields = nb::borrow<nb::dict>(origin);
    if (!fields.contains("host") || !fields.contains("pid")) return false;
    nb::object host = getitem(fields, nb::str("host"));
    if (!py_eq(host, imp("socket.gethostname")())) return false;
    nb::object pid_value = getitem(fields, nb::str("pid"));
    if (!nb::isinstance<nb::int_>(pid_value)) return false;
    long long pid = nb::cast<long long>(pid_value);
    if (!process_runs(pid)) return true;
    nb::object recorded_start = fields.contains("process_start") ? getitem(fields, nb::str("process_start")) : nb::object(nb::none());
    if (!nb::isinstance<nb::int_>(recorded_start)) return false;
    long long started = nb::cast<long long>(recorded_start);
    long long now_started = process_start_ticks(pid);
    // the id was taken by a later process
    return started >= 0 && now_started >= 0 && started != now_started;
}

nb::object sqlite_database_file(nb::handle url) {
    nb::object parsed = url_object(url);
    if (!is_sqlite_url(parsed)) return nb::none();
    nb::object database = parsed.attr("database");
    if (database.is_none()) return nb::none();
    std::string path = nb::cast<std::string>(database);
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return nb::none();
    return database;
}

void create_owner_only(nb::handle path) {
    nb::object os = imp("os");
    if (truthy(os.attr("path").attr("exists")(path))) return;
    nb::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
    if (!truthy(os.attr("path").attr("isdir")(folder))) return;
    nb::object flags = nb::int_(nb::cast<long>(os.attr("O_CREAT")) | nb::cast<long>(os.attr("O_RDWR")));
    nb::object descriptor = os.attr("open")(path, flags, nb::int_(kOwnerOnly));
    os.attr("close")(descriptor);
}

namespace {

// Whether the folder holding `path` is on a file system mounted read-only.
bool on_read_only_mount(nb::handle path) {
    std::string folder = nb::cast<std::string>(imp("os.path.dirname")(imp("os.path.abspath")(path)));
    struct statvfs details {};
    if (statvfs(folder.c_str(), &details) != 0) return false;
    return (details.f_flag & ST_RDONLY) != 0;
}

nb::object connect_file_uri(nb::handle path, const char *options) {
    nb::object location = nb::str("file:") + imp("urllib.parse.quote")(imp("os.path.abspath")(path)) + nb::str(options);
    return kw_call(imp("sqlite3.connect"), {location},
                   {{"uri", nb::bool_(true)}, {"check_same_thread", nb::bool_(false)}, {"timeout", nb::float_(kBusyTimeoutSeconds)}});
}

// A connection to a database file on a read-only mount, opened read-only.
// A file in write-ahead-log mode whose log files are not there cannot be
// opened so (SQLite cannot make them on that mount); with no log file no
// process is writing it, so it is opened as an immutable file.
nb::object connect_read_only_mount(nb::handle path) {
    nb::object connection = connect_file_uri(path, "?mode=ro");
    try {
        connection.attr("execute")("SELECT count(*) FROM sqlite_master").attr("fetchall")();
        return connection;
    } catch (nb::python_error &error) {
        connection.attr("close")();
        nb::object log_file = nb::str(path) + nb::str("-wal");
        if (!error.matches(imp("sqlite3.OperationalError")) || truthy(imp("os.path.exists")(log_file))) throw;
    }
    return connect_file_uri(path, "?immutable=1");
}

}  // namespace

nb::dict engine_options(nb::handle url, nb::handle json_serializer) {
    nb::dict options;
    options["json_serializer"] = json_serializer;
    // a connection is tested as it leaves the pool: one that a server
    // restart broke is replaced instead of failing the caller's statement
    options["pool_pre_ping"] = true;
    nb::object parsed = url_object(url);
    if (is_sqlite_url(parsed)) {
        nb::dict connect_args;
        connect_args["check_same_thread"] = false;
        connect_args["timeout"] = kBusyTimeoutSeconds;
        options["connect_args"] = connect_args;
        nb::object file = sqlite_database_file(parsed);
        if (!file.is_none() && truthy(imp("os.path.exists")(file)) && on_read_only_mount(file))
            options["creator"] = fn(nb::handle(), "connect_read_only_file", Sig(),
                                    [file]() { return connect_read_only_mount(file); });
    }
    return options;
}

void prepare_sqlite_connection(nb::handle dbapi_connection, nb::handle url) {
    if (sqlite_database_file(url).is_none()) return;
    nb::object cursor = dbapi_connection.attr("cursor")();
    try {
        cursor.attr("execute")("PRAGMA journal_mode=WAL");
        cursor.attr("fetchall")();
    } catch (...) {
        cursor.attr("close")();
        throw;
    }
    cursor.attr("close")();
}

namespace {

// Whether an OSError says that a file could not be written for want of
// permission or because the file system is read-only.
bool cannot_write_folder(nb::python_error &error) {
    nb::object number = nb::getattr(error.value(), "errno", nb::none());
    if (!nb::isinstance<nb::int_>(number)) return false;
    int code = nb::cast<int>(number);
    return code == EROFS || code == EACCES || code == EPERM;
}

}  // namespace

void with_migration_lock(nb::handle engine, long long lock_key, const std::function<void()> &step) {
    nb::object url = engine.attr("url");
    nb::object file = sqlite_database_file(url);
    if (!file.is_none()) {
        nb::object os = imp("os");
        nb::object lock_path = nb::str(file) + nb::str(".lock");
        nb::object flags = nb::int_(nb::cast<long>(os.attr("O_CREAT")) | nb::cast<long>(os.attr("O_RDWR")));
        nb::object descriptor;
        try {
            descriptor = os.attr("open")(lock_path, flags, nb::int_(kOwnerOnly));
        } catch (nb::python_error &error) {
            // a store on a read-only mount or in a folder the process may not
            // write: nothing can write the file there either, so the set-up,
            // which only reads a current store, runs without the lock
            if (!error.matches(PyExc_OSError) || !cannot_write_folder(error)) throw;
            step();
            return;
        }
        try {
            imp("fcntl.flock")(descriptor, imp("fcntl.LOCK_EX"));
            step();
        } catch (...) {
            os.attr("close")(descriptor);  // closing releases the lock
            throw;
        }
        os.attr("close")(descriptor);
        return;
    }
    if (nb::cast<std::string>(url.attr("get_backend_name")()) != "postgresql") {
        step();
        return;
    }
    nb::dict parameters;
    parameters["key"] = nb::int_(lock_key);
    nb::object connection = engine.attr("connect")();
    auto release = [&] {
        connection.attr("execute")(imp("sqlalchemy.text")("SELECT pg_advisory_unlock(:key)"), parameters);
        connection.attr("commit")();
    };
    try {
        connection.attr("execute")(imp("sqlalchemy.text")("SELECT pg_advisory_lock(:key)"), parameters);
        connection.attr("commit")();
        step();
        release();
    } catch (...) {
        try {
            release();
        } catch (nb::python_error &) {
            // closing the connection ends the lock as well
        }
        connection.attr("close")();
        throw;
    }
    connection.attr("close")();
}

void insert_if_absent(nb::handle session, nb::handle table, nb::dict values) {
    nb::object target = core_table(table);
    std::string dialect = dialect_name(session);
    if (dialect == "sqlite" || dialect == "postgresql") {
        const char *insert_name = dialect == "sqlite" ? "sqlalchemy.dialects.sqlite.insert" : "sqlalchemy.dialects.postgresql.insert";
        nb::object statement = call_kw(imp(insert_name)(target).attr("values"), nb::tuple(), values);
        session.attr("execute")(statement.attr("on_conflict_do_nothing")());
        return;
    }
    nb::object savepoint = session.attr("begin_nested")();
    try {
        session.attr("execute")(call_kw(imp("sqlalchemy.insert")(target).attr("values"), nb::tuple(), values));
        savepoint.attr("commit")();
    } catch (nb::python_error &error) {
        if (!error.matches(imp("sqlalchemy.exc.IntegrityError"))) throw;
        savepoint.attr("rollback")();
    }
}

nb::object get_or_insert(nb::handle session, nb::handle table, nb::dict key) {
    nb::object found = find_by_key(session, table, key);
    if (!found.is_none()) return found;
    insert_if_absent(session, table, key);
    found = find_by_key(session, table, key);
    if (found.is_none()) found = find_by_coalesced_key(session, table, key);
    if (found.is_none())
        raise(nb::handle(PyExc_RuntimeError), "The " + zq::str(core_table(table).attr("name")) + " record " + zq::repr(key) +
                                                  " could neither be stored nor found.");
    return found;
}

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
    if (row.is_none()) {
        // another process may add the key at the same moment: the insert
        // then does nothing and the value is written over the winner's
        nb::dict values;
        values["key"] = key;
        values["value"] = value;
        insert_if_absent(session, cls, values);
        row = session.attr("get")(cls, key);
    }
    if (!row.is_none()) nb::setattr(row, "value", value);
    session.attr("commit")();
}

std::string config_text(nb::handle row) {
    return "<ZORQ:Config " + str(row.attr("key")) + "=" + str(row.attr("value")) + ">";
}

// ------------------------------------------------------------ faults

namespace {

// The quick check reads every page of the file: it runs on files up to
// this size (a fraction of a second), larger files get the bounded checks.
constexpr long long kQuickCheckBytes = 64LL << 20;
// How often a header that does not fit the file is read again.
constexpr int kHeaderRereads = 3;

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return text;
}

bool has(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// The driver's message without the statement, on one line.
std::string driver_message(nb::handle error) {
    std::string text = zq::str(error);
    size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && std::isspace((unsigned char)text.back())) text.pop_back();
    return text;
}

bool reports_damage(const std::string &message) {
    std::string text = lowered(message);
    return has(text, "malformed") || has(text, "file is not a database") || has(text, "disk image");
}

std::string setting_note(const StoreNames &names) {
    return std::string("the setting ") + names.setting + " chooses it (without it, a file in the user data folder)";
}

std::string store_sentence(const StoreNames &names, const std::string &label) {
    return " The store is " + label + "; " + setting_note(names) + ".";
}

std::string recovery_advice(const std::string &file) {
    return "Restore the file from a backup, or save what is still readable with the sqlite3 program (sqlite3 '" + file +
           "' .recover | sqlite3 '" + file + ".recovered'), move the damaged file aside and put the recovered one in "
           "its place; moving it aside alone starts a new, empty store.";
}

// What went wrong, in the store's words, from the driver's message.
std::string fault_reason(const std::string &message, bool disconnect, nb::handle url) {
    std::string text = lowered(message);
    nb::object file = sqlite_database_file(url);
    if (reports_damage(message)) {
        std::string name = file.is_none() ? std::string("database") : "file " + zq::str(file);
        return "the " + name + " is damaged, and nothing more is written into it in this process. " +
               recovery_advice(file.is_none() ? std::string("FILE") : zq::str(file));
    }
    if (has(text, "database or disk is full") || has(text, "no space left") || has(text, "disk full") ||
        has(text, "could not extend file"))
        return "the disk holding it is full. Nothing of this write was stored; the next call works once space is freed";
    if (has(text, "readonly database") || has(text, "read-only") || has(text, "read only"))
        return "it is read-only (a read-only file or file system). Nothing was written; reading it still works";
    if (has(text, "connection refused"))
        return "the server refused the connection (is it running, and listening at that address and port?)";
    if (has(text, "does not exist") && has(text, "database")) return "the database it names does not exist on the server";
    if (has(text, "authentication failed") || has(text, "password"))
        return "the server refused the user name or password";
    if (has(text, "could not translate host name") || has(text, "name or service not known"))
        return "the server's host name is not known";
    if (disconnect || has(text, "server closed the connection") || has(text, "terminating connection") ||
        has(text, "connection already closed") || has(text, "could not receive data") || has(text, "ssl syscall"))
        return "the connection to the server was lost. The failed transaction is rolled back; the next call "
               "reconnects as soon as the server is back";
    if (has(text, "unable to open database file")) {
        if (!file.is_none()) {
            nb::object folder = imp("os.path.dirname")(imp("os.path.abspath")(file));
            if (!truthy(imp("os.path.isdir")(folder))) return "the folder " + zq::str(folder) + " does not exist";
            return "the database file " + zq::str(file) + " cannot be opened (are the file and its folder readable "
                   "and writable?)";
        }
        return "the database file cannot be opened";
    }
    if (has(text, "database is locked")) return "another connection held the store locked for longer than a minute";
    return "the database reported an error";
}

// "read" for a statement that only reads, "write" for any other statement
// or a commit, "connect" when no connection was made.
const char *fault_action(nb::handle context, nb::handle url) {
    if (context.attr("connection").is_none()) return sqlite_database_file(url).is_none() ? "connect" : "open its file";
    nb::object statement = context.attr("statement");
    if (statement.is_none()) return "write";
    std::string text = lowered(zq::str(statement));
    size_t start = text.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos) return "write";
    for (const char *reader : {"select", "pragma", "with", "explain"})
        if (text.compare(start, std::strlen(reader), reader) == 0) return "read";
    return "write";
}

std::string fault_message(const StoreNames &names, nb::handle url, const char *action, const std::string &reason,
                          const std::string &driver) {
    std::string text = std::string("The ") + names.title + " could not " + action + ": " + reason +
                       (!reason.empty() && reason.back() == '.' ? "" : ".") + store_sentence(names, store_label(url));
    if (!driver.empty()) text += " (The database said: " + driver + ")";
    return text;
}

nb::object store_error(nb::handle error_class, const StoreNames &names, nb::handle url, const std::string &message,
                       nb::handle original, bool invalidated) {
    return kw_call(error_class, {nb::str(message.c_str(), message.size())},
                   {{"store", nb::str(store_label(url).c_str())},
                    {"setting", nb::str(names.setting)},
                    {"orig", original},
                    {"connection_invalidated", nb::bool_(invalidated)}});
}

// Raises `error` with `cause` as its cause and context.
[[noreturn]] void raise_with_cause(nb::handle error, nb::handle cause) {
    if (cause.is_valid() && !cause.is_none()) {
        PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(error.ptr(), nb::borrow(cause).release().ptr());
    }
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

// What a store engine's listeners share: whether a statement found its file
// damaged, after which nothing more is written into it.
struct EngineWatch {
    bool damaged = false;
};

// The engines (by address) a statement of which failed on this thread since
// the thread's session was last brought back into use.
thread_local std::set<std::uintptr_t> engines_failed_on_thread;

std::uintptr_t engine_key(nb::handle engine) { return reinterpret_cast<std::uintptr_t>(engine.ptr()); }

bool only_reads(nb::handle statement) {
    std::string text = lowered(zq::str(statement));
    size_t start = text.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos) return true;
    for (const char *reader : {"select", "with", "explain"})
        if (text.compare(start, std::strlen(reader), reader) == 0) return true;
    return false;
}

void on_store_error(const StoreNames &names, nb::handle error_class, const std::shared_ptr<EngineWatch> &watch,
                    std::uintptr_t key, nb::handle context) {
    if (truthy(context.attr("is_pre_ping"))) return;  // the pool replaces the connection itself
    nb::object wrapped = context.attr("sqlalchemy_exception");
    if (wrapped.is_none() || zq::isinstance(wrapped, error_class)) return;  // not the driver's error
    nb::object original = context.attr("original_exception");
    bool disconnect = truthy(context.attr("is_disconnect"));
    std::string driver = driver_message(original);
    bool damage = reports_damage(driver);
    bool fault = disconnect || damage || zq::isinstance(wrapped, imp("sqlalchemy.exc.OperationalError"));
    if (!fault) return;  // a constraint or a statement of the caller's: SQLAlchemy's own error goes on
    engines_failed_on_thread.insert(key);
    if (damage) watch->damaged = true;
    nb::object engine = context.attr("engine");
    nb::object url = engine.is_none() ? nb::object(nb::str("")) : engine.attr("url");
    std::string message = fault_message(names, url, fault_action(context, url), fault_reason(driver, disconnect, url), driver);
    raise_with_cause(store_error(error_class, names, url, message, original, disconnect), original);
}

void refuse_writes_when_damaged(const StoreNames &names, nb::handle error_class,
                                const std::shared_ptr<EngineWatch> &watch, nb::handle connection, nb::handle statement) {
    if (!watch->damaged || only_reads(statement)) return;
    nb::object url = connection.attr("engine").attr("url");
    nb::object file = sqlite_database_file(url);
    std::string name = file.is_none() ? std::string("FILE") : zq::str(file);
    std::string message = std::string("The ") + names.title + " writes nothing more into " + name +
                          ": a statement of this process found the file damaged. " + recovery_advice(name) +
                          store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
}

// The 100-byte header of an SQLite file, or fewer bytes when it is shorter.
std::string read_header(const std::string &path, long long &file_size) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::string();
    file.seekg(0, std::ios::end);
    file_size = (long long)file.tellg();
    file.seekg(0, std::ios::beg);
    std::string header(100, '\0');
    file.read(&header[0], 100);
    header.resize((size_t)file.gcount());
    return header;
}

std::uint32_t big_endian(const std::string &bytes, size_t at, size_t width) {
    std::uint32_t value = 0;
    for (size_t position = 0; position < width; ++position) value = (value << 8) | (unsigned char)bytes[at + position];
    return value;
}

// What is wrong with the header of a file of `file_size` bytes, or "".
std::string header_fault(const std::string &header, long long file_size) {
    static const char kMagic[] = "SQLite format 3";
    if (header.size() < 100 || header.compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0)
        return "it does not begin with an SQLite database header";
    std::uint32_t page_size = big_endian(header, 16, 2);
    if (page_size == 1) page_size = 65536;
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
        return "its header gives an impossible page size";
    std::uint32_t change_counter = big_endian(header, 24, 4), valid_for = big_endian(header, 92, 4);
    std::uint32_t page_count = big_endian(header, 28, 4);
    if (change_counter != valid_for || page_count == 0) return "";  // the header's page count is not kept current
    if ((long long)page_count * page_size > file_size)
        return "it is shorter than its header says (" + std::to_string(file_size) + " bytes of " +
               std::to_string((long long)page_count * page_size) + "): it was cut off";
    std::uint32_t free_trunk = big_endian(header, 32, 4), free_count = big_endian(header, 36, 4);
    if (free_trunk > page_count || free_count > page_count) return "its list of free pages points outside the file";
    return "";
}

// Reads the schema and the first and last row of every table: the pages a
// store touches first, at a cost that does not grow with the file.
std::string bounded_read_fault(nb::handle connection) {
    nb::object tables = connection.attr("execute")(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'").attr("fetchall")();
    for (nb::handle row : tables) {
        std::string name = zq::str(getitem(row, 0));
        std::string quoted = "\"";
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        connection.attr("execute")(nb::str(("SELECT * FROM " + quoted + " LIMIT 1").c_str())).attr("fetchall")();
        try {
            connection.attr("execute")(nb::str(("SELECT * FROM " + quoted + " ORDER BY rowid DESC LIMIT 1").c_str()))
                .attr("fetchall")();
        } catch (nb::python_error &error) {
            if (reports_damage(driver_message(error.value()))) throw;  // a table without row ids otherwise
        }
    }
    return "";
}

std::string file_content_fault(nb::handle path, long long file_size) {
    nb::object connection;
    try {
        connection = on_read_only_mount(path)
                         ? connect_read_only_mount(path)
                         : kw_call(imp("sqlite3.connect"),
                                   {nb::str("file:") + imp("urllib.parse.quote")(imp("os.path.abspath")(path)) + nb::str("?mode=ro")},
                                   {{"uri", nb::bool_(true)}, {"timeout", nb::float_(kBusyTimeoutSeconds)}});
    } catch (nb::python_error &) {
        return "";  // not readable here: opening the store says why
    }
    std::string fault;
    try {
        if (file_size <= kQuickCheckBytes) {
            nb::object findings = connection.attr("execute")("PRAGMA quick_check(5)").attr("fetchall")();
            std::string first = nb::len(findings) ? zq::str(getitem(getitem(findings, 0), 0)) : std::string("ok");
            if (first != "ok") fault = "the check found: " + first;
        } else {
            fault = bounded_read_fault(connection);
        }
    } catch (nb::python_error &error) {
        std::string message = driver_message(error.value());
        if (reports_damage(message)) fault = "reading it gives \"" + message + "\"";
        else if (!error.matches(imp("sqlite3.Error"))) {
            connection.attr("close")();
            throw;
        }
    }
    connection.attr("close")();
    return fault;
}

}  // namespace

nb::object make_store_error_class(nb::handle module) {
    ClassNs ns(module, "StoreError",
               "A fault of the store: it could not be reached, read or written. The message says what failed, which "
               "store and which setting chooses it; `store` is the store's URL with its password hidden, `setting` "
               "that setting, `orig` the driver's error where there was one.");
    ns.method("__init__",
              Sig().self().a("message").a("store", nb::none()).a("setting", nb::none()).a("orig", nb::none())
                  .a("connection_invalidated", nb::bool_(false)),
              [](nb::handle self, nb::handle message, nb::handle store, nb::handle setting, nb::handle orig,
                 nb::handle invalidated) {
                  imp("builtins.Exception").attr("__init__")(self, message);
                  nb::setattr(self, "store", store);
                  nb::setattr(self, "setting", setting);
                  nb::setattr(self, "orig", orig);
                  nb::setattr(self, "connection_invalidated", nb::bool_(truthy(invalidated)));
                  nb::setattr(self, "statement", nb::none());
                  nb::setattr(self, "params", nb::none());
                  nb::setattr(self, "hide_parameters", nb::bool_(true));
                  nb::setattr(self, "detail", nb::list());
                  nb::setattr(self, "ismulti", nb::none());
              });
    ns.method("__str__", Sig().self(), [](nb::handle self) { return nb::str(getitem(self.attr("args"), 0)); });
    ns.method("__reduce__", Sig().self(), [](nb::handle self) {
        return nb::make_tuple(nb::handle((PyObject *)Py_TYPE(self.ptr())),
                              nb::make_tuple(getitem(self.attr("args"), 0), self.attr("store"), self.attr("setting"),
                                             nb::none(), self.attr("connection_invalidated")));
    });
    return ns.make(imp("sqlalchemy.exc.OperationalError"));
}

std::string store_label(nb::handle url) {
    try {
        return zq::str(kw_call(url_object(url).attr("render_as_string"), {}, {{"hide_password", nb::bool_(true)}}));
    } catch (nb::python_error &) {
        // not a URL: shown up to the first "@", as a password may stand before it
        std::string text = zq::str(url);
        size_t at = text.rfind('@');
        if (at != std::string::npos) text = "***" + text.substr(at);
        return zq::repr(nb::str(text.c_str()));
    }
}

void watch_store_faults(nb::handle engine, nb::handle error_class, const StoreNames &names) {
    auto watch = std::make_shared<EngineWatch>();
    std::uintptr_t key = engine_key(engine);
    nb::object error_type = nb::borrow(error_class);
    nb::object on_error = fn(nb::handle(), "on_store_error", Sig().a("context"),
                             [names, error_type, watch, key](nb::handle context) {
                                 on_store_error(names, error_type, watch, key, context);
                             });
    nb::object before_execute =
        fn(nb::handle(), "refuse_writes_when_damaged",
           Sig().a("connection").a("cursor").a("statement").a("parameters").a("context").a("executemany"),
           [names, error_type, watch](nb::handle connection, nb::handle, nb::handle statement, nb::handle, nb::handle,
                                      nb::handle) { refuse_writes_when_damaged(names, error_type, watch, connection, statement); });
    imp("sqlalchemy.event.listen")(engine, "handle_error", on_error);
    imp("sqlalchemy.event.listen")(engine, "before_cursor_execute", before_execute);
}

void roll_back_quietly(nb::handle session) {
    try {
        session.attr("rollback")();
        return;
    } catch (nb::python_error &) {
        // the session could not even roll back: closing it gives its
        // connection back and the session starts afresh
    }
    try {
        session.attr("close")();
    } catch (nb::python_error &) {
        // nothing more can be done with it; the caller's own error is reported
    }
}

void recover_session(nb::handle session, nb::handle engine) {
    bool statement_failed = engines_failed_on_thread.erase(engine_key(engine)) > 0;
    nb::object transaction = session.attr("get_transaction")();
    if (transaction.is_none()) return;
    if (!statement_failed && truthy(transaction.attr("is_active"))) return;
    roll_back_quietly(session);
}

void raise_opening_fault(nb::handle error_class, const StoreNames &names, nb::handle url, nb::python_error &error) {
    if (error.matches(error_class)) throw;
    std::string reason;
    nb::object value = nb::borrow(error.value());
    if (error.matches(imp("sqlalchemy.exc.ArgumentError")) && !error.matches(imp("sqlalchemy.exc.NoSuchModuleError"))) {
        reason = "its URL is not a database URL (for example sqlite:////path/to/store.db or "
                 "postgresql+psycopg2://user@host:5432/database)";
    } else if (error.matches(imp("sqlalchemy.exc.NoSuchModuleError"))) {
        reason = "SQLAlchemy knows no database of the kind its URL names";
    } else if (error.matches(PyExc_ImportError)) {
        nb::object module_name = nb::getattr(value, "name", nb::none());
        reason = "the database driver " + (module_name.is_none() ? std::string("its URL names") : zq::str(module_name)) +
                 " is not installed (install it, or name an installed driver in the URL)";
    } else if (error.matches(PyExc_FileNotFoundError)) {
        nb::object missing = nb::getattr(value, "filename", nb::none());
        reason = missing.is_none() ? std::string("a file or folder it needs does not exist")
                                   : "the folder " + zq::str(imp("os.path.dirname")(missing)) + " does not exist";
    } else if (error.matches(PyExc_OSError)) {
        nb::object path = nb::getattr(value, "filename", nb::none());
        nb::object why = nb::getattr(value, "strerror", nb::none());
        reason = (path.is_none() ? std::string("a file it needs") : zq::str(path)) + " cannot be used (" +
                 (why.is_none() ? driver_message(value) : zq::str(why)) + ")";
    } else {
        throw;
    }
    std::string message = std::string("The ") + names.title + " could not be opened: " + reason + "." +
                          store_sentence(names, store_label(url)) + " (" + driver_message(value) + ")";
    raise_with_cause(store_error(error_class, names, url, message, value, false), value);
}

void check_sqlite_file(nb::handle error_class, const StoreNames &names, nb::handle url) {
    nb::object file = sqlite_database_file(url);
    if (file.is_none()) return;
    std::string path = zq::str(file);
    long long file_size = 0;
    std::string header = read_header(path, file_size);
    if (file_size <= 0) return;  // missing or empty: the store makes it
    std::string fault = header_fault(header, file_size);
    // another process copying its log into the file writes the first page
    // before the pages that lengthen the file: a header ahead of the size
    // that lasts is damage, one that passes was that copy
    for (int attempt = 0; attempt < kHeaderRereads && !fault.empty(); ++attempt) {
        imp("time.sleep")(0.05);
        header = read_header(path, file_size);
        fault = header_fault(header, file_size);
    }
    if (fault.empty()) fault = file_content_fault(file, file_size);
    if (fault.empty()) return;
    std::string message = std::string("The ") + names.title + " refuses to open the database file " + path +
                          ": it is damaged (" + fault + "). Nothing was read from it or written into it. " +
                          recovery_advice(path) + store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
}

}  // namespace zq::sql_store
