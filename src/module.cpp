// The extension module: it is the package zorq_quorvel itself (installed as
// zorq_quorvel/__init__<EXT_SUFFIX>). Every subpackage and module is served
// from the module table by the finder installed here, on first import.
#include "host/host.h"
#include "kernels/parallel.h"

#include <limits>

namespace zq {
void register_native_function_type(nb::module_ &top);
}

namespace {

using namespace zq;

// ---------------------------------------------------------------- thread limit

// The most threads one native kernel call runs at once.
unsigned long thread_limit() { return kernels::thread_limit(); }

// Lowers (or raises) the kernels' thread limit; None or 0 restores the default
// (ZORQ_QUORVEL_THREADS, else the processors this process may run on).
void set_thread_limit(nb::handle limit) {
    if (limit.is_none()) {
        kernels::set_thread_limit(0);
        return;
    }
    if (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr()))
        raise_type_error("The thread limit must be an int or None, not " +
                         std::string(Py_TYPE(limit.ptr())->tp_name) + ".");
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || value < 0 || value > (1 << 16))
        raise_value_error("The thread limit must be between 0 and 65536, got " + zq::repr(limit) + ".");
    kernels::set_thread_limit(static_cast<unsigned>(value));
}

void def_thread_limit(nb::module_ &m) {
    m.attr("thread_limit") = fn(m, "thread_limit", Sig().returns("int"), [] { return thread_limit(); },
       {"", "", "The most threads one native kernel call runs at once."});
    m.attr("set_thread_limit") = fn(m, "set_thread_limit", Sig().at("limit", "Optional[int]").returns("None"),
                                    [](nb::handle limit) { set_thread_limit(limit); },
                                    {"", "", "Sets the most threads one native kernel call runs at once; None or 0 restores the default "
                "(the environment variable ZORQ_QUORVEL_THREADS, else the number of processors this process may run on)."});
}

}  // namespace

NB_MODULE(zorq_quorvel, m) {
    nb::set_leak_warnings(false);  // module-level objects live as long as the process
    m.doc() = "Testing the data and the models of machine-learning pipelines.";
    m.attr("__version__") = "0.27.0";
    zq::register_native_function_type(m);
    zq::register_context_manager_types(m);
    zq::install_finder(m);
    def_thread_limit(m);
}
