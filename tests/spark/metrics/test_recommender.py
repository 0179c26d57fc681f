import math

import pandas as pd
import pytest

import zorq_quorvel.spark  # noqa: F401  registers the Spark metrics
from zorq_quorvel.core.metrics.recommender import (concept_drift, coverage, f1_score, intra_list_similarity, mae,
                                                   map_at_k, mar_at_k, ndcg, personalisation, precision,
                                                   prediction_drift, recall_score, rmse)
from zorq_quorvel.spark.metrics.recommender.metrics import spark_reconstruction_loss

KEYS = "user_id string, item_id string"


@pytest.fixture(scope="module")
def frames(spark):
    def make(rows, value="score", extra=""):
        return spark.createDataFrame(rows, f"{KEYS}, `{value}` double{extra}")
    return make


@pytest.fixture(scope="module")
def users_a_and_c(frames):
    pred_a = frames([("A", "a1", 4.5), ("A", "a2", 4.0), ("A", "a3", 3.0)])
    label_a = frames([("A", "a1", 4.0), ("A", "a2", 2.0), ("A", "a3", 5.0)], "rating")
    pred_c = frames([("C", "x", 5.0), ("C", "y", 4.0)])
    label_c = frames([("C", "y", 5.0), ("C", "z", 4.0)], "rating")
    return (pred_a, label_a), (pred_c, label_c)


def test_ranking_figures(users_a_and_c):
    (pred_a, label_a), (pred_c, label_c) = users_a_and_c
    args = dict(pred=pred_a, label=label_a, k=3, relevance_threshold=3.5, item_metadata=None)
    assert map_at_k(**args).value == pytest.approx(0.6667, abs=1e-4)
    assert mar_at_k(**args).value == 0.5
    assert ndcg(**args).value == pytest.approx(0.9106, abs=1e-4)
    assert map_at_k(pred=pred_c, label=label_c).value == 1.0 and mar_at_k(pred=pred_c, label=label_c).value == 1.0
    assert ndcg(pred=pred_c, label=label_c).value == pytest.approx(0.4193, abs=1e-4)
    # key and value columns under names that Spark would parse
    renamed = [frame.toDF("u.x", "i d", name) for frame, name in ((pred_a, "s.c"), (label_a, "r.t"))]
    dotted = dict(pred=renamed[0], label=renamed[1], user_col="u.x", item_col="i d")
    assert ndcg(**dotted).value == pytest.approx(0.9106, abs=1e-4)
    assert mae(**dotted).value == 1.5


def test_ranking_refusals_and_empty_results(frames, users_a_and_c):
    (pred_a, label_a), _ = users_a_and_c
    bare = frames([], "w")
    with pytest.raises(ValueError, match="^k must be a positive number.$"):
        ndcg(pred=bare.select("w"), label=bare.select("w"), k=0)
    disjoint = frames([("B", "b1", 5.0)], "rating")
    assert math.isnan(map_at_k(pred=pred_a, label=disjoint).value)


def test_relevance_metrics(frames):
    pred = frames([("u", "i1", 1.0), ("u", "i2", 0.5), ("u", "i3", 0.0), ("u", "only", 1.0)])
    label = frames([("u", "i1", 1.0), ("u", "i2", 0.0), ("u", "i3", 1.0), ("v", "only", 1.0)], "score")
    assert precision(pred=pred, label=label).value == 0.5
    assert recall_score(pred=pred, label=label).value == 0.5
    assert f1_score(pred=pred, label=label, k=3).value == 0.5
    # relevant on both sides but never on the same pair: precision and recall 0, F1 has no value
    crossed = frames([("u", "i1", 1.0), ("u", "i2", 0.0)], "score")
    crossed_label = frames([("u", "i1", 0.0), ("u", "i2", 1.0)], "score")
    assert precision(pred=crossed, label=crossed_label).value == 0.0
    assert math.isnan(f1_score(pred=crossed, label=crossed_label).value)


@pytest.mark.parametrize(
    "pred_columns, label_columns, message",
    [
        ("user_id, item_id, s", "user_id, item_id, r", None),
        ("User_id, item_id, s", "user_id, item_id, r", 'Unable to find user column "user_id" in predictions.'),
        ("user_id, item, s", "user_id, item_id, r", 'Unable to find item column "item_id" in predictions.'),
        ("user_id, item_id, s", "user, item_id, r", 'Unable to find user column "user_id" in labels/ground truth.'),
    ],
)
def test_key_column_checks(spark, pred_columns, label_columns, message):
    pred = spark.createDataFrame(pd.DataFrame({name.strip(): [1.0] for name in pred_columns.split(",")}))
    label = spark.createDataFrame(pd.DataFrame({name.strip(): [1.0] for name in label_columns.split(",")}))
    if message is None:
        assert mae(pred=pred, label=label).value == 0.0
        return
    for metric in (precision, map_at_k, mae):
        with pytest.raises(ValueError) as refused:
            metric(pred=pred, label=label)
        assert str(refused.value) == message


def test_error_and_coverage(frames):
    pred = frames([("u", "i1", 1.0), ("u", "i2", 2.0), ("u", "gone", 9.0)])
    label = frames([("u", "i1", 2.0), ("u", "i2", 5.0)], "rating")
    assert mae(pred=pred, label=label).value == 2.0
    assert rmse(pred=pred, label=label).value == pytest.approx(math.sqrt(5.0))
    assert math.isnan(mae(pred=pred, label=frames([("x", "y", 1.0)], "rating")).value)
    assert coverage(pred=pred, relevance_threshold=2.0).value == pytest.approx(2 / 3)
    assert math.isnan(coverage(pred=pred.limit(0)).value)


@pytest.mark.parametrize("broadcast", [True, False], ids=["small side broadcast", "hashed join"])
def test_joined_metrics_agree_whichever_join_spark_takes(spark, broadcast):
    rows = [(f"u{n % 7}", f"i{n % 11}", float(n % 5), float((n * 3) % 6)) for n in range(77)]
    frame = spark.createDataFrame(rows, f"{KEYS}, score double, rating double")
    pred, label = frame.select("user_id", "item_id", "score"), frame.select("user_id", "item_id", "rating")
    pandas_rows = frame.toPandas()
    p_pred, p_label = pandas_rows[["user_id", "item_id", "score"]], pandas_rows[["user_id", "item_id", "rating"]]
    previous = spark.conf.get("spark.sql.autoBroadcastJoinThreshold")
    spark.conf.set("spark.sql.autoBroadcastJoinThreshold", "10485760" if broadcast else "-1")
    try:
        for metric in (mae, rmse, precision, recall_score):
            assert metric(pred=pred, label=label).value == pytest.approx(metric(pred=p_pred, label=p_label).value)
    finally:
        spark.conf.set("spark.sql.autoBroadcastJoinThreshold", previous)


def test_similarity_figures_and_metadata_checks(spark, frames):
    pred = frames([("u1", "i1", 3.0), ("u1", "i2", 1.0), ("u2", "i1", 2.0)])
    metadata = spark.createDataFrame([("i1", 1.0, 0.0), ("i2", 0.0, 1.0)], "item_id string, `f.1` double, f2 double")
    assert personalisation(pred=pred, item_metadata=metadata, k=2).value == pytest.approx(0.0513, abs=1e-4)
    assert intra_list_similarity(pred=pred, item_metadata=metadata, k=2).value == 0.0
    assert math.isnan(intra_list_similarity(pred=pred, item_metadata=metadata, k=1).value)
    with pytest.raises(ValueError, match="^metadata is not a dataframe.$"):
        personalisation(pred=pred, item_metadata=metadata.toPandas())
    with pytest.raises(ValueError, match="^Item metadata does not contain the index column item_id.$") as refused:
        intra_list_similarity(pred=pred, item_metadata=metadata.select("f2"))
    assert isinstance(refused.value.__cause__, ValueError)
    with pytest.raises(ValueError, match="^Item metadata does not contain any columns other than item_id.$"):
        intra_list_similarity(pred=pred, item_metadata=metadata.select("item_id"))


def test_drift_figures(spark):
    windows = spark.createDataFrame([(1.0, 0.0, 1), (3.0, 0.0, 2), (2.0, 0.0, 3), (None, 0.0, 4)],
                                    "p double, y double, timestamp int")
    # the window without an error is left out: RMSE 1, 3, 2
    assert concept_drift(data=windows, pred="p", label="y").value == 1.5
    # one window measures no change
    assert math.isnan(concept_drift(data=windows.limit(1), pred="p", label="y").value)
    means = spark.createDataFrame([(2.0, 1), (3.0, 2)], "p double, t int")
    assert prediction_drift(data=means, pred="p", timestamp_col="t").value == 0.25
    negative = spark.createDataFrame([(-2.0, 1), (-1.0, 2)], "p double, t int")
    assert prediction_drift(data=negative, pred="p", timestamp_col="t").value == 0.25
    same = spark.createDataFrame([(float(i), float(i)) for i in range(5)], "`p x` double, y double")
    assert spark_reconstruction_loss(pred="p x", label="y", data=same) == 0.0
