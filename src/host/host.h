// The bridge to the interpreter, shared by every module.
//
//   ZQ_MODULE / ZQ_PACKAGE   define a Python module of the package (one per .cpp)
//   imp("pandas.DataFrame")  cached lookup of a dependency's attribute
//   Sig / fn(...)            a NativeFunction: a C++ body behind a real Python
//                            function object (signature, wraps, pickling, weakref)
//   ClassNs                  namespace of a class under construction; finished as
//                            a plain class, an ABC, a dataclass ...
//   make_enum, make_namedtuple
//   raise<...>               raise a Python exception with a message
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

#if NB_VERSION_MAJOR < 3
// nanobind 2 (the series that still builds for Python 3.9) converts an
// accessor -- obj.attr("x"), obj["k"] -- inside a noexcept function when it is
// passed on as a value, so a failing lookup there terminates the process.
// Convert accessors as nanobind 3 does: the Python error is restored and the
// caller raises it.
namespace nanobind {
namespace detail {
template <typename Impl>
struct zq_accessor_caster {
    static constexpr auto Name = const_name("object");
    static handle from_cpp(const accessor<Impl> &src, rv_policy, cleanup_list *) noexcept {
        try {
            return src.inc_ref();
        } catch (python_error &e) {
            e.restore();
            return handle();
        }
    }
};
template <> struct type_caster<accessor<str_attr>> : zq_accessor_caster<str_attr> {};
template <> struct type_caster<accessor<obj_attr>> : zq_accessor_caster<obj_attr> {};
template <> struct type_caster<accessor<str_item>> : zq_accessor_caster<str_item> {};
template <> struct type_caster<accessor<obj_item>> : zq_accessor_caster<obj_item> {};
template <> struct type_caster<accessor<num_item>> : zq_accessor_caster<num_item> {};
template <> struct type_caster<accessor<num_item_list>> : zq_accessor_caster<num_item_list> {};
template <> struct type_caster<accessor<num_item_tuple>> : zq_accessor_caster<num_item_tuple> {};
}  // namespace detail
}  // namespace nanobind
#endif

namespace zq {

// ---------------------------------------------------------------- modules

using ModuleInit = void (*)(nb::module_ &);

struct ModuleEntry {
    const char *name;  // dotted name, "zorq_quorvel.core.config"
    ModuleInit init;   // runs the module's top level
    bool package;
};

// Adds an entry to the module table; one static registrar per module file.
struct ModuleRegistrar {
    ModuleRegistrar(const char *name, ModuleInit init, bool package);
};

const std::vector<ModuleEntry> &module_table();

#define ZQ_MODULE_IMPL(ident, dotted, pkg)                                      \
    static void ident(nb::module_ &m);                                          \
    static ::zq::ModuleRegistrar ident##_registrar(dotted, &ident, pkg);       \
    static void ident([[maybe_unused]] nb::module_ &m)

// ZQ_MODULE(init_core_config, "zorq_quorvel.core.config") { ...top level... }
#define ZQ_MODULE(ident, dotted) ZQ_MODULE_IMPL(ident, dotted, false)
// A package's body imports its children, in order, with import_module.
#define ZQ_PACKAGE(ident, dotted) ZQ_MODULE_IMPL(ident, dotted, true)

// importlib.import_module(dotted)
nb::module_ import_module(const char *dotted);

// Installs the meta-path finder for the package (called by the top-level init).
void install_finder(nb::module_ &top);

// ---------------------------------------------------------------- imports

// Cached attribute of an installed module: "numpy", "pandas.DataFrame",
// "scipy.stats.ks_2samp". Resolved on first use and kept for the process.
// Raises ImportError / AttributeError when absent.
const nb::object &imp(const char *dotted);
// Same, but None when the module or attribute is not available (optional
// dependencies such as pyspark).
nb::object opt_imp(const char *dotted);

// Annotation object for a type expression: "Optional[str]", "List[float]",
// "np.ndarray", "Callable[..., Any]", "Union[str, Path]". Names resolve in
// builtins, typing, pathlib, np/numpy, pd/pandas and `extra`; names that do not
// resolve stay as their text (a forward reference).
nb::object T(const std::string &expr, nb::handle extra = nb::handle());

// ---------------------------------------------------------------- functions

enum class Kind { PosOnly, PosOrKw, VarPos, KwOnly, VarKw };

struct Param {
    std::string name;
    Kind kind = Kind::PosOrKw;
    nb::object def;  // invalid handle: required
    nb::object ann;  // invalid handle: no annotation
};

// Signature builder: Sig().a("x").a("y", nb::none()).star("args").kw("autobin", nb::bool_(false)).stars("kwargs")
struct Sig {
    std::vector<Param> params;
    nb::object ret;  // return annotation; invalid handle: none

    Sig &a(const char *name) { return add(name, Kind::PosOrKw, nb::object(), nb::object()); }
    Sig &a(const char *name, nb::object def) { return add(name, Kind::PosOrKw, std::move(def), nb::object()); }
    // argument with annotation text (parsed with T); `def` optional
    Sig &at(const char *name, const std::string &ann) { return add(name, Kind::PosOrKw, nb::object(), T(ann)); }
    Sig &at(const char *name, const std::string &ann, nb::object def) { return add(name, Kind::PosOrKw, std::move(def), T(ann)); }
    Sig &pos(const char *name) { return add(name, Kind::PosOnly, nb::object(), nb::object()); }
    Sig &star(const char *name = "args") { return add(name, Kind::VarPos, nb::object(), nb::object()); }
    Sig &kw(const char *name) { return add(name, Kind::KwOnly, nb::object(), nb::object()); }
    Sig &kw(const char *name, nb::object def) { return add(name, Kind::KwOnly, std::move(def), nb::object()); }
    Sig &kwt(const char *name, const std::string &ann, nb::object def) { return add(name, Kind::KwOnly, std::move(def), T(ann)); }
    Sig &stars(const char *name = "kwargs") { return add(name, Kind::VarKw, nb::object(), nb::object()); }
    Sig &self() { return a("self"); }
    Sig &cls() { return a("cls"); }
    // annotation of the last added parameter, as an object or as a type expression
    Sig &ann(nb::object o) { params.back().ann = std::move(o); return *this; }
    Sig &ann(const std::string &expr) { params.back().ann = T(expr); return *this; }
    Sig &returns(nb::object o) { ret = std::move(o); return *this; }
    Sig &returns(const std::string &expr) { ret = T(expr); return *this; }

    Sig &add(const char *name, Kind k, nb::object def, nb::object ann) {
        params.push_back(Param{name, k, std::move(def), std::move(ann)});
        return *this;
    }
};

// Bound arguments of one call, in parameter order. A VarPos slot holds a
// tuple, a VarKw slot a dict (never missing).
class Args {
public:
    std::vector<nb::object> v;
    const std::vector<Param> *params = nullptr;

    nb::object &operator[](size_t i) { return v[i]; }
    nb::object &operator[](int i) { return v[(size_t)i]; }
    nb::object &operator[](const char *name);
    size_t size() const { return v.size(); }
    bool is_none(size_t i) const { return v[i].is_none(); }
    nb::tuple varargs();  // the VarPos slot (empty tuple if none declared)
    nb::dict varkw();     // the VarKw slot (empty dict if none declared)
};

using Body = std::function<nb::object(Args &)>;

struct FnInfo {
    std::string module;    // __module__ (defaults to the module being defined)
    std::string qualname;  // __qualname__ (defaults to the name)
    std::string doc;       // __doc__ (None when empty)
};

// A NativeFunction. `m` gives __module__ (may be an invalid handle if
// info.module is set).
nb::object fn(nb::handle m, const char *name, Sig sig, Body body, FnInfo info = {});

// functools.wraps-style metadata copy from `wrapped` onto a NativeFunction
// (name, qualname, module, doc, annotations, __dict__ merge, __wrapped__).
void wraps(nb::handle wrapper, nb::handle wrapped);

// isinstance(o, NativeFunction)
bool is_native_function(nb::handle o);

// ---------------------------------------------------------------- classes

struct Field {
    std::string name;
    std::string ann;           // annotation text, kept as text
    nb::object def;            // default value (invalid handle: required)
    nb::object factory;        // default_factory (invalid handle: none)
    bool init = true, repr = true, compare = true;
};

// The namespace of a class being built in module `m`.
class ClassNs {
public:
    ClassNs(nb::handle m, const char *name, const char *doc = nullptr);

    nb::dict ns;
    std::string name, module, qualname;

    // def name(self, ...) -- `sig` must start with the receiver
    ClassNs &method(const char *name, Sig sig, Body body, const char *doc = nullptr);
    ClassNs &abstract(const char *name, Sig sig, const char *doc = nullptr);  // raises NotImplementedError
    ClassNs &classmethod(const char *name, Sig sig, Body body, const char *doc = nullptr);
    ClassNs &staticmethod(const char *name, Sig sig, Body body, const char *doc = nullptr);
    // read-only (or read-write with setter) property
    ClassNs &property(const char *name, std::function<nb::object(nb::handle)> get,
                      std::function<void(nb::handle, nb::handle)> set = nullptr,
                      const char *doc = nullptr);
    ClassNs &abstract_property(const char *name, const char *doc = nullptr);
    ClassNs &attr(const char *name, nb::handle value);
    // the NativeFunction just defined under `name`
    nb::object get(const char *name) { return ns[name]; }

    // type(name, bases, ns) -- or metaclass(name, bases, ns)
    nb::object make(nb::handle bases = nb::handle(), nb::handle metaclass = nb::handle());
    // abc.ABCMeta(name, bases, ns)
    nb::object make_abc(nb::handle bases = nb::handle());
    // dataclasses.make_dataclass(...) with this namespace
    nb::object make_dataclass(const std::vector<Field> &fields, bool frozen = false,
                              nb::handle bases = nb::handle(), bool eq = true,
                              bool unsafe_hash = false);

private:
    FnInfo info(const char *fname, const char *doc) const;
};

// enum.Enum(name, [(k, v), ...]) (or another base such as enum.IntEnum)
nb::object make_enum(nb::handle m, const char *name,
                     const std::vector<std::pair<const char *, nb::object>> &members,
                     nb::handle base = nb::handle());
// collections.namedtuple(name, fields)
nb::object make_namedtuple(nb::handle m, const char *name, const std::vector<const char *> &fields);

// A new exception class name(base) living in module m.
nb::object make_exception(nb::handle m, const char *name, nb::handle base, const char *doc = nullptr);

// ---------------------------------------------------------------- errors, misc

[[noreturn]] void raise(nb::handle exc_type, const std::string &msg);
[[noreturn]] void raise_type_error(const std::string &msg);
[[noreturn]] void raise_value_error(const std::string &msg);
[[noreturn]] void raise_key_error(nb::handle key);
// raise exc_type(msg) from the caught error (its __cause__ and __context__)
[[noreturn]] void raise_from(nb::handle exc_type, const std::string &msg, nb::python_error &cause);

// from <module> import <names>: binds each name of `module` in m
void from_import(nb::handle m, nb::handle module, std::initializer_list<const char *> names);
void from_import(nb::handle m, const char *module, std::initializer_list<const char *> names);

// logging.getLogger(name)
nb::object logger(const std::string &name);

// str(o) / repr(o) as std::string
std::string str(nb::handle o);
std::string repr(nb::handle o);

// Python truth value
inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// Python ==
inline bool py_eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// Python a > b
inline bool py_gt(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// Python `item in container`
inline bool py_contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// isinstance
inline bool isinstance(nb::handle o, nb::handle t) {
    int r = PyObject_IsInstance(o.ptr(), t.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// call with keyword arguments given as a dict
inline nb::object call_kw(nb::handle f, nb::handle args_tuple, nb::handle kwargs) {
    PyObject *r = PyObject_Call(f.ptr(), args_tuple.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
// a tuple from handles
nb::tuple tup(std::initializer_list<nb::handle> items);
// f(*args, **kw) with the arguments listed in place: kw_call(f, {x}, {{"name", n}})
nb::object kw_call(nb::handle f, std::initializer_list<nb::handle> args,
                   std::initializer_list<std::pair<const char *, nb::handle>> kw);

// A new reference from the C API, or the pending Python error thrown.
inline nb::object checked(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
// len(o)
inline Py_ssize_t py_len(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
// o[key] / o[i]
inline nb::object getitem(nb::handle o, nb::handle key) { return checked(PyObject_GetItem(o.ptr(), key.ptr())); }
inline nb::object getitem(nb::handle o, Py_ssize_t i) { return getitem(o, nb::int_(i)); }

// `a, b, ... = o` for exactly n values, with the interpreter's messages
// ("cannot unpack non-iterable ...", "not enough values to unpack ...").
std::vector<nb::object> unpack(nb::handle o, size_t n);

// Calls use(f) and closes the open file f on every path (a failing close
// after a failure is not reported).
nb::object closing(nb::handle f, const std::function<nb::object(nb::handle)> &use);
// closing(open(path, mode), use) with the builtin open.
nb::object with_open(nb::handle path, const char *mode, const std::function<nb::object(nb::handle)> &use);

}  // namespace zq
