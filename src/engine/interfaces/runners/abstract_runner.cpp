// Module zorq_quorvel.engine.interfaces.runners.abstract_runner: the
// interfaces of the test runners.
#include "engine/interfaces/runners/abstract_runner.h"
#include "host/host.h"

using namespace zq;

// Builds two separate classes on abc.ABC, each with an abstract run: the first takes nothing
// beyond self, the second receives the configuration with each call. Neither derives from the
// other, so a subclass of one does not pass as the other.
ZQ_MODULE(init_engine_interfaces_runners_abstract_runner, "zorq_quorvel.engine.interfaces.runners.abstract_runner") {
    ClassNs plain(m, "AbstractRunner", "A runner of one prepared test.");
    plain.abstract("run", Sig().self().returns("EntityTestResult"), "Run the test and return its result.");
    // Set on the module by name only; the second class also goes through a ModuleObject in the
    // header.
    m.attr("AbstractRunner") = plain.make_abc(nb::make_tuple(imp("abc.ABC")));
    ClassNs aware(m, "ContextAwareAbstractRunner", "A runner of test configurations against captured objects.");
    aware.abstract("run",
                   Sig().self().at("test_config", "EntityTest").at("line_no", "Optional[int]", nb::none())
                       .a("logs_storage", nb::none()).returns("EntityTestResult"),
                   "Run the test configuration and return its result.");
    runners::context_aware_runner_class.define(m, aware.make_abc(nb::make_tuple(imp("abc.ABC"))));
}
