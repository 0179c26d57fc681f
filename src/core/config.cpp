// Module zorq_quorvel.core.config: the process-wide stack of JSON configuration
// documents, the details of the pipeline run in progress, and the decorators
// that fill a call's missing arguments from the current document and record
// the arguments the call really ran with.
#include "core/config.h"
#include "host/host.h"

using namespace zq;

namespace {

// ------------------------------------------------------------ documents

// The whole file at str(src), parsed by json.load; the file is closed on
// every path.
nb::object read_document(nb::handle src) {
    return with_open(nb::str(src), "rb", [](nb::handle file) { return imp("json.load")(file); });
}

nb::object load_config(nb::handle module, nb::handle src) {
    nb::object document = read_document(src);
    module.attr("_current_config").attr("append")(document);
    return document;
}

// The top of a stack kept on the module, or None when it is empty.
nb::object top_of(nb::handle module, const char *stack_name) {
    nb::object stack = module.attr(stack_name);
    if (py_len(stack) >= 1) return getitem(stack, -1);
    return nb::none();
}

nb::object get_function_config(nb::handle module) {
    nb::object names = module.attr("_current_scan_names");
    if (py_len(names) == 0) return nb::none();
    nb::object name = getitem(names, -1);
    nb::dict section;
    section[name] = getitem(module.attr("_current_overriden_config"), name);
    return section;
}

void clear_config(nb::handle module) {
    nb::object stack = module.attr("_current_config");
    if (py_len(stack) >= 1) stack.attr("clear")();
}

// zorq_config(src): the document is on the stack for the block.
nb::object zorq_config(nb::handle module, nb::handle src) {
    nb::object mod = nb::borrow(module), source = nb::borrow(src);
    return generator_block([mod, source]() -> nb::object {
        load_config(mod, source);
        return nb::none();
    },
                           [mod]() { mod.attr("_current_config").attr("pop")(); });
}

nb::object push_pipeline_details(nb::handle module, nb::handle pipeline_name, nb::handle run_id) {
    nb::object id = nb::borrow(run_id);
    if (id.is_none()) id = nb::str(imp("uuid.uuid4")());
    nb::object details = kw_call(config::pipeline_details_class.get(), {}, {{"name", pipeline_name}, {"run_id", id}});
    module.attr("_current_pipeline_and_run_ids").attr("append")(details);
    return details;
}

// An emptied stack (a caller that cleared it inside the block) is left as is.
void pop_pipeline_details(nb::handle module) {
    nb::object stack = module.attr("_current_pipeline_and_run_ids");
    if (py_len(stack) > 0) stack.attr("pop")();
}

nb::object zorq_pipeline_details(nb::handle module, nb::handle pipeline_name, nb::handle run_id) {
    nb::object mod = nb::borrow(module), name = nb::borrow(pipeline_name), id = nb::borrow(run_id);
    return generator_block([mod, name, id]() { return push_pipeline_details(mod, name, id); },
                           [mod]() { pop_pipeline_details(mod); });
}

// ------------------------------------------------------------ records

// json.JSONEncoder.default for records: a dataclass instance is written as
// its fields. Anything else goes to the next class after `own_class` in the
// instance's method order, as super() in a method of that class would.
nb::object encoder_default(nb::handle own_class, nb::handle self, nb::handle value) {
    if (truthy(imp("dataclasses.is_dataclass")(value))) return imp("dataclasses.asdict")(value);
    return imp("builtins.super")(own_class, self).attr("default")(value);
}

// ------------------------------------------------------------ recorded arguments

// Whether json.dumps(value, cls=<this module's encoder>) is known without
// writing it: strings, floats, booleans and machine integers are always
// written as themselves.
bool written_as_itself(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    if (type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type) return true;
    if (type != &PyLong_Type) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value, &overflow);
    if (PyErr_Occurred()) throw nb::python_error();
    return overflow == 0;
}

// Whether this module's encoder refuses `value` outright: a value of no JSON
// kind goes to the encoder's default, which takes only a record instance.
bool refused_by_own_encoder(PyObject *value) {
    bool json_kind = PyUnicode_Check(value) || PyLong_Check(value) || PyFloat_Check(value) || PyList_Check(value) ||
                     PyTuple_Check(value) || PyDict_Check(value);
    return !json_kind && !PyObject_HasAttrString((PyObject *)Py_TYPE(value), "__dataclass_fields__");
}

// Whether this module's encoder refuses a value held in `value`: a list,
// tuple, dict or record instance holding a value refused_by_own_encoder
// refuses, or a dict key JSON cannot write. The encoder would reach such a
// value only after dataclasses.asdict had deep-copied the record (a snapshot
// with its datasets and model), so the walk reads the fields where they are.
// False where the walk cannot tell (nesting deeper than it goes), which
// leaves the value to json.dumps.
bool holds_refused_value(PyObject *value, int depth) {
    if (PyUnicode_Check(value) || PyLong_Check(value) || PyFloat_Check(value) || value == Py_None) return false;
    if (depth > 32) return false;
    if (PyList_Check(value) || PyTuple_Check(value)) {
        nb::object items = checked(PySequence_Fast(value, ""));
        Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < size; ++i)
            if (holds_refused_value(PySequence_Fast_GET_ITEM(items.ptr(), i), depth + 1)) return true;
        return false;
    }
    if (PyDict_Check(value)) {
        nb::dict entries = nb::borrow<nb::dict>(value);
        for (auto [key, item] : entries) {
            PyObject *k = key.ptr();
            if (!(PyUnicode_Check(k) || PyLong_Check(k) || PyFloat_Check(k) || k == Py_None)) return true;
            if (holds_refused_value(item.ptr(), depth + 1)) return true;
        }
        return false;
    }
    if (refused_by_own_encoder(value)) return true;
    // a record instance: dataclasses.asdict reads its fields by name
    nb::handle record(value);
    for (nb::handle field : imp("dataclasses.fields")(record)) {
        nb::object item = nb::getattr(record, field.attr("name"));
        if (holds_refused_value(item.ptr(), depth + 1)) return true;
    }
    return false;
}

void drop(nb::dict arguments, nb::handle name) {
    if (PyDict_DelItem(arguments.ptr(), name.ptr()) < 0) throw nb::python_error();
}

// The arguments a call ran with, as they are recorded: the given ones, then
// the signature's defaults for the rest; receivers dropped; values that JSON
// cannot write dropped; None dropped where the configuration section does
// not name the argument; names outside the signature moved under "extras".
nb::object build_actual_config(nb::handle module, nb::handle own_encoder_class, nb::handle function_sig,
                               nb::handle arg_names, nb::handle current_wrapped_args, nb::handle default_params) {
    nb::list names(arg_names);
    // a copy: the caller's mapping is left as it was
    nb::object given = PyDict_Check(current_wrapped_args.ptr()) ? nb::borrow(current_wrapped_args)
                                                                : imp("builtins.dict")(current_wrapped_args);
    nb::dict actual = nb::steal<nb::dict>(checked(PyDict_Copy(given.ptr())).release());
    for (const char *receiver : {"self", "cls"})
        if (actual.contains(receiver)) actual.attr("pop")(receiver);

    nb::object parameters = function_sig.attr("parameters");
    nb::object empty = imp("inspect.Parameter").attr("empty");
    for (nb::handle name : names) {
        if (actual.contains(name)) continue;
        nb::object default_value = getitem(parameters, name).attr("default");
        if (!default_value.is(empty)) actual[name] = default_value;
    }

    nb::object dumps = imp("json.dumps");
    nb::object encoder = module.attr("DataclassEnhancedJSONEncoder");
    // With this module's own encoder the text of a plain scalar is known
    // without writing it, and only None gives "null".
    bool own_encoder = encoder.is(own_encoder_class);
    nb::dict encoder_options;
    encoder_options["cls"] = encoder;
    nb::str null_text("null");
    auto named_in_section = [&](nb::handle name) {
        return default_params.is_none() || py_contains(default_params, name);
    };
    for (nb::handle name : names) {
        PyObject *value = PyDict_GetItemWithError(actual.ptr(), name.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        if (own_encoder) {
            if (written_as_itself(value)) continue;
            if (value == Py_None) {
                if (!named_in_section(name)) drop(actual, name);
                continue;
            }
            if (refused_by_own_encoder(value) || holds_refused_value(value, 0)) {
                drop(actual, name);
                continue;
            }
        }
        // values that cannot be written as JSON are common (frames, models):
        // test them without a C++ exception per value
        nb::object call_args = nb::make_tuple(nb::handle(value));
        PyObject *text = PyObject_Call(dumps.ptr(), call_args.ptr(), encoder_options.ptr());
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
                throw nb::python_error();
            PyErr_Clear();
            drop(actual, name);
            continue;
        }
        if (nb::steal(text).equal(null_text) && !named_in_section(name)) drop(actual, name);
    }

    if (!actual.contains("extras")) {
        nb::dict extras;
        for (auto [name, value] : actual)
            if (!py_contains(names, name)) extras[name] = value;
        if (extras.size() > 0) {
            for (auto [name, value] : extras) actual.attr("pop")(name);
            actual["extras"] = extras;
        }
    }
    return actual;
}

// ------------------------------------------------------------ decorators

// cls(**value), with the interpreter's error for a value that is no mapping.
nb::object call_with_entries(nb::handle cls, nb::handle value) {
    if (PyDict_Check(value.ptr())) return call_kw(cls, nb::tuple(), value);
    if (nb::hasattr(value, "keys")) return call_kw(cls, nb::tuple(), imp("builtins.dict")(value));
    nb::object module_name = nb::getattr(cls, "__module__", nb::none());
    nb::object where = nb::str("");
    if (!module_name.is_none() && module_name.not_equal(nb::str("builtins")))
        where = nb::str("{}.").format(module_name);
    nb::str message = nb::str("{}{}() argument after ** must be a mapping, not {}")
                          .format(where, nb::getattr(cls, "__qualname__", nb::str("<callable>")),
                                  nb::borrow(value.type()).attr("__name__"));
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw nb::python_error();
}

// What a decorated callable needs at each call. `record_name` keys the record
// of effective arguments; with `by_function` the section is named after the
// callable, "extras" entries are spread into the call and the callable's
// current __name__ is pushed.
struct ConfiguredCall {
    nb::object module, callable, record_name, signature, arg_names;
    std::vector<nb::object> names;
    bool by_function;
};

// The arguments by name: positional ones paired with the signature's names,
// then the keywords.
nb::dict arguments_by_name(const ConfiguredCall &call, nb::tuple args, nb::dict kwargs) {
    nb::dict arguments;
    size_t paired = std::min(args.size(), call.names.size());
    for (size_t i = 0; i < paired; ++i) arguments[call.names[i]] = args[i];
    for (auto [name, value] : kwargs) arguments[name] = value;
    return arguments;
}

// Fills the missing arguments from the section; returns the section (None
// when there is no document, no missing argument or no section).
nb::object fill_from_section(const ConfiguredCall &call, nb::dict arguments) {
    std::vector<nb::object> missing;
    for (const nb::object &name : call.names)
        if (!arguments.contains(name)) missing.push_back(name);
    nb::object config = replaceable(config::config_module, "get_config", config::kReplacedConfiguration)();
    if (config.is_none() || missing.empty() || !py_contains(config, call.record_name)) return nb::none();
    nb::object section = getitem(config, call.record_name);
    nb::object mappings = call.module.attr("INSTANCE_MAPPINGS");
    for (const nb::object &name : missing) {
        if (!py_contains(section, name)) continue;
        nb::object value = getitem(section, name);
        if (py_contains(mappings, name)) value = call_with_entries(getitem(mappings, name), value);
        arguments[name] = value;
    }
    if (!call.by_function) return section;
    nb::str extras_key("extras");
    bool extras_missing = false;
    for (const nb::object &name : missing)
        if (name.equal(extras_key)) extras_missing = true;
    if (extras_missing || !py_contains(section, extras_key)) return section;
    nb::object extras = getitem(section, extras_key);
    if (PyDict_Check(extras.ptr()))
        for (auto [name, value] : nb::borrow<nb::dict>(extras))
            if (!arguments.contains(name)) arguments[name] = value;
    return section;
}

// This module's own record encoder (DataclassEnhancedJSONEncoder as its init
// made it), set by the init.
nb::object *own_record_encoder = nullptr;  // never destroyed: the interpreter may be gone

nb::object call_configured(const ConfiguredCall &call, nb::tuple args, nb::dict kwargs) {
    nb::dict arguments = arguments_by_name(call, args, kwargs);
    nb::object section = fill_from_section(call, arguments);

    nb::object record = build_actual_config(call.module, *own_record_encoder, call.signature, call.arg_names,
                                            arguments, section);
    nb::object recorded = call.module.attr("_current_overriden_config");
    if (PyObject_SetItem(recorded.ptr(), call.record_name.ptr(), record.ptr()) < 0) throw nb::python_error();

    nb::object pushed = call.by_function ? nb::object(call.callable.attr("__name__")) : call.record_name;
    call.module.attr("_current_scan_names").attr("append")(pushed);
    nb::object result;
    try {
        result = call_kw(call.callable, nb::tuple(), arguments);
    } catch (...) {
        call.module.attr("_current_scan_names").attr("pop")();
        throw;
    }
    call.module.attr("_current_scan_names").attr("pop")();
    return result;
}

// The wrapper made by both decorators, carrying the callable's metadata.
nb::object configured_wrapper(nb::handle module, nb::handle callable, nb::handle record_name, bool by_function) {
    ConfiguredCall call;
    call.module = nb::borrow(module);
    call.callable = nb::borrow(callable);
    call.record_name = nb::borrow(record_name);
    call.signature = imp("inspect.signature")(callable);
    call.arg_names = call.signature.attr("parameters").attr("keys")();
    for (nb::handle name : call.arg_names) call.names.push_back(nb::borrow(name));
    call.by_function = by_function;
    nb::object wrapper = fn(module, "wrapper", Sig().star("args").stars("kwargs"),
                            [call](nb::tuple args, nb::dict kwargs) { return call_configured(call, args, kwargs); });
    imp("functools.wraps")(callable)(wrapper);
    return wrapper;
}

nb::object use_config_section_for_missing_args(nb::handle module, nb::handle type_variable, nb::handle section_name) {
    nb::object mod = nb::borrow(module), section = nb::borrow(section_name);
    return fn(module, "inner", Sig().a("fn").ann(type_variable).returns(type_variable),
              [mod, section](nb::handle callable) { return configured_wrapper(mod, callable, section, false); },
              {"", "use_config_section_for_missing_args.<locals>.inner", ""});
}

nb::object use_config_for_missing_args(nb::handle module, nb::handle callable) {
    return configured_wrapper(module, callable, callable.attr("__name__"), true);
}

// ------------------------------------------------------------ binding

void def_state(nb::module_ &m) {
    from_import(m, "zorq_quorvel.core.biasparams", {"BiasParams"});
    m.attr("_current_config") = nb::list();
    m.attr("_current_overriden_config") = nb::dict();
    m.attr("_current_scan_names") = nb::list();
    m.attr("_current_pipeline_and_run_ids") = nb::list();
}

// PipelineDetails and the record-aware JSON encoder; returns the names the
// annotations of this module resolve in, and the encoder class.
std::pair<nb::dict, nb::object> def_records(nb::module_ &m) {
    ClassNs details(m, "PipelineDetails");
    nb::object PipelineDetails = details.make_dataclass({{"name", "str"}, {"run_id", "str"}}, /*frozen=*/true);
    config::pipeline_details_class.define(m, PipelineDetails);
    nb::dict local_types;
    local_types["PipelineDetails"] = PipelineDetails;
    nb::dict annotations;
    annotations["_current_pipeline_and_run_ids"] = annotation("List[PipelineDetails]", local_types);
    m.attr("__annotations__") = annotations;

    // The method is placed once the class exists, so that it knows its own
    // class as a Python method does.
    ClassNs encoder(m, "DataclassEnhancedJSONEncoder");
    nb::object encoder_class = encoder.make(imp("json.JSONEncoder"));
    nb::setattr(encoder_class, "default",
                encoder.function("default", Sig().self().a("o"), [encoder_class](nb::handle self, nb::handle value) {
                    return encoder_default(encoder_class, self, value);
                }));
    m.attr("DataclassEnhancedJSONEncoder") = encoder_class;
    return {local_types, encoder_class};
}

void def_documents(nb::module_ &m, nb::handle local_types) {
    nb::object contextmanager = imp("contextlib.contextmanager");
    m.attr("zorq_config") = contextmanager(fn(m, "zorq_config", Sig().at("src", "Union[str, Path]"),
                                              [m](nb::handle src) { return zorq_config(m, src); }));
    m.attr("zorq_pipeline_details") = contextmanager(
        fn(m, "zorq_pipeline_details",
           Sig()
               .at("pipeline_name", "str")
               .at("run_id", "Optional[str]", nb::none())
               .returns(annotation("Generator[PipelineDetails, None, None]", local_types)),
           [m](nb::handle pipeline_name, nb::handle run_id) {
               return zorq_pipeline_details(m, pipeline_name, run_id);
           }));
    m.attr("load_config") = fn(m, "load_config", Sig().at("src", "Union[str, Path]").returns("Dict"),
                               [m](nb::handle src) { return load_config(m, src); }, {"", "", "Load a configuration"});
}

void def_queries(nb::module_ &m, nb::handle local_types) {
    m.attr("get_config") =
        fn(m, "get_config", Sig().returns("Dict"), [m]() { return top_of(m, "_current_config"); });
    m.attr("get_function_config") =
        fn(m, "get_function_config", Sig().returns("Optional[Dict]"), [m]() { return get_function_config(m); });
    m.attr("get_pipeline_details") =
        fn(m, "get_pipeline_details", Sig().returns(annotation("Optional[PipelineDetails]", local_types)),
           [m]() { return top_of(m, "_current_pipeline_and_run_ids"); });
    m.attr("clear_config") = fn(m, "clear_config", Sig(), [m]() { clear_config(m); });
}

// The type variable FuncT = TypeVar("FuncT", bound=Callable[..., Any]) of this module.
nb::object def_function_type(nb::module_ &m) {
    nb::object FuncT =
        kw_call(imp("typing.TypeVar"), {nb::str("FuncT")}, {{"bound", annotation("Callable[..., Any]")}});
    try {
        FuncT.attr("__module__") = m.attr("__name__");
    } catch (nb::python_error &) {
        // interpreters whose type variables fix their module keep their own
    }
    m.attr("FuncT") = FuncT;
    return FuncT;
}

void def_decorators(nb::module_ &m, nb::handle encoder_class) {
    nb::dict mappings;
    mappings["bias_params"] = m.attr("BiasParams");
    m.attr("INSTANCE_MAPPINGS") = mappings;
    nb::object FuncT = def_function_type(m);
    nb::object own_encoder = nb::borrow(encoder_class);
    if (!own_record_encoder) own_record_encoder = new nb::object();
    *own_record_encoder = own_encoder;

    m.attr("_build_actual_config") =
        fn(m, "_build_actual_config",
           Sig()
               .at("function_sig", "Signature")
               .at("arg_names", "List[str]")
               .at("current_wrapped_args", "Dict")
               .at("default_params", "Optional[Dict]", nb::none()),
           [m, own_encoder](nb::handle function_sig, nb::handle arg_names, nb::handle current_wrapped_args,
                            nb::handle default_params) {
               return build_actual_config(m, own_encoder, function_sig, arg_names, current_wrapped_args,
                                          default_params);
           });
    config::config_section_decorator.define(m, fn(
        m, "use_config_section_for_missing_args", Sig().at("section_name", "str"),
        [m, FuncT](nb::handle section_name) { return use_config_section_for_missing_args(m, FuncT, section_name); },
        {"", "",
         "Decorate a function so that if it is called with missing parameters, we can\n"
         "    retrieve them from the specified section in the currently loaded configuration"}));
    m.attr("use_config_for_missing_args") = fn(
        m, "use_config_for_missing_args", Sig().a("fn").ann(FuncT).returns(FuncT),
        [m](nb::handle callable) { return use_config_for_missing_args(m, callable); },
        {"", "",
         "Decorate a function so that if it is called with missing parameters, we can\n"
         "    retrieve them from the currently loaded configuration"});
}

}  // namespace

namespace zq::config {

nb::object get_pipeline_details() { return top_of(config_module.get(), "_current_pipeline_and_run_ids"); }

nb::object use_config_for_missing_args(nb::handle callable) { return ::use_config_for_missing_args(config_module.get(), callable); }

}  // namespace zq::config

ZQ_MODULE(init_core_config, "zorq_quorvel.core.config") {
    m.attr("__doc__") = "\nArgument configuration\n";
    def_state(m);
    auto [local_types, encoder_class] = def_records(m);
    def_documents(m, local_types);
    def_queries(m, local_types);
    def_decorators(m, encoder_class);
}
