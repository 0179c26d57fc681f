import gc
import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms.abstract_decision_tree import BaseDecisionTree, TreeNode, ZorqBaseDecisionTree
from zorq_quorvel.core.algorithms.segment_types import SegmentSummary


class MeanTree(ZorqBaseDecisionTree):
    """Scores a node by the mean of y's first column at its rows; a split by the better side."""

    def calculate_score(self, anode):
        values = self.get_y_masked_feature(anode, self.y_columns[0])
        return float(np.mean(values.astype(float))) if len(values) else None

    def score_split(self, anode, split_feature=None, split_function=None, split_value=None, split_symbol=None):
        left = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), dtype=bool)
        target = self.get_y_masked_feature(anode, self.y_columns[0]).astype(float)
        if left.sum() < 2 or (~left).sum() < 2:
            return None
        return max(target[left].mean(), target[~left].mean())


class ScriptedTree(BaseDecisionTree):
    """A direct subclass whose stop rule and split search are scripted per node name."""

    def __init__(self, x, y, splits, **kwargs):
        super().__init__(x, y, **kwargs)
        self.splits = splits

    def is_categorical(self, acolumn):
        return acolumn == "c"

    def is_continuous(self, acolumn):
        return acolumn == "v"

    def calculate_score(self, anode):
        return anode.number_of_samples

    def better_split_score(self, a, b):
        return b is None or (a is not None and a > b)

    def score_split_categorical(self, anode, split_value, split_feature):
        return 1.0

    def score_split_continuous(self, anode, split_value, split_feature):
        return 1.0

    def stop_split(self, anode):
        return anode.segment_name not in self.splits

    def find_best_split(self, anode):
        return self.splits.get(anode.segment_name)

    def get_real_name(self, afeature, avalue):
        return str(avalue)

    def is_node_segment_valid(self, anode):
        return super().is_node_segment_valid(anode)

    def exceeds_threshold(self, anode):
        return True


@pytest.fixture
def small_frame():
    x = pd.DataFrame({"c": ["a", "b", "a", "b", "a", "c"], "v": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    y = pd.DataFrame({"t": [1, 0, 1, 0, 1, 1]})
    return x, y


class TestTreeNode:
    def test_defaults_and_masks(self):
        node = TreeNode()
        assert node.x_mask == [] and node.y_mask is node.x_mask
        assert (node.x_int_mask, node.y_int_mask, node.number_of_samples, node.depth) == ([], [], 0, 0)
        assert (node.segment_name, node.parent_index, node.score, node.child_indices) == ("", -1, None, [])
        assert node.isleaf()
        mask = np.array([True, False, True])
        node = TreeNode(mask, unknown="ignored")
        assert node.x_int_mask == [0, 2] and node.y_mask is mask and node.y_int_mask == [0, 2]
        assert node.y_int_mask is not node.x_int_mask
        node = TreeNode(x_mask=[0, 2, 0], y_mask=np.array([1, 0, 0, 1, 1]))
        assert node.x_int_mask == [1] and node.y_int_mask == [0, 3, 4] and node.number_of_samples == 1
        node = TreeNode(y_mask=[True, True])
        assert node.x_mask == [] and node.number_of_samples == 0 and node.y_int_mask == [0, 1]
        node.child_indices.append(3)
        assert not node.isleaf()

    def test_kept_mask_is_not_copied(self):
        mask = np.array([True, False])
        node = TreeNode(mask)
        mask[1] = True
        assert node.x_mask[1] and node.x_int_mask == [0] and node.number_of_samples == 1
        # the positions, read first after the mask changed, are still those it was given with
        node = TreeNode(mask, np.array([False, True, True]))
        mask[0] = False
        assert (node.y_int_mask, node.x_int_mask, node.number_of_samples) == ([1, 2], [0, 1], 2)
        # and they can be replaced
        node.x_int_mask, node.y_int_mask = [1], [2]
        assert (node.x_int_mask, node.y_int_mask) == ([1], [2])


class TestBaseTree:
    def test_abstract_classes_refuse_construction(self, small_frame):
        x, y = small_frame
        with pytest.raises(TypeError):
            BaseDecisionTree(x, y)
        with pytest.raises(TypeError):
            ZorqBaseDecisionTree(x, y)
        tree = MeanTree(x, y)
        assert tree.get_title() == "Abstract Decision Tree"
        assert tree.logger.name == "MeanTree"

    def test_fields_after_construction(self):
        x = pd.DataFrame(np.zeros((1000, 7)), columns=list("abcdefg"))
        tree = ScriptedTree(x, x, {}, extra=1)
        assert (tree.number_of_samples, tree.number_of_features) == (1000, 7)
        assert tree.x_columns == list("abcdefg") and tree.nodes == []
        assert (tree.min_samples, tree.max_depth, tree.disjoint_mask) == (2, -1, False)
        assert tree.simplify_segment_name("`a` == 1") == "`a` == 1"

    def test_growth_order_indices_and_names(self, small_frame):
        x, y = small_frame
        # the shown label "a" is not a literal: the rule quotes it, so it never reads a column a
        splits = {"": ("c", "a", 1.0), '`c` == "a"': ("v", 3.0, 1.0)}
        tree = ScriptedTree(x, y, splits)
        tree.build_decision_tree()
        names = [node.segment_name for node in tree.nodes]
        assert names == ["", '`c` == "a"', '`c` != "a"', '`c` == "a" and `v` <= 3.0', '`c` == "a" and `v` > 3.0']
        assert tree.nodes[0].child_indices == [1, 2] and tree.nodes[1].child_indices == [3, 4]
        assert [node.parent_index for node in tree.nodes] == [-1, 0, 0, 1, 1]
        assert [node.depth for node in tree.nodes] == [0, 1, 1, 2, 2]
        assert [node.number_of_samples for node in tree.nodes] == [6, 3, 3, 2, 1]
        assert all(node.score == node.number_of_samples for node in tree.nodes)
        first = [node.segment_name for node in tree.nodes]
        tree.build_decision_tree()
        assert [node.segment_name for node in tree.nodes] == first and len(tree.nodes) == 5

    def test_missing_values_in_children(self):
        x = pd.DataFrame({"c": ["a", None, "b"], "v": [1.0, np.nan, 3.0]})
        tree = ScriptedTree(x, x, {"": ("v", 2.0, 1.0)})
        tree.build_decision_tree()
        assert [n.x_int_mask for n in tree.nodes[1:]] == [[0], [2]]
        tree = ScriptedTree(x, x, {"": ("c", "a", 1.0)})
        tree.build_decision_tree()
        assert [n.x_int_mask for n in tree.nodes[1:]] == [[0], [1, 2]]

    def test_bad_split_result_and_column(self, small_frame):
        x, y = small_frame
        with pytest.raises(ValueError):
            ScriptedTree(x, y, {"": ("c", "a")}).build_decision_tree()
        tree = ScriptedTree(x, y, {"": ("c", "a", 1.0)})
        tree.x_columns = ["v"]
        with pytest.raises(ValueError):
            tree.build_decision_tree()

    def test_getter_memo_keeps_array_and_holds_trees_weakly(self, small_frame):
        x, y = small_frame
        tree = MeanTree(x, y)
        node = TreeNode(np.array([True, False, True, False, False, True]))
        first = tree.get_x_masked_feature(node, "v")
        assert first is tree.get_x_masked_feature(node, "v")
        assert list(first) == [1.0, 3.0, 6.0]
        assert list(tree.get_x_masked_feature(node)) == ["a", "a", "c"]
        whole = tree.get_x_masked(node)
        assert whole is tree.get_x_masked(node) and whole.shape == (3, 2)
        assert list(tree.get_y_masked_feature(node, "t")) == [1, 1, 1]
        others = [TreeNode(np.ones(6, dtype=bool)) for _ in range(32)]
        for other in others:
            tree.get_x_masked_feature(other, "v")
        assert tree.get_x_masked_feature(node, "v") is not first
        with pytest.raises(ValueError):
            tree.get_x_masked_feature(node, "zzz")
        import weakref

        probe = TreeNode(np.ones(6, dtype=bool))
        tree.get_x_masked(probe)
        reference = weakref.ref(probe)
        del probe
        gc.collect()
        assert reference() is None


class TestThresholdRules:
    @pytest.mark.parametrize(
        "a, b, maximize, expected",
        [
            (None, 1.0, True, False),
            (1.0, None, True, True),
            (None, None, True, False),
            (1.0, 1.0, True, False),
            (1.0, 1.0, False, False),
            (2.0, 1.0, True, True),
            (2.0, 1.0, False, False),
            (float("nan"), None, True, False),
            (1.0, float("nan"), True, True),
            (np.float64("nan"), 1.0, False, False),
        ],
    )
    def test_better_split_score(self, small_frame, a, b, maximize, expected):
        x, y = small_frame
        assert MeanTree(x, y, maximize=maximize).better_split_score(a, b) is expected

    @pytest.mark.parametrize(
        "score, samples, depth, settings, stop",
        [
            (None, 10, 0, {}, True),
            (0.1, 1, 0, {"min_samples": 2}, True),
            (0.1, 1, 0, {"min_samples": 0}, False),
            (0.1, 10, 3, {"max_depth": 3}, True),
            (0.1, 10, 2, {"max_depth": 3}, False),
            (0.1, 10, 50, {"max_depth": -1}, False),
            (math.inf, 10, 0, {}, True),
            (math.inf, 10, 0, {"maximize": False}, True),
            (math.nan, 10, 0, {}, True),
            (0.5, 10, 0, {"threshold": 0.5}, False),
            (0.6, 10, 0, {"threshold": 0.5}, True),
            (0.6, 10, 0, {"threshold": 0.5, "find_most_granular": True}, False),
            (0.4, 10, 0, {"threshold": 0.5, "maximize": False}, True),
        ],
    )
    def test_stop_split(self, small_frame, score, samples, depth, settings, stop):
        x, y = small_frame
        tree = MeanTree(x, y, **settings)
        node = TreeNode(np.arange(samples) >= 0, depth=depth)
        node.score = score
        assert tree.stop_split(node) is stop

    def test_exceeds_threshold_and_children(self, small_frame):
        x, y = small_frame
        tree = MeanTree(x, y, threshold=0.5, min_samples=2)
        node = TreeNode(np.array([True, True]))
        node.score = 0.6
        assert tree.exceeds_threshold(node) and tree.is_node_segment_valid(node)
        node.score = 0.5
        assert not tree.exceeds_threshold(node)
        node.score = math.nan
        assert not tree.exceeds_threshold(node)
        root, child, grandchild = (TreeNode(np.ones(3, dtype=bool)) for _ in range(3))
        for node, score in ((root, 0.9), (child, 0.1), (grandchild, 0.9)):
            node.score = score
        tree.nodes[:] = [root, child, grandchild]
        root.child_indices.append(1)
        assert not tree.has_valid_children(root)
        child.child_indices.append(2)
        assert tree.has_valid_children(root) and not tree.has_valid_children(grandchild)


class TestColumnKinds:
    def test_supplied_lists(self, small_frame):
        x, y = small_frame
        tree = MeanTree(x, y, categorical=["c"])
        assert list(tree.continuous) == ["v"] and tree.cat_sets == {"c": {"a", "b", "c"}}
        tree = MeanTree(x, y, continuous=["v"])
        assert list(tree.categorical) == ["c"]
        tree = MeanTree(x, y, categorical=["c", "nope"], continuous=["v"], split_on_features=[])
        assert "nope" not in tree.cat_sets
        tree.build_decision_tree()
        assert len(tree.nodes) == 1
        assert tree.num_dtypes == ["v"]

    def test_guess_maps_back_to_frame_labels(self):
        rng = np.random.default_rng(1)
        x = pd.DataFrame({0: rng.choice(["p", "q"], 3000), 1: rng.normal(size=3000)})
        y = pd.DataFrame({"t": (x[0] == "p").astype(int)})
        tree = MeanTree(x, y, categorical=[0], min_samples=10, max_depth=1)
        assert tree.categorical == [0] and tree.continuous == [1]
        tree = MeanTree(x, y, min_samples=10, max_depth=1)
        assert list(tree.categorical) == [0] and list(tree.continuous) == [1]
        tree.build_decision_tree()
        assert len(tree.nodes) == 3


class TestSplitSearch:
    def test_candidates_of_small_nodes(self):
        x = pd.DataFrame({"v": [1.0, 5.0, 5.0]})
        seen = []

        class Probe(MeanTree):
            def score_split_continuous(self, anode, split_value, split_feature):
                seen.append(split_value)
                return 1.0

        tree = Probe(x, x, continuous=["v"])
        node = TreeNode(np.ones(3, dtype=bool))
        assert tree.find_best_split(node) == ("v", pytest.approx(11 / 3), 1.0)
        x = pd.DataFrame({"v": [1, 2, 3, 4]})
        seen.clear()
        Probe(x, x, continuous=["v"]).find_best_split(TreeNode(np.ones(4, dtype=bool)))
        assert seen == [2.5]

    def test_missing_values_are_no_candidates(self):
        x = pd.DataFrame({"v": [1.0, 2.0, np.nan, 4.0, 5.0, 6.0], "c": ["a", None, "b", np.nan, "a", "b"]})
        seen = []

        class Probe(MeanTree):
            def score_split(self, anode, split_feature=None, split_function=None, split_value=None, split_symbol=None):
                seen.append((split_feature, split_value))
                return 1.0

        tree = Probe(x, x, continuous=["v"], categorical=["c"])
        tree.find_best_split(TreeNode(np.ones(6, dtype=bool)))
        assert ("c", "a") in seen and ("c", "b") in seen and len([s for s in seen if s[0] == "c"]) == 2
        continuous = [value for feature, value in seen if feature == "v"]
        assert continuous and not any(math.isnan(value) for value in continuous)
        step = 2 / 6
        fractions = [i * step for i in range(1, int(1 / step))]
        np.testing.assert_array_equal(continuous, np.unique(np.quantile([1.0, 2.0, 4.0, 5.0, 6.0], fractions)))

    def test_nan_scores_never_win(self):
        x = pd.DataFrame({"c": ["a", "b", "a", "b"]})

        class Probe(MeanTree):
            def score_split(self, anode, split_feature=None, split_function=None, split_value=None, split_symbol=None):
                return math.nan if split_value == "a" else 0.25

        tree = Probe(x, x, categorical=["c"])
        assert tree.find_best_split(TreeNode(np.ones(4, dtype=bool))) == ("c", "b", 0.25)

    def test_messages(self, small_frame, caplog):
        x, y = small_frame
        tree = MeanTree(x, y, categorical=["c"], continuous=["v"], threshold=1.0)
        with caplog.at_level(logging.DEBUG, logger="MeanTree"):
            tree.build_decision_tree()
        text = caplog.messages
        assert 'Testing split on categorical colummn "c"' in text
        assert any(m.startswith('"c" split values =  [') for m in text)
        assert "Testing split on continuous colummn v" in text
        assert "Expanding node root with 6 samples and score = 0.6666666666666666" in text
        assert any(m.startswith("Creating split `") for m in text)


@pytest.mark.parametrize("result, error, detail", [
    (("c", "a"), ValueError, r"got \('c', 'a'\), which has not enough values \(2 of 3\)"),
    (("c", "a", 1.0, "extra"), ValueError, r"got \('c', 'a', 1.0, 'extra'\), which has too many values"),
    ("cab", TypeError, "got 'cab'"),
    (5, TypeError, "got 5"),
])
def test_a_split_search_result_of_the_wrong_shape_is_refused(small_frame, result, error, detail):
    x, y = small_frame
    tree = ScriptedTree(x, y, {"": result})
    with pytest.raises(error, match=r"^The result of find_best_split must be None or a tuple \(column, value, score\); "
                                    + detail):
        tree.build_decision_tree()
    assert [node.segment_name for node in tree.nodes] == [""]
