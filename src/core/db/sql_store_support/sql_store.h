// Pieces shared by the core and the engine stores: columns, connections and
// their time bounds, natural keys, writers, JSON values and the key-value
// configuration table (their faults: store_faults.h; their migrations:
// migrations.h). Each store keeps its own module, names and messages; these
// functions take the store's own tables, so one procedure serves both.
#pragma once

#include "host/host.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace zq::sql_store {

// How a store names itself in its messages and the setting that chooses it.
struct StoreNames {
    const char *title;    // "core store"
    const char *setting;  // the environment variable holding its URL
};

// ------------------------------------------------------------ columns

using ColumnOptions = std::initializer_list<std::pair<const char *, nb::handle>>;

// sqlalchemy.Column(type, **options)
inline nb::object column(nb::handle type, ColumnOptions options = {}) {
    return kw_call(imp("sqlalchemy.Column"), {type}, options);
}

// Hides passwords (secret_text::masked_value) in the columns `column_names`
// of the table class `table` whenever a row object's value is set: by the
// constructor's keywords or an assignment. Texts that reach the store
// through a statement of its own (an insert of plain rows) are masked by
// their writer with the same function.
void mask_when_set(nb::handle table, std::initializer_list<const char *> column_names);

// ------------------------------------------------------------ connections

// The path of the database file of an SQLite URL (a URL string or object),
// or None for another database, an in-memory or a URI database.
nb::object sqlite_database_file(nb::handle url);

// Creates the file owner-only (0600) when it does not exist yet and its
// folder does; an existing file keeps its permissions. SQLite gives the
// journal, -wal and -shm files of a database the database file's own mode.
void create_owner_only(nb::handle path);

// The keyword arguments of create_engine for `url`: the JSON serialiser,
// connections tested as they leave the pool (one a server restart broke is
// replaced) and, for SQLite, connections shared across threads that wait up
// to a minute for a lock held by another connection instead of failing at
// once; a file on a read-only mount is opened read-only.
//
// On a PostgreSQL server the time is bounded: a connect waits at most the
// connect time-out (a URL of several hosts included: they share it), and
// each of the store's statements runs at most the statement time-out (the
// server cancels it). A URL whose user information
// holds an unencoded "@" is refused (its host would be read from the
// password), and the passwords the URL carries are remembered for masking.
nb::dict engine_options(nb::handle url, nb::handle json_serializer);

// The settings that bound a store's time on a server, in seconds.
constexpr const char *kConnectTimeoutSetting = "ZORQ_STORE_CONNECT_TIMEOUT";
constexpr const char *kStatementTimeoutSetting = "ZORQ_STORE_STATEMENT_TIMEOUT";
constexpr const char *kRequestTimeoutSetting = "ZORQ_STORE_REQUEST_TIMEOUT";
constexpr double kDefaultConnectTimeout = 10.0;
constexpr double kDefaultStatementTimeout = 120.0;

// ZORQ_STORE_CONNECT_TIMEOUT: a positive number of seconds up to 2147483647
// (default 10).
double connect_timeout_seconds();

// ZORQ_STORE_STATEMENT_TIMEOUT: a number of seconds up to 2147483.647, 0
// for no bound (default 120).
double statement_timeout_seconds();

// ZORQ_STORE_REQUEST_TIMEOUT: how long a request on a live connection
// waits for the server's reply, a number of seconds up to 2147483.647, 0 for
// no bound. Without it: the statement time-out plus the connect time-out
// (the server cancels a statement at its time-out, and its answer then
// takes no longer than a connect), no bound when the statement time-out is 0.
double request_timeout_seconds();

// Set-up of a new SQLite connection: a database file is switched to
// write-ahead logging (readers never block the one writer, and a crash
// leaves only committed transactions).
void prepare_sqlite_connection(nb::handle dbapi_connection, nb::handle url);

// Runs `step` while no other process migrates the same store: an exclusive
// lock on "<database file>.lock" for an SQLite file, a session-level
// advisory lock numbered `lock_key` on PostgreSQL, nothing else otherwise.
// Where the lock file cannot be made (a read-only mount, a folder the
// process may not write), nothing can write the database there either, and
// `step` runs without it.
void with_migration_lock(nb::handle engine, long long lock_key, const std::function<void()> &step);

// ------------------------------------------------------------ natural keys

// Inserts a row of `table` with `values` unless a row with the same unique
// key exists: INSERT ... ON CONFLICT DO NOTHING on SQLite and PostgreSQL, an
// insert in a savepoint rolled back on a unique violation elsewhere. Runs in
// the session's transaction without flushing its pending objects; the caller
// commits. Concurrent callers thus never store a key twice and never fail
// because another one stored it first.
void insert_if_absent(nb::handle session, nb::handle table, nb::dict values);

// The one row of `table` whose columns equal `key` (None matches NULL),
// inserted first when there is none; race-safe as insert_if_absent.
nb::object get_or_insert(nb::handle session, nb::handle table, nb::dict key);

// ------------------------------------------------------------ writers

// Who is writing: {"host": host name, "pid": process id, "process_start":
// the process's start time in clock ticks since boot, or -1 where the system
// does not tell}. Kept with records whose writer may die before finishing.
nb::dict process_origin();

// Whether the process an origin names is known to be gone: it ran on this
// host and no process with that id (and start time) runs now. An origin of
// another host, or an unreadable one, is not known to be gone.
bool origin_process_gone(nb::handle origin);

// ------------------------------------------------------------ JSON columns

// The text a JSON column keeps for a special float ("nan", "inf", "-inf":
// PostgreSQL's JSON refuses the bare tokens), or nullptr for a finite one.
const char *special_float_text(double value);

// ------------------------------------------------------------ configuration table

// The key and value columns and the well-known keys of a configuration table.
void def_config_columns(ClassNs &ns);

// The value of the "current-project" row, or None when there is none.
nb::object config_current_project_id(nb::handle cls, nb::handle session);

// The value stored under `key`, or None.
nb::object config_value(nb::handle cls, nb::handle session, nb::handle key);

// Updates the row of `key` or adds it, then commits the session.
void set_config_value(nb::handle cls, nb::handle session, nb::handle key, nb::handle value);

// "<ZORQ:Config key=value>"
std::string config_text(nb::handle row);

// ------------------------------------------------------------ read by the store's other parts

// Seconds an SQLite connection waits for a lock held by another connection.
constexpr double kBusyTimeoutSeconds = 60.0;

// Whether a URL object names an SQLite database.
bool is_sqlite_url(nb::handle url);

// The name of the dialect of the session's bind ("sqlite", "postgresql").
std::string dialect_name(nb::handle session);

// The URL object of a URL string (an object is returned as it is).
nb::object url_object(nb::handle url);

// The Core table of a table class (or the table itself).
nb::object core_table(nb::handle table);

// Whether the folder holding `path` is on a file system mounted read-only.
bool on_read_only_mount(nb::handle path);

// sqlite3.connect of the file URI of `path` with `options` ("?mode=ro").
nb::object connect_file_uri(nb::handle path, const char *options);

// A connection to a database file on a read-only mount, opened read-only.
nb::object connect_read_only_mount(nb::handle path);

// The text of the URL (text or object) with its password in it.
std::string url_text(nb::handle url);

// The URL parsed; a port that is no number is refused in the store's words.
nb::object parsed_store_url(nb::handle url);

// Bounds of a PostgreSQL connection in `connect_args`: the connect time-out,
// through the server's own setting the statement time-out, TCP keep-alives
// and the TCP user time-out (a connection to a machine that went away ends),
// and with psycopg2 the request time-out on a live connection
// (request_bound.h). Parameters of the URL's own are kept.
void bound_server_time(nb::handle parsed, nb::dict connect_args);

// For a URL naming several hosts, a connect function that keeps the connect
// time-out for the whole connect, one walk over the hosts per connect: each
// host is tried for its share of the time left, the host that answered the
// last connect first. None for a URL of one host, of another driver, or one
// that gives its own time-out.
nb::object whole_connect_within_bound(nb::handle parsed, nb::dict connect_args);

}  // namespace zq::sql_store
