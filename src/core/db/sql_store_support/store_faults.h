// A store's faults in its own words, the check of an SQLite database file at
// open, and the refusal of a database holding tables the store did not make
// (which tables those are: own_tables.h).
#pragma once

#include "core/db/sql_store_support/sql_store.h"
#include "host/host.h"

#include <functional>
#include <string>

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

// Raises `error_class` for a store that refuses to use its database (it
// holds tables the store did not make: see own_tables.h), with `message`
// followed by the store and the setting that chooses it.
[[noreturn]] void raise_store_refusal(nb::handle error_class, const StoreNames &names, nb::handle url,
                                      const std::string &message);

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

// Raises `error_class` for the statement of migration file `file_name` that
// failed with `error` (the file is rolled back already): the file, the store
// and the database's reason, never the statement.
[[noreturn]] void raise_migration_fault(nb::handle error_class, const StoreNames &names, nb::handle session,
                                        nb::handle file_name, nb::python_error &error);

}  // namespace zq::sql_store
