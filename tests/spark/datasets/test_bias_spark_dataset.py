import pytest

from zorq_quorvel.core.datasets import DatasetSegment
from zorq_quorvel.core.datasets.bias_dataset import BiasDataset
from zorq_quorvel.spark.datasets import BiasSparkDataset, SimpleSparkDataset
from zorq_quorvel.spark.datasets.utils import hash_df

SCHEMA = "id int, x double, sex string, y int"
ROLES = dict(feature_names=["id", "x", "sex"], categorical_features=["sex"], continuous_features=["x"],
             id_features=["id"], target_name="y", protected_name="sex")


@pytest.fixture(scope="module")
def splits(spark):
    make = lambda rows: spark.createDataFrame(rows, SCHEMA)
    return (make([(1, 1.0, "f", 0), (2, 2.0, "m", 1)]), make([(3, 3.0, "f", 1), (4, 0.5, "m", 0)]),
            make([(5, 4.0, "m", 1)]))


@pytest.fixture(scope="module")
def dataset(splits):
    return BiasSparkDataset(*splits, name="b", **ROLES)


def test_protected_column_and_checksums(dataset, splits):
    assert isinstance(dataset, BiasDataset) and dataset.protected_name == "sex"
    assert dataset.get_restricted_features() == ("y", "sex")
    assert dataset.feature_names == ("x",) and dataset.all_feature_names == ("id", "x")
    assert dataset.protected_validation.columns == ["sex"] and dataset.protected.count() == 5
    values = [hash_df(frame) for frame in splits]
    assert dataset.checksum["testing_data"] == format(values[2] & (2**64 - 1), "016x")
    assert dataset.overall_checksum == format(sum(values) & (2**64 - 1), "016x")
    # the pass that hashes the splits counted them: the counts start no Spark job
    built = BiasSparkDataset(*splits, **ROLES)
    tracker = built._training_data.sparkSession.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    counts = (built.number_of_training_samples, built.number_of_validation_samples,
              built.number_of_testing_samples, built.number_of_samples)
    assert counts == (2, 2, 1, 5) and set(tracker.getJobIdsForGroup(None)) == before


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(protected_name=None), "^Protected name not provided$"),
        (dict(protected_name="y2"), "^Protected name not present in training data.$"),
        # an id feature is no analysis feature: only a retained one is accepted
        (dict(protected_name="id"), "not in list"),
    ],
)
def test_constructor_messages(splits, changes, message):
    with pytest.raises(ValueError, match=message):
        BiasSparkDataset(*splits, **{**ROLES, **changes})


def test_retained_protected_feature(splits):
    retained = BiasSparkDataset(*splits, retain_protected_feature=True, **ROLES)
    assert retained.get_restricted_features() == ("y",) and retained.feature_names == ("x", "sex")
    frame, prediction, target, excluded = retained.get_metric_calculation_params()
    assert frame.columns == ["x", "sex", "y"] and (prediction, target, excluded) == (None, "y", ["sex"])
    derived = retained.filter("x > 1")
    assert derived.feature_names == ("x", "sex") and derived.number_of_samples == 3
    assert BiasSparkDataset(*splits, **{**ROLES, "protected_name": "id"}, retain_protected_feature=True).protected_name == "id"


def test_metric_parameters_and_segments(dataset):
    frame, prediction, target, excluded = dataset.get_metric_calculation_params("x > 1")
    assert frame.columns == ["x", "y", "sex"] and frame.count() == 1 and excluded == ["sex"]
    assert dataset.get_protected_metric_calculation_params("anything") == "sex"
    assert [r[0] for r in dataset.get_segment_data("sex", DatasetSegment.VALIDATION, "x > 1").collect()] == ["f"]
    assert dataset.get_segment_data("sex", DatasetSegment.TRAINING).columns == ["sex"]
    assert dataset.get_segment_data("x") is dataset.get_segment_data("x")
    assert dataset.get_feature_categories("sex") == ("f", "m")


@pytest.mark.parametrize("keyword", ["mask", "condition"])
def test_metric_parameters_take_the_row_filter_by_either_name(dataset, keyword):
    # the metric segment trees pass the interface's keyword, `mask`
    frame, _, _, excluded = dataset.get_metric_calculation_params(**{keyword: "x > 1"})
    assert frame.count() == 1 and excluded == ["sex"]
    assert dataset.get_protected_metric_calculation_params(**{keyword: "x > 1"}) == "sex"


def test_filter(dataset):
    derived = dataset.filter("x > 1", DatasetSegment.TESTING)
    assert derived.name == "b|x > 1" and derived.protected_name == "sex" and derived.prediction_name is None
    assert (derived.number_of_training_samples, derived.number_of_testing_samples) == (0, 1)
    assert set(derived.checksum.values()) == {"0" * 16}


def test_filter_keeps_the_prediction_column(spark):
    frame = spark.createDataFrame([(1.0, "f", 1, 0), (2.0, "m", 0, 1)], "x double, sex string, p int, y int")
    ds = BiasSparkDataset(training_data=frame, feature_names=["x", "sex", "p"], continuous_features=["x"],
                          categorical_features=["sex", "p"], target_name="y", protected_name="sex", prediction_name="p")
    derived = ds.filter("x > 1")
    assert derived.prediction_name == "p" and derived.get_restricted_features() == ("y", "p", "sex")
    assert derived.get_metric_calculation_params()[0].columns == ["x", "y", "sex", "p"]


def test_compare_feature(dataset, splits):
    other = BiasSparkDataset(*splits, **ROLES)
    assert dataset.compare_feature(other, "sex") and dataset.compare_feature(other, "y")
    simple = SimpleSparkDataset(*splits, feature_names=["id", "x", "sex"], categorical_features=["sex"],
                                continuous_features=["x"], id_features=["id"], target_name="y")
    assert not dataset.compare_feature(simple, "sex") and dataset.compare_feature(simple, "x")
    # in row order, as the core compares: the same values in the reverse order differ
    swapped = [split.orderBy(split["id"].desc()) for split in splits]
    assert not dataset.compare_feature(BiasSparkDataset(*swapped, **ROLES), "x")


def test_prediction_cache_refill_forgets_earlier_conditions(spark, dataset):
    first = spark.createDataFrame([(1.0, "f", 1, 1)], "x double, sex string, y int, p int")
    dataset.cache_predictions(first, "p", "")
    cache = dataset.get_predictions_cache()
    assert cache.get_data("x > 0") is cache.get_data("x > 0") and cache.get_data("x > 0").count() == 1
    second = spark.createDataFrame([(1.0, "f", 1, 1), (2.0, "m", 0, 0)], "x double, sex string, y int, p int")
    dataset.cache_predictions(second, "p", "")
    assert dataset.get_predictions_cache() is cache and cache.get_data("x > 0").count() == 2
    assert (cache.get_target(), cache.get_protected("x > 0"), cache.get_predicted()) == ("y", "sex", "p")
    with pytest.raises(ValueError, match="not allowed"):
        cache.get_data("reflect('a', 'b') IS NULL")
