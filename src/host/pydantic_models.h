// Pydantic records built from C++ with pydantic.create_model.
#pragma once

#include "host/host.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace zq::pyd {

// One field of a record: name, type, and default (an invalid handle: required).
struct ModelField {
    const char *name;
    nb::object type;
    nb::object default_value;
};

// The record of `record_class` (one of our pydantic models) that pydantic
// validates from `data`: its model_validate, pydantic's own classmethod.
inline nb::object validated(nb::handle record_class, nb::handle data) {
    return record_class.attr("model_validate")(data);
}

// pydantic.Field(**options)
inline nb::object field_info(std::initializer_list<std::pair<const char *, nb::handle>> options) {
    return kw_call(imp("pydantic.Field"), {}, options);
}

// pydantic.create_model(name, __base__, __module__, __doc__, __namespace__, **fields)
//
// With `methods_in_order` the native methods stay in the namespace, in their
// places among the other members, and the record's configuration tells
// pydantic to leave them alone (ignored_types); the record must then have no
// configuration and no base of its own.
inline nb::object create_model(nb::handle m, const char *name, const std::vector<ModelField> &fields,
                               nb::handle namespace_, const char *doc = nullptr,
                               nb::handle base = nb::handle(), bool methods_in_order = false) {
    nb::dict keywords;
    keywords["__module__"] = m.attr("__name__");
    if (doc) keywords["__doc__"] = nb::str(doc);
    if (base.is_valid()) keywords["__base__"] = base;
    // Native methods are placed on the finished class (pydantic would take
    // them for fields); validators, private attributes and properties go
    // into the namespace it reads. The module and the qualified name are
    // create_model's own arguments.
    nb::dict members, methods;
    nb::object native_type;  // the class of the native methods, once one is seen
    if (namespace_.is_valid()) {
        for (auto item : nb::borrow<nb::dict>(namespace_)) {
            std::string key = nb::cast<std::string>(item.first);
            if (key == "__module__" || key == "__qualname__" || key == "__doc__") continue;
            bool native = is_native_function(item.second);
            if (native) native_type = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(item.second.ptr())));
            if (native && !methods_in_order)
                methods[item.first] = item.second;
            else
                members[item.first] = item.second;
        }
        if (methods_in_order && native_type.is_valid())
            keywords["__config__"] =
                kw_call(imp("pydantic.ConfigDict"), {}, {{"ignored_types", nb::make_tuple(native_type)}});
        keywords["__namespace__"] = members;
    }
    for (const ModelField &field : fields) {
        nb::object default_value =
            field.default_value.is_valid() ? field.default_value : nb::borrow(Py_Ellipsis);
        keywords[field.name] = nb::make_tuple(field.type, default_value);
    }
    nb::object model = call_kw(imp("pydantic.create_model"), nb::make_tuple(nb::str(name)), keywords);
    for (auto item : methods) nb::setattr(model, item.first, item.second);
    return model;
}

// A text-valued enumeration: class Name(str, Enum) with the given members.
inline nb::object make_text_enum(nb::handle m, const char *name,
                                 std::initializer_list<std::pair<const char *, const char *>> members) {
    nb::list items;
    for (const auto &member : members) items.append(nb::make_tuple(member.first, member.second));
    nb::dict keywords;
    keywords["module"] = m.attr("__name__");
    keywords["qualname"] = name;
    keywords["type"] = imp("builtins.str");
    return call_kw(imp("enum.Enum"), nb::make_tuple(name, items), keywords);
}

// typing expressions
inline nb::object dict_of(nb::handle key, nb::handle value) {
    return getitem(imp("builtins.dict"), nb::make_tuple(key, value));
}
inline nb::object list_of(nb::handle item) { return getitem(imp("builtins.list"), item); }
inline nb::object optional_of(nb::handle item) { return getitem(imp("typing.Optional"), item); }

}  // namespace zq::pyd
