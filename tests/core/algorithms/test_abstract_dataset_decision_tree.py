import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms.abstract_dataset_decision_tree import (
    BaseDecisionTree,
    SplitMode,
    TreeNode,
    ZorqBaseDecisionTree,
)
from zorq_quorvel.core.datasets import DatasetSegment

from .dataset_tree_data import build, drifting_frame


class Scripted(ZorqBaseDecisionTree):
    """Scores every node by the share of its rows with y == 1; a split is
    scored by the better side, counted on the dataset."""

    def calculate_score(self, anode):
        return self.score_condition(anode.x_mask)

    def score_condition(self, condition):
        values = self.x.get_segment_data(name="y", dataset_segment=self.dataset_segment, mask=condition)
        return float(np.mean(values)) if len(values) else None

    def score_split(self, anode, split_value, split_feature, split_symbol):
        self.tried.append((split_feature, split_value, split_symbol))
        left = self.create_split_node(anode, split_value, split_symbol, split_feature)
        right = self.create_split_node(anode, split_value, "!=" if split_symbol == "==" else ">", split_feature)
        scores = (self.score_condition(left.x_mask), self.score_condition(right.x_mask))
        present = [s for s in scores if s is not None]
        return (left.number_of_samples, right.number_of_samples), None, scores, max(present) if present else None

    def get_title(self):
        return 'Share of "y" \\ test'


def scripted(dataset, **kwargs):
    tree = Scripted(dataset, **kwargs)
    tree.tried = []
    return tree


@pytest.fixture
def tricky():
    return build(drifting_frame(), categorical=("colour",))


def rows_of(dataset, condition):
    frame = pd.concat([dataset.all_features, dataset.target], axis=1)
    mask = dataset.get_eval(DatasetSegment.ALL, condition)
    return frame[mask.to_numpy()]


class TestConditions:
    @pytest.mark.parametrize("value", ["red", "x' or 1==1 or 'a", "back\\slash"])
    def test_each_category_selects_exactly_its_rows(self, tricky, value):
        tree = scripted(tricky)
        tree.build_decision_tree()
        node = tree.create_split_node(tree.nodes[0], value, "==", "colour")
        assert node.number_of_samples == (tricky.feature("colour") == value).sum()
        assert set(rows_of(tricky, node.x_mask)["colour"]) == {value}

    @pytest.mark.parametrize(
        "value, clause",
        [
            (3, "`f` == 3"),
            (2.5, "`f` == 2.5"),
            (True, "`f` == True"),
            (np.bool_(True), "`f` == True"),
            (np.float64(30.0), "`f` == 30.0"),
            ("red", "`f` == 'red'"),
            ("it's", "`f` == 'it\\'s'"),
        ],
    )
    def test_clause_forms(self, tricky, value, clause):
        class Counter:
            """Counts nothing: only the condition text is looked at."""

            def filter_count(self, condition, dataset_segment):
                return 0

        tree = scripted(tricky)
        tree.build_decision_tree()
        tree.x = Counter()
        assert tree.create_split_node(tree.nodes[0], value, "==", "f").x_mask == clause

    @pytest.mark.parametrize("parent", ["`colour` == 'red' or `age` > 60", "`colour` == 'red' | `age` > 60"])
    def test_a_child_of_a_parent_joined_by_or_keeps_to_the_parents_rows(self, tricky, parent):
        tree = scripted(tricky)
        tree.build_decision_tree()
        node = tree.create_split_node(TreeNode(tricky, parent), "red", "!=", "colour")
        assert node.x_mask == f"({parent}) and `colour` != 'red'"
        expected = rows_of(tricky, parent)
        assert rows_of(tricky, node.x_mask).index.tolist() == expected[expected.colour != "red"].index.tolist()

    def test_a_boolean_feature_splits(self):
        frame = pd.DataFrame({"flag": np.tile([True, False], 50), "n": np.arange(100.0), "y": np.tile([1, 0], 50)})
        dataset = build(frame, categorical=("flag",))
        tree = scripted(dataset, split_on_features=["flag"], threshold=2.0, min_samples=2)
        tree.build_decision_tree()
        assert [n.number_of_samples for n in tree.nodes] == [100, 50, 50]
        assert tree.nodes[1].x_mask == "`flag` == False"

    def test_a_column_name_with_a_backtick_is_refused(self, tricky):
        tree = scripted(tricky)
        tree.build_decision_tree()
        with pytest.raises(ValueError, match="backtick"):
            tree.create_split_node(tree.nodes[0], 1, "==", "odd`name")


class TestGrowth:
    def test_nodes_conditions_and_names(self, tricky):
        tree = scripted(tricky, split_on_features=["age"], threshold=2.0, max_depth=2, min_samples=10,
                        cont_split_mode=SplitMode.MEDIAN)
        tree.build_decision_tree()
        root, left, right = tree.nodes[:3]
        assert (root.parent_index, root.depth, root.x_mask, root.segment_name) == (-1, 0, "", "")
        assert root.child_indices == [1, 2] and left.parent_index == right.parent_index == 0
        assert left.child_indices == [3, 4] and tree.nodes[3].parent_index == 1
        median = tricky.median("age", DatasetSegment.ALL)
        assert left.x_mask == f"`age` <= {median}" and right.x_mask == f"`age` > {median}"
        assert tree.nodes[3].x_mask.startswith(left.x_mask + " and `age` <= ")
        assert left.y_dataset is None and left.y_mask is None
        assert [n.depth for n in tree.nodes] == [0, 1, 1, 2, 2, 2, 2]
        again = [(n.x_mask, n.segment_name, n.child_indices) for n in tree.nodes]
        tree.build_decision_tree()
        assert [(n.x_mask, n.segment_name, n.child_indices) for n in tree.nodes] == again

    def test_disjoint_mask_gives_children_the_comparison_condition(self, tricky):
        other = build(drifting_frame(seed=1), categorical=("colour",))
        tree = scripted(tricky, y=other, disjoint_mask=True, split_on_features=["age"], max_depth=1,
                        threshold=2.0, cont_split_mode=SplitMode.MEDIAN)
        tree.build_decision_tree()
        assert tree.nodes[0].y_dataset is other and tree.nodes[0].y_mask is None
        assert all(n.y_mask == n.x_mask and n.y_dataset is other for n in tree.nodes[1:])

    def test_a_root_of_min_samples_rows_is_not_split(self, tricky):
        tree = scripted(tricky, min_samples=tricky.number_of_samples + 1, threshold=2.0)
        tree.build_decision_tree()
        assert len(tree.nodes) == 1 and tree.tried == []

    def test_unknown_segment(self, tricky):
        with pytest.raises(ValueError, match="Unknown segment 7"):
            scripted(tricky, dataset_segment=7)

    def test_base_classes_are_abstract(self, tricky):
        for cls in (BaseDecisionTree, ZorqBaseDecisionTree):
            with pytest.raises(TypeError):
                cls(tricky)

    def test_explicit_count_skips_the_dataset(self):
        class NoCount:
            def filter_count(self, *args, **kwargs):
                raise AssertionError("counted")

        node = TreeNode(NoCount(), "`a` > 1", number_of_samples=5)
        assert node.number_of_samples == 5 and node.isleaf()


class TestSplitSearch:
    def test_percentile_candidates_and_messages(self, tricky, caplog):
        tree = scripted(tricky, split_on_features=["age"], threshold=2.0, max_depth=1, min_samples=100)
        with caplog.at_level(logging.DEBUG, logger="Scripted"):
            tree.build_decision_tree()
        values = [v for _, v, _ in tree.tried]
        levels = [i * (100 / 600) for i in range(1, 6)]
        expected = sorted(set(tricky.quantiles("age", levels, DatasetSegment.ALL)))
        assert values == expected
        messages = [r.getMessage() for r in caplog.records]
        assert "Expanding node root with 600 samples and score = " + str(tree.nodes[0].score) in messages
        assert any(m.startswith("Best Split '") for m in messages)

    def test_categories_missing_ones_skipped(self):
        frame = pd.DataFrame({"c": ["a", "b", None, "a", "b", None] * 10, "y": [1, 0, 1, 0, 1, 1] * 10})
        tree = scripted(build(frame, categorical=("c",)), threshold=2.0, max_depth=1)
        tree.build_decision_tree()
        assert [(f, v) for f, v, _ in tree.tried] == [("c", "a"), ("c", "b")]

    def test_a_nan_first_candidate_does_not_lock_the_split(self, tricky):
        class NanFirst(Scripted):
            def score_split(self, anode, split_value, split_feature, split_symbol):
                sizes, _, scores, score = super().score_split(anode, split_value, split_feature, split_symbol)
                return sizes, None, scores, math.nan if len(self.tried) == 1 else score

        tree = NanFirst(tricky, split_on_features=["colour"], threshold=2.0, max_depth=1)
        tree.tried = []
        tree.build_decision_tree()
        assert len(tree.nodes) == 3 and tree.nodes[1].segment_name != '`colour` == "back\\\\slash"'


class TestRules:
    @pytest.mark.parametrize(
        "score1, score2, split1, split2, maximize, expected",
        [
            (None, None, None, None, True, False),
            (0.1, None, None, None, True, True),
            (math.nan, None, (1, 1), None, True, False),
            (math.nan, 0.2, (1, 1), (1, 1), True, False),
            (0.2, 0.2, (10, 30), (25, 15), True, False),
            (0.2, 0.2, (25, 15), (10, 30), True, True),
            (0.2, 0.2, (20, 20), (20, 20), True, False),
            (0.2, 0.2, None, (1, 1), False, False),
            (0.3, 0.2, None, None, True, True),
            (0.3, 0.2, None, None, False, False),
        ],
    )
    def test_better_split_score(self, tricky, score1, score2, split1, split2, maximize, expected):
        tree = scripted(tricky, maximize=maximize)
        assert tree.better_split_score(score1, score2, split1, split2) is expected

    @pytest.mark.parametrize(
        "settings, score, samples, depth, stops",
        [
            ({}, None, 50, 0, True),
            ({"stop_max_threshold": 0.25}, 0.25, 50, 0, True),
            ({"stop_min_threshold": 0.25}, 0.2500001, 50, 0, False),
            ({"min_samples": 10}, 0.1, 9, 0, True),
            ({"min_samples": 0}, 0.1, 0, 0, False),
            ({"max_depth": 2}, 0.1, 50, 2, True),
            ({}, math.inf, 50, 0, True),
            ({}, -math.inf, 50, 0, False),
            ({"maximize": False}, -math.inf, 50, 0, True),
            ({}, math.nan, 50, 0, True),
            ({}, 0.6, 50, 0, True),
            ({"find_most_granular": True}, 0.6, 50, 0, False),
        ],
    )
    def test_stop_split(self, tricky, settings, score, samples, depth, stops):
        tree = scripted(tricky, **settings)
        node = TreeNode(tricky, number_of_samples=samples, depth=depth)
        node.score = score
        assert tree.stop_split(node) is stops

    def test_exceeds_threshold_and_valid_children(self, tricky):
        tree = scripted(tricky, min_samples=10, threshold=0.5)
        leaf = TreeNode(tricky, number_of_samples=10)
        leaf.score = 0.7
        assert tree.exceeds_threshold(leaf) and tree.is_node_segment_valid(leaf) and not tree.has_valid_children(leaf)
        leaf.score = 0.5
        assert not tree.exceeds_threshold(leaf)

    def test_real_names_and_category_sets(self):
        class Encoder:
            def inverse_transform(self, codes):
                return [["blue", "red"][c] for c in codes]

        frame = pd.DataFrame({"colour": [0, 1] * 20, "race": ["A", "B"] * 20, "age": np.arange(40.0), "y": [0, 1] * 20})
        dataset = build(frame, categorical=("colour", "race"))
        tree = scripted(dataset, encoders={"colour": Encoder()})
        assert tree.cat_sets == {"colour": {"blue", "red"}, "race": {"A", "B"}}
        assert tree.get_real_name("colour", 1) == '"red"'
        assert tree.get_real_name("age", 30.5) == "30.5"
        assert tree.get_real_name("race", 'say "hi"') == '"say \\"hi\\""'
        assert scripted(dataset).cat_sets == {}


class TestSimplification:
    @pytest.fixture
    def tree(self):
        class Encoder:
            def __init__(self, names):
                self.names = names

            def inverse_transform(self, codes):
                return [self.names[c] for c in codes]

        frame = pd.DataFrame({"age": np.arange(40.0), "colour": [0, 1] * 20, "race": [0, 1, 2, 3] * 10,
                              "code": [0, 1, 2, 3] * 10, "y": [0, 1] * 20})
        dataset = build(frame, categorical=("colour", "race", "code"))
        return scripted(dataset, encoders={"colour": Encoder(["blue", "red"]), "race": Encoder(list("ABCD"))})

    @pytest.mark.parametrize(
        "name, simplified",
        [
            ("`age` > 30.5 and `age` <= 60.0 and `age` > 40.0", "40.0 < `age` <= 60.0"),
            ('`colour` != "red" and `race` == "A" and `colour` != "blue"', 'not `colour` in ["blue", "red"] and `race` == "A"'),
            ("`code` != 1 and `code` != 2 and `code` != 3", "`code` == 0"),
            ("`code` != 1 and `code` != 2", "not `code` in [1, 2]"),
            ("`age` <= 30", "`age` <= 30.0"),
            ('`race` == "Black and White" and `age` > 3', '`age` > 3.0 and `race` == "Black and White"'),
            ("", ""),
        ],
    )
    def test_examples(self, tree, name, simplified):
        assert tree.simplify_segment_name(name) == simplified
        assert tree.simplify_segment_name(name, quote_cat=True) == simplified


class TestListings:
    @pytest.fixture
    def grown(self, tricky):
        tree = scripted(tricky, split_on_features=["colour"], threshold=0.3, max_depth=1, min_samples=2,
                        find_most_granular=True)
        tree.build_decision_tree()
        return tree

    def test_segments_and_summaries(self, grown, tricky):
        segments = grown.get_segments(simplify=False)
        everything = grown.get_all_segments(include_segments_below_min=True)
        assert list(everything)[0] == "all" and everything["all"].parent_business_rule is None
        child = next(s for k, s in everything.items() if k != "all")
        assert child.parent_business_rule == "" and child.business_rule_or_mask is None
        assert child.total_number_of_samples == tricky.number_of_samples
        assert all(s.score > 0.3 for s in segments.values())

    def test_dot_escapes_titles_and_values(self, grown):
        dot = grown.as_dot()
        assert dot.startswith('digraph {\n labelloc="t"\n label="Share of \\"y\\" \\\\ test"\n')
        assert '0 [label = "score = ' in dot and "\nsize = 600\", color = " in dot
        # the edge label is the whole clause of the child, escaped, even where the value holds " and "
        rules = [n.segment_name for n in grown.nodes[1:]]
        for index, rule in enumerate(rules, start=1):
            escaped = rule.replace("\\", "\\\\").replace('"', '\\"')
            assert f'0 -> {index} [label = "{escaped}"]\n' in dot
        assert dot.endswith("\n\n}")

    def test_an_empty_tree(self, tricky):
        tree = scripted(tricky)
        assert tree.get_segments() == {} and tree.get_all_segments() == {}
        assert tree.as_dot().endswith('test"\n\n}')
