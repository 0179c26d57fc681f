// Module zorq_quorvel.agent.prompts.prompt: a prompt is the text assembled,
// once, from a code snippet, the metadata of a failed test and the dataset's
// metadata. It is a str: it compares, hashes and prints as its text.
#include "agent/prompts/prompt.h"
#include "host/host.h"

using namespace zq;

namespace {

// The value as format(value, "") renders it: text unchanged, anything else
// in its plain string form.
nb::object rendered(nb::handle value) { return imp("builtins.format")(value, ""); }

// The snippet, then the test result and the dataset metadata sections.
nb::object create_prompt(nb::handle code_snippet, nb::handle test_result_metadata, nb::handle dataset_metadata) {
    return rendered(code_snippet) + nb::str("\nTEST RESULT\n\n") + rendered(test_result_metadata) +
           nb::str("\n\nDATASET METADATA\n\n") + rendered(dataset_metadata) + nb::str("\n\n");
}

inline constexpr const char *kOwnTemplate =
    "each kind of prompt writes its text with its own _create_prompt, so the subclass's template is the one used";

// The string object of the class being built, with the text its own
// template makes.
nb::object new_prompt(nb::handle cls, nb::handle code_snippet, nb::handle test_result_metadata,
                      nb::handle dataset_metadata) {
    nb::object create = replaceable(cls, "_create_prompt", kOwnTemplate);
    nb::object text = create(code_snippet, test_result_metadata, dataset_metadata);
    return imp("builtins.str").attr("__new__")(cls, text);
}

void def_prompt(ClassNs &ns) {
    ns.staticmethod("__new__",
                    Sig().cls().at("code_snippet", "str").at("test_result_metadata", "str").at("dataset_metadata", "str"),
                    [](nb::handle cls, nb::handle code, nb::handle test_result, nb::handle dataset) {
                        return new_prompt(cls, code, test_result, dataset);
                    });
    ns.staticmethod("_create_prompt",
                    Sig().at("code_snippet", "str").at("test_result_metadata", "str").at("dataset_metadata", "str").returns("str"),
                    [](nb::handle code, nb::handle test_result, nb::handle dataset) {
                        return create_prompt(code, test_result, dataset);
                    },
                    "The prompt text: the code snippet, the test result and the dataset metadata.");
    ns.attr("__slots__", nb::tuple());
}

}  // namespace

ZQ_MODULE(init_agent_prompts_prompt, "zorq_quorvel.agent.prompts.prompt") {
    ClassNs ns(m, "Prompt", "The text sent to the code-fix agent, built from code, a test result and dataset metadata.");
    def_prompt(ns);
    agent_prompts::prompt_class.define(m, ns.make(imp("builtins.str")));
}
