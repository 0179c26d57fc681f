"""Recommender metrics: the family's registry and dispatch, the worked
figures of each metric, and agreement with plain pandas / scikit-learn
computations on random data with missing labels and tied scores."""
import math
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import ndcg_score
from sklearn.metrics.pairwise import cosine_similarity

from zorq_quorvel.core.metrics import recommender
from zorq_quorvel.core.metrics.recommender import metrics as module

NAMES = ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
         "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift", "reconstruction_loss"]


def frames(pred_scores, label_scores, users=None, items=None):
    users = users if users is not None else [1] * len(pred_scores)
    items = items if items is not None else list(range(len(pred_scores)))
    pred = pd.DataFrame({"user_id": users, "item_id": items, "score": pred_scores})
    label = pd.DataFrame({"user_id": users[:len(label_scores)], "item_id": items[:len(label_scores)],
                          "rating": label_scores})
    return pred, label


# ------------------------------------------------------------ family

def test_registry_holds_the_fourteen_members_in_order_and_keeps_them_on_reset():
    assert [member.__name__ for member in recommender.RECOMMENDER_METRICS_REGISTRY] == NAMES
    assert recommender.__all__[:2] == ["RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric"]
    assert "get_proxy_metric_handler" not in recommender.__all__
    # the member wraps the dispatching wrapper, which wraps the plain function
    assert recommender.precision.__wrapped__.__wrapped__.__name__ == "precision"

    @recommender.recommender_metric
    def quarter(*args, **kwargs):
        return 0.25

    assert quarter(1, x=2) == recommender.RecommenderMetric("quarter", 0.25)
    assert len(recommender.RECOMMENDER_METRICS_REGISTRY) == 15
    recommender.reset_recommender_metric_registry()
    recommender.reset_recommender_metric_registry()
    assert [member.__name__ for member in recommender.RECOMMENDER_METRICS_REGISTRY] == NAMES


class StandInFrame:
    """A frame type of another back end."""


class SubclassOfStandIn(StandInFrame):
    pass


def test_a_registered_frame_type_reaches_its_handler_and_a_subclass_does_not(monkeypatch):
    table = getattr(module, "__RECOMMENDER_METRIC_HANDLER_REGISTRY")
    monkeypatch.setitem(table, "precision", {})
    seen = []

    def handler(*args, **kwargs):
        seen.append((args, kwargs))
        return 0.125

    assert recommender.proxy_recommender_metric("precision", StandInFrame)(handler) is handler
    frame = StandInFrame()
    assert recommender.precision(pred=frame, label="anything") == recommender.RecommenderMetric("precision", 0.125)
    assert seen == [((), {"pred": frame, "label": "anything"})]
    with pytest.raises(TypeError, match="Argument pred must be of type"):
        recommender.precision(pred=SubclassOfStandIn(), label=None)
    assert module.get_proxy_metric_handler("precision", pd.DataFrame) is None


@pytest.mark.parametrize("call, error, message", [
    (lambda: recommender.precision(), ValueError, "None of the specified argument names"),
    (lambda: recommender.precision(pred=None, label=pd.DataFrame()), ValueError, "None of the specified"),
    (lambda: recommender.precision(pred=[1, 2], label=pd.DataFrame()), TypeError, "Argument pred must be of type"),
    (lambda: recommender.precision(pd.DataFrame({"s": [1]}), [1, 2]), TypeError,
     "pred and label must be pandas dataframes."),
    (lambda: recommender.coverage(pd.DataFrame({"user_id": [1], "item_id": [1]})), ValueError,
     "at least one column that is not a user or item column"),
])
def test_dispatch_and_input_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_map_at_k_refuses_a_frame_subclass():
    class Framed(pd.DataFrame):
        pass

    pred, label = frames([0.9], [1.0])
    with pytest.raises(TypeError, match="pred and label must be pandas dataframes."):
        recommender.map_at_k(Framed(pred), label)


# ------------------------------------------------------------ worked figures

@pytest.mark.parametrize("pred_scores, label_scores, expected", [
    ([0.9, 0.2, 0.7, 0.5], [1.0, 0.0, 0.0, 0.6], (2 / 3, 1.0, 0.8)),
    ([0.1, 0.2], [0.9, 0.1], (math.nan, 0.0, math.nan)),
    ([0.9, 0.2], [0.1, 0.2], (0.0, math.nan, math.nan)),
    ([0.9, 0.1], [0.1, 0.9], (0.0, 0.0, math.nan)),
    ([], [], (math.nan, math.nan, math.nan)),
    ([np.nan, 0.9], [0.9, 0.9], (1.0, 0.5, 2 / 3)),
])
def test_thresholded_relevance(pred_scores, label_scores, expected):
    pred, label = frames(pred_scores, label_scores)
    values = [metric(pred=pred, label=label, k=5).value
              for metric in (recommender.precision, recommender.recall_score, recommender.f1_score)]
    np.testing.assert_allclose(values, expected)


def test_rows_pair_by_user_and_item_when_both_frames_carry_them_else_by_position():
    pred, label = frames([0.9, 0.2, 0.7, 0.5], [1.0, 0.0, 0.0, 0.6])
    shuffled = label.iloc[[1, 0, 3, 2]]
    assert recommender.precision(pred, shuffled).value == pytest.approx(2 / 3)
    assert recommender.mae(pred, shuffled).value == pytest.approx(recommender.mae(pred, label).value)
    # without the keys, rows pair by position: the shuffled labels are misaligned
    bare = shuffled[["rating"]]
    assert recommender.precision(pred[["score"]], bare).value == pytest.approx(1 / 3)


def test_the_first_column_besides_user_and_item_is_the_score():
    pred = pd.DataFrame({"user_id": [1, 1], "item_id": [1, 2], "timestamp": [0.9, 0.1], "rating": [0.1, 0.9]})
    assert recommender.precision(pred, pred).value == 1.0
    assert module._get_score_column(pred, "user_id", "item_id") == "timestamp"
    assert list(module._get_binary_positives(pred, "rating", 0.9)) == [False, True]


@pytest.mark.parametrize("metric, pred_scores, label_scores, expected", [
    (recommender.map_at_k, [0.9, 0.8, 0.3], [1, 0, 1], (1 + 1 / 3) / 2),
    (recommender.mar_at_k, [0.9, 0.8, 0.3], [1, 0, 1], 0.5),
    (recommender.ndcg, [0.9, 0.8, 0.1], [0, 3, 1], (3 / math.log2(3) + 0.5) / (3 + 1 / math.log2(3))),
    # a row's position is its place in the list: a perfect two-item list is perfect
    (recommender.map_at_k, [0.9, 0.8], [1, 1], 1.0),
    (recommender.map_at_k, [0.9], [0.5], 1.0),
    (recommender.map_at_k, [0.5, 0.5, 0.5], [1, 1, 1], 1.0),
    (recommender.map_at_k, [0.9, 0.8], [np.nan, np.nan], math.nan),
    (recommender.mar_at_k, [], [], math.nan),
    (recommender.ndcg, [0.9, 0.8], [0, 0], math.nan),
    # a negative engagement is no gain: the normalised gain stays in [0, 1]
    (recommender.ndcg, [0.9, 0.8], [-2, 1], 1 / math.log2(3)),
    (recommender.ndcg, [0.8, 0.9], [-2, 1], 1.0),
    (recommender.ndcg, [0.9, 0.8], [-2, -1], math.nan),
])
def test_ranking_worked_figures(metric, pred_scores, label_scores, expected):
    pred, label = frames(pred_scores, label_scores)
    value = metric(pred, label, k=3).value
    assert value == pytest.approx(expected, nan_ok=True)
    assert isinstance(value, np.float64)


def test_rating_and_catalogue_worked_figures():
    pred, label = frames([1, 2, 3], [1, 3, 5])
    assert recommender.mae(pred, label).value == 1.0
    assert recommender.rmse(pred, label).value == pytest.approx(math.sqrt(5 / 3))
    empty, _ = frames([], [])
    assert math.isnan(recommender.mae(empty, empty).value)
    catalogue = pd.DataFrame({"user_id": [1, 2, 3, 4], "item_id": ["a", "a", "b", "c"],
                              "score": [0.9, 0.1, 0.4, 0.5]})
    assert recommender.coverage(catalogue).value == pytest.approx(2 / 3)
    assert math.isnan(recommender.coverage(catalogue.iloc[:0]).value)
    with pytest.raises(ValueError, match="broadcast"):
        recommender.mae(pred[["score"]], label[["rating"]].iloc[:2])


ONE_HOT = pd.DataFrame({"item_id": ["x", "y"], "f1": [1.0, 0.0], "f2": [0.0, 1.0]})


@pytest.mark.parametrize("users, items, expected", [
    ([1, 2], ["x", "x"], 0.0),
    ([1, 2], ["x", "y"], 1.0),
    ([1], ["x"], math.nan),
])
def test_personalisation_worked_figures(users, items, expected):
    pred = pd.DataFrame({"user_id": users, "item_id": items, "score": [0.9] * len(users)})
    with np.errstate(all="ignore"):
        assert recommender.personalisation(pred, ONE_HOT).value == pytest.approx(expected, nan_ok=True)


def test_personalisation_errors():
    pred = pd.DataFrame({"user_id": [1], "item_id": ["x"], "score": [0.9]})
    with pytest.raises(ValueError, match="^Item metadata does not contain the index column item_id.$") as refused:
        recommender.personalisation(pred, ONE_HOT.rename(columns={"item_id": "id"}))
    # the failed removal of the item column is kept as the cause
    assert isinstance(refused.value.__cause__, ValueError)
    with pytest.raises(ValueError, match="at least one user"):
        recommender.personalisation(pred.iloc[:0], ONE_HOT)


def test_intra_list_similarity_worked_figures():
    pred = pd.DataFrame({"user_id": [1, 1, 2], "item_id": ["x", "z", "y"], "score": [0.9, 0.8, 0.7]})
    metadata = pd.DataFrame({"item_id": ["x", "y", "z"], "f1": [1.0, 0.0, 2.0], "f2": [0.0, 1.0, 0.0]})
    # user 1's two items point the same way; user 2 has one item and takes no part
    assert recommender.intra_list_similarity(pred, metadata).value == pytest.approx(1.0)
    with pytest.raises(ValueError, match="needs finite features"):
        recommender.intra_list_similarity(pred, metadata.iloc[:2])
    with pytest.raises(ValueError, match="does not contain the index column item_id"):
        recommender.intra_list_similarity(pred, metadata.rename(columns={"item_id": "id"}))


def test_intra_list_similarity_leaves_one_item_lists_out():
    # user 2's single vector does not normalise exactly: its one "pair" was
    # a rounding residue over zero pairs (+inf)
    pred = pd.DataFrame({"user_id": [1, 1, 2], "item_id": ["a", "b", "c"], "score": [0.9, 0.8, 0.7]})
    metadata = pd.DataFrame({"item_id": ["a", "b", "c"], "f1": [1.0, 0.2, 0.95], "f2": [0.0, 0.9, 0.31],
                             "f3": [0.5, 0.3, 0.42]})
    first, second = np.array([1.0, 0.0, 0.5]), np.array([0.2, 0.9, 0.3])
    pair = first @ second / np.linalg.norm(first) / np.linalg.norm(second)
    assert recommender.intra_list_similarity(pred, metadata).value == pytest.approx(pair, rel=1e-12)
    assert math.isnan(recommender.intra_list_similarity(pred[pred.user_id == 2], metadata).value)


@pytest.mark.parametrize("call, message", [
    (lambda pred, meta: recommender.personalisation(pred, meta.assign(f1=["x", "y", "z"])),
     "The item metadata column 'f1' holds no numbers"),
    (lambda pred, meta: recommender.intra_list_similarity(pred, meta[["item_id"]]),
     "Item metadata does not contain any columns other than item_id."),
    (lambda pred, meta: recommender.ndcg(pred, pred.drop(columns="item_id")),
     'Unable to find item column "item_id" in labels/ground truth.'),
    (lambda pred, meta: recommender.map_at_k(pred.drop(columns="user_id"), pred),
     'Unable to find user column "user_id" in predictions.'),
], ids=["text-metadata", "no-feature-column", "label-without-item", "pred-without-user"])
def test_recommender_inputs_refused_in_our_words(call, message):
    pred = pd.DataFrame({"user_id": [1, 1, 2], "item_id": ["a", "b", "c"], "score": [0.9, 0.8, 0.7]})
    metadata = pd.DataFrame({"item_id": ["a", "b", "c"], "f1": [1.0, 0.2, 0.95]})
    with pytest.raises(ValueError, match=re.escape(message)):
        call(pred, metadata)


def test_personalisation_without_metadata_is_nan():
    pred = pd.DataFrame({"user_id": [1, 2], "item_id": ["a", "b"], "score": [0.9, 0.8]})
    assert math.isnan(recommender.personalisation(pred, pd.DataFrame({"item_id": ["a", "b"]})).value)
    assert math.isnan(recommender.personalisation(pred, pd.DataFrame({"item_id": [], "f1": []})).value)


def column(values):
    return pd.DataFrame({"value": values})


@pytest.mark.parametrize("call, expected", [
    (lambda: recommender.prediction_drift(column([1, 2, 3]), column([2, 3, 4])), 0.25),
    (lambda: recommender.prediction_drift(column([1, 2, 3]), column([1, 2, 3])), 0.0),
    (lambda: recommender.reconstruction_loss(column([1, 2, 3, 4]), column([2, 2, 2])), 0.67),
    (lambda: recommender.concept_drift(column([1, 2]), column([1, 2]), column([1, 2]), column([2, 3])), 1.0),
    (lambda: recommender.concept_drift(column([1, 2]), column([1, 2])), math.nan),
    (lambda: recommender.prediction_drift(column([1.0]), None), math.nan),
    (lambda: recommender.reconstruction_loss(column([]), column([1.0])), math.nan),
    # a negative training mean is measured against its size
    (lambda: recommender.prediction_drift(column([-2.0, -2.0]), column([-3.0, -3.0])), 0.25),
    # the score column is used, not the text ids
    (lambda: recommender.prediction_drift(pd.DataFrame({"user_id": ["u", "v"], "item_id": ["a", "b"],
                                                        "score": [1.0, 1.0]}),
                                          pd.DataFrame({"user_id": ["u", "v"], "item_id": ["a", "b"],
                                                        "score": [1.0, 1.0]})), 0.0),
])
def test_drift_metrics(call, expected):
    assert call().value == pytest.approx(expected, nan_ok=True)


# ------------------------------------------------------------ agreement with plain computations

@pytest.fixture(scope="module")
def random_interactions():
    rng = np.random.default_rng(7)
    users = np.repeat(np.arange(150), 8)
    items = np.concatenate([rng.choice(40, size=8, replace=False) for _ in range(150)])
    # one decimal: many ties within a user's list
    scores = np.round(rng.random(len(users)), 1)
    scores[rng.random(len(users)) < 0.05] = np.nan
    pred = pd.DataFrame({"user_id": users, "item_id": items, "score": scores})
    kept = rng.random(len(users)) < 0.7
    label = pd.DataFrame({"user_id": users[kept], "item_id": items[kept],
                          "rating": np.round(rng.random(kept.sum()) * 3, 1)}).sample(frac=1, random_state=3)
    metadata = pd.DataFrame({"item_id": np.arange(40), "f1": rng.random(40), "f2": rng.random(40),
                             "f3": rng.random(40)})
    return pred, label, metadata


def ranked(joined, score, k):
    joined = joined.assign(order=np.arange(len(joined)))
    ordered = joined.sort_values(["user_id", score, "order"], ascending=[False, False, True], na_position="last")
    top = ordered.groupby("user_id").head(k).copy()
    top["position"] = top.groupby("user_id").cumcount() + 1.0
    top.loc[top[score].isna(), "position"] = np.nan
    return top


def plain_average_precision(pred, label, k, threshold, recall):
    top = ranked(pred.merge(label, on=["user_id", "item_id"], how="left"), "score", k)
    predicted = (top["score"] >= threshold).astype(int)
    actual = (top["rating"] >= threshold).astype(int)
    top["hits"] = (predicted & actual).groupby(top["user_id"]).cumsum()
    top["actual"] = actual
    if recall:
        total = actual.groupby(top["user_id"]).transform("sum")
        top["term"] = top["hits"] / total * actual
    else:
        top["term"] = top["hits"] / top["position"] * actual
    return top[top["actual"] > 0].groupby("user_id")["term"].mean().mean()


def plain_ndcg(pred, label, k):
    joined = pred.merge(label, on=["user_id", "item_id"], how="left")
    top = ranked(joined, "score", k)
    dcg = (top["rating"] / np.log2(top["position"] + 1)).groupby(top["user_id"]).sum()
    ideal = ranked(joined, "rating", k)
    idcg = (ideal["rating"] / np.log2(ideal["position"] + 1)).groupby(ideal["user_id"]).sum()
    with np.errstate(all="ignore"):
        return (dcg / idcg).mean()


@pytest.mark.parametrize("k", [1, 3, 10])
def test_ranking_metrics_equal_plain_pandas(random_interactions, k):
    pred, label, _ = random_interactions
    assert recommender.map_at_k(pred, label, k=k).value == pytest.approx(
        plain_average_precision(pred, label, k, 0.5, recall=False), rel=1e-12)
    assert recommender.mar_at_k(pred, label, k=k, relevance_threshold=1.5).value == pytest.approx(
        plain_average_precision(pred, label, k, 1.5, recall=True), rel=1e-12)
    assert recommender.ndcg(pred, label, k=k).value == pytest.approx(plain_ndcg(pred, label, k), rel=1e-12)


def test_ndcg_agrees_with_scikit_learn_per_user_without_ties():
    rng = np.random.default_rng(11)
    for user in range(20):
        gains = rng.random(6) * 4
        scores = rng.permutation(6) / 6.0
        pred, label = frames(list(scores), list(gains))
        expected = ndcg_score([gains], [scores], k=4)
        assert recommender.ndcg(pred, label, k=4).value == pytest.approx(expected, rel=1e-12)


def test_relevance_and_errors_equal_plain_pandas(random_interactions):
    pred, label, _ = random_interactions
    joined = pred.merge(label, on=["user_id", "item_id"], how="inner")
    correct = ((joined["score"] >= 0.5) & (joined["rating"] >= 0.5)).sum()
    predicted, actual = (pred["score"] >= 0.5).sum(), (label["rating"] >= 0.5).sum()
    assert recommender.precision(pred, label).value == pytest.approx(correct / predicted)
    assert recommender.recall_score(pred, label).value == pytest.approx(correct / actual)
    complete = joined.dropna()
    difference = complete["score"] - complete["rating"]
    assert recommender.mae(complete[["user_id", "item_id", "score"]],
                           complete[["user_id", "item_id", "rating"]]).value == pytest.approx(difference.abs().mean())
    assert math.isnan(recommender.mae(pred, label).value)  # a missing predicted score
    covered = pred.loc[pred["score"] >= 0.5, "item_id"].nunique() / pred["item_id"].nunique()
    assert recommender.coverage(pred).value == pytest.approx(covered)


def test_similarity_metrics_equal_the_matrix_form(random_interactions):
    pred, _, metadata = random_interactions
    pred = pred.fillna(0.3)
    top = pred.sort_values(["user_id", "score"], ascending=False).groupby("user_id").head(3)
    top = top.assign(weight=top["score"] / top.groupby("user_id")["score"].transform("sum"))
    merged = top.merge(metadata, on="item_id", how="left")
    features = ["f1", "f2", "f3"]
    merged[features] = merged[features].mul(merged["weight"], axis=0)
    profiles = merged.groupby("user_id")[features].sum().to_numpy()
    matrix = cosine_similarity(profiles, profiles)
    users = len(profiles)
    expected = 1.0 - (matrix.sum() - np.trace(matrix)) / (users * (users - 1))
    assert recommender.personalisation(pred, metadata).value == pytest.approx(expected, rel=1e-9)

    lists = top.merge(metadata, on="item_id", how="left").groupby("user_id")
    per_user = [(lambda m: (m.sum() - np.trace(m)) / (len(m) * (len(m) - 1)))(cosine_similarity(g[features], g[features]))
                for _, g in lists]
    assert recommender.intra_list_similarity(pred, metadata).value == pytest.approx(np.nanmean(per_user), rel=1e-9)


# ------------------------------------------------------------ keywords

@pytest.mark.parametrize("metric, misspelt", [("map_at_k", "K"), ("ndcg", "K"), ("precision", "relevance"),
                                              ("mae", "user_column")])
def test_a_misspelt_keyword_is_refused_not_swallowed(metric, misspelt):
    pred, label = frames([0.9, 0.8, 0.1, 0.7], [1, 0, 1, 1])
    with pytest.raises(TypeError, match=rf"{metric}\(\) got an unexpected keyword argument '{misspelt}'"):
        getattr(recommender, metric)(pred, label, **{misspelt: 1})


def test_the_inputs_of_the_other_members_still_pass_every_member():
    pred, label = frames([0.9, 0.8, 0.1, 0.7], [1, 0, 1, 1])
    at_one = recommender.map_at_k(pred, label, k=1)
    shared = recommender.map_at_k(pred, label, k=1, item_metadata=None, pred_test=None, label_test=None)
    assert shared == at_one and at_one != recommender.map_at_k(pred, label)


def test_f1_score_has_no_value_where_precision_and_recall_are_both_zero():
    pred, label = frames([0.9, 0.1], [0, 1])
    assert recommender.precision(pred, label).value == 0.0 and recommender.recall_score(pred, label).value == 0.0
    assert math.isnan(recommender.f1_score(pred, label).value)
    assert "scikit-learn's f1_score gives 0.0" in recommender.f1_score.__doc__
