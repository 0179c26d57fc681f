import logging
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.core.algorithms import ZorqMetricDecisionTreePandas
from zorq_quorvel.core.algorithms.abstract_decision_tree import TreeNode
from zorq_quorvel.core.algorithms.metric_decision_tree import ZorqMetricDecisionTree
from zorq_quorvel.core.metrics.accuracy.metrics import true_pos_rate
from zorq_quorvel.core.models import Model


class HookTree(ZorqMetricDecisionTree):
    """The same scoring reached through an overriding hook: the search calls the hooks per candidate."""

    def score_split(self, anode, **kwargs):
        return super().score_split(anode, **kwargs)

    def _score_masked_segment(self, anode, masked_segment=None):
        return super()._score_masked_segment(anode, masked_segment)


def random_frame(seed, rows=400, with_missing=True):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame(
        {
            "colour": rng.choice(["red", "green", "blue", "grey"], rows).astype(object),
            "level": rng.integers(0, 4, rows),
            "ties": rng.integers(0, 6, rows).astype(float),
            "value": rng.normal(size=rows).round(1),
        }
    )
    if with_missing:
        x.loc[rng.random(rows) < 0.05, "colour"] = None
        x.loc[rng.random(rows) < 0.05, "ties"] = np.nan
    label = rng.integers(0, 2, rows)
    wrong = (rng.random(rows) < 0.1) | ((x["colour"] == "red").to_numpy() & (rng.random(rows) < 0.5))
    predictions = np.where(wrong, 1 - label, label)
    return x, pd.DataFrame({"target": label}), predictions


def shape_of(tree):
    def shown(score):
        return "nan" if isinstance(score, float) and math.isnan(score) else (type(score), score)

    return [(n.segment_name, shown(n.score), n.parent_index, list(n.child_indices)) for n in tree.nodes]


def assert_same_trees(native, hooks, grows=True):
    """The native search and the hooks give the same first split (values and
    types) and the same grown tree."""
    node = TreeNode(np.ones(len(native.x), dtype=bool))
    native_split, hook_split = native.find_best_split(node), hooks.find_best_split(node)
    assert native_split == hook_split
    assert [type(part) for part in native_split] == [type(part) for part in hook_split]
    native.build_decision_tree()
    hooks.build_decision_tree()
    assert shape_of(native) == shape_of(hooks)
    assert not grows or len(native.nodes) > 1


class TestNativeSearchMatchesHooks:
    @pytest.mark.parametrize("seed", range(6))
    @pytest.mark.parametrize("maximize, min_samples", [(False, 10), (True, 2), (False, 150)])
    def test_same_splits_scores_and_tie_breaks(self, seed, maximize, min_samples):
        x, y, predictions = random_frame(seed, with_missing=seed % 2 == 0)
        settings = dict(
            predictions=predictions,
            categorical=["colour", "level"],
            continuous=["ties", "value"],
            maximize=maximize,
            threshold=0.99 if maximize else 0.5,
            min_samples=min_samples,
            max_depth=4,
        )
        assert_same_trees(ZorqMetricDecisionTree(x, y, **settings), HookTree(x, y, **settings))

    @pytest.mark.parametrize("seed, dtype", [(0, "float64"), (1, "float32"), (2, "float64")])
    def test_numeric_frames(self, seed, dtype):
        x, y, predictions = random_frame(seed)
        x = x.drop(columns="colour").astype({"value": dtype})
        settings = dict(predictions=predictions, categorical=["level"], continuous=["ties", "value"], maximize=False, threshold=0.5, min_samples=5, max_depth=3)
        native, hooks = ZorqMetricDecisionTree(x, y, **settings), HookTree(x, y, **settings)
        node = TreeNode(np.ones(len(x), dtype=bool))
        native_split, hook_split = native.find_best_split(node), hooks.find_best_split(node)
        assert native_split == hook_split and [type(p) for p in native_split] == [type(p) for p in hook_split]
        native.build_decision_tree()
        hooks.build_decision_tree()
        assert shape_of(native) == shape_of(hooks)

    @pytest.mark.parametrize("metric_name", ["demographic_parity", "equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"])
    @pytest.mark.parametrize("seed, maximize, min_samples", [(0, True, 10), (1, False, 2), (2, True, 120), (3, False, 30)])
    def test_bias_rate_metrics_with_metric_diff(self, metric_name, seed, maximize, min_samples):
        from zorq_quorvel.core.metrics.bias import metrics as bias_metrics

        x, y, predictions = random_frame(seed, with_missing=seed % 2 == 0)
        rng = np.random.default_rng(seed + 10)
        # a third group in neither side, and a rare privileged group that
        # leaves many sides without a denominator row (NaN sides)
        protected = rng.choice(["p", "u", "other"], len(x), p=[0.08, 0.72, 0.2]).astype(object)
        settings = dict(
            metric=getattr(bias_metrics, metric_name), predictions=predictions, protected=protected,
            use_metric_diff=True, categorical=["colour", "level"], continuous=["ties", "value"], maximize=maximize,
            threshold=0.9 if maximize else -0.9, min_samples=min_samples, max_depth=4, privileged="p",
            unprivileged=["u"], positive_outcome_label=1, negative_outcome_label=0,
        )
        native, hooks = ZorqMetricDecisionTree(x, y, **settings), HookTree(x, y, **settings)
        node = TreeNode(np.ones(len(x), dtype=bool))
        native_score, hook_score = native.calculate_score(node), hooks.calculate_score(node)
        assert type(native_score) is type(hook_score) and native_score == hook_score
        assert_same_trees(native, hooks)

    @pytest.mark.parametrize("metric_name", ["true_pos_rate", "true_neg_rate"])
    @pytest.mark.parametrize("seed, maximize, min_samples, labels", [(0, False, 10, (1, 0)), (1, True, 2, (1, 0)),
                                                                     (2, False, 120, (1, 0)), (3, False, 5, (None, None))])
    def test_true_positive_and_negative_rates(self, metric_name, seed, maximize, min_samples, labels):
        from zorq_quorvel.core.metrics.accuracy import metrics as accuracy_metrics

        x, _, _ = random_frame(seed, with_missing=seed % 2 == 0)
        # a rare positive class leaves many sides without a row of it (NaN
        # sides); no outcome label at all leaves every side without one
        rng = np.random.default_rng(seed)
        label = np.where(rng.random(len(x)) < 0.1, 1, 0)
        wrong = (rng.random(len(x)) < 0.1) | ((x["colour"] == "red").to_numpy() & (rng.random(len(x)) < 0.5))
        y, predictions = pd.DataFrame({"target": label}), np.where(wrong, 1 - label, label)
        settings = dict(
            metric=getattr(accuracy_metrics, metric_name), predictions=predictions, categorical=["colour", "level"],
            continuous=["ties", "value"], maximize=maximize, threshold=0.99 if maximize else 0.5,
            min_samples=min_samples, max_depth=4,
        )
        if labels[0] is not None:
            settings.update(positive_outcome_label=labels[0], negative_outcome_label=labels[1])
        native, hooks = ZorqMetricDecisionTree(x, y, **settings), HookTree(x, y, **settings)
        node = TreeNode(np.ones(len(x), dtype=bool))
        native_score, hook_score = native.calculate_score(node), hooks.calculate_score(node)
        assert type(native_score) is type(hook_score)
        assert native_score == hook_score or (math.isnan(native_score) and math.isnan(hook_score))
        native.build_decision_tree()
        hooks.build_decision_tree()
        assert shape_of(native) == shape_of(hooks)
        assert labels[0] is None or len(native.nodes) > 1

    def test_debug_logging_takes_the_hooks(self, caplog):
        x, y, predictions = random_frame(3)
        tree = ZorqMetricDecisionTree(x, y, predictions=predictions, categorical=["colour"], continuous=["value"], threshold=0.0, maximize=False)
        with caplog.at_level(logging.DEBUG, logger="ZorqMetricDecisionTree"):
            tree.build_decision_tree()
        assert any(m.startswith("Split Score at ") for m in caplog.messages)
        assert any(" members not " in m for m in caplog.messages)


class TestMetricTree:
    def test_predictions_or_model(self):
        x, y, predictions = random_frame(0, rows=50)
        with pytest.raises(ValueError, match="No model or model predictions provided in the config."):
            ZorqMetricDecisionTree(x, y)

        class Counting:
            calls = 0

            def predict(self, values):
                Counting.calls += 1
                assert values.shape == x.shape
                return np.zeros(len(values), dtype=int)

        tree = ZorqMetricDecisionTree(x, y, model=Counting())
        assert Counting.calls == 1 and list(tree.predictions) == [0] * 50
        ZorqMetricDecisionTree(x, y, model=Counting(), predictions=predictions)
        assert Counting.calls == 1
        numeric = x[["level", "value"]]
        fitted = Model(model_fitted=LogisticRegression().fit(numeric.to_numpy(), y["target"]))
        tree = ZorqMetricDecisionTree(numeric, y, model=fitted)
        np.testing.assert_array_equal(tree.predictions, fitted.predict(numeric.to_numpy()))

    def test_split_scores(self):
        x = pd.DataFrame({"v": np.arange(17.0)})
        label = np.zeros(17, dtype=int)
        predictions = np.where(np.arange(17) < 12, 0, 1)
        predictions[0] = 1
        tree = ZorqMetricDecisionTree(x, pd.DataFrame({"t": label}), predictions=predictions, min_samples=10)
        node = TreeNode(np.ones(17, dtype=bool))
        split = dict(split_feature="v", split_function=np.less_equal, split_symbol="<=")
        assert tree.score_split(node, split_value=11.0, **split) == pytest.approx(11 / 12)
        assert tree.score_split(node, split_value=0.0, **split) is None
        x = pd.DataFrame({"v": np.arange(9.0)})
        tree = ZorqMetricDecisionTree(x, pd.DataFrame({"t": np.zeros(9, dtype=int)}), predictions=np.array([1, 0, 0, 0, 0, 1, 1, 1, 1]), min_samples=10)
        node = TreeNode(np.ones(9, dtype=bool))
        assert tree.score_split(node, split_value=3.0, **split) == 0.75
        tree.maximize = False
        assert tree.score_split(node, split_value=3.0, **split) == 0.2

    def test_nan_side_is_ignored(self):
        x = pd.DataFrame({"v": np.arange(6.0)})
        y = pd.DataFrame({"t": [1, 1, 1, 0, 0, 0]})
        tree = ZorqMetricDecisionTree(x, y, metric=true_pos_rate, predictions=np.array([1, 0, 1, 0, 0, 0]), positive_outcome_label=1)
        node = TreeNode(np.ones(6, dtype=bool))
        left_only = tree.score_split(node, split_feature="v", split_function=np.less_equal, split_value=2.0, split_symbol="<=")
        assert left_only == pytest.approx(2 / 3)
        right = tree._score_masked_segment(node, [False, False, False, True, True, True])
        assert math.isnan(right)

    def test_metric_arguments_and_title(self):
        seen = []

        class Record:
            value = 0.5

        def probe(**kwargs):
            seen.append(kwargs)
            return Record()

        x = pd.DataFrame({"v": [1.0, 2.0, 3.0]})
        y = pd.DataFrame({"t": [1, 0, 1]})
        tree = ZorqMetricDecisionTree(x, y, metric=probe, predictions=np.array([1, 1, 1]), protected=["a", "b", "a"], positive_outcome_label=None)
        node = TreeNode(np.array([True, False, True]))
        assert tree.calculate_score(node) == 0.5
        assert set(seen[-1]) == {"data", "pred", "label", "protected", "positive_outcome_label"}
        assert list(seen[-1]["protected"]) == ["a", "a"] and seen[-1]["positive_outcome_label"] is None
        assert tree.get_predictions(node) is tree.get_predictions(node)
        tree._score_masked_segment(node, [True, False])
        assert list(seen[-1]["label"]) == [1]
        probe.__name__ = "probe"
        assert tree.get_title() == "probe metric RCA Decision Tree"
        assert ZorqMetricDecisionTreePandas is ZorqMetricDecisionTree
        assert ZorqMetricDecisionTree(x, y, predictions=np.array([1, 1, 1])).get_title() == "accuracy metric RCA Decision Tree"

    def test_metric_diff(self):
        x = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0]})
        y = pd.DataFrame({"t": [1, 0, 1, 0]})
        tree = ZorqMetricDecisionTree(
            x, y, predictions=np.array([1, 0, 0, 0]), protected=np.array(["p", "p", "u", "u"]),
            use_metric_diff=True, privileged="p", unprivileged="u",
        )
        assert tree.calculate_score(TreeNode(np.ones(4, dtype=bool))) == pytest.approx(0.5)

    def test_planted_segment_is_found(self):
        rng = np.random.default_rng(7)
        rows = 50000
        x = pd.DataFrame({"c": rng.choice(list("abcdefghij"), rows), "v": rng.normal(size=rows), "w": rng.normal(size=rows)})
        label = rng.integers(0, 2, rows)
        planted = (x["c"] == "b").to_numpy() & (x["v"] > np.quantile(x["v"], 0.9))
        wrong = np.where(planted, rng.random(rows) < 0.6, rng.random(rows) < 0.05)
        tree = ZorqMetricDecisionTree(
            x, pd.DataFrame({"t": label}), predictions=np.where(wrong, 1 - label, label),
            categorical=["c"], continuous=["v", "w"], maximize=False, threshold=0.8, min_samples=200, max_depth=3,
        )
        tree.build_decision_tree()
        found = np.zeros(rows, dtype=bool)
        for summary in tree.get_segments().values():
            found |= summary.business_rule_or_mask
        # what is found lies within the planted rows (the greedy search may cut them into pieces)
        assert found.sum() >= 200 and np.sum(found & planted) / found.sum() >= 0.9


class TestNativeSearchState:
    def test_new_predictions_data_and_unhashable_trees(self):
        x, y, predictions = random_frame(1)
        settings = dict(categorical=["colour", "level"], continuous=["ties", "value"], maximize=False, threshold=0.5, min_samples=10)
        node = TreeNode(np.ones(len(x), dtype=bool))
        tree = ZorqMetricDecisionTree(x, y, predictions=predictions, **settings)
        tree.find_best_split(node)
        other_predictions = random_frame(2)[2]
        tree.predictions = other_predictions
        assert tree.find_best_split(node) == HookTree(x, y, predictions=other_predictions, **settings).find_best_split(node)
        other_x = random_frame(4)[0]
        tree.x = other_x.to_numpy()
        assert tree.find_best_split(node) == HookTree(other_x, y, predictions=other_predictions, **settings).find_best_split(node)

        class Unhashable(ZorqMetricDecisionTree):
            def __eq__(self, other):
                return self is other

        assert Unhashable(x, y, predictions=predictions, **settings).find_best_split(node) == HookTree(
            x, y, predictions=predictions, **settings
        ).find_best_split(node)

    def test_accuracy_back_end_for_arrays_is_honoured(self, accuracy_handlers):
        import zorq_quorvel.core.metrics.accuracy.metrics as accuracy_module

        x, y, predictions = random_frame(5)
        accuracy_module.proxy_accuracy_metric("accuracy", np.ndarray)(lambda **kwargs: 0.125)
        tree = ZorqMetricDecisionTree(x, y, predictions=predictions, categorical=["colour"], continuous=["value"])
        assert tree.calculate_score(TreeNode(np.ones(len(x), dtype=bool))) == 0.125
        split = tree.find_best_split(TreeNode(np.ones(len(x), dtype=bool)))
        assert split is not None and split[2] == 0.125


def test_a_model_that_selects_its_columns_by_name_predicts_on_the_frame():
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    from zorq_quorvel.core.algorithms import ZorqMetricDecisionTreePandas
    from zorq_quorvel.core.models import Model

    rng = np.random.default_rng(3)
    x = pd.DataFrame({"city": rng.choice(["a", "b", "c"], 300), "age": rng.integers(18, 80, 300).astype(float)})
    y = pd.DataFrame({"label": ((x.city == "a") ^ (x.age > 60)).astype(int)})
    columns = make_column_transformer((OneHotEncoder(), ["city"]), ("passthrough", ["age"]))
    fitted = make_pipeline(columns, LogisticRegression()).fit(x, y.label)
    tree = ZorqMetricDecisionTreePandas(x, y, model=Model(model_fitted=fitted), categorical=["city"],
                                        continuous=["age"], threshold=0.9, max_depth=2, min_samples=20)
    assert isinstance(tree.predictions, np.ndarray)
    np.testing.assert_array_equal(tree.predictions, fitted.predict(x))
    tree.build_decision_tree()
    assert tree.nodes[0].score == pytest.approx(np.mean(fitted.predict(x) == y.label))
