// Module zorq_quorvel.engine.entities.scanner.datastate_factory: the
// process-wide registry that maps a data type of a data library to the data
// state kind describing values of that type. The kinds register themselves
// with a class decorator when their module is imported (those of optional
// libraries when the library is); the first registered type of which a value
// is an instance decides its kind.
#include "engine/entities/scanner/datastate_factory.h"
#include "host/host.h"
#include "host/records.h"

#include <string>
#include <vector>

using namespace zq;

namespace {

// ---------------------------------------------------------------- registrations that wait for their library

struct WaitingRegistration {
    nb::object module_name;  // its key in sys.modules
    std::function<void()> register_kinds;
    bool done = false;
};

struct LateRegistrations {
    std::vector<WaitingRegistration> waiting;
    nb::object registry;                  // the registry they wait for: the one the factory was built with
    nb::object late_types = nb::tuple();  // the types they registered, in order
    nb::object stand_in;                  // DeferredDataTypes (below)
    bool registering = false;
};

LateRegistrations &late_registrations() {
    // never destroyed: the interpreter may be gone when statics are torn down
    static auto *registrations = new LateRegistrations();
    return *registrations;
}

// Whether the module `name` is in sys.modules with its top level run:
// sys.modules holds a module from the start of its import, while the
// import machinery marks its spec as initialising.
bool imported_in_full(nb::handle name) {
    PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object module = nb::borrow(found);
    nb::object spec = nb::getattr(module, "__spec__", nb::none());
    return spec.is_none() || !truthy(nb::getattr(spec, "_initializing", nb::bool_(false)));
}

bool registry_is_the_first(nb::handle cls) { return cls.attr("registry").is(late_registrations().registry); }

// While a registration runs, the classifications it causes do not start
// another (on every exit path).
class RegisteringNow {
  public:
    RegisteringNow() { late_registrations().registering = true; }
    ~RegisteringNow() { late_registrations().registering = false; }
    RegisteringNow(const RegisteringNow &) = delete;
    RegisteringNow &operator=(const RegisteringNow &) = delete;
};

// Runs one waiting registration; the types it adds to the registry become
// late types. A library whose kinds fail to build is logged, and the types
// it did not register are not recorded: a scan goes on without their values. An interruption (not an
// Exception) propagates, and the registration waits again.
void run_registration(nb::handle cls, size_t position) {
    LateRegistrations &late = late_registrations();
    nb::object name = late.waiting[position].module_name;
    late.waiting[position].done = true;
    nb::object before = to_list(cls.attr("registry").attr("keys")());
    bool failed = false;
    std::string failure;
    {
        RegisteringNow registering;
        try {
            late.waiting[position].register_kinds();
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) {
                late.waiting[position].done = false;
                throw;
            }
            failed = true;
            failure = str(error.value());
        } catch (std::exception &error) {
            failed = true;
            failure = error.what();
        }
    }
    // what a failing registration did register is recorded too, so the
    // scanner's list and the registry agree
    nb::list types = to_list(late.late_types);
    for (nb::handle atype : cls.attr("registry").attr("keys")())
        if (!py_contains(before, atype)) types.append(atype);
    late.late_types = nb::tuple(types);
    if (failed)
        cls.attr("logger").attr("warning")("The data state kinds of " + str(name) +
                                            " could not all be registered; values of the types left out are not "
                                            "recorded. The error: " + failure);
}

bool libraries_waiting(nb::handle cls) {
    for (const WaitingRegistration &entry : late_registrations().waiting)
        if (!entry.done) return registry_is_the_first(cls);
    return false;
}

// isinstance(value, DeferredDataTypes): a value of a type registered late,
// after the libraries imported since have registered theirs.
bool is_late_instance(nb::handle value) {
    LateRegistrations &late = late_registrations();
    scanner_states::register_imported_libraries(scanner_states::datastate_factory_class.get());
    return zq::isinstance(value, late.late_types);
}

bool is_late_subclass(nb::handle subclass) {
    LateRegistrations &late = late_registrations();
    scanner_states::register_imported_libraries(scanner_states::datastate_factory_class.get());
    int found = PyObject_IsSubclass(subclass.ptr(), late.late_types.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// A scanner reads the registered types once, when it is built, and a script
// it scans may import polars or PySpark after that: while some optional
// library has not been imported, the list of registered types ends with this
// class, whose instances are the values of the types registered late.
nb::object stand_in_class(nb::module_ &m) {
    ClassNs meta(m, "DeferredDataTypesMeta");
    meta.method("__instancecheck__", Sig().self().a("instance").returns("bool"),
                [](nb::handle, nb::handle instance) { return is_late_instance(instance); });
    meta.method("__subclasscheck__", Sig().self().a("subclass").returns("bool"),
                [](nb::handle, nb::handle subclass) { return is_late_subclass(subclass); });
    nb::object metaclass = meta.make(tup({imp("builtins.type")}));
    ClassNs stand_in(m, "DeferredDataTypes",
                     "The data types of the optional libraries not yet imported: a value is an instance when its "
                     "type was registered when its library was imported.");
    return stand_in.make(nb::handle(), metaclass);
}

// ---------------------------------------------------------------- registry

nb::list registered_types(nb::handle cls) {
    scanner_states::register_imported_libraries(cls);
    nb::list types = to_list(cls.attr("registry").attr("keys")());
    if (libraries_waiting(cls)) types.append(late_registrations().stand_in);
    return types;
}

nb::object register_kind(nb::handle cls, nb::handle atype, nb::handle kind) {
    nb::object registry = cls.attr("registry");
    if (py_contains(registry, atype))
        cls.attr("logger").attr("warning")("Registered class for " + str(atype) + " already exists. Replacing it with " +
                                            str(kind));
    registry[atype] = kind;
    return nb::borrow(kind);
}

// The decorator that registers the class it is applied to for `atype`.
nb::object register_decorator(nb::handle cls, nb::handle atype) {
    nb::object owner = nb::borrow(cls), type = nb::borrow(atype);
    return fn(nb::handle(), "inner_wrapper", Sig().a("wrapped_class"),
              [owner, type](nb::handle kind) { return register_kind(owner, type, kind); },
              {nb::cast<std::string>(cls.attr("__module__")), "DataStateFactory.register.<locals>.inner_wrapper", ""});
}

// The kind of the first registered type of which `value` is an instance, or None.
nb::object kind_for(nb::handle cls, nb::handle value) {
    nb::object registry = cls.attr("registry");
    for (auto item : nb::borrow<nb::dict>(registry)) {
        // both held: an isinstance hook may change the registry
        nb::object atype = nb::borrow(item.first), kind = nb::borrow(item.second);
        if (zq::isinstance(value, atype)) return kind;
    }
    return nb::none();
}

bool in_registry(nb::handle cls, nb::handle value) {
    scanner_states::register_imported_libraries(cls);
    for (nb::handle atype : to_list(cls.attr("registry").attr("keys")()))
        if (zq::isinstance(value, atype)) return true;
    return false;
}

nb::object state_params_declaration(nb::module_ &m) {
    nb::object required = imp("typing_extensions.Required");
    nb::dict keys;
    keys["state_id"] = imp("uuid.UUID");
    keys["names"] = annotation("Set[str]");
    keys["state_name"] = imp("builtins.str");
    keys["line_no"] = getitem(required, imp("builtins.int"));
    keys["value"] = getitem(required, annotation("Any"));
    keys["parent"] = annotation("Any");
    keys["parent_func_mapping"] = annotation("FunctionMapping", m.attr("__dict__"));
    keys["func_stack"] = annotation("Tuple[str, ...]");
    keys["node"] = annotation("Any");
    nb::object declaration = kw_call(imp("typing_extensions.TypedDict"), {nb::str("_StateParams"), keys},
                                     {{"total", nb::bool_(false)}});
    declaration.attr("__module__") = m.attr("__name__");
    return declaration;
}

void def_registry(ClassNs &ns, nb::module_ &m) {
    nb::dict registry;
    late_registrations().registry = registry;
    ns.attr("registry", registry);
    ns.attr("logger", logger(nb::cast<std::string>(m.attr("__name__"))));
    nb::dict annotations;
    annotations["registry"] = annotation("ClassVar[Dict[type, type]]");
    ns.attr("__annotations__", annotations);
}

void def_operations(ClassNs &ns) {
    ns.classmethod("registered_types", Sig().cls().returns("List[type]"), &registered_types);
    ns.classmethod("register", Sig().cls().at("atype", "type"), &register_decorator);
    ns.classmethod("create_datastate", Sig().cls().stars("kwargs"),
                   [](nb::handle cls, nb::dict kwargs) { return scanner_states::create_datastate(cls, kwargs); });
    ns.classmethod("in_registry", Sig().cls().a("value").returns("bool"), &in_registry);
}

}  // namespace

namespace zq::scanner_states {

void defer_registration(const char *module_name, std::function<void()> register_kinds) {
    late_registrations().waiting.push_back({checked(PyUnicode_InternFromString(module_name)), std::move(register_kinds)});
}

void register_imported_libraries(nb::handle cls) {
    LateRegistrations &late = late_registrations();
    if (late.registering) return;
    for (size_t position = 0; position < late.waiting.size(); ++position) {
        if (late.waiting[position].done || !imported_in_full(late.waiting[position].module_name)) continue;
        if (!registry_is_the_first(cls)) return;
        run_registration(cls, position);
    }
}

nb::object datastate_kind(nb::handle cls, nb::handle value) {
    register_imported_libraries(cls);
    return kind_for(cls, value);
}

nb::object create_datastate(nb::handle cls, nb::dict kwargs, bool validated) {
    nb::object value = kwargs["value"];
    nb::object kind = datastate_kind(cls, value);
    if (kind.is_none()) {
        cls.attr("logger").attr("warning")("Datastate for " + str(nb::handle((PyObject *)Py_TYPE(value.ptr()))) +
                                           " does not exist in the registry");
        return nb::none();
    }
    return validated ? call_kw(kind, nb::tuple(), kwargs) : construct_record(kind, kwargs);
}

nb::list factory_registered_types(nb::handle cls) { return registered_types(cls); }

bool factory_in_registry(nb::handle cls, nb::handle value) { return in_registry(cls, value); }

}  // namespace zq::scanner_states

ZQ_MODULE(init_engine_entities_scanner_datastate_factory, "zorq_quorvel.engine.entities.scanner.datastate_factory") {
    from_import(m, "zorq_quorvel.engine.entities.scanner.base_state_objects", {"AbstractDataState", "FunctionMapping"});
    m.attr("_StateParams") = state_params_declaration(m);
    ClassNs ns(m, "DataStateFactory", "The factory class for creating datastate.");
    def_registry(ns, m);
    def_operations(ns);
    scanner_states::datastate_factory_class.define(m, ns.make());
    late_registrations().stand_in = stand_in_class(m);
    m.attr("DeferredDataTypes") = late_registrations().stand_in;
}
