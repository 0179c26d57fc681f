// Pydantic records built through pydantic.create_model, with native methods
// placed on the finished class.
#include "host/records.h"

#include <memory>
#include <unordered_map>

namespace zq {

namespace {

// How a field of a record class gets its value when it is not given.
enum class FieldDefault { required, shared, copied, made };

struct ConstructedField {
    nb::object name;
    FieldDefault kind;
    nb::object value;  // the default, or the factory
    bool atoms = false;  // a set of text or of identifiers
};

struct ConstructPlan {
    nb::object model;  // held: its address keys the plan
    bool native = false;
    std::vector<ConstructedField> fields;
};

// Whether a field holds a set of text or of identifiers (Set[str], Set[UUID]).
bool holds_atoms(nb::handle field) {
    nb::object annotation = nb::getattr(field, "annotation", nb::none());
    nb::object set_type = imp("typing.Set");
    return py_eq(annotation, getitem(set_type, imp("builtins.str"))) ||
           py_eq(annotation, getitem(set_type, imp("uuid.UUID")));
}

// A set that holds text or identifiers only can be in no reference cycle, so
// the cycle collector need not walk it: the scanner makes several such sets
// for every value it records, and a full collection walks every object that
// is tracked. Elements added later are of the same kinds (the field's type),
// and freeing the set does not depend on the collector.
void untrack_atom_set(nb::handle value) {
    PyObject *object = value.ptr();
    if (!PySet_CheckExact(object) || !PyObject_GC_IsTracked(object)) return;
    static PyObject *const uuid = imp("uuid.UUID").ptr();  // the import cache holds it for the process
    for (nb::handle element : value)
        if (!PyUnicode_CheckExact(element.ptr()) && Py_TYPE(element.ptr()) != (PyTypeObject *)uuid) return;
    PyObject_GC_UnTrack(object);
}

// Defaults pydantic hands on as they are (smart_deepcopy returns them).
bool shared_default(nb::handle value) {
    PyObject *object = value.ptr();
    return object == Py_None || PyUnicode_CheckExact(object) || PyLong_CheckExact(object) ||
           PyFloat_CheckExact(object) || PyBool_Check(object) || PyBytes_CheckExact(object) ||
           (PyTuple_CheckExact(object) && PyTuple_GET_SIZE(object) == 0) || PyType_Check(object) ||
           zq::isinstance(value, imp("enum.Enum"));
}

ConstructPlan make_construct_plan(nb::handle model) {
    ConstructPlan plan;
    plan.model = nb::borrow(model);
    nb::object config = model.attr("model_config");
    bool simple = nb::getattr(model, "__pydantic_post_init__", nb::none()).is_none() &&
                  !truthy(nb::getattr(model, "__private_attributes__", nb::none())) &&
                  !truthy(nb::getattr(model, "__pydantic_root_model__", nb::bool_(true))) &&
                  !py_eq(config.attr("get")("extra"), nb::str("allow"));
    nb::object undefined = imp("pydantic_core.PydanticUndefined");
    for (auto item : nb::borrow<nb::dict>(model.attr("__pydantic_fields__"))) {
        nb::handle field = item.second;
        if (!nb::getattr(field, "alias", nb::none()).is_none() ||
            !nb::getattr(field, "validation_alias", nb::none()).is_none() ||
            truthy(nb::getattr(field, "default_factory_takes_data", nb::bool_(false))))
            simple = false;
        ConstructedField made{nb::borrow(item.first), FieldDefault::required, nb::none(), holds_atoms(field)};
        nb::object factory = nb::getattr(field, "default_factory", nb::none());
        nb::object value = nb::getattr(field, "default", undefined);
        if (truthy(field.attr("is_required")())) {
            // given, or pydantic says what is missing
        } else if (!factory.is_none()) {
            made.kind = FieldDefault::made;
            made.value = factory;
        } else if (!value.is(undefined)) {
            made.kind = shared_default(value) ? FieldDefault::shared : FieldDefault::copied;
            made.value = value;
        } else {
            simple = false;
        }
        plan.fields.push_back(std::move(made));
    }
    plan.native = simple;
    return plan;
}

ConstructPlan &construct_plan(nb::handle model) {
    static auto *plans = new std::unordered_map<PyObject *, std::unique_ptr<ConstructPlan>>();
    auto found = plans->find(model.ptr());
    if (found != plans->end()) return *found->second;
    auto plan = std::make_unique<ConstructPlan>(make_construct_plan(model));
    return *plans->emplace(model.ptr(), std::move(plan)).first->second;
}

// object.__setattr__(record, name, value): the slots pydantic keeps beside the fields.
void set_slot(nb::handle record, PyObject *name, nb::handle value) {
    if (PyObject_GenericSetAttr(record.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

PyObject *slot_name(const char *name) { return checked(PyUnicode_InternFromString(name)).release().ptr(); }

}  // namespace

bool constructs_in_place(nb::handle model) { return construct_plan(model).native; }

nb::object construct_record(nb::handle model, nb::dict values) {
    ConstructPlan &plan = construct_plan(model);
    if (!plan.native) return call_kw(model, nb::tuple(), values);
    nb::dict fields;
    nb::set given;
    Py_ssize_t used = 0;
    for (const ConstructedField &field : plan.fields) {
        PyObject *value = PyDict_GetItemWithError(values.ptr(), field.name.ptr());
        if (!value && PyErr_Occurred()) throw nb::python_error();
        if (value) {
            if (field.atoms) untrack_atom_set(nb::handle(value));
            fields[field.name] = nb::handle(value);
            given.add(field.name);
            ++used;
            continue;
        }
        switch (field.kind) {
        case FieldDefault::required:
            return call_kw(model, nb::tuple(), values);  // pydantic says what is missing
        case FieldDefault::shared:
            fields[field.name] = field.value;
            break;
        case FieldDefault::copied:
            fields[field.name] = imp("pydantic._internal._utils.smart_deepcopy")(field.value);
            break;
        case FieldDefault::made: {
            nb::object made = field.value();
            if (field.atoms) untrack_atom_set(made);
            fields[field.name] = made;
            break;
        }
        }
    }
    if (used != (Py_ssize_t)values.size()) return call_kw(model, nb::tuple(), values);
    nb::object record = model.attr("__new__")(model);
    static PyObject *const dict_name = slot_name("__dict__"), *const set_name = slot_name("__pydantic_fields_set__"),
                           *const extra_name = slot_name("__pydantic_extra__"),
                           *const private_name = slot_name("__pydantic_private__");
    untrack_atom_set(given);  // field names
    set_slot(record, dict_name, fields);
    set_slot(record, set_name, given);
    set_slot(record, extra_name, nb::none());
    set_slot(record, private_name, nb::none());
    return record;
}

nb::object make_record(nb::handle m, const char *name, nb::handle bases, nb::handle config,
                       const std::vector<RecordField> &fields, const char *doc) {
    nb::dict kwargs;
    if (bases.is_valid() && !bases.is_none()) kwargs["__base__"] = bases;
    if (config.is_valid() && !config.is_none()) kwargs["__cls_kwargs__"] = config;
    kwargs["__module__"] = m.attr("__name__");
    if (doc) kwargs["__doc__"] = doc;
    for (const RecordField &field : fields) {
        nb::object spec = field.spec.is_valid() ? field.spec : nb::object(nb::ellipsis());
        kwargs[field.name] = nb::make_tuple(field.annotation, spec);
    }
    return call_kw(imp("pydantic.create_model"), nb::make_tuple(name), kwargs);
}

void attach_namespace(nb::handle cls, const ClassNs &ns) {
    for (auto item : ns.ns) {
        std::string key = nb::cast<std::string>(item.first);
        if (key == "__module__" || key == "__qualname__") continue;
        nb::object value = nb::borrow(item.second);
        nb::setattr(cls, item.first, value);
        // descriptors such as functools.cached_property learn their name here
        if (nb::hasattr(value, "__set_name__") && !is_native_function(value))
            value.attr("__set_name__")(cls, item.first);
    }
}

void set_abstract_members(nb::handle cls, std::initializer_list<const char *> names) {
    nb::set abstract;
    for (const char *name : names) abstract.add(nb::str(name));
    for (nb::handle base : nb::borrow<nb::tuple>(cls.attr("__mro__"))) {
        if (!nb::hasattr(base, "__abstractmethods__")) continue;
        for (nb::handle name : base.attr("__abstractmethods__")) {
            nb::object member = nb::getattr(cls, name, nb::none());
            if (truthy(nb::getattr(member, "__isabstractmethod__", nb::bool_(false)))) abstract.add(name);
        }
    }
    nb::setattr(cls, "__abstractmethods__", imp("builtins.frozenset")(abstract));
}

nb::object field_info(std::initializer_list<std::pair<const char *, nb::handle>> options) {
    nb::dict kwargs;
    for (const auto &option : options) kwargs[option.first] = option.second;
    return call_kw(imp("pydantic.Field"), nb::tuple(), kwargs);
}

}  // namespace zq
