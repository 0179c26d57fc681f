// Package zorq_quorvel.agent.prompts: the texts that the code-fix agent sends
// to its language model.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_agent_prompts, "zorq_quorvel.agent.prompts") {
    from_import(m, "zorq_quorvel.agent.prompts.prompt", {"Prompt"});
    from_import(m, "zorq_quorvel.agent.prompts.initial_prompt", {"INITIAL_PROMPT"});
    from_import(m, "zorq_quorvel.agent.prompts.pydantic_prompt", {"PydanticPrompt"});
    set_all(m, {"Prompt", "INITIAL_PROMPT", "PydanticPrompt"});
}
