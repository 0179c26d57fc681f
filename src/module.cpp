// The extension module: it is the package zorq_quorvel itself (installed as
// zorq_quorvel/__init__<EXT_SUFFIX>). Every subpackage and module is served
// from the module table by the finder installed here, on first import.
#include "host/host.h"

namespace zq {
void register_native_function_type(nb::module_ &top);
}

NB_MODULE(zorq_quorvel, m) {
    nb::set_leak_warnings(false);  // module-level objects live as long as the process
    m.doc() = "Testing the data and the models of machine-learning pipelines.";
    m.attr("__version__") = "0.1.0";
    zq::register_native_function_type(m);
    zq::register_context_manager_types(m);
    zq::install_finder(m);
}
