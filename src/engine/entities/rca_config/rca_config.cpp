// Module zorq_quorvel.engine.entities.rca_config.rca_config: the test
// contexts (captured datasets and model on which a test runs) and the
// root-cause plan with its validated graph.
//
// Object identities held by test parameters are only ever looked up in the
// scan result; nothing here turns them into objects any other way.
#include "engine/entities/rca_config/rca_config.h"
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/entities/test_config/entity_test.h"
#include "engine/utils/semver_pydantic.h"
#include "host/context_manager.h"
#include "host/pydantic_models.h"

using namespace zq;
using namespace zq::pyd;

namespace {

// The end of a plan. validate_graph_edges links nodes without an outgoing edge to it, so the label
// is reserved: it is refused as the source of a given edge and as the label of a test node.
const char *kTerminal = "T";

// Makes a new list even when given a list, so a caller can keep or hand on the result without
// tying it to the source.
nb::object list_of_items(nb::handle value) { return checked(PySequence_List(value.ptr())); }
// A DiGraph holds one edge per ordered pair. If ("a", "b") is given twice, the attributes of the
// later edge are laid over those of the earlier one.
nb::object new_digraph(nb::handle edges) { return imp("networkx.DiGraph")(edges); }

// ------------------------------------------------------------------ contexts

nb::object dataset_from_state(nb::handle cls, nb::handle state, nb::handle is_base, nb::handle column_filter) {
    nb::object features = state.attr("features");
    // A state known under several names gets them all in one string: the names "train" and "df"
    // give "train,df".
    nb::object name = nb::str(",").attr("join")(state.attr("names"));
    nb::object columns;
    if (column_filter.is_none()) {
        columns = list_of_items(features);
    } else {
        // The filter keeps only columns the state really has, and the set loses their order, so
        // the result is sorted to be stable. Features z, a, b with the filter b, z, q give b, z;
        // the unknown q is dropped without an error. Without a filter the state's own order is
        // kept.
        nb::object kept = nb::set(features) & nb::set(column_filter);
        columns = imp("builtins.sorted")(kept);
    }
    // An is_base of None counts as false. Both arms of the choice are made nb::object because the
    // conditional operator needs one common type.
    return kw_call(cls, {},
                   {{"name", name}, {"state", state}, {"object_id", state.attr("object_id")}, {"uri", nb::none()},
                    {"base", is_base.is_none() ? nb::object(nb::bool_(false)) : nb::borrow(is_base)},
                    {"columns", columns}});
}

// Takes the first name by iterating instead of indexing, so the names may be any iterable, and an
// empty one leaves "AnonymousModel".
nb::object model_from_state(nb::handle cls, nb::handle state) {
    nb::object name = nb::str("AnonymousModel");
    for (nb::handle first : state.attr("names")) {
        name = nb::borrow(first);
        break;
    }
    return kw_call(cls, {},
                   {{"name", name}, {"state", state}, {"object_id", state.attr("object_id")}, {"uri", nb::none()},
                    {"trained", nb::bool_(false)}});
}

nb::object plain_dataset(nb::handle state) {
    return dataset_from_state(rca_plan::dataset_record_class.get(), state, nb::none(), nb::none());
}

// None is tested first, then the state's own truth value, so an empty or otherwise falsy state
// counts as absent too.
bool present(nb::handle state) { return !state.is_none() && truthy(state); }

// Turns one scanned model into test contexts. Training data and training labels are both required,
// or the list stays empty. With validation data there is one context per validation set and its
// labels; without it, a single context holds the training data alone.
nb::object model_test_contexts(nb::handle cls, nb::handle state) {
    nb::object model = model_from_state(cls, state);
    nb::object context_class = rca_plan::test_context_class.get();
    nb::object validation = state.attr("validation_dataset");
    nb::object training = state.attr("training_dataset"), labels = state.attr("training_labels");
    nb::list contexts;
    if (!present(training) || !present(labels)) return contexts;
    if (truthy(validation)) {
        nb::list validation_list = nb::list(validation);
        nb::list label_list = nb::list(nb::object(state.attr("validation_labels")));
        // Sets and labels are paired by position and the surplus is dropped: three validation sets
        // with two label sets give two contexts. With no labels at all the loop does not run and
        // the list is returned empty; there is no fall back to the training-only context.
        size_t pairs = std::min(validation_list.size(), label_list.size());
        for (size_t index = 0; index < pairs; ++index)
            contexts.append(kw_call(context_class, {},
                                    {{"dataset", plain_dataset(training)},
                                     {"dataset_labels", plain_dataset(labels)},
                                     {"comparison_dataset", plain_dataset(validation_list[index])},
                                     {"comparison_dataset_labels", plain_dataset(label_list[index])},
                                     {"model", model}}));
        return contexts;
    }
    contexts.append(kw_call(context_class, {},
                            {{"dataset", plain_dataset(training)}, {"dataset_labels", plain_dataset(labels)},
                             {"model", model}}));
    return contexts;
}

// None comes back both for a missing id and for an id the scan does not know, so callers cannot
// tell the two apart. Only None skips the lookup; an id of 0 is still searched for.
nb::object get_datastate(nb::handle object_id, nb::handle scan_results) {
    if (object_id.is_none()) return nb::none();
    nb::object state = scan_results.attr("get_dataframe_state_by_object_id")(object_id);
    if (state.is_none()) return nb::none();
    return plain_dataset(state);
}

nb::object parameter(nb::handle parameters, const char *key) { return parameters.attr("get")(key); }

// Resolves the object ids in a test's parameters against the scan result and builds the context
// from the states found. The parameter keys use the singular "dataset_label" while the record's
// fields are "dataset_labels", so the two spellings must not be merged.
nb::object context_from_test(nb::handle test_config, nb::handle scan_results) {
    nb::object parameters = test_config.attr("parameters");
    nb::object model_id = parameter(parameters, "model");
    nb::object model_state = nb::none();
    if (truthy(model_id)) model_state = scan_results.attr("get_model_state_by_object_id")(model_id);
    auto datastate = [&](const char *key) { return get_datastate(parameter(parameters, key), scan_results); };
    nb::object dataset = datastate("dataset");
    nb::object dataset_labels = datastate("dataset_label");
    nb::object comparison = datastate("comparison_dataset");
    nb::object comparison_labels = datastate("comparison_dataset_label");
    nb::object model = model_state.is_none() ? nb::none()
                                             : model_from_state(rca_plan::model_record_class.get(), model_state);
    // The dataset field does not admit None, so a test whose dataset id is missing or unknown
    // fails here with a validation error. The other four fields may be None.
    nb::object context = kw_call(rca_plan::test_context_class.get(), {},
                                 {{"dataset", dataset}, {"dataset_labels", dataset_labels},
                                  {"comparison_dataset", comparison}, {"comparison_dataset_labels", comparison_labels},
                                  {"model", model}});
    // Stays empty unless the test asks for dataset features. When it does, an explicit "features"
    // parameter wins over the features of the scanned state.
    nb::object base_features = nb::list();
    if (truthy(test_config.attr("requires_dataset_features"))) {
        // Read back from the context and not taken from the local variable, so the columns are set
        // on the very record that the context holds.
        nb::object chosen = context.attr("dataset");
        if (py_contains(parameters, nb::str("features")))
            base_features = list_of_items(getitem(parameters, nb::str("features")));
        else
            base_features = list_of_items(chosen.attr("state").attr("features"));
        chosen.attr("columns") = base_features;
        nb::object compared = context.attr("comparison_dataset");
        // The comparison dataset gets the base dataset's columns, not its own, so that a test
        // reads the same columns on both sides.
        if (!compared.is_none()) compared.attr("columns") = base_features;
    }
    context.attr("base_features") = base_features;
    return context;
}

std::string name_or_none(nb::handle record) { return record.is_none() ? "None" : str(record.attr("name")); }

// The datasets and the model appear by name, the label datasets as their whole printed record. The
// base dataset's name is read without a check for None because that field is required to hold a
// record.
std::string context_text(nb::handle self) {
    return "Base Dataset = " + str(self.attr("dataset").attr("name")) +
           ", Base Label Dataset = " + str(self.attr("dataset_labels")) +
           "Comparison Dataset = " + name_or_none(self.attr("comparison_dataset")) +
           ", Comparison Label Dataset = " + str(self.attr("comparison_dataset_labels")) +
           "Model = " + name_or_none(self.attr("model"));
}

// The sum is made of Python integers, so it cannot overflow here; Python reduces it to the width
// of a hash. Object id 7 gives 8 for a base dataset and 7 for another. The columns are left out,
// so context_from_test may replace them without changing the hash.
nb::object dataset_hash(nb::handle self) {
    return nb::int_(nb::hash(self.attr("object_id"))) + nb::int_(nb::hash(self.attr("base")));
}

// Only the data fields count. The links between contexts stay out: parent_contexts is a set, which
// has no hash, and following links could lead back to the same context. A sum ignores order, so
// swapping dataset and comparison gives an equal hash and equality has to tell them apart.
nb::object context_hash(nb::handle self) {
    nb::object total = nb::int_(0);
    for (const char *field : {"dataset", "dataset_labels", "comparison_dataset", "comparison_dataset_labels", "model"})
        total = total + nb::int_(nb::hash(self.attr(field)));
    return total;
}

// ------------------------------------------------------------------ graph rules

// Runs a validation step; a TypeError, KeyError, IndexError or graph error
// of malformed input becomes a ValueError, which pydantic reports under the
// field.
template <class Step>
nb::object as_validation(Step &&step) {
    try {
        return step();
    } catch (nb::python_error &error) {
        // Pydantic gathers a ValueError into its validation report, but a TypeError or KeyError
        // would escape from the model's constructor. A graph given as the number 5, for example,
        // fails on iteration with TypeError and is reported as a ValueError with the same text.
        // Other errors, the rules' own ValueErrors among them, pass on unchanged.
        if (error.matches(PyExc_TypeError) || error.matches(PyExc_KeyError) || error.matches(PyExc_IndexError) ||
            error.matches(imp("networkx.NetworkXException")))
            raise_value_error(str(error.value()));
        throw;
    }
}

// Guards the reads of members 0 and 1 that follow in both callers. ("a",) is refused with a
// message naming the edge, where the read would give a bare index error. Longer edges pass.
void check_edge_sizes(nb::handle edges) {
    for (nb::handle edge : edges)
        if (py_len(edge) < 2)
            raise_value_error("Invalid edge " + str(edge) + ". A valid edge must be a tuple with at least 2 members.");
}

// Brings an edge to the three-member form that the graph field requires. Members past the third
// are not read.
nb::object process_edge(nb::handle edge) {
    nb::object options_class = rca_plan::transition_options_class.get();
    nb::object source = getitem(edge, 0), target = getitem(edge, 1);
    // Two members mean default options, so ("a", "b") is followed under the condition "either" and
    // without a context switch.
    if (py_len(edge) == 2) return nb::make_tuple(source, target, options_class());
    nb::object third = getitem(edge, 2);
    if (PyBool_Check(third.ptr())) {
        // The flag reads as "on failure": ("a", "b", True) is taken when the tests of a fail,
        // ("a", "b", False) when they succeed.
        nb::object condition = rca_plan::transition_condition_enum.get().attr(truthy(third) ? "failure" : "success");
        return nb::make_tuple(source, target, kw_call(options_class, {}, {{"condition", condition}}));
    }
    // An explicit None is kept and not replaced by defaults. The self-loop rule then reads it as
    // no options, while rca_networkx_graph fills in the defaults.
    if (third.is_none() || zq::isinstance(third, options_class)) return nb::make_tuple(source, target, third);
    // What remains, such as a mapping of option names, goes through validation against the options
    // class, so a wrong option fails here and not when the plan runs.
    return nb::make_tuple(source, target, pyd::validated(options_class, third));
}

nb::object validate_graph_no_cycles(nb::handle value) {
    return as_validation([&]() -> nb::object {
        check_edge_sizes(value);
        // Only the two labels go into the graph. networkx takes a third member for an attribute
        // mapping, and at this stage it may still be a flag, None or an options record.
        nb::list pairs;
        for (nb::handle edge : value) pairs.append(nb::make_tuple(getitem(edge, 0), getitem(edge, 1)));
        // A self loop shows up as a cycle of one node and is let through, since
        // validate_graph_invalid_self_cycles decides on it. The edges a to b and b to a form a
        // cycle of two and are refused.
        for (nb::handle cycle : imp("networkx.simple_cycles")(new_digraph(pairs)))
            if (py_len(cycle) >= 2)
                raise_value_error("Found one cycle for the nodes \"" + str(list_of_items(cycle)) +
                                  "\". The RCA graph cannot contain cycles.");
        // The input is returned as it came, not the stripped pairs, or the options of the edges
        // would be lost.
        return nb::borrow(value);
    });
}

// Normalises the edges and closes the graph. [("a", "b")] becomes a to b with default options plus
// ("b", "T", None), because b is a target but no source. It checks the edge sizes itself, so it
// does not depend on another rule having run first.
nb::object validate_graph_edges(nb::handle value) {
    return as_validation([&]() -> nb::object {
        check_edge_sizes(value);
        nb::list edges;
        for (nb::handle edge : value) edges.append(process_edge(edge));
        nb::set labels, sources;
        nb::str terminal(kTerminal);
        for (nb::handle edge : edges) {
            // Tested on the given edges only, before the closing edges are added. T may be a
            // target, but nothing may lead out of it.
            if (py_eq(getitem(edge, 0), terminal))
                raise_value_error("The terminal node \"T\" canot be used as a non-terminal node.");
            labels.add(getitem(edge, 0));
            labels.add(getitem(edge, 1));
            sources.add(getitem(edge, 0));
        }
        // T itself is skipped, or a graph that names it as a target would gain an edge from T to
        // T. After this loop each label other than T is a source, and the later checks of the
        // sources rely on that.
        for (nb::handle label : labels)
            if (!py_contains(sources, label) && !py_eq(label, terminal))
                edges.append(nb::make_tuple(label, terminal, nb::none()));
        return edges;
    });
}

nb::object validate_graph_not_empty(nb::handle value) {
    return as_validation([&]() -> nb::object {
        if (py_len(value) == 0) raise_value_error("Empty DAG for RCA graph.");
        return nb::borrow(value);
    });
}

// (source, target, options mapping) triples; `default_options` stands for
// edges without options when given, else they carry an empty mapping.
nb::object attributed_edges(nb::handle graph, bool default_options) {
    nb::list triples;
    for (nb::handle edge : graph) {
        nb::object options = getitem(edge, 2);
        nb::object attributes;
        if (!options.is_none())
            attributes = options.attr("model_dump")();
        else if (default_options)
            attributes = rca_plan::transition_options_class.get()().attr("model_dump")();
        else
            attributes = nb::dict();
        triples.append(nb::make_tuple(getitem(edge, 0), getitem(edge, 1), attributes));
    }
    return triples;
}

// Needs edges whose third member is an options record or None, as model_dump is called on it, and
// therefore runs after the field's own validation. ("a", "a") carries default options and is
// refused; with switch_to_parent_context set to true the loop is accepted, since each round then
// moves to another context.
nb::object validate_graph_invalid_self_cycles(nb::handle value) {
    nb::object graph = new_digraph(attributed_edges(value, false));
    for (nb::handle edge : imp("networkx.selfloop_edges")(graph)) {
        nb::object attributes = getitem(graph.attr("edges"), edge);
        // Edges without options carry an empty mapping here, so the lookup needs its default of
        // false.
        if (!truthy(attributes.attr("get")("switch_to_parent_context", false)))
            raise_value_error("Self loops with no context switch " + zq::repr(checked(PySequence_Tuple(edge.ptr()))) +
                              " are not allowed.");
    }
    return nb::borrow(value);
}

// Repeats a source once per outgoing edge; the callers only test membership and emptiness or walk
// the list.
nb::object edge_sources(nb::handle graph) {
    nb::list sources;
    for (nb::handle edge : graph) sources.append(getitem(edge, 0));
    return sources;
}

// Accepts any node as the entry point, leaves included: for [("a", "b")] the entry "b" is found
// because validate_graph_edges added its edge to T. An unknown label is refused, and so is "T".
nb::object check_entry_point_exists(nb::handle self) {
    nb::object sources = edge_sources(self.attr("graph"));
    if (py_len(sources) == 0) raise_value_error("Empty DAG for RCA graph.");
    nb::object entry = self.attr("default_entrypoint");
    if (!py_contains(sources, entry))
        raise_value_error("Unknown default entry point \"" + str(entry) + "\" for RCA graph.");
    return nb::borrow(self);
}

// Ties the two halves of the plan together, which neither can check alone: the nodes that have
// tests and the nodes the graph names. It returns self, as pydantic expects from a validator in
// "after" mode.
nb::object check_rca_config(nb::handle self) {
    nb::object nodes = self.attr("tests").attr("nodes");
    for (auto item : nb::borrow<nb::dict>(nodes)) {
        std::string label = str(item.first);
        if (label == kTerminal)
            raise_value_error("The label \"T\" is reserved and cannot be used as a test node label.");
        if (py_len(item.second) == 0) raise_value_error("The label \"" + label + "\" has no tests associated with it.");
        for (nb::handle test : item.second)
            if (py_len(test.attr("strip")()) == 0)
                raise_value_error("Empty string test found for node \"" + label + "\"");
    }
    nb::object graph = self.attr("rca").attr("graph");
    // Checking sources is enough to cover targets, since leaves became sources through their edge
    // to T. The reverse is not demanded: a node that has tests but stands in no edge is accepted.
    for (nb::handle source : edge_sources(graph))
        if (!py_contains(nodes, source) && str(source) != kTerminal)
            raise_value_error("Unable to find node \"" + str(source) + "\" in test nodes.");
    if (py_len(graph) == 0) raise_value_error("Empty DAG for RCA graph.");
    return nb::borrow(self);
}

// Replaces configured test parameters by values known only at run time, in place on this plan. An
// override maps a node, a test and a parameter to a key of test_parameters: {"n": {"t": {"limit":
// "max_rows"}}} with {"max_rows": 5} sets config["n"]["t"]["limit"] to 5.
void apply_test_overrides(nb::handle self, nb::handle test_parameters) {
    nb::object tests = self.attr("tests");
    nb::object overrides = tests.attr("config_overrides");
    if (overrides.is_none()) return;
    nb::object config = tests.attr("config");
    for (auto label_item : nb::borrow<nb::dict>(overrides)) {
        // Overrides for a node or a test without configuration are skipped silently; no entry is
        // created for them.
        if (!py_contains(config, label_item.first)) continue;
        nb::object label_config = getitem(config, label_item.first);
        for (auto test_item : nb::borrow<nb::dict>(label_item.second)) {
            if (!py_contains(label_config, test_item.first)) continue;
            // The nested mapping is fetched, not copied, so the assignment below lands in the
            // plan's own configuration.
            nb::object test_config = getitem(label_config, test_item.first);
            // A key that the caller did not supply leaves the configured value as it was. The
            // value is deep-copied, so later changes to the caller's object do not reach the plan.
            for (auto pair : nb::borrow<nb::dict>(test_item.second))
                if (py_contains(test_parameters, pair.second))
                    test_config[pair.first] = imp("copy.deepcopy")(getitem(test_parameters, pair.second));
        }
    }
}

// Builds a new graph at each access, so changing the result leaves the plan alone. Edges with None
// as options get the full set of defaults here, so a reader finds the same attributes on every
// edge, the added ones to T included.
nb::object rca_networkx_graph(nb::handle self) {
    return new_digraph(attributed_edges(self.attr("rca").attr("graph"), true));
}

// ------------------------------------------------------------------ records

nb::object validator(const char *field, const char *mode, nb::object method) {
    nb::object decorate = kw_call(imp("pydantic.field_validator"), {nb::str(field)}, {{"mode", nb::str(mode)}});
    return decorate(imp("builtins.classmethod")(method));
}

nb::object after_model_validator(nb::object method) {
    return kw_call(imp("pydantic.model_validator"), {}, {{"mode", nb::str("after")}})(method);
}

void def_dataset(nb::module_ &m) {
    ClassNs ns(m, "ZorqDataset");
    ns.classmethod("from_scanned_state",
                   Sig().cls().a("astate").ann(nb::str("AbstractDataState"))
                       .kwt("is_base", "bool | None", nb::none()).kwt("column_filter", "list[str] | None", nb::none())
                       .returns(nb::str("ZorqDataset")), &dataset_from_state);
    nb::object optional_text = optional_of(imp("builtins.str"));
    nb::object model = create_model(
        m, "ZorqDataset",
        {{"name", imp("builtins.str"), nb::object()},
         {"object_id", optional_of(imp("builtins.int")), field_info({{"default", nb::none()}})},
         {"state", m.attr("AbstractDataState"), field_info({{"repr", nb::bool_(false)}})},
         {"uri", optional_text, field_info({{"default", nb::none()}})},
         {"base", imp("builtins.bool"), nb::object()},
         {"config", imp("builtins.dict"), field_info({{"default", nb::dict()}})},
         {"columns", list_of(imp("builtins.str")), field_info({{"default_factory", imp("builtins.list")}})}},
        ns.ns, "Class to represent a dataset within an RCA config.");
    // Pydantic models define equality and so have no hash of their own. One is set on the finished
    // class because contexts hash their datasets.
    nb::setattr(model, "__hash__", fn(m, "__hash__", Sig().self().returns("int"),
                                      &dataset_hash, {"", "ZorqDataset.__hash__", ""}));
    rca_plan::dataset_record_class.define(m, model);
}

void def_model(nb::module_ &m) {
    ClassNs ns(m, "ZorqModel");
    ns.classmethod("from_scanned_state", Sig().cls().a("astate").ann(nb::str("ModelState")).returns(nb::str("ZorqModel")),
                   &model_from_state);
    ns.classmethod("get_test_contexts",
                   Sig().cls().a("astate").ann(nb::str("ModelState")).returns(nb::str("list[ZorqTestContext]")),
                   &model_test_contexts);
    nb::object model = create_model(
        m, "ZorqModel",
        {{"name", imp("builtins.str"), nb::object()},
         {"state", m.attr("ModelState"), field_info({{"repr", nb::bool_(false)}})},
         {"object_id", optional_of(imp("builtins.int")), field_info({{"default", nb::none()}})},
         {"uri", optional_of(imp("builtins.str")), field_info({{"default", nb::none()}})},
         {"trained", imp("builtins.bool"), nb::object()}},
        ns.ns, "Class to represent a model within an RCA config.");
    nb::setattr(model, "__hash__", fn(m, "__hash__", Sig().self().returns("int"),
                                      [](nb::handle self) { return self.attr("object_id"); },
                                      {"", "ZorqModel.__hash__", ""}));
    rca_plan::model_record_class.define(m, model);
}

void def_context(nb::module_ &m) {
    ClassNs ns(m, "ZorqTestContext");
    ns.staticmethod("from_test",
                    Sig().a("test_config").ann(nb::str("EntityTest")).a("scan_results")
                        .ann(nb::str("AbstractCodeScannerResult")).returns(nb::str("ZorqTestContext")),
                    &context_from_test);
    ns.method("__str__", Sig().self().returns("str"), &context_text);
    nb::object dataset = m.attr("ZorqDataset");
    nb::object optional_dataset = optional_of(dataset);
    nb::object model = create_model(
        m, "ZorqTestContext",
        {{"dataset", dataset, nb::object()},
         {"dataset_labels", optional_dataset, nb::none()},
         {"comparison_dataset", optional_dataset, nb::none()},
         {"comparison_dataset_labels", optional_dataset, nb::none()},
         {"model", optional_of(m.attr("ZorqModel")), nb::none()},
         {"entrypoint", optional_of(imp("builtins.str")), field_info({{"default", nb::none()}})},
         {"parent_contexts", nb::str("set[ZorqTestContext]"), field_info({{"default_factory", imp("builtins.set")}})},
         {"child_context", nb::str("Optional[ZorqTestContext]"), field_info({{"default", nb::none()}})},
         {"base_features", list_of(imp("builtins.str")), field_info({{"default_factory", imp("builtins.list")}})}},
        ns.ns,
        "Holds the dataset and optional label dataset, optional comparison dataset, optional comparison label\n"
        "dataset and optional model on which the root-cause analysis runs, plus an optional entry point,\n"
        "parent contexts and an optional child context.");
    // The rebuild evaluates the textual annotations with these names, so a name used in them,
    // Optional as well, must be listed here.
    nb::dict names;
    names["ZorqTestContext"] = model;
    names["Optional"] = imp("typing.Optional");
    kw_call(model.attr("model_rebuild"), {}, {{"force", nb::bool_(true)}, {"_types_namespace", names}});
    // Required by parent_contexts: a set can hold contexts only if they can be hashed.
    nb::setattr(model, "__hash__", fn(m, "__hash__", Sig().self().returns("int"), &context_hash,
                                      {"", "ZorqTestContext.__hash__", ""}));
    rca_plan::test_context_class.define(m, model);
}

void def_plan_parts(nb::module_ &m) {
    rca_plan::transition_condition_enum.define(
        m, make_text_enum(m, "TransitionCondition", {{"success", "success"}, {"failure", "failure"}, {"either", "either"}}));
    rca_plan::lineage_transition_enum.define(m, make_text_enum(m, "LineageTransitionOption",
                                                       {{"COMPARISON", "COMPARISON"}, {"BASE", "BASE"},
                                                        {"COMPARISON_LABEL", "COMPARISON_LABEL"},
                                                        {"BASE_LABEL", "BASE_LABEL"}}));
    nb::object flag = imp("builtins.bool");
    // The enums come first because their classes and members are read from the module here, as
    // field types and defaults.
    rca_plan::transition_options_class.define(m, create_model(
        m, "ZorqRCATransitionOptions",
        {{"condition", m.attr("TransitionCondition"), m.attr("TransitionCondition").attr("either")},
         {"switch_to_parent_context", flag, nb::bool_(false)},
         {"lineage_transition_option", m.attr("LineageTransitionOption"), m.attr("LineageTransitionOption").attr("BASE")},
         {"maintain_base_comparison_linkage", flag, nb::bool_(false)},
         {"feature_filter", flag, nb::bool_(false)}},
        nb::handle()));
    nb::object text = imp("builtins.str");
    nb::object any = imp("typing.Any");
    // Both mappings go from node to test to parameter. In config the innermost value is the
    // parameter's value; in config_overrides it is text, the key under which apply_test_overrides
    // looks up the value.
    m.attr("ZorqTests") = create_model(
        m, "ZorqTests",
        {{"nodes", dict_of(text, list_of(text)), nb::object()},
         {"config", dict_of(text, dict_of(text, dict_of(text, any))), nb::object()},
         {"config_overrides", optional_of(dict_of(text, dict_of(text, dict_of(text, text)))),
          field_info({{"default", nb::none()}})}},
        nb::handle(), "Class to represent the tests and their config to be run at each node of the RCA.");
}

void def_graph(nb::module_ &m) {
    ClassNs ns(m, "ZorqRCA");
    auto graph_rule = [&](const char *name, const char *mode, nb::object (*rule)(nb::handle)) {
        // The rule is captured by copy, since validation calls it long after def_graph has
        // returned. The wrapper drops the class argument, which the rules do not need.
        ns.ns[name] = validator("graph", mode, ns.function(name, Sig().cls().a("v"),
                                                           [rule](nb::handle, nb::handle value) { return rule(value); }));
    };
    graph_rule("validate_graph_not_empty", "before", validate_graph_not_empty);
    graph_rule("validate_graph_edges", "before", validate_graph_edges);
    graph_rule("validate_graph_no_cycles", "before", validate_graph_no_cycles);
    // The only field rule in "after" mode: it reads option records, which the raw input need not
    // contain yet.
    graph_rule("validate_graph_invalid_self_cycles", "after", validate_graph_invalid_self_cycles);
    ns.ns["check_entry_point_exists"] = after_model_validator(ns.function(
        "check_entry_point_exists", Sig().self(), &check_entry_point_exists));
    nb::object text = imp("builtins.str");
    // The tuple has exactly three members, so an edge given with two passes only because
    // validate_graph_edges has expanded it beforehand.
    nb::object edge = getitem(imp("builtins.tuple"),
                              nb::make_tuple(text, text, optional_of(m.attr("ZorqRCATransitionOptions"))));
    m.attr("ZorqRCA") = create_model(m, "ZorqRCA", {{"graph", list_of(edge), nb::object()},
                                                    {"default_entrypoint", text, nb::object()}},
                                     ns.ns, "Class representing the DAG indicating how the RCA is to be run.");
}

void def_plan(nb::module_ &m) {
    ClassNs ns(m, "RCAConfig");
    ns.ns["_check_rca_config"] = after_model_validator(
        ns.function("_check_rca_config", Sig().self(), &check_rca_config));
    ns.method("apply_test_overrides",
              Sig().self().a("test_parameters").ann(nb::str("dict[str, Any]")).returns(nb::none()),
              &apply_test_overrides);
    ns.property("rca_networkx_graph", &rca_networkx_graph);
    // The validators must be in the namespace by this point, because pydantic collects them while
    // the class is created.
    nb::object plan = create_model(m, "RCAConfig",
                                   {{"tests", m.attr("ZorqTests"), nb::object()}, {"rca", m.attr("ZorqRCA"), nb::object()}},
                                   ns.ns, "Implementation agnostic class representing the RCA.");
    rca_plan::rca_config_class.define(m, plan);
    // Comes after RCAConfig, which it reads from the module as the type of a field.
    rca_plan::recommender_config_class.define(m, create_model(
        m, "RCARecommenderConfig",
        {{"test_name", imp("builtins.str"), nb::object()},
         {"test_version", m.attr("ZorqSemanticVersion"), nb::object()},
         {"rca_config", m.attr("RCAConfig"), nb::object()}},
        nb::handle(), "The RCA recommender configuration."));
}

void def_imports(nb::module_ &m) {
    // networkx announces a duplicate test backend on import; that warning is
    // silenced for the time of the import only.
    m.attr("nx") = with_block(imp("warnings.catch_warnings")(), [](nb::handle) {
        // The text is matched against the start of the warning. Leaving the block restores the
        // earlier filters, so other warnings of the process are untouched.
        kw_call(imp("warnings.filterwarnings"), {nb::str("ignore")},
                {{"message", nb::str("networkx backend defined more than once: nx-loopback")}});
        return nb::object(imp("networkx"));
    });
    m.attr("AbstractDataState") = scanner_states::abstract_data_state_class.get();
    m.attr("ModelState") = scanner_states::model_state_class.get();
    m.attr("EntityTest") = test_config::entity_test_class.get();
    m.attr("ZorqSemanticVersion") = semver::semantic_version_type.get();
    // check_edge_sizes has the same limit as a literal, so the two numbers must change together.
    m.attr("MIN_EDGE_COMPONENTS") = 2;
}

void def_functions(nb::module_ &m) {
    m.attr("get_datastate") = fn(
        m, "get_datastate",
        Sig().a("object_id").ann(nb::str("object | None")).a("scan_results").ann(nb::str("AbstractCodeScannerResult"))
            .returns(nb::str("ZorqDataset | None")), &get_datastate);
    // Called directly from Python, process_edge runs without the size check and the error
    // conversion of the graph rules, so a one-member tuple ends in an IndexError.
    m.attr("process_edge") = fn(
        m, "process_edge",
        Sig().a("anedge").ann(nb::str("tuple[str, str] | tuple[str, str, bool | None] | tuple[str, str, object]"))
            .returns(nb::str("tuple[str, str, ZorqRCATransitionOptions | None]")), &process_edge);
}

}  // namespace

// Lets other C++ code build a context without going through the Python class; it is the same
// function that ZorqTestContext.from_test is bound to.
nb::object rca_plan::test_context_from_test(nb::handle test_config, nb::handle scan_results) {
    return context_from_test(test_config, scan_results);
}

// The order matters, since later steps read from the module what earlier ones put there: the state
// classes for the dataset and model records, these records for the context, the transition options
// for the graph, and the tests and graph for the plan.
ZQ_MODULE(init_engine_entities_rca_config_rca_config, "zorq_quorvel.engine.entities.rca_config.rca_config") {
    def_imports(m);
    def_dataset(m);
    def_model(m);
    def_functions(m);
    def_context(m);
    def_plan_parts(m);
    def_graph(m);
    def_plan(m);
}
