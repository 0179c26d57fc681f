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
#include "host/context_manager.h"
#include "host/errors.h"

#include <array>
#include <functional>
#include <tuple>
#include <type_traits>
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

// The command-line entry (`python -m <module>`, the module's `main`) of a
// module whose program drives modules above it: the program is written beside
// what it drives and registered for the lower module, which the finder gives
// a `main` calling it once its top level has run. So a converter whose
// program runs the scanner includes nothing of the scanner.
struct ProgramRegistrar {
    ProgramRegistrar(const char *module, void (*main)(), const char *doc);
};

// importlib.import_module(dotted)
nb::module_ import_module(const char *dotted);

// Installs the meta-path finder for the package (called by the top-level init).
void install_finder(nb::module_ &top);

// ---------------------------------------------------------------- calls between our modules
//
// A module calls another module of the package through that module's C++
// header, as C++ calls C++, so the include graph is the dependency graph.
// Two things still go through the interpreter:
//
// - What a module's top level builds (a class, an enum, a record type) is
//   handed out by a ModuleObject its header declares (or a support header
//   below it that the header includes, where the module's own supports read
//   the object). The defining module's
//   init stores it; the first read from elsewhere imports the defining module
//   when it has not been imported, so its import-time side effects (registries
//   filled, handlers wired) happen as an `import` would make them.
// - A name the system makes replaceable (a registry users extend, a module
//   attribute read at call time, a class a caller may swap) is read from the
//   module object at every call through replaceable(), whose `why` says which
//   rule makes it so.

// One of the package's modules, named once in its header: the module object,
// imported (its top level run) on first use.
class PackageModule {
public:
    constexpr explicit PackageModule(const char *dotted) : dotted_(dotted) {}
    nb::module_ get() const;
    const char *name() const { return dotted_; }

private:
    const char *dotted_;
};

// An object a module's top level builds, for other modules to use as C++.
class ModuleObject {
public:
    constexpr ModuleObject(const PackageModule &module, const char *name) : module_(module), name_(name) {}
    // one per object: a copy would miss the value its module's init stores
    ModuleObject(const ModuleObject &) = delete;
    ModuleObject &operator=(const ModuleObject &) = delete;
    // m.<name> = value, kept for get(); called by the defining module's init
    void define(nb::module_ &m, nb::handle value);
    // the object, importing the defining module first if it was not imported
    nb::object get() const;
    // its name in the defining module
    const char *name() const { return name_; }

private:
    const PackageModule &module_;
    const char *name_;
    nb::object *value_ = nullptr;  // never destroyed: the interpreter may be gone
};

// A member of a class a module's top level builds (the function its
// namespace holds under a name), kept as C++ when the class is built, so the
// bodies of its subclasses call the base's member (the base __init__ with the
// keywords they pass on) without reading it from the class by name.
class ClassMember {
public:
    constexpr explicit ClassMember(const ModuleObject &owner) : owner_(owner) {}
    ClassMember(const ClassMember &) = delete;
    ClassMember &operator=(const ClassMember &) = delete;
    // keeps `function`; called by the defining module's init as it builds the class
    void keep(nb::handle function);
    // the member, importing the class's module first if it was not imported
    nb::object get() const;

private:
    const ModuleObject &owner_;
    nb::object *value_ = nullptr;  // never destroyed: the interpreter may be gone
};

// The attribute `name` of our module `module`, read at this call because the
// system makes it replaceable; `why` names the rule (it appears in the error
// when the attribute is missing). The one place where our own modules reach
// each other by name.
nb::object replaceable(const PackageModule &module, const char *name, const char *why);
// The same for a module object a shared helper is given (the helpers of
// several modules that each bind the replaceable name), or for one of our
// classes whose members the system makes replaceable on the class.
nb::object replaceable(nb::handle module, const char *name, const char *why);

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
nb::object annotation(const std::string &expr, nb::handle extra = nb::handle());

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
    Sig &at(const char *name, const std::string &ann) { return add(name, Kind::PosOrKw, nb::object(), annotation(ann)); }
    Sig &at(const char *name, const std::string &ann, nb::object def) { return add(name, Kind::PosOrKw, std::move(def), annotation(ann)); }
    Sig &pos(const char *name) { return add(name, Kind::PosOnly, nb::object(), nb::object()); }
    Sig &star(const char *name = "args") { return add(name, Kind::VarPos, nb::object(), nb::object()); }
    Sig &kw(const char *name) { return add(name, Kind::KwOnly, nb::object(), nb::object()); }
    Sig &kw(const char *name, nb::object def) { return add(name, Kind::KwOnly, std::move(def), nb::object()); }
    Sig &kwt(const char *name, const std::string &ann, nb::object def) { return add(name, Kind::KwOnly, std::move(def), annotation(ann)); }
    Sig &stars(const char *name = "kwargs") { return add(name, Kind::VarKw, nb::object(), nb::object()); }
    Sig &self() { return a("self"); }
    Sig &cls() { return a("cls"); }
    // annotation of the last added parameter, as an object or as a type expression
    Sig &ann(nb::handle o) { params.back().ann = nb::borrow(o); return *this; }
    Sig &ann(const std::string &expr) { params.back().ann = annotation(expr); return *this; }
    Sig &returns(nb::handle o) { ret = nb::borrow(o); return *this; }
    Sig &returns(const std::string &expr) { ret = annotation(expr); return *this; }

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
};

using Body = std::function<nb::object(Args &)>;

struct FnInfo {
    std::string module;    // __module__ (defaults to the module being defined)
    std::string qualname;  // __qualname__ (defaults to the name)
    std::string doc;       // __doc__ (None when empty)
};

// ------------------------------------------------- bodies that name their parameters
//
// A body is any C++ callable whose parameters are the signature's parameters,
// in order and one for one: `[](nb::handle self, nb::handle column) {...}`.
// Each parameter is nb::object or nb::handle (any parameter), nb::tuple (a
// *args parameter) or nb::dict (a **kwargs parameter). The body returns an
// nb::object, void (the function returns None), or any value nanobind
// converts (bool, double, std::string ...). The function builder checks the
// body's parameter count and kinds against the signature when the function is
// built, so a signature and a body that drift apart fail at import.
namespace body_detail {

template <class T>
struct traits : traits<decltype(&T::operator())> {};
template <class C, class R, class... P>
struct traits<R (C::*)(P...) const> {
    using result = R;
    using params = std::tuple<P...>;
    static constexpr size_t arity = sizeof...(P);
};
template <class C, class R, class... P>
struct traits<R (C::*)(P...)> : traits<R (C::*)(P...) const> {};
template <class R, class... P>
struct traits<R (*)(P...)> {
    using result = R;
    using params = std::tuple<P...>;
    static constexpr size_t arity = sizeof...(P);
};

template <class T>
constexpr bool unsupported = false;

// What a body parameter of type P accepts: 0 any, 1 only *args, 2 only **kwargs.
template <class P>
constexpr int slot_of() {
    using D = std::decay_t<P>;
    if constexpr (std::is_same_v<D, nb::object> || std::is_same_v<D, nb::handle>)
        return 0;
    else if constexpr (std::is_same_v<D, nb::tuple>)
        return 1;
    else if constexpr (std::is_same_v<D, nb::dict>)
        return 2;
    else
        static_assert(unsupported<D>,
                      "a body parameter is nb::object, nb::handle, nb::tuple (*args) or nb::dict (**kwargs)");
    return 0;
}

template <class P>
decltype(auto) as_param(nb::object &value) {
    using D = std::decay_t<P>;
    if constexpr (std::is_same_v<D, nb::object> || std::is_same_v<D, nb::handle>)
        return (value);
    else
        return nb::borrow<D>(value);
}

template <class Params, size_t... I>
std::vector<int> slots_of(std::index_sequence<I...>) {
    return {slot_of<std::tuple_element_t<I, Params>>()...};
}

template <class R>
nb::object as_result(R &&value) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, nb::handle>)
        return nb::borrow(value);
    else if constexpr (std::is_base_of_v<nb::handle, D>)
        return nb::object(std::forward<R>(value));
    else
        return nb::cast(std::forward<R>(value));
}

template <class F, class Params, size_t... I>
nb::object invoke(F &body, Args &args, std::index_sequence<I...>) {
    using R = decltype(body(as_param<std::tuple_element_t<I, Params>>(args.v[I])...));
    if constexpr (std::is_void_v<R>) {
        body(as_param<std::tuple_element_t<I, Params>>(args.v[I])...);
        return nb::none();
    } else {
        return as_result(body(as_param<std::tuple_element_t<I, Params>>(args.v[I])...));
    }
}

}  // namespace body_detail

// Raises TypeError when a body's parameters (count and kinds, from slots_of)
// do not match the signature of the function `qualname`.
void check_body(const std::string &qualname, const Sig &sig, const std::vector<int> &slots);

// The body as the function object calls it, after checking it against `sig`.
template <class F>
Body make_body(const std::string &qualname, const Sig &sig, F &&body) {
    using Fn = std::decay_t<F>;
    static_assert(!std::is_invocable_v<Fn &, Args &>,
                  "a body names its parameters, one per signature parameter, instead of reading Args");
    using Traits = body_detail::traits<Fn>;
    using Params = typename Traits::params;
    constexpr size_t arity = Traits::arity;
    check_body(qualname, sig, body_detail::slots_of<Params>(std::make_index_sequence<arity>{}));
    return [call = Fn(std::forward<F>(body))](Args &args) mutable -> nb::object {
        return body_detail::invoke<Fn, Params>(call, args, std::make_index_sequence<arity>{});
    };
}

// A NativeFunction from a checked body (the Body form is the builder's own).
nb::object make_function(nb::handle m, const char *name, Sig sig, Body body, FnInfo info);

// A NativeFunction. `m` gives __module__ (may be an invalid handle if
// info.module is set). `body` names the signature's parameters (see above).
template <class F>
nb::object fn(nb::handle m, const char *name, Sig sig, F &&body, FnInfo info = {}) {
    std::string qualname = info.qualname.empty() ? std::string(name) : info.qualname;
    Body checked_body = make_body(qualname, sig, std::forward<F>(body));
    return make_function(m, name, std::move(sig), std::move(checked_body), std::move(info));
}

// functools.wraps-style metadata copy from `wrapped` onto a NativeFunction
// (name, qualname, module, doc, annotations, __dict__ merge, __wrapped__).
void wraps(nb::handle wrapper, nb::handle wrapped);

// isinstance(o, NativeFunction)
bool is_native_function(nb::handle o);

// ---------------------------------------------------------------- classes

struct Field {
    std::string name;
    std::string ann;           // annotation text, kept as text
    nb::object def{};          // default value (invalid handle: required)
    nb::object factory{};      // default_factory (invalid handle: none)
    bool init = true, repr = true, compare = true;
};

// The namespace of a class being built in module `m`.
class ClassNs {
public:
    ClassNs(nb::handle m, const char *name, const char *doc = nullptr);

    nb::dict ns;
    std::string name, module, qualname;

    // def name(self, ...) -- `sig` must start with the receiver; the body
    // names the parameters (see fn)
    template <class F>
    ClassNs &method(const char *name, Sig sig, F &&body, const char *doc = nullptr) {
        ns[name] = function(name, std::move(sig), std::forward<F>(body), doc);
        return *this;
    }
    ClassNs &abstract(const char *name, Sig sig, const char *doc = nullptr);  // raises NotImplementedError
    template <class F>
    ClassNs &classmethod(const char *name, Sig sig, F &&body, const char *doc = nullptr) {
        ns[name] = imp("builtins.classmethod")(function(name, std::move(sig), std::forward<F>(body), doc));
        return *this;
    }
    template <class F>
    ClassNs &staticmethod(const char *name, Sig sig, F &&body, const char *doc = nullptr) {
        ns[name] = imp("builtins.staticmethod")(function(name, std::move(sig), std::forward<F>(body), doc));
        return *this;
    }
    // The NativeFunction `name` of this class (module and qualified name set),
    // not yet placed in the namespace: for wrapping (lru_cache, contextmanager)
    // before it is.
    template <class F>
    nb::object function(const char *name, Sig sig, F &&body, const char *doc = nullptr) const {
        return fn(nb::handle(), name, std::move(sig), std::forward<F>(body), info(name, doc));
    }

    // read-only property: get(self)
    template <class Get, class = std::enable_if_t<std::is_invocable_v<std::decay_t<Get> &, nb::handle>>>
    ClassNs &property(const char *name, Get &&get, const char *doc = nullptr) {
        return install_property(name, function(name, Sig().self(), std::forward<Get>(get), doc), nb::none(), doc);
    }
    // read-only property whose getter carries the return annotation `returns`
    template <class Get, class = std::enable_if_t<std::is_invocable_v<std::decay_t<Get> &, nb::handle>>>
    ClassNs &property(const char *name, const char *returns, Get &&get, const char *doc = nullptr) {
        return install_property(name, function(name, Sig().self().returns(returns), std::forward<Get>(get), doc),
                                nb::none(), doc);
    }
    // read-write property: get(self), set(self, value)
    template <class Get, class Set>
    ClassNs &property_rw(const char *name, Get &&get, Set &&set, const char *doc = nullptr) {
        return property_rw(name, "value", std::forward<Get>(get), std::forward<Set>(set), doc);
    }
    // the same, the setter's value parameter named `value_name`
    template <class Get, class Set>
    ClassNs &property_rw(const char *name, const char *value_name, Get &&get, Set &&set, const char *doc = nullptr) {
        nb::object fget = function(name, Sig().self(), std::forward<Get>(get), doc);
        nb::object fset = function(name, Sig().self().a(value_name), std::forward<Set>(set));
        return install_property(name, fget, fset, doc);
    }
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

    FnInfo info(const char *fname, const char *doc) const;

private:
    ClassNs &install_property(const char *name, nb::handle fget, nb::handle fset, const char *doc);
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

// raise, raise_type_error, raise_value_error, raise_key_error, raise_from and
// truthy: host/errors.h

// from <module> import <names>: binds each name of `module` in m
void from_import(nb::handle m, nb::handle module, std::initializer_list<const char *> names);
void from_import(nb::handle m, const char *module, std::initializer_list<const char *> names);
// m.__all__ = [names]
void set_all(nb::handle m, std::initializer_list<const char *> names);

// logging.getLogger(name)
nb::object logger(const std::string &name);

// str(o) / repr(o) as std::string
std::string str(nb::handle o);
std::string repr(nb::handle o);

// frame[key] = value, through the bound method. pandas takes an assignment
// on a frame that shares its data with another and that only the caller
// holds (as a C++ caller holds it) for a chained assignment and warns about
// it; the bound method holds the frame for the call.
inline void set_frame_column(nb::handle frame, nb::handle key, nb::handle value) {
    frame.attr("__setitem__")(key, value);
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
// The same into named locals: auto [counts, score] = unpack_to<2>(result);
template <size_t N>
std::array<nb::object, N> unpack_to(nb::handle o) {
    std::vector<nb::object> values = unpack(o, N);
    std::array<nb::object, N> named;
    for (size_t position = 0; position < N; ++position) named[position] = std::move(values[position]);
    return named;
}

// The first N of a function's forwarded positional arguments (*args), taken
// once into named locals:
//   auto [expected, new_sample] = leading_arguments<2>(args);
// A caller that gave fewer gets a TypeError.
template <size_t N>
std::array<nb::object, N> leading_arguments(nb::tuple args) {
    if (args.size() < N)
        raise_type_error("expected at least " + std::to_string(N) + " positional arguments, got " +
                         std::to_string(args.size()) + ".");
    std::array<nb::object, N> leading;
    for (size_t position = 0; position < N; ++position) leading[position] = args[position];
    return leading;
}

// Calls use(f) and closes the open file f on every path (a failing close
// after a failure is not reported).
nb::object closing(nb::handle f, const std::function<nb::object(nb::handle)> &use);
// closing(open(path, mode), use) with the builtin open.
nb::object with_open(nb::handle path, const char *mode, const std::function<nb::object(nb::handle)> &use);

}  // namespace zq
