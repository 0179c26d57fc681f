import logging

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.algorithms as algorithms
from zorq_quorvel.core.algorithms.abstract_decision_tree import TreeNode
from zorq_quorvel.core.algorithms.bias_decision_trees import (
    ZorqCorrelationDecisionTree,
    ZorqProxyDecisionTree,
    ZorqSkewDecisionTree,
)
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.measures import pointbiserial
from zorq_quorvel.core.measures import cramersv, pearsons, rankbiserial

PARAMS = BiasParams(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)
KINDS = dict(continuous=["a"], categorical=["b", "g"])


def frame(rows=500, seed=0):
    rng = np.random.RandomState(seed)
    x = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.randint(0, 3, rows), "g": rng.randint(0, 2, rows)})
    y = pd.DataFrame({"y": (((x.a > 0.5) & (x.g == 1)) | (rng.random_sample(rows) < 0.2)).astype(int)})
    return x, y


def root_of(x):
    return TreeNode(x_mask=np.ones(len(x), bool))


def skew(x, y, rows):
    outcome = y.y.to_numpy()
    rate = lambda g: outcome[rows & (x.g == g).to_numpy()].mean() if (rows & (x.g == g).to_numpy()).any() else 0.0
    return abs(rate(0) - rate(1))


class TestSkewTree:
    def test_never_splits_on_the_protected_or_score_column(self):
        x, y = frame()
        tree = ZorqSkewDecisionTree(x, y, "b", PARAMS, threshold=0.35, min_samples=30, **KINDS)
        assert not tree.is_split_feature("g") and not tree.is_split_feature("b") and tree.is_split_feature("a")
        tree.build_decision_tree()
        assert tree.nodes[0].score == pytest.approx(skew(x, y, np.ones(len(x), bool)))
        assert all("`g`" not in node.segment_name for node in tree.nodes)
        assert tree.get_title() == "Skew RCA Decision Tree b"

    @pytest.mark.parametrize(
        "min_samples, value, expected_side",
        [(2, 0.0, "larger"), (200, -1.0, "right"), (200, 1.0, "left")],
    )
    def test_split_scores(self, min_samples, value, expected_side):
        x, y = frame()
        tree = ZorqSkewDecisionTree(x, y, "b", PARAMS, min_samples=min_samples, **KINDS)
        left, right = (x.a <= value).to_numpy(), (x.a > value).to_numpy()
        score = tree.score_split(root_of(x), split_feature="a", split_function=np.less_equal, split_value=value,
                                 split_symbol="<=")
        scores = {"left": skew(x, y, left), "right": skew(x, y, right)}
        scores["larger"] = max(scores.values())
        assert score == pytest.approx(scores[expected_side])
        assert tree.score_split(root_of(x), split_feature="a", split_function=np.less_equal, split_value=-99.0,
                                split_symbol="<=") is None


class TestProxyTree:
    @pytest.mark.parametrize(
        "score_feature, protected_values, measure, score_first",
        [
            ("a", lambda x: x.g, pointbiserial, False),
            ("a", lambda x: x.b, rankbiserial, False),
            ("b", lambda x: x.g, cramersv, True),
        ],
    )
    def test_measure_choice(self, score_feature, protected_values, measure, score_first):
        x, _ = frame()
        protected = protected_values(x).name
        params = BiasParams(protected=protected, privileged=[1], unprivileged=[0], positive_outcome_label=1,
                            negative_outcome_label=0)
        tree = ZorqProxyDecisionTree(x, pd.DataFrame({protected: protected_values(x)}), score_feature, params, **KINDS)
        assert tree.measure is measure
        node_score = tree.calculate_score(root_of(x))
        values, groups = x[score_feature].to_numpy(), protected_values(x).to_numpy()
        expected = abs((measure(values, groups) if score_first else measure(groups, values)).value)
        assert node_score == pytest.approx(expected)
        assert not tree.is_split_feature(protected) and not tree.is_split_feature(score_feature)

    def test_title_and_debug_lines(self, caplog):
        x, _ = frame()
        tree = ZorqProxyDecisionTree(x, pd.DataFrame({"g": x.g}), "a", PARAMS, min_samples=10, **KINDS)
        assert tree.get_title() == "Proxy RCA Decision Tree g/a"
        with caplog.at_level(logging.DEBUG, logger="ZorqProxyDecisionTree"):
            tree.score_split(root_of(x), split_feature="b", split_function=np.equal, split_value=1, split_symbol="==")
        first = caplog.records[0].getMessage()
        assert first.startswith("b == 1 = ") and " members ," + " " * 26 + "not b == 1 = " in first


class TestCorrelationTree:
    def test_node_score_is_the_group_difference(self):
        x, y = frame()
        tree = ZorqCorrelationDecisionTree(x, y, "a", PARAMS, **KINDS)
        assert tree.measure is pointbiserial and tree.is_split_feature("g") and not tree.is_split_feature("a")
        privileged, unprivileged = (x.g == 1).to_numpy(), (x.g == 0).to_numpy()
        outcome = y.y.to_numpy()
        expected = abs(pointbiserial(outcome[privileged], x.a[privileged]).value
                       - pointbiserial(outcome[unprivileged], x.a[unprivileged]).value)
        assert tree.calculate_score(root_of(x)) == pytest.approx(expected)
        assert tree.get_title() == "Correlation RCA Decision Tree a"

    def test_a_continuous_target_with_a_continuous_feature_uses_the_continuous_measure(self):
        x, y = frame()
        tree = ZorqCorrelationDecisionTree(x, y.assign(y=x.a * 2), "a", PARAMS, target_continuous=True, **KINDS)
        assert tree.measure is pearsons


def test_package_exports():
    assert algorithms.__all__ == [
        "ZorqDriftDecisionTreeDataset", "ZorqDriftDecisionTreePandas", "ZorqMetricDecisionTreeDataset",
        "ZorqMetricDecisionTreePandas", "ZorqConceptDriftDecisionTree", "ZorqCorrelationDecisionTree",
        "ZorqProxyDecisionTree", "ZorqSkewDecisionTree",
    ]
    assert algorithms.ZorqDriftDecisionTreeDataset is not algorithms.ZorqDriftDecisionTreePandas
    assert algorithms.ZorqDriftDecisionTreeDataset.__name__ == algorithms.ZorqDriftDecisionTreePandas.__name__
    assert not hasattr(algorithms, "ZorqDriftDecisionTree")
