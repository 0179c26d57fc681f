// Module zorq_quorvel.engine.anomaly_detection.core.base_interpreter: the
// abstract interface of an interpreter of test results.
#include "host/host.h"

using namespace zq;

namespace {

// ClassNs collects the class body: def_base_interpreter adds interpret as its one abstract method.
// The module body must call it before make_abc, which builds the class from ns with abc.ABC as
// base and is stored as the module's BaseInterpreter.
void def_base_interpreter(ClassNs &ns) {
    ns.abstract("interpret", Sig().self().at("results", "Dict[str, Any]").stars("kwargs").returns("Any"),
                "Turn a test's results into interpretations, expectations or both.");
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_core_base_interpreter,
          "zorq_quorvel.engine.anomaly_detection.core.base_interpreter") {
    ClassNs ns(m, "BaseInterpreter", "Abstract base class of the interpreters of test results.");
    def_base_interpreter(ns);
    m.attr("BaseInterpreter") = ns.make_abc(nb::make_tuple(imp("abc.ABC")));
}
