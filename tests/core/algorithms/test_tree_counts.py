"""The counts a segment tree asks of its dataset: each child's count equals
the rows its condition selects, the dataset's filter_count memo holds it
under the condition's text (a later call with that text hits it), and a
dataset whose class answers filter_count or get_eval its own way is asked
through that method."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms import ZorqDriftDecisionTreeDataset, ZorqMetricDecisionTreeDataset
from zorq_quorvel.core.algorithms.abstract_dataset_decision_tree import TreeNode, ZorqBaseDecisionTree
from zorq_quorvel.core.datasets import DatasetSegment
from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.models.model import Model

from .dataset_tree_data import build

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def awkward_frame(seed, shift=0.0, rows=1500):
    """Columns with spaces, missing values, a categorical dtype, datetimes,
    texts with quotes and backslashes, booleans, and a name with a backtick
    (which no condition can quote, so no split uses it)."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "a value": np.round(rng.normal(size=rows), 1),
        "whole": rng.integers(0, 5, rows),
        "with nan": np.where(rng.random(rows) < 0.2, np.nan, np.round(rng.normal(size=rows), 1)),
        "cat col": pd.Categorical(rng.choice(["x", "y", "z"], rows)),
        "text": rng.choice(["n'o", "s\\o", "e"], rows).astype(object),
        "when": pd.to_datetime("2024-01-01") + pd.to_timedelta(rng.integers(0, 4, rows), unit="D"),
        "flag": rng.random(rows) < 0.5,
        "tick`name": rng.integers(0, 2, rows).astype(float),
    })
    moved = (frame["text"] == "e").to_numpy() | (frame["when"] == pd.Timestamp("2024-01-03")).to_numpy()
    frame["a value"] = frame["a value"] + np.where(moved, shift, 0.0)
    frame["y"] = (rng.random(rows) < 0.6).astype(int)
    return frame


CATEGORICAL = ("cat col", "text", "flag", "when")


class AlwaysPositive:
    def predict(self, frame):
        return np.ones(len(frame), dtype=int)


def drift_tree(dataset, max_depth=3):
    comparison = build(awkward_frame(2, shift=1.0), categorical=CATEGORICAL)
    return ZorqDriftDecisionTreeDataset(dataset, comparison, "a value", threshold=10.0, min_samples=60,
                                        max_depth=max_depth)


def metric_tree(dataset, max_depth=3):
    return ZorqMetricDecisionTreeDataset(dataset, Model(model_fitted=AlwaysPositive()), threshold=0.0,
                                         min_samples=60, max_depth=max_depth, maximize=False)


def evaluated_count(rows, condition):
    """The rows where the data library's own evaluator says the condition
    holds (missing truth values select no row)."""
    return int(rows.eval(condition).fillna(False).astype(bool).sum()) if condition else len(rows)


@pytest.mark.parametrize("grow, columns", [
    (drift_tree, ["with nan", "text", "whole", "when"]),
    (metric_tree, ["a value", "cat col", "text", "whole", "flag"]),
], ids=["drift", "metric"])
def test_child_counts_are_the_evaluators(grow, columns):
    frame = awkward_frame(1)
    dataset = build(frame, categorical=CATEGORICAL)
    tree = grow(dataset)
    tree.build_decision_tree()
    nodes = tree.nodes
    conditions = [node.x_mask for node in nodes if node.x_mask]
    assert len(conditions) > 6
    assert not any("tick" in condition for condition in conditions)
    split_columns = {column for column in frame.columns if any(f"`{column}`" in text for text in conditions)}
    assert split_columns >= set(columns), split_columns
    rows = {DatasetSegment.ALL: frame, DatasetSegment.VALIDATION: dataset.features_validation}[tree.dataset_segment]
    for node in nodes:
        assert node.number_of_samples == evaluated_count(rows, node.x_mask), node.x_mask


@pytest.mark.parametrize("grow", [drift_tree, metric_tree], ids=["drift", "metric"])
def test_child_counts_are_shared_with_later_calls(grow):
    dataset = build(awkward_frame(1), categorical=CATEGORICAL)
    tree = grow(dataset, max_depth=2)
    tree.build_decision_tree()
    nodes, segment = tree.nodes, tree.dataset_segment
    assert len(nodes) > 4 and dataset.filter_count.cache_info().currsize < 128
    # the memo holds the children's counts under their texts: a later call
    # with the same text is a hit with the same count
    memo = dataset.filter_count
    for node in nodes[1:]:
        before = memo.cache_info()
        assert memo(node.x_mask, dataset_segment=segment) == node.number_of_samples
        after = memo.cache_info()
        assert (after.hits, after.misses) == (before.hits + 1, before.misses), node.x_mask


def test_a_count_is_asked_once_per_child_text():
    dataset = build(awkward_frame(1), categorical=CATEGORICAL)
    tree = drift_tree(dataset, max_depth=2)
    tree.build_decision_tree()
    info = dataset.filter_count.cache_info()
    # the memo was filled by the tree alone: the root's count and one miss per
    # distinct text tried; each child made a node is a hit of its split's count
    assert info.misses == info.currsize < 128
    assert info.hits >= (len(tree.nodes) - 1) // 2


class CountingFilter(SimplePandasDataset):
    """A user's dataset that answers filter_count itself."""

    def filter_count(self, condition, dataset_segment=DatasetSegment.ALL):
        self.asked.append((condition, dataset_segment))
        return super().filter_count(condition, dataset_segment=dataset_segment)


class CountingEval(SimplePandasDataset):
    """A user's dataset that answers get_eval itself (filter_count reads it)."""

    def get_eval(self, segment, condition):
        self.asked.append((condition, segment))
        return super().get_eval(segment, condition)


def rebuilt_as(cls, dataset):
    dataset.__class__ = cls
    dataset.asked = []
    return dataset


@pytest.mark.parametrize("cls", [CountingFilter, CountingEval], ids=["filter_count", "get_eval"])
def test_a_subclass_that_answers_the_count_itself_is_asked(cls):
    frame = awkward_frame(1)
    dataset = rebuilt_as(cls, build(frame, categorical=CATEGORICAL))
    tree = drift_tree(dataset)
    tree.build_decision_tree()
    asked = {condition for condition, _ in dataset.asked}
    children = [node for node in tree.nodes[1:]]
    assert children
    for node in children:
        assert node.x_mask in asked
        assert node.number_of_samples == evaluated_count(frame, node.x_mask)


def test_a_child_of_a_parent_without_a_kept_mask_or_joined_by_or():
    frame = awkward_frame(1)
    dataset = build(frame, categorical=CATEGORICAL)
    tree = drift_tree(dataset)
    for parent in ["`whole` <= 1 or `text` == 'n\\'o'", "`a value` > 0.5", "(`flag` == True) and `whole` > 2"]:
        node = TreeNode(x_dataset=dataset, x_mask=parent, dataset_segment=DatasetSegment.ALL)
        # the parent's mask is forgotten: the child is counted from its text
        dataset._eval_cache[DatasetSegment.ALL].d.clear()
        for value, symbol in [(1.5, "<="), (1.5, ">"), ("y", "=="), ("y", "!=")]:
            column = "with nan" if isinstance(value, float) else "cat col"
            child = tree.create_split_node(node, value, symbol, column)
            assert child.number_of_samples == evaluated_count(frame, child.x_mask), child.x_mask
            assert dataset.filter_count(child.x_mask) == child.number_of_samples


class AnsweringCounts:
    """A dataset of the user's own (no pandas state): only its filter_count
    knows the counts."""

    number_of_samples = 10
    all_feature_names = feature_names = ()

    def __init__(self):
        self.asked = []

    def filter_count(self, condition, dataset_segment=DatasetSegment.ALL):
        self.asked.append((condition, dataset_segment))
        return 4


class Unscored(ZorqBaseDecisionTree):
    def get_real_name(self, column, value):
        return str(value)

    def calculate_score(self, anode):
        return None

    def score_split(self, anode, split_value, split_feature, split_symbol):
        return None


def test_a_dataset_of_the_users_own_is_asked_through_its_filter_count():
    x = AnsweringCounts()
    tree = Unscored(x, min_samples=1, max_depth=2)
    root = TreeNode(x_dataset=x, x_mask=None, dataset_segment=DatasetSegment.ALL, number_of_samples=10)
    child = tree.create_split_node(root, 1.5, "<=", "a")
    grandchild = tree.create_split_node(child, "b'c", "!=", "name with space")
    assert (child.number_of_samples, grandchild.number_of_samples) == (4, 4)
    assert x.asked == [("`a` <= 1.5", DatasetSegment.ALL),
                       ("`a` <= 1.5 and `name with space` != 'b\\'c'", DatasetSegment.ALL)]
