// Module zorq_quorvel.core.metrics.distribution_change.metrics: how the
// distribution of one feature differs between a base and a comparison sample
// (relative change of skewness and kurtosis, Levene and Anderson-Darling
// p-values).
#include <cmath>

#include "core/metrics/distribution_change/metrics.h"
#include "core/metrics/family_support.h"

using namespace zq;
using namespace zq::metrics;

namespace {

const FamilyNames NAMES = {
    "DistributionChangeMetric", nullptr, "DISTRIBUTION_CHANGE_METRICS_REGISTRY",
    "List[Callable[..., DistributionChangeMetric]]", "__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY",
    "proxy_distribution_change_metric", "register_distribution_change_metric", "distribution_change_metric",
    "reset_metric_registry", "DISTRIBUTION_CHANGE_METRICS", "type", "type",
};

// The numbers of a sample that take part: missing values and infinities
// are left out. A sample that does not read as numbers is passed on as it is.
nb::object finite_numbers(nb::handle sample) {
    nb::object numpy = imp("numpy");
    nb::object numbers;
    try {
        numbers = numpy.attr("asarray")(sample, nb::arg("dtype") = numpy.attr("float64"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        return nb::borrow(sample);
    }
    return numbers[numpy.attr("isfinite")(numbers)];
}

// Whether both samples hold a number: without one, no metric has a value.
bool both_hold_numbers(nb::handle first, nb::handle second) { return py_len(first) > 0 && py_len(second) > 0; }

// |base - comparison| / |base| of a statistic; NaN for a base of 0, the
// family's answer to a zero denominator, and for a sample without numbers.
double relative_change(nb::handle function, nb::handle dataset, nb::handle comparison_dataset) {
    nb::object first = finite_numbers(dataset), second = finite_numbers(comparison_dataset);
    if (!both_hold_numbers(first, second)) return std::nan("");
    // a sample without spread has no skew or kurtosis (NaN): SciPy's warning
    // about the cancellation that finds it says nothing more
    auto moment = [&](nb::handle sample) {
        nb::object value = with_block(imp("warnings.catch_warnings")(), [&](nb::handle) -> nb::object {
            kw_call(imp("warnings.filterwarnings"), {nb::str("ignore")},
                    {{"message", nb::str("Precision loss occurred")}, {"category", nb::handle(PyExc_RuntimeWarning)}});
            return function(sample);
        });
        return nb::cast<double>(nb::float_(value));
    };
    double base = moment(first);
    double comparison = moment(second);
    if (base == 0.0) return std::nan("");
    return std::fabs(std::fabs(base - comparison) / base);
}

double compare_skew(nb::handle dataset, nb::handle comparison_dataset) {
    return relative_change(imp("scipy.stats.skew"), dataset, comparison_dataset);
}

double compare_kurtosis(nb::handle dataset, nb::handle comparison_dataset) {
    return relative_change(imp("scipy.stats.kurtosis"), dataset, comparison_dataset);
}

nb::object levenes_test(nb::handle dataset, nb::handle comparison_dataset) {
    nb::object first = finite_numbers(dataset), second = finite_numbers(comparison_dataset);
    if (!both_hold_numbers(first, second)) return nb::float_(std::nan(""));
    nb::object result = kw_call(imp("scipy.stats.levene"), {first, second}, {{"center", nb::str("mean")}});
    auto [statistic, p_value] = unpack_to<2>(result);
    return p_value;
}

// A sample of the test, which depends only on the order of the values:
// integers stay integers (float64 holds no integer beyond 2**53 exactly, and
// such values would fall together), anything else as finite_numbers reads it.
nb::object ordered_numbers(nb::handle sample) {
    nb::object array = imp("numpy.asarray")(sample);
    nb::object kind = array.attr("dtype").attr("kind");
    if ((kind.equal(nb::str("i")) || kind.equal(nb::str("u"))) && nb::cast<int>(array.attr("ndim")) == 1) return array;
    return finite_numbers(sample);
}

// The k-sample test needs a value in each sample and two distinct values in
// all; without them it has no p-value.
nb::object anderson_darling(nb::handle dataset, nb::handle comparison_dataset) {
    nb::object first = ordered_numbers(dataset), second = ordered_numbers(comparison_dataset);
    if (!both_hold_numbers(first, second)) return nb::float_(std::nan(""));
    nb::object numpy = imp("numpy");
    nb::object distinct = numpy.attr("unique")(numpy.attr("concatenate")(nb::make_tuple(first, second)));
    if (py_len(distinct) < 2) return nb::float_(std::nan(""));
    nb::list samples;
    samples.append(first);
    samples.append(second);
    nb::object test = imp("scipy.stats.anderson_ksamp");
    // SciPy 1.17 names the library's default form (midranks) by `variant` and
    // warns when it is left out; older releases lack the keyword
    static const bool takes_variant = py_contains(imp("inspect.signature")(test).attr("parameters"), nb::str("variant"));
    return with_block(imp("warnings.catch_warnings")(), [&](nb::handle) -> nb::object {
        // the table's p-value lies in [0.001, 0.25]; the test says when it
        // cut one to those ends, which changes no judgement at 0.01
        kw_call(imp("warnings.filterwarnings"), {nb::str("ignore")},
                {{"message", nb::str("p-value (capped|floored)")}, {"category", nb::handle(PyExc_UserWarning)}});
        nb::object result = takes_variant ? kw_call(test, {samples}, {{"variant", nb::str("midrank")}}) : test(samples);
        return result.attr("pvalue");
    });
}

template <class F>
void def_metric(nb::module_ &m, nb::handle dispatch, ModuleObject &name, F &&body) {
    nb::object inner = fn(m, name.name(), Sig().at("dataset", "T").at("comparison_dataset", "T").returns("float"),
                          std::forward<F>(body));
    name.define(m, recorded_metric(m, NAMES, dispatch(inner)));
}

void def_metrics(nb::module_ &m, nb::handle dispatch) {
    def_metric(m, dispatch, compare_skew_function, compare_skew);
    def_metric(m, dispatch, compare_kurtosis_function, compare_kurtosis);
    def_metric(m, dispatch, levenes_test_function, levenes_test);
    def_metric(m, dispatch, anderson_darling_function, anderson_darling);
}

}  // namespace

ZQ_MODULE(init_core_metrics_distribution_change_metrics, "zorq_quorvel.core.metrics.distribution_change.metrics") {
    def_family_tables(m, NAMES);
    def_type_variables(m);
    def_family_record(m, NAMES);
    distribution_change_record.define(m, m.attr("DistributionChangeMetric"));
    def_family_proxy(m, NAMES);
    nb::object dispatch = bind_shared_dispatch(m, nb::make_tuple("dataset"));
    m.attr("_with_distribution_change_handler") = dispatch;
    def_family_registration(m, NAMES);
    def_family_record_decorator(m, NAMES);
    def_metrics(m, dispatch);
    def_family_reset(m, NAMES);
    record_final_count(m, NAMES);
}
