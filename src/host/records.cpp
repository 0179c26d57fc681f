// Pydantic records built through pydantic.create_model, with native methods
// placed on the finished class.
#include "host/records.h"

namespace zq {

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
