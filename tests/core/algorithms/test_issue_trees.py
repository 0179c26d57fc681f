import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from zorq_quorvel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial


def skew_frame(rows=400, seed=0):
    """`a` continuous, `b` categorical, `g` the protected 0/1 column; outcomes
    are positive for g == 1 and a > 0.5 and for a fifth of the other rows."""
    rng = np.random.RandomState(seed)
    x = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.randint(0, 3, rows), "g": rng.randint(0, 2, rows)})
    y = (((x.a > 0.5) & (x.g == 1)) | (rng.random_sample(rows) < 0.2)).astype(int).to_numpy()
    return x, y


KINDS = dict(continuous=["a"], categorical=["b", "g"])


def skew(x, y, mask=None):
    rows = np.ones(len(x), bool) if mask is None else mask
    rate = lambda group: y[rows & (x.g == group).to_numpy()].mean() if (rows & (x.g == group).to_numpy()).any() else 0.0
    return abs(rate(0) - rate(1))


class TestSettings:
    @pytest.mark.parametrize(
        "given, derived",
        [
            ({}, dict(unprivileged=0, privileged=1, negative_class=0, positive_class=1)),
            ({"privileged": 1}, dict(unprivileged=0, privileged=1)),
            ({"privileged": 0}, dict(unprivileged=1, privileged=0)),  # 0 is a label, not a missing one
            ({"privileged": 0, "unprivileged": 1}, dict(privileged=0, unprivileged=1)),
            ({"positive_class": 0}, dict(positive_class=0, negative_class=1)),
            ({"privileged": None}, dict(unprivileged=0, privileged=1)),
        ],
    )
    def test_labels(self, given, derived):
        x, y = skew_frame()
        tree = SkewIssueDecisionTree(x, y, protected="g", build=False, **KINDS, **given)
        for name, value in derived.items():
            assert getattr(tree, name) == value and tree.config[name] == value

    def test_defaults_kinds_and_children(self):
        x, y = skew_frame()
        assert SkewIssueDecisionTree(x, y, build=False, **KINDS).protected == "a"  # the first column
        tree = SkewIssueDecisionTree(x, y, protected="g", categorical=["b", "g"], threshold=0.6, min_samples=40,
                                     positive_class=[1])
        assert tree.continuous == ["a"] and tree.threshold == 0.6
        assert tree.cont_cont_measure is pearsons and tree.cat_cont_measure is rankbiserial
        assert tree.children and all(child.config["continuous"] == ["a"] for child in tree.children)
        assert tree.config["positive_class"] == [1]

    def test_a_single_protected_value_without_labels(self):
        x, y = skew_frame()
        with pytest.raises(KeyError):
            SkewIssueDecisionTree(x.assign(g=1), y, protected="g", **KINDS)


class TestSkewTree:
    def test_scores_are_group_rate_differences(self):
        x, y = skew_frame()
        tree = SkewIssueDecisionTree(x, y, protected="g", threshold=0.3, min_samples=30, **KINDS)
        assert tree.score == pytest.approx(skew(x, y))
        for rule, mask in tree.get_segments().items():
            assert skew(x, y, mask) > 0.3 and mask.sum() >= 30
        for node in tree.children:
            assert node.score == pytest.approx(skew(x, y, node.mask))
        # never split on the protected column
        assert all("`g`" not in name for name in tree.get_all_segments())

    @pytest.mark.parametrize(
        "outcomes, groups, privileged, expected",
        [
            ([1, 1, 1, 1, 0, 1, 0, 0, 0, 0], [1] * 5 + [0] * 5, 1, abs(0.2 - 0.8)),
            ([1, 0, 0, 0], [1, 1, 1, 1], 1, 0.25),  # no unprivileged rows
            ([1, 0, 1, 0], [5, 5, 5, 5], 1, 0.0),  # neither group
        ],
    )
    def test_skew_of_a_node(self, outcomes, groups, privileged, expected):
        x = pd.DataFrame({"a": np.arange(len(groups), dtype=float), "g": groups})
        tree = SkewIssueDecisionTree(x, np.array(outcomes), protected="g", privileged=privileged, unprivileged=0,
                                     positive_class=1, negative_class=0, continuous=["a"], categorical=["g"], build=False)
        assert tree.score == pytest.approx(expected)

    def test_split_scores_and_issue_segments(self):
        x, y = skew_frame()
        tree = SkewIssueDecisionTree(x, y, protected="g", threshold=0.3, min_samples=30, **KINDS)
        for value in (0.0, 0.5):
            left, right = (x.a <= value).to_numpy(), (x.a > value).to_numpy()
            assert tree.score_split_continuous(value, 0) == pytest.approx(max(skew(x, y, left), skew(x, y, right)))
        by_feature = tree.get_issue_segments_by_feature()
        assert set(by_feature) == {"a", "b", "g"} and by_feature["a"] == list(tree.get_segments())


class TestProxyTree:
    @pytest.mark.parametrize(
        "score_feature, outcomes, measure",
        [
            ("a", lambda x: x.g.to_numpy(), pointbiserial),
            ("a", lambda x: x.b.to_numpy(), rankbiserial),
            ("b", lambda x: x.g.to_numpy(), cramersv),
        ],
    )
    def test_measure_choice(self, score_feature, outcomes, measure):
        x, _ = skew_frame()
        tree = ProxyIssueDecisionTree(x, outcomes(x), score_feature=score_feature, protected="g", build=False,
                                      privileged=1, unprivileged=0, positive_class=1, negative_class=0, **KINDS)
        assert tree.score_measure is measure

    def test_finds_where_a_feature_stands_for_the_protected_column(self):
        rng = np.random.RandomState(1)
        rows = 600
        x = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.randint(0, 3, rows)})
        g = rng.randint(0, 2, rows)
        x["a"] = np.where(x.b == 2, g + 0.1 * rng.normal(size=rows), x.a)  # a tracks g where b == 2
        x["g"] = g
        tree = ProxyIssueDecisionTree(x, g, score_feature="a", protected="g", threshold=0.8, min_samples=30, **KINDS)
        assert list(tree.get_segments()) == ["`b` == 2"]
        assert tree.score_split_continuous(x.a.min() - 1, 0) == 0.0  # an empty side scores nothing


class TestCorrelationTree:
    def test_group_difference_and_children_keep_the_target_kind(self):
        x, y = skew_frame()
        target = x.a.to_numpy() * np.where(x.g == 1, 1.0, -1.0) + 0.1
        tree = CorrelationIssueDecisionTree(x.assign(s=x.a), target, score_feature="s", protected="g", privileged=1,
                                            unprivileged=0, target_continuous=True, threshold=5.0, min_samples=30,
                                            max_depth=2, continuous=["a", "s"], categorical=["b", "g"])
        assert tree.score_measure is pearsons
        mask1, mask0 = (x.g == 1).to_numpy(), (x.g == 0).to_numpy()
        expected = abs(pearsons(target[mask1], x.a[mask1]).value - pearsons(target[mask0], x.a[mask0]).value)
        assert tree.score == pytest.approx(expected)
        assert tree.children and all(child.target_continuous for child in tree.children)

    def test_a_single_privileged_row_scores_nan(self):
        x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "g": [1, 0, 0, 0]})
        tree = CorrelationIssueDecisionTree(x, np.array([0, 1, 0, 1]), score_feature="a", protected="g", privileged=1,
                                            unprivileged=0, positive_class=1, negative_class=0, continuous=["a"],
                                            categorical=["g"], build=False)
        assert math.isnan(tree.score) and not tree.is_valid_segment()


def test_debug_lines_name_the_columns(caplog):
    x, y = skew_frame(rows=100)
    with caplog.at_level(logging.DEBUG):
        SkewIssueDecisionTree(x, y, protected="g", threshold=0.9, min_samples=60, **KINDS)
    messages = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert "Testing split on continuous colummn a" in messages and "Testing split on categorical colummn b" in messages
    assert "Testing split on categorical colummn g" not in messages
