import math

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.core import calculation_handlers
from zorq_quorvel.core.algorithms.drift_dataset_decision_tree import ZorqDriftDecisionTree
from zorq_quorvel.core.algorithms.metric_dataset_decision_tree import ZorqMetricDecisionTree
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets import DatasetSegment
from zorq_quorvel.core.measures import psi
from zorq_quorvel.core.metrics.accuracy import accuracy, proxy_accuracy_metric, true_neg_rate, true_pos_rate
from zorq_quorvel.core.metrics.metrics import metric_diff
from zorq_quorvel.core.models.model import Model

from .dataset_tree_data import build, drifting_frame

TRICKY = "x' or 1==1 or 'a"


@pytest.fixture(scope="module")
def drift_pair():
    base = build(drifting_frame(rows=900), categorical=("colour",))
    comparison = build(drifting_frame(rows=900, seed=1, shift=1.0), categorical=("colour",))
    return base, comparison


class TestDriftTree:
    def test_finds_the_drifting_category(self, drift_pair):
        base, comparison = drift_pair
        tree = ZorqDriftDecisionTree(base, comparison, "score", threshold=1.0, min_samples=20, max_depth=2,
                                     split_on_features=["colour", "score"])
        tree.build_decision_tree()
        root = tree.nodes[0]
        everything_base = base.get_segment_data(name="score", dataset_segment=DatasetSegment.ALL, mask="")
        everything_comparison = comparison.get_segment_data(name="score", dataset_segment=DatasetSegment.ALL, mask="")
        assert root.score == psi(everything_base, everything_comparison).value
        segments = tree.get_segments(simplify=False)
        rule = '`colour` == "x\' or 1==1 or \'a"'
        assert list(segments) == [rule]
        assert segments[rule].number_of_samples == (base.feature("colour") == TRICKY).sum()
        assert all("`score`" not in node.x_mask for node in tree.nodes)
        assert tree.get_title() == "Feature [score] Drift RCA Decision Tree"
        assert tree.nodes[1].y_mask == tree.nodes[1].x_mask and tree.nodes[1].y_dataset is comparison

    def test_unscored_splits_and_refusals(self, drift_pair):
        base, comparison = drift_pair
        tree = ZorqDriftDecisionTree(base, comparison, "score")
        tree.build_decision_tree()
        root = tree.nodes[0]
        assert tree.score_split(root, 0.0, "age", "<=") == ((0, 900), None, (None, None), None)
        empty = StandInDataset(drifting_frame().iloc[:0].drop(columns="colour"))
        with pytest.raises(ValueError, match="The dataset has no data to use for drift calculation."):
            ZorqDriftDecisionTree(empty, comparison, "score")
        with pytest.raises(TypeError, match="multiple values for keyword argument 'dataset_segment'"):
            ZorqDriftDecisionTree(base, comparison, "score", dataset_segment=DatasetSegment.VALIDATION)


@pytest.fixture
def ladder():
    """20 rows, age 0..19: a split at age <= 2.0 leaves 3 and 17 rows."""
    rng = np.random.RandomState(3)
    frame = pd.DataFrame({"age": np.arange(20.0), "score": rng.normal(size=20), "y": [0, 1] * 10})
    other = frame.assign(score=frame.score + rng.normal(size=20))
    return build(frame, splits=(0.5, 0.5, 0.0)), build(other, splits=(0.5, 0.5, 0.0))


@pytest.mark.parametrize(
    "min_samples, value, sides",
    [
        (5, 2.0, "right"),  # 3 below min_samples, 17 above
        (18, 2.0, "both"),  # both below
        (10, 14.0, "left"),  # 15 and 5
    ],
)
def test_which_sides_are_scored(ladder, min_samples, value, sides):
    base, comparison = ladder
    tree = ZorqDriftDecisionTree(base, comparison, "score", min_samples=min_samples)
    tree.build_decision_tree()
    counts, other, (left, right), score = tree.score_split(tree.nodes[0], value, "age", "<=")
    left_expected = tree.score_condition(f"`age` <= {value}")
    right_expected = tree.score_condition(f"not `age` <= {value}")
    assert other is None and counts == (int(value) + 1, 19 - int(value))
    if sides == "right":
        assert (left, right, score) == (None, right_expected, right_expected)
    elif sides == "left":
        assert (left, right, score) == (left_expected, None, left_expected)
    else:
        assert (left, right, score) == (left_expected, right_expected, max(left_expected, right_expected))


def numeric_frame(rows=400, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows)})
    frame["y"] = ((frame.a > 0) ^ (frame.b > 1.0)).astype(int)
    frame["g"] = (rng.random_sample(rows) < 0.5).astype(int)
    return frame


def fitted_model(dataset, columns):
    features = dataset.features_training[columns]
    return Model(model_fitted=LogisticRegression().fit(features.to_numpy(), dataset.target_training.to_numpy()))


class Columns:
    """A model that predicts from named columns of any frame (numpy in, labels out)."""

    def __init__(self, model, columns):
        self.model, self.columns = model, columns

    def predict(self, frame):
        return self.model.model_fitted.predict(frame[self.columns].to_numpy())


class TestMetricTree:
    def test_scores_its_own_predictions(self):
        dataset = build(numeric_frame(), splits=(0.6, 0.4, 0.0))
        first = ZorqMetricDecisionTree(dataset, Model(model_fitted=Columns(fitted_model(dataset, ["a"]), ["a"])), threshold=0.99)
        first_accuracy = first.score_condition("")
        second = ZorqMetricDecisionTree(dataset, Model(model_fitted=Columns(fitted_model(dataset, ["b"]), ["b"])), threshold=0.99)
        assert first.pred_label != second.pred_label
        assert second.score_condition("") != first_accuracy
        assert first.score_condition("") == first_accuracy
        first.build_decision_tree()
        target = dataset.target_validation.to_numpy()
        predictions = first.model.predict(dataset.features_validation)
        assert first.nodes[0].score == accuracy(pred=predictions, label=target).value
        assert first.get_title() == "accuracy metric RCA Decision Tree"
        # the split's sides partition the node, and each scored side is its rows' accuracy
        split = next(n for n in first.nodes[1:3])
        rows = dataset.get_eval(DatasetSegment.VALIDATION, split.x_mask).to_numpy()
        assert split.number_of_samples == rows.sum()
        assert split.score == pytest.approx(np.mean(predictions[rows] == target[rows]))

    def test_metric_difference_between_groups(self):
        frame = numeric_frame()
        dataset = build(frame, splits=(0.6, 0.4, 0.0), protected="g")
        params = BiasParams(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)
        model = Model(model_fitted=Columns(fitted_model(dataset, ["a", "b"]), ["a", "b"]))
        tree = ZorqMetricDecisionTree(dataset, model, use_metric_diff=True, bias_params=params)
        predictions = model.predict(dataset.features_validation)
        protected = dataset.get_protected_metric_calculation_params()
        expected = metric_diff(accuracy, pred=predictions, label=dataset.target_validation.to_numpy(), protected=protected,
                               data=None, privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)
        assert tree.score_condition("") == pytest.approx(expected["accuracy"])
        assert (tree.privileged, tree.positive_outcome_label) == ([1], 1)

    @pytest.mark.parametrize("labels, predicted, outcomes", [
        ("int", "int", (1, 0)),
        ("float with NaN", "float", (1, 0)),
        ("one class", "bool", (1, 0)),
        ("int", "float", (1.0, None)),
        ("text", "text", ("yes", "no")),
    ])
    def test_built_in_metrics_score_as_the_interpreter_does(self, labels, predicted, outcomes):
        # the built-in accuracy metrics are counted natively; a user's metric of
        # the same body goes through the interpreter: both give every score alike
        rng = np.random.RandomState(3)
        frame = numeric_frame(rows=300)
        target = {"int": frame["y"], "float with NaN": frame["y"].astype(float).where(rng.random_sample(300) > 0.2),
                  "one class": pd.Series(1, index=frame.index),
                  "text": frame["y"].map({1: "yes", 0: "no"})}[labels]
        frame = frame.assign(y=target)
        dataset = build(frame, splits=(0.6, 0.4, 0.0))

        class Guess:
            def predict(self, rows):
                guess = (rows["a"].to_numpy() > 0.3)
                return {"int": guess.astype(int), "float": guess.astype(float), "bool": guess,
                        "text": np.where(guess, "yes", "no").astype(object)}[predicted]

        params = BiasParams(protected=None, privileged=None, unprivileged=None, positive_outcome_label=outcomes[0],
                            negative_outcome_label=outcomes[1])
        conditions = ["", "`a` <= 0.0", "`a` > 0.0 and `b` <= -0.5", "`a` > 100.0", "`b` > 100.0 and `a` <= 0.0"]
        for metric in (accuracy, true_pos_rate, true_neg_rate):
            def users_metric(**kwargs):
                return metric(**kwargs)

            built_in = ZorqMetricDecisionTree(dataset, Model(model_fitted=Guess()), metric=metric, bias_params=params)
            interpreted = ZorqMetricDecisionTree(dataset, Model(model_fitted=Guess()), metric=users_metric,
                                                 bias_params=params)
            for condition in conditions:
                ours, theirs = built_in.score_condition(condition), interpreted.score_condition(condition)
                assert type(ours) is type(theirs) is float, (metric.__name__, condition)
                assert ours == theirs or (math.isnan(ours) and math.isnan(theirs)), (metric.__name__, condition)

    def test_an_accuracy_handler_for_frames_keeps_the_interpreter(self, accuracy_handlers):
        dataset = build(numeric_frame(), splits=(0.6, 0.4, 0.0))
        tree = ZorqMetricDecisionTree(dataset, Model(model_fitted=Columns(fitted_model(dataset, ["a"]), ["a"])))
        proxy_accuracy_metric("accuracy", pd.DataFrame)(lambda **kwargs: 0.25)
        assert tree.score_condition("`a` <= 0.0") == 0.25

    def test_no_validation_rows(self):
        class NoValidation(StandInDataset):
            number_of_validation_samples = 0

        with pytest.raises(ValueError, match="The dataset has no validation data."):
            ZorqMetricDecisionTree(NoValidation(numeric_frame()), None)

    def test_no_model_without_a_handler(self):
        dataset = build(numeric_frame(), splits=(0.6, 0.4, 0.0))
        with pytest.raises(ValueError, match="no model"):
            ZorqMetricDecisionTree(dataset, None)


# ---------------------------------------------------------------- a back end with a predictions handler


class Rows:
    """The feature frame type of the stand-in back end."""

    def __init__(self, frame):
        self.frame = frame


class StandInCache:
    def __init__(self, frame, target, prediction):
        self.frame, self.target, self.prediction = frame, target, prediction

    def rows(self, condition):
        return self.frame if not condition else self.frame.query(condition)

    def get_data(self, condition=""):
        return self.rows(condition)

    def get_target(self, condition=""):
        return self.rows(condition)[self.target]

    def get_predicted(self, condition=""):
        return self.rows(condition)[self.prediction]

    def get_protected(self, condition=""):
        return None


class StandInDataset:
    """The dataset members the trees read, over a pandas frame of validation rows."""

    def __init__(self, frame, target="y"):
        self.frame, self.target_name = frame.reset_index(drop=True), target
        self.cache = None
        self.feature_names = self.all_feature_names = tuple(c for c in frame.columns if c != target)
        self.continuous_features, self.categorical_features = self.feature_names, ()
        self.has_predictions = False

    number_of_samples = number_of_validation_samples = property(lambda self: len(self.frame))
    number_of_training_samples = number_of_testing_samples = 0

    @property
    def features_validation(self):
        return Rows(self.frame[list(self.feature_names)])

    def is_numerical(self, name):
        return True

    def is_categorical_feature(self, name):
        return False

    def is_continuous_feature(self, name):
        return name in self.feature_names

    def rows(self, condition):
        return self.frame if not condition else self.frame.query(condition)

    def filter_count(self, condition, dataset_segment=DatasetSegment.ALL):
        return len(self.rows(condition))

    def get_feature_categories(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return tuple(sorted(self.rows(mask)[name].unique()))

    def all_identical(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return self.rows(mask)[name].nunique() == 1

    def quantiles(self, name, levels, dataset_segment=DatasetSegment.ALL, mask=""):
        return list(self.rows(mask)[name].quantile(levels))

    def median(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return self.rows(mask)[name].median()

    def mean(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return self.rows(mask)[name].mean()

    def feature_max(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return self.rows(mask)[name].max()

    def get_metric_calculation_params(self, mask=""):
        return self.rows(mask), None, self.target_name, None

    def cache_predictions(self, predictions, prediction_name, condition=""):
        self.cache = StandInCache(predictions, self.target_name, prediction_name)

    def get_predictions_cache(self):
        return self.cache


@pytest.fixture
def predictions_handler():
    registry = calculation_handlers.GENERIC_CALCULATION_HANDLERS["predictions"]
    calls = []

    def predictions(model, data, prediction_label, target_label, exclude_labels):
        calls.append(prediction_label)
        frame = data.copy()
        frame[prediction_label] = model.predict(frame.drop(columns=[target_label]))
        return frame, prediction_label

    calculation_handlers.proxy_calculation_for_type("predictions", Rows)(predictions)
    yield calls
    registry.pop(Rows, None)


def test_a_back_end_with_a_predictions_handler(predictions_handler):
    frame = numeric_frame()
    dataset = StandInDataset(frame)
    model = Model(model_fitted=Columns(fitted_model(build(frame, splits=(0.6, 0.4, 0.0)), ["a"]), ["a"]))
    tree = ZorqMetricDecisionTree(dataset, model, threshold=0.7, max_depth=2, min_samples=20)
    assert predictions_handler == [tree.pred_label] and tree.pred_label.startswith("prediction_")
    tree.build_decision_tree()
    assert len(predictions_handler) == 1  # predicted once, at construction
    expected = np.mean(model.predict(frame) == frame.y)
    assert tree.nodes[0].score == pytest.approx(expected)
    for node in tree.nodes[1:]:
        rows = frame.query(node.x_mask)
        assert node.number_of_samples == len(rows)
        if node.score is not None and not math.isnan(node.score):
            assert node.score == pytest.approx(np.mean(model.predict(rows) == rows.y))
