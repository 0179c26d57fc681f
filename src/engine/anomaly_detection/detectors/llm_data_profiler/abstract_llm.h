// zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm as C++: the language models the data profiler asks.
#pragma once

#include "host/host.h"

namespace zq::language_models {

inline constexpr PackageModule abstract_llm_module{"zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm"};
// LLMProvider: the process-wide model, made on first use (get_instance)
inline ModuleObject llm_provider_class{abstract_llm_module, "LLMProvider"};
// LLMProvider.get_instance on the class `cls` (LLMProvider or a subclass):
// the process's model, or None when models are switched off or none is there.
nb::object get_instance(nb::handle cls);
// LLMLoadingError: a model that could not be loaded
inline ModuleObject llm_loading_error_class{abstract_llm_module, "LLMLoadingError"};
// the wrappers of the three services
inline ModuleObject local_ollama_class{abstract_llm_module, "LocalOllama"};
inline ModuleObject openai_model_class{abstract_llm_module, "ChatGPT4oLLM"};
inline ModuleObject google_model_class{abstract_llm_module, "GoogleLLM"};
// The flags langchain_chat_<service>_present say at import whether a
// service's integration is installed; they are read at each use, so a caller
// (or a test) that sets one to False keeps that service out.
inline constexpr const char *kIntegrationFlag =
    "the integration flags are module attributes read at each use, which callers and tests turn off";

// Whether the switch ZORQ_LLM_ENABLED keeps every model off, read from the
// environment at the call; it imports nothing (LLMProvider.get_instance then
// gives None).
bool models_switched_off();

}  // namespace zq::language_models
