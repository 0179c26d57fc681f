// Module zorq_quorvel.engine.interfaces.rca.abstract_rca_runner: the walk of a
// root-cause plan along the lineage.
#include "engine/interfaces/rca/abstract_rca_runner.h"
#include "host/host.h"

using namespace zq;

// Builds an abstract class whose run belongs to the class, not to an instance, and hands it to the
// ModuleObject of the header.
ZQ_MODULE(init_engine_interfaces_rca_abstract_rca_runner, "zorq_quorvel.engine.interfaces.rca.abstract_rca_runner") {
    ClassNs ns(m, "AbstractRCARunner", "Walks a root-cause plan from a test context.");
    nb::object run = ns.function(
        "run", Sig().cls().at("rca_config", "RCAConfig").at("test_context", "ZorqTestContext")
                   .at("code_scanner_result", "AbstractCodeScannerResult").at("logs_storage", "StorageTestLogs | None", nb::none())
                   .returns("RCAResults"),
        [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object {
            // A class method can be called without creating an instance, so the abstract mark
            // alone would not stop such a call; this raise does.
            raise(nb::handle(PyExc_NotImplementedError), "A root-cause runner must implement run.");
        },
        "Walk the plan and return the results of every test it ran.");
    // abstractmethod goes inside and classmethod outside, because classmethod passes on the
    // abstract mark of the function it wraps.
    ns.ns["run"] = imp("builtins.classmethod")(imp("abc.abstractmethod")(run));
    rca_interfaces::abstract_rca_runner_class.define(m, ns.make_abc());
}
