import warnings

import networkx
import pydantic
import pytest

from zorq_quorvel.engine.entities import rca_config as package
from zorq_quorvel.engine.entities.rca_config import (
    LineageTransitionOption, RCAConfig, RCARecommenderConfig, TransitionCondition, ZorqRCA, ZorqRCATransitionOptions)
from zorq_quorvel.engine.entities.rca_config.rca_config import MIN_EDGE_COMPONENTS, process_edge

DEFAULT = ZorqRCATransitionOptions()


def graph_of(edges, entry="a"):
    return ZorqRCA.model_validate({"graph": edges, "default_entrypoint": entry}).graph


def error_text(edges, entry="a", **plan):
    with pytest.raises(pydantic.ValidationError) as caught:
        if plan:
            RCAConfig.model_validate({"tests": plan, "rca": {"graph": edges, "default_entrypoint": entry}})
        else:
            ZorqRCA.model_validate({"graph": edges, "default_entrypoint": entry})
    return str(caught.value)


def test_package_names():
    assert package.__all__ == ["ZorqDataset", "ZorqModel", "ZorqRCA", "ZorqRCATransitionOptions", "ZorqTestContext",
                               "ZorqTests", "LineageTransitionOption", "RCAConfig", "RCARecommenderConfig",
                               "TransitionCondition"]
    assert MIN_EDGE_COMPONENTS == 2
    assert [m.value for m in TransitionCondition] == ["success", "failure", "either"]
    assert LineageTransitionOption.BASE == "BASE"


@pytest.mark.parametrize(
    "edge, held",
    [
        (["a", "b"], ("a", "b", DEFAULT)),
        (["a", "b", True], ("a", "b", ZorqRCATransitionOptions(condition="failure"))),
        (["a", "b", False], ("a", "b", ZorqRCATransitionOptions(condition="success"))),
        (["a", "b", None], ("a", "b", None)),
        (["a", "b", {"feature_filter": True, "x": 1}], ("a", "b", ZorqRCATransitionOptions(feature_filter=True))),
        (["a", "b", True, "x"], ("a", "b", ZorqRCATransitionOptions(condition="failure"))),
    ],
)
def test_edge_forms(edge, held):
    assert graph_of([edge]) == [held, ("b", "T", None)]
    assert process_edge(edge) == held


@pytest.mark.parametrize(
    "edges, entry, message",
    [
        ([["a"]], "a", "Invalid edge ['a']. A valid edge must be a tuple with at least 2 members."),
        ([], "a", "Empty DAG for RCA graph."),
        ([["T", "a"]], "a", 'The terminal node "T" canot be used as a non-terminal node.'),
        ([["a", "T"], ["T", "a"]], "a", "Found one cycle for the nodes"),
        ([["a", "b", 1], ["b", "a"]], "a", "Found one cycle for the nodes"),
        ([["a", "a"]], "a", "Self loops with no context switch ('a', 'a') are not allowed."),
        ([["a", "a", None]], "a", "Self loops with no context switch ('a', 'a') are not allowed."),
        ([["a", "b"]], "T", 'Unknown default entry point "T" for RCA graph.'),
        ([["a", "b", 1]], "a", "graph"),
        ([["a", "b", {"condition": "sometimes"}]], "a", "graph"),
        (5, "a", "graph"),
        ([[["x"], "b"]], "a", "graph"),
        ([7], "a", "graph"),
    ],
)
def test_graph_rules(edges, entry, message):
    assert message in error_text(edges, entry)


def test_cycle_names_both_labels_and_terminal_edges():
    text = error_text([["a", "b"], ["b", "a"], ["a", "a", {"switch_to_parent_context": True}]])
    assert "['a', 'b']" in text or "['b', 'a']" in text
    assert graph_of([["a", "T", True]]) == [("a", "T", ZorqRCATransitionOptions(condition="failure"))]
    looped = graph_of([["a", "a", {"switch_to_parent_context": True}]])
    assert looped == [("a", "a", ZorqRCATransitionOptions(switch_to_parent_context=True))]


PLAN = {"nodes": {"a": ["t1"], "b": ["t2"]}, "config": {"a": {"t1": {"p": 1}}}}


@pytest.mark.parametrize(
    "nodes, edges, entry, message",
    [
        ({"T": ["x"], "a": ["t"], "b": ["t"]}, [["a", "b"]], "a",
         'The label "T" is reserved and cannot be used as a test node label.'),
        ({"a": []}, [["a", "b"]], "a", 'The label "a" has no tests associated with it.'),
        ({"a": ["t", "  "]}, [["a", "b"]], "a", 'Empty string test found for node "a"'),
        ({"a": ["t"]}, [["a", "b"]], "a", 'Unable to find node "b" in test nodes.'),
        ({"a": ["t"]}, [["a", "b"]], "z", 'Unknown default entry point "z" for RCA graph.'),
    ],
)
def test_plan_rules(nodes, edges, entry, message):
    text = error_text(edges, entry, nodes=nodes, config={})
    assert message in text
    if entry == "z":
        assert "Unable to find node" not in text


def test_plan_round_trip_and_pool_entry():
    plan = RCAConfig.model_validate({"tests": PLAN, "rca": {"graph": [["a", "b"]], "default_entrypoint": "a"}})
    assert plan.tests.config_overrides is None
    written = plan.model_dump_json()
    assert '["b","T",null]' in written and '"config_overrides":null' in written
    assert RCAConfig.model_validate_json(written) == plan
    entry = RCARecommenderConfig.model_validate({"test_name": "drift", "test_version": "1.0.0",
                                                 "rca_config": plan.model_dump(mode="json")})
    assert '"test_version":"1.0.0"' in entry.model_dump_json()
    with pytest.raises(pydantic.ValidationError):
        RCARecommenderConfig.model_validate({"test_name": "d", "test_version": "1.0", "rca_config": plan})


def test_apply_test_overrides_copies_values():
    plan = RCAConfig.model_validate({
        "tests": {"nodes": {"n": ["t"], "m": ["t"]}, "config": {"n": {"t": {"p": 1, "k": 5}}},
                  "config_overrides": {"n": {"t": {"p": "q", "r": "s"}, "u": {"x": "q"}}, "m": {"t": {"p": "q"}}}},
        "rca": {"graph": [["n", "m"]], "default_entrypoint": "n"}})
    parameters = {"q": [1, 2]}
    plan.apply_test_overrides(parameters)
    assert plan.tests.config == {"n": {"t": {"p": [1, 2], "k": 5}}}
    parameters["q"].append(3)
    assert plan.tests.config["n"]["t"]["p"] == [1, 2]
    plan.apply_test_overrides({"q": None})
    assert plan.tests.config["n"]["t"]["p"] is None
    plain = RCAConfig.model_validate({"tests": PLAN, "rca": {"graph": [["a", "b"]], "default_entrypoint": "a"}})
    plain.apply_test_overrides({"q": 1})
    assert plain.tests.config == PLAN["config"]


def test_networkx_graph():
    plan = RCAConfig.model_validate({"tests": PLAN, "rca": {"graph": [["a", "b"]], "default_entrypoint": "a"}})
    graph = plan.rca_networkx_graph
    assert isinstance(graph, networkx.DiGraph) and list(graph.nodes) == ["a", "b", "T"]
    expected = {"condition": "either", "switch_to_parent_context": False, "lineage_transition_option": "BASE",
                "maintain_base_comparison_linkage": False, "feature_filter": False}
    assert [graph.edges[e] for e in graph.edges] == [expected, expected]
    assert list(graph.edges["a", "b"]) == list(expected)
    graph.add_edge("x", "y")
    assert "x" not in plan.rca_networkx_graph


def test_import_leaves_warning_filters_alone():
    before = list(warnings.filters)
    import importlib

    importlib.import_module("zorq_quorvel.engine.entities.rca_config.rca_config")
    assert warnings.filters == before
