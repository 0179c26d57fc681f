// Module zorq_quorvel._native_checks: probes of the host layer's own guards,
// used by the test suite. Each function builds what a module's init builds,
// from arguments, so a test can show a guard firing.
#include "host/host.h"
#include "kernels/ks_distribution.h"

using namespace zq;

namespace {

// A function of a two-parameter body under a signature of the given names:
// the build raises TypeError unless exactly two names are given.
nb::object function_with_two_parameter_body(nb::handle module, nb::handle names) {
    Sig sig;
    for (nb::handle name : names) sig.a(nb::cast<std::string>(nb::str(name)).c_str());
    return fn(module, "probe", std::move(sig),
              [](nb::handle first, nb::handle second) { return nb::make_tuple(first, second); });
}

// The native Kolmogorov-Smirnov distributions, called with the arguments
// SciPy's own functions take, so a test can compare them value by value:
// ks_2samp's p-value of a statistic (method "auto" and "asymp"), kstwo.sf(x,
// n) and smirnov(n, x).
double ks_2samp_p_value(double statistic, int64_t first_size, int64_t second_size) {
    return kernels::ks_p_value(statistic, first_size, second_size);
}

double kolmogorov_sf(int64_t n, double x) { return kernels::kolmogorov_sf(n, x); }

double ks_asymptotic_p_value(double statistic, int64_t first_size, int64_t second_size) {
    return kernels::ks_asymptotic_p_value(statistic, first_size, second_size);
}

double smirnov_sf(int64_t n, double x) { return kernels::smirnov_sf(n, x); }

}  // namespace

ZQ_MODULE(init_native_checks, "zorq_quorvel._native_checks") {
    m.attr("function_with_two_parameter_body") =
        fn(m, "function_with_two_parameter_body", Sig().at("names", "List[str]"),
           [m](nb::handle names) { return function_with_two_parameter_body(m, names); });
    m.attr("ks_2samp_p_value") =
        fn(m, "ks_2samp_p_value", Sig().at("statistic", "float").at("first_size", "int").at("second_size", "int"),
           [](nb::handle statistic, nb::handle first_size, nb::handle second_size) {
               return nb::float_(ks_2samp_p_value(nb::cast<double>(statistic), nb::cast<int64_t>(first_size),
                                                  nb::cast<int64_t>(second_size)));
           });
    m.attr("ks_asymptotic_p_value") =
        fn(m, "ks_asymptotic_p_value", Sig().at("statistic", "float").at("first_size", "int").at("second_size", "int"),
           [](nb::handle statistic, nb::handle first_size, nb::handle second_size) {
               return nb::float_(ks_asymptotic_p_value(nb::cast<double>(statistic), nb::cast<int64_t>(first_size),
                                                       nb::cast<int64_t>(second_size)));
           });
    m.attr("kolmogorov_sf") = fn(m, "kolmogorov_sf", Sig().at("n", "int").at("x", "float"),
                                 [](nb::handle n, nb::handle x) {
                                     return nb::float_(kolmogorov_sf(nb::cast<int64_t>(n), nb::cast<double>(x)));
                                 });
    m.attr("smirnov_sf") = fn(m, "smirnov_sf", Sig().at("n", "int").at("x", "float"),
                              [](nb::handle n, nb::handle x) {
                                  return nb::float_(smirnov_sf(nb::cast<int64_t>(n), nb::cast<double>(x)));
                              });
}
