// Module zorq_quorvel.engine.interfaces.zorq_tests.base_test: the interface
// of the tests that run inside the engine, directly on a captured frame.
#include "engine/interfaces/zorq_tests/base_test.h"
#include "host/host.h"

using namespace zq;

namespace {

void def_zorq_v2_test(ClassNs &ns) {
    nb::dict annotations;
    annotations["name"] = imp("builtins.str");
    ns.attr("__annotations__", annotations);
    ns.abstract("__call__", Sig().self().star("args").stars("kwargs").returns("Tuple[Any, Any, Any]"),
                "Run the test and return its segments, issues and issue summary.");
}

}  // namespace

ZQ_MODULE(init_engine_interfaces_zorq_tests_base_test, "zorq_quorvel.engine.interfaces.zorq_tests.base_test") {
    ClassNs ns(m, "ZorqV2Test", "Interface of the in-process tests.");
    def_zorq_v2_test(ns);
    zorq_tests::zorq_test_class.define(m, ns.make_abc());
}
