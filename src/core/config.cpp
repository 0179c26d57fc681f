// Module zorq_quorvel.core.config: the process-wide stack of JSON configuration
// documents, the details of the pipeline run in progress, and the decorators
// that fill a call's missing arguments from the current document and record
// the arguments the call really ran with.
#include "host/host.h"

#include <memory>

using namespace zq;

namespace {

// ------------------------------------------------------------ generator blocks
//
// The two context managers are contextlib.contextmanager functions. The
// function they wrap returns this object, which behaves as the generator
// "try: <enter>; yield value; finally: <leave>" does: the code up to the
// yield runs on the first next(), the clean-up on the second next(), on
// throw() (the exception then continues unchanged) and on close().
struct GenBlock {
    std::function<nb::object()> enter;
    std::function<void()> leave;
    enum State { Ready, Suspended, Done } state = Ready;

    GenBlock() = default;
    GenBlock(GenBlock &&o) noexcept : enter(std::move(o.enter)), leave(std::move(o.leave)), state(o.state) {
        o.state = Done;
    }
    GenBlock(const GenBlock &) = delete;
    // A suspended generator that is collected runs its clean-up, as the
    // interpreter's generators do; an error there is reported, not raised.
    ~GenBlock() {
        if (state != Suspended || !leave || !Py_IsInitialized() || finalizing()) return;
        state = Done;
        try {
            leave();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("a configuration block that was never left");
        } catch (...) {
        }
    }

private:
    static bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing();
#else
        return _Py_IsFinalizing();
#endif
    }
};

nb::object block_next(GenBlock &b) {
    switch (b.state) {
        case GenBlock::Ready: {
            b.state = GenBlock::Done;  // a failing start finishes the generator
            nb::object value = b.enter();
            b.state = GenBlock::Suspended;
            return value;
        }
        case GenBlock::Suspended:
            b.state = GenBlock::Done;
            b.leave();
            throw nb::stop_iteration();
        default:
            throw nb::stop_iteration();
    }
}

[[noreturn]] void reraise(nb::handle exc, nb::handle tb) {
    nb::object t = nb::borrow(tb);
    if (!t.is_valid() || t.is_none()) t = nb::steal(PyException_GetTraceback(exc.ptr()));
    if (t.is_valid() && t.is_none()) t = nb::object();
    PyErr_Restore(nb::borrow(exc.type()).release().ptr(), nb::borrow(exc).release().ptr(),
                  t.is_valid() ? t.release().ptr() : nullptr);
    throw nb::python_error();
}

// throw(typ[, val[, tb]]) as generators take it (contextlib passes either
// the type, the instance and the traceback, or the instance alone).
nb::object block_throw(GenBlock &b, nb::handle typ, nb::handle val, nb::handle tb) {
    nb::object exc;
    if (val.is_valid() && !val.is_none()) {
        exc = nb::borrow(val);
    } else if (PyExceptionInstance_Check(typ.ptr())) {
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ.ptr())) {
        exc = nb::borrow(typ)();
    }
    if (!exc.is_valid() || !PyExceptionInstance_Check(exc.ptr()))
        raise_type_error("exceptions must be classes or instances deriving from BaseException, not " +
                         str(nb::borrow(typ.type()).attr("__name__")));
    if (b.state == GenBlock::Suspended) {
        b.state = GenBlock::Done;
        b.leave();  // an error of the clean-up replaces the thrown exception
    }
    b.state = GenBlock::Done;
    reraise(exc, tb);
}

nb::object generator_block(std::function<nb::object()> enter, std::function<void()> leave) {
    GenBlock b;
    b.enter = std::move(enter);
    b.leave = std::move(leave);
    return nb::cast(std::move(b), nb::rv_policy::move);
}

void register_generator_block(nb::module_ &m) {
    static bool registered = false;
    if (registered) {
        m.attr("_GeneratorBlock") = nb::type<GenBlock>();
        return;
    }
    registered = true;
    nb::class_<GenBlock>(m, "_GeneratorBlock", "The body of a generator-based context manager.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](GenBlock &b) { return block_next(b); })
        .def(
            "send",
            [](GenBlock &b, nb::handle value) {
                if (b.state == GenBlock::Ready && !value.is_none())
                    raise_type_error("can't send non-None value to a just-started generator");
                return block_next(b);
            },
            nb::arg("value").none())
        .def(
            "throw",
            [](GenBlock &b, nb::handle typ, nb::handle val, nb::handle tb) { return block_throw(b, typ, val, tb); },
            nb::arg("typ").none(), nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none())
        .def("close", [](GenBlock &b) {
            if (b.state == GenBlock::Suspended) {
                b.state = GenBlock::Done;
                b.leave();
            }
            b.state = GenBlock::Done;
        });
}

// ------------------------------------------------------------ small helpers

// cls(**value), with the interpreter's error for a value that is no mapping.
nb::object call_with_entries(nb::handle cls, nb::handle value) {
    if (PyDict_Check(value.ptr())) return call_kw(cls, nb::tuple(), value);
    if (nb::hasattr(value, "keys")) return call_kw(cls, nb::tuple(), imp("builtins.dict")(value));
    std::string where;
    nb::object mod = nb::getattr(cls, "__module__", nb::none());
    if (!mod.is_none() && str(mod) != "builtins") where = str(mod) + ".";
    where += str(nb::getattr(cls, "__qualname__", nb::str("<callable>")));
    raise_type_error(where + "() argument after ** must be a mapping, not " +
                     str(nb::borrow(value.type()).attr("__name__")));
}

// The whole file at str(src), parsed by json.load; the file is closed on
// every path.
nb::object read_document(nb::handle src) {
    return with_open(nb::str(src), "rb", [](nb::handle f) { return imp("json.load")(f); });
}

// The wrapper made by both decorators. `record_name` keys the record of
// effective arguments; with `by_function` the section is named after the
// callable, "extras" entries are spread into the call and the callable's
// current __name__ is pushed.
nb::object make_wrapper(nb::module_ m, nb::object callable, nb::object record_name, bool by_function) {
    nb::object sig = imp("inspect.signature")(callable);
    nb::object arg_names = sig.attr("parameters").attr("keys")();
    std::vector<nb::object> names;
    for (nb::handle h : arg_names) names.push_back(nb::borrow(h));

    nb::object wrapper = fn(
        m, "wrapper", Sig().star("args").stars("kwargs"),
        [m, callable, record_name, by_function, sig, arg_names, names](Args &a) -> nb::object {
            nb::tuple args = a.varargs();
            nb::dict kwargs = a.varkw();

            nb::dict argv;
            size_t npos = std::min(args.size(), names.size());
            for (size_t i = 0; i < npos; ++i) argv[names[i]] = args[i];
            for (auto item : kwargs) argv[item.first] = item.second;

            std::vector<nb::object> missing;
            for (const nb::object &n : names)
                if (!argv.contains(n)) missing.push_back(n);

            nb::object config = m.attr("get_config")();
            nb::object default_params = nb::none();
            if (!config.is_none() && !missing.empty() && py_contains(config, record_name)) {
                default_params = getitem(config, record_name);
                nb::object mappings = m.attr("INSTANCE_MAPPINGS");
                for (const nb::object &n : missing) {
                    if (!py_contains(default_params, n)) continue;
                    nb::object value = getitem(default_params, n);
                    if (py_contains(mappings, n)) value = call_with_entries(getitem(mappings, n), value);
                    argv[n] = value;
                }
                if (by_function) {
                    nb::str extras_key("extras");
                    bool extras_missing = false;
                    for (const nb::object &n : missing)
                        if (py_eq(n, extras_key)) extras_missing = true;
                    if (!extras_missing && py_contains(default_params, extras_key)) {
                        nb::object extras = getitem(default_params, extras_key);
                        if (PyDict_Check(extras.ptr())) {
                            for (auto item : nb::borrow<nb::dict>(extras))
                                if (!argv.contains(item.first)) argv[item.first] = item.second;
                        }
                    }
                }
            }

            nb::object record = kw_call(m.attr("_build_actual_config"), {},
                                        {{"function_sig", sig},
                                         {"arg_names", arg_names},
                                         {"current_wrapped_args", argv},
                                         {"default_params", default_params}});
            nb::object recorded = m.attr("_current_overriden_config");
            if (PyObject_SetItem(recorded.ptr(), record_name.ptr(), record.ptr()) < 0) throw nb::python_error();

            nb::object pushed = by_function ? nb::object(callable.attr("__name__")) : record_name;
            m.attr("_current_scan_names").attr("append")(pushed);
            nb::object result;
            try {
                result = call_kw(callable, nb::tuple(), argv);
            } catch (...) {
                m.attr("_current_scan_names").attr("pop")();
                throw;
            }
            m.attr("_current_scan_names").attr("pop")();
            return result;
        });
    imp("functools.wraps")(callable)(wrapper);
    return wrapper;
}

}  // namespace

ZQ_MODULE(init_core_config, "zorq_quorvel.core.config") {
    m.attr("__doc__") = "\nArgument configuration\n";

    nb::object BiasParams = import_module("zorq_quorvel.core.biasparams").attr("BiasParams");
    m.attr("BiasParams") = BiasParams;

    register_generator_block(m);

    // ------------------------------------------------------------ state
    m.attr("_current_config") = nb::list();
    m.attr("_current_overriden_config") = nb::dict();
    m.attr("_current_scan_names") = nb::list();
    m.attr("_current_pipeline_and_run_ids") = nb::list();

    // ------------------------------------------------------------ records
    ClassNs pd_ns(m, "PipelineDetails");
    nb::object PipelineDetails = pd_ns.make_dataclass({{"name", "str"}, {"run_id", "str"}}, /*frozen=*/true);
    m.attr("PipelineDetails") = PipelineDetails;
    nb::dict local_types;
    local_types["PipelineDetails"] = PipelineDetails;

    nb::dict module_annotations;
    module_annotations["_current_pipeline_and_run_ids"] = annotation("List[PipelineDetails]", local_types);
    m.attr("__annotations__") = module_annotations;

    auto encoder_cls = std::make_shared<nb::object>();
    ClassNs enc_ns(m, "DataclassEnhancedJSONEncoder");
    enc_ns.method("default", Sig().self().a("o"), [encoder_cls](Args &a) -> nb::object {
        nb::object o = a[1];
        if (truthy(imp("dataclasses.is_dataclass")(o))) return imp("dataclasses.asdict")(o);
        return imp("builtins.super")(*encoder_cls, a[0]).attr("default")(o);
    });
    *encoder_cls = enc_ns.make(imp("json.JSONEncoder"));
    m.attr("DataclassEnhancedJSONEncoder") = *encoder_cls;
    std::shared_ptr<nb::object> own_encoder_cls = encoder_cls;

    // ------------------------------------------------------------ documents
    m.attr("zorq_config") = imp("contextlib.contextmanager")(
        fn(m, "zorq_config", Sig().at("src", "Union[str, Path]"), [m](Args &a) {
            nb::object src = a[0];
            return generator_block(
                [m, src]() -> nb::object {
                    nb::object doc = read_document(src);
                    m.attr("_current_config").attr("append")(doc);
                    return nb::none();
                },
                [m]() { m.attr("_current_config").attr("pop")(); });
        }));

    m.attr("zorq_pipeline_details") = imp("contextlib.contextmanager")(fn(
        m, "zorq_pipeline_details",
        Sig()
            .at("pipeline_name", "str")
            .at("run_id", "Optional[str]", nb::none())
            .returns(annotation("Generator[PipelineDetails, None, None]", local_types)),
        [m](Args &a) {
            nb::object name = a[0], run_id = a[1];
            return generator_block(
                [m, name, run_id]() -> nb::object {
                    nb::object rid = run_id;
                    if (rid.is_none()) rid = nb::str(imp("uuid.uuid4")());
                    nb::object details = kw_call(m.attr("PipelineDetails"), {}, {{"name", name}, {"run_id", rid}});
                    m.attr("_current_pipeline_and_run_ids").attr("append")(details);
                    return details;
                },
                [m]() {
                    nb::object stack = m.attr("_current_pipeline_and_run_ids");
                    if (py_len(stack) > 0) stack.attr("pop")();
                });
        }));

    m.attr("load_config") = fn(
        m, "load_config", Sig().at("src", "Union[str, Path]").returns("Dict"),
        [m](Args &a) {
            nb::object doc = read_document(a[0]);
            m.attr("_current_config").attr("append")(doc);
            return doc;
        },
        {"", "", "Load a configuration"});

    m.attr("get_config") = fn(m, "get_config", Sig().returns("Dict"), [m](Args &) -> nb::object {
        nb::object stack = m.attr("_current_config");
        if (py_len(stack) >= 1) return getitem(stack, nb::int_(-1));
        return nb::none();
    });

    m.attr("get_function_config") =
        fn(m, "get_function_config", Sig().returns("Optional[Dict]"), [m](Args &) -> nb::object {
            nb::object names = m.attr("_current_scan_names");
            if (py_len(names) == 0) return nb::none();
            nb::object name = getitem(names, nb::int_(-1));
            nb::dict out;
            out[name] = getitem(m.attr("_current_overriden_config"), name);
            return out;
        });

    m.attr("get_pipeline_details") = fn(
        m, "get_pipeline_details", Sig().returns(annotation("Optional[PipelineDetails]", local_types)),
        [m](Args &) -> nb::object {
            nb::object stack = m.attr("_current_pipeline_and_run_ids");
            if (py_len(stack) >= 1) return getitem(stack, nb::int_(-1));
            return nb::none();
        });

    m.attr("clear_config") = fn(m, "clear_config", Sig(), [m](Args &) {
        nb::object stack = m.attr("_current_config");
        if (py_len(stack) >= 1) stack.attr("clear")();
        return nb::none();
    });

    // ------------------------------------------------------------ decorators
    nb::dict mappings;
    mappings["bias_params"] = BiasParams;
    m.attr("INSTANCE_MAPPINGS") = mappings;

    nb::dict tv_kw;
    tv_kw["bound"] = annotation("Callable[..., Any]");
    nb::object FuncT = call_kw(imp("typing.TypeVar"), nb::make_tuple("FuncT"), tv_kw);
    try {
        FuncT.attr("__module__") = m.attr("__name__");
    } catch (nb::python_error &) {
    }
    m.attr("FuncT") = FuncT;

    m.attr("_build_actual_config") = fn(
        m, "_build_actual_config",
        Sig()
            .at("function_sig", "Signature")
            .at("arg_names", "List[str]")
            .at("current_wrapped_args", "Dict")
            .at("default_params", "Optional[Dict]", nb::none()),
        [m, own_encoder_cls](Args &a) -> nb::object {
            nb::object sig = a[0];
            nb::list names = nb::list(a[1]);
            nb::object current = a[2];
            nb::object default_params = a[3];

            nb::dict actual = PyDict_Check(current.ptr()) ? nb::steal<nb::dict>(PyDict_Copy(current.ptr()))
                                                          : nb::borrow<nb::dict>(imp("builtins.dict")(current));
            for (const char *receiver : {"self", "cls"})
                if (actual.contains(receiver)) actual.attr("pop")(receiver);

            nb::object params = sig.attr("parameters");
            nb::object empty = imp("inspect.Parameter").attr("empty");
            for (nb::handle n : names) {
                if (actual.contains(n)) continue;
                nb::object def = getitem(params, n).attr("default");
                if (!def.is(empty)) actual[n] = def;
            }

            nb::object dumps = imp("json.dumps");
            nb::object encoder = m.attr("DataclassEnhancedJSONEncoder");
            // With this module's own encoder the text of a plain scalar is
            // known without writing it: strings, floats, booleans and machine
            // integers are always written, and only None gives "null".
            bool own_encoder = encoder.is(*own_encoder_cls);
            nb::dict enc_kw;
            enc_kw["cls"] = encoder;
            nb::str null_text("null");
            for (nb::handle n : names) {
                PyObject *value = PyDict_GetItemWithError(actual.ptr(), n.ptr());
                if (!value) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    continue;
                }
                if (own_encoder) {
                    PyTypeObject *tp = Py_TYPE(value);
                    bool known = tp == &PyUnicode_Type || tp == &PyFloat_Type || tp == &PyBool_Type;
                    if (tp == &PyLong_Type) {
                        int overflow = 0;
                        PyLong_AsLongLongAndOverflow(value, &overflow);
                        if (PyErr_Occurred()) throw nb::python_error();
                        known = overflow == 0;
                    }
                    if (known) continue;
                    if (value == Py_None) {
                        if (!default_params.is_none() && !py_contains(default_params, n))
                            if (PyDict_DelItem(actual.ptr(), n.ptr()) < 0) throw nb::python_error();
                        continue;
                    }
                    // A value of no JSON kind goes to the encoder's default,
                    // which refuses everything but a record instance.
                    bool json_kind = PyUnicode_Check(value) || PyLong_Check(value) || PyFloat_Check(value) ||
                                     PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value);
                    if (!json_kind && !PyObject_HasAttrString((PyObject *)tp, "__dataclass_fields__")) {
                        if (PyDict_DelItem(actual.ptr(), n.ptr()) < 0) throw nb::python_error();
                        continue;
                    }
                }
                // values that cannot be written as JSON are common (frames,
                // models): test them without a C++ exception per value
                nb::object args = nb::make_tuple(nb::handle(value));
                PyObject *text = PyObject_Call(dumps.ptr(), args.ptr(), enc_kw.ptr());
                if (!text) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
                        throw nb::python_error();
                    PyErr_Clear();
                    if (PyDict_DelItem(actual.ptr(), n.ptr()) < 0) throw nb::python_error();
                    continue;
                }
                nb::object t = nb::steal(text);
                if (py_eq(t, null_text) && !default_params.is_none() && !py_contains(default_params, n))
                    if (PyDict_DelItem(actual.ptr(), n.ptr()) < 0) throw nb::python_error();
            }

            if (!actual.contains("extras")) {
                nb::dict extras;
                for (auto item : actual)
                    if (!py_contains(names, item.first)) extras[item.first] = item.second;
                if (extras.size() > 0) {
                    for (auto item : extras) actual.attr("pop")(item.first);
                    actual["extras"] = extras;
                }
            }
            return actual;
        });

    m.attr("use_config_section_for_missing_args") = fn(
        m, "use_config_section_for_missing_args", Sig().at("section_name", "str"),
        [m, FuncT](Args &a) {
            nb::object section = a[0];
            return fn(
                m, "inner", Sig().a("fn").ann(FuncT).returns(FuncT),
                [m, section](Args &b) { return make_wrapper(m, b[0], section, false); },
                {"", "use_config_section_for_missing_args.<locals>.inner", ""});
        },
        {"", "",
         "Decorate a function so that if it is called with missing parameters, we can\n"
         "    retrieve them from the specified section in the currently loaded configuration"});

    m.attr("use_config_for_missing_args") = fn(
        m, "use_config_for_missing_args", Sig().a("fn").ann(FuncT).returns(FuncT),
        [m](Args &a) {
            nb::object callable = a[0];
            return make_wrapper(m, callable, callable.attr("__name__"), true);
        },
        {"", "",
         "Decorate a function so that if it is called with missing parameters, we can\n"
         "    retrieve them from the currently loaded configuration"});
}
