// Module zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm:
// the language-model interface and the provider that decides whether a model
// may be used. This layer holds the switch and the process-wide slot; the
// service wrappers register their model in the slot.
#include "host/host.h"

#include <cstdlib>
#include <string>

using namespace zq;

namespace {

// None unless ZORQ_LLM_ENABLED is set to something other than "0"; then the
// model kept in the class slot, if any.
nb::object get_instance(nb::handle cls) {
    const char *switch_value = std::getenv("ZORQ_LLM_ENABLED");
    if (switch_value == nullptr || std::string(switch_value) == "0") return nb::none();
    return cls.attr("_instance");
}

nb::object make_llm(nb::module_ &m) {
    ClassNs ns(m, "LLM", "A language model: one prompt in, its text reply out.");
    ns.abstract("send_prompt", Sig().self().at("prompt", "str").returns("str"),
                "Sends one prompt and returns the model's text reply; failures are raised as ValueError.");
    ns.abstract_property("name", "The human-readable name of the model.");
    return ns.make_abc();
}

nb::object make_provider(nb::module_ &m) {
    ClassNs ns(m, "LLMProvider", "Decides whether a language model may be used, and which one.");
    ns.attr("_instance", nb::none());
    ns.classmethod("get_instance", Sig().cls(), [](nb::handle cls) { return get_instance(cls); },
                   "The process's language model, or None when ZORQ_LLM_ENABLED is unset or \"0\".");
    return ns.make();
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_detectors_llm_data_profiler_abstract_llm,
          "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm") {
    m.attr("LLM") = make_llm(m);
    m.attr("LLMProvider") = make_provider(m);
    m.attr("LLMLoadingError") = make_exception(m, "LLMLoadingError", PyExc_Exception, "A model could not be loaded.");
}
