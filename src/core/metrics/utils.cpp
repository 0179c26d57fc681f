// Module zorq_quorvel.core.metrics.utils: the dispatch decorator through which a
// metric runs the implementation that a back end registered for the exact type
// of its data, or else its own body; and (for the C++ side of every family
// module) the builders of the metric family pattern declared in family_support.h.
#include "core/metrics/family_support.h"

using namespace zq;

namespace zq::metrics {

namespace {

// ---------------------------------------------------------------- shared dispatch

// The four settings of one dispatch decorator.
struct DispatchSettings {
    // A lookup result of None means no implementation. An empty or None metric_name falls back to
    // the function's own __name__, the order of arg_names is the order of preference, and an
    // enforce_type of None switches the type check off.
    nb::object get_proxy_function, metric_name, arg_names, enforce_type;
};

// This is an isinstance check, so instances of subclasses pass, although dispatch_call looks
// implementations up by the exact type.
void verify_type(nb::handle arg, nb::handle enforce_type) {
    if (!zq::isinstance(arg, enforce_type))
        raise_type_error("First positional argument must be of type " + str(enforce_type) + ".");
}

// A name missing from kwargs is checked as None, so it fails unless enforce_type admits None.
void verify_kwargs_type(nb::handle arg_name, nb::handle kwargs, nb::handle enforce_type) {
    nb::object value = nb::borrow<nb::dict>(kwargs).contains(arg_name) ? getitem(kwargs, arg_name) : nb::none();
    if (!zq::isinstance(value, enforce_type))
        raise_type_error("Argument " + str(arg_name) + " must be of type " + str(enforce_type) + ".");
}

// One call of a dispatching wrapper: the implementation registered under the
// metric's name for the exact type of the first named argument given (else of
// the first positional argument), or the metric's own body.
nb::object dispatch_call(const DispatchSettings &settings, nb::handle metric_func, nb::tuple args, nb::dict kwargs) {
    // Both start as null handles, which are distinct from Python's None. Further down, a valid
    // dispatch_name means that the value came from a keyword.
    nb::object dispatch_value, dispatch_name;
    for (nb::handle name : settings.arg_names) {
        // An explicit None counts as not given: with arg_names ("data", "pred"), a call with
        // data=None, pred=frame dispatches on the type of frame.
        nb::object value = kwargs.contains(name) ? getitem(kwargs, name) : nb::none();
        if (!value.is_none()) {
            dispatch_value = value;
            dispatch_name = nb::borrow(name);
            break;
        }
    }
    // Only keywords are matched by name. A call such as metric(frame) ends up here and dispatches
    // on frame, whatever its parameter is called.
    if (!dispatch_value.is_valid()) {
        if (args.size() == 0)
            raise_value_error("None of the specified argument names " + str(settings.arg_names) +
                              " were found in kwargs.");
        auto [first_argument] = leading_arguments<1>(args);
        dispatch_value = first_argument;
    }
    // The fallback name is read at each call, so a handler must be registered under the __name__
    // the function bears at that time.
    nb::object lookup_name =
        truthy(settings.metric_name) ? settings.metric_name : nb::object(metric_func.attr("__name__"));
    // The exact type is passed on. A family's get_proxy_metric_handler uses it as a dict key, so
    // an instance of a subclass of a registered type finds nothing there and runs the metric's own
    // body.
    nb::object implementation = settings.get_proxy_function(lookup_name, type_of(dispatch_value));
    // The implementation gets the arguments exactly as the caller passed them, and enforce_type is
    // not applied to it; the check below guards only the metric's own body.
    if (!implementation.is_none()) return call_kw(implementation, args, kwargs);
    if (!settings.enforce_type.is_none()) {
        if (dispatch_name.is_valid())
            verify_kwargs_type(dispatch_name, kwargs, settings.enforce_type);
        else
            verify_type(dispatch_value, settings.enforce_type);  // the first positional argument
    }
    return call_kw(metric_func, args, kwargs);
}

// A wrapper of (*args, **kwargs) that carries the metadata of `wrapped`.
template <class F>
nb::object wrapper_of(nb::handle module, const char *name, const std::string &qualname, nb::handle wrapped, F &&body) {
    nb::object wrapper = fn(module, name, Sig().star("args").stars("kwargs"), std::forward<F>(body),
                            {"", qualname, ""});
    // dispatch_call and record_decorator read __name__ from the function they are given. With the
    // metadata carried over, a metric wrapped more than once is still found and recorded under its
    // own name.
    wraps(wrapper, wrapped);
    return wrapper;
}

// Three levels are at work: the settings are fixed here, the metric is bound when the decorator is
// applied, and the implementation is chosen anew at each call. Handlers registered after
// decoration are therefore still found.
nb::object make_dispatch_decorator(nb::handle module, DispatchSettings settings) {
    return fn(module, "decorator", Sig().a("metric_func"),
              [module = nb::borrow(module), settings](nb::handle metric_func) {
                  // The wrapper outlives this call, so it must own a reference to the metric; the
                  // bare handle would not keep it alive.
                  nb::object body = nb::borrow(metric_func);
                  return wrapper_of(module, "wrapper", "with_handler.<locals>.decorator.<locals>.wrapper", body,
                                    [settings, body](nb::tuple args, nb::dict kwargs) {
                                        return dispatch_call(settings, body, args, kwargs);
                                    });
              },
              {"", "with_handler.<locals>.decorator", ""});
}

// with_handler's default arg_names: the data, else the predictions.
nb::object default_dispatch_names() { return nb::make_tuple("data", "pred"); }

// Nothing is validated here: an unsuitable lookup function or arg_names shows up only when a
// decorated metric is called.
nb::object with_handler(nb::handle module, nb::handle get_proxy_function, nb::handle metric_name,
                        nb::handle arg_names, nb::handle enforce_type) {
    return make_dispatch_decorator(module, DispatchSettings{nb::borrow(get_proxy_function), nb::borrow(metric_name),
                                                            nb::borrow(arg_names), nb::borrow(enforce_type)});
}

// ---------------------------------------------------------------- family pieces

nb::object handler_table(nb::handle module, const FamilyNames &names) {
    // The table is read from the module each time, so handlers follow the module's current
    // attribute rather than a copy kept in the closures.
    return module.attr(names.handler_table);
}

// Used as proxy(name, type)(handler). For example, proxy("accuracy", DataFrame)(f) stores f at
// table["accuracy"][DataFrame], which is where get_proxy_metric_handler looks.
nb::object proxy_decorator(nb::handle module, const FamilyNames &names, nb::handle calculation_name,
                           nb::handle atype) {
    nb::object name = nb::borrow(calculation_name), type = nb::borrow(atype), mod = nb::borrow(module);
    return fn(module, "wrapped_register", Sig().a("handler"),
              [mod, names, name, type](nb::handle handler) {
                  // The table is a defaultdict of dicts, so the first handler of a name creates
                  // its inner dict here. Registering the same name and type again replaces the
                  // earlier handler.
                  nb::object inner = getitem(handler_table(mod, names), name);
                  inner[type] = handler;
                  // Returning the handler itself keeps the decorated function usable under its own
                  // name.
                  return nb::borrow(handler);
              },
              {"", std::string(names.proxy) + ".<locals>.wrapped_register", ""});
}

// The lookup takes two steps, name and then type. An unknown name yields a new empty inner dict
// from the defaultdict, and it is then the missing type that raises the KeyError.
nb::object get_proxy_metric_handler(nb::handle module, const FamilyNames &names, nb::handle calculation_name,
                                    nb::handle atype) {
    try {
        return getitem(getitem(handler_table(module, names), calculation_name), atype);
    } catch (nb::python_error &error) {
        // Only a missing key means "no implementation"; other errors, such as the TypeError of an
        // unhashable name, reach the caller.
        if (!error.matches(PyExc_KeyError)) throw;
        return nb::none();
    }
}

// Registering the same function twice leaves one entry. New entries go to the end, which
// reset_registry relies on when it pops from there, and f is returned so that this works as a
// decorator.
nb::object register_metric(nb::handle module, const FamilyNames &names, nb::handle f) {
    nb::object registry = module.attr(names.registry);
    if (!py_contains(registry, f)) registry.attr("append")(f);
    return nb::borrow(f);
}

// The wrapper turns the metric's plain result into the family's record of name and value. It is
// the wrapper, not the bare callable, that enters the registry.
nb::object record_decorator(nb::handle module, const FamilyNames &names, nb::handle custom_metric_callable) {
    nb::object callable = nb::borrow(custom_metric_callable), mod = nb::borrow(module);
    nb::object wrapped = wrapper_of(
        module, "wrapped_metric", std::string(names.record_decorator) + ".<locals>.wrapped_metric", callable,
        [mod, names, callable](nb::tuple args, nb::dict kwargs) {
            nb::object name = callable.attr("__name__");
            nb::object value = call_kw(callable, args, kwargs);
            return kw_call(mod.attr(names.record), {}, {{"name", name}, {"value", value}});
        });
    // Registration goes through the module's attribute, so def_family_registration must have run
    // before any metric is decorated.
    return module.attr(names.register_function)(wrapped);
}

// Cuts the registry back to its recorded length, newest entries first: with a count of 5 and 7
// entries, the last 2 go. A registry already at or below the count loses nothing.
void reset_registry(nb::handle module, const FamilyNames &names, const char *builtins_attribute) {
    nb::object registry = module.attr(names.registry);
    // The counts are set by record_final_count, so a reset works only once that has run.
    nb::object counts = module.attr("__final_metric_counts");
    while (py_gt(nb::int_(py_len(registry)), getitem(counts, nb::str(names.count_key)))) registry.attr("pop")();
    if (!builtins_attribute) return;
    // Where the built-ins are registered after the count, the loop above pops them as well. With a
    // count of 0, 3 built-ins and 1 user metric, all 4 go and the 3 are appended again in their
    // listed order. The membership test prevents duplicates.
    nb::object builtins = module.attr(builtins_attribute);
    for (nb::handle metric : builtins)
        if (!py_contains(registry, metric)) registry.attr("append")(metric);
}

// The `dataset`-keyed dispatch of the categorical-data and mixed-data-type families.
nb::object dataset_keyed_call(nb::handle module, const FamilyNames &names, nb::handle metric_name,
                              nb::handle metric_func, nb::tuple args, nb::dict kwargs) {
    // A call without the dataset keyword looks up the type of None, and so runs the metric's own
    // body unless a handler is registered for that type.
    nb::object dataset = kwargs.contains("dataset") ? getitem(kwargs, nb::str("dataset")) : nb::none();
    nb::object implementation = get_proxy_metric_handler(module, names, metric_name, type_of(dataset));
    if (implementation.is_none()) return call_kw(metric_func, args, kwargs);
    // Implementations receive the keyword arguments alone; positional arguments reach only the
    // metric's own body.
    return call_kw(implementation, nb::tuple(), kwargs);
}

// Unlike the shared with_handler, this one takes the metric's name explicitly, without falling
// back to __name__, and has no enforce_type.
nb::object dataset_keyed_with_handler(nb::handle module, const FamilyNames &names, nb::handle metric_name) {
    nb::object mod = nb::borrow(module), name = nb::borrow(metric_name);
    return fn(module, "decorator", Sig().a("metric_func"),
              [mod, names, name](nb::handle metric_func) {
                  nb::object body = nb::borrow(metric_func);
                  return wrapper_of(mod, "wrapper", "with_handler.<locals>.decorator.<locals>.wrapper", body,
                                    [mod, names, name, body](nb::tuple args, nb::dict kwargs) {
                                        return dataset_keyed_call(mod, names, name, body, args, kwargs);
                                    });
              },
              {"", "with_handler.<locals>.decorator", ""});
}

}  // namespace

// ---------------------------------------------------------------- the column form of a call

nb::object values_or_column(const char *metric, const char *argument, nb::handle value, nb::handle kwargs) {
    // Only a str is read as a column name; other values are returned untouched without a look at
    // data. For example, the value "label" with data=frame gives frame["label"].
    if (!PyUnicode_Check(value.ptr())) return nb::borrow(value);
    nb::dict keywords = nb::borrow<nb::dict>(kwargs);
    // A missing data keyword becomes None, which fails the frame check below and gets the same
    // message as data of a wrong type.
    nb::object data = keywords.contains("data") ? getitem(keywords, nb::str("data")) : nb::none();
    if (!zq::isinstance(data, imp("pandas.DataFrame")))
        raise_type_error(std::string(metric) + "(): " + argument + " is the column name " + zq::repr(value) +
                         ", but data is not a pandas data frame to read it from. Pass the values themselves, or "
                         "the frame as data=.");
    if (!py_contains(data.attr("columns"), value))
        raise_value_error(std::string(metric) + "(): data has no column " + zq::repr(value) + " (named by " +
                          argument + ").");
    return getitem(data, value);
}

// ---------------------------------------------------------------- family builders

void def_family_tables(nb::module_ &m, const FamilyNames &names) {
    m.attr(names.registry) = nb::list();
    m.attr(names.handler_table) = imp("collections.defaultdict")(imp("builtins.dict"));
    // Annotations the module already has are extended rather than replaced; the dict is set back
    // at the end because it may have been created here.
    nb::dict annotations = nb::hasattr(m, "__annotations__") ? nb::borrow<nb::dict>(m.attr("__annotations__"))
                                                              : nb::dict();
    annotations[names.registry] = annotation(names.registry_annotation);
    if (names.handler_table_annotation) annotations[names.handler_table] = annotation(names.handler_table_annotation);
    m.attr("__annotations__") = annotations;
}

void def_type_variables(nb::module_ &m, bool with_param_spec) {
    m.attr("T") = imp("typing.TypeVar")("T");
    if (with_param_spec) m.attr("P") = imp("typing_extensions.ParamSpec")("P");
}

// Instances are immutable, since the dataclass is frozen. Dataclasses do not check field types, so
// value holds whatever the metric returned, float or not.
void def_family_record(nb::module_ &m, const FamilyNames &names) {
    ClassNs record(m, names.record, names.record_doc);
    m.attr(names.record) = record.make_dataclass({{"name", "str"}, {"value", "float"}}, /*frozen=*/true);
}

// The registering decorator gets the family's own name, while the lookup has the fixed name
// get_proxy_metric_handler, by which bind_shared_dispatch finds it. The closures copy names
// because the functions outlive this call.
void def_family_proxy(nb::module_ &m, const FamilyNames &names) {
    m.attr(names.proxy) =
        fn(m, names.proxy, Sig().at("calculation_name", "str").at("atype", names.proxy_atype),
           [m, names](nb::handle calculation_name, nb::handle atype) {
               return proxy_decorator(m, names, calculation_name, atype);
           });
    m.attr("get_proxy_metric_handler") = fn(
        m, "get_proxy_metric_handler", Sig().at("calculation_name", "str").at("atype", names.lookup_atype),
        [m, names](nb::handle calculation_name, nb::handle atype) {
            return get_proxy_metric_handler(m, names, calculation_name, atype);
        });
}

// The parameter argument is the name under which Python callers can pass the metric by keyword.
void def_family_registration(nb::module_ &m, const FamilyNames &names, const char *parameter) {
    m.attr(names.register_function) =
        fn(m, names.register_function, Sig().a(parameter), [m, names](nb::handle f) { return register_metric(m, names, f); });
}

void def_family_record_decorator(nb::module_ &m, const FamilyNames &names) {
    m.attr(names.record_decorator) =
        fn(m, names.record_decorator, Sig().a("custom_metric_callable"),
           [m, names](nb::handle callable) { return record_decorator(m, names, callable); });
}

// A null builtins_attribute means the reset only truncates. The closure keeps the bare pointer, so
// the text must live as long as the function, as a string literal does.
void def_family_reset(nb::module_ &m, const FamilyNames &names, const char *builtins_attribute) {
    m.attr(names.reset) = fn(m, names.reset, Sig().returns(nb::none()),
                             [m, names, builtins_attribute]() { reset_registry(m, names, builtins_attribute); });
}

// Entries present at this moment survive a reset; later ones are popped. The dict is made anew, so
// it holds this family's key alone.
void record_final_count(nb::module_ &m, const FamilyNames &names) {
    nb::dict counts;
    counts[names.count_key] = py_len(m.attr(names.registry));
    m.attr("__final_metric_counts") = counts;
}

// The order matters: define_metrics may use the proxy, the registration and the record decorator,
// so these come first, and the count follows it so that a reset keeps the metrics it registered.
void def_family(nb::module_ &m, const FamilyNames &names, const FamilyPart &define_metrics) {
    def_family_tables(m, names);
    def_type_variables(m);
    def_family_record(m, names);
    def_family_proxy(m, names);
    def_family_registration(m, names);
    def_family_record_decorator(m, names);
    if (define_metrics) define_metrics(m);
    def_family_reset(m, names);
    record_final_count(m, names);
}

// Here the count is taken before the built-ins exist, so define_builtins must leave
// _BUILTIN_METRICS on the module for the reset to read.
void def_dataset_keyed_family(nb::module_ &m, const FamilyNames &names, const FamilyPart &define_builtins,
                              const char *metric_name_annotation) {
    def_family_tables(m, names);
    def_type_variables(m, /*with_param_spec=*/false);
    def_family_record(m, names);
    def_family_proxy(m, names);
    def_dataset_keyed_dispatch(m, names, metric_name_annotation);
    def_family_registration(m, names);
    def_family_record_decorator(m, names);
    // a reset restores the built-in metrics, which are defined after the count
    def_family_reset(m, names, "_BUILTIN_METRICS");
    record_final_count(m, names);
    define_builtins(m);
}

// Call this after def_family_proxy, whose lookup function is read here. A null handle, not None,
// selects a default; the metric name is None, so each metric dispatches under its own __name__.
nb::object bind_shared_dispatch(nb::module_ &m, nb::handle arg_names, nb::handle enforce_type) {
    // the decorator belongs to the utils module, as with_handler(...) made there
    return with_handler(metrics_utils_module.get(), m.attr("get_proxy_metric_handler"), nb::none(),
                        arg_names.is_valid() ? nb::borrow(arg_names) : default_dispatch_names(),
                        enforce_type.is_valid() ? nb::borrow(enforce_type) : nb::none());
}

void def_dataset_keyed_dispatch(nb::module_ &m, const FamilyNames &names, const char *metric_name_annotation) {
    Sig sig = Sig().a("metric_name");
    if (metric_name_annotation) sig.ann(metric_name_annotation);
    m.attr("with_handler") = fn(m, "with_handler", std::move(sig),
                                [m, names](nb::handle metric_name) { return dataset_keyed_with_handler(m, names, metric_name); });
}

// This also registers the metric, as the decorator does in Python, so calling it twice on one
// metric adds two distinct wrappers.
nb::object recorded_metric(nb::module_ &m, const FamilyNames &names, nb::handle metric) {
    return record_decorator(m, names, metric);
}

nb::object dataset_keyed_dispatched(nb::module_ &m, const FamilyNames &names, nb::handle metric_name,
                                    nb::handle inner) {
    return dataset_keyed_with_handler(m, names, metric_name)(inner);
}

nb::object proxy_metric_handler(nb::handle module, const FamilyNames &names, nb::handle calculation_name,
                                nb::handle atype) {
    return get_proxy_metric_handler(module, names, calculation_name, atype);
}

}  // namespace zq::metrics

namespace {

using namespace zq::metrics;

// This must run before def_dispatch, which reads GetProxyHandlerType for its signature.
void def_type_aliases(nb::module_ &m) {
    m.attr("T") = imp("typing.TypeVar")("T");
    m.attr("P") = imp("typing_extensions.ParamSpec")("P");
    m.attr("FloatFunctionOrNoneType") = annotation("Optional[Callable[..., float]]");
    nb::object typing = imp("typing.Callable");
    // Amounts to Callable[[str, type], Optional[Callable[..., float]]]: a function from metric
    // name and data type to an implementation or None.
    m.attr("GetProxyHandlerType") = getitem(
        typing, nb::make_tuple(nb::make_tuple(imp("builtins.str"), imp("builtins.type")), m.attr("FloatFunctionOrNoneType")));
}

void def_dispatch(nb::module_ &m) {
    m.attr("with_handler") = fn(
        m, "with_handler",
        Sig()
            .a("get_proxy_function")
            .ann(m.attr("GetProxyHandlerType"))
            .at("metric_name", "Optional[str]", nb::none())
            .at("arg_names", "Sequence[str]", default_dispatch_names())
            .at("enforce_type", "Optional[type]", nb::none()),
        [m](nb::handle get_proxy_function, nb::handle metric_name, nb::handle arg_names, nb::handle enforce_type) {
            return with_handler(m, get_proxy_function, metric_name, arg_names, enforce_type);
        });
    m.attr("_verify_type") = fn(m, "_verify_type", Sig().a("arg").a("enforce_type").returns(nb::none()),
                                &verify_type);
    m.attr("_verify_kwargs_type") =
        fn(m, "_verify_kwargs_type", Sig().at("arg_name", "str").at("kwargs", "Dict[str, Any]").a("enforce_type").returns(nb::none()),
           &verify_kwargs_type);
}

}  // namespace

ZQ_MODULE(init_core_metrics_utils, "zorq_quorvel.core.metrics.utils") {
    def_type_aliases(m);
    def_dispatch(m);
}
