// Module zorq_quorvel.agent.prompts.initial_prompt: the persona text offered
// beside the prompts.
#include "host/host.h"

ZQ_MODULE(init_agent_prompts_initial_prompt, "zorq_quorvel.agent.prompts.initial_prompt") {
    m.attr("INITIAL_PROMPT") = "You are an expert data scientist with expert Python programming language knowledge";
}
