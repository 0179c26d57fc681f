// Module zorq_quorvel.engine.entities.results.rca_result: the results of one
// root-cause run, one test result per visited pair of graph node and test
// context, and their interpretation: the contexts tested, the most distant
// ancestor at which each issue feature still shows issues, and the most
// distant ancestor at which each tested feature set keeps the same issues.
#include "engine/entities/rca_config/rca_config.h"
#include "engine/entities/results/entity_test_result.h"
#include "engine/entities/results/rca_result.h"
#include "host/pydantic_models.h"

#include <functional>
#include <string>

using namespace zq;
using namespace zq::pyd;

namespace {

using EntryTest = std::function<bool(nb::handle context, nb::handle result)>;

// {'a', 'b'} for a set of names, set() for the empty set.
std::string set_text(nb::handle names) {
    std::string text;
    for (nb::handle name : names) text += (text.empty() ? "'" : ", '") + str(name) + "'";
    return text.empty() ? "set()" : "{" + text + "}";
}

std::string joined_names(nb::handle names) {
    std::string text;
    for (nb::handle name : names) text += (text.empty() ? "" : ", ") + str(name);
    return text;
}

nb::object state_of(nb::handle record) { return record.is_none() ? nb::none() : nb::object(record.attr("state")); }
bool data_state_counts(nb::handle state) { return !state.is_none() && truthy(state); }
std::string created_on(nb::handle state) { return "\" (created on line " + str(state.attr("line_no")) + ")"; }

std::string interpret_context(nb::handle context) {
    std::string lines;
    nb::object model = state_of(context.attr("model"));
    nb::object base = state_of(context.attr("dataset"));
    nb::object comparison = state_of(context.attr("comparison_dataset"));
    if (!model.is_none()) lines = "Model with variable names \"" + set_text(model.attr("names")) + created_on(model);
    std::string dataset_line;
    if (data_state_counts(base)) {
        dataset_line = "Dataset with variable names \"" + joined_names(base.attr("names")) + created_on(base);
        if (data_state_counts(comparison))
            dataset_line += " compared with Dataset with variable names \"" + joined_names(comparison.attr("names")) +
                            created_on(comparison) + ".";
    }
    if (!dataset_line.empty()) lines += (lines.empty() ? "" : "\n") + dataset_line;
    return lines;
}

nb::object issues_of(nb::handle triple) { return triple.is_none() ? nb::none() : getitem(triple, 1); }
bool is_frame(nb::handle value) { return zq::isinstance(value, imp("pandas.DataFrame")); }

bool feature_in_result(nb::handle feature, nb::handle triple) {
    nb::object issues = issues_of(triple);
    if (!is_frame(issues) || !py_contains(issues.attr("columns"), nb::str("feature"))) return false;
    return py_contains(nb::list(getitem(issues, nb::str("feature"))), feature);
}

// The distinct issue names of a result; empty without a "name" column.
nb::object issue_names(nb::handle triple) {
    nb::set names;
    nb::object issues = issues_of(triple);
    if (!is_frame(issues) || !py_contains(issues.attr("columns"), nb::str("name"))) return names;
    for (nb::handle name : getitem(issues, nb::str("name"))) names.add(name);
    return names;
}

// The most distant ancestor of `start` reached through parents whose first
// entry passes `qualifies`.
nb::object ancestor_walk(nb::handle results, nb::handle start, const EntryTest &qualifies) {
    nb::object current = nb::borrow(start);
    nb::object next = current;
    while (!next.is_none()) {
        nb::object found = nb::none();
        for (nb::handle parent : next.attr("parent_contexts")) {
            for (auto item : nb::borrow<nb::dict>(results)) {
                nb::object context = getitem(item.first, 1);
                if (py_eq(context, parent) && qualifies(context, item.second)) {
                    found = context;
                    break;
                }
            }
            if (!found.is_none()) break;
        }
        if (!found.is_none()) current = found;
        next = found;
    }
    return current;
}

std::string joined_lines(const std::vector<std::string> &lines) {
    std::string text;
    for (size_t index = 0; index < lines.size(); ++index) text += (index ? "\n" : "") + lines[index];
    return text;
}

std::string interpret_features(nb::handle self) {
    nb::dict results = nb::borrow<nb::dict>(self.attr("results"));
    nb::set features;
    for (auto item : results) features = nb::borrow<nb::set>(features | item.second.attr("get_results_features")());
    std::vector<std::string> lines;
    for (nb::handle feature : features) {
        nb::object start_context = nb::none(), start_triple = nb::none();
        for (auto item : results) {
            nb::object triple = item.second.attr("result");
            if (triple.is_none() || !is_frame(issues_of(triple)) || !feature_in_result(feature, triple)) continue;
            start_context = getitem(item.first, 1);
            start_triple = triple;
            break;
        }
        if (start_context.is_none()) continue;
        nb::object end = ancestor_walk(results, start_context, [&](nb::handle, nb::handle result) {
            nb::object triple = result.attr("result");
            nb::object issues = issues_of(triple);
            return is_frame(issues) && py_len(issues) > 0 && feature_in_result(feature, triple);
        });
        lines.push_back("Root cause of issue " + set_text(issue_names(start_triple)) + " for feature \"" + str(feature) +
                        "\" is at " + interpret_context(end));
    }
    return joined_lines(lines);
}

std::string interpret_base_feature_set(nb::handle self) {
    nb::dict results = nb::borrow<nb::dict>(self.attr("results"));
    nb::list candidates;
    for (auto item : results) {
        nb::object listed = nb::list(nb::object(getitem(item.first, 1).attr("base_features")));
        if (py_len(listed) == 0 || py_contains(candidates, listed)) continue;
        candidates.append(listed);
    }
    std::vector<std::string> lines;
    for (nb::handle listed : candidates) {
        nb::object feature_set = nb::set(listed);
        nb::object start_context = nb::none(), issue_set = nb::none();
        for (auto item : results) {
            nb::object context = getitem(item.first, 1);
            nb::object triple = item.second.attr("result");
            if (triple.is_none() || !py_eq(nb::set(nb::object(context.attr("base_features"))), feature_set)) continue;
            start_context = context;
            issue_set = issue_names(triple);
            break;
        }
        if (start_context.is_none()) continue;
        nb::object end = ancestor_walk(results, start_context, [&](nb::handle context, nb::handle result) {
            nb::object triple = result.attr("result");
            return !triple.is_none() && py_eq(nb::set(nb::object(context.attr("base_features"))), feature_set) &&
                   py_eq(issue_names(triple), issue_set);
        });
        lines.push_back("Root cause(s) of issues " + set_text(issue_set) + " for feature set " + set_text(feature_set) +
                        " found at: " + interpret_context(end));
    }
    return joined_lines(lines);
}

std::string interpret(nb::handle self) {
    std::vector<std::string> path_lines;
    for (auto item : nb::borrow<nb::dict>(self.attr("results"))) {
        if (item.second.attr("result").is_none()) continue;
        path_lines.push_back("Tested : " + interpret_context(getitem(item.first, 1)));
    }
    std::string features = interpret_features(self);
    std::string feature_sets = interpret_base_feature_set(self);
    std::string separator = (!features.empty() && !feature_sets.empty()) ? "\n" : "";
    return joined_lines(path_lines) + " \n\n" + features + separator + feature_sets;
}

nb::object text(const std::string &value) { return nb::str(value.c_str(), value.size()); }

void def_interpretation(ClassNs &ns) {
    ns.method("interpret", Sig().self().returns("str"), [](nb::handle self) { return text(interpret(self)); },
              "The whole interpretation: the contexts tested, then the feature and the feature-set root causes.");
    ns.method("interpret_features", Sig().self().returns("str"), [](nb::handle self) { return text(interpret_features(self)); },
              "One line per issue feature: the most distant ancestor at which it still shows issues.");
    ns.method("interpret_base_feature_set", Sig().self().returns("str"),
              [](nb::handle self) { return text(interpret_base_feature_set(self)); },
              "One line per tested feature set: the most distant ancestor with the same issues.");
}

void def_functions(nb::module_ &m) {
    m.attr("interpret_context") = fn(m, "interpret_context", Sig().at("context", "ZorqTestContext").returns("str"),
                                     [](nb::handle context) { return text(interpret_context(context)); },
                                     {"", "", "A readable description of the model and datasets of a test context."});
    m.attr("feature_in_result") = fn(m, "feature_in_result", Sig().at("afeature", "str").a("testresult").returns("bool"),
                                     &feature_in_result,
                                     {"", "", "Whether the issues table of a result triple names the feature."});
}

}  // namespace

ZQ_MODULE(init_engine_entities_results_rca_result, "zorq_quorvel.engine.entities.results.rca_result") {
    nb::object result_class = test_results::entity_test_result_class.get();
    nb::object context_class = rca_plan::test_context_class.get();
    m.attr("EntityTestResult") = result_class;
    m.attr("ZorqTestContext") = context_class;
    def_functions(m);
    ClassNs ns(m, "RCAResults");
    def_interpretation(ns);
    nb::object key = getitem(imp("builtins.tuple"), nb::make_tuple(imp("builtins.str"), context_class));
    nb::object results = create_model(m, "RCAResults", {{"results", dict_of(key, result_class), nb::object()}}, ns.ns,
                                      "The RCA Results dataclass.");
    test_results::rca_results_class.define(m, results);
}
