// Module zorq_quorvel.core.db.serializer: the text that the core store keeps
// for every JSON column.
//
// Non-finite numbers become the strings "nan", "inf" and "-inf" (PostgreSQL's
// JSON refuses NaN and Infinity), numpy scalars become plain numbers and
// booleans, records (dataclass instances) become the map of their attributes
// and sets become arrays. These are converted before the dump, so a value
// that holds them never makes a commit fail after the work is done.
#include "core/db/serializer.h"
#include "host/host.h"
#include "core/db/sql_store_support/sql_store.h"

using namespace zq;

namespace {

// The float itself, or the text of a special float.
nb::object finite_or_text(double number, nb::handle original) {
    if (const char *text = sql_store::special_float_text(number)) return nb::str(text);
    return nb::borrow(original);
}

bool is_record(nb::handle value) {
    return !PyType_Check(value.ptr()) && truthy(imp("dataclasses.is_dataclass")(value));
}

// The attribute map of a record: its __dict__, or its fields when it uses slots.
nb::dict record_attributes(nb::handle record) {
    if (nb::hasattr(record, "__dict__")) return nb::borrow<nb::dict>(imp("builtins.vars")(record));
    nb::dict attributes;
    for (nb::handle field : imp("dataclasses.fields")(record)) {
        nb::object name = field.attr("name");
        attributes[name] = nb::getattr(record, name);
    }
    return attributes;
}

// The elements of a set in a stable order: sorted when they compare, else as iterated.
nb::list set_elements(nb::handle values) {
    try {
        return nb::borrow<nb::list>(imp("builtins.sorted")(values));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return nb::borrow<nb::list>(imp("builtins.list")(values));
    }
}

nb::object walk_object_for_floats(nb::handle value) {
    PyObject *raw = value.ptr();
    // the common leaves first: strings, integers, booleans and None stay as they are
    if (PyUnicode_CheckExact(raw) || PyLong_CheckExact(raw) || PyBool_Check(raw) || value.is_none())
        return nb::borrow(value);
    if (PyList_Check(raw) || PyTuple_Check(raw)) {
        nb::list walked;
        for (nb::handle element : value) walked.append(walk_object_for_floats(element));
        return walked;
    }
    if (PyDict_Check(raw)) {
        nb::dict walked;
        for (auto [key, element] : nb::borrow<nb::dict>(value)) walked[key] = walk_object_for_floats(element);
        return walked;
    }
    if (PyFloat_Check(raw)) return finite_or_text(PyFloat_AsDouble(raw), value);
    if (zq::isinstance(value, imp("numpy.floating")))
        return finite_or_text(nb::cast<double>(imp("builtins.float")(value)), value);
    if (zq::isinstance(value, imp("numpy.bool_"))) return nb::bool_(truthy(value));
    if (PyAnySet_Check(raw)) {
        nb::list walked;
        for (nb::handle element : set_elements(value)) walked.append(walk_object_for_floats(element));
        return walked;
    }
    if (is_record(value)) return walk_object_for_floats(record_attributes(value));
    return nb::borrow(value);
}

nb::object substitute_named_floats(nb::handle value) {
    return walk_object_for_floats(imp("copy.deepcopy")(value));
}

// The JSON form of what the base encoder cannot write itself, or nullptr.
nb::object plain_value(nb::handle value) {
    if (zq::isinstance(value, imp("numpy.integer"))) return imp("builtins.int")(value);
    if (zq::isinstance(value, imp("numpy.floating"))) return imp("builtins.float")(value);
    if (zq::isinstance(value, imp("numpy.bool_"))) return nb::bool_(truthy(value));
    if (PyAnySet_Check(value.ptr())) return set_elements(value);
    if (is_record(value)) return record_attributes(value);
    return nb::object();
}

nb::object encoder_default(nb::handle self, nb::handle value, nb::handle base_encoder) {
    nb::object plain = plain_value(value);
    if (plain.is_valid()) return plain;
    return base_encoder.attr("default")(self, value);
}

nb::object json_serializer(nb::handle module, nb::handle value) {
    return kw_call(imp("json.dumps"), {substitute_named_floats(value)},
                   {{"cls", module.attr("NumpyJsonEncoder")}, {"allow_nan", nb::bool_(false)}});
}

void def_encoder(nb::module_ &m) {
    nb::object base_encoder = imp("json.JSONEncoder");
    ClassNs ns(m, "NumpyJsonEncoder", "Extend default JSON behaviour to support numpy values");
    ns.method("default", Sig().self().a("o"),
              [base_encoder](nb::handle self, nb::handle value) { return encoder_default(self, value, base_encoder); });
    m.attr("NumpyJsonEncoder") = ns.make(base_encoder);
}

void def_functions(nb::module_ &m) {
    m.attr("_walk_object_for_floats") = fn(m, "_walk_object_for_floats", Sig().a("obj"),
                                           &walk_object_for_floats);
    m.attr("substitute_named_floats") = fn(m, "substitute_named_floats", Sig().a("obj"),
                                           &substitute_named_floats);
    store_json::json_serializer_function.define(
        m, fn(m, "json_serializer", Sig().a("obj"), [m](nb::handle value) { return json_serializer(m, value); },
              {"", "", "Custom serialiser"}));
}

}  // namespace

namespace zq::store_json {

nb::object json_text(nb::handle value) {
    // json.dumps' default hook, doing what the module's encoder class does
    static nb::object *default_hook = new nb::object(nb::cpp_function([](nb::handle unknown) -> nb::object {
        nb::object plain = plain_value(unknown);
        if (plain.is_valid()) return plain;
        raise_type_error("Object of type " + zq::str(unknown.type().attr("__name__")) + " is not JSON serializable");
    }));
    return kw_call(imp("json.dumps"), {substitute_named_floats(value)},
                   {{"default", *default_hook}, {"allow_nan", nb::bool_(false)}});
}

}  // namespace zq::store_json

ZQ_MODULE(init_core_db_serializer, "zorq_quorvel.core.db.serializer") {
    def_encoder(m);
    def_functions(m);
}
