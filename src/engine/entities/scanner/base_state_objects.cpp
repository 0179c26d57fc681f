// Module zorq_quorvel.engine.entities.scanner.base_state_objects: the records
// with which the code scanner describes what it saw -- a state per captured
// object and call-site stack, the call that produced it, the role of a data
// state in model calls -- with their lineage operations (DOT text, ancestor
// walks) and their metadata maps.
//
// The records are pydantic models; their methods are native functions placed
// on the finished classes. Two states are the same when they hold the same
// live object at the same call-site stack.
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/entities/scanner/call_stacks_support.h"
#include "host/host.h"
#include "host/random_ids.h"
#include "host/records.h"

using namespace zq;

namespace {

// The record classes, built once when the module is first imported.
struct RecordClasses {
    // The slots stay empty until the module's init function fills them, one class after another.
    // Functions that test against `State` or `AbstractDataState` read them from here at call time,
    // so they must not run before the slot they use is filled.
    nb::object State, AbstractDataState, ModelState, FunctionMapping, DataStateType;
};
RecordClasses &records() {
    // The holder is allocated once and never freed. A plain static object would release its Python
    // references at process exit, when the interpreter may already be gone.
    static auto *classes = new RecordClasses();
    return *classes;
}

// Fallback of `get_state_name` when neither the state nor a parent supplies a usable name.
const char *const ANONYMOUS_STATE_NAME = "AnonymousDFState";
// Share of distinct values in the sample above which `id_features` takes a column for an
// identifier. The comparison is strict: of 100 sampled rows, 91 distinct values qualify and 90 do
// not.
const double ID_UNIQUE_CARDINALITY_THRESHOLD = 0.9;
// Upper bound, exclusive, on distinct values per row for a categorical column. With 100 rows, 4
// distinct values give 0.04 and count as categorical, while 5 give 0.05 and do not. With 20 rows
// or fewer a single distinct value already reaches the bound, so just a column holding nothing but
// nulls passes.
const double CATEGORICAL_RATIO = 0.05;

// ---------------------------------------------------------------- identity

// The interpreter identity of the captured object: id(state.value).
nb::object object_id(nb::handle self) { return checked(PyLong_FromVoidPtr(self.attr("value").ptr())); }

// Values are compared by identity, not by content: two equal but separate tables make two
// different states. This must agree with `state_hash`, because every set and dict of states in the
// lineage walks finds its members through this pair.
bool state_equals(nb::handle self, nb::handle other) {
    if (!zq::isinstance(other, records().State)) return false;
    // The pointer test comes before the stack comparison, so differing objects are told apart
    // without calling Python's equality, and the captured value's own `==`, which is elementwise
    // for a data frame, is never run.
    if (self.attr("value").ptr() != other.attr("value").ptr()) return false;
    return py_eq(self.attr("func_stack"), other.attr("func_stack"));
}

// hash((id(value), func_stack)), with the stack's hash known where the scanner made the stack
Py_ssize_t state_hash(nb::handle self) { return call_stacks::key_hash(object_id(self), self.attr("func_stack")); }

// Lineage links may lead to states that are not data states, such as model states. Callers check
// this before they read `features` or `id_features_in_lineage` from a parent.
bool is_data_state(nb::handle state) { return zq::isinstance(state, records().AbstractDataState); }

// ---------------------------------------------------------------- lineage links

// The named parents that replace the nameless ones, rewriting the parent sets
// of the state and of its nameless ancestors on the way.
nb::set remove_nameless_parents_of(nb::handle state) {
    // Parents are first sorted into those to keep and those to drop, and the live parent set is
    // edited afterwards. For a state S whose nameless parent N has a named parent A, the recursion
    // on N returns {A}, N goes to `parents_to_remove`, and S ends with the parent set {A}.
    nb::set parents, parents_to_remove;
    nb::object parent_set = state.attr("parent");
    for (nb::handle parent : to_list(parent_set)) {
        if (py_len(parent.attr("names")) == 0) {
            // The recursion climbs until it meets named states, so a chain of several nameless
            // parents collapses in one call. A nameless parent with no parents of its own returns
            // an empty set and simply disappears from the lineage.
            for (nb::handle named : remove_nameless_parents_of(parent)) parents.add(named);
            parents_to_remove.add(parent);
        } else {
            parents.add(parent);
        }
    }
    // `parent_set` is the set stored on the state, so these edits change the state itself. The
    // link is cut from both ends, and `discard` lets a link that is already missing pass without
    // an error.
    for (nb::handle removed : parents_to_remove) {
        parent_set.attr("discard")(removed);
        nb::object children = removed.attr("children");
        if (py_len(children) != 0) children.attr("discard")(state);
    }
    // Named parents that were there from the start are in `parents` as well; adding them again
    // leaves the set unchanged.
    for (nb::handle named : parents) parent_set.attr("add")(named);
    return parents;
}

// The members of `ancestors` that are an ancestor of some member.
nb::set get_redundant_ancestors(nb::handle ancestors) {
    // A full upward walk is made from each candidate, going on through states that are not in
    // `ancestors`, so a member is found even when outsiders lie between. For members P and R with
    // the chain P, X, R, where X is no member, R is redundant and P is not.
    nb::set redundant;
    for (nb::handle candidate : ancestors) {
        std::vector<nb::object> stack{nb::borrow(candidate)};
        nb::set visited;
        while (!stack.empty()) {
            nb::object current = stack.back();
            stack.pop_back();
            for (nb::handle parent : current.attr("parent")) {
                // Membership is tested before the visited check, and the candidate itself is not
                // put in `visited` at the start; a state becomes redundant just by being reached
                // as somebody's parent.
                if (py_contains(ancestors, parent)) redundant.add(parent);
                if (!py_contains(visited, parent)) {
                    visited.add(parent);
                    stack.push_back(nb::borrow(parent));
                }
            }
        }
    }
    return redundant;
}

// ---------------------------------------------------------------- DOT lineage

std::string node_identifier(nb::handle self) {
    // The hex form of a UUID has no hyphens, which an unquoted DOT identifier could not contain,
    // and the prefix keeps it from starting with a digit. The pydot nodes and edges use the same
    // text, so they meet on the same node.
    return "node_" + nb::cast<std::string>(self.attr("state_id").attr("hex"));
}

// Adds the state and every ancestor to `nodes`, and each parent link as a
// (child, parent) pair to `edges`; a state already collected is not walked again.
void build_lineage_graph(nb::handle self, nb::handle nodes, nb::handle edges) {
    std::vector<nb::object> stack{nb::borrow(self)};
    // The walk keeps its own record instead of testing `nodes`, so states the caller has already
    // put in `nodes` do not cut the walk short. A state with two children is pushed twice, but its
    // parents are expanded on the first visit alone.
    nb::set walked;
    while (!stack.empty()) {
        nb::object current = stack.back();
        stack.pop_back();
        nodes.attr("add")(current);
        if (py_contains(walked, current)) continue;
        walked.add(current);
        for (nb::handle parent : current.attr("parent")) {
            edges.attr("add")(nb::make_tuple(current, parent));
            stack.push_back(nb::borrow(parent));
        }
    }
}

// Collects the graph first and then writes all nodes before all edges. Both come from Python sets,
// so the order of the lines is not fixed and the text should not be compared literally.
std::string lineage_text(nb::handle self) {
    nb::set nodes, edges;
    build_lineage_graph(self, nodes, edges);
    std::string body;
    for (nb::handle state : nodes) {
        std::string label;
        bool first = true;
        for (nb::handle name : state.attr("names")) {
            if (!first) label += ",\n";
            label += nb::cast<std::string>(text_of(name));
            first = false;
        }
        body += node_identifier(state) + " [shape=\"circle\", label=\"" + label + "\", fontsize=12]\n";
    }
    body += "\n\n";
    // Pairs are stored as (child, parent) but drawn from parent to child, in the direction the
    // data flowed. The label comes from the child, since the child records the call that produced
    // it; a child with several parents shows the same function on each incoming edge.
    for (nb::handle pair : edges) {
        nb::object child = getitem(pair, 0), parent = getitem(pair, 1);
        nb::object mapping = child.attr("parent_func_mapping");
        std::string label = mapping.is_none() ? "none" : nb::cast<std::string>(text_of(mapping.attr("function_name")));
        body += node_identifier(parent) + " -> " + node_identifier(child) + "[label=\"" + label + "\"]\n";
    }
    return "digraph G {\n" + body + "\n}";
}

// The node name joins the function name and the suffix, so two calls of one function stay separate
// nodes when their suffixes differ, while the label shows the function name alone.
nb::object function_node(nb::handle mapping, nb::handle name_suffix) {
    std::string name = str(mapping.attr("function_name")) + "," + str(name_suffix);
    return kw_call(imp("pydot.Node"), {nb::str(name.c_str())},
                   {{"style", nb::str("filled")},
                    {"fillcolor", nb::str("#46A0FF")},
                    {"shape", nb::str("diamond")},
                    {"label", mapping.attr("function_name")},
                    {"fontsize", nb::int_(12)}});
}

// One function node is shared by all the pairs, each of which adds an edge from a parent into that
// node. The edge from the function on to this state is not made here. A state without a producing
// call, or without parents, gives an empty set.
nb::set get_parent_func_nodes(nb::handle self) {
    nb::set pairs;
    nb::object mapping = self.attr("parent_func_mapping");
    if (mapping.is_none()) return pairs;
    nb::object node = function_node(mapping, mapping.attr("function_id"));
    for (nb::handle parent : self.attr("parent")) {
        nb::object edge = imp("pydot.Edge")(nb::str(node_identifier(parent).c_str()), node.attr("get_name")());
        pairs.add(nb::make_tuple(node, edge));
    }
    return pairs;
}

// Tries the sources from most to least specific: the state's own `state_name`, a parent's
// `state_name` that is also among this state's names, one of its own names, a parent's non-empty
// `state_name`, and last the placeholder. A state with no parents goes straight from the first
// step to the placeholder.
nb::object get_state_name(nb::handle self) {
    nb::object own = self.attr("state_name");
    if (!own.is_none() && truthy(own)) return own;
    nb::object parents = self.attr("parent");
    if (py_len(parents) == 0) return nb::str(ANONYMOUS_STATE_NAME);
    nb::object names = self.attr("names");
    // A name shared with a parent is preferred because it stays the same along the lineage, as
    // when a variable is reassigned from itself.
    for (nb::handle parent : parents) {
        nb::object parent_name = parent.attr("state_name");
        if (!parent_name.is_none() && py_contains(names, parent_name)) return parent_name;
    }
    // Returns on the first pass: `names` is a set, so with several names which one is taken is
    // arbitrary and may change between runs.
    for (nb::handle name : names) return nb::borrow(name);
    for (nb::handle parent : parents) {
        nb::object parent_name = parent.attr("state_name");
        if (!parent_name.is_none() && truthy(parent_name)) return parent_name;
    }
    return nb::str(ANONYMOUS_STATE_NAME);
}

// No label is set, so Graphviz falls back to showing the node's name. The defaults for the style
// arguments are in the signature given in `def_state_methods`.
nb::object to_node(nb::handle self, nb::handle shape, nb::handle style, nb::handle fillcolor, nb::handle fontsize) {
    return kw_call(imp("pydot.Node"), {nb::str(node_identifier(self).c_str())},
                   {{"style", style}, {"fillcolor", fillcolor}, {"shape", shape}, {"fontsize", fontsize}});
}

// ---------------------------------------------------------------- feature queries

nb::list feature_list(nb::handle self) { return to_list(self.attr("features")); }

// Maps each feature to the direct parents that have a feature of the same name; more distant
// ancestors are not searched. A feature with an empty set is one that no direct data parent
// carries, for example a column made by the producing call.
nb::object feature_mapping(nb::handle self) {
    nb::object mapping = imp("collections.defaultdict")(imp("builtins.set"));
    nb::list features = feature_list(self);
    // Gives every feature an entry even if no parent has it. As the map is a defaultdict, looking
    // up an unknown feature later inserts an empty set instead of raising an error.
    for (nb::handle feature : features) mapping[feature] = nb::set();
    for (nb::handle parent : self.attr("parent")) {
        if (!is_data_state(parent)) continue;
        nb::object parent_features = parent.attr("features");
        for (nb::handle feature : features)
            if (py_contains(parent_features, feature)) mapping[feature].attr("add")(parent);
    }
    return mapping;
}

// Chooses columns by the ratio of distinct values to rows, whatever their dtype. `nunique` leaves
// nulls out, so a mostly empty column can fall under the ratio through its few remaining values.
nb::list categorical_features_of(nb::handle self, nb::handle frame) {
    nb::list selected;
    Py_ssize_t rows = nb::cast<Py_ssize_t>(getitem(frame.attr("shape"), 0));
    // An empty table has no ratio to compute, so none of its columns is categorical.
    if (rows <= 0) return selected;
    for (nb::handle feature : feature_list(self)) {
        Py_ssize_t distinct = nb::cast<Py_ssize_t>(getitem(frame, feature).attr("nunique")());
        if ((double)distinct / (double)rows < CATEGORICAL_RATIO) selected.append(feature);
    }
    return selected;
}

// The numeric columns that are not categorical: a column has one kind, so a
// numeric column of few distinct values counts as categorical alone (as the
// metadata describes it: category counts, no statistics).
nb::list numerical_features_of(nb::handle frame, nb::handle categorical) {
    nb::list numerical;
    nb::object numeric = kw_call(frame.attr("select_dtypes"), {}, {{"include", nb::str("number")}});
    for (nb::handle column : to_list(numeric.attr("columns")))
        if (!py_contains(categorical, column)) numerical.append(column);
    return numerical;
}

// Works on at most 100 rows, which bounds the cost on large tables. The fixed seed draws the same
// rows from the same table each time, so the answer is repeatable.
nb::list id_features(nb::handle self) {
    nb::object frame = self.attr("dataframe");
    Py_ssize_t rows = nb::cast<Py_ssize_t>(getitem(frame.attr("shape"), 0));
    nb::object sample = kw_call(frame.attr("sample"), {}, {{"n", nb::int_(std::min<Py_ssize_t>(100, rows))},
                                                          {"random_state", nb::int_(13)}});
    nb::list identifiers;
    Py_ssize_t sampled = nb::cast<Py_ssize_t>(getitem(sample.attr("shape"), 0));
    // Without rows the ratio below would divide zero by zero, and no column is reported, not even
    // one with a telling name.
    if (sampled == 0) return identifiers;
    // Float columns are left out before either test, since measured values are often nearly all
    // distinct without identifying anything. A float column with `_id` in its name is therefore
    // not reported either.
    nb::object candidates = kw_call(sample.attr("select_dtypes"), {}, {{"exclude", nb::str("float")}});
    for (nb::handle column : candidates.attr("columns")) {
        Py_ssize_t distinct = nb::cast<Py_ssize_t>(getitem(candidates, column).attr("nunique")());
        bool unique_enough = (double)distinct / (double)sampled > ID_UNIQUE_CARDINALITY_THRESHOLD;
        // names that are not text (integer labels of array columns) are tested by their text form
        if (unique_enough || str(text_of(column).attr("lower")()).find("_id") != std::string::npos)
            identifiers.append(column);
    }
    return identifiers;
}

// Recurses through the parents' own property, so identifiers from all data ancestors are gathered,
// including ones this state no longer has as columns. A parent that is not a data state ends that
// branch of the walk.
nb::set id_features_in_lineage(nb::handle self) {
    nb::set result;
    for (nb::handle feature : self.attr("id_features")) result.add(feature);
    for (nb::handle parent : self.attr("parent")) {
        if (!is_data_state(parent)) continue;
        for (nb::handle feature : parent.attr("id_features_in_lineage")) result.add(feature);
    }
    return result;
}

// Compares the features one by one with `==` on a list, whereas `feature_present` leaves the test
// to the `features` container's own `in`.
bool feature_present_in_datastate(nb::handle self, nb::handle feature) {
    for (nb::handle candidate : feature_list(self))
        if (py_eq(candidate, feature)) return true;
    return false;
}

// ---------------------------------------------------------------- lineage queries

nb::dict get_ancestors(nb::handle self) {
    // Maps each ancestor to its shortest distance in parent links. The walk is depth first, so a
    // longer route may come first: with the links S to A to C to R and S to B to R, R may be
    // entered at 3 and then be lowered to 2.
    nb::dict visited;
    visited[self] = 0;
    std::vector<std::pair<nb::object, long>> stack{{nb::borrow(self), 0}};
    while (!stack.empty()) {
        // The entry is copied out, not bound by reference, because `pop_back` destroys it on the
        // next line.
        auto [current, depth] = stack.back();
        stack.pop_back();
        for (nb::handle parent : current.attr("parent")) {
            if (!visited.contains(parent) || depth + 1 < nb::cast<long>(visited[parent])) {
                visited[parent] = depth + 1;
                // A state whose distance got shorter is pushed again so that the improvement
                // reaches its own ancestors too. Distances can just go down, so the walk ends.
                stack.emplace_back(nb::borrow(parent), depth + 1);
            }
        }
    }
    // The state was entered at distance 0 to start the walk and is no ancestor of itself. Its key
    // is present from the first step, so a failure here is a real Python error and is passed on.
    if (PyDict_DelItem(visited.ptr(), self.ptr()) < 0) throw nb::python_error();
    return visited;
}

nb::set lowest_common_ancestors(nb::handle self, nb::handle comparison_state) {
    // A state compared with itself is its own answer; the ancestor maps used below leave the
    // starting states out.
    if (py_eq(self, comparison_state)) {
        nb::set only;
        only.add(self);
        return only;
    }
    nb::set mine = to_set(get_ancestors(self).attr("keys")());
    nb::set common = nb::borrow<nb::set>(mine.attr("intersection")(get_ancestors(comparison_state).attr("keys")()));
    // Common ancestors that lie above another common ancestor are dropped. If both states descend
    // from P and P descends from R, the common set {P, R} is reduced to {P}. Several unrelated
    // ancestors can remain, and states with no shared ancestry give an empty set.
    nb::set redundant = get_redundant_ancestors(common);
    return nb::borrow<nb::set>(common.attr("difference")(redundant));
}

// Searches upwards from the state and tests the state itself first, so a state counts as its own
// descendant. `get_all_states_between` relies on this to keep the end state in its result.
bool is_descendent(nb::handle self, nb::handle candidate) {
    std::vector<nb::object> stack{nb::borrow(self)};
    nb::set visited;
    while (!stack.empty()) {
        nb::object current = stack.back();
        stack.pop_back();
        if (py_eq(current, candidate)) return true;
        for (nb::handle parent : current.attr("parent")) {
            if (py_contains(visited, parent)) continue;
            visited.add(parent);
            stack.push_back(nb::borrow(parent));
        }
    }
    return false;
}

// Gathers the ancestors without climbing past `parent_state`, then keeps those that descend from
// it. For S with parents A and B, where just A comes from P, the gathered set is {A, B, P} and the
// result {A, P}: the end state is included, the starting state is not. If P is no ancestor of S,
// the result is empty.
nb::set get_all_states_between(nb::handle self, nb::handle parent_state) {
    nb::set ancestral, result;
    if (py_eq(self, parent_state)) return result;
    std::vector<nb::object> stack{nb::borrow(self)};
    while (!stack.empty()) {
        nb::object current = stack.back();
        stack.pop_back();
        // Stopping here keeps the walk from going above the end state by this route. Anything
        // above it that is reached by another route is removed by the filter below.
        if (py_eq(current, parent_state)) continue;
        for (nb::handle parent : current.attr("parent")) {
            if (py_contains(ancestral, parent)) continue;
            ancestral.add(parent);
            stack.push_back(nb::borrow(parent));
        }
    }
    for (nb::handle state : ancestral)
        if (is_descendent(state, parent_state)) result.add(state);
    return result;
}

// ---------------------------------------------------------------- metadata

nb::list sorted_names(nb::handle self) { return nb::borrow<nb::list>(imp("builtins.sorted")(self.attr("names"))); }

// Identifiers are turned into text so that the map holds plain values. The arguments come from a
// set, so their order in the list carries no meaning.
nb::dict function_mapping_metadata(nb::handle self) {
    nb::dict meta;
    meta["function_name"] = self.attr("function_name");
    meta["function_id"] = text_of(self.attr("function_id"));
    nb::list arguments;
    for (nb::handle identifier : self.attr("function_arguments")) arguments.append(text_of(identifier));
    meta["dataset_function_arguments"] = arguments;
    return meta;
}

// The three flags come from the caller, which classifies the whole table once. An identifier
// column gets just the common entries, even if it is also numerical or categorical, as statistics
// or counts of identifiers would say little.
nb::dict column_metadata(nb::handle column, bool numerical, bool categorical, bool identifier) {
    nb::dict entry;
    entry["dtype"] = text_of(column.attr("dtype"));
    // The conversion turns pandas' NumPy integers into Python ints, which the standard JSON
    // encoder accepts.
    entry["number_of_nulls"] = imp("builtins.int")(column.attr("isna")().attr("sum")());
    entry["number_of_unique"] = imp("builtins.int")(column.attr("nunique")());
    entry["is_id_feature"] = nb::bool_(identifier);
    if (numerical && !categorical && !identifier) {
        // a column with values passes its statistics on as floats, NaN
        // included (one value has no sample deviation); none gives None
        bool any_value = nb::cast<Py_ssize_t>(column.attr("count")()) > 0;
        for (const char *statistic : {"min", "max", "mean", "std"})
            entry[statistic] = any_value ? imp("builtins.float")(column.attr(statistic)()) : nb::none();
    }
    if (categorical && !identifier) {
        nb::dict counts;
        // `value_counts` leaves nulls out by default; their number is already in
        // `number_of_nulls`.
        nb::object value_counts = column.attr("value_counts")();
        for (nb::handle item : value_counts.attr("items")()) {
            auto [category, count] = unpack_to<2>(item);
            counts[text_of(category)] = imp("builtins.int")(count);
        }
        entry["category_counts"] = counts;
    }
    return entry;
}

nb::dict data_state_metadata(nb::handle self) {
    nb::object frame = self.attr("dataframe");
    nb::dict meta;
    meta["id"] = text_of(self.attr("state_id"));
    meta["object_id"] = text_of(object_id(self));
    meta["variable_names"] = sorted_names(self);
    nb::dict table;
    table["number_of_rows"] = imp("builtins.int")(getitem(frame.attr("shape"), 0));
    table["number_of_columns"] = imp("builtins.int")(getitem(frame.attr("shape"), 1));
    meta["table"] = table;
    nb::dict columns;
    // The dict is placed in `meta` while still empty and filled at the end; both names refer to
    // the same object, so the later entries show up in the result.
    meta["columns"] = columns;
    nb::object mapping = self.attr("parent_func_mapping");
    meta["parent_function"] = mapping.is_none() ? nb::none() : nb::object(mapping.attr("metadata_json")());
    // the column classes are computed once for the whole table
    nb::list categorical = categorical_features_of(self, frame);
    // Must follow the categorical list, which it uses to leave out numeric columns already classed
    // there.
    nb::list numerical = numerical_features_of(frame, categorical);
    // Read through the cached property, so the sampling is done at most once for a state, and its
    // verdict is reused for all columns.
    nb::object identifiers = self.attr("id_features");
    for (nb::handle name : to_list(frame.attr("columns"))) {
        nb::object column = getitem(frame, name);
        columns[text_of(name)] = column_metadata(column, py_contains(numerical, name), py_contains(categorical, name),
                                                 py_contains(identifiers, name));
    }
    return meta;
}

nb::object state_id_or_none(nb::handle state) { return state.is_none() ? nb::none() : nb::object(text_of(state.attr("state_id"))); }

// The datasets are given by state id alone, with None for a missing training part; a reader finds
// the tables through the data states' own metadata.
nb::dict model_state_metadata(nb::handle self) {
    nb::dict meta;
    meta["id"] = text_of(self.attr("state_id"));
    meta["object_id"] = text_of(object_id(self));
    meta["model"] = text_of(self.attr("value"));
    meta["variable_names"] = sorted_names(self);
    nb::dict training;
    training["features"] = state_id_or_none(self.attr("training_dataset"));
    training["labels"] = state_id_or_none(self.attr("training_labels"));
    meta["training_dataset"] = training;
    nb::list validation;
    nb::list datasets = to_list(self.attr("validation_dataset")), labels = to_list(self.attr("validation_labels"));
    // Features and labels are paired by position, up to the shorter list: three datasets with two
    // label sets give two pairs.
    for (size_t i = 0; i < std::min(datasets.size(), labels.size()); ++i) {
        nb::dict pair;
        pair["features"] = text_of(datasets[i].attr("state_id"));
        pair["labels"] = text_of(labels[i].attr("state_id"));
        validation.append(pair);
    }
    meta["validation_datasets"] = validation;
    return meta;
}

// ---------------------------------------------------------------- class building


nb::object make_typevar(nb::module_ &m, const char *name, bool contravariant) {
    // Contravariant variables suit types that appear just as method arguments, as in
    // `ClassifierProtocol`. The tensor type of `PyTorchNNProtocol` is also returned, so it is made
    // invariant.
    nb::object typevar = kw_call(imp("typing.TypeVar"), {nb::str(name)}, {{"contravariant", nb::bool_(contravariant)}});
    m.attr(name) = typevar;
    return typevar;
}

// `Protocol[...]` is a typing alias, not a class, so the metaclass cannot be read from it and is
// taken from `Protocol` itself. `runtime_checkable` makes `isinstance` work on the result; that
// check looks for the methods' presence, not their signatures.
nb::object make_protocol(nb::handle parameters, ClassNs &ns) {
    nb::object base = getitem(imp("typing.Protocol"), parameters);
    nb::object cls = ns.make(base, nb::handle(Py_TYPE(imp("typing.Protocol").ptr())));
    return imp("typing.runtime_checkable")(cls);
}

// The methods have empty bodies because the protocol just describes a shape: any object with `fit`
// and `predict` matches without inheriting from it.
nb::object def_classifier_protocol(nb::module_ &m, nb::handle feature_type, nb::handle target_type) {
    ClassNs ns(m, "ClassifierProtocol");
    ns.method("fit", Sig().self().a("x").ann(feature_type).a("y").ann(target_type).returns("ClassifierProtocol"),
              [](nb::handle, nb::handle, nb::handle) {});
    ns.method("predict", Sig().self().a("x").ann(feature_type).returns("Any"), [](nb::handle, nb::handle) {});
    return make_protocol(nb::make_tuple(feature_type, target_type), ns);
}

nb::object def_pytorch_protocol(nb::module_ &m, nb::handle tensor_type) {
    ClassNs ns(m, "PyTorchNNProtocol");
    ns.method("forward", Sig().self().a("x").ann(tensor_type).returns(tensor_type), [](nb::handle, nb::handle) {});
    ns.method("parameters", Sig().self().returns(getitem(imp("typing.Sequence"), tensor_type)), [](nb::handle) {});
    ns.method("__call__", Sig().self().a("x").ann(tensor_type).returns("Any"), [](nb::handle, nb::handle) {});
    return make_protocol(tensor_type, ns);
}

// The string mixin makes members equal to their text, so `DATASET == "dataset"` holds. The module
// and qualified name are passed explicitly because Enum would otherwise guess them from the
// calling Python frame, and pickling needs them to find the class again.
nb::object def_data_state_type(nb::module_ &m) {
    nb::list members;
    members.append(nb::make_tuple("GENERIC", "generic"));
    members.append(nb::make_tuple("DATASET", "dataset"));
    members.append(nb::make_tuple("LABELS", "labels"));
    return kw_call(imp("enum.Enum"), {nb::str("DataStateType"), members},
                   {{"type", imp("builtins.str")}, {"module", m.attr("__name__")}, {"qualname", nb::str("DataStateType")}});
}

// The default factory of record identifiers: a new random UUID (version 4),
// made natively (records are made by the thousand while a scan runs).
nb::object def_new_identifier(nb::module_ &m) {
    return fn(m, "new_identifier", Sig().returns(imp("uuid.UUID")), &random_uuid4);
}

nb::object def_function_mapping(nb::module_ &m, nb::handle new_identifier) {
    nb::object uuid = imp("uuid.UUID");
    nb::object cls = make_record(
        m, "FunctionMapping", nb::none(), nb::none(),
        {{"function_id", uuid, field_info({{"default_factory", new_identifier}})},
         {"function_arguments", getitem(imp("typing.Set"), uuid), field_info({{"default_factory", imp("builtins.set")}})},
         {"function_name", imp("builtins.str"), nb::str("Anonymous")}});
    ClassNs ns(m, "FunctionMapping");
    ns.method("metadata_json", Sig().self().returns("Dict[str, Any]"), &function_mapping_metadata);
    attach_namespace(cls, ns);
    return cls;
}

// Parents and children point at each other, so printing or dumping them would run through the
// whole lineage graph. These settings keep the links out of both; they stay readable as ordinary
// attributes.
nb::object hidden_link_field() {
    return field_info({{"default_factory", imp("builtins.set")}, {"repr", nb::bool_(false)}, {"exclude", nb::bool_(true)}});
}

// Builds the class with its fields alone; `def_state_methods` adds the behaviour. Arbitrary types
// must be allowed because captured values and astroid nodes are not types pydantic knows how to
// validate.
nb::object def_state(nb::module_ &m, nb::handle value_type, nb::handle function_mapping, nb::handle new_identifier) {
    nb::object self_set = getitem(imp("typing.Set"), imp("typing_extensions.Self"));
    nb::dict config;
    config["arbitrary_types_allowed"] = true;
    nb::object cls = make_record(
        m, "State", nb::make_tuple(imp("pydantic.BaseModel"), getitem(imp("typing.Generic"), value_type)), config,
        {{"state_id", imp("uuid.UUID"), field_info({{"default_factory", new_identifier}})},
         {"names", getitem(imp("typing.Set"), imp("builtins.str")), field_info({{"default_factory", imp("builtins.set")}})},
         {"state_name", annotation("Optional[str]"), nb::none()},
         {"line_no", imp("builtins.int"), nb::object()},
         {"value", nb::borrow(value_type), nb::object()},
         {"parent", self_set, hidden_link_field()},
         {"children", self_set, hidden_link_field()},
         {"parent_func_mapping", getitem(imp("typing.Optional"), function_mapping), nb::none()},
         {"func_stack", annotation("Tuple[str, ...]"), nb::tuple()},
         {"node", getitem(imp("typing.Optional"), imp("astroid.nodes.NodeNG")),
          field_info({{"default", nb::none()}, {"repr", nb::bool_(false)}, {"exclude", nb::bool_(true)}})}});
    return cls;
}

void def_state_methods(nb::module_ &m, nb::handle cls) {
    ClassNs ns(m, "State");
    ns.method("metadata_json", Sig().self().returns("Dict[str, Any]"), [](nb::handle self) { return self.attr("model_dump")(); });
    // Equality and hash go on the class together. Pydantic's base model brings its own
    // field-by-field equality and is not hashable by default, so without this pair states could
    // not be kept in the parent and child sets.
    ns.method("__hash__", Sig().self(), &state_hash);
    ns.method("__eq__", Sig().self().a("other"), &state_equals);
    ns.property("object_id", "int", &object_id);
    ns.method("_build_lineage_graph",
              // `Self` kept as text: the typing name is not on every supported interpreter
              Sig().self().a("nodes").ann(nb::str("set[Self]")).a("edges").ann(nb::str("set[tuple[Self, Self]]"))
                  .returns(nb::none()), &build_lineage_graph);
    ns.method("_to_node_str", Sig().self().returns("str"), &node_identifier);
    ns.method("_get_parent_func_nodes", Sig().self().returns("set[tuple[pydot.Node, pydot.Edge]]"),
              &get_parent_func_nodes);
    ns.method("_get_state_name", Sig().self().returns("str"), &get_state_name);
    ns.method("_to_node",
              Sig().self().at("shape", "str", nb::str("circle")).at("style", "str", nb::str("filled"))
                  .at("fillcolor", "str", nb::str("#FFE18E")).at("fontsize", "int", nb::int_(12)).returns("pydot.Node"),
              &to_node);
    ns.property("lineage", "str", &lineage_text);
    // The static form returns the named parents it found, while the instance method below does the
    // same rewriting and returns nothing.
    ns.staticmethod("_remove_nameless_parent_states", Sig().a("state"), &remove_nameless_parents_of);
    ns.method("remove_nameless_parent_states", Sig().self().returns(nb::none()),
              [](nb::handle self) { remove_nameless_parents_of(self); });
    attach_namespace(cls, ns);
}

// Concrete kinds supply `features`, `dataframe` and `__len__`; the queries placed here are written
// in terms of those, so a new kind gets them without further code.
nb::object def_abstract_data_state(nb::module_ &m, nb::handle state, nb::handle value_type, nb::handle data_state_type) {
    nb::object cls = make_record(m, "AbstractDataState", getitem(state, value_type), nb::none(),
                                 {{"datastate_type", nb::borrow(data_state_type), data_state_type.attr("GENERIC")}});
    ClassNs ns(m, "AbstractDataState");
    ns.property("feature_mapping", &feature_mapping);
    ns.method("feature_present", Sig().self().at("afeature", "str").returns("bool"),
              [](nb::handle self, nb::handle feature) { return py_contains(self.attr("features"), feature); });
    ns.abstract_property("features");
    ns.property("numerical_features", [](nb::handle self) {
        nb::object frame = self.attr("dataframe");
        return numerical_features_of(frame, categorical_features_of(self, frame));
    });
    ns.property("categorical_features",
                [](nb::handle self) { return categorical_features_of(self, self.attr("dataframe")); });
    ns.abstract_property("dataframe");
    ns.property("is_lazy", "bool", [](nb::handle) { return false; });
    // The cached value is kept on the instance, so sampling runs on first use and later changes to
    // the table are not seen. `id_features_in_lineage` is a plain property and collects anew on
    // each access.
    ns.attr("id_features", imp("functools.cached_property")(ns.function("id_features", Sig().self(), &id_features)));
    ns.property("id_features_in_lineage", &id_features_in_lineage);
    ns.abstract("__len__", Sig().self().returns("int"));
    ns.method("number_of_features", Sig().self().returns("int"), [](nb::handle self) { return feature_list(self).size(); });
    ns.method("feature_present_in_datastate", Sig().self().at("afeature", "str").returns("bool"),
              &feature_present_in_datastate);
    ns.method("_get_ancestors", Sig().self(), &get_ancestors);
    ns.method("get_lowest_common_ancestor_states",
              Sig().self().at("comparison_state", "AbstractDataState").returns("set[AbstractDataState]"),
              &lowest_common_ancestors);
    ns.method("is_descendent", Sig().self().at("candidate_state", "AbstractDataState").returns("bool"), &is_descendent);
    ns.method("get_all_states_between", Sig().self().at("parent_state", "AbstractDataState").returns("set"),
              &get_all_states_between);
    ns.method("metadata_json", Sig().self().returns("Dict[str, Any]"), &data_state_metadata);
    attach_namespace(cls, ns);
    // Python gathers abstract members while it creates a class, but these were attached
    // afterwards, so the list has to be set by hand. It must name the same members as the abstract
    // declarations above, or an incomplete kind could be instantiated.
    set_abstract_members(cls, {"features", "dataframe", "__len__"});
    return cls;
}

// List factories give each record its own validation lists; the two lists belong together by
// position, as `model_state_metadata` pairs them.
nb::object def_model_dataset(nb::module_ &m, nb::handle data_state) {
    nb::object optional_state = getitem(imp("typing.Optional"), data_state);
    nb::object state_list = getitem(imp("typing.List"), data_state);
    return make_record(m, "ModelDataset", nb::none(), nb::none(),
                       {{"training_dataset", optional_state, nb::none()},
                        {"training_labels", optional_state, nb::none()},
                        {"validation_dataset", state_list, field_info({{"default_factory", imp("builtins.list")}})},
                        {"validation_labels", state_list, field_info({{"default_factory", imp("builtins.list")}})}});
}

// Adds no fields: identity and lineage come from `State`, here with a classifier as its value, and
// the dataset links come from `ModelDataset`.
nb::object def_model_state(nb::module_ &m, nb::handle state, nb::handle classifier, nb::handle model_dataset) {
    nb::object cls = make_record(m, "ModelState", nb::make_tuple(getitem(state, classifier), model_dataset), nb::none(), {});
    ClassNs ns(m, "ModelState");
    ns.method("metadata_json", Sig().self().returns("Dict[str, Any]"), &model_state_metadata);
    attach_namespace(cls, ns);
    return cls;
}

void def_functions(nb::module_ &m) {
    m.attr("get_redundant_ancestors") = fn(m, "get_redundant_ancestors", Sig().a("ancestors"),
                                           &get_redundant_ancestors);
}

}  // namespace

ZQ_MODULE(init_engine_entities_scanner_base_state_objects, "zorq_quorvel.engine.entities.scanner.base_state_objects") {
    warm_imports({"builtins.float", "builtins.int", "builtins.list", "builtins.set", "builtins.sorted", "builtins.str",
                  "collections.defaultdict", "functools.cached_property", "pandas.isna", "pydot.Edge", "pydot.Node",
                  "os.urandom", "uuid.SafeUUID.unknown", "uuid.UUID"});
    // The classes are built in order of dependency: the enum supplies a field default of
    // `AbstractDataState`, `FunctionMapping` is a field type of `State`, and `ModelState` derives
    // from both `State` and `ModelDataset`. Moving a step ahead of what it uses would pass an
    // empty object.
    RecordClasses &classes = records();
    nb::object value_type = make_typevar(m, "T", false);
    nb::object feature_type = make_typevar(m, "FeatureType", true);
    nb::object target_type = make_typevar(m, "TargetType", true);
    nb::object tensor_type = make_typevar(m, "NNFeatureType", false);
    // Published for Python readers; `id_features` uses the C++ constant, so assigning to this
    // attribute does not change the test.
    m.attr("ID_UNIQUE_CARDINALITY_THRESHOLD") = ID_UNIQUE_CARDINALITY_THRESHOLD;
    classes.DataStateType = def_data_state_type(m);
    scanner_states::data_state_type_enum.define(m, classes.DataStateType);
    nb::object classifier = def_classifier_protocol(m, feature_type, target_type);
    scanner_states::classifier_protocol_class.define(m, classifier);
    m.attr("PyTorchNNProtocol") = def_pytorch_protocol(m, tensor_type);
    nb::object new_identifier = def_new_identifier(m);
    classes.FunctionMapping = def_function_mapping(m, new_identifier);
    scanner_states::function_mapping_class.define(m, classes.FunctionMapping);
    classes.State = def_state(m, value_type, classes.FunctionMapping, new_identifier);
    def_state_methods(m, classes.State);
    m.attr("State") = classes.State;
    classes.AbstractDataState = def_abstract_data_state(m, classes.State, value_type, classes.DataStateType);
    scanner_states::abstract_data_state_class.define(m, classes.AbstractDataState);
    nb::object model_dataset = def_model_dataset(m, classes.AbstractDataState);
    m.attr("ModelDataset") = model_dataset;
    classes.ModelState = def_model_state(m, classes.State, classifier, model_dataset);
    scanner_states::model_state_class.define(m, classes.ModelState);
    def_functions(m);
}
