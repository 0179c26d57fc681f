// Module zorq_quorvel.agent.implementations.pydantic_agent: the code-fix
// agent that asks a Gemini model, through pydantic-ai, for a structured fix.
//
// The service key goes to the provider and nowhere else: the agent keeps no
// copy. Each model run is a request to a language-model service like any
// other of the package (host/service_requests.h): sent only while
// ZORQ_LLM_ENABLED is on, bounded as a whole by ZORQ_LLM_TIMEOUT, and a
// failure raised as ValueError with every run of the key masked and without
// the client's error (which holds the service's echo of the key) chained.
// A model's answer is accepted when its code parses; the code is never
// compiled to run, executed or written to disk, so applying it stays the
// user's own act. pydantic-ai is optional: it is looked up when an agent is
// built, so the module imports without it.
#include "agent/base_agent.h"
#include "agent/implementations/pydantic_agent.h"
#include "agent/prompts/prompt.h"
#include "host/host.h"
#include "host/pydantic_models.h"
#include "host/service_requests.h"

using namespace zq;

namespace {

const char *kSystemPrompt =
    "\n"
    "You are a data engineer AI assistant. Your task is to fix data-related issues in scripts or code snippets "
    "using test results and dataset metadata\n"
    "\n"
    "- Return the full fixed code snippet\n"
    "- Do not change the logic unrelated to the issue.\n"
    "- Fix the code to address all listed test issues.\n"
    "- Do not add any comments to the code.\n"
    "- If asked to describe the change, provide short and simple explanation.\n";

// A pydantic-ai class, or ImportError naming what to install.
nb::object pydantic_ai_class(nb::object found, const char *what) {
    if (found.is_none())
        raise(nb::handle(PyExc_ImportError), std::string("PydanticAIAgent needs pydantic-ai (") + what +
                                                 "); install the package pydantic-ai to use it.");
    return found;
}

void init_agent(nb::handle self, nb::handle api_key, nb::handle model_name, nb::handle system_prompt,
                nb::handle max_query_retries) {
    nb::object provider_class =
        pydantic_ai_class(opt_imp("pydantic_ai.providers.google.GoogleProvider"), "its Google provider");
    nb::object model_class = pydantic_ai_class(opt_imp("pydantic_ai.models.google.GoogleModel"), "its Google model");
    nb::object agent_class = pydantic_ai_class(opt_imp("pydantic_ai.Agent"), "its Agent");
    nb::object provider = kw_call(provider_class, {}, {{"api_key", api_key}});
    nb::object model = kw_call(model_class, {model_name}, {{"provider", provider}});
    nb::object chosen_prompt =
        (!system_prompt.is_none() && truthy(system_prompt)) ? nb::borrow(system_prompt) : self.attr("_system_prompt");
    nb::object output_type = agents::code_fix_output_class.get();
    self.attr("agent") = kw_call(agent_class, {model}, {{"system_prompt", chosen_prompt}, {"output_type", output_type}});
    self.attr("max_query_retries") = max_query_retries;
}

// The key the agent's Google client sends (the provider's copy, the only
// one), for masking; "" when the client does not show it.
std::string client_key(nb::handle agent) {
    nb::object current = nb::getattr(agent, "model", nb::none());
    for (const char *name : {"client", "_api_client", "api_key"}) {
        if (current.is_none()) return "";
        current = nb::getattr(current, name, nb::none());
    }
    return PyUnicode_Check(current.ptr()) ? str(current) : std::string();
}

// Asks the model up to max_query_retries times, each a fresh run with the
// same prompt, and returns the first run whose fixed code parses.
nb::object query(nb::handle self, nb::handle prompt) {
    nb::object attempts = imp("builtins.range")(1, self.attr("max_query_retries") + nb::int_(1));
    nb::object agent = self.attr("agent");
    for (nb::handle attempt : attempts) {
        (void)attempt;
        service_requests::refuse_when_switched_off("the code-fix agent");
        nb::object seconds = service_requests::request_timeout();
        nb::object run = service_requests::bounded_request("Error during the code-fix agent's query: ", agent.attr("run"),
                                                           prompt, seconds, client_key(agent));
        nb::object code = run.attr("output").attr("fixed_code");
        if (agents::is_valid_python_code(code)) return run;
    }
    raise_value_error("Agent failed to produce valid Python code after multiple attempts.");
}

nb::object def_code_fix_output(nb::module_ &m) {
    nb::object text = imp("builtins.str");
    return pyd::create_model(m, "CodeFixOutput", {{"fixed_code", text, nb::object()}, {"fix_description", text, nb::object()}},
                             nb::handle(), "The structured answer of the model: the fixed code and what changed.");
}

void def_agent(ClassNs &ns, nb::handle prompt_class) {
    ns.attr("_system_prompt", nb::str(kSystemPrompt));
    ns.method("__init__",
              Sig().self().at("api_key", "str").at("agent", "str", nb::str("gemini-2.5-pro"))
                  .at("system_prompt", "str", nb::none()).at("max_query_retries", "int", nb::int_(1)),
              [](nb::handle self, nb::handle api_key, nb::handle model_name, nb::handle system_prompt, nb::handle retries) {
                  init_agent(self, api_key, model_name, system_prompt, retries);
              });
    ns.method("query", Sig().self().a("prompt").ann(prompt_class),
              [](nb::handle self, nb::handle prompt) { return query(self, prompt); },
              "The first model run whose fixed code parses as Python; ValueError when none does.");
}

}  // namespace

ZQ_MODULE(init_agent_implementations_pydantic_agent, "zorq_quorvel.agent.implementations.pydantic_agent") {
    nb::object prompt_class = agent_prompts::prompt_class.get();
    nb::object base = agents::base_agent_class.get();
    m.attr("Prompt") = prompt_class;
    m.attr("BaseAgent") = base;
    agents::code_fix_output_class.define(m, def_code_fix_output(m));
    ClassNs ns(m, "PydanticAIAgent", "Fixes code with a Gemini model through pydantic-ai.");
    def_agent(ns, prompt_class);
    m.attr("PydanticAIAgent") = ns.make_abc(base);
}
