// The steps of bringing a store's database to the current schema, shared by
// the core and the engine stores: each passes its own tables, folder and
// names, so one procedure serves both.
#pragma once

#include "core/db/sql_store_support/sql_store.h"
#include "host/host.h"

#include <functional>

namespace zq::sql_store {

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

// Whether `statement` (of a migration file) adds a column that its table
// has already ("ALTER TABLE t ADD [COLUMN] c"): a store whose first open was
// ended after it made its tables in their current form, and before it
// recorded its files, runs them on its next open; the column is there.
bool adds_existing_column(nb::handle connection, nb::handle statement);

// Runs and records (on a new installation only records) every eligible
// migration not applied yet, in order, one commit per file. `execute_file`
// runs the statements of the named file in the session's transaction. A
// statement of a file that fails rolls the whole file back and raises
// `error_class` naming the file and the store (never the statement).
void apply_pending_migrations(nb::handle session, nb::handle migrations, nb::handle applied, bool is_web_api,
                              bool is_new_install, nb::handle migration_table, nb::handle log,
                              const std::function<void(nb::handle name)> &execute_file, nb::handle error_class,
                              const StoreNames &names);

}  // namespace zq::sql_store
