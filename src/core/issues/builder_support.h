// The parts every record of the issues package shares: equality of records
// as tuples of their fields, and the builders' __init__ that resets, one-value
// setters that return the builder for chaining.
#pragma once

#include "host/class_hooks.h"
#include "host/host.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace zq::issues {

// The values of the record's fields that take part in comparisons, in field order.
inline nb::tuple compared_fields(nb::handle record) {
    nb::list values;
    for (nb::handle field : imp("dataclasses.fields")(record))
        if (truthy(field.attr("compare"))) values.append(nb::getattr(record, field.attr("name")));
    return nb::tuple(values);
}

// Records of one class are equal when their fields are, compared as tuples:
// a field holding the very same object on both sides is equal even when the
// object is not equal to itself (a NaN default). Interpreters from 3.13
// compare the fields one by one with ==, by which a record holding NaN would
// differ from its own copy.
inline nb::object records_equal(nb::handle self, nb::handle other) {
    if (!self.type().is(other.type())) return nb::borrow(Py_NotImplemented);
    return nb::bool_(compared_fields(self).equal(compared_fields(other)));
}

inline void def_record_equality(ClassNs &record) {
    record.method("__eq__", Sig().self().a("other"),
                  &records_equal);
}

// def __init__(self): self.reset()
inline void def_init_by_reset(ClassNs &builder) {
    builder.method("__init__", Sig().self(), [](nb::handle self) { replaceable(self, "reset", kSubclassHook)(); });
}

// def <method>(self, <param>: <ann>): self.<attr> = <param>; return self
// (no annotation when `ann` is null)
struct Setter {
    const char *method, *param, *ann, *attr;
};

inline nb::object set_and_chain(nb::handle self, const char *attr, nb::handle value) {
    self.attr(attr) = value;
    return nb::borrow(self);
}

inline void def_setters(ClassNs &builder, std::initializer_list<Setter> setters) {
    for (const Setter &setter : setters) {
        const char *attr = setter.attr;
        Sig sig = Sig().self();
        if (setter.ann)
            sig.at(setter.param, setter.ann);
        else
            sig.a(setter.param);
        builder.method(setter.method, std::move(sig),
                       [attr](nb::handle self, nb::handle value) { return set_and_chain(self, attr, value); });
    }
}

}  // namespace zq::issues
