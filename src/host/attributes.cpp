// Attribute reads a hot path repeats on the same kind of object.
#include "host/attributes.h"

namespace zq {

nb::object own_attribute(nb::handle object, PyObject *name, AttributeRead &known) {
    PyTypeObject *type = Py_TYPE(object.ptr());
#ifndef Py_GIL_DISABLED
    if (type == known.type && known.version != 0 && type->tp_version_tag == known.version) {
        PyObject **slot = _PyObject_GetDictPtr(object.ptr());
        if (slot && *slot) {
            PyObject *value = PyDict_GetItemWithError(*slot, name);
            if (value) return nb::borrow(value);
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
#endif
    nb::object value = checked(PyObject_GetAttr(object.ptr(), name));
    known = AttributeRead{};
#ifndef Py_GIL_DISABLED
    // looked up after the read: the lookup gives the type its version tag
    if (type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, name) && type->tp_version_tag != 0)
        known = AttributeRead{type, type->tp_version_tag};
#endif
    return value;
}

}  // namespace zq
