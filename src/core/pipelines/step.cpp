// Module zorq_quorvel.core.pipelines.step: the abstract unit of work that a
// pipeline runs. A concrete step takes its parameters in its constructor and
// does its work in execute(log, pipeline), reading and writing the pipeline's
// store and reporting its findings on the pipeline.
#include "host/host.h"

using namespace zq;

namespace {

nb::object step_repr(nb::handle self) {
    return nb::str("<Step: ") + nb::str(self.type().attr("__name__")) + nb::str(">");
}

// ------------------------------------------------------------ binding

void def_operations(ClassNs &step) {
    // abstract, with a body that does nothing: a subclass may call it
    nb::object execute =
        step.function("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs"),
                      [](nb::handle, nb::handle, nb::handle, nb::dict) {});
    step.ns["execute"] = imp("abc.abstractmethod")(execute);
    step.method("__repr__", Sig().self(), &step_repr);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_step, "zorq_quorvel.core.pipelines.step") {
    m.attr("logging") = imp("logging");
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    ClassNs step(m, "Step");
    def_operations(step);
    m.attr("Step") = step.make_abc();
}
