// Module zorq_quorvel.agent.prompts.pydantic_prompt: the prompt laid out in
// Markdown sections, each heading directly followed by its content.
#include "agent/prompts/prompt.h"
#include "host/host.h"

using namespace zq;

namespace {

// A None becomes the text "None" instead of raising.
nb::object rendered(nb::handle value) { return imp("builtins.format")(value, ""); }

nb::object create_markdown_prompt(nb::handle code_snippet, nb::handle test_result_metadata, nb::handle dataset_metadata) {
    // The snippet x = 1 opens the text as a blank line, "## Code Snippet" and then x = 1 on the
    // very next line.
    return nb::str("\n## Code Snippet\n") + rendered(code_snippet) +
           nb::str("\n\n## Test Metadata (Issues Detected)\n") + rendered(test_result_metadata) +
           nb::str("\n\n## Dataset Metadata\n") + rendered(dataset_metadata) + nb::str("\n\n");
}

// Only the template is replaced. The constructor stays Prompt's, which looks _create_prompt up on
// the class being built and so finds this one.
void def_markdown_template(ClassNs &ns) {
    ns.staticmethod("_create_prompt",
                    Sig().at("code_snippet", "str").at("test_result_metadata", "str").at("dataset_metadata", "str").returns("str"),
                    [](nb::handle code, nb::handle test_result, nb::handle dataset) {
                        return create_markdown_prompt(code, test_result, dataset);
                    },
                    "The prompt text under Markdown headings.");
    // Without empty slots here, instances would gain a __dict__ although Prompt declares empty
    // slots too.
    ns.attr("__slots__", nb::tuple());
}

}  // namespace

ZQ_MODULE(init_agent_prompts_pydantic_prompt, "zorq_quorvel.agent.prompts.pydantic_prompt") {
    ClassNs ns(m, "PydanticPrompt", "A prompt whose sections carry Markdown headings.");
    def_markdown_template(ns);
    m.attr("PydanticPrompt") = ns.make(agent_prompts::prompt_class.get());
}
