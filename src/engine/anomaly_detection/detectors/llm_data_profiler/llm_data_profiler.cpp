// Module zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler:
// `DataProfiler` asks a language model, a few rules at a time, whether mined
// rules make common sense and records each verdict in the expectation's
// metadata as the boolean "LLM Validated". The model's reply is untrusted
// data: it is parsed as JSON only, only the listed keys are read, and it sets
// nothing but that flag.
#include "engine/anomaly_detection/detectors/llm_data_profiler/abstract_llm.h"
#include "engine/anomaly_detection/detectors/llm_data_profiler/llm_data_profiler.h"
#include "host/host.h"
#include "host/secret_text.h"

#include <string>

using namespace zq;

namespace {

// Mined rules go in as Python dicts and come out as copies whose metadata says whether a language
// model found them sensible. filter_expectations drives the flow: duplicates are removed and
// identifiers assigned, batches of rules become prompts, replies are parsed into evaluation maps,
// and a final join matches them to the rules by identifier. The identifiers must be assigned
// before prompting, since they are the only link between a verdict and its rule. The model is held
// on the instance as "llm"; without one, or when a call to it fails, rules stay in the result but
// count as not validated.
const char *kModule = "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler";

nb::object profiler_logger() { return logger(kModule); }

// The fallback applies only when the key is absent. A key that is present with the value None
// yields None, so callers that care test for it themselves.
nb::object get_or(nb::handle mapping, const char *key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

// The key names and verdict words here are a contract with the code below:
// join_rules_with_expectations looks up "rule id" (with a space, unlike the rules' own "rule_id")
// and accepts exactly "valid", and second_order_verifier reads "confidence" and "support". A
// change of wording here must be made there too.
const char *kPromptTemplate =
    "\n"
    "                    Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:' "
    "values from the text.\n"
    "\n"
    "                    Ensure that the output is in the following format:\n"
    "                    ```json\n"
    "                    {\n"
    "                    \"rule_evaluations\": [\n"
    "                        {\n"
    "                        \"rule id\": <str>,\n"
    "                        \"evaluation\": \"valid\" or \"not valid\",\n"
    "                        \"explanation\": \"Common-sense reasoning.\",\n"
    "                        \"confidence\": <float>,\n"
    "                        \"support\": <float>\n"
    "                        }\n"
    "                    ]\n"
    "                    }\n"
    "                    ```\n"
    "\n"
    "                    ";

void init_profiler(nb::handle self, nb::handle frame, nb::handle llm) {
    nb::setattr(self, "df", frame);
    // Passing None asks for the process-wide model rather than for no model. The lookup can itself
    // give None, so "llm" may still be None afterwards and later methods check for that.
    if (llm.is_none()) {
        nb::setattr(self, "llm", language_models::get_instance(language_models::llm_provider_class.get()));
    } else {
        nb::setattr(self, "llm", llm);
    }
}

nb::object generate_dataset_summary(nb::handle self) {
    profiler_logger().attr("debug")("[DataProfiler] Generating dataset summary...");
    nb::object frame = self.attr("df");
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype");
    nb::list rows;
    nb::object columns = frame.attr("columns");
    for (nb::handle label : columns) {
        nb::object column = getitem(frame, label);
        nb::object dtype = column.attr("dtype");
        nb::dict row;
        row["Column Name"] = label;
        row["Data Type"] = nb::str(dtype);
        // Pandas counts bool as numeric, so a column of True and False shows 0.50, the share of
        // True values. A numeric column of 1, 2, 4 shows 2.33, and a text column shows N/A without
        // its mean being computed.
        row["Mean"] = truthy(is_numeric(dtype)) ? nb::object(nb::str("{:.2f}").attr("format")(column.attr("mean")()))
                                                : nb::object(nb::str("N/A"));
        rows.append(row);
    }
    // Naming the columns fixes their order and keeps the headings for a frame without columns,
    // where there are no rows to infer them from.
    nb::list order;
    for (const char *name : {"Column Name", "Data Type", "Mean"}) order.append(name);
    return imp("pandas.DataFrame")(rows, nb::arg("columns") = order).attr("to_markdown")(nb::arg("index") = false);
}

// Puts the actual bounds into the description of a between-rule, so the model can judge the
// numbers. With min_value 0 and max_value 10, "Age to satisfy the condition" becomes "Age to be
// between 0 and 10". Other rules, and descriptions without that phrase, come back unchanged.
nb::object rewrite_rule_description(nb::handle rule) {
    nb::object description = get_or(rule, "description", nb::str(""));
    nb::object name = get_or(rule, "name", nb::str(""));
    nb::object params = get_or(rule, "parameters", nb::dict());
    if (!py_eq(name, nb::str("expect_column_values_to_be_between"))) return description;
    nb::object low = get_or(params, "min_value", nb::none()), high = get_or(params, "max_value", nb::none());
    // The test is for None, not for falsiness, so a bound of 0 still counts as a bound. A
    // one-sided range keeps its general description.
    if (low.is_none() || high.is_none()) return description;
    std::string phrase = "to be between " + str(low) + " and " + str(high);
    // A replacement text is a template: its backslashes are doubled so the phrase stands literally.
    nb::object replacement = nb::str(phrase.c_str()).attr("replace")("\\", "\\\\");
    return imp("re.sub")("to satisfy the condition", replacement, description);
}

nb::object generate_rule_evaluation_prompt(nb::handle self, nb::handle rules) {
    profiler_logger().attr("debug")("[DataProfiler] Generating rule evaluation prompt...");
    // Looked up on the instance, so a subclass can replace the rewriting of descriptions.
    nb::object rewrite = self.attr("_rewrite_rule_description");
    std::string section;
    Py_ssize_t position = 0;
    for (nb::handle rule : rules) {
        nb::object text = rewrite(rule);
        if (text.is_none() || !truthy(text)) text = nb::str("No description");
        // A rule without an identifier is labelled by its position in this list. Positions restart
        // at 0 for each batch, so they are not unique across batches; rules from
        // rules_cleaner_enhanced carry a UUID instead.
        nb::object identifier = py_contains(rule, nb::str("rule_id")) ? getitem(rule, nb::str("rule_id"))
                                                                      : nb::object(nb::str(std::to_string(position).c_str()));
        if (position > 0) section += "\n";
        section += "Rule " + str(identifier) + ": " + str(text);
        ++position;
    }
    nb::str prompt((std::string(kPromptTemplate) + section + "\n                ").c_str());
    return imp("textwrap.dedent")(prompt.attr("strip")());
}

// The list of evaluation maps under "rule_evaluations"; anything else the
// reply holds is ignored.
nb::list evaluations_from(nb::handle parsed) {
    nb::list evaluations;
    if (!nb::isinstance<nb::dict>(parsed)) return evaluations;
    nb::object listed = parsed.attr("get")("rule_evaluations", nb::list());
    if (!nb::isinstance<nb::list>(listed)) return evaluations;
    // Entries that are not dicts are dropped one by one, so a stray string in the list does not
    // cost the other verdicts.
    for (nb::handle entry : listed)
        if (nb::isinstance<nb::dict>(entry)) evaluations.append(entry);
    return evaluations;
}

nb::object evaluate_rule_validity(nb::handle self, nb::handle rules) {
    nb::object log = profiler_logger();
    log.attr("info")("[DataProfiler] Evaluating rule validity via LLM...");
    nb::object llm = self.attr("llm");
    if (!truthy(llm)) {
        log.attr("info")("No LLM backend.");
        return nb::list();
    }
    // Built outside the try, so an error raised by a malformed rule reaches the caller; failures
    // of the model call or of parsing become an empty list.
    nb::object prompt = generate_rule_evaluation_prompt(self, rules);
    try {
        nb::object response = llm.attr("send_prompt")(prompt);
        log.attr("debug")("Obtained response \n " + str(response));
        if (!nb::isinstance<nb::str>(response)) raise_type_error("The model's reply is not text.");
        // Models often wrap JSON in prose or a code fence, so the text from the first "{" to the
        // last "}" is taken. In 'ok {"a": 1}.' start is 3 and end is 11, which drops "ok " and the
        // full stop. As 1 is added to rfind's result, a missing "}" shows as end 0, not -1.
        Py_ssize_t start = nb::cast<Py_ssize_t>(response.attr("find")("{"));
        Py_ssize_t end = nb::cast<Py_ssize_t>(response.attr("rfind")("}")) + 1;
        if (start == -1 || end == 0) {
            log.attr("info")("[DataProfiler] No valid JSON from LLM response.");
            return nb::list();
        }
        nb::object parsed = imp("json.loads")(getitem(response, nb::slice(nb::int_(start), nb::int_(end), nb::none())));
        nb::list evaluations = evaluations_from(parsed);
        log.attr("info")("[DataProfiler] Received rule evaluations from LLM");
        return evaluations;
    } catch (nb::python_error &error) {
        // Ordinary errors only: interruption and exit requests pass through.
        if (!error.matches(PyExc_Exception)) throw;
        log.attr("info")("[DataProfiler] Error with LLM: " + secret_text::mask(str(error.value())));
        // Malformed JSON ends here too, since json.loads raises an ordinary exception. Only this
        // batch loses its verdicts; evaluations from other batches are kept.
        return nb::list();
    }
}

// The first map of each description, in input order, each given a new
// rule identifier in place.
nb::list rules_cleaner_enhanced([[maybe_unused]] nb::handle self, nb::handle expectations) {
    nb::object log = profiler_logger();
    log.attr("info")("[DataProfiler] Enhanced rule cleaning on " + std::to_string(py_len(expectations)) + " rules.");
    nb::dict by_description;
    for (nb::handle expectation : expectations) {
        nb::object description = get_or(expectation, "description", nb::str(""));
        // The first expectation wins and dict order preserves the input order: descriptions A, B,
        // A keep the first and second maps. Expectations without a description share the empty
        // string, so only one of them survives.
        if (!by_description.contains(description)) by_description[description] = expectation;
    }
    nb::list kept;
    for (auto entry : by_description) {
        // This writes into the caller's own map and replaces any earlier "rule_id". The value is
        // stored as text because the join accepts only string identifiers.
        entry.second.attr("__setitem__")("rule_id", nb::str(imp("uuid.uuid4")()));
        kept.append(entry.second);
    }
    log.attr("info")("[DataProfiler] Cleaned " + std::to_string(nb::len(kept)) + " rules.");
    return kept;
}

nb::list batch_rules([[maybe_unused]] nb::handle self, nb::handle rules, nb::handle batch_size) {
    profiler_logger().attr("info")("[DataProfiler] Batching rules into " + str(batch_size) + "-sized chunks.");
    nb::list batches;
    // Seven rules with size 3 give starts 0, 3 and 6; the last slice runs past the end and holds
    // one rule. A size of 0 makes range raise ValueError.
    for (nb::handle start : imp("builtins.range")(0, py_len(rules), batch_size))
        batches.append(getitem(rules, nb::slice(start, start + batch_size, nb::none())));
    return batches;
}

nb::list evaluate_rules_validity_batch(nb::handle self, nb::handle rules, nb::handle batch_size) {
    profiler_logger().attr("info")("[DataProfiler] Evaluating rules in batches.");
    nb::list evaluations;
    nb::object batches = batch_rules(self, rules, batch_size);
    // One prompt is sent per batch, in order. A batch that fails adds nothing, so the result can
    // be shorter than the rules and must be matched by identifier, not by position.
    for (nb::handle batch : batches)
        for (nb::handle evaluation : evaluate_rule_validity(self, batch)) evaluations.append(evaluation);
    return evaluations;
}

nb::object filter_expectations(nb::handle expectations, nb::handle profiler) {
    nb::object cleaned = profiler.attr("rules_cleaner_enhanced")(expectations);
    // Without a model the cleaned rules stand in for evaluations. They have no "rule id" key, so
    // none of their UUIDs finds a verdict and the join records false for each rule that has
    // metadata.
    nb::object evaluations = profiler.attr("llm").is_none() ? cleaned
                                                            : profiler.attr("evaluate_rules_validity_batch")(cleaned);
    profiler_logger().attr("info")("Evaluation Rules = " + str(evaluations));
    return profiler.attr("join_rules_with_expectations")(evaluations, cleaned);
}

// Turns "not valid" into "valid" when confidence or support is above 0.2, changing the maps in
// place and returning the same list. Confidence 0.3 with support 0.1 is turned; 0.2 for both is
// not, as the comparison is strict. It has an effect on the flag only if run before the join.
nb::object second_order_verifier(nb::handle evaluations) {
    for (nb::handle evaluation : evaluations) {
        nb::object verdict = get_or(evaluation, "evaluation", nb::str("not valid"));
        if (!py_eq(verdict, nb::str("not valid"))) continue;
        if (py_gt(get_or(evaluation, "confidence", nb::float_(0.0)), nb::float_(0.2)) ||
            py_gt(get_or(evaluation, "support", nb::float_(0.0)), nb::float_(0.2)))
            evaluation.attr("__setitem__")("evaluation", "valid");
    }
    return nb::borrow(evaluations);
}

// Copies of the expectations with "LLM Validated" set from the verdicts:
// true only for an evaluation whose text "rule id" matches and whose
// "evaluation" is exactly "valid".
nb::list join_rules_with_expectations(nb::handle evaluations, nb::handle expectations) {
    nb::dict verdicts;
    for (nb::handle evaluation : evaluations) {
        if (!nb::isinstance<nb::dict>(evaluation)) continue;
        // The fallback "None" differs in case from the "none" used for expectations below, so an
        // evaluation and an expectation that both lack an identifier do not match each other.
        nb::object identifier = get_or(evaluation, "rule id", nb::str("None"));
        if (!nb::isinstance<nb::str>(identifier)) continue;
        // If the model repeats an identifier, the last verdict wins. The comparison is
        // case-sensitive, so "Valid" counts as false.
        verdicts[identifier] = nb::bool_(py_eq(get_or(evaluation, "evaluation", nb::str("not valid")), nb::str("valid")));
    }
    nb::list joined;
    for (nb::handle expectation : expectations) {
        // A dict's copy is shallow: the "metadata" map is shared with the input, so the flag set
        // below is visible there as well, while removing "rule_id" affects the copy alone.
        nb::object copy = expectation.attr("copy")();
        if (py_contains(copy, nb::str("metadata"))) {
            nb::object identifier = get_or(copy, "rule_id", nb::str("none"));
            bool valid = nb::isinstance<nb::str>(identifier) && verdicts.contains(identifier) &&
                         truthy(verdicts[identifier]);
            getitem(copy, nb::str("metadata")).attr("__setitem__")("LLM Validated", nb::bool_(valid));
        }
        // The identifier serves only the matching and is left out of the result; the default keeps
        // pop from raising when it is absent.
        copy.attr("pop")("rule_id", nb::none());
        joined.append(copy);
    }
    return joined;
}

void def_profiler_methods(ClassNs &ns) {
    ns.method("__init__", Sig().self().at("df", "pd.DataFrame").a("llm", nb::none()).returns("None"), &init_profiler);
    ns.method("generate_dataset_summary", Sig().self().returns("str"), &generate_dataset_summary,
              "A Markdown table of the frame's columns, types and means.");
    // Static, so the lookup through self in generate_rule_evaluation_prompt gives a callable that
    // takes the rule alone.
    ns.staticmethod("_rewrite_rule_description", Sig().at("rule", "dict").returns("str"), &rewrite_rule_description);
    ns.method("generate_rule_evaluation_prompt", Sig().self().at("rules", "list").returns("str"),
              &generate_rule_evaluation_prompt,
              "The prompt asking the model to judge each rule.");
    ns.method("evaluate_rule_validity", Sig().self().at("rules", "list").returns("list"), &evaluate_rule_validity,
              "The model's evaluations of the rules; an empty list on any failure.");
    ns.method("rules_cleaner_enhanced", Sig().self().at("expectations", "list").returns("list"),
              &rules_cleaner_enhanced,
              "The first expectation of each description, each given a rule identifier.");
    ns.method("batch_rules", Sig().self().at("rules", "list").at("batch_size", "int", nb::int_(1)).returns("list"),
              &batch_rules);
    // filter_expectations passes no batch size, so this default of 3 decides how many rules share
    // a prompt there.
    ns.method("evaluate_rules_validity_batch",
              Sig().self().at("rules", "list").at("batch_size", "int", nb::int_(3)).returns("list"),
              &evaluate_rules_validity_batch);
}

void def_profiler_workflow(ClassNs &ns) {
    ns.staticmethod("filter_expectations", Sig().at("expectations", "list").a("profiler").returns("list"),
                    &filter_expectations,
                    "Deduplicates the expectations and records the model's verdict on each.");
    ns.staticmethod("second_order_verifier", Sig().at("rule_evaluations", "list").returns("list"),
                    &second_order_verifier);
    ns.staticmethod("join_rules_with_expectations",
                    Sig().at("rule_evaluations", "list").at("expectations", "list").returns("list"),
                    &join_rules_with_expectations);
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_detectors_llm_data_profiler_llm_data_profiler,
          "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler") {
    ClassNs profiler(m, "DataProfiler", "Asks a language model whether mined rules make sense.");
    def_profiler_methods(profiler);
    def_profiler_workflow(profiler);
    data_profiler::data_profiler_class.define(m, profiler.make());
}
