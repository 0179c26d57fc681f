// Module zorq_quorvel.engine.utils.dot_to_json: the lineage graph of a scan,
// held as a pydot graph, written as the JSON the editor extension reads.
//
// Every subgraph and node becomes an "objects" entry and every edge an
// "edges" entry, numbered by "_gvid" as Graphviz numbers them, without
// calling Graphviz. The numbering, the name index and the entries are native
// passes over the graph's element lists.
//
// An edge end that names no declared node (an implicit node, or a subgraph's
// name) becomes an object of its own holding only "_gvid" and "name",
// numbered after the declared objects in the order the edges meet them; the
// lineage builder adds such edges, and the declared numbering is unchanged.
//
// The converter takes a finished graph and calls nothing above it. Its
// command-line entry (scan a script, write the lineage files) drives the
// scanner, so it is written beside the scanner
// (engine/implementations/scanner/code_scanner.cpp) and registered for this
// module.
#include "engine/utils/dot_to_json.h"
#include "host/host.h"

#include <string>
#include <vector>

using namespace zq;

namespace {

// A source of consecutive numbers: a native counter, or an itertools.count
// (or any iterator) that a caller handed in.
class Counter {
public:
    explicit Counter(nb::handle iterator) : iterator_(nb::borrow(iterator)) {}
    Counter() = default;
    nb::object next() {
        if (iterator_.is_valid()) {
            PyObject *number = PyIter_Next(iterator_.ptr());
            if (!number && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            return checked(number);
        }
        return nb::int_(value_++);
    }
    // The number the next call would give, for a native counter.
    long long peek() const { return value_; }

private:
    nb::object iterator_;
    long long value_ = 0;
};

nb::object unquote(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length == 0) return nb::borrow(text);
    if (PyUnicode_READ_CHAR(text.ptr(), 0) != '"' || PyUnicode_READ_CHAR(text.ptr(), length - 1) != '"')
        return nb::borrow(text);
    if (length == 1) return nb::str("");
    return checked(PyUnicode_Substring(text.ptr(), 1, length - 1));
}

nb::dict unquoted_attrs(nb::handle attributes) {
    nb::dict unquoted;
    if (PyDict_CheckExact(attributes.ptr())) {
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(attributes.ptr(), &position, &key, &value)) {
            nb::object held_key = nb::borrow(key), held_value = nb::borrow(value);
            nb::object unquoted_key = unquote(held_key);
            unquoted[unquoted_key] = unquote(held_value);
        }
        return unquoted;
    }
    nb::object items = checked(PyMapping_Items(attributes.ptr()));
    for (nb::handle pair : items) {
        nb::object key = unquote(getitem(pair, 0));
        unquoted[key] = unquote(getitem(pair, 1));
    }
    return unquoted;
}

nb::object get_node_name(nb::handle element) { return unquote(element.attr("get_name")()); }

nb::str gvid_key() { return nb::str("_gvid"); }

void number_objects(nb::handle graph, Counter &counter) {
    nb::str key = gvid_key();
    nb::object current = graph.attr("get")(key);
    if (!truthy(current)) graph.attr("set")(key, counter.next());
    for (nb::handle subgraph : graph.attr("get_subgraph_list")()) {
        subgraph.attr("set")(key, counter.next());
        number_objects(subgraph, counter);
    }
    nb::object set_name = nb::str("set");
    for (nb::handle node : graph.attr("get_node_list")()) node.attr(set_name)(key, counter.next());
}

void number_edges(nb::handle graph, Counter &counter) {
    nb::str key = gvid_key();
    for (nb::handle subgraph : graph.attr("get_subgraph_list")()) number_edges(subgraph, counter);
    for (nb::handle edge : graph.attr("get_edge_list")()) edge.attr("set")(key, counter.next());
}

// Raises the bare AssertionError of a name stored twice.
[[noreturn]] void duplicate_name() {
    PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

// Edge ends that name no indexed node, each made an object once.
struct ImplicitEnds {
    nb::dict numbers;  // stored name -> object number
    nb::list objects;  // their entries, in the order first met
    long long next_number = 0;

    nb::object number_of(nb::handle stored_name) {
        PyObject *known = PyDict_GetItemWithError(numbers.ptr(), stored_name.ptr());  // borrowed
        if (known) return nb::borrow(known);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object number = nb::int_(next_number++);
        nb::dict entry;
        entry["_gvid"] = number;
        entry["name"] = unquote(stored_name);
        objects.append(entry);
        numbers[stored_name] = number;
        return number;
    }
};

nb::dict make_node(nb::handle element) {
    nb::object attributes = element.attr("get_attributes")();
    nb::dict entry = unquoted_attrs(attributes);
    entry["name"] = get_node_name(element);
    if (truthy(attributes) && entry.size() == 0) raise(nb::handle(PyExc_AssertionError), zq::repr(attributes));
    return entry;
}

nb::object end_number(nb::handle stored_name, nb::handle index, ImplicitEnds &implicit) {
    PyObject *node = PyDict_GetItemWithError(index.ptr(), stored_name.ptr());
    if (node) return nb::borrow(node).attr("get")(gvid_key());
    if (PyErr_Occurred()) throw nb::python_error();
    return implicit.number_of(stored_name);
}

nb::dict make_edge(nb::handle edge, nb::handle index, ImplicitEnds &implicit) {
    nb::dict entry = unquoted_attrs(edge.attr("get_attributes")());
    entry["tail"] = end_number(edge.attr("get_source")(), index, implicit);
    entry["head"] = end_number(edge.attr("get_destination")(), index, implicit);
    return entry;
}

struct Entries {
    nb::list objects, edges, children;
};

Entries build_entries(nb::handle graph, nb::handle index, ImplicitEnds &implicit) {
    Entries entries;
    for (nb::handle subgraph : graph.attr("get_subgraph_list")()) {
        nb::dict entry = make_node(subgraph);
        entries.objects.append(entry);
        entries.children.append(entry);
        Entries inner = build_entries(subgraph, index, implicit);
        nb::list child_numbers;
        for (nb::handle child : inner.children) child_numbers.append(getitem(child, gvid_key()));
        entry["nodes"] = child_numbers;
        entries.objects.attr("extend")(inner.objects);
        entries.edges.attr("extend")(inner.edges);
    }
    for (nb::handle node : graph.attr("get_node_list")()) {
        nb::dict entry = make_node(node);
        entries.objects.append(entry);
        entries.children.append(entry);
    }
    for (nb::handle edge : graph.attr("get_edge_list")()) entries.edges.append(make_edge(edge, index, implicit));
    return entries;
}

// The highest object number already written below `graph`, or -1.
long long highest_number(nb::handle graph) {
    long long highest = -1;
    auto consider = [&highest](nb::handle element) {
        nb::object number = element.attr("get")(gvid_key());
        if (PyLong_Check(number.ptr())) highest = std::max(highest, nb::cast<long long>(number));
    };
    for (nb::handle subgraph : graph.attr("get_subgraph_list")()) {
        consider(subgraph);
        highest = std::max(highest, highest_number(subgraph));
    }
    for (nb::handle node : graph.attr("get_node_list")()) consider(node);
    return highest;
}

nb::object generate_nodes_and_edges(nb::handle graph, nb::handle index) {
    ImplicitEnds implicit;
    implicit.next_number = highest_number(graph) + 1;
    Entries entries = build_entries(graph, index, implicit);
    entries.objects.attr("extend")(implicit.objects);
    return nb::make_tuple(entries.objects, entries.edges, entries.children);
}

// The element lists of one graph and of everything below it, fetched once:
// pydot builds new wrapper lists on every request, and the conversion walks
// the same lists in the same order for numbering, indexing and entries.
struct Level {
    nb::object graph;
    nb::list subgraphs, nodes, edges;
    std::vector<Level> inner;        // one per subgraph, in list order
    std::vector<nb::object> stored;  // the nodes' names as stored
    nb::object number;               // this graph's own object number
    std::vector<nb::object> node_numbers;
};

Level collect(nb::handle graph) {
    Level level;
    level.graph = nb::borrow(graph);
    level.subgraphs = nb::list(graph.attr("get_subgraph_list")());
    level.nodes = nb::list(graph.attr("get_node_list")());
    level.edges = nb::list(graph.attr("get_edge_list")());
    for (nb::handle subgraph : level.subgraphs) level.inner.push_back(collect(subgraph));
    return level;
}

// Object numbering: the graph takes a number when it has none (or 0), each
// subgraph the next one before its contents, then the graph's own nodes.
void number_level(Level &level, Counter &counter, bool known_number) {
    nb::str key = gvid_key();
    if (!known_number) level.number = level.graph.attr("get")(key);
    if (!truthy(level.number)) {
        level.number = counter.next();
        level.graph.attr("set")(key, level.number);
    }
    for (Level &inner : level.inner) {
        inner.number = counter.next();
        inner.graph.attr("set")(key, inner.number);
        number_level(inner, counter, true);
    }
    for (nb::handle node : level.nodes) {
        nb::object number = counter.next();
        node.attr("set")(key, number);
        level.node_numbers.push_back(number);
    }
}

void number_level_edges(Level &level, Counter &counter) {
    nb::str key = gvid_key();
    for (Level &inner : level.inner) number_level_edges(inner, counter);
    for (nb::handle edge : level.edges) edge.attr("set")(key, counter.next());
}

// Stored node name -> object number; a name stored twice is an error.
void index_level(Level &level, nb::dict &numbers) {
    size_t position = 0;
    for (nb::handle node : level.nodes) {
        nb::object name = node.attr("get_name")();
        if (PyDict_Contains(numbers.ptr(), name.ptr()) == 1) duplicate_name();
        numbers[name] = level.node_numbers[position++];
        level.stored.push_back(name);
    }
    for (Level &inner : level.inner) index_level(inner, numbers);
}

nb::dict level_entry(nb::handle element, nb::handle stored_name) {
    nb::object attributes = element.attr("get_attributes")();
    nb::dict entry = unquoted_attrs(attributes);
    entry["name"] = unquote(stored_name);
    if (truthy(attributes) && entry.size() == 0) raise(nb::handle(PyExc_AssertionError), zq::repr(attributes));
    return entry;
}

nb::object level_end(nb::handle stored_name, nb::dict &numbers, ImplicitEnds &implicit) {
    PyObject *number = PyDict_GetItemWithError(numbers.ptr(), stored_name.ptr());
    if (number) return nb::borrow(number);
    if (PyErr_Occurred()) throw nb::python_error();
    return implicit.number_of(stored_name);
}

Entries level_entries(Level &level, nb::dict &numbers, ImplicitEnds &implicit) {
    Entries entries;
    nb::str key = gvid_key();
    size_t position = 0;
    for (nb::handle subgraph : level.subgraphs) {
        Level &inner = level.inner[position++];
        nb::dict entry = level_entry(subgraph, subgraph.attr("get_name")());
        entries.objects.append(entry);
        entries.children.append(entry);
        Entries below = level_entries(inner, numbers, implicit);
        nb::list child_numbers;
        for (nb::handle child : below.children) child_numbers.append(getitem(child, key));
        entry["nodes"] = child_numbers;
        entries.objects.attr("extend")(below.objects);
        entries.edges.attr("extend")(below.edges);
    }
    position = 0;
    for (nb::handle node : level.nodes) {
        nb::dict entry = level_entry(node, level.stored[position++]);
        entries.objects.append(entry);
        entries.children.append(entry);
    }
    for (nb::handle edge : level.edges) {
        nb::dict entry = unquoted_attrs(edge.attr("get_attributes")());
        entry["tail"] = level_end(edge.attr("get_source")(), numbers, implicit);
        entry["head"] = level_end(edge.attr("get_destination")(), numbers, implicit);
        entries.edges.append(entry);
    }
    return entries;
}

void set_node_gvids(nb::handle graph, nb::handle counter) {
    if (counter.is_none()) {
        Counter native;
        number_objects(graph, native);
    } else {
        Counter given(counter);
        number_objects(graph, given);
    }
}

void set_edge_gvids(nb::handle graph, nb::handle counter) {
    if (counter.is_none()) {
        Counter native;
        number_edges(graph, native);
    } else {
        Counter given(counter);
        number_edges(graph, given);
    }
}

// ------------------------------------------------------------------ binding

void def_types(nb::module_ &m) {
    nb::object text = imp("builtins.str");
    m.attr("NodeName") = imp("typing.NewType")("NodeName", text);
    nb::object typed_dict = imp("typing.TypedDict");
    nb::dict node_fields;
    node_fields["name"] = m.attr("NodeName");
    node_fields["_gvid"] = imp("builtins.int");
    node_fields["nodes"] = annotation("Optional[List[int]]");
    m.attr("NodeDict") = typed_dict("NodeDict", node_fields);
    nb::dict edge_fields;
    edge_fields["_gvid"] = imp("builtins.int");
    edge_fields["head"] = imp("builtins.int");
    edge_fields["tail"] = imp("builtins.int");
    m.attr("EdgeDict") = typed_dict("EdgeDict", edge_fields);
}

void def_numbering(nb::module_ &m) {
    m.attr("set_node_gvids") = fn(
        m, "set_node_gvids",
        Sig().a("dot_lineage").ann(nb::str("Dot | Subgraph")).a("gvid_counter", nb::none()).ann(nb::str("count | None"))
            .returns(nb::none()), &set_node_gvids);
    m.attr("set_edge_gvids") = fn(
        m, "set_edge_gvids",
        Sig().a("dot_lineage").ann(nb::str("Dot | Subgraph")).a("gvid_counter", nb::none()).ann(nb::str("count | None"))
            .returns(nb::none()), &set_edge_gvids);
}

void def_text_helpers(nb::module_ &m) {
    m.attr("unquoted_attrs") = fn(m, "unquoted_attrs", Sig().a("node_attrs").ann(nb::str("dict[str, Any]"))
                                                          .returns(nb::str("dict[str, Any]")), &unquoted_attrs);
    m.attr("unquote") = fn(m, "unquote", Sig().a("text").ann(nb::str("Any")).returns("str"), &unquote);
    m.attr("get_node_name") = fn(m, "get_node_name", Sig().a("node").ann(nb::str("Node | Subgraph"))
                                                        .returns(nb::str("NodeName")), &get_node_name);
}

void def_conversion(nb::module_ &m) {
    m.attr("_generate_nodes_and_edges") = fn(
        m, "_generate_nodes_and_edges",
        Sig().a("dot_lineage").ann(nb::str("Dot | Subgraph")).a("all_nodes_by_name").ann(nb::str("dict[str, Node]"))
            .returns(nb::str("tuple[list[NodeDict], list[EdgeDict], list[NodeDict]]")), &generate_nodes_and_edges);
    m.attr("generate_json_lineage") = fn(
        m, "generate_json_lineage",
        Sig().a("dot_lineage").ann(nb::str("Dot")).a("indent", nb::none()).ann(nb::str("int | None")).returns("str"),
        &lineage_json::generate_json_lineage);
}

}  // namespace

namespace zq::lineage_json {

nb::object generate_json_lineage(nb::handle graph, nb::handle indent) {
    Level root = collect(graph);
    Counter object_counter;
    number_level(root, object_counter, false);
    Counter edge_counter;
    number_level_edges(root, edge_counter);
    nb::dict numbers;
    index_level(root, numbers);
    ImplicitEnds implicit;
    implicit.next_number = object_counter.peek();
    Entries entries = level_entries(root, numbers, implicit);
    entries.objects.attr("extend")(implicit.objects);
    nb::dict document;
    document["objects"] = entries.objects;
    document["edges"] = entries.edges;
    return kw_call(imp("json.dumps"), {document}, {{"indent", indent}});
}

}  // namespace zq::lineage_json

ZQ_MODULE(init_engine_utils_dot_to_json, "zorq_quorvel.engine.utils.dot_to_json") {
    m.attr("json") = imp("json");
    m.attr("count") = imp("itertools.count");
    m.attr("pydot") = imp("pydot");
    m.attr("Dot") = imp("pydot.Dot");
    m.attr("Subgraph") = imp("pydot.Subgraph");
    m.attr("Node") = imp("pydot.Node");
    m.attr("Edge") = imp("pydot.Edge");
    def_types(m);
    def_numbering(m);
    def_text_helpers(m);
    def_conversion(m);
}
