"""The counts a segment tree asks of its dataset: each child's count equals
the rows its condition selects, the dataset's filter_count memo holds it
under the condition's text (a later call with that text hits it), and a
dataset whose class answers filter_count or get_eval its own way is asked
through that method."""
import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms import ZorqDriftDecisionTreeDataset, ZorqMetricDecisionTreeDataset
from zorq_quorvel.core.algorithms.abstract_dataset_decision_tree import TreeNode, ZorqBaseDecisionTree
from zorq_quorvel.core.datasets import DatasetSegment
from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.measures import psi
from zorq_quorvel.core.models.model import Model

from .dataset_tree_data import build

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def awkward_frame(seed, shift=0.0, rows=1500):
    """Columns with spaces, missing values, a categorical dtype, datetimes,
    texts with quotes and backslashes, booleans."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "a value": np.round(rng.normal(size=rows), 1),
        "whole": rng.integers(0, 5, rows),
        "with nan": np.where(rng.random(rows) < 0.2, np.nan, np.round(rng.normal(size=rows), 1)),
        "cat col": pd.Categorical(rng.choice(["x", "y", "z"], rows)),
        "text": rng.choice(["n'o", "s\\o", "e"], rows).astype(object),
        "when": pd.to_datetime("2024-01-01") + pd.to_timedelta(rng.integers(0, 4, rows), unit="D"),
        "flag": rng.random(rows) < 0.5,
    })
    rng.integers(0, 2, rows)  # the draws of the frames these tests were written on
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


# ---------------------------------------------------------------- the score hooks' segment data


class Filters(logging.Handler):
    """The "Filter = " lines of a drift tree's log: every condition it scored."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.texts = set()

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("Filter = "):
            self.texts.add(message[len("Filter = "):])


def scored_texts(tree):
    """Grows the tree and gives every child condition its splits scored."""
    filters, logger = Filters(), tree.logger
    level = logger.level
    logger.addHandler(filters)
    logger.setLevel(logging.DEBUG)
    try:
        tree.build_decision_tree()
    finally:
        logger.removeHandler(filters)
        logger.setLevel(level)
    return filters.texts


def test_the_drift_trees_segment_data_are_the_evaluators_and_shared_with_later_calls():
    frame, moved = awkward_frame(1), awkward_frame(2, shift=1.0)
    dataset = build(frame, categorical=CATEGORICAL)
    comparison = build(moved, categorical=CATEGORICAL)
    tree = ZorqDriftDecisionTreeDataset(dataset, comparison, "a value", threshold=10.0, min_samples=60, max_depth=2,
                                        split_on_features=["whole", "text", "flag"])
    texts = scored_texts(tree)
    assert len(texts) > 6 and any(" and " in text for text in texts)
    assert dataset.get_segment_data.cache_info().currsize < 128
    for held in (dataset, comparison):
        memo, rows = held.get_segment_data, held.features
        for text in texts:
            before = memo.cache_info()
            values = memo(name="a value", mask=text, dataset_segment=DatasetSegment.ALL)
            after = memo.cache_info()
            # the tree's own entry, under the call form of the text
            assert (after.hits, after.misses) == (before.hits + 1, before.misses), text
            expected = rows["a value"][rows.eval(text).fillna(False).astype(bool)]
            assert values.equals(expected), text


class CountingSegmentData(SimplePandasDataset):
    """A user's dataset that answers get_segment_data itself."""

    def get_segment_data(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        self.asked.append((mask, dataset_segment))
        return super().get_segment_data(name, dataset_segment=dataset_segment, mask=mask)


@pytest.mark.parametrize("cls", [CountingSegmentData, CountingEval], ids=["get_segment_data", "get_eval"])
def test_a_subclass_that_answers_the_segment_data_itself_is_asked_for_every_child(cls):
    frame, moved = awkward_frame(1), awkward_frame(2, shift=1.0)
    base = rebuilt_as(cls, build(frame, categorical=CATEGORICAL))
    comparison = rebuilt_as(cls, build(moved, categorical=CATEGORICAL))
    tree = ZorqDriftDecisionTreeDataset(base, comparison, "a value", threshold=10.0, min_samples=60, max_depth=3)
    texts = scored_texts(tree)
    plain = drift_tree(build(frame, categorical=CATEGORICAL))
    plain.build_decision_tree()
    assert [(n.x_mask, n.number_of_samples, n.score) for n in tree.nodes] == \
        [(n.x_mask, n.number_of_samples, n.score) for n in plain.nodes]
    assert len(texts) > 6
    for held in (base, comparison):
        asked = {condition for condition, _ in held.asked}
        assert texts <= asked, texts - asked


def narrowed(condition):
    return f"{condition} and `whole` >= 2" if condition else "`whole` >= 2"


class ReScoring(ZorqDriftDecisionTreeDataset):
    """A user's score hook that scores another condition than the child's
    through the tree's own score_condition."""

    def score_condition(self, condition):
        score = super().score_condition(narrowed(condition))
        self.scored.append((narrowed(condition), score))
        return score


def test_a_users_score_hook_is_handed_the_text_and_its_own_conditions_are_read_as_text():
    base = build(awkward_frame(1), categorical=CATEGORICAL)
    comparison = build(awkward_frame(2, shift=1.0), categorical=CATEGORICAL)
    tree = ReScoring(base, comparison, "a value", threshold=10.0, min_samples=60, max_depth=2)
    tree.scored = []
    tree.build_decision_tree()
    assert len(tree.scored) > 6
    for text, score in tree.scored:
        # the score of the rows of the hook's own condition, not the child's
        base_rows, comparison_rows = (held.features for held in (base, comparison))
        expected = psi(base_rows["a value"][base_rows.eval(text).fillna(False).astype(bool)],
                       comparison_rows["a value"][comparison_rows.eval(text).fillna(False).astype(bool)]).value
        assert score == pytest.approx(expected, nan_ok=True), text


class Recording(ZorqMetricDecisionTreeDataset):
    """Records the conditions its splits hand to score_condition."""

    def score_condition(self, condition):
        score = super().score_condition(condition)
        self.handed.append(condition)
        self.scores.append(score)
        return score


def recording_tree(dataset):
    tree = Recording(dataset, Model(model_fitted=AlwaysPositive()), threshold=0.0, min_samples=60, max_depth=3,
                     maximize=False)
    tree.handed, tree.scores = [], []
    return tree


def test_a_prediction_cache_whose_methods_are_replaced_is_asked_for_every_child():
    frame = awkward_frame(1)
    dataset = build(frame, categorical=CATEGORICAL)
    tree = recording_tree(dataset)
    cache = dataset.get_predictions_cache()
    asked = []

    def recorded(method):
        def answer(condition=""):
            asked.append(condition)
            return method(condition)
        return answer

    cache.get_predicted, cache.get_target = recorded(cache.get_predicted), recorded(cache.get_target)
    tree.build_decision_tree()
    plain = metric_tree(build(frame, categorical=CATEGORICAL))
    plain.build_decision_tree()
    assert [(n.x_mask, n.number_of_samples, n.score) for n in tree.nodes] == \
        [(n.x_mask, n.number_of_samples, n.score) for n in plain.nodes]
    children = [text for text in tree.handed if text]
    assert len(children) > 6
    assert sorted(text for text in asked if text) == sorted(children * 2)


def test_the_metric_trees_scores_are_the_evaluators():
    dataset = build(awkward_frame(1), categorical=CATEGORICAL)
    tree = recording_tree(dataset)
    tree.build_decision_tree()
    rows, target = dataset.features_validation, dataset.target_validation.to_numpy()
    assert len(tree.handed) > 6
    for text, score in zip(tree.handed, tree.scores):
        chosen = rows.eval(text).fillna(False).astype(bool).to_numpy() if text else np.ones(len(rows), bool)
        # every prediction is 1: the accuracy is the share of positive targets
        assert score == pytest.approx(float(np.mean(target[chosen] == 1))), text
