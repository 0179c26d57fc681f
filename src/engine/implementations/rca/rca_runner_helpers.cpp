// Module zorq_quorvel.engine.implementations.rca.rca_runner_helpers: the
// rules by which a root-cause walk moves: which out-edges of a node may be
// followed, the next (node, context) pairs, the parent contexts one step up
// the lineage, and the binding of a test configuration to a context. None of
// them keeps state.
#include "engine/entities/rca_config/rca_config.h"
#include "engine/implementations/rca/rca_runner_helpers.h"
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

// Declared ahead because get_candidate_transitions calls it before its definition. The same holds
// for get_valid_parent_datastates, which this function calls.
nb::object get_valid_parent_contexts(nb::handle context, nb::handle feature_filter, nb::handle entrypoint,
                                     nb::handle option, nb::handle keep_linkage);
nb::object get_valid_parent_datastates(nb::handle dataset, nb::handle feature_filter, nb::handle required_base_features);

// The text value of an enumeration member, or the text of a plain value.
std::string member_text(nb::handle value) {
    // Edge options may be enumeration members or plain text. A member with the value "BASE" and
    // the string "BASE" give the same text, so callers compare one form only.
    if (nb::hasattr(value, "value")) return str(value.attr("value"));
    return str(value);
}

nb::object edge_attributes(nb::handle graph, nb::handle source, nb::handle target) {
    return getitem(graph.attr("edges"), nb::make_tuple(source, target));
}

// The edge's "condition" is held against the outcome of its source node: with issues found,
// "failure" and "either" pass and "success" does not.
bool is_valid_transition(nb::handle graph, nb::handle edge, nb::handle has_issues) {
    std::vector<nb::object> ends = unpack(edge, 2);
    std::string condition = member_text(getitem(edge_attributes(graph, ends[0], ends[1]), nb::str("condition")));
    if (condition == "either") return true;
    if (condition == "success") return !truthy(has_issues);
    if (condition == "failure") return truthy(has_issues);
    // Any other condition closes the edge without an error, so a new kind of condition has no
    // effect until it gets its own line above.
    return false;
}

// One test with issues marks the whole node as failed: [false, true, false] gives true. An empty
// list gives false, so a node without tests leaves by its "success" and "either" edges.
bool any_true(nb::handle flags) {
    for (nb::handle flag : flags)
        if (truthy(flag)) return true;
    return false;
}

// Pairs come out in the order of the out-edges. An edge that stays in the context yields one pair;
// one that switches yields a pair for each valid parent context, hence none when no lineage parent
// qualifies.
nb::object get_candidate_transitions(nb::handle graph, nb::handle node, nb::handle context, nb::handle issue_features,
                                     nb::handle node_issues_stack) {
    nb::object has_issues = nb::bool_(any_true(node_issues_stack));
    nb::list candidates;
    for (nb::handle edge : nb::list(graph.attr("out_edges")(node))) {
        std::vector<nb::object> ends = unpack(edge, 2);
        nb::object options = edge_attributes(graph, ends[0], ends[1]);
        nb::list contexts;
        if (!truthy(getitem(options, nb::str("switch_to_parent_context")))) {
            contexts.append(context);
        } else {
            // Without the edge's feature_filter option, None goes down and every lineage parent
            // qualifies. With it the issue features go down as a set, and an empty set still
            // counts as a filter, unlike None.
            nb::object filter = truthy(getitem(options, nb::str("feature_filter"))) ? nb::borrow(issue_features) : nb::none();
            // The entry point goes in as None so that the parent contexts inherit the one of the
            // current context.
            contexts = nb::list(get_valid_parent_contexts(context, filter, nb::none(),
                                                          getitem(options, nb::str("lineage_transition_option")),
                                                          getitem(options, nb::str("maintain_base_comparison_linkage"))));
        }
        bool follow = is_valid_transition(graph, nb::make_tuple(ends[0], ends[1]), has_issues);
        if (!follow) continue;
        // On an edge that does not switch, the pair carries the very context passed in. The runner
        // relies on that equality to tell a step within a context from a step up the lineage.
        for (nb::handle each : contexts) candidates.append(nb::make_tuple(nb::str(ends[1]), each));
    }
    return candidates;
}

// The context field that moves one step up the lineage for an option.
const char *moving_field(nb::handle option) {
    std::string name = member_text(option);
    // get_valid_parent_contexts uses the returned name twice, to read the attribute and as the key
    // of the copy's update, so it must match the context's field name exactly.
    if (name == "BASE") return "dataset";
    if (name == "COMPARISON") return "comparison_dataset";
    if (name == "COMPARISON_LABEL") return "comparison_dataset_labels";
    if (name == "BASE_LABEL") return "dataset_labels";
    // A new lineage option needs a field above, and linked_contexts must be looked at too, since
    // it checks the path for "BASE" and "COMPARISON" only.
    raise(nb::handle(PyExc_NotImplementedError), "Unknown data lineage transition specified.");
}

bool state_in(nb::handle state, nb::handle states) { return py_contains(states, state); }

// Keeps the parent contexts whose moved dataset stays on the lineage path
// between the base and the comparison dataset of the context.
nb::list linked_contexts(nb::handle context, nb::handle contexts, const std::string &option) {
    // Both datasets must be present here. get_valid_parent_contexts returns earlier when the
    // comparison dataset is None.
    nb::object base_state = context.attr("dataset").attr("state");
    nb::object comparison_state = context.attr("comparison_dataset").attr("state");
    // The path is taken from the context before the move, so all candidates are held against the
    // same two end points.
    nb::object path_states = base_state.attr("get_all_states_between")(comparison_state);
    nb::list kept;
    for (nb::handle candidate : contexts) {
        // Stays true for the two label options: moving a label dataset changes neither end of the
        // path.
        bool keep = true;
        if (option == "BASE") {
            nb::object state = candidate.attr("dataset").attr("state");
            // The equality test admits the comparison state itself, whether or not the path lists
            // it. With comparison A and path states [B], parents B and A are kept and X is
            // dropped.
            keep = state_in(state, path_states) || py_eq(state, comparison_state);
        } else if (option == "COMPARISON") {
            nb::object state = candidate.attr("comparison_dataset").attr("state");
            // The mirror case: the comparison dataset moves, so the base state is the end it may
            // reach.
            keep = state_in(state, path_states) || py_eq(state, base_state);
        }
        if (keep) kept.append(candidate);
    }
    return kept;
}

nb::object get_valid_parent_contexts(nb::handle context, nb::handle feature_filter, nb::handle entrypoint,
                                     nb::handle option, nb::handle keep_linkage) {
    nb::object chosen_entrypoint = entrypoint.is_none() ? context.attr("entrypoint") : nb::borrow(entrypoint);
    const char *field = moving_field(option);
    nb::object moving = context.attr(field);
    nb::list parents;
    // The chosen field can be empty, for example "BASE_LABEL" in a context without labels. The
    // result is then an empty list and the edge leads nowhere, instead of a lookup on None
    // failing.
    if (!moving.is_none()) {
        // The base features must be iterable, not None. An empty set switches the requirement off
        // in get_valid_parent_datastates; a filled one takes the place of the any-feature test
        // there.
        nb::object required = nb::set(nb::object(context.attr("base_features")));
        parents = nb::list(get_valid_parent_datastates(moving, feature_filter, required));
    }
    nb::list contexts;
    // A dataset with two qualifying parents gives two contexts, which differ in the moved field
    // and share the other datasets.
    for (nb::handle parent : parents) {
        nb::dict update;
        update[field] = parent;
        update["entrypoint"] = chosen_entrypoint;
        update["child_context"] = context;
        // model_copy without deep shares nested containers. The runner adds to parent_contexts in
        // place, so without a fresh set the new context and the one it came from would fill the
        // same set.
        update["parent_contexts"] = nb::set();
        contexts.append(kw_call(context.attr("model_copy"), {}, {{"update", update}}));
    }
    if (!truthy(keep_linkage) || context.attr("comparison_dataset").is_none()) return contexts;
    return linked_contexts(context, contexts, member_text(option));
}

// One feature is enough. An empty filter therefore holds for no parent.
bool holds_any(nb::handle state, nb::handle features) {
    for (nb::handle feature : features)
        if (truthy(state.attr("feature_present_in_datastate")(feature))) return true;
    return false;
}

bool holds_all(nb::handle state, nb::handle features) {
    nb::object present = nb::list(nb::object(state.attr("features")));
    for (nb::handle feature : features)
        if (!py_contains(present, feature)) return false;
    return true;
}

nb::object get_valid_parent_datastates(nb::handle dataset, nb::handle feature_filter, nb::handle required_base_features) {
    // None and an empty collection both mean that nothing is required.
    bool required = !required_base_features.is_none() && py_len(required_base_features) > 0;
    nb::object dataset_class = rca_plan::dataset_record_class.get();
    nb::list datasets;
    for (nb::handle parent : dataset.attr("state").attr("parent")) {
        // No filter keeps every parent, even when required features are given. With filter {a} and
        // nothing required, a parent holding a is kept. With filter {a} and required {b, c}, the
        // parent must hold b and c, and a is not asked for.
        bool keep = feature_filter.is_none() || (!required && holds_any(parent, feature_filter)) ||
                    (required && holds_all(parent, required_base_features));
        if (!keep) continue;
        nb::object column_filter = nb::none();
        // Narrows the new dataset to the filtered features its parent has: filter {c, a, x} and
        // parent features [a, b, c] give [a, c]. Sorting fixes an order that sets do not have.
        if (!feature_filter.is_none()) {
            nb::object kept = nb::set(feature_filter) & nb::set(nb::object(parent.attr("features")));
            column_filter = imp("builtins.sorted")(kept);
        }
        datasets.append(kw_call(dataset_class.attr("from_scanned_state"), {},
                                {{"astate", parent}, {"is_base", nb::bool_(false)}, {"column_filter", column_filter}}));
    }
    return datasets;
}

// Key "dataset" with subkey "features" sets parameters["dataset"] and
// metadata["parameters"]["dataset"]["features"]. Both are written into the configuration passed
// in, so callers that must keep theirs pass a copy.
void update_parameter_and_metadata(nb::handle config, nb::handle key, nb::handle subkey, nb::handle parameter_value,
                                   nb::handle metadata_value) {
    nb::object test_parameters = config.attr("parameters");
    test_parameters[key] = parameter_value;
    nb::object metadata = config.attr("metadata");
    // Missing levels are created and existing ones kept, so entries under other keys and subkeys
    // survive.
    if (!py_contains(metadata, nb::str("parameters"))) metadata["parameters"] = nb::dict();
    nb::object parameters = getitem(metadata, nb::str("parameters"));
    if (!py_contains(parameters, key)) parameters[key] = nb::dict();
    getitem(parameters, key)[subkey] = metadata_value;
}

void bind_dataset(nb::handle config, const char *key, nb::handle dataset) {
    update_parameter_and_metadata(config, nb::str(key), nb::str("features"), dataset.attr("state").attr("object_id"),
                                  dataset.attr("columns"));
}

nb::object update_config_with_context(nb::handle test_config, nb::handle context) {
    // The copy must be deep: the steps below write into the nested parameters and metadata, and a
    // shallow copy would carry one context's datasets back into the caller's configuration.
    nb::object copy = kw_call(test_config.attr("model_copy"), {}, {{"deep", nb::bool_(true)}});
    nb::object parameters = copy.attr("parameters");
    nb::object model = context.attr("model");
    // Without a model in the context, a "model" parameter the test already has stays as it is.
    if (!model.is_none()) parameters["model"] = model.attr("state").attr("object_id");
    nb::object base_features = context.attr("base_features");
    // Base features replace the parameter only in a test that already has "features", and only
    // when the context names some. Otherwise the test keeps its own setting.
    if (py_contains(parameters, nb::str("features")) && py_len(base_features) > 0) parameters["features"] = base_features;
    bind_dataset(copy, "dataset", context.attr("dataset"));
    if (!context.attr("dataset_labels").is_none()) bind_dataset(copy, "dataset_label", context.attr("dataset_labels"));
    // Comparison labels are looked at only together with a comparison dataset, so labels on their
    // own are left unbound.
    if (!context.attr("comparison_dataset").is_none()) {
        bind_dataset(copy, "comparison_dataset", context.attr("comparison_dataset"));
        if (!context.attr("comparison_dataset_labels").is_none())
            bind_dataset(copy, "comparison_dataset_label", context.attr("comparison_dataset_labels"));
    }
    return copy;
}

void def_transitions(nb::module_ &m) {
    m.attr("is_valid_transition") = fn(
        m, "is_valid_transition",
        Sig().kw("agraph").ann(nb::str("nx.DiGraph")).kw("anedge").ann(nb::str("tuple[str, str]")).kw("current_node_has_issues")
            .ann(nb::str("bool")).returns("bool"), &is_valid_transition,
        {"", "", "Whether the edge may be followed after its source node's outcome."});
    m.attr("get_candidate_transitions") = fn(
        m, "get_candidate_transitions",
        Sig().a("rca_graph").a("node").at("context", "ZorqTestContext").a("issue_features").a("node_issues_stack")
            .returns(nb::str("list[tuple[str, ZorqTestContext]]")), &get_candidate_transitions,
        {"", "", "The next (node, context) pairs from a node, given its tests' outcome."});
}

void def_contexts(nb::module_ &m) {
    // With the defaults alone, a call moves the base dataset up to each of its lineage parents,
    // without a feature filter or a path check.
    m.attr("get_valid_parent_contexts") = fn(
        m, "get_valid_parent_contexts",
        Sig().kw("rcacontext").kw("feature_filter", nb::none()).kw("entrypoint", nb::none())
            .kw("data_lineage_transition_options", rca_plan::lineage_transition_enum.get().attr("BASE"))
            .kw("maintain_base_comparison_linkage", nb::bool_(false)).returns(nb::str("list[ZorqTestContext]")),
        &get_valid_parent_contexts,
        {"", "", "The contexts in which one dataset of the context is replaced by one of its lineage parents."});
    m.attr("get_valid_parent_datastates") = fn(
        m, "get_valid_parent_datastates",
        Sig().at("dataset", "ZorqDataset").a("feature_filter", nb::none()).a("required_base_features", nb::none())
            .returns(nb::str("list[ZorqDataset]")), &get_valid_parent_datastates,
        {"", "", "The lineage parents of a dataset that carry the features asked for."});
}

void def_binding(nb::module_ &m) {
    m.attr("update_config_with_context") = fn(
        m, "update_config_with_context", Sig().at("test_config", "EntityTest").at("current_context", "ZorqTestContext").returns("EntityTest"),
        &update_config_with_context,
        {"", "", "A copy of the test configuration bound to the context's datasets, labels and model."});
    m.attr("update_parameter_and_metadata") = fn(
        m, "update_parameter_and_metadata",
        Sig().at("test_config", "EntityTest").a("akey").a("asubkey").a("parameter_value").a("metadata_value").returns(nb::none()),
        &update_parameter_and_metadata,
        {"", "", "Set one parameter and the matching metadata entry of a test configuration in place."});
}

}  // namespace

namespace zq::rca_steps {

nb::object update_config_with_context(nb::handle test_config, nb::handle current_context) {
    // The leading :: picks the function of the unnamed namespace above. Without it the name would
    // resolve to this wrapper, which would call itself without end.
    return ::update_config_with_context(test_config, current_context);
}
nb::object get_candidate_transitions(nb::handle rca_graph, nb::handle node, nb::handle context, nb::handle issue_features,
                                     nb::handle node_issues_stack) {
    return ::get_candidate_transitions(rca_graph, node, context, issue_features, node_issues_stack);
}

}  // namespace zq::rca_steps

ZQ_MODULE(init_engine_implementations_rca_rca_runner_helpers, "zorq_quorvel.engine.implementations.rca.rca_runner_helpers") {
    m.attr("ZorqDataset") = rca_plan::dataset_record_class.get();
    m.attr("ZorqTestContext") = rca_plan::test_context_class.get();
    m.attr("LineageTransitionOption") = rca_plan::lineage_transition_enum.get();
    def_transitions(m);
    def_contexts(m);
    def_binding(m);
}
