// Module zorq_quorvel.engine.anomaly_detection.core.base_test: the abstract
// base class of the column tests. A test is of one of two kinds: "anomaly"
// (it finds outliers) or "regularity" (it finds a regular pattern).
#include "engine/anomaly_detection/core/base_test.h"
#include "host/host.h"

using namespace zq;

// Stores the kind after checking that it is exactly one of the two kinds
// (text equality: case and blanks count).
void column_tests::init_base_test(nb::handle self, nb::handle test_type) {
    bool known = py_eq(test_type, nb::str("anomaly")) || py_eq(test_type, nb::str("regularity"));
    if (!known) raise_value_error("test_type must be either 'anomaly' or 'regularity'");
    self.attr("test_type") = test_type;
}

namespace {

void def_base_test(ClassNs &ns) {
    ns.method("__init__", Sig().self().at("test_type", "str"), &column_tests::init_base_test);
    ns.abstract("run_test", Sig().self().at("data", "pd.DataFrame").returns("Dict[str, Any]"),
                "Run the test on the frame and return its result map.");
    ns.abstract("get_relevant_columns", Sig().self().at("data", "pd.DataFrame").returns("List[str]"),
                "The labels of the columns that run_test examines.");
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_core_base_test, "zorq_quorvel.engine.anomaly_detection.core.base_test") {
    ClassNs ns(m, "BaseTest", "Abstract base class of the column tests.");
    def_base_test(ns);
    column_tests::base_test_class.define(m, ns.make_abc(nb::make_tuple(imp("abc.ABC"))));
}
