import pytest

from zorq_quorvel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend
from zorq_quorvel.core.datasets.abstract_recommender_dataset import RecommenderDataSegment, RecommenderDatasetBackend
from zorq_quorvel.spark.datasets import SparkEmbeddingsDataset, SparkRecommenderDataset, SparkTimeSeriesDataset
from zorq_quorvel.spark.datasets.utils import hash_df


# ---------------------------------------------------------------- embeddings


def test_embeddings_pack_the_dimensions_in_frame_order(spark):
    frame = spark.createDataFrame([(2.0, 1, 3.0), (5.0, 2, 6.0), (7.0, 2, 8.0)], "y double, item_id int, x double")
    ds = SparkEmbeddingsDataset(frame)
    assert ds.data.columns == ["item_id", "embedding"] and ds.name == "anonymous"
    assert list(ds.embedding_values_for(1)) == [2.0, 3.0]
    assert list(ds.embedding_values_for(2)) in ([5.0, 6.0], [7.0, 8.0])
    assert ds.number_of_items == 3 and ds.items.columns == ["item_id"]
    assert ds.checksum == str(hash_df(ds.data)) and ds.id == "dataset_" + ds.checksum[:8]
    assert ds.backend is EmbeddingsDatasetBackend.SPARK and ds.backend != "SPARK"
    assert SparkEmbeddingsDataset(frame, name="other").id == ds.id
    assert SparkEmbeddingsDataset(frame, name="").name == ""
    for missing in (7, None):
        with pytest.raises(ValueError) as error:
            ds.embedding_values_for(missing)
        assert str(error.value) == f'No item with id "{missing}" in the dataset.'


def test_embeddings_of_an_empty_frame(spark):
    ds = SparkEmbeddingsDataset(spark.createDataFrame([], "sku string, a double"), item_col="sku")
    assert (ds.checksum, ds.id, ds.number_of_items, ds.item_identifier) == ("0", "dataset_0", 0, "sku")


# ---------------------------------------------------------------- recommender


@pytest.fixture(scope="module")
def recommender(spark):
    scores = spark.createDataFrame(
        [("u1", "i1", 0.9, 1.0), ("u1", "i2", 0.1, 0.0), ("u2", "i1", 0.5, 1.0)],
        "user_id string, item_id string, recommendation_score double, engagement_score double")
    metadata = spark.createDataFrame([("i1", "rock", 1990), ("i3", "jazz", 2001)], "item_id string, genre string, year int")
    return SparkRecommenderDataset(scores, metadata)


def test_recommender_tables(recommender):
    assert (recommender.number_of_users, recommender.number_of_items) == (2, 2)
    assert recommender.recommendation_scores.columns == ["user_id", "item_id", "recommendation_score"]
    assert [tuple(r) for r in recommender.engagement_scores_for("u2").collect()] == [("u2", "i1", 1.0)]
    assert recommender.recommendation_scores_for("nobody").count() == 0
    assert recommender.item_metadata_for("i3").count() == 1
    dimensions = recommender.item_metadata_dimensions
    assert [r[0] for r in dimensions.collect()] == ["genre", "year"]
    assert not dimensions.schema.fields[0].nullable
    assert recommender.name == "SparkRecommenderDataset"
    assert recommender.backend is RecommenderDatasetBackend.SPARK


def test_recommender_checksums(recommender):
    scores_hash = hash_df(recommender._user_item_engagement_scores)
    metadata_hash = hash_df(recommender.item_metadata)
    assert recommender.checksum == {RecommenderDataSegment.RECOMMENDATIONS: format(scores_hash, "x"),
                                    RecommenderDataSegment.METADATA: str(metadata_hash)}
    assert recommender.overall_checksum == format(scores_hash + metadata_hash, "x")
    assert recommender.id == "dataset_" + recommender.overall_checksum[:8]


def test_recommender_refusals(spark, recommender):
    frame = spark.createDataFrame([("u", "i", 1.0)], "user_id string, item_id string, recommendation_score double")
    with pytest.raises(ValueError, match=r"^Missing required columns in denormalized data: \{'engagement_score'\}$"):
        SparkRecommenderDataset.create_from_denormalized(frame, recommender.item_metadata)
    broken = SparkRecommenderDataset(frame.drop("user_id"), recommender.item_metadata)
    with pytest.raises(ValueError, match="^Unable to find user u1$") as error:
        broken.recommendation_scores_for("u1")
    assert error.value.__cause__ is not None
    empty = spark.createDataFrame([], "user_id string, item_id string, recommendation_score double, engagement_score double")
    made = SparkRecommenderDataset.create_from_denormalized(empty, spark.createDataFrame([], "item_id string"))
    assert (made.overall_checksum, made.id, made.number_of_users) == ("0", "dataset_0", 0)
    assert made.item_metadata_dimensions.count() == 0


# ---------------------------------------------------------------- time series


def test_time_series(spark):
    frame = spark.createDataFrame([(2, 5.0), (1, 3.0)], "timestamp int, value double")
    ds = SparkTimeSeriesDataset(frame)
    assert (ds.name, ds.predictions, ds.time_identifier, ds.value_identifier, ds.id_identifier) == (
        "SparkTimeSeriesDataset", None, "timestamp", "value", None)
    assert ds.backend == "SPARK_TIMESERIES" and ds.data is frame
    assert ds.overall_checksum == format(hash_df(frame), "x") and ds.id == "ts_" + ds.overall_checksum[:8]
    sums = ds.checksum()
    assert sums == {"full_data": ds.overall_checksum} and sums is not ds.checksum()
    other = SparkTimeSeriesDataset(frame, name=None, predictions=frame, time_col="t")
    assert other.name is None and other.id == ds.id and other.time_identifier == "t"
    empty = SparkTimeSeriesDataset(spark.createDataFrame([], "timestamp int, value double"))
    assert (empty.overall_checksum, empty.id) == ("0", "ts_0")
