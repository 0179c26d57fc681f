// Module zorq_quorvel.engine.entities.scanner.datastate_factory: the
// process-wide registry that maps a data type of a data library to the data
// state kind describing values of that type. The kinds register themselves
// with a class decorator when their module is imported; the first registered
// type of which a value is an instance decides its kind.
#include "engine/entities/scanner/datastate_factory.h"
#include "host/host.h"
#include "host/records.h"

using namespace zq;

namespace {

nb::list registered_types(nb::handle cls) { return to_list(cls.attr("registry").attr("keys")()); }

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
    for (nb::handle atype : registered_types(cls))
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
    ns.attr("registry", nb::dict());
    ns.attr("logger", logger(nb::cast<std::string>(m.attr("__name__"))));
    nb::dict annotations;
    annotations["registry"] = annotation("ClassVar[Dict[type, type]]");
    ns.attr("__annotations__", annotations);
}

void def_operations(ClassNs &ns) {
    ns.classmethod("registered_types", Sig().cls().returns("List[type]"), [](nb::handle cls) { return registered_types(cls); });
    ns.classmethod("register", Sig().cls().at("atype", "type"),
                   [](nb::handle cls, nb::handle atype) { return register_decorator(cls, atype); });
    ns.classmethod("create_datastate", Sig().cls().stars("kwargs"),
                   [](nb::handle cls, nb::dict kwargs) { return scanner_states::create_datastate(cls, kwargs); });
    ns.classmethod("in_registry", Sig().cls().a("value").returns("bool"),
                   [](nb::handle cls, nb::handle value) { return in_registry(cls, value); });
}

}  // namespace

namespace zq::scanner_states {

nb::object create_datastate(nb::handle cls, nb::dict kwargs) {
    nb::object value = kwargs["value"];
    nb::object kind = kind_for(cls, value);
    if (kind.is_none()) {
        cls.attr("logger").attr("warning")("Datastate for " + str(nb::handle((PyObject *)Py_TYPE(value.ptr()))) +
                                           " does not exist in the registry");
        return nb::none();
    }
    return call_kw(kind, nb::tuple(), kwargs);
}

}  // namespace zq::scanner_states

ZQ_MODULE(init_engine_entities_scanner_datastate_factory, "zorq_quorvel.engine.entities.scanner.datastate_factory") {
    from_import(m, "zorq_quorvel.engine.entities.scanner.base_state_objects", {"AbstractDataState", "FunctionMapping"});
    m.attr("_StateParams") = state_params_declaration(m);
    ClassNs ns(m, "DataStateFactory", "The factory class for creating datastate.");
    def_registry(ns, m);
    def_operations(ns);
    scanner_states::datastate_factory_class.define(m, ns.make());
}
