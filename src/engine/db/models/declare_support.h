// Shared pieces of the engine store's table modules: columns built through
// the interpreter and the table class made by the base's own metaclass.
#pragma once

#include "engine/db/models/base.h"
#include "host/host.h"
#include "core/db/sql_store_support/sql_store.h"

#include <initializer_list>
#include <utility>

namespace zq::engine_store {

using sql_store::ColumnOptions;
using sql_store::column;

// The engine store's own declarative base.
inline nb::object declarative_base() { return declarative_base_class.get(); }

// type(Base)(name, (Base,), namespace) with the table name in the namespace.
inline nb::object make_table(ClassNs &ns, const char *table_name) {
    ns.attr("__tablename__", nb::str(table_name));
    nb::object base = declarative_base();
    return ns.make(nb::make_tuple(base), nb::handle((PyObject *)Py_TYPE(base.ptr())));
}

// The binary form of a 16-byte identifier as Ascii85 text.
inline nb::object ascii85_text(nb::handle raw) {
    return imp("base64.a85encode")(raw).attr("decode")("ascii");
}

}  // namespace zq::engine_store
