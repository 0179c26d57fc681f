// Module zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings:
// the fixed table of in-process tests, one shared instance per test name.
#include "host/host.h"

using namespace zq;

namespace {

// The instance of the test class `class_name` of `module`, keyed by the
// class's own name.
void add_test(nb::dict &mapping, const char *module, const char *class_name) {
    nb::object test_class = import_module(module).attr(class_name);
    mapping[test_class.attr("name")] = test_class();
}

}  // namespace

ZQ_MODULE(init_engine_implementations_zorq_tests_zorq_test_mappings,
          "zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings") {
    nb::dict mapping;
    add_test(mapping, "zorq_quorvel.engine.implementations.zorq_tests.python.univariate", "ZScore");
    add_test(mapping, "zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic", "PandasLogicTest");
    m.attr("ZORQ_TEST_MAPPING") = mapping;
}
