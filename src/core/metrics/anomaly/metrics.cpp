// Module zorq_quorvel.core.metrics.anomaly.metrics: per-value outlier scores of a
// numeric series (standard score, median deviation, interquartile distance).
// Each scorer runs the implementation registered for the exact type of its
// data, or else its own body, which scores numeric series natively.
#include <nanobind/ndarray.h>

#include "core/metrics/family_support.h"
#include "kernels/metrics.h"

using namespace zq;
using namespace zq::metrics;
namespace K = zq::kernels;

namespace {

const FamilyNames NAMES = {
    nullptr, nullptr, "ANOMALY_METRICS_REGISTRY", "List[Callable]", "__ANOMALY_METRIC_HANDLER_REGISTRY",
    "proxy_anomaly_metric", "anomaly_metric", nullptr, "reset_metric_registry", "ANOMALY_METRICS",
    "type[Any]", "type[Any]", "dict[str, dict[type[Any], Callable]]",
};

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Scores = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

enum class Score { Standard, MedianDeviation, Interquartile };

// The values of a non-empty series of a plain numeric dtype as float64, or
// an invalid handle (the body then computes through pandas).
nb::object numeric_values(nb::handle series) {
    if (py_len(series) == 0) return nb::object();
    nb::object dtype = series.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return nb::object();
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f") return nb::object();
    return kw_call(imp("numpy.ascontiguousarray"), {series.attr("to_numpy")()}, {{"dtype", imp("numpy.float64")}});
}

nb::object native_scores(nb::handle series, nb::handle values, Score score) {
    Values in = nb::cast<Values>(values);
    nb::object out = imp("numpy.empty")(in.shape(0));
    Scores scores = nb::cast<Scores>(out);
    {
        nb::gil_scoped_release unlocked;
        const int64_t count = (int64_t)in.shape(0);
        if (score == Score::Standard) {
            K::zscore_scores(in.data(), count, scores.data());
        } else if (score == Score::MedianDeviation) {
            K::median_deviation_scores(in.data(), count, scores.data());
        } else {
            double q1 = K::linear_quantile(in.data(), count, 0.25), q3 = K::linear_quantile(in.data(), count, 0.75);
            K::interquartile_scores(in.data(), count, q1, q3, scores.data());
        }
    }
    return kw_call(imp("pandas.Series"), {out}, {{"index", series.attr("index")}, {"name", series.attr("name")}});
}

// Missing scores are 0. The scores of an object series are numbers held as
// objects: they are given their own dtype first, as fillna would otherwise
// do on its own (with pandas' warning that it will stop).
nb::object filled_scores(nb::handle scores) {
    return scores.attr("abs")().attr("infer_objects")().attr("fillna")(0);
}

// The same scores through pandas, for series the kernels do not read.
nb::object pandas_scores(nb::handle x, Score score) {
    if (score == Score::Standard) return filled_scores(divide(minus(x, x.attr("mean")()), x.attr("std")()));
    if (score == Score::MedianDeviation) {
        nb::object median = x.attr("median")();
        nb::object deviation = minus(x, median);
        nb::object scale = deviation.attr("abs")().attr("median")();
        return filled_scores(divide(deviation, scale));
    }
    nb::object quantile = imp("numpy.quantile");
    nb::object q3 = nb::float_(quantile(x, 0.75)), q1 = nb::float_(quantile(x, 0.25));
    nb::object width = minus(q3, q1);
    nb::object below = kw_call(divide(minus(q1, x), width).attr("clip"), {}, {{"lower", nb::int_(0)}});
    nb::object above = kw_call(divide(minus(x, q3), width).attr("clip"), {}, {{"lower", nb::int_(0)}});
    return checked(PyNumber_Add(below.ptr(), above.ptr()));
}

nb::object score_of(nb::handle module, const char *name, const char *label, Score score, nb::handle data,
                    nb::dict kwargs) {
    nb::object implementation = proxy_metric_handler(module, NAMES, nb::str(name), type_of(data));
    if (!implementation.is_none()) return call_kw(implementation, nb::make_tuple(data), kwargs);
    if (!zq::isinstance(data, imp("pandas.Series")))
        raise_type_error(std::string("Unable to handle ") + label + " calculation for type " + str(type_of(data)));
    nb::object values = numeric_values(data);
    if (values.is_valid()) return native_scores(data, values, score);
    return pandas_scores(data, score);
}

void def_scorer(nb::module_ &m, const char *name, const char *label, Score score) {
    nb::object scorer = fn(m, name, Sig().at("data", "object").stars("kwargs"),
                           [m, name, label, score](nb::handle data, nb::dict kwargs) {
                               return score_of(m, name, label, score, data, kwargs);
                           });
    m.attr(name) = m.attr(NAMES.register_function)(scorer);
}

void def_scorers(nb::module_ &m) {
    def_scorer(m, "zscore", "zscore", Score::Standard);
    def_scorer(m, "mad", "MAD", Score::MedianDeviation);
    def_scorer(m, "iqr", "IQR", Score::Interquartile);
}

}  // namespace

ZQ_MODULE(init_core_metrics_anomaly_metrics, "zorq_quorvel.core.metrics.anomaly.metrics") {
    def_family_tables(m, NAMES);
    def_type_variables(m);
    def_family_proxy(m, NAMES);
    def_family_registration(m, NAMES, "custom_metric_callable");
    def_scorers(m);
    def_family_reset(m, NAMES);
    record_final_count(m, NAMES);
}
