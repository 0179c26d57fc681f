// Module zorq_quorvel.core.store: the key-value store through which the steps
// of a pipeline share datasets, models, metrics and the like.
//
// Keys are read, written and deleted as attributes of the store. A read the
// store cannot answer falls back to its parent store; a read of the linked
// pipeline's lower-cased name answers the store itself. The hooks are the
// class's own __getattr__ / __setattr__ / __delattr__, so ordinary attribute
// lookup (the class's operations and the three fields) always runs first.
#include "core/store.h"
#include "host/host.h"

using namespace zq;

namespace {

// The object's own attribute, read past the store's hooks; an invalid handle
// when the object lacks it (an instance restored without a state).
nb::object own_field(nb::handle self, const char *name) {
    PyObject *value = PyObject_GenericGetAttr(self.ptr(), nb::str(name).ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(value);
}

void set_own_field(nb::handle self, const char *name, nb::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), nb::str(name).ptr(), value.ptr()) < 0) throw nb::python_error();
}

// AttributeError(name): the message is exactly the key name, raised while the
// failed lookup's KeyError is being handled (it is the error's context).
[[noreturn]] void raise_missing_key(nb::handle name) {
    nb::object failed_lookup = checked(PyObject_CallOneArg(PyExc_KeyError, name.ptr()));
    nb::object missing = checked(PyObject_CallOneArg(PyExc_AttributeError, name.ptr()));
    PyException_SetContext(missing.ptr(), failed_lookup.release().ptr());
    PyErr_SetObject(PyExc_AttributeError, missing.ptr());
    throw nb::python_error();
}

void init_store(nb::handle self, nb::handle parent_store) {
    set_own_field(self, "_db", nb::dict());
    set_own_field(self, "_parent_store", parent_store);
    set_own_field(self, "_pipeline_name", nb::none());
}

// Runs only when the ordinary lookup failed: the pipeline name, then the own
// entries, then the parent chain.
nb::object get_key(nb::handle self, nb::handle name) {
    nb::object pipeline_name = own_field(self, "_pipeline_name");
    if (pipeline_name.is_valid() && !pipeline_name.is_none() && py_eq(pipeline_name, name)) return nb::borrow(self);
    nb::object entries = own_field(self, "_db");
    if (entries.is_valid() && PyDict_Check(entries.ptr())) {
        PyObject *value = PyDict_GetItemWithError(entries.ptr(), name.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    nb::object parent = own_field(self, "_parent_store");
    if (parent.is_valid() && truthy(parent)) return nb::getattr(parent, name);
    raise_missing_key(name);
}

void set_key(nb::handle self, nb::handle name, nb::handle value) {
    if (py_eq(name, nb::str("_pipeline_name"))) {
        set_own_field(self, "_pipeline_name", value);
        return;
    }
    nb::object entries = own_field(self, "_db");
    if (!entries.is_valid()) raise_missing_key(nb::str("_db"));
    if (PyObject_SetItem(entries.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

void delete_key(nb::handle self, nb::handle name) {
    nb::object entries = own_field(self, "_db");
    if (!entries.is_valid() || !py_contains(entries, name)) raise_missing_key(name);
    if (PyObject_DelItem(entries.ptr(), name.ptr()) < 0) throw nb::python_error();
}

// getattr(self, name, default): only the attribute error counts as missing.
nb::object get_with_default(nb::handle self, nb::handle name, nb::handle fallback) {
    PyObject *value = PyObject_GetAttr(self.ptr(), name.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}

void set_default(nb::handle self, nb::handle field, nb::handle default_value) {
    if (!nb::hasattr(self, field)) nb::setattr(self, field, default_value);
}

void set_pipeline(nb::handle self, nb::handle pipeline) {
    nb::setattr(self, "_pipeline_name", pipeline.attr("name").attr("lower")());
}

// The own entries without the ones that never travel, the link, the parent.
nb::dict store_state(nb::handle module, nb::handle self) {
    nb::object excluded = module.attr("NO_PICKLE_ITEMS");
    nb::dict kept;
    nb::object entries = own_field(self, "_db");
    if (entries.is_valid())
        for (auto [key, value] : nb::borrow<nb::dict>(entries))
            if (!py_contains(excluded, key)) kept[key] = value;
    nb::object pipeline_name = own_field(self, "_pipeline_name");
    nb::object parent = own_field(self, "_parent_store");
    nb::dict state;
    state["_db"] = kept;
    state["_pipeline_name"] = pipeline_name.is_valid() ? pipeline_name : nb::none();
    state["_parent_store"] = parent.is_valid() ? parent : nb::none();
    return state;
}

void restore_state(nb::handle self, nb::handle state) {
    nb::object fields = own_field(self, "__dict__");
    if (fields.is_valid() && PyDict_Check(fields.ptr())) fields.attr("update")(state);
}

// ------------------------------------------------------------ binding

void def_hooks(ClassNs &store) {
    store.method("__init__", Sig().self().a("parent_store", nb::none()).ann("Optional[Store]"),
                 &init_store);
    store.method("__getattr__", Sig().self().at("name", "str"),
                 &get_key);
    store.method("__setattr__", Sig().self().at("name", "str").a("value"),
                 &set_key);
    store.method("__delattr__", Sig().self().at("name", "str"),
                 &delete_key);
}

void def_accessors(ClassNs &store) {
    store.method("set_default", Sig().self().at("field", "str").a("default_value"),
                 &set_default);
    store.method("set_pipeline", Sig().self().a("pipeline"),
                 &set_pipeline);
    store.method("get", Sig().self().at("name", "str").a("default"),
                 &get_with_default);
}

void def_pickling(ClassNs &store, nb::handle module) {
    nb::object owner = nb::borrow(module);
    store.method("__getstate__", Sig().self(), [owner](nb::handle self) { return store_state(owner, self); });
    store.method("__setstate__", Sig().self().a("state"),
                 &restore_state);
}

}  // namespace

ZQ_MODULE(init_core_store, "zorq_quorvel.core.store") {
    nb::set never_pickled;
    for (const char *key : {"repaired_datasets", "model", "dataset"}) never_pickled.add(nb::str(key));
    m.attr("NO_PICKLE_ITEMS") = never_pickled;
    ClassNs store(m, "Store", "Values shared by the steps of a pipeline, read and written as attributes.");
    def_hooks(store);
    def_accessors(store);
    def_pickling(store, m);
    pipeline_store::store_class.define(m, store.make());
}
