// Module zorq_quorvel.core.measures.drift_measures: the measures that compare a
// base sample with a comparison sample, the registries they are kept in and the
// decorators that turn a function of two samples into a registered measure.
#include "core/calculation_handlers.h"
#include "core/measures/layers.h"

using namespace zq;
using zq::measures::layer;
using zq::measures::record;
using zq::measures::register_in;

namespace {

// `first, second = result`, with the interpreter's messages.
std::pair<nb::object, nb::object> unpack_pair(nb::handle result) {
    std::vector<nb::object> got = unpack(result, 2);
    return {got[0], got[1]};
}

// The parameter-matching layer: reads the measure's signature on every call
// and hands it, by keyword, the arguments it declares.
nb::object matching_layer(nb::handle m, nb::handle measure) {
    nb::object f = nb::borrow(measure);
    return layer(m, f, [m, f](Args &a) -> nb::object {
        nb::tuple args = a.varargs();
        nb::dict kwargs = a.varkw();
        nb::object params = imp("inspect.signature")(f).attr("parameters");
        nb::object var_positional = imp("inspect.Parameter").attr("VAR_POSITIONAL");
        std::vector<nb::object> names;
        bool pass_through = false;
        for (nb::handle entry : params.attr("items")()) {
            nb::tuple kv = nb::borrow<nb::tuple>(entry);
            names.push_back(kv[0]);
            if (py_eq(kv[1].attr("kind"), var_positional)) pass_through = true;
        }
        nb::object DriftMeasure = nb::getattr(m, "DriftMeasure");
        if (pass_through) {
            nb::object name = f.attr("__name__");
            nb::object value = call_kw(f, args, kwargs);
            return record(DriftMeasure, name, value);
        }
        nb::dict arguments;
        size_t paired = std::min(names.size(), args.size());
        for (size_t i = 0; i < paired; ++i) arguments[names[i]] = args[i];
        for (auto kv : kwargs) {
            if (py_contains(params, kv.first)) arguments[kv.first] = kv.second;
        }
        nb::object name = f.attr("__name__");
        nb::object value = call_kw(f, nb::tuple(), arguments);
        return record(DriftMeasure, name, value);
    });
}

nb::object binning_layer(nb::handle m, nb::handle inner) {
    nb::object c = nb::borrow(inner);
    return layer(m, c, [m, c](Args &a) -> nb::object {
        nb::tuple args = a.varargs();
        nb::dict kwargs = a.varkw();
        nb::object lookup = m.attr("get_histogram_calculator");
        auto type_of = [](nb::handle o) { return nb::borrow((PyObject *)Py_TYPE(o.ptr())); };
        if (args.size() >= 2) {
            nb::object calculator = lookup(type_of(args[0]));
            nb::list values(args);
            auto binned = unpack_pair(call_kw(calculator, nb::make_tuple(args[0], args[1]), kwargs));
            values[0] = binned.first;
            values[1] = binned.second;
            return call_kw(c, nb::tuple(values), kwargs);
        }
        if (args.size() == 1) {
            nb::object calculator = lookup(type_of(args[0]));
            nb::dict copy = nb::borrow<nb::dict>(kwargs.attr("copy")());
            nb::list values(args);
            nb::tuple last = nb::borrow<nb::tuple>(copy.attr("popitem")());
            auto binned = unpack_pair(call_kw(calculator, nb::make_tuple(args[0], last[1]), copy));
            values[0] = binned.first;
            copy[last[0]] = binned.second;
            return call_kw(c, nb::tuple(values), copy);
        }
        nb::dict copy = nb::borrow<nb::dict>(kwargs.attr("copy")());
        if (copy.size() > 1) {
            nb::tuple second = nb::borrow<nb::tuple>(copy.attr("popitem")());
            nb::tuple first = nb::borrow<nb::tuple>(copy.attr("popitem")());
            nb::object calculator = lookup(type_of(second[1]));
            auto binned = unpack_pair(call_kw(calculator, nb::make_tuple(second[1], first[1]), copy));
            copy[second[0]] = binned.first;
            copy[first[0]] = binned.second;
        }
        return call_kw(c, nb::tuple(), copy);
    });
}

const char *DECORATOR_DOC =
    "Decorator that makes an arbitrary function return a DriftMeasure named tuple: its name is the\n"
    "function's name and its value is the function's return value.";

// The two per-bucket fraction sequences, or the two samples, of a measure body.
Sig two_dists() { return Sig().at("expected_dist", "List[float]").at("new_dist", "List[float]").returns("float"); }

bool either_empty(Args &a) { return py_len(a[0]) == 0 || py_len(a[1]) == 0; }

}  // namespace

ZQ_MODULE(init_core_measures_drift_measures, "zorq_quorvel.core.measures.drift_measures") {
    nb::module_ handlers = import_module("zorq_quorvel.core.calculation_handlers");
    from_import(m, handlers, {"get_histogram_calculator", "get_calculation_handler"});

    m.attr("DriftMeasure") = make_namedtuple(m, "DriftMeasure", {"name", "value"});
    m.attr("DRIFT_MEASURES") = nb::list();
    m.attr("CONCEPT_DRIFT_MEASURES") = nb::list();

    // Registries, decorators and helpers are read from the module at call
    // time, as the names of a module's top level are.
    m.attr("binarguments") = fn(m, "binarguments", Sig().a("custom_measure_callable"),
                                [m](Args &a) { return binning_layer(m, a[0]); });

    m.attr("drift_measure") = fn(
        m, "drift_measure", Sig().a("custom_measure_callable", nb::none()).kw("autobin", nb::bool_(false)),
        [m](Args &a) -> nb::object {
            nb::object c = a[0], autobin = a[1];
            if (c.is_none()) {
                nb::dict kw;
                kw["autobin"] = autobin;
                return call_kw(imp("functools.partial"), nb::make_tuple(m.attr("drift_measure")), kw);
            }
            nb::object entry = matching_layer(m, c);
            if (truthy(autobin)) entry = m.attr("binarguments")(entry);
            register_in(m.attr("DRIFT_MEASURES"), entry);
            return entry;
        },
        {"", "", DECORATOR_DOC});

    m.attr("concept_drift_measure") = fn(
        m, "concept_drift_measure", Sig().a("f"),
        [m](Args &a) -> nb::object {
            nb::object entry = measures::recording_layer(m, a[0], "DriftMeasure");
            register_in(m.attr("CONCEPT_DRIFT_MEASURES"), entry);
            return entry;
        },
        {"", "", DECORATOR_DOC});

    m.attr("scale_range") = histogram::scale_range_fn(m);

    m.attr("created_expected_new_histogram") = histogram::bucket_pair_fn(m, "created_expected_new_histogram");

    m.attr("sub_psi") =
        fn(m, "sub_psi", Sig().at("e_perc", "float").at("a_perc", "float").returns("float"), [](Args &a) {
            nb::object e = a[0], p = a[1];
            nb::object zero = nb::int_(0), floor_value = nb::float_(0.0001);
            if (py_eq(p, zero)) p = floor_value;
            if (py_eq(e, zero)) e = floor_value;
            nb::object diff = checked(PyNumber_Subtract(e.ptr(), p.ptr()));
            nb::object ratio = checked(PyNumber_TrueDivide(e.ptr(), p.ptr()));
            nb::object log = imp("numpy.log")(ratio);
            return checked(PyNumber_Multiply(diff.ptr(), log.ptr()));
        });

    nb::object drift_measure = m.attr("drift_measure");
    nb::object binned = drift_measure(nb::arg("autobin") = true);
    nb::object concept = m.attr("concept_drift_measure");

    m.attr("psi") = binned(fn(m, "psi", two_dists(), [m](Args &a) -> nb::object {
        if (either_empty(a)) return nb::none();
        nb::object sub_psi = m.attr("sub_psi");
        Py_ssize_t n = py_len(a[0]);
        nb::list terms;
        for (Py_ssize_t i = 0; i < n; ++i) terms.append(sub_psi(getitem(a[0], i), getitem(a[1], i)));
        return imp("numpy.sum")(terms);
    }));

    m.attr("jensen_shannon") = binned(fn(m, "jensen_shannon", two_dists(), [](Args &a) -> nb::object {
        if (either_empty(a)) return nb::none();
        return imp("scipy.spatial.distance.jensenshannon")(a[0], a[1]);
    }));

    m.attr("kolmogorov_smirnov") = drift_measure(fn(m, "kolmogorov_smirnov", two_dists(), [m](Args &a) {
        nb::object atype = nb::borrow((PyObject *)Py_TYPE(a[0].ptr()));
        nb::object handler = m.attr("get_calculation_handler")("ks_2samp", atype);
        if (!handler.is_none()) return getitem(handler(a[0], a[1]), 1);
        return getitem(imp("scipy.stats.ks_2samp")(a[0], a[1]), 1);
    }));

    m.attr("earth_mover_distance") = concept(fn(m, "earth_mover_distance", two_dists(), [](Args &a) {
        return imp("scipy.stats.wasserstein_distance")(a[0], a[1]);
    }));

    m.attr("jensen_shannon_distance") = concept(fn(m, "jensen_shannon_distance", two_dists(), [](Args &a) {
        return imp("scipy.spatial.distance.jensenshannon")(a[0], a[1]);
    }));

    m.attr("kl_divergence") = concept(
        fn(m, "kl_divergence", two_dists(), [](Args &a) { return imp("scipy.stats.entropy")(a[0], a[1]); }));
}
