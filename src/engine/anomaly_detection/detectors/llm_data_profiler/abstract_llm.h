// zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm as C++: the language models the data profiler asks.
#pragma once

#include "host/host.h"

namespace zq::language_models {

inline constexpr PackageModule abstract_llm_module{"zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm"};
// LLMProvider: the process-wide model, made on first use (get_instance)
inline ModuleObject llm_provider_class{abstract_llm_module, "LLMProvider"};

// Whether the switch ZORQ_LLM_ENABLED keeps every model off, read from the
// environment at the call; it imports nothing (LLMProvider.get_instance then
// gives None).
bool models_switched_off();

}  // namespace zq::language_models
