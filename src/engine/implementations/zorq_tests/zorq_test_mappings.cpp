// Module zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings:
// the fixed table of in-process tests, one shared instance per test name.
#include "engine/implementations/zorq_tests/python/data_patterns_logic.h"
#include "engine/implementations/zorq_tests/python/univariate.h"
#include "engine/implementations/zorq_tests/zorq_test_mappings.h"
#include "host/host.h"

using namespace zq;

namespace {

// The instance of a test class, keyed by the class's own name.
void add_test(nb::dict &mapping, const ModuleObject &test) {
    nb::object test_class = test.get();
    mapping[test_class.attr("name")] = test_class();
}

}  // namespace

ZQ_MODULE(init_engine_implementations_zorq_tests_zorq_test_mappings,
          "zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings") {
    nb::dict mapping;
    add_test(mapping, inprocess_tests::zscore_test_class);
    add_test(mapping, inprocess_tests::pandas_logic_test_class);
    inprocess_tests::test_mapping.define(m, mapping);
}
