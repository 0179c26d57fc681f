// Attribute reads a hot path repeats on the same kind of object.
#pragma once

#include "host/host.h"

namespace zq {

// What a read of one attribute name learned of the object's type: the type,
// and its version tag when the type looks attributes up the generic way and
// holds none of that name itself (no descriptor, no class attribute), so
// that the attribute is the object's own, in its instance dictionary. The
// tag changes with any change to the type or its bases.
struct AttributeRead {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
};

// getattr(object, name): while `known` says the type is as it was, the value
// is taken from the object's dictionary without the type's lookup; any other
// case (another type, a changed type, a name the dictionary lacks) reads it
// the usual way and learns the type again. `name` is an interned text.
nb::object own_attribute(nb::handle object, PyObject *name, AttributeRead &known);

// One attribute name read that way at one place of the code, kept in a
// static: `static OwnAttribute results("scan_results"); results(engine)`.
class OwnAttribute {
  public:
    explicit OwnAttribute(const char *name) : name_(PyUnicode_InternFromString(name)) {
        if (!name_) throw nb::python_error();
    }
    nb::object operator()(nb::handle object) { return own_attribute(object, name_, known_); }

  private:
    PyObject *name_;  // interned, kept for the process
    AttributeRead known_;
};

}  // namespace zq
