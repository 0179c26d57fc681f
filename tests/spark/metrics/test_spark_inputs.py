"""What the Spark metrics refuse in the library's words, and what they give
whatever the session's ANSI setting or the frames' partitioning."""
import math

import pytest

import zorq_quorvel.spark  # noqa: F401  registers the Spark metrics
from zorq_quorvel.core.metrics.encodings import encoding_drift, hypercube_iou
from zorq_quorvel.core.metrics.recommender import (concept_drift, intra_list_similarity, ndcg, personalisation,
                                                   prediction_drift, reconstruction_loss)


@pytest.fixture(params=["true", "false"], ids=["ansi-on", "ansi-off"])
def ansi(spark, request):
    spark.conf.set("spark.sql.ansi.enabled", request.param)
    yield
    spark.conf.unset("spark.sql.ansi.enabled")


def test_zero_divisors_are_guarded_under_either_ansi_setting(spark, ansi):
    pred = spark.createDataFrame([(1, "a", 0.9), (1, "b", 0.5), (2, "a", 0.3), (2, "b", 0.8)],
                                 "user_id int, item_id string, score double")
    zero = spark.createDataFrame([(1, "a", 0.0), (1, "b", 0.0), (2, "a", 0.0), (2, "b", 0.0)],
                                 "user_id int, item_id string, rating double")
    assert math.isnan(ndcg(pred=pred, label=zero).value)
    metadata = spark.createDataFrame([("a", 0.0, 0.0), ("b", 0.0, 1.0)], "item_id string, f1 double, f2 double")
    # both users' profiles point along f2: a zero vector is similar to none
    assert personalisation(pred=pred, item_metadata=metadata, k=2).value == pytest.approx(0.0)
    assert intra_list_similarity(pred=pred, item_metadata=metadata, k=2).value == 0.0
    zero_weights = spark.createDataFrame([(1, "a", 0.0), (1, "b", 0.0), (2, "b", 1.0)],
                                         "user_id int, item_id string, score double")
    assert math.isnan(personalisation(pred=zero_weights, item_metadata=metadata, k=2).value)


def test_tied_scores_rank_alike_on_any_partitioning(spark):
    rows = [(1, item, 1.0) for item in "hgfedcba"]
    label = spark.createDataFrame([(1, item, float(item == "h")) for item in "abcdefgh"],
                                  "user_id int, item_id string, rating double")
    values = set()
    for partitions in (1, 2, 4):
        pred = spark.createDataFrame(rows, "user_id int, item_id string, score double").repartition(partitions)
        values.add(ndcg(pred=pred, label=label, k=3).value)
    # ties by item: a, b, c take the top three places, h is not among them
    assert values == {0.0}


def test_drift_metrics_name_the_column_they_miss(spark):
    data = spark.createDataFrame([(1.0, 2.0, 1)], "p double, y double, t int")
    with pytest.raises(ValueError, match=r'^Unable to find the column "timestamp" \(timestamp_col\) in data\.$'):
        concept_drift(data=data, pred="p", label="y")
    with pytest.raises(ValueError, match=r'^Unable to find the column "timestamp" \(timestamp_col\) in data\.$'):
        prediction_drift(data=data, pred="p")
    with pytest.raises(ValueError, match=r'^Unable to find the column "q" \(pred\) in data\.$'):
        reconstruction_loss(data=data, pred="q", label="y")


def test_reconstruction_loss_reads_the_rows_it_has(spark):
    one = spark.createDataFrame([(1.0, 3.0)], "p double, y double")
    assert reconstruction_loss(data=one, pred="p", label="y").value == 4.0
    with_null = spark.createDataFrame([(1.0, 3.0), (None, 1.0), (2.0, None)], "p double, y double")
    assert reconstruction_loss(data=with_null, pred="p", label="y").value == 4.0
    assert math.isnan(reconstruction_loss(data=one.limit(0), pred="p", label="y").value)


def test_embeddings_as_arrays_and_refused_forms(spark):
    as_arrays = spark.createDataFrame([(1, [0.0, 1.0]), (2, [1.0, 3.0])], "id int, v array<double>")
    other = spark.createDataFrame([(1, [0.5, 2.0]), (2, [2.0, 2.5])], "id int, v array<double>")
    assert encoding_drift(base_embedding=as_arrays, comparison_embedding=other, index_feature="id").value == 0.5
    assert hypercube_iou(base_embedding=as_arrays, comparison_embedding=other, index_feature="id").value == 0.0625
    numbers = spark.createDataFrame([(1, 0.0, 1.0)], "id int, d0 double, d1 double")
    for metric in (encoding_drift, hypercube_iou):
        with pytest.raises(ValueError, match="^The embeddings are in the incorrect format.$"):
            metric(base_embedding=numbers, comparison_embedding=numbers, index_feature="id")
