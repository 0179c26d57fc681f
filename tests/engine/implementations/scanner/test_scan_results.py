"""The scan result store, its queries, the lineage graph and the lineage queries."""
import json

import astroid
import numpy as np
import pandas as pd
import pydot
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.engine.entities.scanner import FunctionMapping, ModelState, State
from zorq_quorvel.engine.implementations.scanner import CodeScannerResult


def result_of(*states):
    result = CodeScannerResult()
    for state in states:
        result.add_result(state)
    return result


# ---------------------------------------------------------------- store


def test_adding_merges_names_into_the_stored_state(frame_state):
    frame = pd.DataFrame({"a": [1]})
    first = frame_state(["df"], frame=frame, line_no=3)
    result = result_of(first, frame_state(["alias"], frame=frame, line_no=9))
    assert result.values == [first] and first.names == {"df", "alias"} and first.line_no == 3


def test_identity_lookups_in_store_order(frame_state):
    frame = pd.DataFrame({"a": [1]})
    outer, inner = frame_state(["df"], frame=frame), frame_state(["x"], frame=frame, stack=("main", "f,1"))
    model = ModelState(line_no=2, value=LogisticRegression(), func_stack=("main",))
    result = result_of(outer, inner, model)
    assert result.get_state_by_object_id(id(frame)) is outer
    assert result.get_states_by_object_id(id(frame)) == [outer, inner]
    assert result.get_states_by_object_id(12345) == []
    assert result.get_dataframe_state_by_object_id(id(frame)) is outer
    assert result.get_model_state_by_object_id(id(model.value)) is model
    assert result.get_model_state_by_object_id(id(frame)) is None
    assert result.get_state_by_id_and_func_stack(id(frame), ("main", "f,1")) is inner
    assert result.get_dataframe_by_id_and_func_stack(id(model.value), ("main",)) is None
    assert result.get_state_by_id_and_func_stack(id(model.value), ("main",)) is model


def test_name_lookups_take_the_earliest_state(frame_state):
    first = ModelState(line_no=5, value=LogisticRegression(), names={"model"})
    second = ModelState(line_no=9, value=LogisticRegression(), names={"model"})
    result = result_of(first, second)
    assert result.get_model_state("model") is first
    assert result.get_model_state("model", 9) is second
    assert result.get_model_state("model", 7) is None
    assert result.get_model_state("model", 0) is first
    assert result.list_models() == ["model"]
    shared = result_of(frame_state(["df"]), frame_state(["df", "train"]))
    assert sorted(shared.list_dataframes()) == ["df", "train"]
    assert shared.get_dataframe_state("train").names == {"df", "train"}


def test_last_state_of_a_function_is_a_prefix_match(frame_state):
    older = frame_state(["a"], stack=("main", "fit_transform,1"))
    newer = frame_state(["b"], stack=("main", "fit,2"))
    assert result_of(older, newer).get_last_state_from_func_name("fit") is newer
    assert result_of(older).get_last_state_from_func_name("fit") is older
    assert result_of(older).get_last_state_from_func_name("predict") is None


def test_cleanups(frame_state, link):
    class WithPredict:
        def fit(self, x, y):
            return self

        def predict(self, x):
            return x

    kept_model = ModelState(line_no=1, value=WithPredict())
    class_model = ModelState(line_no=1, value=WithPredict)
    plain = State(line_no=1, value=3)
    data = frame_state(["df"])
    result = result_of(data, kept_model, class_model, plain)
    result.remove_invalid_modelstates()
    assert result.values == [data, kept_model]
    assert result.get_state_by_object_id(id(WithPredict)) is None
    parent_one, parent_two, nameless = frame_state(["p1"]), frame_state(["p2"]), frame_state()
    link(nameless, parent_one), link(nameless, parent_two)
    nameless_model = ModelState(line_no=1, value=WithPredict())
    result = result_of(parent_one, parent_two, nameless, nameless_model)
    result.remove_nameless_states()
    assert result.values == [parent_one, parent_two, nameless_model]
    assert parent_one.children == set() and parent_two.children == set()
    assert result.get_states_by_object_id(nameless.object_id) == []
    result.clear()
    assert result.values == [] and result.get_model_state_by_object_id(id(nameless_model.value)) is None


def test_get_or_add_state_from_dataframe(frame_state):
    frame = pd.DataFrame({"a": [1]})
    stored = frame_state(["df"], frame=frame, stack=("main", "f,1"))
    result = result_of(stored)
    assert result.get_or_add_state_from_dataframe(frame, 4) is stored
    fresh = np.arange(3)
    created = result.get_or_add_state_from_dataframe(fresh, 12)
    assert created.line_no == 12 and created.func_stack == () and result.get_dataframe_state_by_object_id(id(fresh)) is created
    with pytest.raises(ValueError, match="Dataset on line number: 12 is of unsupported data type: <class 'list'>"):
        result.get_or_add_state_from_dataframe([1, 2], 12)
    result.remove_nameless_states()
    assert result.values == [stored]


# ---------------------------------------------------------------- lineage queries


def test_validation_labels_lookup(frame_state):
    features = frame_state(["X_val"], frame=pd.DataFrame({"a": range(4), "b": range(4)}))
    model = ModelState(line_no=1, value=LogisticRegression())
    assert result_of(features).get_validation_dfstate(model) is None
    model.validation_dataset.append(features)
    nameless = frame_state(frame=pd.DataFrame({"y": range(4)}))
    other_nameless = frame_state(frame=pd.DataFrame({"y": range(4)}))
    result = result_of(features, nameless, other_nameless)
    assert result.get_validation_dfstate(model) is nameless and nameless.names == {"validation_labels"}
    assert result.get_validation_dfstate(model) is nameless and other_nameless.names == set()
    named = frame_state(["y_val"], frame=pd.DataFrame({"y": range(4)}))
    fresh_nameless = frame_state(frame=pd.DataFrame({"y": range(4)}))
    assert result_of(features, fresh_nameless, named).get_validation_dfstate(model) is named
    assert fresh_nameless.names == set()


def test_shortest_paths(frame_state, link):
    top, left, right, bottom = frame_state(["t"]), frame_state(["l"]), frame_state(["r"]), frame_state(["b"])
    link(left, top), link(right, top), link(bottom, left), link(bottom, right)
    result = result_of(top, left, right, bottom)
    path = result.get_shortest_path(top, bottom)
    assert len(path) == 3 and path[0] is bottom and path[-1] is top
    assert result.get_shortest_path(bottom, top) == []
    stranger = frame_state(["s"])
    assert result.get_shortest_path(stranger, stranger) == [stranger]
    assert result.get_shortest_path(stranger, bottom) == []
    through_model = frame_state(["m_out"])
    model = ModelState(line_no=1, value=LogisticRegression())
    link(through_model, model), link(model, top)
    assert result_of(top, through_model).get_shortest_path(top, through_model) == []


# ---------------------------------------------------------------- lineage graph


def test_empty_graph_and_formats():
    result = CodeScannerResult()
    dot = result.create_full_lineage_graph()
    graph = pydot.graph_from_dot_data(dot)[0]
    assert graph.get_name().strip('"') == "full-lineage" and graph.get("compound") == "true" and graph.get_subgraph_list() == []
    assert json.loads(result.create_full_lineage_graph(format="json")) == {"objects": [], "edges": []}
    assert result.create_full_lineage_graph(format="svg") is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'encoding'"):
        result.create_full_lineage_graph(format="dot", encoding="latin-1")


def test_graph_places_states_in_nested_clusters(frame_state):
    outer_stack = ("main", "load,aaa")
    inner_stack = ("main", "load,aaa", "clean,bbb")
    top = frame_state(["raw"], stack=("main",), node=astroid.extract_node("raw = pd.read_csv(path)"))
    first = frame_state(["df"], stack=inner_stack, state_name="df")
    second = frame_state(["df"], stack=inner_stack, frame=pd.DataFrame({"b": [1]}), state_name="df")
    third = frame_state(["df"], stack=inner_stack, frame=pd.DataFrame({"c": [1]}), state_name="df")
    elsewhere = frame_state(["df"], stack=outer_stack, state_name="df")
    result = result_of(top, first, second, third, elsewhere)
    graph = pydot.graph_from_dot_data(result.create_full_lineage_graph())[0]
    load = graph.get_subgraph('"cluster_load,aaa"')[0]
    assert load.get("label") == "load"
    clean = load.get_subgraph('"cluster_clean,bbb"')[0]
    labels = [node.get("label") for node in clean.get_node_list()]
    assert labels == ["df", '"df`"', '"df``"']
    assert [node.get("label") for node in load.get_node_list()] == ["df"]
    source = [node for node in graph.get_node_list() if node.get_name().startswith('"pd.read_csv,')]
    assert len(source) == 1 and source[0].get("shape") == "diamond"


def test_shared_calls_and_cluster_edges(frame_state, link):
    parent = frame_state(["raw"])
    mapping = FunctionMapping(function_name="split")
    left, right = frame_state(["a"], parent_func_mapping=mapping), frame_state(["b"], parent_func_mapping=mapping)
    link(left, parent), link(right, parent)
    inner = frame_state(["inner"], stack=("main", "clean,ccc"))
    from_call = frame_state(["out"], parent_func_mapping=FunctionMapping(function_name="clean"))
    link(from_call, inner)
    result = result_of(parent, left, right, inner, from_call)
    dot = result.create_full_lineage_graph()
    graph = pydot.graph_from_dot_data(dot)[0]
    function_nodes = [node for node in graph.get_node_list() if node.get_name().startswith('"split,')]
    assert len(function_nodes) == 1
    inputs = [edge for edge in graph.get_edge_list() if edge.get_source() == parent._to_node_str()]
    assert len(inputs) == 1
    cluster_edges = [edge for edge in graph.get_edge_list() if edge.get("ltail")]
    assert len(cluster_edges) == 1 and cluster_edges[0].get_destination() == from_call._to_node_str()
    document = json.loads(result.create_full_lineage_graph(format="json"))
    names = {entry["name"] for entry in document["objects"]}
    ids = {entry["_gvid"] for entry in document["objects"]}
    assert parent._to_node_str() in names
    assert all(edge["tail"] in ids and edge["head"] in ids for edge in document["edges"])


def test_edges_only_join_nodes_of_the_graph(frame_state, link):
    # a parent that is no data state of the result gets no input edge, and a
    # matching cluster without a node of its own is drawn as no match
    ghost = frame_state(["ghost"])
    model_parent = ModelState(line_no=1, value=LogisticRegression(), names={"m"})
    child = frame_state(["child"], parent_func_mapping=FunctionMapping(function_name="outer"))
    link(child, ghost), link(child, model_parent)
    deep = frame_state(["deep"], stack=("main", "outer,o1", "inner,i1"))
    result = result_of(deep, child)
    graph = pydot.graph_from_dot_data(result.create_full_lineage_graph())[0]
    node_names = set()

    def collect(g):
        node_names.update(node.get_name() for node in g.get_node_list())
        for sub in g.get_subgraph_list():
            collect(sub)

    collect(graph)
    for edge in graph.get_edge_list():
        assert edge.get_source() in node_names and edge.get_destination() in node_names
    document = json.loads(result.create_full_lineage_graph(format="json"))
    assert len(document["edges"]) == 1  # function node -> child
