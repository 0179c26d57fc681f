import pytest
from pyspark.sql import functions as F

from zorq_quorvel.core.datasets import DatasetSegment, SimpleDataset
from zorq_quorvel.spark.datasets import SimpleSparkDataset
from zorq_quorvel.spark.datasets.utils import hash_df

ROLES = dict(feature_names=["x", "c"], categorical_features=["c"], continuous_features=["x"], target_name="y")


def hex16(value):
    return format(value & (2**64 - 1), "016x")


@pytest.fixture(scope="module")
def splits(spark):
    make = lambda rows: spark.createDataFrame(rows, "x double, c string, y int")
    return make([(1.0, "a", 0), (2.0, "b", 1)]), make([(3.0, "a", 1)]), make([(-1.0, "b", 0), (5.0, None, 1)])


@pytest.fixture(scope="module")
def dataset(splits):
    training, validation, testing = splits
    return SimpleSparkDataset(training, validation, testing, name="d", **ROLES)


def test_checksums_are_wrapped_split_hashes(dataset, splits):
    values = [hash_df(frame) for frame in splits]
    assert dataset.checksum == {
        "training_data": hex16(values[0]), "validation_data": hex16(values[1]), "testing_data": hex16(values[2])}
    assert dataset.overall_checksum == hex16(sum(values))
    assert isinstance(dataset, SimpleDataset) and dataset.name == "d"


def test_checksums_follow_the_rows_not_the_splits(spark, splits):
    training, validation, testing = splits
    alone = SimpleSparkDataset(training_data=training, **ROLES)
    assert alone.checksum["validation_data"] == alone.checksum["testing_data"] == "0" * 16
    assert alone.overall_checksum == alone.checksum["training_data"]
    thrice = SimpleSparkDataset(training, training, training, **ROLES)
    assert thrice.overall_checksum == hex16(3 * hash_df(training))
    everything = training.union(validation).union(testing)
    moved = SimpleSparkDataset(everything.orderBy(F.desc("x")), **ROLES)
    assert moved.overall_checksum == SimpleSparkDataset(*splits, **ROLES).overall_checksum
    derived = SimpleSparkDataset(training, is_algorithmic=True, **ROLES)
    assert set(derived.checksum.values()) == {"0" * 16} and derived.overall_checksum == "0" * 16


def started_jobs(spark, call):
    tracker = spark.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    result = call()
    return result, len(set(tracker.getJobIdsForGroup(None)) - before)


def test_the_build_hashes_and_counts_every_split_in_one_pass(spark, splits):
    _, one_hash = started_jobs(spark, lambda: hash_df(splits[0]))
    built, build_jobs = started_jobs(spark, lambda: SimpleSparkDataset(*splits, **ROLES))
    assert build_jobs <= one_hash  # the three splits in the jobs of one
    counts, count_jobs = started_jobs(spark, lambda: (
        built.number_of_training_samples, built.number_of_validation_samples, built.number_of_testing_samples,
        built.number_of_samples))
    assert counts == (2, 1, 2, 5) and count_jobs == 0
    # a derived dataset is not hashed: its rows are counted when asked for
    derived, derived_jobs = started_jobs(spark, lambda: SimpleSparkDataset(splits[2], is_algorithmic=True, **ROLES))
    assert derived_jobs == 0 and derived.number_of_samples == 2


@pytest.mark.parametrize("mine, theirs, feature, same", [
    ([1, 1, 2], [1, 2, 2], "x", False),
    # in row order, as the core compares: the same values reordered differ
    ([1, 2, 2], [2, 1, 2], "x", False),
    ([1, 2, 3, 4], [4, 3, 2, 1], "x", False),
    ([1, 2], [1, 2, 2], "x", False),
    ([1, 2], [3, 4], "y", True),
    ([1, None, float("nan")], [1, None, float("nan")], "x", True),
    ([1, None], [None, 1], "x", False),
])
def test_compare_feature(spark, mine, theirs, feature, same):
    def single(values):
        frame = spark.createDataFrame([(None if v is None else float(v), "a", 0) for v in values],
                                      "x double, c string, y int")
        return SimpleSparkDataset(training_data=frame, is_algorithmic=True, **ROLES)

    assert single(mine).compare_feature(single(theirs), feature) is same


def test_filter_derives_a_named_dataset(dataset):
    derived = dataset.filter("x > 0")
    assert derived.name == "d|x > 0" and derived.overall_checksum == "0" * 16 and derived.prediction_name is None
    assert (derived.number_of_training_samples, derived.number_of_validation_samples,
            derived.number_of_testing_samples) == (2, 1, 1)
    training_only = dataset.filter("x > 0", DatasetSegment.TRAINING)
    assert (training_only.number_of_training_samples, training_only.number_of_validation_samples) == (2, 0)
    assert training_only.history is dataset.history
    with pytest.raises(ValueError, match="not allowed"):
        dataset.filter("x > 0 OR reflect('a', 'b') = 1")
    with pytest.raises(ValueError, match="^Expected training, validation or test data.$"):
        dataset.filter("x > 0", "no segment")


def test_filter_keeps_the_prediction_column(spark):
    frame = spark.createDataFrame([(1.0, 1, 0), (2.0, 0, 1)], "x double, p int, y int")
    ds = SimpleSparkDataset(training_data=frame, feature_names=["x", "p"], continuous_features=["x"],
                            categorical_features=["p"], target_name="y", prediction_name="p", is_algorithmic=True)
    derived = ds.filter("x > 1")
    assert derived.prediction_name == "p" and derived.all_feature_names == ("x",)
    assert [row[0] for row in derived.prediction.collect()] == [0]


def test_prediction_cache(spark, dataset):
    assert dataset.get_predictions_cache() is None
    predictions = spark.createDataFrame([(1.0, 0, 1), (2.0, 1, 1)], "x double, y int, guess int")
    dataset.cache_predictions(predictions, "guess", "x > 1")
    cache = dataset.get_predictions_cache()
    assert cache.get_data().count() == 1 and cache.get_data("x < 0").count() == 0
    assert (cache.get_target("x > 0"), cache.get_predicted(), cache.get_protected()) == ("y", "guess", None)
    dataset.cache_predictions(predictions, "y", "")
    assert dataset.get_predictions_cache() is cache and cache.get_predicted() == "y" and cache.get_data().count() == 2
    with pytest.raises(ValueError, match="not allowed"):
        cache.get_data("x > 1 AND java_method('a', 'b') = 1")
    with pytest.raises(ValueError, match="not allowed"):
        dataset.cache_predictions(predictions, "guess", "x IN (SELECT 1)")


# Words the SQL parser reads as functions without parentheses: as column
# names they would select every row or none by the session's user, date ...
NILADIC = ["current_user = 'root'", "user = 'root'", "session_user <> ''", "CURRENT_USER = 'root'",
           "current_date > '2000-01-01'", "current_timestamp IS NOT NULL", "x > 0 OR system_user = 'root'"]
# quoted, such a word is a column name; no column of that name: the engine
# would fall back to the function or to a session variable
UNKNOWN = ["`current_user` = 'root'", "`session_user` IS NOT NULL", "`user` = 'root' OR x > 0", "nothing > 1"]


@pytest.mark.parametrize("condition", NILADIC)
def test_functions_without_parentheses_are_refused(dataset, condition):
    with pytest.raises(ValueError, match="is a function of the engine, not a column"):
        dataset.filter(condition)
    with pytest.raises(ValueError, match="not allowed"):
        dataset.filter_count(condition)
    for read in (dataset.feature, dataset.feature_training):
        with pytest.raises(ValueError, match="is a function of the engine, not a column"):
            read("x", condition)


@pytest.mark.parametrize("condition", UNKNOWN)
def test_a_name_that_is_no_column_is_refused_by_name_not_read_as_a_function(dataset, condition):
    from pyspark.errors import AnalysisException

    for road in (dataset.filter, dataset.filter_count, lambda text: dataset.feature_training("x", text),
                 lambda text: dataset.feature("x", text)):
        with pytest.raises(ValueError, match="names the column .*, which the data does not have") as error:
            road(condition)
        assert isinstance(error.value.__cause__, AnalysisException)


def test_a_column_named_like_a_function_is_read_when_quoted(spark):
    frame = spark.createDataFrame([(1.0, "root", 0), (2.0, "guest", 1)], "x double, current_user string, y int")
    ds = SimpleSparkDataset(training_data=frame, feature_names=["x", "current_user"], categorical_features=["current_user"],
                            continuous_features=["x"], target_name="y")
    assert ds.filter_count("`current_user` = 'root'") == 1
    assert ds.filter("`current_user` = 'guest'").number_of_training_samples == 1
    # a name is matched exactly, as in pandas, though the session would ignore its case
    with pytest.raises(ValueError, match="names the column 'CURRENT_USER', which the data does not have"):
        ds.filter("`CURRENT_USER` = 'guest'")
    with pytest.raises(ValueError, match="is a function of the engine"):
        ds.filter_count("current_user = 'root'")
