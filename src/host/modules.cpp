// The module table and the meta-path finder that serves it.
//
// Every module of the package registers itself with ZQ_MODULE / ZQ_PACKAGE in
// its own translation unit; the table is the union of those registrations.
// The finder answers only for names in the table, so data folders of the
// installed package (core/sample_data, db/migrations ...) never shadow a
// module, and a module's top level runs on its first import, like Python's.
#include "host/host.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace zq {

namespace {

// Allocated on the first call, because the registrars fill the table from static constructors in
// other translation units, whose order is not fixed: whichever runs first finds a vector ready.
std::vector<ModuleEntry> &table_storage() {
    static std::vector<ModuleEntry> *t = new std::vector<ModuleEntry>();
    return *t;
}

struct ProgramEntry {
    const char *module;
    void (*main)();
    const char *doc;
};

std::vector<ProgramEntry> &programs() {
    static std::vector<ProgramEntry> *t = new std::vector<ProgramEntry>();
    return *t;
}

// Null when the module registered no native `main`. The pointer points into the vector, so it
// holds only until the next registration, which may move the entries.
const ProgramEntry *find_program(const std::string &module) {
    for (const auto &p : programs())
        if (module == p.module) return &p;
    return nullptr;
}

// A linear scan with an exact match on the full dotted name; if a name were registered twice, the
// earlier entry would win.
const ModuleEntry *find_entry(const std::string &name) {
    for (const auto &e : table_storage())
        if (name == e.name) return &e;
    return nullptr;
}

// The installed package folder: zorq_quorvel.__path__[0].
std::string package_dir() {
    // Looks only in sys.modules and imports nothing, so the package must already be there when a
    // submodule's spec is built.
    nb::object top = nb::steal(PyImport_GetModule(nb::str("zorq_quorvel").ptr()));
    if (!top.is_valid() || top.is_none()) {
        PyErr_Clear();
        raise(nb::handle(PyExc_ImportError), "The package zorq_quorvel is not initialised.");
    }
    nb::object path = nb::getattr(top, "__path__");
    return nb::cast<std::string>(nb::str(path[0]));
}

struct Loader {};
struct Finder {};

// What `python -m <module>` runs: for a module of the table that defines a
// native `main`, a code object compiled from one fixed line that imports the
// module and calls it. The module name comes from the table, never from the
// command line, and this line is the only Python text compiled. Other
// modules have no code (runpy then reports that it cannot run them).
nb::object bootstrap_code(const std::string &name) {
    const ModuleEntry *entry = find_entry(name);
    if (!entry || entry->package) return nb::none();
    // The import has to come before the test for `main`: exec_module sets that attribute only
    // after the module's init has run.
    nb::module_ module = import_module(entry->name);
    if (!nb::hasattr(module, "main")) return nb::none();
    // The `as` form binds the submodule itself; a plain `import a.b` would bind `a`, and `main`
    // would be looked up on the wrong module.
    std::string line = std::string("import ") + entry->name + " as _module; _module.main()\n";
    std::string origin = std::string("<") + entry->name + " main>";
    return nb::steal(checked(Py_CompileString(line.c_str(), origin.c_str(), Py_file_input)).release());
}

}  // namespace

// Only the pointers are stored, so the name and the doc must live as long as the process, as
// string literals do.
ProgramRegistrar::ProgramRegistrar(const char *module, void (*main)(), const char *doc) {
    programs().push_back(ProgramEntry{module, main, doc});
}

ModuleRegistrar::ModuleRegistrar(const char *name, ModuleInit init, bool package) {
    table_storage().push_back(ModuleEntry{name, init, package});
}

const std::vector<ModuleEntry> &module_table() { return table_storage(); }

nb::module_ import_module(const char *dotted) {
    return nb::module_::import_(dotted);
}

nb::module_ PackageModule::get() const { return nb::module_::import_(dotted_); }

// The holder is allocated once and then reused: defining again, when a module's init runs a second
// time, replaces the object that later get() calls return.
void ModuleObject::define(nb::module_ &m, nb::handle value) {
    if (!value_) value_ = new nb::object();
    *value_ = nb::borrow(value);
    m.attr(name_) = value;
}

// The first use imports the module, whose init is expected to call define(). In a circular import
// the module is already in sys.modules with its init unfinished, so the import returns at once,
// value_ is still null and ImportError is raised.
nb::object ModuleObject::get() const {
    if (value_) return *value_;
    module_.get();
    if (!value_)
        raise(nb::handle(PyExc_ImportError), std::string("cannot import name '") + name_ + "' from partially initialized module '" +
                                                 module_.name() + "'");
    return *value_;
}

void ClassMember::keep(nb::handle function) {
    if (!value_) value_ = new nb::object();
    *value_ = nb::borrow(function);
}

// Works as ModuleObject::get does, with the owner in the module's place: asking for the owner
// should lead to keep(), and a value still missing after that means the member was wanted too
// early.
nb::object ClassMember::get() const {
    if (value_) return *value_;
    owner_.get();
    if (!value_)
        raise(nb::handle(PyExc_ImportError), std::string("a member of '") + owner_.name() +
                                                 "' is used before its class was built");
    return *value_;
}

nb::object replaceable(const PackageModule &module, const char *name, const char *why) {
    return replaceable(nb::handle(module.get()), name, why);
}

// Reads the attribute afresh at each call and keeps nothing, so a value reassigned from Python is
// seen, unlike ModuleObject::get, which goes on returning the defined object.
nb::object replaceable(nb::handle module, const char *name, const char *why) {
    PyObject *value = PyObject_GetAttrString(module.ptr(), name);
    if (value) return nb::steal(value);
    // Only a missing attribute gets the longer message; any other error, such as one raised inside
    // a module's `__getattr__`, passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object module_name = nb::getattr(module, "__name__", nb::str("?"));
    const char *kind = PyModule_Check(module.ptr()) ? "module '" : "type object '";
    raise(nb::handle(PyExc_AttributeError), std::string(kind) + zq::str(module_name) + "' has no attribute '" + name +
                                                "' (it is read at each call: " + why + ").");
}

// Both classes are placed on the package before the finder is inserted, since find_spec fetches
// `_ModuleLoader` from there by name.
void install_finder(nb::module_ &top) {
    nb::class_<Loader>(top, "_ModuleLoader")
        .def(nb::init<>())
        .def("create_module", [](Loader &, nb::handle) { return nb::none(); })
        .def("exec_module",
             [](Loader &, nb::handle module) {
                 std::string name = nb::cast<std::string>(module.attr("__name__"));
                 const ModuleEntry *e = find_entry(name);
                 if (!e) raise(nb::handle(PyExc_ImportError), "No module named '" + name + "'.");
                 nb::module_ mod = nb::borrow<nb::module_>(module);
                 e->init(mod);
                 // Done after init, so a registered program replaces any `main` that init itself
                 // put on the module.
                 if (const ProgramEntry *program = find_program(name)) {
                     // The function pointer is copied out so that the lambda does not hold a
                     // pointer into the programs vector.
                     void (*main)() = program->main;
                     mod.attr("main") = fn(mod, "main", Sig().returns(nb::none()), [main]() { main(); },
                                           {"", "", program->doc});
                 }
             })
        .def("is_package",
             [](Loader &, const std::string &name) {
                 // An unknown name gives false here, whereas exec_module raises ImportError for
                 // it.
                 const ModuleEntry *e = find_entry(name);
                 return e && e->package;
             })
        .def("get_code", [](Loader &, const std::string &name) { return bootstrap_code(name); })
        .def("get_source", [](Loader &, nb::handle) { return nb::none(); });

    nb::class_<Finder>(top, "_ModuleFinder")
        .def(nb::init<>())
        .def(
            "find_spec",
            [](Finder &, const std::string &fullname, nb::handle, nb::handle) -> nb::object {
                const ModuleEntry *e = find_entry(fullname);
                if (!e) return nb::none();
                // Table names must start with the package name, which is cut off here. With the
                // package in /p/zorq_quorvel, zorq_quorvel.core.x leaves .core.x, then /core/x,
                // and the origin is /p/zorq_quorvel/core/x.py, or
                // /p/zorq_quorvel/core/x/__init__.py for a package.
                std::string rel = fullname.substr(std::strlen("zorq_quorvel"));
                std::replace(rel.begin(), rel.end(), '.', '/');
                std::string dir = package_dir();
                std::string location = dir + rel;
                std::string origin = e->package ? location + "/__init__.py" : location + ".py";
                // The loader has no state, so one instance serves every spec; it finds its module
                // by `__name__` each time.
                static nb::object *loader = new nb::object(
                    nb::module_::import_("zorq_quorvel").attr("_ModuleLoader")());
                nb::object spec = imp("importlib.machinery.ModuleSpec")(
                    fullname, *loader, nb::arg("origin") = origin, nb::arg("is_package") = e->package);
                // Makes the import system set the module's `__file__` from origin; without it,
                // origin would be informative only.
                spec.attr("has_location") = true;
                if (e->package) {
                    // This list becomes the package's `__path__`; ModuleSpec itself starts a
                    // package with an empty one.
                    nb::list locs;
                    locs.append(location);
                    spec.attr("submodule_search_locations") = locs;
                }
                return spec;
            },
            nb::arg("fullname"), nb::arg("path").none() = nb::none(), nb::arg("target").none() = nb::none())
        .def("invalidate_caches", [](Finder &) {});

    nb::object finder = top.attr("_ModuleFinder")();
    // Borrowed, not copied: the insertion must change the interpreter's own list. Index 0 puts
    // this finder ahead of the path-based one, so a table name wins over a file or folder of the
    // same name.
    nb::list meta_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("meta_path"));
    meta_path.insert(0, finder);

    // A snapshot in registration order: a module registered after this call would be found by the
    // finder but not be listed in `_MODULES`.
    nb::list names;
    for (const auto &e : table_storage()) names.append(e.name);
    top.attr("_MODULES") = nb::tuple(names);
}

}  // namespace zq
