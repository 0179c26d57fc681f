// Pydantic records and classes finished after creation, built from C++.
#pragma once

#include "host/host.h"

#include <vector>

namespace zq {

// One field of a pydantic record: its annotation object and either a default
// value or a pydantic FieldInfo (Field(...)); an invalid `spec` marks a
// required field.
struct RecordField {
    const char *name;
    nb::object annotation;
    nb::object spec;
};

// pydantic.create_model(name, __base__=bases, __module__=<m>, __cls_kwargs__=config, **fields)
nb::object make_record(nb::handle m, const char *name, nb::handle bases, nb::handle config,
                       const std::vector<RecordField> &fields, const char *doc = nullptr);

// A record of the pydantic class `model` made from `values` that are already
// of its fields' types, as pydantic's model_construct makes one (nothing is
// validated or copied): the given fields, then the defaults of the others (a
// default factory called, a mutable default copied as pydantic copies it), in
// the fields' order, the given ones as the fields set. For a class whose
// records need more than that (a post-init step, private attributes, extra
// fields kept, a root model, aliases, a factory that reads the other fields)
// or values it does not have the fields for, it is model(**values).
nb::object construct_record(nb::handle model, nb::dict values);
// Whether construct_record makes the records of `model` itself, without
// calling the class (given every required field and no other key).
bool constructs_in_place(nb::handle model);

// Places every entry of a class namespace built with ClassNs onto an existing
// class (methods, properties), leaving out the module and name entries.
void attach_namespace(nb::handle cls, const ClassNs &ns);

// Marks `names` as the abstract members of `cls` (its __abstractmethods__),
// together with those it inherits and does not define.
void set_abstract_members(nb::handle cls, std::initializer_list<const char *> names);

// pydantic.Field(**options)
nb::object field_info(std::initializer_list<std::pair<const char *, nb::handle>> options);

}  // namespace zq

namespace zq {

// list(iterable) / set(iterable): new containers, whatever the argument
// (an accessor, a call result or a handle).
inline nb::list to_list(nb::handle iterable) { return nb::steal<nb::list>(checked(PySequence_List(iterable.ptr())).release()); }
inline nb::set to_set(nb::handle iterable) { return nb::steal<nb::set>(checked(PySet_New(iterable.ptr())).release()); }

}  // namespace zq

namespace zq {
// str(o) as a Python string object.
inline nb::str text_of(nb::handle value) { return nb::steal<nb::str>(checked(PyObject_Str(value.ptr())).release()); }
}  // namespace zq

namespace zq {
// Resolves import-cache entries ahead of use. Code that runs inside a trace
// hook must not import: the interpreter would look the import machinery up
// in the traced frame's builtins, which a program may have replaced.
inline void warm_imports(std::initializer_list<const char *> keys) {
    for (const char *key : keys) imp(key);
}
}  // namespace zq
