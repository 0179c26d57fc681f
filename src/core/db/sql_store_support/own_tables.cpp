// Which tables of a database a store made (see own_tables.h).
#include "core/db/sql_store_support/own_tables.h"
#include "core/db/sql_store_support/sql_store.h"
#include "core/db/sql_store_support/store_faults.h"
#include "host/made_once.h"

#include <algorithm>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

namespace zq::sql_store {

namespace {

// The columns of the record, as every version writes them.
const std::set<std::string> kRecordColumns = {"name", "store", "store_id", "created"};

// The record's table, in a metadata of its own: the stores' create_all and
// their table listings never see it.
nb::object record_table() {
    static nb::object *slot = nullptr;
    return made_once(slot, [] {
        nb::object string = imp("sqlalchemy.String");
        nb::object current_time = imp("sqlalchemy.text")("CURRENT_TIMESTAMP");
        return nb::object(imp("sqlalchemy.Table")(
            kStoreTablesRecord, imp("sqlalchemy.MetaData")(),
            column(string, {{"name", nb::str("name")}, {"primary_key", nb::bool_(true)}}),
            column(string, {{"name", nb::str("store")}, {"nullable", nb::bool_(false)}}),
            column(string, {{"name", nb::str("store_id")}, {"nullable", nb::bool_(false)}}),
            column(imp("sqlalchemy.TIMESTAMP"), {{"name", nb::str("created")}, {"server_default", current_time}})));
    });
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

// The names of the migration files of `folder` other than those of the web
// API, in the order they run: by the first number of the name, then by name.
std::vector<std::string> ordered_file_names(nb::handle folder) {
    std::vector<std::tuple<long long, std::string>> files;
    for (nb::handle entry : imp("pathlib.Path")(folder).attr("glob")("*.sql")) {
        std::string name = zq::str(entry.attr("name"));
        if (name.size() >= 11 && name.compare(name.size() - 11, 11, ".webapi.sql") == 0) continue;
        size_t begin = name.find_first_of("0123456789");
        long long version = -1;
        if (begin != std::string::npos) {
            size_t end = name.find_first_not_of("0123456789", begin);
            std::string digits = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            version = nb::cast<long long>(imp("builtins.int")(nb::str(digits.c_str())));
        }
        files.emplace_back(version, name);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    for (const auto &file : files) names.push_back(std::get<1>(file));
    return names;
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
        columns.insert(zq::str(imp("builtins.str")(getitem(column_info, nb::str("name"))).attr("lower")()));
    return columns;
}

// How the columns `present` differ from `own`, those of `optional` allowed
// to be missing; "" when they are the same.
std::string columns_difference(const std::set<std::string> &present, const std::set<std::string> &own,
                               const std::set<std::string> &optional) {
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

// Quoted for a statement, whatever the name holds.
std::string quoted_name(const std::string &name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The rows of a one-column-or-more SELECT, each as a tuple.
nb::list selected_rows(nb::handle reading, const std::string &statement) {
    return nb::borrow<nb::list>(with_block(reading.attr("connect")(), [&](nb::handle connection) {
        nb::list rows;
        for (nb::handle row : connection.attr("exec_driver_sql")(nb::str(statement.c_str())))
            rows.append(nb::tuple(row));
        return nb::object(rows);
    }));
}

// What a store finds in its database before it changes anything.
struct Survey {
    // none of the store's tables exists but those the other store sharing
    // the database made (and recorded): none of the store's files has run
    bool is_new = true;
    std::set<std::string> recorded;      // the tables the record lists
    std::set<std::string> of_other;      // those of them the other store made
    std::string own_store_id;            // the store's identifier in the record, or ""
    std::vector<std::string> missing;    // the store's tables the database lacks
    std::vector<std::string> to_record;  // tables of an earlier version's store, not recorded yet
    std::vector<std::string> foreign;    // "name (why it is not the store's)"
};

class Surveyor {
  public:
    Surveyor(nb::handle metadata, nb::handle migration_table, nb::handle migration_folder, const StoreNames &names)
        : own_tables_(metadata.attr("tables")), migration_table_name_(zq::str(core_table(migration_table).attr("name"))),
          migration_folder_(nb::borrow(migration_folder)), names_(names) {}

    Survey survey(nb::handle reading) {
        Survey found;
        nb::object inspector = imp("sqlalchemy.inspect")(reading);
        std::set<std::string> existing;
        for (nb::handle name : inspector.attr("get_table_names")()) existing.insert(zq::str(name));
        if (existing.count(kStoreTablesRecord)) read_record(reading, inspector, found);
        std::vector<std::string> unrecorded;
        for (nb::handle table_name : own_tables_) {
            std::string name = zq::str(table_name);
            if (!existing.count(name)) {
                found.missing.push_back(name);
                continue;
            }
            if (!found.of_other.count(name)) found.is_new = false;
            if (!found.recorded.count(name)) unrecorded.push_back(name);
        }
        if (unrecorded.empty() || !found.foreign.empty()) return found;
        if (made_by_earlier_version(reading, inspector, existing)) {
            found.to_record = unrecorded;
            return found;
        }
        nb::dict added = columns_added_later(migration_folder_);
        for (const std::string &name : unrecorded) {
            std::string difference = columns_difference(columns_in_database(inspector, nb::str(name.c_str())),
                                                        own_columns(name), optional_columns(added, name));
            if (difference.empty()) difference = "the store's columns, but not in the store's record of its tables";
            found.foreign.push_back(name + " (" + difference + ")");
        }
        return found;
    }

    // What a database holding no table at all holds for the store.
    Survey nothing_there() {
        Survey found;
        for (nb::handle table_name : own_tables_) found.missing.push_back(zq::str(table_name));
        return found;
    }

  private:
    std::set<std::string> own_columns(const std::string &table_name) {
        std::set<std::string> columns;
        for (nb::handle column_object : getitem(own_tables_, nb::str(table_name.c_str())).attr("columns"))
            columns.insert(zq::str(column_object.attr("name").attr("lower")()));
        return columns;
    }

    static std::set<std::string> optional_columns(nb::dict added, const std::string &table_name) {
        std::set<std::string> columns;
        nb::str key(table_name.c_str());
        if (added.contains(key))
            for (nb::handle name : added[key]) columns.insert(zq::str(name));
        return columns;
    }

    void read_record(nb::handle reading, nb::handle inspector, Survey &found) {
        std::string difference =
            columns_difference(columns_in_database(inspector, nb::str(kStoreTablesRecord)), kRecordColumns, {});
        if (!difference.empty()) {
            found.foreign.push_back(std::string(kStoreTablesRecord) + " (" + difference + ")");
            return;
        }
        for (nb::handle row : selected_rows(reading, std::string("SELECT name, store, store_id FROM ") + kStoreTablesRecord)) {
            std::string name = zq::str(getitem(row, 0));
            found.recorded.insert(name);
            if (zq::str(getitem(row, 1)) != names_.title)
                found.of_other.insert(name);
            else if (found.own_store_id.empty())
                found.own_store_id = zq::str(getitem(row, 2));
        }
    }

    // Whether the database is a store made by an earlier version, which kept
    // no record: every table of the store there with the store's columns,
    // and the migration table recording the store's first files in order
    // (other names are files of the other store sharing the database).
    bool made_by_earlier_version(nb::handle reading, nb::handle inspector, const std::set<std::string> &existing) {
        nb::dict added = columns_added_later(migration_folder_);
        for (nb::handle table_name : own_tables_) {
            std::string name = zq::str(table_name);
            if (!existing.count(name)) return false;
            if (!columns_difference(columns_in_database(inspector, table_name), own_columns(name), optional_columns(added, name))
                     .empty())
                return false;
        }
        std::set<std::string> applied;
        for (nb::handle row : selected_rows(reading, "SELECT name FROM " + quoted_name(migration_table_name_)))
            applied.insert(zq::str(imp("builtins.str")(getitem(row, 0))));
        std::vector<std::string> files = ordered_file_names(migration_folder_);
        size_t first_missing = 0;
        while (first_missing < files.size() && applied.count(files[first_missing])) ++first_missing;
        if (first_missing == 0) return false;
        for (size_t at = first_missing; at < files.size(); ++at)
            if (applied.count(files[at])) return false;  // a gap: not the files of a store, one after the other
        std::set<std::string> own_files(files.begin(), files.end());
        for (const std::string &name : applied)
            if (!own_files.count(name) && (name.size() < 4 || name.compare(name.size() - 4, 4, ".sql") != 0)) return false;
        return true;
    }

    nb::object own_tables_;
    std::string migration_table_name_;
    nb::object migration_folder_;
    const StoreNames &names_;
};

// Whether the SQLite database file is missing or empty (a new store).
bool empty_file(nb::handle file) {
    struct stat details {};
    return stat(zq::str(file).c_str(), &details) != 0 || details.st_size == 0;
}

Survey survey_database(nb::handle engine, Surveyor &surveyor) {
    nb::object file = sqlite_database_file(engine.attr("url"));
    if (file.is_none()) return surveyor.survey(engine);
    if (empty_file(file)) return surveyor.nothing_there();
    nb::object reading = reading_engine(engine, file);
    try {
        Survey found = surveyor.survey(reading);
        reading.attr("dispose")();
        return found;
    } catch (nb::python_error &error) {
        reading.attr("dispose")();
        // SQLite could not read the file on a connection of its own (it
        // cannot make the -shm file beside it, say): the store's engine
        // reads it and says why when it cannot either
        if (!error.matches(imp("sqlalchemy.exc.DBAPIError"))) throw;
    }
    return surveyor.survey(engine);
}

// Records `tables` as the store's and creates the tables the store lacks,
// in one transaction: on SQLite one opened explicitly, since the sqlite3
// module would commit each CREATE TABLE on its own.
void record_and_create(nb::handle engine, nb::handle metadata, const Survey &found, const StoreNames &names) {
    nb::object record = record_table();
    std::string store_id = found.own_store_id.empty() ? zq::str(imp("uuid.uuid4")().attr("hex")) : found.own_store_id;
    std::vector<std::string> tables = found.to_record;
    for (const std::string &name : found.missing)
        if (!found.recorded.count(name)) tables.push_back(name);
    with_block(engine.attr("connect")(), [&](nb::handle connection) {
        std::string dialect = nb::cast<std::string>(connection.attr("dialect").attr("name"));
        if (dialect == "sqlite") {
            nb::dict no_parameters;
            no_parameters["no_parameters"] = true;
            kw_call(connection.attr("exec_driver_sql"), {nb::str("BEGIN")}, {{"execution_options", no_parameters}});
        }
        kw_call(record.attr("create"), {}, {{"bind", connection}, {"checkfirst", nb::bool_(true)}});
        for (const std::string &name : tables) {
            nb::dict values;
            values["name"] = nb::str(name.c_str());
            values["store"] = nb::str(names.title);
            values["store_id"] = nb::str(store_id.c_str());
            nb::object statement;
            if (dialect == "sqlite" || dialect == "postgresql") {
                // the other store, sharing the database, may record the same table
                nb::object insert = dialect == "sqlite" ? nb::object(imp("sqlalchemy.dialects.sqlite.insert"))
                                                        : nb::object(imp("sqlalchemy.dialects.postgresql.insert"));
                statement = call_kw(insert(record).attr("values"), nb::tuple(), values).attr("on_conflict_do_nothing")();
            } else {
                statement = call_kw(imp("sqlalchemy.insert")(record).attr("values"), nb::tuple(), values);
            }
            connection.attr("execute")(statement);
        }
        kw_call(metadata.attr("create_all"), {}, {{"bind", connection}});
        connection.attr("commit")();
        return nb::none();
    });
}

}  // namespace

bool take_own_tables(nb::handle engine, nb::handle metadata, nb::handle migration_table, nb::handle migration_folder,
                     nb::handle error_class, const StoreNames &names) {
    Surveyor surveyor(metadata, migration_table, migration_folder, names);
    Survey found = survey_database(engine, surveyor);
    if (!found.foreign.empty())
        raise_store_refusal(error_class, names, engine.attr("url"),
                            std::string("The ") + names.title + " refuses to use its database: it holds " +
                                (found.foreign.size() == 1 ? "a table" : "tables") +
                                " named like the store's that the store did not make: " + joined_names(found.foreign) +
                                ". The store creates, changes and writes only tables of its own, which it lists in "
                                "its table " + kStoreTablesRecord + ", so nothing in the database was changed. Point "
                                "the store at a database of its own: set " + names.setting + " to another URL (a new "
                                "SQLite file such as sqlite:////path/to/store.db, or a PostgreSQL database of its "
                                "own), or leave it unset for a file in the user data folder.");
    if (found.missing.empty() && found.to_record.empty()) return found.is_new;
    try {
        record_and_create(engine, metadata, found, names);
    } catch (nb::python_error &error) {
        // an earlier version's store on a read-only mount, say: it is
        // recognised again on the next open, and recorded once it can be
        // written; tables the store lacks cannot do without the write
        if (!found.missing.empty() || !error.matches(error_class)) throw;
        imp("logging.getLogger")("zorq_quorvel.store")
            .attr("info")("%s It recognises the tables of its earlier version again on its next open, and records "
                          "them as its own once it can.",
                          nb::str(error.value()));
    }
    return found.is_new;
}

}  // namespace zq::sql_store
