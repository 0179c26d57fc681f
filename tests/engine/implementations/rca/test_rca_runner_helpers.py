import copy

import networkx as nx
import pandas as pd
import pytest

from zorq_quorvel.engine.entities.rca_config import (
    LineageTransitionOption,
    RCAConfig,
    ZorqDataset,
    ZorqModel,
    ZorqTestContext,
)
from zorq_quorvel.engine.implementations.rca import rca_runner_helpers as helpers
from zorq_quorvel.engine.test_pool import ConfigTestPool


@pytest.fixture
def lineage(states):
    """raw(a, b, c) -> df(a, b) -> X(a, b) and other(c) -> X; raw -> side(a)."""
    def frame(names, columns, line_no):
        return states.frame(pd.DataFrame({c: [1, 2, 3] for c in columns}), names=names, line_no=line_no)

    raw, df, x = frame(("raw",), "abc", 1), frame(("df",), "ab", 2), frame(("X",), "ab", 3)
    other, side = frame(("other",), "c", 4), frame(("side",), "a", 5)
    states.link(df, raw)
    states.link(x, df, other)
    states.link(side, raw)
    return {"raw": raw, "df": df, "X": x, "other": other, "side": side}


def context(state, comparison=None, base_features=(), **fields):
    return ZorqTestContext(dataset=ZorqDataset.from_scanned_state(state),
                           comparison_dataset=None if comparison is None else ZorqDataset.from_scanned_state(comparison),
                           base_features=list(base_features), **fields)


def plan(edges, nodes=None):
    nodes = nodes or {"n": ["z_score"], "m": ["z_score"], "p": ["z_score"]}
    return RCAConfig.model_validate({"tests": {"nodes": nodes, "config": {k: {} for k in nodes}},
                                     "rca": {"graph": edges, "default_entrypoint": "n"}}).rca_networkx_graph


@pytest.mark.parametrize("condition, issues, follow", [("either", True, True), ("either", False, True),
                                                        ("success", True, False), ("success", False, True),
                                                        ("failure", True, True), ("failure", False, False)])
def test_transition_conditions(condition, issues, follow):
    graph = plan([["n", "m", {"condition": condition}], ["m", "T"]])
    assert helpers.is_valid_transition(agraph=graph, anedge=("n", "m"), current_node_has_issues=issues) is follow
    with pytest.raises(TypeError):
        helpers.is_valid_transition(graph, ("n", "m"), issues)


def test_candidates_follow_the_outcome_and_keep_or_move_the_context(lineage):
    graph = plan([["n", "m"], ["n", "p", {"condition": "failure", "switch_to_parent_context": True}],
                  ["n", "T", {"condition": "success"}], ["m", "T"], ["p", "T"]])
    start = context(lineage["X"])
    passed = helpers.get_candidate_transitions(rca_graph=graph, node="n", context=start, issue_features=set(),
                                               node_issues_stack=[False, False])
    assert [(node, ctx is start) for node, ctx in passed] == [("m", True), ("T", True)]
    failed = helpers.get_candidate_transitions(rca_graph=graph, node="n", context=start, issue_features={"a"},
                                               node_issues_stack=[False, True])
    assert [node for node, _ in failed] == ["m", "p", "p"]
    parents = {frozenset(ctx.dataset.state.names) for _, ctx in failed[1:]}
    assert parents == {frozenset({"df"}), frozenset({"other"})}
    assert helpers.get_candidate_transitions(rca_graph=graph, node="m", context=start, issue_features=set(),
                                             node_issues_stack=[]) == [("T", start)]


@pytest.mark.parametrize(
    "feature_filter, required, kept",
    [(None, None, {"df": ["a", "b"], "other": ["c"]}),
     ({"a"}, None, {"df": ["a"]}),
     ({"c"}, set(), {"other": ["c"]}),
     ({"c"}, {"a", "b"}, {"df": []}),
     ({"a"}, {"a", "c"}, {}),
     (None, {"zz"}, {"df": ["a", "b"], "other": ["c"]})],
)
def test_parent_datastates(lineage, feature_filter, required, kept):
    found = helpers.get_valid_parent_datastates(ZorqDataset.from_scanned_state(lineage["X"]), feature_filter=feature_filter,
                                                required_base_features=required)
    assert {d.name: d.columns for d in found} == kept
    assert all(d.base is False for d in found)


def test_parent_contexts_share_what_does_not_move(lineage):
    start = context(lineage["df"], base_features=["a"], entrypoint="n")
    (parent,) = helpers.get_valid_parent_contexts(rcacontext=start)
    assert parent.dataset.state is lineage["raw"] and parent.child_context is start
    assert parent.parent_contexts == set() and parent.entrypoint == "n" and parent.base_features is start.base_features
    (moved,) = helpers.get_valid_parent_contexts(rcacontext=start, entrypoint="m")
    assert moved.entrypoint == "m"
    assert helpers.get_valid_parent_contexts(rcacontext=start,
                                             data_lineage_transition_options=LineageTransitionOption.COMPARISON) == []
    with pytest.raises(NotImplementedError, match="Unknown data lineage transition specified."):
        helpers.get_valid_parent_contexts(rcacontext=start, data_lineage_transition_options="SIDEWAYS")


def test_linkage_keeps_parents_on_the_path_between_base_and_comparison(lineage):
    start = context(lineage["X"], comparison=lineage["raw"])
    linked = helpers.get_valid_parent_contexts(rcacontext=start, maintain_base_comparison_linkage=True)
    assert [c.dataset.name for c in linked] == ["df"]
    loose = helpers.get_valid_parent_contexts(rcacontext=start)
    assert sorted(c.dataset.name for c in loose) == ["df", "other"]
    alone = context(lineage["X"])
    assert len(helpers.get_valid_parent_contexts(rcacontext=alone, maintain_base_comparison_linkage=True)) == 2
    to_comparison = context(lineage["df"], comparison=lineage["raw"])
    (kept,) = helpers.get_valid_parent_contexts(rcacontext=to_comparison, maintain_base_comparison_linkage=True)
    assert kept.dataset.state is lineage["raw"]


def pool_test(alias):
    return next(c for c in ConfigTestPool().list_all_configs if c.alias == alias)


def test_binding_a_test_to_a_context(lineage, states):
    with_features = pool_test("duplicate_ids")
    before = copy.deepcopy(with_features.model_dump())
    ctx = context(lineage["X"], comparison=lineage["raw"], base_features=["a"])
    ctx.dataset_labels = ZorqDataset.from_scanned_state(lineage["other"])
    ctx.comparison_dataset_labels = ZorqDataset.from_scanned_state(lineage["side"])
    bound = helpers.update_config_with_context(test_config=with_features, current_context=ctx)
    assert with_features.model_dump() == before
    assert bound.parameters["features"] == ["a"]
    assert bound.parameters["dataset"] == lineage["X"].object_id
    assert bound.parameters["comparison_dataset_label"] == lineage["side"].object_id
    assert bound.metadata["parameters"]["dataset_label"]["features"] == ["c"]
    plain = pool_test("z_score")
    unbound = helpers.update_config_with_context(test_config=plain, current_context=context(lineage["X"], base_features=["a"]))
    assert "features" not in unbound.parameters
    no_comparison = context(lineage["X"])
    no_comparison.comparison_dataset_labels = ZorqDataset.from_scanned_state(lineage["side"])
    lone = helpers.update_config_with_context(test_config=plain, current_context=no_comparison)
    assert "comparison_dataset" not in lone.parameters and "comparison_dataset_label" not in lone.parameters


def test_update_parameter_and_metadata_changes_only_its_entry():
    config = pool_test("z_score").model_copy(deep=True)
    config.metadata.pop("parameters", None)
    helpers.update_parameter_and_metadata(config, "dataset", "features", 7, ["a"])
    assert config.parameters["dataset"] == 7 and config.metadata["parameters"] == {"dataset": {"features": ["a"]}}
    config.metadata["parameters"]["dataset"]["kind"] = "frame"
    helpers.update_parameter_and_metadata(config, "dataset", "features", 8, ["b"])
    assert config.metadata["parameters"]["dataset"] == {"features": ["b"], "kind": "frame"}
