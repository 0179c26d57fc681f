// Shared pieces of the core store's table modules: SQLAlchemy columns,
// foreign keys and relationships built through the interpreter, and the
// declarative class made by the base's own metaclass.
#pragma once

#include "core/db/models/base.h"
#include "host/host.h"
#include "core/db/sql_store_support/sql_store.h"
#include "host/utc_time.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace zq::store {

using Options = sql_store::ColumnOptions;
using sql_store::column;

// sqlalchemy.Column(type, ForeignKey(target), **options)
inline nb::object foreign_key_column(nb::handle type, const char *target, Options options = {}) {
    nb::object key = imp("sqlalchemy.ForeignKey")(target);
    return kw_call(imp("sqlalchemy.Column"), {type, key}, options);
}

// sqlalchemy.orm.relationship(target, **options)
inline nb::object relationship(const char *target, Options options = {}) {
    return kw_call(imp("sqlalchemy.orm.relationship"), {nb::str(target)}, options);
}

// The store's declarative base.
inline nb::object declarative_base() { return declarative_base_class.get(); }

// A table class on the store's base: type(Base)(name, (Base,), namespace),
// with the table name in the namespace.
inline nb::object make_table(ClassNs &ns, const char *table_name) {
    ns.attr("__tablename__", nb::str(table_name));
    return ns.make(declarative_base());
}

// A unique index over the natural key of a table class made by make_table:
// its columns as they stand, or with NULL taken as the empty text
// (`null_as_empty`) for keys whose columns may hold NULL. `where` (SQL text,
// or nullptr) limits the index to the rows it selects. The same indexes are
// added to stores made before by a migration file.
inline void unique_natural_key(nb::handle table_class, const char *index_name, std::initializer_list<const char *> columns,
                               bool null_as_empty = false, const char *where = nullptr) {
    nb::list arguments;
    arguments.append(nb::str(index_name));
    nb::object table_columns = table_class.attr("__table__").attr("c");
    for (const char *name : columns) {
        nb::object column_object = table_columns.attr(name);
        if (null_as_empty) column_object = imp("sqlalchemy.func").attr("coalesce")(column_object, "");
        arguments.append(column_object);
    }
    nb::dict options;
    options["unique"] = true;
    if (where) {
        options["sqlite_where"] = imp("sqlalchemy.text")(where);
        options["postgresql_where"] = imp("sqlalchemy.text")(where);
    }
    call_kw(imp("sqlalchemy.Index"), nb::tuple(arguments), options);
}

// Current UTC time without time zone, the store's time stamp default.
inline const nb::object &utcnow() { return utc_now_naive_function(); }
// A fresh short random key.
inline const nb::object &short_key() { return imp("shortuuid.uuid"); }

// Holds a Python lock (threading.Lock / RLock) for the life of a scope; the
// wait for the lock releases the interpreter.
class HeldLock {
public:
    HeldLock(nb::object lock, const char *what) : lock_(std::move(lock)), what_(what) { lock_.attr("acquire")(); }
    ~HeldLock() {
        try {
            lock_.attr("release")();
        } catch (nb::python_error &error) {
            error.discard_as_unraisable(what_);
        }
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    nb::object lock_;
    const char *what_;
};

}  // namespace zq::store
