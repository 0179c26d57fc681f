"""A tree's node keeps its rule as the condition tree it was built as: the
child rules, simplified names and DOT labels come from that tree, never
from cutting the rule's text. So column names holding the grammar's own
words and brackets go through every road, a rule a hook writes in its own
way is read as the condition it is, and a node's kept tree follows it
through copies and pickles and never outlives a change of its rule."""
import copy
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms import ZorqDriftDecisionTreePandas
from zorq_quorvel.core.algorithms.drift_dataset_decision_tree import ZorqDriftDecisionTree as DatasetDriftTree
from zorq_quorvel.core.algorithms.eda_decisiontree import ZorqEDADecisionTree
from zorq_quorvel.core.algorithms.metric_decision_tree import ZorqMetricDecisionTree
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import check_condition, query_eval

from .dataset_tree_data import build

# names that a split of the rule's text at " and ", " or " or a bracket would cut
CATEGORICAL = ["(p)", "q or r"]
CONTINUOUS = ["x and y", "(a) or (b)"]


def grammar_frame(rows=400, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "x and y": rng.integers(0, 4, rows).astype(float),
        "(p)": rng.choice(["u", "v", "w"], rows).astype(object),
        "(a) or (b)": rng.normal(size=rows),
        "q or r": rng.choice(["k) or (l", "m and n"], rows).astype(object),
    })
    signal = (frame["x and y"] > 1).to_numpy() ^ (frame["(p)"] == "u").to_numpy()
    signal |= (frame["q or r"] == "m and n").to_numpy() & (frame["(a) or (b)"] > 0.5).to_numpy()
    return frame, signal.astype(int), rng


def selected(frame, rule):
    assert check_condition(rule) == rule
    return np.asarray(query_eval(frame, rule), dtype=bool)


def edge_labels(dot):
    return {(int(parent), int(child)): label.replace('\\"', '"').replace("\\\\", "\\")
            for parent, child, label in re.findall(r'(\d+) -> (\d+) \[label = "((?:[^"\\]|\\.)*)"\]', dot)}


def assert_flat_tree_reads_its_rules(tree, rows_of_rule, rows_of):
    assert any(name in node.segment_name for node in tree.nodes for name in CATEGORICAL + CONTINUOUS)
    labels = edge_labels(tree.as_dot())
    assert len(labels) == len(tree.nodes) - 1
    for index, node in enumerate(tree.nodes[1:], start=1):
        rows = rows_of(node)
        assert (rows_of_rule(node.segment_name) == rows).all(), node.segment_name
        assert (rows_of_rule(tree.simplify_segment_name(node.segment_name)) == rows).all()
        # the edge to the node is labelled with the one clause its split added
        parent = tree.nodes[node.parent_index]
        label = labels[(node.parent_index, index)]
        assert node.segment_name == (f"{parent.segment_name} and {label}" if parent.segment_name else label)
        assert len(re.findall(r"`[^`]*`", label)) == 1 and check_condition(label) == label
    for name in tree.get_all_segments(include_segments_below_min=True):
        if name != "all":
            assert check_condition(name) == name


class TestNamesHoldingTheGrammarsWords:
    def test_pandas_metric_tree(self):
        frame, target, _ = grammar_frame()
        tree = ZorqMetricDecisionTree(frame, pd.DataFrame({"t": target}), predictions=np.zeros(len(frame), dtype=int),
                                      categorical=CATEGORICAL, continuous=CONTINUOUS, threshold=1.0, min_samples=8,
                                      max_depth=4)
        tree.build_decision_tree()
        assert_flat_tree_reads_its_rules(tree, lambda rule: selected(frame, rule),
                                         lambda node: np.asarray(node.x_mask, dtype=bool))

    def test_pandas_drift_tree(self):
        frame, target, rng = grammar_frame()
        frame["s"] = rng.normal(size=len(frame)) + target * 2
        base, comparison = frame.iloc[:200].reset_index(drop=True), frame.iloc[200:].reset_index(drop=True)
        comparison = comparison.assign(s=comparison.s + (comparison["(p)"] == "v").to_numpy() * 3)
        tree = ZorqDriftDecisionTreePandas(base, comparison, "s", categorical=CATEGORICAL, continuous=CONTINUOUS,
                                           threshold=1e9, min_samples=8, max_depth=3)
        tree.build_decision_tree()
        assert_flat_tree_reads_its_rules(tree, lambda rule: selected(base, rule),
                                         lambda node: np.asarray(node.x_mask, dtype=bool))

    def test_dataset_drift_tree(self):
        frame, target, rng = grammar_frame()
        frame["score"] = rng.normal(size=len(frame)) + target * 2
        frame["y"] = target
        base = build(frame.iloc[:200].reset_index(drop=True), categorical=CATEGORICAL)
        comparison = build(frame.iloc[200:].reset_index(drop=True), categorical=CATEGORICAL)
        tree = DatasetDriftTree(base, comparison, "score", threshold=1e9, min_samples=10, max_depth=3)
        tree.build_decision_tree()
        segment = tree.dataset_segment
        rows_of_rule = lambda rule: base.get_eval(segment, rule).to_numpy(dtype=bool)
        assert_flat_tree_reads_its_rules(tree, rows_of_rule, lambda node: rows_of_rule(node.x_mask))
        for node in tree.nodes[1:]:
            assert node.number_of_samples == int(rows_of_rule(node.x_mask).sum())
            assert node.x_mask.replace("'", '"') == node.segment_name

    def test_eda_tree(self):
        frame, target, rng = grammar_frame()
        root = ZorqEDADecisionTree(frame, pd.Series(target + rng.random(len(frame))), categorical=CATEGORICAL,
                                   continuous=CONTINUOUS, min_samples=10, max_depth=4, threshold=1.0)
        pending, nodes = [root], []
        while pending:
            node = pending.pop()
            nodes.append(node)
            pending.extend(node.children)
        assert len(nodes) > 3
        for node in nodes[1:]:
            assert (selected(frame, node.segment_name) == np.asarray(node.mask, dtype=bool)).all()
            assert (selected(frame, root.simplify_segment_name(node.segment_name)) ==
                    np.asarray(node.mask, dtype=bool)).all()
        for rule, (mask, _, _) in root.get_segments(simplify=True).items():
            if rule != "all":
                assert (selected(frame, rule) == np.asarray(mask, dtype=bool)).all()


def small_tree(tree_class=ZorqMetricDecisionTree):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.integers(0, 4, 300).astype(float), "c": rng.choice(["u", "v", "w"], 300)})
    target = ((frame.a > 1) ^ (frame.c == "u")).astype(int)
    tree = tree_class(frame, pd.DataFrame({"t": target}), predictions=np.zeros(len(frame), dtype=int),
                      categorical=["c"], continuous=["a"], threshold=1.0, min_samples=8, max_depth=3)
    tree.build_decision_tree()
    return tree, frame


class AmpersandTree(ZorqMetricDecisionTree):
    """Writes its rules with "&" in place of "and"."""

    def create_split_node(self, anode, splitfunc, split_value, split_symbol, column_name):
        node = super().create_split_node(anode, splitfunc, split_value, split_symbol, column_name)
        node.segment_name = node.segment_name.replace(" and ", " & ")
        return node


class TestRulesAHookWrites:
    def test_rules_joined_by_ampersands(self):
        tree, frame = small_tree(AmpersandTree)
        deep = [node for node in tree.nodes if node.depth >= 2]
        assert deep and all(" & " in node.segment_name and " and " not in node.segment_name for node in deep)
        labels = edge_labels(tree.as_dot())
        for index, node in enumerate(tree.nodes[1:], start=1):
            rows = np.asarray(node.x_mask, dtype=bool)
            assert (selected(frame, node.segment_name) == rows).all()
            assert (selected(frame, tree.simplify_segment_name(node.segment_name)) == rows).all()
            # the label is the clause after the last "&", not the text past the parent's
            label = labels[(node.parent_index, index)]
            assert node.segment_name.endswith(label) and not label.startswith("&")
            assert check_condition(label) == label

    def test_a_rule_set_anew_is_read_from_its_new_text(self):
        tree, frame = small_tree()
        node = next(node for node in tree.nodes if node.depth == 2)
        index = tree.nodes.index(node)
        node.segment_name = '`c` == "w" and `a` > 2.0'
        assert f'-> {index} [label = "`a` > 2.0"]' in tree.as_dot()
        # the simplified name is the new rule's, not the one the node was grown with
        listed = tree.get_all_segments(simplify=True, include_segments_below_min=True)
        assert listed['`a` > 2.0 and `c` == "w"'].raw_business_rule == node.segment_name
        tree.nodes[0].segment_name = '`c` == "w" or `c` == "v"'
        child = tree.create_split_node(tree.nodes[0], np.greater, 1.0, ">", "a")
        # a parent joined by "or" stands between parentheses, whatever its node kept before
        assert child.segment_name == '(`c` == "w" or `c` == "v") and `a` > 1.0'
        assert (selected(frame, child.segment_name) == ((frame.c != "u") & (frame.a > 1)).to_numpy()).all()


class TestKeptTreesFollowTheirNodes:
    @pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda tree: pickle.loads(pickle.dumps(tree))])
    def test_copies_list_and_draw_as_the_original(self, duplicate):
        tree, frame = small_tree()
        twin = duplicate(tree)
        assert twin.as_dot() == tree.as_dot()
        for simplify in (False, True):
            assert list(twin.get_all_segments(simplify=simplify)) == list(tree.get_all_segments(simplify=simplify))
        # a copy grows children of its own from its nodes' rules
        child = twin.create_split_node(twin.nodes[1], np.greater, 0.5, ">", "a")
        assert child.segment_name == twin.nodes[1].segment_name + " and `a` > 0.5"
