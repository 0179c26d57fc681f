// Pieces shared by the core and the engine stores (see sql_store.h).
#include "host/sql_store.h"
#include "host/secret_text.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>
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

void mask_when_set(nb::handle table, std::initializer_list<const char *> column_names) {
    nb::object listener = fn(nb::handle(), "hide_passwords", Sig().a("target").a("value").a("oldvalue").a("initiator"),
                             [](nb::handle, nb::handle value, nb::handle, nb::handle) { return secret_text::masked_value(value); });
    for (const char *name : column_names)
        kw_call(imp("sqlalchemy.event.listen"), {table.attr(name), nb::str("set"), listener}, {{"retval", nb::bool_(true)}});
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

namespace {

// The longest bounds the drivers take: libpq reads its connect time-out as
// an int of seconds, and the server's statement_timeout is an int of
// milliseconds. A value past them would fail every connect (or, converted
// to an integer, be undefined), so it is refused as the setting's fault.
constexpr double kLongestConnectSeconds = 2147483647.0;
constexpr double kLongestStatementSeconds = 2147483.647;

// A number of seconds from the environment variable `setting`, at most
// `longest`.
double seconds_setting(const char *setting, double fallback, bool zero_allowed, double longest) {
    nb::object value = imp("os.environ").attr("get")(setting, "");
    std::string text = zq::str(value);
    if (text.find_first_not_of(" \t") == std::string::npos) return fallback;
    double seconds = -1;
    try {
        seconds = nb::cast<double>(imp("builtins.float")(value));
    } catch (nb::python_error &) {
        seconds = -1;
    }
    if (!std::isfinite(seconds) || seconds < 0 || (seconds == 0 && !zero_allowed) || seconds > longest) {
        std::ostringstream range;
        range.precision(12);
        range << longest;
        raise_value_error(std::string(setting) + " must be a " +
                          (zero_allowed ? "number of seconds from 0 (no bound) to " : "positive number of seconds up to ") +
                          range.str() + " (the longest the database drivers take), not " + zq::repr(value) + ".");
    }
    return seconds;
}

// The text of the URL (text or object) with its password in it.
std::string url_text(nb::handle url) {
    if (nb::isinstance<nb::str>(url)) return zq::str(url);
    try {
        return zq::str(kw_call(url.attr("render_as_string"), {}, {{"hide_password", nb::bool_(false)}}));
    } catch (nb::python_error &) {
        return zq::str(url);
    }
}

// Refuses a URL that SQLAlchemy would read its host from the password of:
// one whose user information holds an unencoded "@".
void refuse_unencoded_at(nb::handle url) {
    if (!nb::isinstance<nb::str>(url)) return;
    std::string text = zq::str(url);
    size_t marker = text.find("://");
    if (marker == std::string::npos) return;
    size_t end = text.find_first_of("/?#", marker + 3);
    std::string authority = text.substr(marker + 3, end == std::string::npos ? std::string::npos : end - marker - 3);
    if (std::count(authority.begin(), authority.end(), '@') > 1)
        raise(imp("sqlalchemy.exc.ArgumentError"),
              "the URL holds more than one \"@\" before its host: write an \"@\" of the user name or password as %40");
}

// The URL parsed; a port that is no number is refused in the store's words.
nb::object parsed_store_url(nb::handle url) {
    try {
        return url_object(url);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        raise(imp("sqlalchemy.exc.ArgumentError"), "the port of the URL is not a number");
    }
}

// Bounds of a PostgreSQL connection: the connect time-out and, through the
// server's own setting, the statement time-out. libpq's drivers take both;
// pg8000 takes a socket time-out that bounds the connect and each reply.
void bound_server_time(nb::handle parsed, nb::dict connect_args) {
    if (nb::cast<std::string>(parsed.attr("get_backend_name")()) != "postgresql") return;
    std::string driver = nb::cast<std::string>(parsed.attr("get_driver_name")());
    nb::object query = parsed.attr("query");
    double connect_seconds = connect_timeout_seconds();
    double statement_seconds = statement_timeout_seconds();
    if (driver == "pg8000") {
        connect_args["timeout"] = nb::float_(connect_seconds);
        return;
    }
    if (driver != "psycopg2" && driver != "psycopg" && driver != "psycopg2cffi") return;
    // libpq takes whole seconds and waits at least two
    if (!py_contains(query, nb::str("connect_timeout")))
        connect_args["connect_timeout"] = nb::int_((long long)std::max(2.0, std::ceil(connect_seconds)));
    if (statement_seconds > 0) {
        std::string options = "-c statement_timeout=" + std::to_string((long long)std::ceil(statement_seconds * 1000)) + "ms";
        // options of the URL's own come later and win
        if (py_contains(query, nb::str("options"))) options += " " + zq::str(getitem(query, nb::str("options")));
        connect_args["options"] = nb::str(options.c_str(), options.size());
    }
}

// libpq's shortest connect time-out: it waits at least two seconds.
constexpr double kShortestLibpqWait = 2.0;

// The parts of a libpq list parameter ("h1,h2"; a single value serves
// every host), `count` of them, or none when the list has another length.
std::vector<nb::object> listed_values(nb::handle value, size_t count) {
    std::vector<nb::object> values;
    if (value.is_none()) return values;
    if (!nb::isinstance<nb::str>(value)) {
        values.assign(count, nb::borrow(value));
        return values;
    }
    nb::list parts = nb::borrow<nb::list>(value.attr("split")(","));
    if (nb::len(parts) == 1) {
        values.assign(count, nb::borrow(value));
    } else if (nb::len(parts) == count) {
        for (nb::handle part : parts) values.push_back(nb::borrow(part));
    }
    return values;
}

// For a URL naming several hosts, a connect function that keeps the connect
// time-out for the whole connect: libpq's own time-out holds for each host,
// so three hosts that accept and never answer would take three time-outs.
// The hosts are tried in order, each with its share of the time left (at
// least libpq's two seconds), and the next is not tried once too little is
// left. None for a URL of one host, of another driver, or one that gives
// its own time-out.
nb::object whole_connect_within_bound(nb::handle parsed, nb::dict connect_args) {
    if (!connect_args.contains("connect_timeout")) return nb::none();
    nb::object dialect = parsed.attr("get_dialect")()();
    nb::object arguments = dialect.attr("create_connect_args")(parsed);
    nb::object positional = nb::tuple(getitem(arguments, 0));
    nb::dict parameters = nb::borrow<nb::dict>(imp("builtins.dict")(getitem(arguments, 1)));
    if (!parameters.contains("host") || !nb::isinstance<nb::str>(parameters["host"])) return nb::none();
    nb::list hosts = nb::borrow<nb::list>(nb::object(parameters["host"]).attr("split")(","));
    size_t host_count = nb::len(hosts);
    if (host_count < 2) return nb::none();
    for (auto [key, value] : connect_args) parameters[key] = value;
    std::vector<nb::object> ports = listed_values(parameters.contains("port") ? nb::object(parameters["port"]) : nb::object(nb::none()), host_count);
    std::vector<nb::object> addresses =
        listed_values(parameters.contains("hostaddr") ? nb::object(parameters["hostaddr"]) : nb::object(nb::none()), host_count);
    nb::object connect = dialect.attr("import_dbapi")().attr("connect");
    nb::object driver_error = dialect.attr("import_dbapi")().attr("Error");
    double bound = connect_timeout_seconds();
    return fn(nb::handle(), "connect_within_bound", Sig(),
              [connect, driver_error, positional, parameters, hosts, ports, addresses, bound]() -> nb::object {
                  auto started = std::chrono::steady_clock::now();
                  size_t host_count = nb::len(hosts);
                  std::optional<nb::python_error> last_failure;
                  for (size_t at = 0; at < host_count; ++at) {
                      double left = bound - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                      double wait = std::max(kShortestLibpqWait, std::floor(left / double(host_count - at)));
                      if (at > 0 && wait > std::ceil(left)) break;  // no time left for another host
                      nb::dict one_host = nb::borrow<nb::dict>(parameters.attr("copy")());
                      one_host["host"] = hosts[at];
                      if (!ports.empty()) one_host["port"] = ports[at];
                      if (!addresses.empty()) one_host["hostaddr"] = addresses[at];
                      one_host["connect_timeout"] = nb::int_((long long)wait);
                      try {
                          return call_kw(connect, positional, one_host);
                      } catch (nb::python_error &error) {
                          if (!error.matches(driver_error)) throw;
                          last_failure.emplace(std::move(error));
                      }
                  }
                  last_failure->restore();
                  throw nb::python_error();
              });
}

}  // namespace

double connect_timeout_seconds() {
    return seconds_setting(kConnectTimeoutSetting, kDefaultConnectTimeout, false, kLongestConnectSeconds);
}

double statement_timeout_seconds() {
    return seconds_setting(kStatementTimeoutSetting, kDefaultStatementTimeout, true, kLongestStatementSeconds);
}

nb::dict engine_options(nb::handle url, nb::handle json_serializer) {
    secret_text::remember_passwords_of(url_text(url));
    refuse_unencoded_at(url);
    nb::dict options;
    options["json_serializer"] = json_serializer;
    // a connection is tested as it leaves the pool: one that a server
    // restart broke is replaced instead of failing the caller's statement
    options["pool_pre_ping"] = true;
    nb::object parsed = parsed_store_url(url);
    if (!is_sqlite_url(parsed)) {
        nb::dict connect_args;
        bound_server_time(parsed, connect_args);
        if (connect_args.size()) options["connect_args"] = connect_args;
        // a URL of several hosts connects through watch_store_faults' listener,
        // after the check that holds off a server that did not answer
    } else {
        nb::dict connect_args;
        connect_args["check_same_thread"] = false;
        connect_args["timeout"] = kBusyTimeoutSeconds;
        options["connect_args"] = connect_args;
        nb::object file = sqlite_database_file(parsed);
        // each new connection looks at the mount again: once it is
        // mounted read-write, the store is written without a restart
        if (!file.is_none() && truthy(imp("os.path.exists")(file)) && on_read_only_mount(file))
            options["creator"] = fn(nb::handle(), "connect_read_only_file", Sig(), [file]() {
                if (on_read_only_mount(file)) return connect_read_only_mount(file);
                return kw_call(imp("sqlite3.connect"), {file},
                               {{"check_same_thread", nb::bool_(false)}, {"timeout", nb::float_(kBusyTimeoutSeconds)}});
            });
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

// Raises `error_class` for the statement of migration file `file_name` that
// failed with `error` (the file is rolled back already): the file, the store
// and the database's reason, never the statement.
[[noreturn]] void raise_migration_fault(nb::handle error_class, const StoreNames &names, nb::handle session,
                                        nb::handle file_name, nb::python_error &error);

}  // namespace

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

// The quick check reads every page of the file (about 1.5 ms per MiB from
// the page cache): it runs in full while it takes no longer than this many
// seconds, the setting kCheckSecondsSetting changes it (0: never), and a
// file it cannot finish in that time gets the bounded checks instead.
constexpr double kCheckSeconds = 2.0;
constexpr const char *kCheckSecondsSetting = "ZORQ_STORE_CHECK_SECONDS";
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

// `text` as one word of a POSIX shell command, whatever it holds.
std::string shell_word(const std::string &text) {
    return zq::str(imp("shlex.quote")(nb::str(text.c_str(), text.size())));
}

std::string recovery_advice(const std::string &file) {
    // the paths are quoted for the shell, so the command can be pasted as it
    // stands whatever quotes, spaces or dollar signs the path holds
    return "Restore the file from a backup, or save what is still readable with the sqlite3 program (sqlite3 " +
           shell_word(file) + " .recover | sqlite3 " + shell_word(file + ".recovered") +
           "), move the damaged file aside and put the recovered one in its place; moving it aside alone starts a "
           "new, empty store.";
}

bool reports_read_only(const std::string &message) {
    std::string text = lowered(message);
    return has(text, "readonly database") || has(text, "read-only") || has(text, "read only");
}

// Whether this process may open `path` for writing (its permissions as they
// bind this process, a read-only mount). Nothing is written.
bool may_write(const std::string &path) {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return errno != EACCES && errno != EPERM && errno != EROFS;
    ::close(descriptor);
    return true;
}

// Why an SQLite store file refuses writes, naming the file that does and
// what to do about it. SQLite keeps beside the database file its write-ahead
// log (-wal) and that log's index (-shm), made with the database file's
// permissions: a process that opens a read-only database file makes them
// read-only too, and they then keep refusing writes after the database file
// is writable again.
std::string read_only_reason(const std::string &file) {
    const std::string tail = ". Nothing was written; reading it still works, and the next write tries again";
    if (on_read_only_mount(nb::str(file.c_str())))
        return "it is read-only: the file system holding " + file + " is mounted read-only" + tail + " (it works once the file "
               "system is mounted read-write)";
    if (!may_write(file))
        return "it is read-only: this process may not write the database file " + file + tail +
               " (it works once the file is writable, for example after chmod u+w " + shell_word(file) + ")";
    std::vector<std::string> refusing;
    for (const char *suffix : {"-wal", "-shm"}) {
        std::string companion = file + suffix;
        if (::access(companion.c_str(), F_OK) == 0 && !may_write(companion)) refusing.push_back(companion);
    }
    if (!refusing.empty()) {
        std::string names, words;
        for (const std::string &name : refusing) {
            names += (names.empty() ? "" : " and ") + name;
            words += " " + shell_word(name);
        }
        return "it is read-only: this process may not write " + names +
               ", which SQLite keeps beside the database file (the -wal file is its write-ahead log, the -shm file "
               "that log's index) and made read-only when a process opened the database file while it was "
               "read-only" + tail + " (it works once they are writable: chmod u+w" + words +
               "; a -shm file may also be removed while no process has the store open, never a -wal file, which "
               "may hold stored rows)";
    }
    std::string folder = zq::str(imp("os.path.dirname")(imp("os.path.abspath")(nb::str(file.c_str()))));
    if (::access((file + "-wal").c_str(), F_OK) != 0 && ::access(folder.c_str(), W_OK | X_OK) != 0)
        return "it is read-only: this process may not make files in the folder " + folder +
               " (SQLite makes the -wal and -shm files beside the database file, to read it as well). Nothing was "
               "written, and the next call tries again (it works once the folder is writable)";
    return "it is read-only (a read-only file or file system)" + tail;
}

// "10 s", "2.5 s": the time bound `read_bound` reads now.
std::string seconds_text(double (*read_bound)()) {
    std::ostringstream text;
    try {
        text << read_bound() << " s";
    } catch (nb::python_error &) {
        text << "its setting";  // changed since the store connected, and malformed now
    }
    return text.str();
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
    if (reports_read_only(message)) {
        if (!file.is_none()) return read_only_reason(zq::str(file));
        return "it is read-only (a read-only file or file system). Nothing was written; reading it still works";
    }
    if (has(text, "connection refused"))
        return "the server refused the connection (is it running, and listening at that address and port?)";
    if (has(text, "does not exist") && has(text, "database")) return "the database it names does not exist on the server";
    if (has(text, "authentication failed") || has(text, "password"))
        return "the server refused the user name or password";
    if (has(text, "could not translate host name") || has(text, "name or service not known"))
        return "the server's host name is not known";
    if (has(text, "timeout expired") || has(text, "timed out"))
        return "the server did not answer within the connect time-out of " + seconds_text(connect_timeout_seconds) +
               " (the setting " + kConnectTimeoutSetting + "). Check that its address and port are those of a database server that runs";
    if (has(text, "statement timeout"))
        return "a statement of the store ran longer than the statement time-out of " +
               seconds_text(statement_timeout_seconds) + " (the setting " + kStatementTimeoutSetting +
               ") and the server cancelled it. Nothing of this transaction was stored";
    if (has(text, "shutting down"))
        return "the database server is shutting down. The failed transaction is rolled back; the next call "
               "reconnects as soon as the server is back";
    if (has(text, "is starting up")) return "the database server is still starting up; the next call works once it is ready";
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
    if (!driver.empty()) text += " (The database said: " + secret_text::mask(driver) + ")";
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

// Raises `error` with `cause` as its cause and context; no password of the
// cause's chain shows in a traceback.
[[noreturn]] void raise_with_cause(nb::handle error, nb::handle cause) {
    if (cause.is_valid() && !cause.is_none()) {
        secret_text::mask_exception_chain(cause);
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
    bool refused_read_only = false;  // a connection was closed on a read-only refusal
    // when a connect last ended at the connect time-out without an answer
    // (the clock's epoch: never), and that fault in the store's words
    std::chrono::steady_clock::time_point unanswered_connect_at{};
    std::string unanswered_reason;
};

bool reports_connect_timeout(const std::string &message) {
    std::string text = lowered(message);
    return has(text, "timeout expired") || has(text, "timed out");
}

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
    // a connection that found the store read-only goes on finding it so
    // (SQLite keeps what it found when it opened the file and its -shm): it
    // is closed, and the next statement opens a new one that sees the store
    // as it is then
    nb::object engine = context.attr("engine");
    nb::object url = engine.is_none() ? nb::object(nb::str("")) : engine.attr("url");
    bool read_only = !engine.is_none() && !sqlite_database_file(url).is_none() && reports_read_only(driver);
    if (read_only) {
        context.attr("is_disconnect") = nb::bool_(true);
        watch->refused_read_only = true;
    }
    const char *action = fault_action(context, url);
    std::string reason = fault_reason(driver, disconnect, url);
    if (std::strcmp(action, "connect") == 0 && reports_connect_timeout(driver)) {
        // the next connects fail at once for a while instead of waiting as long again
        watch->unanswered_connect_at = std::chrono::steady_clock::now();
        watch->unanswered_reason = reason;
    }
    std::string message = fault_message(names, url, action, reason, driver);
    raise_with_cause(store_error(error_class, names, url, message, original, disconnect || read_only), original);
}

// The database files (absolute paths) whose check at open did not end
// within its time: nothing is written into them before the whole file is
// checked. Touched with the GIL held; never freed.
std::set<std::string> &files_checked_in_part() {
    static auto *files = new std::set<std::string>();
    return *files;
}

std::string absolute_path(nb::handle file) { return zq::str(imp("os.path.abspath")(file)); }

// Whether a statement may write into the file: anything but a query, an
// EXPLAIN or a PRAGMA that sets nothing (the dialect reads the schema so).
bool may_write_file(nb::handle statement) {
    std::string text = lowered(zq::str(statement));
    size_t start = text.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos) return false;
    for (const char *reader : {"select", "explain"})
        if (text.compare(start, std::strlen(reader), reader) == 0) return false;
    if (text.compare(start, 6, "pragma") == 0) return text.find('=') != std::string::npos;
    return true;
}

std::string file_content_fault(nb::handle path, const StoreNames &names, double seconds, bool &checked_whole);

// Before the first write into a file whose check at open did not end in
// time: the check of the whole file, with no time bound. A damaged file
// takes no write, then or later in the process.
void check_before_first_write(const StoreNames &names, nb::handle error_class, const std::shared_ptr<EngineWatch> &watch,
                              nb::handle url) {
    if (files_checked_in_part().empty()) return;
    nb::object file = sqlite_database_file(url);
    if (file.is_none()) return;
    std::string path = absolute_path(file);
    if (!files_checked_in_part().count(path)) return;
    bool checked_whole = false;
    std::string fault = file_content_fault(file, names, std::numeric_limits<double>::infinity(), checked_whole);
    files_checked_in_part().erase(path);
    if (fault.empty()) return;
    watch->damaged = true;
    std::string message = std::string("The ") + names.title + " writes nothing into " + zq::str(file) +
                          ": it is damaged (" + fault + "), as the check of the whole file found before the first "
                          "write (the check when the process opened it did not end within its time). Nothing was "
                          "written into it. " + recovery_advice(zq::str(file)) + store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
}

void refuse_writes_when_damaged(const StoreNames &names, nb::handle error_class,
                                const std::shared_ptr<EngineWatch> &watch, nb::handle connection, nb::handle statement) {
    if (!watch->damaged && may_write_file(statement)) check_before_first_write(names, error_class, watch, connection.attr("engine").attr("url"));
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
// `has_log`: a write-ahead log beside the file holds pages. A checkpoint
// that a full disk or a kill stopped can leave the header's page count
// ahead of the file, the missing pages still in the log (SQLite reads them
// from there and copies them at the next checkpoint): the file is then only
// shorter than its header, not cut off, and the check of its content says
// whether anything is missing.
std::string header_fault(const std::string &header, long long file_size, bool has_log) {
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
    if ((long long)page_count * page_size > file_size && !has_log)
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

// Seconds the full check may take, from the setting or its default.
double check_seconds(nb::handle error_class, const StoreNames &names, nb::handle url) {
    nb::object value = imp("os.environ").attr("get")(kCheckSecondsSetting);
    if (value.is_none() || py_len(value.attr("strip")()) == 0) return kCheckSeconds;
    double seconds = -1;
    try {
        seconds = nb::cast<double>(imp("builtins.float")(value));
    } catch (nb::python_error &) {
        seconds = -1;
    }
    if (!(seconds >= 0) || std::isinf(seconds)) {
        std::string message = std::string("The ") + names.title + " could not be opened: the setting " +
                              kCheckSecondsSetting + " is " + zq::repr(value) +
                              ", not a number of seconds of 0 or more (how long the check of an SQLite file may take "
                              "when a process first opens it; 0 checks only its header, schema and first and last "
                              "rows)." + store_sentence(names, store_label(url));
        raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
    }
    return seconds;
}

// The quick check of the whole file if it ends within `seconds`: its first
// finding ("ok" for none), or "" when the time ran out first. SQLite's
// integrity check is one step of its program that calls no progress handler
// while it reads the pages (a file read from a slow disk takes seconds in
// it), so a timer interrupts the connection at the deadline instead.
std::string timed_quick_check(nb::handle connection, double seconds) {
    if (seconds <= 0) return "";
    auto findings_of = [&] {
        nb::object findings = connection.attr("execute")("PRAGMA quick_check(5)").attr("fetchall")();
        return nb::len(findings) ? zq::str(getitem(getitem(findings, 0), 0)) : std::string("ok");
    };
    if (std::isinf(seconds)) return findings_of();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    nb::object owned = nb::borrow(connection);
    // on the timer's thread: a check that ended meanwhile may have closed it
    nb::object interrupt = fn(nb::handle(), "interrupt_check", Sig(), [owned]() {
        try {
            owned.attr("interrupt")();
        } catch (nb::python_error &) {
            // closed already: nothing is left to interrupt
        }
    });
    nb::object timer = imp("threading.Timer")(nb::float_(seconds), interrupt);
    timer.attr("daemon") = true;
    timer.attr("start")();
    std::string first;
    try {
        first = findings_of();
    } catch (nb::python_error &) {
        timer.attr("cancel")();
        if (std::chrono::steady_clock::now() >= deadline) return "";
        throw;
    }
    timer.attr("cancel")();
    return first;
}

// The damage the checks find in the file at `path`, or "". The bounded
// checks come first (they cost little, read cold or not); the quick check of
// the whole file then runs in what is left of `seconds`, so the whole check
// stays within it. `checked_whole`: whether the quick check ended.
std::string file_content_fault(nb::handle path, const StoreNames &names, double seconds, bool &checked_whole) {
    checked_whole = false;
    auto started = std::chrono::steady_clock::now();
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
        fault = bounded_read_fault(connection);
        double left = seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string first = fault.empty() && seconds > 0 ? timed_quick_check(connection, std::max(left, 1e-9)) : std::string();
        checked_whole = !first.empty();
        if (first.empty() && fault.empty() && seconds > 0)
            imp("logging.getLogger")("zorq_quorvel.store").attr("info")(
                "The %s's check of %s did not end within %s s (the setting %s): its header, schema and first "
                "and last rows were checked, and the whole file is checked before the first write into it",
                names.title, path, nb::float_(seconds), kCheckSecondsSetting);
        if (!first.empty() && first != "ok") fault = "the check found: " + first;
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
    std::string text = url_text(url);
    secret_text::remember_passwords_of(text);
    std::string masked = secret_text::mask(text);
    try {
        url_object(url);
        return masked;
    } catch (nb::python_error &) {
        // not a URL (a keyword DSN, say): quoted
        return zq::repr(nb::str(masked.c_str(), masked.size()));
    }
}

// Before a new connection after a read-only refusal: the closed connection
// lives on inside SQLite while a statement of it does (the refused call's
// traceback holds its cursor in a reference cycle until the cycle collector
// runs), and while it lives, every connection of this process to the file
// shares the read-only -shm it opened. Collecting now ends it, so the new
// connection opens the -shm as it is now.
void release_refused_connection(const std::shared_ptr<EngineWatch> &watch) {
    if (!watch->refused_read_only) return;
    watch->refused_read_only = false;
    imp("gc.collect")();
}

// Before a connect: while a server that let the last connect run into the
// connect time-out is held off, the connect fails at once, in the store's
// words (a request, a scan or a telemetry event waits one time-out at most,
// not one more for each store call it makes). Once the hold is over, the
// next connect tries the server again.
void refuse_unanswered_server(const StoreNames &names, nb::handle error_class, const std::shared_ptr<EngineWatch> &watch,
                              nb::handle url) {
    if (watch->unanswered_connect_at == std::chrono::steady_clock::time_point{}) return;
    double since =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - watch->unanswered_connect_at).count();
    if (since >= kUnansweredConnectHoldSeconds) return;
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << "The " << names.title << " could not connect: " << watch->unanswered_reason
         << ". That connect ended " << since << " s ago; the store tries the server again "
         << kUnansweredConnectHoldSeconds << " s after it, and until then each connect fails at once."
         << store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, text.str(), nb::none(), false), nb::none());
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
    nb::object before_connect = fn(nb::handle(), "release_refused_connection",
                                   Sig().a("dialect").a("connection_record").a("cargs").a("cparams"),
                                   [names, error_type, watch, url = nb::object(engine.attr("url"))](
                                       nb::handle, nb::handle, nb::handle, nb::handle) {
                                       refuse_unanswered_server(names, error_type, watch, url);
                                       release_refused_connection(watch);
                                       return nb::none();  // the dialect connects as it would
                                   });
    imp("sqlalchemy.event.listen")(engine, "handle_error", on_error);
    imp("sqlalchemy.event.listen")(engine, "before_cursor_execute", before_execute);
    imp("sqlalchemy.event.listen")(engine, "do_connect", before_connect);
    // several hosts share one connect time-out: the connection is made by a
    // listener of its own, which runs after the one above (a `creator` would
    // skip every do_connect listener, the hold-off among them)
    nb::object parsed = parsed_store_url(engine.attr("url"));
    if (is_sqlite_url(parsed)) return;
    nb::dict connect_args;
    bound_server_time(parsed, connect_args);
    nb::object connect_within_bound = whole_connect_within_bound(parsed, connect_args);
    if (connect_within_bound.is_none()) return;
    nb::object connect_hosts = fn(nb::handle(), "connect_hosts_within_bound",
                                  Sig().a("dialect").a("connection_record").a("cargs").a("cparams"),
                                  [connect_within_bound](nb::handle, nb::handle, nb::handle, nb::handle) {
                                      return connect_within_bound();
                                  });
    imp("sqlalchemy.event.listen")(engine, "do_connect", connect_hosts);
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

namespace {

// A write waiting for the store to take writes again.
struct DeferredWrite {
    std::uintptr_t engine;
    std::function<void(nb::handle session)> write;
    std::function<void(nb::handle thread_session)> written;
};

// After an attempt that took this long, the next waits this pause.
constexpr double kSlowAttemptSeconds = 1.0;
constexpr double kPauseAfterSlowAttempt = 10.0;
// The most writes kept waiting; the oldest is given up past it.
constexpr size_t kMostDeferredWrites = 1000;

// The deferred writes of the process and when they may next be tried.
// Touched with the GIL held; never freed (their functions hold Python
// objects that must not be released after the interpreter ends).
struct DeferredWrites {
    std::vector<DeferredWrite> waiting;
    std::chrono::steady_clock::time_point next_attempt{};
    bool running = false;
};
DeferredWrites &deferred_writes() {
    static auto *writes = new DeferredWrites();
    return *writes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the writes deferred for `engine`, each in a session of its own; those
// that fail again wait for the next turn. Whether one was written.
bool retry_deferred_writes(nb::handle engine, nb::handle thread_session) {
    DeferredWrites &writes = deferred_writes();
    if (writes.waiting.empty() || writes.running || std::chrono::steady_clock::now() < writes.next_attempt) return false;
    bool wrote = false;
    std::uintptr_t key = engine_key(engine);
    std::vector<DeferredWrite> pending;
    pending.swap(writes.waiting);
    // whatever ends the turn, it ends: the writes not tried yet wait again
    struct Turn {
        DeferredWrites &writes;
        std::vector<DeferredWrite> &pending;
        size_t next = 0;
        ~Turn() {
            for (size_t at = next; at < pending.size(); ++at) writes.waiting.push_back(std::move(pending[at]));
            writes.running = false;
        }
    } turn{writes, pending};
    writes.running = true;
    auto started = std::chrono::steady_clock::now();
    bool store_failed = false;
    for (; turn.next < pending.size(); ++turn.next) {
        DeferredWrite &deferred = pending[turn.next];
        if (deferred.engine != key || store_failed) {  // another store's, or this one still fails
            writes.waiting.push_back(std::move(deferred));
            continue;
        }
        nb::object session;
        bool flagged_before = engines_failed_on_thread.count(key) > 0;
        try {
            session = kw_call(imp("sqlalchemy.orm.Session"), {}, {{"bind", engine}});
            deferred.write(session);
            session.attr("commit")();
            session.attr("close")();
        } catch (nb::python_error &) {
            if (session.is_valid()) roll_back_quietly(session);
            if (!flagged_before) engines_failed_on_thread.erase(key);  // the caller's own session did not fail
            store_failed = true;
            writes.waiting.push_back(std::move(deferred));
            continue;
        }
        wrote = true;
        try {
            if (deferred.written) deferred.written(thread_session);
        } catch (nb::python_error &) {
            // the write is stored; the thread's copy is read again at its next expiry
        }
    }
    if (store_failed && seconds_since(started) > kSlowAttemptSeconds)
        writes.next_attempt = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(kPauseAfterSlowAttempt));
    return wrote;
}

// After writes of other sessions: an SQLite session that only read ends its
// transaction, whose snapshot of a write-ahead-logged file would not show
// them. A session holding changes of its own is left as it is.
void end_read_snapshot(nb::handle session, nb::handle engine) {
    if (!is_sqlite_url(engine.attr("url"))) return;
    nb::object transaction = session.attr("get_transaction")();
    if (transaction.is_none() || !truthy(transaction.attr("is_active"))) return;
    for (const char *changes : {"new", "dirty", "deleted"})
        if (py_len(nb::object(session.attr(changes))) != 0) return;
    nb::object connection = session.attr("connection")();
    nb::object dbapi_connection = connection.attr("connection").attr("dbapi_connection");
    if (dbapi_connection.is_none() || truthy(nb::getattr(dbapi_connection, "in_transaction", nb::bool_(true)))) return;
    roll_back_quietly(session);
}

// Rolls the session back when its transaction holds a connection to a
// server that no longer answers on it: the next statement then takes a
// connection the pool tested. An SQLite file's connection is never lost.
void release_lost_connection(nb::handle session, nb::handle engine) {
    if (is_sqlite_url(engine.attr("url"))) return;
    nb::object transaction = session.attr("get_transaction")();
    if (transaction.is_none() || !truthy(transaction.attr("is_active"))) return;
    nb::object connections = nb::getattr(transaction, "_connections", nb::none());
    if (!connections.is_none() && nb::len(connections) == 0) return;  // no connection held yet
    nb::object connection = session.attr("connection")();
    try {
        nb::object dbapi_connection = connection.attr("connection").attr("dbapi_connection");
        // the plain ping in the transaction: the libpq dialects' own one
        // switches to autocommit, which a connection in a transaction refuses
        if (!dbapi_connection.is_none() &&
            truthy(imp("sqlalchemy.engine.default.DefaultDialect").attr("do_ping")(engine.attr("dialect"), dbapi_connection)))
            return;
    } catch (nb::python_error &) {
        // the server closed the connection (a restart, say)
    }
    try {
        connection.attr("invalidate")();
    } catch (nb::python_error &) {
        // it is given up all the same by the rollback
    }
    roll_back_quietly(session);
}

}  // namespace

void write_when_store_recovers(nb::handle engine, std::function<void(nb::handle session)> write,
                               std::function<void(nb::handle thread_session)> written) {
    std::vector<DeferredWrite> &waiting = deferred_writes().waiting;
    if (waiting.size() >= kMostDeferredWrites) waiting.erase(waiting.begin());
    waiting.push_back({engine_key(engine), std::move(write), std::move(written)});
}

void recover_session(nb::handle session, nb::handle engine) {
    if (retry_deferred_writes(engine, session)) end_read_snapshot(session, engine);
    bool statement_failed = engines_failed_on_thread.erase(engine_key(engine)) > 0;
    nb::object transaction = session.attr("get_transaction")();
    if (transaction.is_none()) return;
    if (!statement_failed && truthy(transaction.attr("is_active"))) {
        release_lost_connection(session, engine);
        return;
    }
    roll_back_quietly(session);
}

void raise_opening_fault(nb::handle error_class, const StoreNames &names, nb::handle url, nb::python_error &error) {
    if (error.matches(error_class)) throw;
    std::string reason;
    nb::object value = nb::borrow(error.value());
    if (error.matches(imp("sqlalchemy.exc.ArgumentError")) && !error.matches(imp("sqlalchemy.exc.NoSuchModuleError"))) {
        reason = "its URL is not a database URL (for example sqlite:////path/to/store.db or "
                 "postgresql+psycopg2://user@host:5432/database)";
    } else if (error.matches(PyExc_ValueError)) {
        std::string text = secret_text::mask(driver_message(value));
        if (has(text, kConnectTimeoutSetting) || has(text, kStatementTimeoutSetting)) {
            reason = "a setting of its time bounds is malformed or out of range";
        } else {
            bool url_malformed = false;
            try {
                url_object(url);
            } catch (nb::python_error &parse_error) {
                url_malformed = parse_error.matches(PyExc_ValueError);
            }
            if (!url_malformed) throw;  // a fault of another step: it goes on unchanged
            reason = "its URL is not a database URL (its port is not a number, or another part is malformed)";
        }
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
                          store_sentence(names, store_label(url)) + " (" + secret_text::mask(driver_message(value)) + ")";
    raise_with_cause(store_error(error_class, names, url, message, value, false), value);
}

void check_sqlite_file(nb::handle error_class, const StoreNames &names, nb::handle url) {
    nb::object file = sqlite_database_file(url);
    if (file.is_none()) return;
    std::string path = zq::str(file);
    long long file_size = 0;
    std::string header = read_header(path, file_size);
    if (file_size <= 0) return;  // missing or empty: the store makes it
    double seconds = check_seconds(error_class, names, url);
    long long log_size = 0;
    read_header(path + "-wal", log_size);
    bool has_log = log_size > 0;
    std::string fault = header_fault(header, file_size, has_log);
    // another process copying its log into the file writes the first page
    // before the pages that lengthen the file: a header ahead of the size
    // that lasts is damage, one that passes was that copy
    for (int attempt = 0; attempt < kHeaderRereads && !fault.empty(); ++attempt) {
        imp("time.sleep")(0.05);
        header = read_header(path, file_size);
        fault = header_fault(header, file_size, has_log);
    }
    bool checked_whole = false;
    if (fault.empty()) fault = file_content_fault(file, names, seconds, checked_whole);
    // a check that did not end leaves the first write to check the whole file
    // (0 chooses no check of the whole file at all)
    if (fault.empty() && !checked_whole && seconds > 0) files_checked_in_part().insert(absolute_path(file));
    else files_checked_in_part().erase(absolute_path(file));
    if (fault.empty()) return;
    std::string message = std::string("The ") + names.title + " refuses to open the database file " + path +
                          ": it is damaged (" + fault + "). Nothing was read from it or written into it. " +
                          recovery_advice(path) + store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
}

}  // namespace zq::sql_store

// ------------------------------------------------------------ tables of others

namespace zq::sql_store {

namespace {

void raise_migration_fault(nb::handle error_class, const StoreNames &names, nb::handle session, nb::handle file_name,
                           nb::python_error &error) {
    nb::object value = nb::borrow(error.value());
    nb::object original = nb::getattr(value, "orig", nb::none());
    nb::object driver_error = original.is_none() ? value : original;
    std::string driver = driver_message(driver_error);
    nb::object url = session.attr("get_bind")().attr("url");
    bool disconnect = truthy(nb::getattr(value, "connection_invalidated", nb::bool_(false)));
    // the store's own faults (a lost server, a full disk) in its words; a
    // statement the database refused (a constraint, a trigger or rule of the
    // database's own) as such
    bool store_fault = zq::isinstance(value, error_class) || error.matches(imp("sqlalchemy.exc.OperationalError"));
    std::string reason = store_fault ? fault_reason(driver, disconnect, url)
                                     : "the database refused one of its statements (a constraint, trigger or rule of "
                                       "the database refused the change)";
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    std::string message = std::string("The ") + names.title + " could not apply its migration file " + zq::str(file_name) +
                          ": " + reason + ". Nothing of that file was applied (it is rolled back whole); the files "
                          "before it stay applied, and the next open of the store runs it again." +
                          store_sentence(names, store_label(url));
    if (!driver.empty()) message += " (The database said: " + secret_text::mask(driver) + ")";
    raise_with_cause(store_error(error_class, names, url, message, original, disconnect), driver_error);
}

// Per table name, the columns that the migration files of `folder` add to
// it ("ALTER TABLE t ADD [COLUMN] c"): a store made before them lacks them.
nb::dict columns_added_later(nb::handle folder) {
    nb::dict added;
    const char *pattern = R"(ALTER\s+TABLE\s+(\w+)\s+ADD\s+(?:COLUMN\s+)?(\w+))";
    nb::object path = imp("pathlib.Path")(folder);
    for (nb::handle entry : path.attr("glob")("*.sql")) {
        if (!truthy(entry.attr("is_file")())) continue;
        nb::object text = kw_call(entry.attr("read_text"), {}, {{"encoding", nb::str("utf-8")}});
        for (nb::handle found : imp("re.finditer")(pattern, text, imp("re.IGNORECASE"))) {
            nb::object table = found.attr("group")(1).attr("lower")();
            if (!added.contains(table)) added[table] = nb::set();
            nb::borrow<nb::set>(added[table]).add(found.attr("group")(2).attr("lower")());
        }
    }
    return added;
}

nb::set migration_file_names(nb::handle folder) {
    nb::set found;
    for (nb::handle entry : imp("pathlib.Path")(folder).attr("glob")("*.sql")) found.add(entry.attr("name"));
    return found;
}

// An engine that reads the store's database without changing it: for an
// SQLite file a read-only connection of its own (the store's connections
// switch the file to write-ahead logging), the store's engine otherwise.
nb::object reading_engine(nb::handle engine, nb::handle file) {
    if (file.is_none()) return nb::borrow(engine);
    nb::object path = nb::borrow(file);
    nb::object creator = fn(nb::handle(), "connect_read_only", Sig(), [path]() {
        return on_read_only_mount(path) ? connect_read_only_mount(path) : connect_file_uri(path, "?mode=ro");
    });
    return kw_call(imp("sqlalchemy.create_engine"), {nb::str("sqlite://")},
                   {{"creator", creator}, {"poolclass", imp("sqlalchemy.pool.NullPool")}});
}

std::string joined_names(const std::vector<std::string> &names) {
    std::string text;
    for (size_t at = 0; at < names.size(); ++at)
        text += (at == 0 ? "" : at + 1 == names.size() ? " and " : ", ") + names[at];
    return text;
}

// Lower-cased column names of a table of the database.
std::set<std::string> columns_in_database(nb::handle inspector, nb::handle table_name) {
    std::set<std::string> columns;
    for (nb::handle column_info : inspector.attr("get_columns")(table_name))
        columns.insert(lowered(zq::str(getitem(column_info, nb::str("name")))));
    return columns;
}

// How the database's table `table_name` differs from the store's table of
// that name, or "" when its columns are the store's.
std::string columns_difference(nb::handle inspector, nb::handle own_table, nb::handle table_name, nb::dict added_later) {
    std::set<std::string> present = columns_in_database(inspector, table_name);
    std::set<std::string> own, optional;
    for (nb::handle column_object : own_table.attr("columns")) own.insert(lowered(zq::str(column_object.attr("name"))));
    if (added_later.contains(table_name))
        for (nb::handle name : added_later[table_name]) optional.insert(zq::str(name));
    std::vector<std::string> extra, missing;
    for (const std::string &name : present)
        if (!own.count(name)) extra.push_back(name);
    for (const std::string &name : own)
        if (!present.count(name) && !optional.count(name)) missing.push_back(name);
    std::string text;
    if (!extra.empty())
        text = std::string("it has the ") + (extra.size() == 1 ? "column " : "columns ") + joined_names(extra) +
               ", which the store's table has not";
    if (!missing.empty())
        text += (text.empty() ? "" : "; ") + std::string("it lacks the store's ") + (missing.size() == 1 ? "column " : "columns ") +
                joined_names(missing);
    return text;
}

// Whether the store's migration table of the database records a file of
// the store's own.
bool records_own_file(nb::handle reading, nb::handle table_name, nb::handle own_files) {
    std::string quoted = "\"";
    for (char c : zq::str(table_name)) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    nb::object found = with_block(reading.attr("connect")(), [&](nb::handle connection) {
        for (nb::handle row : connection.attr("exec_driver_sql")(nb::str(("SELECT name FROM " + quoted).c_str())))
            if (py_contains(own_files, getitem(row, 0))) return nb::object(nb::bool_(true));
        return nb::object(nb::bool_(false));
    });
    return truthy(found);
}

}  // namespace

void refuse_tables_of_others(nb::handle engine, nb::handle metadata, nb::handle migration_table,
                             nb::handle migration_folder, nb::handle error_class, const StoreNames &names) {
    nb::object url = engine.attr("url");
    nb::object file = sqlite_database_file(url);
    if (!file.is_none()) {
        long long file_size = 0;
        read_header(zq::str(file), file_size);
        if (file_size <= 0) return;  // missing or empty: a new store
    }
    nb::object own_tables = metadata.attr("tables");
    nb::dict added = columns_added_later(migration_folder);
    nb::object record_table_name = core_table(migration_table).attr("name");
    auto tables_of_others = [&](nb::handle reading) {
        std::vector<std::string> foreign;
        nb::object inspector = imp("sqlalchemy.inspect")(reading);
        nb::object existing = nb::set(inspector.attr("get_table_names")());
        bool recorded = py_contains(existing, record_table_name) &&
                        columns_difference(inspector, getitem(own_tables, record_table_name), record_table_name, added).empty() &&
                        records_own_file(reading, record_table_name, migration_file_names(migration_folder));
        if (recorded) return foreign;
        for (nb::handle table_name : own_tables) {
            if (!py_contains(existing, table_name)) continue;
            std::string difference = columns_difference(inspector, getitem(own_tables, table_name), table_name, added);
            if (!difference.empty()) foreign.push_back(zq::str(table_name) + " (" + difference + ")");
        }
        return foreign;
    };
    std::vector<std::string> foreign;
    if (file.is_none()) {
        foreign = tables_of_others(engine);
    } else {
        nb::object reading = reading_engine(engine, file);
        bool read = false;
        try {
            foreign = tables_of_others(reading);
            read = true;
        } catch (nb::python_error &error) {
            // SQLite could not read the file on a connection of its own (it
            // cannot make the -shm file beside it, say): the store's engine
            // reads it and says why when it cannot either
            if (!error.matches(imp("sqlalchemy.exc.DBAPIError"))) {
                reading.attr("dispose")();
                throw;
            }
        }
        reading.attr("dispose")();
        if (!read) foreign = tables_of_others(engine);
    }
    if (foreign.empty()) return;
    std::string message = std::string("The ") + names.title + " refuses to use its database: it holds " +
                          (foreign.size() == 1 ? "a table" : "tables") + " named like the store's that the store did "
                          "not make: " + joined_names(foreign) + ". The store creates, changes and writes only tables "
                          "of its own, so nothing in the database was changed. Point the store at a database of its "
                          "own: set " + names.setting + " to another URL (a new SQLite file such as "
                          "sqlite:////path/to/store.db, or a PostgreSQL database of its own), or leave it unset for a "
                          "file in the user data folder." + store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
}

}  // namespace zq::sql_store
