// Module zorq_quorvel.engine.implementations.rca.zorq_rca_runner: the walk of
// a root-cause plan along the lineage. From the entry node, every test of a
// node runs in the current context; the outcome chooses the next (node,
// context) pairs, which are walked depth first until none is left.
#include "engine/entities/results/rca_result.h"
#include "engine/implementations/rca/rca_runner_helpers.h"
#include "engine/implementations/rca/zorq_rca_runner.h"
#include "engine/implementations/runners/zorq_test_runner.h"
#include "engine/interfaces/rca/abstract_rca_runner.h"
#include "engine/test_pool/config_test_pool.h"
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

// Names the logger of the walk, so logging settings made for this dotted path apply to its
// messages.
constexpr const char *kModule = "zorq_quorvel.engine.implementations.rca.zorq_rca_runner";

// Replaces the exception's args, which Python first fills with the raw constructor argument, so
// that str(error) gives the full message.
void init_error(nb::handle self, const std::string &message) {
    imp("builtins.Exception").attr("__init__")(self, nb::str(message.c_str()));
}

// Builds an Exception subclass whose constructor takes one value and turns it into text through
// the given function. The lambda captures that function pointer by value, as it outlives this
// call.
nb::object make_error(nb::module_ &m, const char *name, const char *argument, std::string (*message)(nb::handle)) {
    ClassNs ns(m, name);
    ns.method("__init__", Sig().self().a(argument),
              [message](nb::handle self, nb::handle value) { init_error(self, message(value)); });
    return ns.make(nb::make_tuple(imp("builtins.Exception")));
}

std::string entrypoint_message(nb::handle entrypoint) {
    return "The entry point \"" + str(entrypoint) + "\" provided in the contextis not present in the RCA graph.";
}
std::string context_message(nb::handle node) { return "No valid context for node " + str(node) + "."; }
std::string test_message(nb::handle test_name) { return "Unable to find test '" + str(test_name) + "'"; }

// The error must be set in the interpreter before python_error is thrown, because that C++
// exception takes over the pending Python error.
[[noreturn]] void raise_error(const ModuleObject &kind, nb::handle argument) {
    nb::object error = kind.get()(argument);
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

nb::object name_set(nb::handle values) { return nb::set(values); }

// The issue features of a result: the non-null values of its issues
// table's "feature" column.
nb::object issue_features(nb::handle issues) {
    nb::set features;
    // A table without a "feature" column gives an empty set, which run_test_with_context replaces
    // by the base features. A column [a, null, a] gives {a}.
    if (!py_contains(issues.attr("columns"), nb::str("feature"))) return features;
    for (nb::handle value : getitem(issues, nb::str("feature")).attr("dropna")()) features.add(value);
    return features;
}

// Binds the test to the context, lays the plan's settings for this node over it, runs it, and
// reduces the outcome to what the choice of the next edges needs: whether issues were found, and
// for which features.
nb::object run_test_with_context(nb::handle test_name, nb::handle test_config, nb::handle rca_config,
                                 nb::handle context, nb::handle node, nb::handle test_runner, nb::handle log,
                                 nb::handle logs_storage) {
    nb::object features = nb::set();
    // Works on a copy, so the configuration in the lookup can serve again at another node or in
    // another context.
    nb::object bound = rca_steps::update_config_with_context(test_config, context);
    nb::object node_parameters = getitem(rca_config.attr("tests").attr("config"), node);
    // A test without settings at this node gets an empty dict, which leaves the bound parameters
    // unchanged. The node itself must have an entry in the plan's config.
    nb::object test_parameters = node_parameters.attr("get")(test_name, nb::dict());
    // Must follow the binding: where the plan and the context set the same key, the plan's value
    // wins.
    bound.attr("parameters").attr("update")(test_parameters);
    log.attr("debug")("Test Parameters = %s", bound.attr("parameters"));
    nb::object base_features = name_set(context.attr("base_features"));
    nb::object dataset_names = context.attr("dataset").attr("state").attr("names");
    log.attr("info")("Running test at test node \"%s\" for features %s for dataset \"%s\"", node, base_features, dataset_names);
    nb::object result = kw_call(test_runner.attr("run"), {}, {{"test_config", bound}, {"logs_storage", logs_storage}});
    log.attr("debug")("\tCompleted test \"%s\"", test_name);
    nb::object tables = result.attr("result");
    // A result without tables counts as no issues and adds no features.
    if (tables.is_none()) return nb::make_tuple(result, false, features);
    nb::object issues = getitem(tables, 1);
    bool has_issues = py_len(issues) > 0;
    if (has_issues) {
        features = issue_features(issues);
        nb::object shown = py_len(features) > 0 ? features : base_features;
        log.attr("info")("Found %i issues at test node \"%s\" for features %s for dataset \"%s\"", nb::int_(py_len(issues)),
                         node, shown, dataset_names);
        // Issues that name no feature are put down to all base features of the context, so an edge
        // with a feature filter still has something to filter by.
        if (py_len(features) == 0) features = base_features;
    } else {
        log.attr("info")("Found no issues at test node \"%s\"", node);
    }
    return nb::make_tuple(result, has_issues, features);
}

// Every test of the pool by alias, each a deep copy.
nb::dict test_lookup() {
    // Keyed by alias, the name under which a plan lists its tests; if two configurations share an
    // alias, the later one replaces the earlier.
    nb::dict lookup;
    nb::object pool = test_pool::config_test_pool_class.get()();
    for (nb::handle config : pool.attr("list_all_configs"))
        lookup[config.attr("alias")] = kw_call(config.attr("model_copy"), {}, {{"deep", nb::bool_(true)}});
    return lookup;
}

// Runs the tests of one node in one context; records their results and
// returns (flags, features).
std::pair<nb::list, nb::object> visit_node(nb::handle rca_config, nb::handle node, nb::handle context,
                                           nb::handle lookup, nb::handle test_runner, nb::handle log,
                                           nb::handle logs_storage, nb::handle results) {
    nb::list flags;
    nb::object features = nb::set();
    for (nb::handle test_name : getitem(rca_config.attr("tests").attr("nodes"), node)) {
        log.attr("debug")("\tRunning test \"%s\" with context %s", test_name, context);
        // An alias the pool does not know ends the whole walk with an error, and the results
        // gathered so far are not returned.
        if (!py_contains(lookup, test_name)) raise_error(rca_steps::unknown_test_error, test_name);
        nb::object outcome = run_test_with_context(test_name, getitem(lookup, test_name), rca_config, context, node,
                                                   test_runner, log, logs_storage);
        std::vector<nb::object> parts = unpack(outcome, 3);
        // The union over the node's tests: one test reporting {a} and another {b} send {a, b} to
        // the transitions.
        features = features | parts[2];
        flags.append(parts[1]);
        results[nb::make_tuple(node, context)] = parts[0];
    }
    return {flags, features};
}

nb::object run(nb::handle rca_config, nb::handle test_context, nb::handle scan_result, nb::handle logs_storage) {
    nb::object log = logger(kModule);
    // Set on every run, so a level given to this logger beforehand is replaced.
    log.attr("setLevel")(imp("logging.INFO"));
    nb::object test_runner = kw_call(runners::zorq_test_runner_class.get(), {},
                                     {{"code_scan_results", scan_result}});
    nb::dict lookup = test_lookup();
    nb::object graph = rca_config.attr("rca_networkx_graph");
    nb::object entrypoint = test_context.attr("entrypoint");
    // Only an entry point given by the context is checked. The test has to come before the default
    // is filled in, since None means that the plan's default applies.
    if (!entrypoint.is_none() && !py_contains(rca_config.attr("tests").attr("nodes"), entrypoint))
        raise_error(rca_steps::unknown_entry_point_error, entrypoint);
    if (entrypoint.is_none()) entrypoint = rca_config.attr("rca").attr("default_entrypoint");
    log.attr("debug")("Started running RCA at entry point %s", entrypoint);
    // Holds the pairs still to be visited. No record of visited pairs is kept, so the walk ends
    // only when the transitions run out.
    nb::list stack;
    stack.append(nb::make_tuple(entrypoint, test_context));
    nb::dict results;
    nb::object terminal = nb::str("T");
    while (py_len(stack) > 0) {
        // pop takes the newest pair, which makes the walk depth first: of candidates [n1, n2], n2
        // and everything reached from it are visited before n1.
        std::vector<nb::object> pair = unpack(stack.attr("pop")(), 2);
        nb::object node = pair[0], context = pair[1];
        // Checked before any test runs, as visit_node reads datasets and features from the
        // context.
        if (context.is_none()) raise_error(rca_steps::invalid_context_error, node);
        log.attr("debug")("Running tests at node %s with context %s", node, context);
        auto [flags, features] = visit_node(rca_config, node, context, lookup, test_runner, log, logs_storage, results);
        // Takes the flags and features of all tests of the node, so it can run only once the whole
        // node has been visited.
        nb::object candidates = rca_steps::get_candidate_transitions(graph, node, context, features, flags);
        bool failed = false;
        for (nb::handle flag : flags) failed = failed || truthy(flag);
        if (failed)
            log.attr("debug")("Candidate test nodes/contexts indicated by test failure");
        else
            log.attr("debug")(nb::str("success = ") + nb::str(candidates));
        // This is the context's own set, not a copy. Adding to it below links the context to its
        // parents, and callers can follow those links from the contexts in the result keys.
        nb::object parents = context.attr("parent_contexts");
        for (nb::handle candidate : candidates) {
            std::vector<nb::object> next = unpack(candidate, 2);
            // "T" ends a branch. It is never pushed, so the plan needs no tests under that name.
            if (py_eq(next[0], terminal)) continue;
            stack.append(candidate);
        }
        for (nb::handle candidate : candidates) {
            std::vector<nb::object> next = unpack(candidate, 2);
            // An edge that stays in the context would otherwise make the context its own parent.
            if (py_eq(next[0], terminal) || py_eq(next[1], context)) continue;
            parents.attr("add")(next[1]);
        }
    }
    return kw_call(test_results::rca_results_class.get(), {}, {{"results", results}});
}

void def_errors(nb::module_ &m) {
    // Each class is stored in its module object, from which raise_error fetches it when the walk
    // fails.
    rca_steps::unknown_entry_point_error.define(
        m, make_error(m, "UnknownRCAEntryPointError", "entrypoint", entrypoint_message));
    rca_steps::invalid_context_error.define(m, make_error(m, "InvalidRCAContextError", "current_node", context_message));
    rca_steps::unknown_test_error.define(m, make_error(m, "UnknownTestError", "test_name", test_message));
}

void def_runner(nb::module_ &m) {
    m.attr("run_test_with_context") = fn(
        m, "run_test_with_context",
        Sig().at("test_name", "str").at("test_config", "EntityTest").at("rca_config", "RCAConfig")
            .at("current_context", "ZorqTestContext").at("current_node", "str").at("test_runner", "ZorqV1ContextAwareRunner")
            .at("logger", "Logger").at("logs_storage", "StorageTestLogs | None")
            .returns(nb::str("tuple[EntityTestResult, bool, set[str]]")), &run_test_with_context,
        {"", "", "Run one test at one node in one context: (result, found issues, issue features)."});
    ClassNs ns(m, "ZorqLineageRCARunner", "Walks a root-cause plan along the lineage of a scanned pipeline.");
    // The first argument of the lambda is the class and goes unused: the walk keeps its state in
    // local variables, so no runner instance is needed.
    ns.classmethod("run",
                   Sig().cls().at("rca_config", "RCAConfig").at("test_context", "ZorqTestContext")
                       .at("code_scanner_result", "AbstractCodeScannerResult")
                       .at("logs_storage", "StorageTestLogs | None", nb::none()).returns("RCAResults"),
                   [](nb::handle, nb::handle plan, nb::handle context, nb::handle scan, nb::handle storage) {
                       return run(plan, context, scan, storage);
                   },
                   "Walk the plan from its entry point and return every test result by node and context.");
    rca_steps::zorq_rca_runner_class.define(m, ns.make(nb::make_tuple(rca_interfaces::abstract_rca_runner_class.get())));
}

}  // namespace

// Gives C++ callers the same walk as the Python class method, with the same errors raised as
// Python exceptions.
nb::object rca_steps::run_lineage_rca(nb::handle rca_config, nb::handle test_context, nb::handle scan_result,
                                      nb::handle logs_storage) {
    return run(rca_config, test_context, scan_result, logs_storage);
}

ZQ_MODULE(init_engine_implementations_rca_zorq_rca_runner, "zorq_quorvel.engine.implementations.rca.zorq_rca_runner") {
    def_errors(m);
    def_runner(m);
}
