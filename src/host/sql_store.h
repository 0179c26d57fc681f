// Pieces shared by the core and the engine stores: the steps of bringing a
// database to the current schema and the key-value configuration table.
// Each store keeps its own module, names and messages; these functions take
// the store's own tables, so one procedure serves both.
#pragma once

#include "host/host.h"

#include <functional>
#include <initializer_list>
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
constexpr double kDefaultConnectTimeout = 10.0;
constexpr double kDefaultStatementTimeout = 120.0;

// ZORQ_STORE_CONNECT_TIMEOUT: a positive number of seconds up to 2147483647
// (default 10).
double connect_timeout_seconds();

// ZORQ_STORE_STATEMENT_TIMEOUT: a number of seconds up to 2147483.647, 0
// for no bound (default 120).
double statement_timeout_seconds();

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

// ------------------------------------------------------------ migrations

// True when none of the tables of `metadata` exists yet in the database
// behind `engine` (a new installation).
bool store_is_new(nb::handle engine, nb::handle metadata);

// Gives the store its identifier (the `UUID` row of its configuration table)
// when it has none yet, and commits.
void ensure_store_identity(nb::handle session, nb::handle config_table);

// Whether the web API package is loaded in this process: its own migration
// files (".webapi.sql") then apply too.
bool web_api_loaded();

// The names of the migration files already applied: those recorded in the
// migration table, and on a store that still holds a legacy schema version
// row, the legacy "version…" files up to that version.
nb::set applied_migration_names(nb::handle session, nb::handle all_migrations, nb::handle is_web,
                                nb::handle schema_version_table, nb::handle migration_table);

// Runs and records (on a new installation only records) every eligible
// migration not applied yet, in order, one commit per file. `execute_file`
// runs the statements of the named file in the session's transaction. A
// statement of a file that fails rolls the whole file back and raises
// `error_class` naming the file and the store (never the statement).
void apply_pending_migrations(nb::handle session, nb::handle migrations, nb::handle applied, bool is_web_api,
                              bool is_new_install, nb::handle migration_table, nb::handle log,
                              const std::function<void(nb::handle name)> &execute_file, nb::handle error_class,
                              const StoreNames &names);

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

}  // namespace zq::sql_store

// ------------------------------------------------------------ faults
//
// A store's faults reach its callers in the store's own words: what failed,
// which store (its URL with the password hidden) and the setting that
// chooses it, never the driver's statement and parameters. After a failed
// statement the calling thread's session is rolled back at its next use, so
// one fault never leaves the store unusable; connections are tested before
// use, so a restarted server is reconnected to on the next call.

namespace zq::sql_store {

// The store's exception class `StoreError`, made in `module`: a subclass of
// sqlalchemy.exc.OperationalError, so callers catching SQLAlchemy's errors
// still catch it, whose text is the store's message. `orig` holds the
// driver's error where there was one.
nb::object make_store_error_class(nb::handle module);

// The URL (text or object) as text with its password hidden.
std::string store_label(nb::handle url);

// Set-up of a new engine of a store: faults raised by the driver are turned
// into `error_class` in the store's words, a statement failing on a damaged
// SQLite file stops every later write into that file, the first write into a
// file whose check at open did not end waits for the check of the whole
// file, and failed statements mark the calling thread's session for a
// rollback (see recover_session).
// A server that did not answer a connect within the connect time-out is not
// waited on again for a while (kUnansweredConnectHoldSeconds): connects in
// that time fail at once with `error_class`, saying when it is tried again.
constexpr double kUnansweredConnectHoldSeconds = 30.0;
void watch_store_faults(nb::handle engine, nb::handle error_class, const StoreNames &names);

// Brings `session` back into use after a fault: rolled back when a
// statement of `engine` failed on this thread since its last use or its
// transaction can no longer go on (a failed flush or commit), closed when
// even the rollback fails. A session whose transaction holds a connection
// to a server that was lost meanwhile (a restart after the last call read)
// is rolled back too, so the next statement connects afresh. A session in
// good order is left as it is. Writes deferred while the store failed
// (write_when_store_recovers) are tried again first.
void recover_session(nb::handle session, nb::handle engine);

// A write that failed because the store failed (a full disk, a lost
// server): `write(session)` is run again in a session of its own, and
// committed, each time a thread takes the store's session until it
// succeeds; then `written(thread_session)` lets the session that thread
// takes drop its stale copies of what was written. An attempt that took
// long (a server that does not answer) is not repeated for some seconds,
// so callers do not wait on it each time.
void write_when_store_recovers(nb::handle engine, std::function<void(nb::handle session)> write,
                               std::function<void(nb::handle thread_session)> written);

// Rolls a session back after a failure of the caller's own, closing it when
// the rollback fails too; never raises.
void roll_back_quietly(nb::handle session);

// Raises `error` (caught while the store was being opened: a URL that is no
// URL, a driver that is not installed, a folder that is missing or a lock
// file that cannot be made) as `error_class` in the store's words, unless it
// is already one; other errors go on unchanged.
[[noreturn]] void raise_opening_fault(nb::handle error_class, const StoreNames &names, nb::handle url,
                                      nb::python_error &error);

// Refuses a database that holds a table named like one of the store's that
// the store did not make, before anything in the database is changed: the
// store creates, migrates and writes only tables of its own. A table is the
// store's when the store's migration table (`migration_table`, with the
// store's own columns) records one of the files of `migration_folder`, or
// when its columns are the store's: none that the store's table lacks, and
// every column of the store's table but those that files of the folder add
// later ("ALTER TABLE t ADD COLUMN c"). Anything else raises `error_class`
// naming the tables and how to point the store at a database of its own.
// An SQLite file is read on a read-only connection of its own, so a
// refused file is left exactly as it was.
void refuse_tables_of_others(nb::handle engine, nb::handle metadata, nb::handle migration_table,
                             nb::handle migration_folder, nb::handle error_class, const StoreNames &names);

// Checks an existing SQLite database file before its first use in the
// process, at a cost bounded for files of any size: the header against the
// file's size and its free-page list, the schema, the first and last rows of
// every table, then the whole quick check in what is left of its time
// budget. A damaged file raises `error_class` naming the file and how to
// recover it; a missing or empty file passes (the store creates it). A file
// whose quick check did not end in time takes no write before it is checked
// whole: the first statement that may write into it runs that check first
// (see watch_store_faults), and a damaged file then takes no write at all.
void check_sqlite_file(nb::handle error_class, const StoreNames &names, nb::handle url);

}  // namespace zq::sql_store
