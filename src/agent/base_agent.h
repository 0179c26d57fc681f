// zorq_quorvel.agent.base_agent as C++: the interface of the code-fix agents.
#pragma once

#include "host/host.h"

namespace zq::agents {

inline constexpr PackageModule base_agent_module{"zorq_quorvel.agent.base_agent"};
// BaseAgent: the abstract base every code-fix agent derives from
inline ModuleObject base_agent_class{base_agent_module, "BaseAgent"};

// BaseAgent.is_valid_python_code: whether the text parses as a Python module.
bool is_valid_python_code(nb::handle code_str);

}  // namespace zq::agents
