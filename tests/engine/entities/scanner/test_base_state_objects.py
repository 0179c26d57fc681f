"""State records: identity, links, lineage in DOT, data-state queries and metadata."""
import math
import os
import uuid

import numpy as np
import pandas as pd
import pydantic
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.engine.entities.scanner import (
    AbstractDataState, ClassifierProtocol, DataframeState, DataStateType, FunctionMapping, ModelState, State)
from zorq_quorvel.engine.entities.scanner.base_state_objects import get_redundant_ancestors


@pytest.fixture
def chain(link):
    """Links each state to the one before it."""
    def link_in_order(*states):
        for parent, child in zip(states, states[1:]):
            link(child, parent)
        return states
    return link_in_order


# ---------------------------------------------------------------- records


def test_records_are_pydantic_generic_and_abstract():
    assert issubclass(State, pydantic.BaseModel) and issubclass(FunctionMapping, pydantic.BaseModel)
    assert State.model_config["arbitrary_types_allowed"] is True
    assert issubclass(DataframeState, AbstractDataState) and issubclass(ModelState, State)
    with pytest.raises(TypeError):
        AbstractDataState(line_no=1, value=1)
    assert isinstance(DataStateType.DATASET, str) and DataStateType.LABELS == "labels"
    assert [member.value for member in DataStateType] == ["generic", "dataset", "labels"]
    with pytest.raises(pydantic.ValidationError):
        DataframeState(line_no="not a line", value=pd.DataFrame())
    with pytest.raises(pydantic.ValidationError):
        DataframeState(line_no=1, value=[1, 2])


def test_defaults_and_unknown_keywords(frame_state):
    mapping = FunctionMapping()
    assert isinstance(mapping.function_id, uuid.UUID) and mapping.function_arguments == set()
    assert mapping.function_name == "Anonymous" and FunctionMapping().function_id != mapping.function_id
    state = frame_state(unknown_keyword=3)
    assert state.names == set() and state.parent == set() and state.children == set()
    assert state.state_name is None and state.parent_func_mapping is None and state.node is None
    assert state.datastate_type is DataStateType.GENERIC


def test_identifiers_are_random_version_4_uuids_apart_in_a_forked_child(frame_state):
    made = [FunctionMapping().function_id for _ in range(300)] + [frame_state().state_id for _ in range(300)]
    assert len(set(made)) == len(made)
    for identifier in made[:3] + made[-3:]:
        assert type(identifier) is uuid.UUID and identifier.version == 4 and identifier.variant == uuid.RFC_4122
        assert identifier.is_safe is uuid.SafeUUID.unknown and uuid.UUID(str(identifier)) == identifier
    # a forked child draws its own identifiers, not those its parent draws next
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.write(writer, "".join(FunctionMapping().function_id.hex for _ in range(8)).encode())
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as pipe:
        text = pipe.read()
    os.waitpid(child, 0)
    in_child = {text[at:at + 32] for at in range(0, len(text), 32)}
    in_parent = {FunctionMapping().function_id.hex for _ in range(8)}
    assert len(in_child) == 8 and not in_child & in_parent


def test_identity_is_object_and_stack(frame_state):
    frame = pd.DataFrame({"a": [1]})
    first = frame_state(["df"], frame=frame, line_no=3)
    second = frame_state(["other"], frame=frame, line_no=9)
    assert first == second and hash(first) == hash(second) and len({first, second}) == 1
    assert first.object_id == id(frame)
    assert frame_state(frame=frame, stack=("main", "f,1")) != first
    assert frame_state(frame=frame.copy()) != first
    assert first != "df" and first != frame


def test_links_and_node_are_left_out_of_text_and_dump(frame_state, link):
    parent = frame_state(["p"])
    child = frame_state(["c"], node=None)
    link(child, parent)
    text = repr(child)
    assert "parent=" not in text.replace("parent_func_mapping", "") and "children=" not in text and "node=" not in text
    dumped = child.model_dump()
    assert set(dumped) == {"state_id", "names", "state_name", "line_no", "value", "parent_func_mapping",
                           "func_stack", "datastate_type"}
    plain = State(line_no=2, value=3, names={"c"})
    assert plain.metadata_json()["names"] == {"c"} and plain.metadata_json()["value"] == 3


def test_classifier_protocol_is_structural():
    class Shaped:
        def fit(self, x, y):
            return self

        def predict(self, x):
            return x

    class FitOnly:
        def fit(self, x, y):
            return self

    assert isinstance(Shaped(), ClassifierProtocol) and not isinstance(FitOnly(), ClassifierProtocol)


# ---------------------------------------------------------------- nameless parents, redundant ancestors


def test_nameless_parents_are_replaced_by_named_ancestors(frame_state, chain):
    g, p, q, s = frame_state(["g"]), frame_state(), frame_state(), frame_state(["s"])
    chain(g, p, q, s)
    s.remove_nameless_parent_states()
    assert s.parent == {g} and q.parent == {g} and p.parent == {g}
    assert p.children == set() and q.children == set() and g.children == {p}


def test_nameless_parent_removal_edge_cases(frame_state, link, chain):
    lone, named = frame_state(), frame_state(["named"])
    orphan_child = frame_state(["child"])
    link(orphan_child, lone)
    link(orphan_child, named)
    assert State._remove_nameless_parent_states(orphan_child) == {named}
    assert orphan_child.parent == {named}
    # a named parent that is also reached through a nameless one occurs once
    top, middle, bottom = frame_state(["top"]), frame_state(), frame_state(["bottom"])
    chain(top, middle, bottom)
    link(bottom, top)
    bottom.remove_nameless_parent_states()
    assert bottom.parent == {top}


def test_redundant_ancestors(frame_state, link):
    a, b, c = frame_state(["a"]), frame_state(["b"]), frame_state(["c"])
    assert get_redundant_ancestors(set()) == set()
    assert get_redundant_ancestors({a, c}) == set()
    link(b, a)
    assert get_redundant_ancestors({a, b}) == {a}
    link(c, b)
    assert get_redundant_ancestors({a, c}) == {a}


# ---------------------------------------------------------------- DOT lineage


def test_lineage_text_of_a_single_state(frame_state):
    state = frame_state(["df"])
    assert state.lineage == ("digraph G {\n" + state._to_node_str() +
                             ' [shape="circle", label="df", fontsize=12]\n\n\n\n}')
    assert len(state._to_node_str()) == 37 and "-" not in state._to_node_str()


def test_lineage_of_a_diamond_with_labels(frame_state, link):
    root = frame_state(["root"])
    left = frame_state(["l"], parent_func_mapping=FunctionMapping(function_name="f"))
    right = frame_state(["a", "b"])
    bottom = frame_state(["bottom"], parent_func_mapping=FunctionMapping(function_name="merge"))
    link(left, root), link(right, root), link(bottom, left), link(bottom, right)
    text = bottom.lineage
    assert text.count(root._to_node_str() + " [") == 1
    edge_lines = [line for line in text.splitlines() if " -> " in line]
    assert len(edge_lines) == 4
    assert f'{root._to_node_str()} -> {right._to_node_str()}[label="none"]' in edge_lines
    assert f'{left._to_node_str()} -> {bottom._to_node_str()}[label="merge"]' in edge_lines
    assert 'label="a,\nb"' in text or 'label="b,\na"' in text


def test_parent_function_nodes(frame_state, link):
    no_parents = frame_state(["x"], parent_func_mapping=FunctionMapping(function_name="f"))
    assert no_parents._get_parent_func_nodes() == set()
    unmapped = frame_state(["y"])
    link(unmapped, frame_state(["p"]))
    assert unmapped._get_parent_func_nodes() == set()
    mapping = FunctionMapping(function_name="pd.merge")
    child, first, second = frame_state(["c"], parent_func_mapping=mapping), frame_state(["p1"]), frame_state(["p2"])
    link(child, first), link(child, second)
    pairs = child._get_parent_func_nodes()
    nodes = {node.get_name() for node, _ in pairs}
    assert nodes == {f"pd.merge,{mapping.function_id}"}
    node = next(iter(pairs))[0]
    assert node.get("shape") == "diamond" and node.get("fillcolor") == "#46A0FF" and node.get("label") == "pd.merge"
    assert {edge.get_source() for _, edge in pairs} == {first._to_node_str(), second._to_node_str()}
    data_node = child._to_node()
    assert data_node.get_name() == child._to_node_str() and data_node.get("shape") == "circle"
    assert data_node.get("label") is None


@pytest.mark.parametrize(
    "own_name, names, parent_names, expected",
    [
        ("given", {"x"}, [], "given"),
        (None, {"x"}, [], "AnonymousDFState"),
        (None, {"y"}, ["y"], "y"),
        (None, {"y"}, ["z"], "y"),
        (None, set(), ["z"], "z"),
        (None, set(), [None], "AnonymousDFState"),
    ],
)
def test_display_name(own_name, names, parent_names, expected, frame_state, link):
    state = frame_state(names, state_name=own_name)
    for parent_name in parent_names:
        link(state, frame_state(["p"], state_name=parent_name))
    assert state._get_state_name() == expected


# ---------------------------------------------------------------- feature queries


def test_categorical_threshold_and_nulls(frame_state):
    constant20 = frame_state(frame=pd.DataFrame({"c": [1] * 20}))
    constant21 = frame_state(frame=pd.DataFrame({"c": [1] * 21}))
    assert constant20.categorical_features == [] and constant21.categorical_features == ["c"]
    nulls = frame_state(frame=pd.DataFrame({"n": [np.nan] * 5, "v": range(5)}))
    assert nulls.categorical_features == ["n"]
    assert frame_state(frame=pd.DataFrame({"n": []})).categorical_features == []
    mixed = frame_state(frame=pd.DataFrame({"num": [1.0, 2.0], "text": ["a", "b"], "i": [1, 2]}))
    assert mixed.numerical_features == ["num", "i"]
    assert mixed.number_of_features() == 3 and mixed.feature_present("text") and not mixed.feature_present("x")
    assert mixed.feature_present_in_datastate("i") and not mixed.feature_present_in_datastate("zz")


def test_id_features(frame_state):
    rows = 100
    frame = pd.DataFrame({
        "text95": [f"t{i % 95}" for i in range(rows)],
        "text90": [f"t{i % 90}" for i in range(rows)],
        "floats": np.arange(rows, dtype=float),
        "Customer_ID": [1] * rows,
        "user_identity": [2] * rows,
    })
    state = frame_state(frame=frame)
    assert state.id_features == ["text95", "Customer_ID", "user_identity"]
    frame["text90"] = [f"u{i}" for i in range(rows)]
    assert "text90" not in state.id_features  # kept from the first reading
    assert frame_state(frame=pd.DataFrame({"a": []})).id_features == []
    big = frame_state(frame=pd.DataFrame({"k": np.arange(1000) % 97}))
    assert big.id_features == frame_state(frame=big.value).id_features


def test_feature_mapping_and_ids_in_lineage(frame_state, link):
    parent = frame_state(["p"], frame=pd.DataFrame({"a": [1, 2], "row_id": [1, 2]}))
    child = frame_state(["c"], frame=pd.DataFrame({"a": [1, 2], "b": [3, 4]}))
    link(child, parent)
    link(child, ModelState(line_no=1, value=LogisticRegression()))
    mapping = child.feature_mapping
    assert mapping["a"] == {parent} and mapping["b"] == set()
    assert "row_id" in child.id_features_in_lineage


# ---------------------------------------------------------------- lineage queries


def test_ancestors_and_common_ancestors(frame_state, link, chain):
    a, b, c = frame_state(["a"]), frame_state(["b"]), frame_state(["c"])
    chain(a, b, c)
    link(c, a)
    assert c._get_ancestors() == {b: 1, a: 1}
    root, left, right = frame_state(["r"]), frame_state(["l"]), frame_state(["rt"])
    link(left, root), link(right, root)
    assert left.get_lowest_common_ancestor_states(right) == {root}
    assert left.get_lowest_common_ancestor_states(left) == {left}
    assert root.get_lowest_common_ancestor_states(left) == set()
    top, middle, x, y = frame_state(["t"]), frame_state(["m"]), frame_state(["x"]), frame_state(["y"])
    link(middle, top), link(x, middle), link(y, middle)
    assert x.get_lowest_common_ancestor_states(comparison_state=y) == {middle}


def test_descendants_and_states_between(frame_state, link, chain):
    p, x, s, q = frame_state(["p"]), frame_state(["x"]), frame_state(["s"]), frame_state(["q"])
    chain(p, x, s)
    link(s, q)
    assert s.is_descendent(s) and s.is_descendent(p) and not p.is_descendent(s)
    assert s.get_all_states_between(p) == {x, p}
    assert s.get_all_states_between(s) == set()
    assert s.get_all_states_between(frame_state(["unrelated"])) == set()


# ---------------------------------------------------------------- metadata


def test_data_state_metadata(frame_state):
    frame = pd.DataFrame({
        "amount": [5.0, np.nan] * 50,
        "flag": [0] * 60 + [1] * 40,
        "order_id": range(100),
        "empty": [np.nan] * 100,
    })
    mapping = FunctionMapping(function_name="load")
    state = frame_state(["b", "a"], frame=frame, parent_func_mapping=mapping)
    meta = state.metadata_json()
    assert list(meta) == ["id", "object_id", "variable_names", "table", "columns", "parent_function"]
    assert meta["variable_names"] == ["a", "b"] and meta["object_id"] == str(id(frame))
    assert meta["table"] == {"number_of_rows": 100, "number_of_columns": 4}
    amount = meta["columns"]["amount"]
    assert amount["dtype"] == "float64" and amount["number_of_nulls"] == 50 and amount["number_of_unique"] == 1
    assert "category_counts" in amount  # one value among 100 rows is categorical
    flag = meta["columns"]["flag"]
    assert list(flag["category_counts"].items()) == [("0", 60), ("1", 40)] and "min" not in flag
    order = meta["columns"]["order_id"]
    assert order["is_id_feature"] is True and "min" not in order and "category_counts" not in order
    assert meta["columns"]["empty"]["category_counts"] == {}
    assert meta["parent_function"] == {"function_name": "load", "function_id": str(mapping.function_id),
                                       "dataset_function_arguments": []}


def test_statistics_and_empty_tables(frame_state):
    two = frame_state(frame=pd.DataFrame({"v": np.arange(40, dtype=float)}))
    stats = two.metadata_json()["columns"]["v"]
    assert stats["min"] == 0.0 and stats["max"] == 39.0 and stats["mean"] == 19.5 and isinstance(stats["std"], float)
    single = frame_state(frame=pd.DataFrame({"v": [5.0] + [np.nan] * 30 + list(np.arange(30.0))}))
    assert single.metadata_json()["columns"]["v"]["number_of_nulls"] == 30
    # one value has no sample deviation: NaN passes through as a float
    lone = frame_state(frame=pd.DataFrame({"v": [5.0]})).metadata_json()["columns"]["v"]
    assert lone["min"] == lone["max"] == lone["mean"] == 5.0
    assert isinstance(lone["std"], float) and math.isnan(lone["std"])
    empty = frame_state(frame=pd.DataFrame({"v": pd.Series([], dtype=float)}))
    column = empty.metadata_json()["columns"]["v"]
    assert column["min"] is None and column["std"] is None and column["number_of_unique"] == 0
    assert frame_state().metadata_json()["parent_function"] is None


def test_model_state_metadata(frame_state):
    features = [frame_state(["v1"]), frame_state(["v2"])]
    labels = [frame_state(["l1"])]
    estimator = LogisticRegression()
    model = ModelState(line_no=1, value=estimator, names={"m"}, validation_dataset=features, validation_labels=labels)
    meta = model.metadata_json()
    assert meta["model"] == str(estimator) and meta["variable_names"] == ["m"]
    assert meta["training_dataset"] == {"features": None, "labels": None}
    assert meta["validation_datasets"] == [{"features": str(features[0].state_id), "labels": str(labels[0].state_id)}]
    assert meta["id"] == str(model.state_id) and meta["object_id"] == str(id(estimator))
