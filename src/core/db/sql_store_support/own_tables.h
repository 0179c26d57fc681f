// Which tables of a database a store made, shared by the core and the engine
// stores: a store creates, migrates and writes only tables of its own, and
// knows them by a record it wrote itself, never by their names.
//
// The record is the table "zorq_store_tables" of the store's database: one row
// per table a store of this package made there (the table's name, the store
// that made it, "core store" or "engine store", a random identifier of that
// store, written when it first made tables in the database, and when). The
// rows are written in the transaction that creates their tables, before the
// first of them, so a process killed during a first open leaves the record
// with its tables or neither. Both stores may share one database: a table
// one of them recorded is the other's as well.
#pragma once

#include "core/db/sql_store_support/sql_store.h"
#include "host/host.h"

namespace zq::sql_store {

// The name of the table holding the record.
constexpr const char *kStoreTablesRecord = "zorq_store_tables";

// Makes the database behind `engine` the store's, or refuses it before
// anything in it is created or changed; true when none of the store's
// tables (those of `metadata`) existed before, but those the other store
// sharing the database made (a new installation: its files need not run).
//
// A table named like one of the store's is the store's when the record
// lists it. A database without the record (or whose record lists none of
// them) that holds tables of the store's names is a store made by an
// earlier version of this package only when it holds every table of the
// store, each with the store's columns (those that files of
// `migration_folder` add later may be missing, as in a store not upgraded
// yet), and its migration table (`migration_table`) records the store's
// files in their order, the first ones without a gap; its tables are then
// recorded as the store's. Anything else, and a record table of another
// shape, raises `error_class` naming each table and why it is not the
// store's. The tables the store lacks are then created in its current form,
// in one transaction with their record. An SQLite file is read on a
// read-only connection of its own, so a refused file is left exactly as it
// was; a store whose record and tables are complete is not written at all.
bool take_own_tables(nb::handle engine, nb::handle metadata, nb::handle migration_table, nb::handle migration_folder,
                     nb::handle error_class, const StoreNames &names);

}  // namespace zq::sql_store
