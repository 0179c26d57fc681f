// Module zorq_quorvel.engine.db.serializer: the JSON text that the engine
// store writes into its JSON columns.
//
// One native pass copies the value and replaces special floats by the strings
// "nan", "inf" and "-inf" (PostgreSQL JSON columns refuse the bare tokens),
// wherever they stand: in lists, tuples, dicts, numpy float scalars of any
// width and the fields of dataclass records. numpy integers become ints and
// dataclass records the mapping of their fields. The caller's value is never
// changed. Everything else that the standard JSON writer cannot encode (sets,
// arrays, other objects) is refused by the encoder with TypeError.
#include "engine/db/serializer.h"
#include "host/host.h"
#include "core/db/sql_store_support/sql_store.h"

#include <unordered_set>

using namespace zq;

namespace {

// Containers on the path from the root to the value being copied: a value
// that holds itself is refused as the JSON writer refuses it.
using ContainerPath = std::unordered_set<PyObject *>;

nb::object float_value(double value, nb::handle original) {
    if (const char *text = sql_store::special_float_text(value)) return nb::str(text);
    if (original.is_valid()) return nb::borrow(original);
    return nb::float_(value);
}

bool is_dataclass_instance(nb::handle value) {
    if (PyType_Check(value.ptr())) return false;
    return nb::hasattr(nb::handle((PyObject *)Py_TYPE(value.ptr())), "__dataclass_fields__");
}

nb::object copy_value(nb::handle value, ContainerPath &path);

// Marks a container as being copied for the life of the guard, and keeps the
// interpreter's recursion limit in force for deeply nested values.
class ContainerGuard {
public:
    ContainerGuard(nb::handle container, ContainerPath &path) : container_(container.ptr()), path_(path) {
        if (!path_.insert(container_).second) raise_value_error("Circular reference detected");
        if (Py_EnterRecursiveCall(" while writing a JSON value")) {
            path_.erase(container_);
            throw nb::python_error();
        }
    }
    ~ContainerGuard() {
        Py_LeaveRecursiveCall();
        path_.erase(container_);
    }

private:
    PyObject *container_;
    ContainerPath &path_;
};

nb::object copy_sequence(nb::handle sequence, ContainerPath &path) {
    ContainerGuard guard(sequence, path);
    nb::object items = checked(PySequence_Fast(sequence.ptr(), "a sequence is expected"));
    nb::list copied;
    // The size is read again at every step: for a list, `items` is the list
    // itself, which code run by a conversion could shorten.
    for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(items.ptr()); ++index) {
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), index));
        copied.append(copy_value(item, path));
    }
    return copied;
}

nb::object copy_mapping(nb::handle mapping, ContainerPath &path) {
    ContainerGuard guard(mapping, path);
    nb::dict copied;
    Py_ssize_t position = 0;
    PyObject *key_ptr = nullptr, *value_ptr = nullptr;
    while (PyDict_Next(mapping.ptr(), &position, &key_ptr, &value_ptr)) {
        nb::object key = nb::borrow(key_ptr), item = nb::borrow(value_ptr);
        copied[key] = copy_value(item, path);
    }
    return copied;
}

// The copy of one value with its special floats replaced.
nb::object copy_value(nb::handle value, ContainerPath &path) {
    PyObject *object = value.ptr();
    if (PyFloat_CheckExact(object)) return float_value(PyFloat_AS_DOUBLE(object), value);
    if (object == Py_None || PyUnicode_CheckExact(object) || PyLong_CheckExact(object) || PyBool_Check(object))
        return nb::borrow(value);
    if (PyList_Check(object) || PyTuple_Check(object)) return copy_sequence(value, path);
    if (PyDict_Check(object)) return copy_mapping(value, path);
    if (PyFloat_Check(object)) return float_value(PyFloat_AsDouble(object), value);
    if (PyUnicode_Check(object) || PyLong_Check(object)) return nb::borrow(value);
    if (zq::isinstance(value, imp("numpy.integer"))) return nb::int_(value);
    if (zq::isinstance(value, imp("numpy.floating"))) return float_value(nb::cast<double>(nb::float_(value)), nb::handle());
    if (is_dataclass_instance(value)) {
        nb::object fields = imp("builtins.vars")(value);
        return copy_mapping(fields, path);
    }
    // Left for the encoder, which refuses it.
    return nb::borrow(value);
}

// Pauses the cyclic garbage collector while the copy is built: the copy
// creates containers only, none of them in a cycle, and a collection
// triggered by them would traverse the caller's whole value again and again.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(truthy(imp("gc.isenabled")())) {
        if (was_enabled_) imp("gc.disable")();
    }
    ~CollectorPause() {
        if (!was_enabled_) return;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *result = PyObject_CallNoArgs(imp("gc.enable").ptr());
        Py_XDECREF(result);
        PyErr_Restore(type, value, traceback);
    }

private:
    bool was_enabled_;
};

nb::object walk_object_for_floats(nb::handle value) {
    CollectorPause pause;
    ContainerPath path;
    return copy_value(value, path);
}

nb::object substitute_named_floats(nb::handle value) { return walk_object_for_floats(value); }

nb::object encoder_default(nb::handle self, nb::handle value) {
    if (zq::isinstance(value, imp("numpy.integer"))) return nb::int_(value);
    if (zq::isinstance(value, imp("numpy.floating"))) return float_value(nb::cast<double>(nb::float_(value)), nb::handle());
    if (is_dataclass_instance(value)) return walk_object_for_floats(imp("builtins.vars")(value));
    return imp("json.JSONEncoder").attr("default")(self, value);
}

nb::object json_serializer(nb::handle module, nb::handle value) {
    nb::object copied = substitute_named_floats(value);
    return kw_call(imp("json.dumps"), {copied},
                   {{"cls", module.attr("NumpyJsonEncoder")}, {"allow_nan", nb::bool_(false)}});
}

void def_encoder(nb::module_ &m) {
    ClassNs ns(m, "NumpyJsonEncoder", "Extend default JSON behaviour to support numpy values");
    ns.method("default", Sig().self().a("o"), &encoder_default);
    m.attr("NumpyJsonEncoder") = ns.make(nb::make_tuple(imp("json.JSONEncoder")));
}

void def_functions(nb::module_ &m) {
    m.attr("_walk_object_for_floats") =
        fn(m, "_walk_object_for_floats", Sig().a("obj"), &walk_object_for_floats);
    m.attr("substitute_named_floats") = fn(
        m, "substitute_named_floats", Sig().at("obj", "Any").returns("Any"), &substitute_named_floats,
        {"", "", "Return a copy of the object in which special float values are replaced by their string "
                 "counterparts (\"nan\", \"inf\", \"-inf\"), since PostgreSQL JSON columns refuse NaN and "
                 "infinity."});
    engine_json::json_serializer_function.define(
        m, fn(m, "json_serializer", Sig().at("obj", "Any").returns("str"),
              [m](nb::handle value) { return json_serializer(m, value); }, {"", "", "Custom serialiser"}));
}

}  // namespace

ZQ_MODULE(init_engine_db_serializer, "zorq_quorvel.engine.db.serializer") {
    m.attr("__doc__") =
        "JSON serialisation of the engine store's JSON columns.\n\n"
        "numpy floats become floats, numpy integers become integers, NaN becomes \"nan\",\n"
        "negative infinity \"-inf\" and infinity \"inf\".\n";
    m.attr("np") = imp("numpy");
    def_encoder(m);
    def_functions(m);
}
