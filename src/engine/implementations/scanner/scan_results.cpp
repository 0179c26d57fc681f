// Module zorq_quorvel.engine.implementations.scanner.scan_results: the result
// of one scan -- the store of every state the tracer records, keyed by
// (object identity, call-site stack) in insertion order -- with the queries the
// rest of the engine asks of it, the lineage searches and the export of the
// whole lineage as a clustered DOT graph or as its JSON form.
//
// Beside the store an index maps each object identity to the keys stored for
// it, in store order, so identity lookups do not walk the store. Identities
// are lookup keys only: the states themselves hold their objects alive.
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/entities/scanner/call_stacks_support.h"
#include "engine/entities/scanner/datastate_factory.h"
#include "engine/implementations/scanner/ast_parser.h"
#include "engine/implementations/scanner/scan_results.h"

#include "engine/utils/dot_to_json.h"
#include "host/attributes.h"
#include "host/host.h"
#include "host/records.h"

#include <limits>
#include <queue>
#include <set>
#include <unordered_map>
#include <vector>

using namespace zq;

namespace {

// Stores one scan's states and answers lookups from them. add_result writes the store and the
// index together, while steps that filter or reorder the store finish with rebuild_index; changes
// to a set of states also raise one process-wide counter. Identity lookups go through the index,
// and searches by name or kind walk the store. The lineage drawing places data states and their
// producing calls first and models second, because models link to function nodes gathered in the
// first pass. The module initialiser at the end binds these functions to a Python class, and the
// scan_store functions give C++ callers the same store.
nb::object data_state_class() { return scanner_states::abstract_data_state_class.get(); }
nb::object model_state_class() { return scanner_states::model_state_class.get(); }

// The number is the object's address, the same value CPython's id() returns, so ids handed in from
// Python match the ones computed here.
nb::object identity_of_object(nb::handle object) { return checked(PyLong_FromVoidPtr(object.ptr())); }
nb::object identity_of(nb::handle state) { return checked(PyLong_FromVoidPtr(state.attr("value").ptr())); }
// The identity must stay element 0: rebuild_index and add_result read it back from there. One
// object seen under two call stacks gives two keys that share this element.
nb::tuple key_of(nb::handle state) { return nb::make_tuple(identity_of(state), state.attr("func_stack")); }

// A dictionary keyed by (object id, call-site stack) read and written with each key's hash known (see
// call_stacks_support.h): the interpreter would walk the key's whole stack for it on every access.
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#if PY_VERSION_HEX >= 0x030D0000
extern "C" {
// Declared by hand for 3.13 and with C linkage, so the name links to the interpreter's own symbol.
// The parameters must match the interpreter's definition, since the compiler has nothing here to
// check them against.
PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject *mp, PyObject *key, PyObject *item, Py_hash_t hash);
PyAPI_FUNC(int) _PyDict_DelItem_KnownHash(PyObject *mp, PyObject *key, Py_hash_t hash);
}
#endif
// The value stored under `key`, borrowed; null when there is none (with the error set when one occurred).
PyObject *stored_under(nb::handle table, nb::handle key) {
    // The dictionary trusts the hash it is given, so key_hash has to equal the ordinary hash of
    // the key. With another value an entry would be filed where a plain store[key] does not find
    // it.
    return _PyDict_GetItem_KnownHash(table.ptr(), key.ptr(), call_stacks::key_hash(key));
}
// The dictionary takes its own references to key and value, so borrowed handles may be passed. An
// existing entry is replaced in its place and keeps its position in the order.
void store_under(nb::handle table, nb::handle key, nb::handle value) {
    if (_PyDict_SetItem_KnownHash(table.ptr(), key.ptr(), value.ptr(), call_stacks::key_hash(key)) < 0)
        throw nb::python_error();
}
// A key that is absent is an error: the KeyError of the interpreter is thrown on to the caller.
void drop_under(nb::handle table, nb::handle key) {
    if (_PyDict_DelItem_KnownHash(table.ptr(), key.ptr(), call_stacks::key_hash(key)) < 0) throw nb::python_error();
}
#else
// the interpreter's own calls: from 3.14 on a tuple keeps its hash itself (and a free-threaded build does
// without the known hashes)
PyObject *stored_under(nb::handle table, nb::handle key) { return PyDict_GetItemWithError(table.ptr(), key.ptr()); }
void store_under(nb::handle table, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(table.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}
void drop_under(nb::handle table, nb::handle key) {
    if (PyDict_DelItem(table.ptr(), key.ptr()) < 0) throw nb::python_error();
}
#endif

// The store's two dictionaries, read on every event of a scan: their
// attribute names are interned once, and read as the object's own.
nb::dict store_dict(nb::handle self, OwnAttribute &read, const char *name) {
    // The check admits dict subclasses as well, and it is what allows the direct PyDict_ calls in
    // the callers. The result is a new reference to the attribute's own dictionary, not a copy, so
    // writing through it changes the scan result.
    nb::object value = read(self);
    if (!PyDict_Check(value.ptr())) raise_type_error("The scan results' " + std::string(name) + " is not a dict.");
    return nb::borrow<nb::dict>(value);
}
nb::dict store_of(nb::handle self) {
    static OwnAttribute read("_all_objects");
    return store_dict(self, read, "_all_objects");
}
nb::dict index_of(nb::handle self) {
    static OwnAttribute read("_keys_by_object_id");
    return store_dict(self, read, "_keys_by_object_id");
}

// ---------------------------------------------------------------- store

// Counts the changes of any store's set of states (see scan_store::version).
uint64_t store_changes = 0;

// A fresh store counts as a change, so a caller comparing version() values does not take it for
// the state it saw before. Calling this again on the same object replaces both dictionaries and so
// forgets the earlier states.
void init_result(nb::handle self) {
    ++store_changes;
    self.attr("_all_objects") = nb::dict();
    self.attr("_keys_by_object_id") = nb::dict();
}

// Groups the store's keys by identity in one walk. Keys (7, A), (9, A), (7, B) give {7: [(7, A),
// (7, B)], 9: [(9, A)]}. The new dictionary is put in place at the end, so an index fetched
// earlier no longer follows the store.
void rebuild_index(nb::handle self) {
    ++store_changes;
    nb::dict index;
    for (nb::handle key : store_of(self).keys()) {
        nb::object identity = getitem(key, 0);
        if (!index.contains(identity)) index[identity] = nb::list();
        index[identity].attr("append")(key);
    }
    self.attr("_keys_by_object_id") = index;
}

// The list is separate from the store, so callers can drop states while they walk it, as
// remove_nameless_states does.
nb::list values(nb::handle self) { return to_list(store_of(self).values()); }

// The first state recorded under a key stays. A later one with the same object and call stack
// gives it its names and is otherwise discarded: a state named {"a"} followed by one named {"b"}
// leaves the first state with both names, and neither the index nor the change counter moves.
void add_result(nb::handle self, nb::handle state) {
    nb::dict store = store_of(self);
    nb::tuple key = key_of(state);
    // The known-hash write would bypass a subclass's own item assignment, so a store that is not
    // exactly a dict goes through store[key] instead.
    if (PyDict_CheckExact(store.ptr())) {
        PyObject *stored = stored_under(store, key);
        if (stored) {
            nb::object held = nb::borrow(stored);  // the update below may run Python code
            held.attr("names").attr("update")(state.attr("names"));
            return;
        }
        // Null means either absent or failed. Without this test a failed comparison of keys would
        // be taken for a new key and the error left pending.
        if (PyErr_Occurred()) throw nb::python_error();
        store_under(store, key, state);
        ++store_changes;
    } else {
        PyObject *stored = PyDict_GetItemWithError(store.ptr(), key.ptr());
        if (stored) {
            nb::object held = nb::borrow(stored);
            held.attr("names").attr("update")(state.attr("names"));
            return;
        }
        if (PyErr_Occurred()) throw nb::python_error();
        ++store_changes;
        store[key] = state;
    }
    // Reached just for a key that was new to the store, so a key enters its identity's list once,
    // and appending keeps that list in store order.
    nb::dict index = index_of(self);
    nb::object identity = getitem(key, 0);
    if (!index.contains(identity)) index[identity] = nb::list();
    index[identity].attr("append")(key);
}

// An identity that was not recorded gives an empty list. Otherwise there is one state for each
// call stack the object was recorded under, oldest first.
nb::list states_by_object_id(nb::handle self, nb::handle object_id) {
    nb::list states;
    PyObject *keys = PyDict_GetItemWithError(index_of(self).ptr(), object_id.ptr());
    if (!keys) {
        if (PyErr_Occurred()) throw nb::python_error();
        return states;
    }
    nb::dict store = store_of(self);
    // The index lends its list without a reference. The loop may run Python code through
    // store[key], so the list is held until it ends.
    nb::object held_keys = nb::borrow(keys);
    for (nb::handle key : held_keys) {
        // A dict subclass gets null here with no error set and so falls through to store[key], its
        // own lookup. For a plain dict that last branch is reached when the index names a key the
        // store lacks, and it raises KeyError.
        PyObject *state = PyDict_CheckExact(store.ptr()) ? stored_under(store, key) : nullptr;
        if (state)
            states.append(nb::handle(state));
        else if (PyErr_Occurred())
            throw nb::python_error();
        else
            states.append(store[key]);
    }
    return states;
}

// An invalid handle as `kind` accepts a state of whatever kind. As the list is in store order, the
// state recorded first wins when the object was seen under several call stacks; None means there
// was no match.
nb::object first_state_of_kind(nb::handle self, nb::handle object_id, nb::handle kind) {
    for (nb::handle state : states_by_object_id(self, object_id))
        if (!kind.is_valid() || zq::isinstance(state, kind)) return nb::borrow(state);
    return nb::none();
}

// Needs the exact call stack, unlike the lookups by identity alone. The stored pointer is borrowed
// and is turned into an owned reference on return, so the state outlives a later removal from the
// store.
nb::object state_by_key(nb::handle self, nb::handle object_id, nb::handle func_stack) {
    nb::object key = nb::make_tuple(object_id, func_stack);
    PyObject *stored = stored_under(store_of(self), key);
    if (!stored) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(stored);
}

// A state of another kind under the same key also gives None, so callers cannot tell that case
// from an absent key.
nb::object data_state_by_key(nb::handle self, nb::handle object_id, nb::handle func_stack) {
    nb::object state = state_by_key(self, object_id, func_stack);
    if (state.is_none() || !zq::isinstance(state, data_state_class())) return nb::none();
    return state;
}

nb::object state_by_name(nb::handle self, nb::handle name, nb::handle line_number, nb::handle kind) {
    bool with_line = !line_number.is_none() && truthy(line_number);
    for (nb::handle state : store_of(self).values()) {
        if (!zq::isinstance(state, kind) || !py_contains(state.attr("names"), name)) continue;
        if (!with_line || py_eq(state.attr("line_no"), line_number)) return nb::borrow(state);
    }
    return nb::none();
}

// Collected into a list before use, so callers can run Python code on the states without iterating
// over the live dictionary.
nb::list states_of_kind(nb::handle self, nb::handle kind) {
    nb::list states;
    for (nb::handle state : store_of(self).values())
        if (zq::isinstance(state, kind)) states.append(state);
    return states;
}

// The dictionary serves as an ordered set: a repeated name keeps its first place. States named
// {"a"}, {"b"} and {"a"} in store order give ["a", "b"].
nb::list names_of_kind(nb::handle self, nb::handle kind) {
    nb::object names = imp("builtins.dict")();
    for (nb::handle state : states_of_kind(self, kind))
        for (nb::handle name : state.attr("names")) names[name] = nb::none();
    return to_list(names);
}

// Walks from the newest state back and stops at the first whose call stack has an element starting
// with the given text. The test is by prefix, so "load" matches "load,12" and also "load_all,7",
// and an empty name matches the first state met that has a non-empty stack.
nb::object last_state_from_func_name(nb::handle self, nb::handle func_name) {
    std::string prefix = nb::cast<std::string>(func_name);
    nb::list states = values(self);
    for (Py_ssize_t i = (Py_ssize_t)states.size() - 1; i >= 0; --i) {
        nb::object state = states[(size_t)i];
        for (nb::handle element : state.attr("func_stack"))
            if (nb::cast<std::string>(element).compare(0, prefix.size(), prefix) == 0) return state;
    }
    return nb::none();
}

// Empties both dictionaries in place, so references to them handed out earlier see the change.
// remove_invalid_modelstates, by contrast, puts a new store in place.
void clear(nb::handle self) {
    ++store_changes;
    store_of(self).clear();
    index_of(self).clear();
}

// Keeps the data states, and those model states whose value has a usable predict; states of other
// kinds go too. The survivors are copied into a new dictionary in their old order, and the index
// is rebuilt from it.
void remove_invalid_modelstates(nb::handle self) {
    nb::dict kept;
    nb::object data_state = data_state_class(), model_state = model_state_class();
    nb::handle method_type = (PyObject *)&PyMethod_Type;
    // a held snapshot: the model test below reads an attribute of the user's object
    nb::dict store = store_of(self);
    for (nb::handle item : nb::steal<nb::list>(checked(PyDict_Items(store.ptr())).release())) {
        nb::object key = getitem(item, 0), state = getitem(item, 1);
        bool keep = zq::isinstance(state, data_state);
        if (!keep && zq::isinstance(state, model_state)) {
            nb::object predict = nb::getattr(state.attr("value"), "predict", nb::none());
            // The type must be exactly a bound Python method. A class recorded as the value has a
            // plain function there, and a missing attribute was read as None, so both of these
            // model states are dropped.
            keep = !predict.is_none() && (PyObject *)Py_TYPE(predict.ptr()) == method_type.ptr();
        }
        if (keep) store_under(kept, key, state);
    }
    // The new store must be set before rebuild_index runs, which reads it from the attribute; that
    // call also records the change.
    self.attr("_all_objects") = kept;
    rebuild_index(self);
}

// Drops the data states that have no variable name and leaves model states alone. The loop runs
// over a separate list, because the store shrinks while it runs.
void remove_nameless_states(nb::handle self) {
    nb::object data_state = data_state_class();
    nb::dict store = store_of(self);
    bool removed = false;
    for (nb::handle state : values(self)) {
        if (!zq::isinstance(state, data_state) || py_len(state.attr("names")) != 0) continue;
        for (nb::handle parent : state.attr("parent")) {
            nb::object children = parent.attr("children");
            // The link is undone on the parent's side too, otherwise the parent would go on
            // listing a child that is no longer stored. The test comes first because removing a
            // missing child would be an error.
            if (py_contains(children, state)) children.attr("remove")(state);
        }
        // The key is computed afresh from the state, which works as long as its value and call
        // stack are the ones it was filed with.
        drop_under(store, key_of(state));
        removed = true;
    }
    // Until this point the index still names the dropped keys. One rebuild at the end serves all
    // removals, and a pass that removed nothing leaves the change counter as it was.
    if (removed) rebuild_index(self);
}

// The type is checked before the store is searched, so an unsupported object raises ValueError in
// either case. A data state already recorded for the object is returned whatever its call stack,
// and it keeps its own line number; `line_number` goes just into a newly made state.
nb::object get_or_add_state_from_dataframe(nb::handle self, nb::handle frame, nb::handle line_number) {
    nb::object factory = scanner_states::datastate_factory_class.get();
    bool supported = false;
    for (nb::handle atype : scanner_states::factory_registered_types(factory))
        if (zq::isinstance(frame, atype)) supported = true;
    nb::handle frame_type((PyObject *)Py_TYPE(frame.ptr()));
    if (!supported)
        raise_value_error("Dataset on line number: " + str(line_number) + " is of unsupported data type: " +
                          str(frame_type));
    nb::object stored = first_state_of_kind(self, identity_of_object(frame), data_state_class());
    if (!stored.is_none()) return stored;
    nb::object state = scanner_states::create_datastate(factory, {{"line_no", line_number}, {"value", frame}});
    // The factory can answer None even for a registered type. That becomes a TypeError here,
    // before anything is stored.
    if (state.is_none()) raise_type_error("Unable to create DatasetState for type '" + str(frame_type) + "'");
    add_result(self, state);
    return state;
}

// ---------------------------------------------------------------- lineage graph

void add_edge_to_lineage(nb::handle graph, nb::handle edge) {
    // Two edges are the same when both ends match, and the one added first stays with its
    // attributes. The list covers the edges held by this graph itself, so an edge in a cluster
    // does not block the same edge in the top graph.
    nb::object source = edge.attr("get_source")(), destination = edge.attr("get_destination")();
    for (nb::handle existing : graph.attr("get_edge_list")())
        if (py_eq(existing.attr("get_source")(), source) && py_eq(existing.attr("get_destination")(), destination))
            return;
    graph.attr("add_edge")(edge);
}

void add_func_cluster(nb::handle graph, nb::handle func_name) {
    std::string element = nb::cast<std::string>(func_name);
    // The text before the first comma is shown and the whole element names the cluster: "train,12"
    // gives the name "cluster_train,12" and the label "train". Without a comma the whole element
    // is the label. Graphviz draws a subgraph as a box when its name begins with "cluster".
    std::string label = element.substr(0, element.find(','));
    nb::object cluster = kw_call(imp("pydot.Subgraph"), {},
                                 {{"graph_name", nb::str(("cluster_" + element).c_str())},
                                  {"graph_type", nb::str("digraph")},
                                  {"label", nb::str(label.c_str())},
                                  {"bgcolor", nb::str("#50E6FF")}});
    graph.attr("add_subgraph")(cluster);
}

// Searches depth first, testing a subgraph before the ones nested in it. pydot's own get_subgraph
// sees direct children alone, which is not enough for clusters nested by call stack.
nb::object find_subgraph(nb::handle graph, nb::handle graph_name) {
    for (nb::handle subgraph : graph.attr("get_subgraph_list")()) {
        if (py_eq(subgraph.attr("get_name")(), graph_name)) return nb::borrow(subgraph);
        nb::object found = find_subgraph(subgraph, graph_name);
        if (!found.is_none()) return found;
    }
    return nb::none();
}

// The innermost cluster of a state's call-site stack, created as needed.
nb::object graph_for_stack(nb::handle top, nb::handle func_stack, nb::list &graph_list) {
    nb::object graph = nb::borrow(top);
    // A stack of at most one element is drawn in the top graph, with no cluster.
    if (py_len(func_stack) <= 1) return graph;
    // Goes one level deeper for each element, with "main" standing for the top graph. ("main",
    // "train,12", "load,3") ends in cluster_load,3 inside cluster_train,12 inside the top graph.
    for (nb::handle element : func_stack) {
        std::string func = nb::cast<std::string>(element);
        if (func == "main") continue;
        nb::str cluster_name(("cluster_" + func).c_str());
        if (py_len(graph.attr("get_subgraph")(cluster_name)) == 0) {
            add_func_cluster(graph, element);
            // Noted just when the cluster is created, so the list stays in creation order;
            // matching_cluster reads it from the back to find the latest.
            graph_list.append(cluster_name);
        }
        graph = getitem(graph.attr("get_subgraph")(cluster_name), 0);
    }
    return graph;
}

// The cluster created last whose call-stack element names `function_label`.
nb::object matching_cluster(const nb::list &graph_list, nb::handle function_label) {
    std::string wanted = "cluster_" + str(function_label);
    for (Py_ssize_t i = (Py_ssize_t)graph_list.size() - 1; i >= 0; --i) {
        std::string name = nb::cast<std::string>(graph_list[(size_t)i]);
        // Cuts the cluster name at its last comma before comparing: "cluster_load,3" matches the
        // label "load". With "cluster_load,3" and "cluster_load,9" both present, the one created
        // later is returned. A name without a comma is compared whole.
        size_t comma = name.rfind(',');
        if (name.substr(0, comma) == wanted) return graph_list[(size_t)i];
    }
    return nb::none();
}

// A call that produced a data state and whose receiver is a variable: a
// model state of that name links to the call's function node.
struct ReceiverCall {
    std::string receiver;       // the variable the method was called on
    nb::object func_stack;      // the call-site stack of the produced state
    long line = 0;              // the line of the produced state
    std::string function_node;  // the node the call is drawn as
};

struct LineageGraph {
    nb::object top;
    // Names of the clusters in creation order, not the graphs themselves; find_subgraph turns a
    // name back into its graph.
    nb::list graph_list;
    std::set<std::string> state_nodes;     // node identifiers of the data states
    std::set<std::string> function_nodes;  // function nodes already placed anywhere in the graph
    // Filled while the data states are drawn and read by add_models afterwards, when the function
    // nodes to link to exist.
    std::vector<ReceiverCall> receiver_calls;
};

// The source function node of a state, drawn; its name, or empty when the
// state has no source line.
std::string add_source_function_node(LineageGraph &lineage, nb::handle state, nb::handle graph,
                                     nb::handle state_node) {
    nb::object node = state.attr("node");
    if (node.is_none()) return {};
    // For an assignment the right-hand side is what was called, so the name is taken from there
    // and not from the whole statement.
    nb::object expression = zq::isinstance(node, imp("astroid.nodes.Assign")) ? node.attr("value") : node;
    nb::object call_name = scan_store::format_func_name(expression);
    // The state id keeps two calls of one function apart: `load` called for states 4 and 7 gives
    // the nodes "load,4" and "load,7", both labelled "load".
    std::string name = str(call_name) + "," + str(state.attr("state_id"));
    nb::object function_node = kw_call(imp("pydot.Node"), {nb::str(name.c_str())},
                                       {{"style", nb::str("filled")}, {"fillcolor", nb::str("#46A0FF")},
                                        {"shape", nb::str("diamond")}, {"label", call_name},
                                        {"fontsize", nb::int_(12)}});
    graph.attr("add_node")(function_node);
    lineage.function_nodes.insert(name);
    add_edge_to_lineage(lineage.top, imp("pydot.Edge")(nb::str(name.c_str()), state_node.attr("get_name")()));
    return name;
}

// One producing call of a state: drawn from the cluster of that call when the
// call ran in a user function whose cluster holds a node, else as a function
// node with its input and output edges. Edges only join nodes of the graph.
// The name of the function node drawn, or empty when the call is drawn from
// its cluster.
std::string add_parent_function(LineageGraph &lineage, nb::handle pair, nb::handle graph,
                                nb::handle state_node) {
    nb::object function_node = getitem(pair, 0), input_edge = getitem(pair, 1);
    nb::object cluster_name = matching_cluster(lineage.graph_list, function_node.attr("get")("label"));
    if (!cluster_name.is_none()) {
        nb::object parent_graph = find_subgraph(lineage.top, cluster_name);
        if (!parent_graph.is_none()) {
            nb::list own_nodes = to_list(parent_graph.attr("get_node_list")());
            if (own_nodes.size() > 0) {
                // The last node placed in the cluster stands for the call's result. The order in
                // which nodes are added therefore matters, and a model node placed before the data
                // states are finished could become the tail instead.
                nb::object tail = own_nodes[own_nodes.size() - 1].attr("get_name")();
                // The edge has to run between nodes, but `ltail` makes the arrow start at the
                // cluster's border. Graphviz honours it because the top graph is created with
                // compound set to true.
                nb::object edge = kw_call(imp("pydot.Edge"), {tail, state_node.attr("get_name")()},
                                          {{"ltail", parent_graph.attr("get_name")()}});
                add_edge_to_lineage(graph, edge);
                // No function node was drawn, and the empty name tells the caller so; it then has
                // nothing to link a model to.
                return {};
            }
        }
    }
    std::string function_name = nb::cast<std::string>(function_node.attr("get_name")());
    // The same function node can come up again in another pair or for another state. The node is
    // placed once, while the edges below are still considered for each pair.
    if (!lineage.function_nodes.count(function_name)) {
        graph.attr("add_node")(function_node);
        lineage.function_nodes.insert(function_name);
    }
    std::string input_source = nb::cast<std::string>(input_edge.attr("get_source")());
    // Graphviz makes a bare node for an unknown name in an edge, so an input that is not one of
    // the scan's data states gets no edge.
    if (lineage.state_nodes.count(input_source)) add_edge_to_lineage(lineage.top, input_edge);
    nb::object output_edge = imp("pydot.Edge")(function_node.attr("get_name")(), state_node.attr("get_name")());
    add_edge_to_lineage(lineage.top, output_edge);
    return function_name;
}

// The variables whose methods the statement of `node` calls (`clf` of
// `predictions = clf.predict(X_test)`), in the order the calls appear.
std::vector<std::string> call_receivers(nb::handle node) {
    std::vector<std::string> receivers;
    if (node.is_none()) return receivers;
    nb::object attribute_class = imp("astroid.nodes.Attribute"), name_class = imp("astroid.nodes.Name");
    nb::list calls = to_list(node.attr("nodes_of_class")(imp("astroid.nodes.Call")));
    for (nb::handle call : calls) {
        nb::object function = call.attr("func");
        // A receiver counts when it is a plain variable. `clf.predict(X)` gives "clf", while
        // `load(X)` has no receiver and `self.clf.predict(X)` has an attribute as its receiver, so
        // both are passed over.
        if (!zq::isinstance(function, attribute_class)) continue;
        nb::object receiver = function.attr("expr");
        if (zq::isinstance(receiver, name_class)) receivers.push_back(nb::cast<std::string>(receiver.attr("name")));
    }
    return receivers;
}

// The model state a receiver names: of that name and call-site stack, the
// latest recorded at or before `line`; null when there is none.
nb::object receiver_model(const nb::list &models, const ReceiverCall &call) {
    nb::object found;
    long found_line = -1;
    nb::str name(call.receiver.c_str());
    for (nb::handle model : models) {
        if (!py_contains(model.attr("names"), name) || !py_eq(model.attr("func_stack"), call.func_stack)) continue;
        nb::object line_object = model.attr("line_no");
        long line = line_object.is_none() ? 0 : nb::cast<long>(line_object);
        if (line <= call.line && line >= found_line) {
            found = nb::borrow(model);
            found_line = line;
        }
    }
    return found;
}

// A model's display name: its state name, else its first variable name in
// sorted order, else its class name.
nb::object model_label(nb::handle model) {
    nb::object own = model.attr("state_name");
    if (!own.is_none() && truthy(own)) return own;
    // Sorting makes the choice independent of the order in which the names are held, so a model
    // with several names keeps the same label from run to run.
    nb::list names = nb::borrow<nb::list>(imp("builtins.sorted")(model.attr("names")));
    if (names.size() > 0) return text_of(names[0]);
    return nb::str(Py_TYPE(model.attr("value").ptr())->tp_name);
}

// The models of the scan: a model whose fit was recorded is a node (a box)
// with a fit node fed by its training features and labels; a model whose
// method produced a drawn data state is a node too, with an edge into that
// call's function node. Drawn after every data state, so the clusters' last
// nodes stay data states.
void add_models(LineageGraph &lineage, const nb::list &models) {
    std::vector<std::pair<nb::object, std::string>> links;  // model state, function node
    // Calls on a variable that names no recorded model are dropped here. Ordinary data methods
    // such as `df.head()` are gathered too and usually end this way.
    for (const ReceiverCall &call : lineage.receiver_calls) {
        nb::object model = receiver_model(models, call);
        if (model.is_valid()) links.emplace_back(model, call.function_node);
    }
    std::set<std::string> drawn;
    auto node_of = [&](nb::handle model) {
        std::string name = nb::cast<std::string>(model.attr("_to_node_str")());
        // A model can be asked for by the fit loop and again by its links. The insert succeeds the
        // first time, so the node is drawn once, and the name is returned in both cases.
        if (drawn.insert(name).second) {
            nb::object graph = graph_for_stack(lineage.top, model.attr("func_stack"), lineage.graph_list);
            nb::object node = kw_call(model.attr("_to_node"), {},
                                      {{"shape", nb::str("box")}, {"fillcolor", nb::str("#B7E4A0")}});
            node.attr("set_label")(model_label(model));
            graph.attr("add_node")(node);
        }
        return name;
    };
    auto edge = [&](const std::string &tail, const std::string &head) {
        add_edge_to_lineage(lineage.top, imp("pydot.Edge")(nb::str(tail.c_str()), nb::str(head.c_str())));
    };
    for (nb::handle model : models) {
        nb::object features = model.attr("training_dataset"), labels = model.attr("training_labels");
        // A model without training data gets no fit node. It is drawn later if a link needs it,
        // and otherwise does not appear in the graph.
        if (features.is_none() && labels.is_none()) continue;
        std::string model_node = node_of(model);
        // For a model with state id 5 the node is "fit,5", and the edges run features to "fit,5",
        // labels to "fit,5" and "fit,5" to the model.
        std::string fit_name = "fit," + str(model.attr("state_id"));
        nb::object graph = graph_for_stack(lineage.top, model.attr("func_stack"), lineage.graph_list);
        graph.attr("add_node")(kw_call(imp("pydot.Node"), {nb::str(fit_name.c_str())},
                                       {{"style", nb::str("filled")}, {"fillcolor", nb::str("#46A0FF")},
                                        {"shape", nb::str("diamond")}, {"label", nb::str("fit")},
                                        {"fontsize", nb::int_(12)}}));
        for (nb::handle data : {nb::handle(features), nb::handle(labels)}) {
            if (data.is_none()) continue;
            std::string data_node = nb::cast<std::string>(data.attr("_to_node_str")());
            // Training data that is not among the drawn data states gets no edge, for the same
            // reason as an input edge: the edge would bring in a node of its own.
            if (lineage.state_nodes.count(data_node)) edge(data_node, fit_name);
        }
        edge(fit_name, model_node);
    }
    // The edge runs from the model into the call it served, the opposite direction to a fit.
    // node_of is called here as well, since a model known just through a link has not been drawn
    // yet.
    for (auto &[model, function_node] : links) edge(node_of(model), function_node);
}

nb::object create_full_lineage_graph(nb::handle self, nb::handle format) {
    LineageGraph lineage;
    // `compound` is needed for the edges that start at a cluster's border; without it Graphviz
    // ignores their `ltail`.
    lineage.top = kw_call(imp("pydot.Dot"), {nb::str("full-lineage")},
                          {{"graph_type", nb::str("digraph")}, {"compound", nb::str("true")}});
    nb::list states = states_of_kind(self, data_state_class());
    // All identifiers are gathered before anything is drawn, so an input edge is accepted even
    // when its source state comes later in the loop.
    for (nb::handle state : states) lineage.state_nodes.insert(nb::cast<std::string>(state.attr("_to_node_str")()));
    std::unordered_map<std::string, std::unordered_map<std::string, int>> name_counts;
    for (nb::handle state : states) {
        std::string name = str(state.attr("_get_state_name")());
        // Counted per call stack and name, so that equal labels can be told apart. Three states
        // called `df` in one stack are labelled df, df` and df``, while a `df` in another stack
        // starts again without a mark.
        int &count = name_counts[str(state.attr("func_stack"))][name];
        std::string adjusted = name + std::string((size_t)count, '`');
        ++count;
        nb::object graph = graph_for_stack(lineage.top, state.attr("func_stack"), lineage.graph_list);
        nb::object state_node = state.attr("_to_node")();
        state_node.attr("set_label")(nb::str(adjusted.c_str()));
        graph.attr("add_node")(state_node);
        nb::object pairs = state.attr("_get_parent_func_nodes")();
        std::string function_node;
        // A state with no parent calls is where data enters the lineage, so its own source
        // statement provides the function node.
        if (py_len(pairs) == 0) function_node = add_source_function_node(lineage, state, graph, state_node);
        for (nb::handle pair : pairs) {
            std::string drawn = add_parent_function(lineage, pair, graph, state_node);
            // When several calls are drawn for one state, the last one drawn is the one its
            // receivers link to. A call drawn from its cluster returns an empty name and does not
            // overwrite an earlier one.
            if (!drawn.empty()) function_node = drawn;
        }
        // Without a function node there is nothing for a model's edge to end at, so the
        // statement's receivers are not looked up.
        if (function_node.empty()) continue;
        nb::object line = state.attr("line_no");
        for (const std::string &receiver : call_receivers(state.attr("node")))
            lineage.receiver_calls.push_back(
                ReceiverCall{receiver, state.attr("func_stack"), line.is_none() ? 0 : nb::cast<long>(line), function_node});
    }
    add_models(lineage, states_of_kind(self, model_state_class()));
    // A format other than "dot" or "json" gives None, after the graph has been built.
    std::string wanted = nb::cast<std::string>(text_of(format));
    if (wanted == "dot") return lineage.top.attr("to_string")();
    if (wanted == "json") return lineage_json::generate_json_lineage(lineage.top, nb::none());
    return nb::none();
}

// ---------------------------------------------------------------- lineage queries

// The labels of a model's first validation dataset: the first data state of
// its length with one feature that has a name, else the first such without
// one (`named` tells which), else None.
nb::object validation_labels_state(nb::handle self, nb::handle model_state, bool &named) {
    named = false;
    nb::object nameless = nb::none();
    // The labels are recognised by shape alone: as many rows as the first validation dataset, and
    // a single feature. Further validation datasets are not considered, and an empty list gives
    // None.
    nb::object validation = model_state.attr("validation_dataset");
    if (py_len(validation) > 0) {
        Py_ssize_t reference = py_len(getitem(validation, 0));
        for (nb::handle state : states_of_kind(self, data_state_class())) {
            // the length first: it rules out nearly every state, and cheaply
            if (py_len(state) != reference || py_len(state.attr("features")) != 1) continue;
            // A state with a name ends the search at once, even after a nameless match. With
            // fitting states at positions 2 (nameless) and 5 (named), the one at 5 is returned and
            // `named` is true.
            if (py_len(state.attr("names")) > 0) {
                named = true;
                return nb::borrow(state);
            }
            if (nameless.is_none()) nameless = nb::borrow(state);
        }
    }
    return nameless;
}

nb::object get_validation_dfstate(nb::handle self, nb::handle model_state) {
    bool named = false;
    nb::object labels = validation_labels_state(self, model_state, named);
    // The search result is marked in the store itself: once it carries this name, the next search
    // finds it as a named state. The set of states is unchanged, so version() does not move.
    if (!labels.is_none() && !named) labels.attr("names").attr("add")("validation_labels");
    return labels;
}

// Dijkstra over the parent links (each of weight 1) from the child upwards.
nb::list get_shortest_path(nb::handle self, nb::handle parent_node, nb::handle child_node) {
    nb::list result;
    // Equal ends give a path of one state without consulting the store, so this also holds for a
    // state that was not recorded.
    if (py_eq(parent_node, child_node)) {
        result.append(parent_node);
        return result;
    }
    nb::object record_class = scan_store::node_record_class.get();
    nb::dict records;
    const double infinity = std::numeric_limits<double>::infinity();
    for (nb::handle state : states_of_kind(self, data_state_class())) {
        nb::list path;
        path.append(state);
        // Each data state starts with itself as its path, which is the right beginning for the
        // child alone. The other paths are replaced when the search reaches them, and an infinite
        // distance marks those it has not reached.
        records[state] = record_class(py_eq(state, child_node) ? 0.0 : infinity, path);
    }
    // An end that is not among the stored data states cannot be reached, and the answer is an
    // empty list.
    if (!records.contains(child_node) || !records.contains(parent_node)) return result;
    // queue entries: (distance, insertion order) -> state; states are never compared
    using Entry = std::pair<double, long>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    // A queue entry's second number is an index into this vector, which holds the states alive. At
    // equal distance the entry queued earlier comes out first.
    std::vector<nb::object> queued{nb::borrow(child_node)};
    queue.push({0.0, 0});
    nb::set visited;
    while (!queue.empty()) {
        nb::object current = queued[(size_t)queue.top().second];
        queue.pop();
        // Distances leave the queue in ascending order, so the parent's path is final once it is
        // taken out.
        if (py_eq(current, parent_node)) break;
        if (py_contains(visited, current)) continue;
        visited.add(current);
        nb::object current_record = records[current];
        double distance = nb::cast<double>(current_record.attr("distance")) + 1;
        for (nb::handle parent : current.attr("parent")) {
            // A parent link can lead to a state that is not in the store. It has no record, so the
            // search does not go through it.
            if (!records.contains(parent)) continue;
            nb::object record = records[parent];
            // An equal distance does not replace the record, so of several shortest paths the
            // first one found is kept.
            if (nb::cast<double>(record.attr("distance")) <= distance) continue;
            record.attr("distance") = distance;
            nb::list path = to_list(current_record.attr("path"));
            path.append(parent);
            record.attr("path") = path;
            queued.push_back(nb::borrow(parent));
            queue.push({distance, (long)queued.size() - 1});
        }
    }
    nb::object target = records[parent_node];
    // The path runs from the child up to the parent: if C comes from B and B from A, the distances
    // are 0, 1 and 2 and asking for A from C gives [C, B, A]. A distance still infinite means no
    // chain of parents joins the two, and the list is empty.
    if (nb::cast<double>(target.attr("distance")) < infinity) return to_list(target.attr("path"));
    return result;
}

// ---------------------------------------------------------------- binding

void def_store(ClassNs &ns) {
    ns.method("__init__", Sig().self(), &init_result);
    ns.property("values", "List[State]", &values);
    ns.method("add_result", Sig().self().a("state").returns(nb::none()), &add_result);
    ns.method("clear", Sig().self().returns(nb::none()), &clear);
    ns.method("remove_invalid_modelstates", Sig().self().returns(nb::none()), &remove_invalid_modelstates);
    ns.method("remove_nameless_states", Sig().self().returns(nb::none()), &remove_nameless_states);
    ns.method("get_or_add_state_from_dataframe", Sig().self().a("dataframe").a("line_number"),
              &get_or_add_state_from_dataframe);
}

void def_identity_lookups(ClassNs &ns) {
    // The null handle passed here switches the kind test off, so a data state or a model state may
    // come back.
    ns.method("get_state_by_object_id", Sig().self().at("object_id", "int"),
              [](nb::handle self, nb::handle id) { return first_state_of_kind(self, id, nb::handle()); });
    ns.method("get_states_by_object_id", Sig().self().at("object_id", "int"), &states_by_object_id);
    ns.method("get_dataframe_state_by_object_id", Sig().self().at("object_id", "int"),
              [](nb::handle self, nb::handle id) { return first_state_of_kind(self, id, data_state_class()); });
    ns.method("get_model_state_by_object_id", Sig().self().at("object_id", "int"),
              [](nb::handle self, nb::handle id) { return first_state_of_kind(self, id, model_state_class()); });
    ns.method("get_state_by_id_and_func_stack", Sig().self().at("object_id", "int").at("func_stack", "Tuple[str, ...]"),
              &state_by_key);
    ns.method("get_dataframe_by_id_and_func_stack",
              Sig().self().at("object_id", "int").at("func_stack", "Tuple[str, ...]"), &data_state_by_key);
}

void def_name_lookups(ClassNs &ns) {
    // Without a line number the first model recorded under the name is returned, whatever its
    // line.
    ns.method("get_model_state", Sig().self().at("name", "str").at("line_number", "Optional[int]", nb::none()),
              [](nb::handle self, nb::handle name, nb::handle line) {
                  return state_by_name(self, name, line, model_state_class());
              });
    ns.method("get_dataframe_state", Sig().self().at("name", "str").at("line_number", "Optional[int]", nb::none()),
              [](nb::handle self, nb::handle name, nb::handle line) {
                  return state_by_name(self, name, line, data_state_class());
              });
    ns.method("list_dataframes", Sig().self().returns("List[str]"),
              [](nb::handle self) { return names_of_kind(self, data_state_class()); });
    ns.method("list_models", Sig().self().returns("List[str]"),
              [](nb::handle self) { return names_of_kind(self, model_state_class()); });
    ns.method("get_models", Sig().self(), [](nb::handle self) { return states_of_kind(self, model_state_class()); });
    ns.method("get_dataframes", Sig().self(), [](nb::handle self) { return states_of_kind(self, data_state_class()); });
    ns.method("get_last_state_from_func_name", Sig().self().at("func_name", "str"), &last_state_from_func_name);
}

void def_lineage(ClassNs &ns) {
    ns.method("create_full_lineage_graph",
              Sig().self().at("format", "Literal['dot', 'json']", nb::str("dot")).returns("str"),
              &create_full_lineage_graph);
    // This method and the next two work on the graph passed in and do not read the scan result
    // they are called on.
    ns.method("_add_edge_to_lineage",
              Sig().self().at("dot_lineage", "pydot.Dot").at("edge_to_add", "pydot.Edge").returns(nb::none()),
              [](nb::handle, nb::handle graph, nb::handle edge) { add_edge_to_lineage(graph, edge); });
    ns.method("_add_func_cluster",
              Sig().self().at("graph", "pydot.Graph | pydot.Subgraph").at("func_name", "str").returns(nb::none()),
              [](nb::handle, nb::handle graph, nb::handle name) { add_func_cluster(graph, name); });
    ns.method("_find_subgraph",
              Sig().self().at("graph", "pydot.Graph | pydot.Subgraph").at("graph_name", "str")
                  .returns("pydot.Graph | pydot.Subgraph | None"),
              [](nb::handle, nb::handle graph, nb::handle name) { return find_subgraph(graph, name); });
    ns.method("get_validation_dfstate", Sig().self().at("state", "ModelState").returns("AbstractDataState | None"),
              &get_validation_dfstate);
    ns.method("get_shortest_path",
              Sig().self().at("parent_node", "AbstractDataState").at("child_node", "AbstractDataState")
                  .returns("list[AbstractDataState]"), &get_shortest_path);
}

nb::object def_node_record(nb::module_ &m) {
    // get_shortest_path assigns both fields again as it finds shorter ways, so the records have to
    // stay mutable.
    ClassNs ns(m, "_NodeRecord");
    return ns.make_dataclass({{"distance", "float"}, {"path", "List[AbstractDataState]"}});
}

}  // namespace

namespace zq::scan_store {

// An identity's list is created together with its first key, so its mere presence in the index
// means that a state is held. The call stack plays no part in the answer.
bool holds_object(nb::handle results, nb::handle object_id) {
    PyObject *keys = PyDict_GetItemWithError(index_of(results).ptr(), object_id.ptr());
    if (!keys && PyErr_Occurred()) throw nb::python_error();
    return keys != nullptr;
}

nb::object state_by_key(nb::handle results, nb::handle object_id, nb::handle func_stack) {
    // The leading `::` reaches the function defined above in the unnamed namespace. Without it the
    // name would mean this function, which would call itself without end.
    return ::state_by_key(results, object_id, func_stack);
}

// The live index, not a copy. rebuild_index replaces the dictionary, so a caller should fetch it
// again once version() has moved.
nb::dict identity_index(nb::handle results) { return index_of(results); }

// One counter serves all stores. An unchanged value means that no store gained or lost states
// through the functions here; a changed one does not tell which store did. Names added to a stored
// state are not counted.
uint64_t version() { return store_changes; }

// Runs the same search as get_validation_dfstate but gives no name to a nameless match, so asking
// leaves the states unchanged.
bool has_validation_labels_name(nb::handle results, nb::handle model_state) {
    bool named = false;
    validation_labels_state(results, model_state, named);
    return named;
}

// Puts states at given places in the store's order, where a position is the index the state will
// have in the finished store. The new states are merged in the order given, so their positions
// have to ascend.
void file_states_at(nb::handle results, const std::vector<std::pair<Py_ssize_t, nb::object>> &states) {
    nb::dict store = store_of(results);
    Py_ssize_t size = PyDict_GET_SIZE(store.ptr());
    std::vector<std::pair<Py_ssize_t, nb::object>> placed;
    bool all_last = true;
    for (const auto &[position, state] : states) {
        nb::tuple key = key_of(state);
        bool known = stored_under(store, key) != nullptr;
        if (!known && PyErr_Occurred()) throw nb::python_error();
        if (known) {
            // A state whose key is already stored keeps its old place, and the position given for
            // it is ignored.
            add_result(results, state);  // its names join the stored state's
            continue;
        }
        // True while each new state would land at or behind the place that plain appending gives
        // it. With 5 stored states, positions 5 and 6 can be appended, while 2 and 6 force the
        // merge below.
        all_last = all_last && position >= size + (Py_ssize_t)placed.size();
        placed.emplace_back(position, state);
    }
    if (all_last) {
        for (const auto &item : placed) add_result(results, item.second);
        return;
    }
    // the store once more in its order, the new states at their places
    nb::list items = nb::steal<nb::list>(checked(PyDict_Items(store.ptr())).release());
    // The dictionary is emptied and refilled because a dict can grow at its end alone. The list of
    // items taken before holds the keys and states alive meanwhile.
    store.clear();
    Py_ssize_t next = 0, count = PyList_GET_SIZE(items.ptr());
    auto put = [&store](PyObject *key, PyObject *state) { store_under(store, key, state); };
    auto put_stored = [&](Py_ssize_t at) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), at);
        put(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
    };
    for (const auto &[position, state] : placed) {
        // Stored states are copied until the store has reached the wanted position. With A, B, C
        // stored, X for 1 and Y for 3, the order becomes A, X, B, Y, C.
        for (; next < count && PyDict_GET_SIZE(store.ptr()) < position; ++next) put_stored(next);
        put(key_of(state).ptr(), state.ptr());
    }
    for (; next < count; ++next) put_stored(next);
    // Keys have moved and new ones lie between them, so appending to the index would break its
    // store order. The rebuild also raises the change counter, which the direct writes above do
    // not.
    rebuild_index(results);
}
// Hands out the live store. Adding or removing entries through it would bypass both the index and
// the change counter.
nb::dict state_table(nb::handle results) { return store_of(results); }

}  // namespace zq::scan_store

ZQ_MODULE(init_engine_implementations_scanner_scan_results, "zorq_quorvel.engine.implementations.scanner.scan_results") {
    warm_imports({"astroid.nodes.Assign", "astroid.nodes.Attribute", "astroid.nodes.Call", "astroid.nodes.Name", "builtins.dict", "pydot.Dot", "pydot.Edge", "pydot.Node", "pydot.Subgraph"});
    // imported now: the store's lookups run inside the tracer's hooks, which must not import
    for (const ModuleObject *used : {&scanner_states::abstract_data_state_class, &scanner_states::model_state_class,
                                     &scanner_states::datastate_factory_class, &scan_store::ast_parser_class})
        used->get();
    // These names must be in the module before the class is made, since AbstractCodeScannerResult
    // is read back from it as the base class.
    from_import(m, "zorq_quorvel.engine.interfaces.scanner.scan_results", {"AbstractCodeScannerResult"});
    from_import(m, "zorq_quorvel.engine.entities.scanner.base_state_objects",
                {"AbstractDataState", "ModelState", "State"});
    // get_shortest_path fetches the record class through this holder and not through the module,
    // so it has to be defined here before the first search.
    scan_store::node_record_class.define(m, def_node_record(m));
    ClassNs ns(m, "CodeScannerResult");
    def_store(ns);
    def_identity_lookups(ns);
    def_name_lookups(ns);
    def_lineage(ns);
    scan_store::code_scanner_result_class.define(m, ns.make(m.attr("AbstractCodeScannerResult")));
}
