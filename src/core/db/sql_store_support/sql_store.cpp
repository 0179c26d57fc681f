// Pieces shared by the core and the engine stores: columns, connections,
// natural keys, writers, JSON values and the configuration table (see sql_store.h).
#include "core/db/sql_store_support/sql_store.h"
#include "core/db/sql_store_support/request_bound.h"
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

// ------------------------------------------------------------ read by the store's other parts

bool is_sqlite_url(nb::handle url) { return nb::cast<std::string>(url.attr("get_backend_name")()) == "sqlite"; }

std::string dialect_name(nb::handle session) { return nb::cast<std::string>(session.attr("get_bind")().attr("dialect").attr("name")); }

nb::object url_object(nb::handle url) {
    if (nb::isinstance<nb::str>(url)) return imp("sqlalchemy.engine.make_url")(url);
    return nb::borrow(url);
}

// The Core table of a table class (or the table itself).
nb::object core_table(nb::handle table) {
    if (nb::hasattr(table, "__table__")) return table.attr("__table__");
    return nb::borrow(table);
}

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

// The text of the URL (text or object) with its password in it.
std::string url_text(nb::handle url) {
    if (nb::isinstance<nb::str>(url)) return zq::str(url);
    try {
        return zq::str(kw_call(url.attr("render_as_string"), {}, {{"hide_password", nb::bool_(false)}}));
    } catch (nb::python_error &) {
        return zq::str(url);
    }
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

}  // namespace

namespace {

// TCP keep-alives of a connection to a server: a connection idle in the
// pool whose server's machine went away (or the path to it) is found within
// about a minute, and with the TCP user time-out a connection whose sent
// bytes go unacknowledged for the request time-out ends.
constexpr int kKeepaliveIdleSeconds = 30;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveCount = 3;
// libpq takes the TCP user time-out from version 12 on, in milliseconds in an int.
constexpr long long kUserTimeoutLibpq = 120000;
constexpr double kLongestUserTimeoutMs = 2147483647.0;

// The version of the libpq a driver uses (120000 for 12.0), or 0.
long long libpq_version(const std::string &driver) {
    try {
        if (driver == "psycopg2") return nb::cast<long long>(imp("psycopg2").attr("__libpq_version__"));
        if (driver == "psycopg") {
            // psycopg (3) is optional: None where it is not installed
            nb::object pq = opt_imp("psycopg.pq");
            if (!pq.is_none()) return nb::cast<long long>(pq.attr("version")());
        }
    } catch (nb::python_error &) {
        // an older driver that does not say: no user time-out
    }
    return 0;
}

}  // namespace

// Bounds of a PostgreSQL connection: the connect time-out and, through the
// server's own setting, the statement time-out; keep-alives, the TCP user
// time-out and the request time-out on a live connection. libpq's drivers
// take them; pg8000 takes a socket time-out that bounds the connect and
// each reply.
void bound_server_time(nb::handle parsed, nb::dict connect_args) {
    if (nb::cast<std::string>(parsed.attr("get_backend_name")()) != "postgresql") return;
    std::string driver = nb::cast<std::string>(parsed.attr("get_driver_name")());
    nb::object query = parsed.attr("query");
    double connect_seconds = connect_timeout_seconds();
    double statement_seconds = statement_timeout_seconds();
    double request_seconds = request_timeout_seconds();
    if (driver == "pg8000") {
        connect_args["timeout"] = nb::float_(connect_seconds);
        return;
    }
    if (driver != "psycopg2" && driver != "psycopg" && driver != "psycopg2cffi") return;
    auto unless_given = [&](const char *name, nb::object value) {
        if (!py_contains(query, nb::str(name))) connect_args[name] = value;
    };
    // libpq takes whole seconds and waits at least two
    unless_given("connect_timeout", nb::int_((long long)std::max(2.0, std::ceil(connect_seconds))));
    if (statement_seconds > 0) {
        std::string options = "-c statement_timeout=" + std::to_string((long long)std::ceil(statement_seconds * 1000)) + "ms";
        // options of the URL's own come later and win
        if (py_contains(query, nb::str("options"))) options += " " + zq::str(getitem(query, nb::str("options")));
        connect_args["options"] = nb::str(options.c_str(), options.size());
    }
    unless_given("keepalives", nb::int_(1));
    unless_given("keepalives_idle", nb::int_(kKeepaliveIdleSeconds));
    unless_given("keepalives_interval", nb::int_(kKeepaliveIntervalSeconds));
    unless_given("keepalives_count", nb::int_(kKeepaliveCount));
    if (request_seconds <= 0) return;
    if (libpq_version(driver) >= kUserTimeoutLibpq)
        unless_given("tcp_user_timeout",
                     nb::int_((long long)std::min(kLongestUserTimeoutMs, std::ceil(request_seconds * 1000))));
    if (driver != "psycopg2") return;
    auto [connection_class, cursor_class] = bounded_request_classes(request_seconds);
    connect_args["connection_factory"] = connection_class;
    connect_args["cursor_factory"] = cursor_class;
}

namespace {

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

enum class Answer { Answered, Silent, Failed };

// Whether a PostgreSQL server listens at `where` (a host name, an address
// or a socket folder) and `port`, asked within `seconds`: its answer to a
// request for an encrypted connection (a single byte, whatever it has
// configured), which every server gives before anything else. Silent: the
// connection or the answer did not come in time; failed: refused, or no
// such host, which libpq then reports in its own words. The server forgets
// the question once this side hangs up.
Answer ask_server(const std::string &where, const std::string &port, double seconds) {
    static const char kEncryptionRequest[] = {0, 0, 0, 8, 4, (char)0xd2, 0x16, 0x2f};
    nb::object socket_module = imp("socket");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto left = [&] {
        return std::max(1e-3, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };
    long port_number = 5432;
    if (!port.empty()) {
        char *end = nullptr;
        port_number = std::strtol(port.c_str(), &end, 10);
        if (end == nullptr || *end != '\0') return Answer::Failed;
    }
    nb::object connection;
    try {
        if (!where.empty() && where[0] == '/') {
            connection = socket_module.attr("socket")(socket_module.attr("AF_UNIX"), socket_module.attr("SOCK_STREAM"));
            connection.attr("settimeout")(left());
            connection.attr("connect")(nb::str((where + "/.s.PGSQL." + std::to_string(port_number)).c_str()));
        } else {
            connection = kw_call(socket_module.attr("create_connection"),
                                 {nb::make_tuple(nb::str(where.c_str()), nb::int_(port_number))}, {{"timeout", nb::float_(left())}});
        }
        connection.attr("settimeout")(left());
        connection.attr("sendall")(nb::bytes(kEncryptionRequest, sizeof kEncryptionRequest));
        nb::object reply = connection.attr("recv")(1);
        connection.attr("close")();
        return nb::len(reply) ? Answer::Answered : Answer::Failed;
    } catch (nb::python_error &error) {
        if (connection.is_valid()) {
            try {
                connection.attr("close")();
            } catch (nb::python_error &) {
                // closing what never opened
            }
        }
        if (error.matches(PyExc_TimeoutError)) return Answer::Silent;
        if (error.matches(PyExc_OSError)) return Answer::Failed;
        throw;
    }
}

}  // namespace

// For a URL naming several hosts, a connect function that keeps the connect
// time-out for the whole connect: libpq's own time-out holds for each host
// and waits at least two seconds, so hosts that accept and never answer
// would take the whole bound before a live one is reached. Each host is
// asked first whether a server answers there, within its share of the time
// left; libpq connects to the first that does, in the time left (at least
// its two seconds). The host that answered the last connect is asked first,
// so the next connects of the store find it at once.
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
    nb::object dbapi = dialect.attr("import_dbapi")();
    nb::object connect = dbapi.attr("connect"), driver_error = dbapi.attr("Error");
    nb::object timeout_error = dbapi.attr("OperationalError");
    double bound = connect_timeout_seconds();
    // the host that answered the last connect (host_count: none yet)
    auto answered_last = std::make_shared<size_t>(host_count);
    return fn(nb::handle(), "connect_within_bound", Sig(),
              [connect, driver_error, timeout_error, positional, parameters, hosts, ports, addresses, bound,
               answered_last]() -> nb::object {
                  auto started = std::chrono::steady_clock::now();
                  auto left = [&] { return bound - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
                  size_t host_count = nb::len(hosts);
                  std::vector<size_t> order;
                  if (*answered_last < host_count) order.push_back(*answered_last);
                  for (size_t at = 0; at < host_count; ++at)
                      if (at != *answered_last) order.push_back(at);
                  std::optional<nb::python_error> last_failure;
                  bool silent = false, refused_by_server = false;
                  for (size_t turn = 0; turn < host_count; ++turn) {
                      size_t at = order[turn];
                      if (left() <= 0) break;
                      std::string where = zq::str(addresses.empty() ? nb::object(hosts[at]) : addresses[at]);
                      std::string port = ports.empty() ? std::string() : zq::str(ports[at]);
                      Answer answer = ask_server(where, port, left() / double(host_count - turn));
                      if (answer == Answer::Silent) {
                          silent = true;
                          continue;
                      }
                      nb::dict one_host = nb::borrow<nb::dict>(parameters.attr("copy")());
                      one_host["host"] = hosts[at];
                      if (!ports.empty()) one_host["port"] = ports[at];
                      if (!addresses.empty()) one_host["hostaddr"] = addresses[at];
                      one_host["connect_timeout"] = nb::int_((long long)std::max(kShortestLibpqWait, std::ceil(left())));
                      try {
                          nb::object connection = call_kw(connect, positional, one_host);
                          *answered_last = at;
                          return connection;
                      } catch (nb::python_error &error) {
                          if (!error.matches(driver_error)) throw;
                          // a server's own refusal (a password, a database) says more than silence
                          if (answer == Answer::Answered || !refused_by_server) last_failure.emplace(std::move(error));
                          refused_by_server = refused_by_server || answer == Answer::Answered;
                      }
                  }
                  if (silent && !refused_by_server) {
                      std::ostringstream text;
                      text << "timeout expired: none of the " << host_count << " hosts answered within " << bound << " s";
                      raise(timeout_error, text.str());
                  }
                  if (!last_failure) raise(timeout_error, "timeout expired: no host was tried within the connect time-out");
                  last_failure->restore();
                  throw nb::python_error();
              });
}

double request_timeout_seconds() {
    double statement_seconds = statement_timeout_seconds();
    double fallback = statement_seconds > 0 ? statement_seconds + connect_timeout_seconds() : 0.0;
    return seconds_setting(kRequestTimeoutSetting, fallback, true, kLongestStatementSeconds);
}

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
        nb::object insert = dialect == "sqlite" ? nb::object(imp("sqlalchemy.dialects.sqlite.insert"))
                                                : nb::object(imp("sqlalchemy.dialects.postgresql.insert"));
        nb::object statement = call_kw(insert(target).attr("values"), nb::tuple(), values);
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

}  // namespace zq::sql_store
