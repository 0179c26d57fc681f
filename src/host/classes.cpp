// Class builders: real Python classes (plain, abstract, dataclasses, enums,
// namedtuples, exceptions) whose methods are NativeFunctions.
#include "host/host.h"

namespace zq {

ClassNs::ClassNs(nb::handle m, const char *cname, const char *doc) : name(cname) {
    module = nb::cast<std::string>(m.attr("__name__"));
    qualname = cname;
    ns["__module__"] = module;
    ns["__qualname__"] = qualname;
    if (doc) ns["__doc__"] = doc;
}

FnInfo ClassNs::info(const char *fname, const char *doc) const {
    FnInfo i;
    i.module = module;
    i.qualname = qualname + "." + fname;
    if (doc) i.doc = doc;
    return i;
}

ClassNs &ClassNs::abstract(const char *fname, Sig sig, const char *doc) {
    std::string qn = qualname + "." + fname;
    // an abstract hook takes whatever its signature declares and only refuses
    // to run, so its body is the builder's own, not one that names parameters
    nb::object f = make_function(
        nb::handle(), fname, std::move(sig),
        [qn](Args &) -> nb::object { raise(nb::handle(PyExc_NotImplementedError), qn + " is abstract."); },
        info(fname, doc));
    ns[fname] = imp("abc.abstractmethod")(f);
    return *this;
}

ClassNs &ClassNs::install_property(const char *pname, nb::handle fget, nb::handle fset, const char *doc) {
    ns[pname] = imp("builtins.property")(fget, fset, nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
    return *this;
}

ClassNs &ClassNs::abstract_property(const char *pname, const char *doc) {
    std::string qn = qualname + "." + pname;
    nb::object fget = fn(
        nb::handle(), pname, Sig().self(),
        [qn](nb::handle) -> nb::object { raise(nb::handle(PyExc_NotImplementedError), qn + " is abstract."); },
        info(pname, doc));
    ns[pname] = imp("builtins.property")(imp("abc.abstractmethod")(fget));
    return *this;
}

ClassNs &ClassNs::attr(const char *aname, nb::handle value) {
    ns[aname] = value;
    return *this;
}

static nb::tuple as_bases(nb::handle bases) {
    if (!bases.is_valid() || bases.is_none()) return nb::tuple();
    if (nb::isinstance<nb::tuple>(bases)) return nb::borrow<nb::tuple>(bases);
    return tup({bases});
}

nb::object ClassNs::make(nb::handle bases, nb::handle metaclass) {
    // types.new_class, as a class statement: generic bases (Generic[T, S])
    // resolve through __mro_entries__ and __orig_bases__ is recorded
    nb::tuple b = as_bases(bases);
    nb::dict kwds;
    if (metaclass.is_valid() && !metaclass.is_none()) kwds["metaclass"] = metaclass;
    nb::dict body = ns;
    return imp("types.new_class")(name, b, kwds, nb::cpp_function([body](nb::dict target) { target.update(body); }));
}

nb::object ClassNs::make_abc(nb::handle bases) { return make(bases, imp("abc.ABCMeta")); }

nb::object ClassNs::make_dataclass(const std::vector<Field> &fields, bool frozen, nb::handle bases, bool eq,
                                   bool unsafe_hash) {
    nb::object field = imp("dataclasses.field");
    nb::list specs;
    for (const Field &f : fields) {
        nb::dict kw;
        if (f.def.is_valid()) kw["default"] = f.def;
        if (f.factory.is_valid()) kw["default_factory"] = f.factory;
        if (!f.init) kw["init"] = false;
        if (!f.repr) kw["repr"] = false;
        if (!f.compare) kw["compare"] = false;
        if (kw.size() == 0)
            specs.append(nb::make_tuple(f.name, f.ann));
        else
            specs.append(nb::make_tuple(f.name, f.ann, call_kw(field, nb::tuple(), kw)));
    }
    nb::dict kw;
    kw["bases"] = as_bases(bases);
    kw["namespace"] = ns;
    kw["frozen"] = frozen;
    kw["eq"] = eq;
    kw["unsafe_hash"] = unsafe_hash;
    // From 3.12 make_dataclass takes the module from its caller's frame unless
    // told; the generated __init__ resolves annotations in that module.
    if (PY_VERSION_HEX >= 0x030C0000) kw["module"] = module;
    nb::object cls = call_kw(imp("dataclasses.make_dataclass"), nb::make_tuple(name, specs), kw);
    cls.attr("__module__") = module;
    cls.attr("__qualname__") = qualname;
    return cls;
}

nb::object make_enum(nb::handle m, const char *name, const std::vector<std::pair<const char *, nb::object>> &members,
                     nb::handle base) {
    nb::list items;
    for (const auto &kv : members) items.append(nb::make_tuple(kv.first, kv.second));
    nb::handle b = base.is_valid() ? base : nb::handle(imp("enum.Enum"));
    nb::dict kw;
    kw["module"] = m.attr("__name__");
    kw["qualname"] = name;
    return call_kw(b, nb::make_tuple(name, items), kw);
}

nb::object make_namedtuple(nb::handle m, const char *name, const std::vector<const char *> &fields) {
    nb::list f;
    for (const char *n : fields) f.append(n);
    nb::dict kw;
    kw["module"] = m.attr("__name__");
    return call_kw(imp("collections.namedtuple"), nb::make_tuple(name, f), kw);
}

nb::object make_exception(nb::handle m, const char *name, nb::handle base, const char *doc) {
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    return imp("builtins.type")(name, tup({base}), ns);
}

// ---------------------------------------------------------------- errors, misc

void raise(nb::handle exc_type, const std::string &msg) {
    // decode leniently: a message must never turn into a UnicodeDecodeError
    PyObject *text = PyUnicode_DecodeUTF8(msg.data(), (Py_ssize_t)msg.size(), "replace");
    if (!text) throw nb::python_error();
    PyErr_SetObject(exc_type.ptr(), text);
    Py_DECREF(text);
    throw nb::python_error();
}
void raise_from(nb::handle exc_type, const std::string &msg, nb::python_error &cause) {
    cause.restore();
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    nb::object text = checked(PyUnicode_DecodeUTF8(msg.data(), (Py_ssize_t)msg.size(), "replace"));
    nb::object err = checked(PyObject_CallOneArg(exc_type.ptr(), text.ptr()));
    Py_XINCREF(v);
    PyException_SetContext(err.ptr(), v);  // steals
    PyException_SetCause(err.ptr(), v);    // steals
    PyErr_SetObject((PyObject *)Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}
void raise_type_error(const std::string &msg) { raise(nb::handle(PyExc_TypeError), msg); }
void raise_value_error(const std::string &msg) { raise(nb::handle(PyExc_ValueError), msg); }
void raise_key_error(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

void from_import(nb::handle m, nb::handle module, std::initializer_list<const char *> names) {
    for (const char *n : names) nb::setattr(m, n, nb::getattr(module, n));
}
void from_import(nb::handle m, const char *module, std::initializer_list<const char *> names) {
    from_import(m, import_module(module), names);
}

void set_all(nb::handle m, std::initializer_list<const char *> names) {
    nb::list all;
    for (const char *n : names) all.append(n);
    nb::setattr(m, "__all__", all);
}

nb::object logger(const std::string &name) { return imp("logging.getLogger")(name); }

std::string str(nb::handle o) { return nb::cast<std::string>(nb::str(o)); }
std::string repr(nb::handle o) { return nb::cast<std::string>(nb::repr(o)); }

nb::object with_open(nb::handle path, const char *mode, const std::function<nb::object(nb::handle)> &use) {
    return closing(imp("builtins.open")(path, mode), use);
}

nb::object closing(nb::handle f, const std::function<nb::object(nb::handle)> &use) {
    nb::object out;
    try {
        out = use(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (nb::python_error &) {
        }
        throw;
    }
    f.attr("close")();
    return out;
}

nb::object kw_call(nb::handle f, std::initializer_list<nb::handle> args,
                   std::initializer_list<std::pair<const char *, nb::handle>> kw) {
    nb::dict d;
    for (const auto &p : kw) d[p.first] = p.second;
    return call_kw(f, tup(args), d);
}

std::vector<nb::object> unpack(nb::handle o, size_t n) {
    PyObject *it = PyObject_GetIter(o.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_type_error("cannot unpack non-iterable " + str(nb::handle((PyObject *)Py_TYPE(o.ptr())).attr("__name__")) +
                             " object");
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> got;
    got.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        PyObject *x = PyIter_Next(iter.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(k) + ")");
        }
        got.push_back(nb::steal(x));
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return got;
}

nb::tuple tup(std::initializer_list<nb::handle> items) {
    PyObject *t = PyTuple_New((Py_ssize_t)items.size());
    Py_ssize_t i = 0;
    for (nb::handle h : items) {
        Py_INCREF(h.ptr());
        PyTuple_SET_ITEM(t, i++, h.ptr());
    }
    return nb::steal<nb::tuple>(t);
}

}  // namespace zq
