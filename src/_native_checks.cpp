// Module zorq_quorvel._native_checks: probes of the host layer's own guards,
// used by the test suite. Each function builds what a module's init builds,
// from arguments, so a test can show a guard firing.
#include "host/host.h"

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

}  // namespace

ZQ_MODULE(init_native_checks, "zorq_quorvel._native_checks") {
    m.attr("function_with_two_parameter_body") =
        fn(m, "function_with_two_parameter_body", Sig().at("names", "List[str]"),
           [m](nb::handle names) { return function_with_two_parameter_body(m, names); });
}
