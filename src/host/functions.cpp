// NativeFunction: a C++ body behind an object that behaves as a Python
// function does -- metadata, a real signature, a __dict__, weak references,
// method binding, and pickling by module and qualified name.
#include "host/host.h"

#include <exception>

namespace zq {

namespace {

struct NativeFunction {
    std::vector<Param> params;
    nb::object ret;
    Body body;
    std::string name;
    nb::object signature;    // built on first use
    nb::object annotations;  // built on first use
    int varpos = -1, varkw = -1;
};

nb::handle nf_type;

std::string plural(size_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// `kwargs` is a dict of the keyword arguments, or null when none were given.
Args bind(NativeFunction &f, nb::handle args, PyObject *kwargs) {
    Args b;
    b.params = &f.params;
    b.v.resize(f.params.size());
    size_t npos = (size_t)PyTuple_GET_SIZE(args.ptr()), ai = 0;
    size_t positional_capacity = 0;
    for (size_t i = 0; i < f.params.size(); ++i) {
        Kind k = f.params[i].kind;
        if (k != Kind::PosOnly && k != Kind::PosOrKw) break;
        ++positional_capacity;
        if (ai < npos) b.v[i] = nb::borrow(PyTuple_GET_ITEM(args.ptr(), ai++));
    }
    if (f.varpos >= 0) {
        b.v[f.varpos] = checked(PyTuple_GetSlice(args.ptr(), (Py_ssize_t)ai, (Py_ssize_t)npos));
        ai = npos;
    } else if (ai < npos) {
        raise_type_error(f.name + "() takes " + std::to_string(positional_capacity) + " positional argument" +
                         (positional_capacity == 1 ? "" : "s") + " but " + std::to_string(npos) +
                         (npos == 1 ? " was" : " were") + " given");
    }
    nb::object extra;  // made only for a **kwargs parameter
    if (f.varkw >= 0) extra = nb::dict();
    Py_ssize_t position = 0;
    PyObject *keyword, *value;
    while (kwargs && PyDict_Next(kwargs, &position, &keyword, &value)) {
        // a call from C may pass any dict; the interpreter's own calls pass text keys only
        if (!PyUnicode_Check(keyword)) raise_type_error(f.name + "() keywords must be strings");
        bool placed = false;
        for (size_t i = 0; i < f.params.size(); ++i) {
            const Param &p = f.params[i];
            if (p.kind == Kind::VarPos || p.kind == Kind::VarKw ||
                PyUnicode_CompareWithASCIIString(keyword, p.name.c_str()) != 0)
                continue;
            if (p.kind == Kind::PosOnly) break;
            if (b.v[i].is_valid())
                raise_type_error(f.name + "() got multiple values for argument '" + p.name + "'");
            b.v[i] = nb::borrow(value);
            placed = true;
            break;
        }
        if (placed) continue;
        if (f.varkw < 0) {
            // formatted by the interpreter: any text, lone surrogates too
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f.name.c_str(), keyword);
            throw nb::python_error();
        }
        if (PyDict_SetItem(extra.ptr(), keyword, value) < 0) throw nb::python_error();
    }
    if (f.varkw >= 0) b.v[f.varkw] = extra;
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < f.params.size(); ++i) {
        if (b.v[i].is_valid()) continue;
        const Param &p = f.params[i];
        if (p.def.is_valid()) {
            b.v[i] = p.def;
        } else if (p.kind == Kind::KwOnly) {
            missing_kw.push_back(p.name);
        } else {
            missing_pos.push_back(p.name);
        }
    }
    if (!missing_pos.empty())
        raise_type_error(f.name + "() missing " + plural(missing_pos.size(), "required positional argument") + ": " +
                         quoted_list(missing_pos));
    if (!missing_kw.empty())
        raise_type_error(f.name + "() missing " + plural(missing_kw.size(), "required keyword-only argument") + ": " +
                         quoted_list(missing_kw));
    return b;
}

nb::object build_signature(NativeFunction &f) {
    nb::object Parameter = imp("inspect.Parameter");
    nb::object empty = Parameter.attr("empty");
    nb::list ps;
    for (const Param &p : f.params) {
        const char *kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Kind::PosOnly: kind = "POSITIONAL_ONLY"; break;
            case Kind::PosOrKw: kind = "POSITIONAL_OR_KEYWORD"; break;
            case Kind::VarPos: kind = "VAR_POSITIONAL"; break;
            case Kind::KwOnly: kind = "KEYWORD_ONLY"; break;
            case Kind::VarKw: kind = "VAR_KEYWORD"; break;
        }
        ps.append(Parameter(p.name, Parameter.attr(kind), nb::arg("default") = p.def.is_valid() ? p.def : empty,
                            nb::arg("annotation") = p.ann.is_valid() ? p.ann : empty));
    }
    nb::object Signature = imp("inspect.Signature");
    return Signature(ps, nb::arg("return_annotation") = f.ret.is_valid() ? f.ret : Signature.attr("empty"));
}

nb::object build_annotations(NativeFunction &f) {
    nb::dict d;
    for (const Param &p : f.params)
        if (p.ann.is_valid()) d[p.name.c_str()] = p.ann;
    if (f.ret.is_valid()) d["return"] = f.ret;
    return d;
}

// A C++ exception other than a Python error, turned into the Python
// exception nanobind's translators give it: a nanobind function rethrows
// it, and nanobind's call machinery translates it.
std::exception_ptr untranslated;
PyObject *rethrow_untranslated = nullptr;  // made once, never destroyed

PyObject *translate_current_exception() {
    untranslated = std::current_exception();
    PyObject *result = PyObject_CallNoArgs(rethrow_untranslated);
    untranslated = nullptr;
    Py_XDECREF(result);
    return nullptr;
}

// Calling a native function: its arguments bound to its parameters, its body
// run (the type's call slot, so a call makes no nanobind dispatch of its own).
PyObject *call_native_function(PyObject *self, PyObject *args, PyObject *kwargs) {
    try {
        NativeFunction &f = *nb::inst_ptr<NativeFunction>(self);
        Args bound = bind(f, args, kwargs);
        return f.body(bound).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
        return nullptr;
    } catch (...) {
        return translate_current_exception();
    }
}

// A native function read from an instance is bound to it, as a Python
// function is (from the class, or with no instance, it is itself).
PyObject *bind_native_function(PyObject *self, PyObject *instance, PyObject *) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyType_Slot native_function_slots[] = {
    {Py_tp_call, (void *)call_native_function},
    {Py_tp_descr_get, (void *)bind_native_function},
    {0, nullptr},
};

void ensure_type() {
    if (nf_type.is_valid()) return;
    nb::module_ top = nb::module_::import_("zorq_quorvel");
    nf_type = top.attr("NativeFunction");
}

}  // namespace

void register_native_function_type(nb::module_ &top) {
    nb::class_<NativeFunction>(top, "NativeFunction", nb::dynamic_attr(), nb::is_weak_referenceable(),
                               nb::type_slots(native_function_slots), "A function whose body is native code.")
        .def("__reduce__", [](nb::handle self) { return self.attr("__qualname__"); })
        // the defining module's namespace, where typing.get_type_hints resolves
        // text annotations, as for a Python function
        .def_prop_ro("__globals__",
                     [](nb::handle self) -> nb::object {
                         nb::object modules = imp("sys.modules");
                         nb::object mod = modules.attr("get")(self.attr("__module__"));
                         if (mod.is_none()) return nb::dict();
                         return nb::getattr(mod, "__dict__");
                     })
        .def("__repr__",
             [](nb::handle self) {
                 char buf[32];
                 std::snprintf(buf, sizeof buf, "%p", (void *)self.ptr());
                 return "<native function " + nb::cast<std::string>(nb::str(self.attr("__qualname__"))) + " at " +
                        buf + ">";
             })
        .def_prop_rw(
            "__signature__",
            [](nb::handle self) -> nb::object {
                NativeFunction &f = nb::cast<NativeFunction &>(self);
                if (!f.signature.is_valid()) {
                    // a wrapper (functools.wraps) reports the wrapped callable's
                    // signature, as a Python wrapper does: inspect follows __wrapped__
                    nb::object d = nb::getattr(self, "__dict__");
                    if (PyDict_Check(d.ptr()) && PyDict_GetItemString(d.ptr(), "__wrapped__"))
                        throw nb::attribute_error("__signature__");
                    f.signature = build_signature(f);
                }
                return f.signature;
            },
            [](NativeFunction &f, nb::object v) { f.signature = std::move(v); }, nb::arg("value").none())
        .def_prop_rw(
            "__annotations__",
            [](NativeFunction &f) {
                if (!f.annotations.is_valid()) f.annotations = build_annotations(f);
                return f.annotations;
            },
            [](NativeFunction &f, nb::object v) { f.annotations = std::move(v); }, nb::arg("value").none());
    nf_type = top.attr("NativeFunction");
    // `obj.method(...)` calls the function with the instance first, as for a
    // Python function, without making a bound method
    ((PyTypeObject *)nf_type.ptr())->tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
    rethrow_untranslated = nb::cpp_function([]() {
        std::exception_ptr error = untranslated;
        if (error) std::rethrow_exception(error);
    }).release().ptr();
}

nb::object make_function(nb::handle m, const char *name, Sig sig, Body body, FnInfo info) {
    ensure_type();
    NativeFunction f;
    f.params = std::move(sig.params);
    f.ret = std::move(sig.ret);
    f.body = std::move(body);
    f.name = name;
    for (size_t i = 0; i < f.params.size(); ++i) {
        if (f.params[i].kind == Kind::VarPos) f.varpos = (int)i;
        if (f.params[i].kind == Kind::VarKw) f.varkw = (int)i;
    }
    nb::object o = nb::cast(std::move(f));
    std::string module = info.module;
    if (module.empty() && m.is_valid()) module = nb::cast<std::string>(m.attr("__name__"));
    o.attr("__name__") = name;
    o.attr("__qualname__") = info.qualname.empty() ? std::string(name) : info.qualname;
    o.attr("__module__") = module;
    if (info.doc.empty())
        o.attr("__doc__") = nb::none();
    else
        o.attr("__doc__") = info.doc;
    return o;
}

bool is_native_function(nb::handle o) {
    ensure_type();
    return Py_TYPE(o.ptr()) == (PyTypeObject *)nf_type.ptr();
}

void wraps(nb::handle wrapper, nb::handle wrapped) {
    for (const char *a : {"__module__", "__name__", "__qualname__", "__doc__", "__annotations__"}) {
        if (nb::hasattr(wrapped, a)) nb::setattr(wrapper, a, nb::getattr(wrapped, a));
    }
    if (nb::hasattr(wrapped, "__dict__")) {
        nb::object d = nb::getattr(wrapper, "__dict__");
        d.attr("update")(nb::getattr(wrapped, "__dict__"));
    }
    nb::setattr(wrapper, "__wrapped__", wrapped);
}

void check_body(const std::string &qualname, const Sig &sig, const std::vector<int> &slots) {
    std::string names;
    for (size_t i = 0; i < sig.params.size(); ++i) names += (i ? ", " : "") + sig.params[i].name;
    if (slots.size() != sig.params.size())
        raise_type_error("The native function " + qualname + " has a body of " + plural(slots.size(), "parameter") +
                         " but its signature declares " + plural(sig.params.size(), "parameter") + " (" + names +
                         ").");
    for (size_t i = 0; i < slots.size(); ++i) {
        Kind kind = sig.params[i].kind;
        if (slots[i] == 1 && kind != Kind::VarPos)
            raise_type_error("The native function " + qualname + " takes a tuple for '" + sig.params[i].name +
                             "', which is not its *args parameter.");
        if (slots[i] == 2 && kind != Kind::VarKw)
            raise_type_error("The native function " + qualname + " takes a dict for '" + sig.params[i].name +
                             "', which is not its **kwargs parameter.");
    }
}

}  // namespace zq
