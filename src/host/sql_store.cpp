// Pieces shared by the core and the engine stores (see sql_store.h).
#include "host/sql_store.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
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

nb::dict engine_options(nb::handle url, nb::handle json_serializer) {
    nb::dict options;
    options["json_serializer"] = json_serializer;
    if (is_sqlite_url(url_object(url))) {
        nb::dict connect_args;
        connect_args["check_same_thread"] = false;
        connect_args["timeout"] = kBusyTimeoutSeconds;
        options["connect_args"] = connect_args;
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

void with_migration_lock(nb::handle engine, long long lock_key, const std::function<void()> &step) {
    nb::object url = engine.attr("url");
    nb::object file = sqlite_database_file(url);
    if (!file.is_none()) {
        nb::object os = imp("os");
        nb::object lock_path = nb::str(file) + nb::str(".lock");
        nb::object flags = nb::int_(nb::cast<long>(os.attr("O_CREAT")) | nb::cast<long>(os.attr("O_RDWR")));
        nb::object descriptor = os.attr("open")(lock_path, flags, nb::int_(kOwnerOnly));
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

}  // namespace zq::sql_store
