// zorq_quorvel.agent.implementations.pydantic_agent as C++: the pydantic-ai code-fix agent.
#pragma once

#include "host/host.h"

namespace zq::agents {

inline constexpr PackageModule pydantic_agent_module{"zorq_quorvel.agent.implementations.pydantic_agent"};
// CodeFixOutput: the structured answer the agent asks the model for
inline ModuleObject code_fix_output_class{pydantic_agent_module, "CodeFixOutput"};

}  // namespace zq::agents
