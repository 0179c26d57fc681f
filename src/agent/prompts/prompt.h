// zorq_quorvel.agent.prompts.prompt as C++: the text sent to the code-fix agents.
#pragma once

#include "host/host.h"

namespace zq::agent_prompts {

inline constexpr PackageModule prompt_module{"zorq_quorvel.agent.prompts.prompt"};
// Prompt: the prompt text, a str subclass built from code, a test result and dataset metadata
inline ModuleObject prompt_class{prompt_module, "Prompt"};

}  // namespace zq::agent_prompts
