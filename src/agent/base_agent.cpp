// Module zorq_quorvel.agent.base_agent: the interface of a code-fix agent.
#include "agent/base_agent.h"
#include "agent/prompts/prompt.h"
#include "host/host.h"

using namespace zq;

namespace zq::agents {

// The text is only parsed: it is never compiled to run, executed or written
// anywhere.
bool is_valid_python_code(nb::handle code_str) {
    try {
        // The parsed tree is dropped, since only whether ast.parse raises matters. An empty text
        // parses as an empty module and so counts as valid.
        imp("ast.parse")(code_str);
    } catch (nb::python_error &error) {
        // Subclasses match too, so an IndentationError also gives false. An error that is no
        // SyntaxError, such as a TypeError for an argument ast.parse cannot take as source, goes
        // on to the caller instead of passing for a bad answer.
        if (!error.matches(PyExc_SyntaxError)) throw;
        return false;
    }
    return true;
}

}  // namespace zq::agents

namespace {

void def_agent_interface(ClassNs &ns, nb::handle prompt_class) {
    nb::dict annotations;
    // An annotation without a value: reading context on an instance that never set it raises
    // AttributeError.
    annotations["context"] = imp("builtins.str");
    ns.attr("__annotations__", annotations);
    ns.abstract("query", Sig().self().a("prompt").ann(prompt_class).returns("str"),
                "Sends the prompt to the model and returns its accepted answer.");
    ns.staticmethod("is_valid_python_code", Sig().at("code_str", "str").returns("bool"),
                    [](nb::handle code_str) { return agents::is_valid_python_code(code_str); },
                    "Checks if the given string is valid Python code using the ast module.\n\n"
                    "Args:\n    code_str: The Python code to validate.\n\n"
                    "Returns:\n    True if valid, False otherwise.");
}

}  // namespace

ZQ_MODULE(init_agent_base_agent, "zorq_quorvel.agent.base_agent") {
    nb::object prompt_class = agent_prompts::prompt_class.get();
    m.attr("Prompt") = prompt_class;
    ClassNs ns(m, "BaseAgent", "Interface of the agents that fix a user's code after a failed test.");
    def_agent_interface(ns, prompt_class);
    agents::base_agent_class.define(m, ns.make_abc(imp("abc.ABC")));
}
