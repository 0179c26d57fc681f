import datetime
import gc
import math
import weakref
from decimal import Decimal

import pandas as pd
import pytest

from zorq_quorvel.core.datasets import DataBackend, DatasetSegment
from zorq_quorvel.core.datasets.dataprofile import FeatureType
from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from zorq_quorvel.spark.datasets import SimpleSparkDataset

SCHEMA = "id int, age double, city string, y int"
ROWS = [(1, 30.0, "a", 0), (2, 41.5, "b", 1), (3, None, "a", 1), (4, 18.0, None, 0)]
ROLES = dict(feature_names=["id", "age", "city"], categorical_features=["city"], continuous_features=["age"], id_features=["id"])


class MixinOnly(BaseSparkDatasetMixin):
    """The mixin's constructor alone, as a concrete dataset calls it."""


@pytest.fixture(scope="module")
def rows(spark):
    return spark.createDataFrame(ROWS, SCHEMA)


@pytest.fixture(scope="module")
def dataset(rows):
    training, validation = rows.limit(3), rows.exceptAll(rows.limit(3))
    return SimpleSparkDataset(training_data=training, validation_data=validation, target_name="y", name="people", **ROLES)


# ---------------------------------------------------------------- construction


def test_missing_splits_become_empty_frames_of_the_schema(spark, rows):
    history = [("made", "by hand", {})]
    ds = MixinOnly(testing_data=rows, history=history, **ROLES)
    assert ds.target_name == "y"  # the last column
    assert ds._training_data.columns == ds._validation_data.columns == rows.columns
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_samples) == (0, 0, 4)
    assert ds.history is history and ds.overall_checksum == "" and ds.checksum == {}
    assert len(ds.name) == 36 and ds.name == ds.id and ds.id != MixinOnly(testing_data=rows, **ROLES).id
    assert ds.data_backend is DataBackend.SPARK
    assert MixinOnly(testing_data=rows, name="", **ROLES).name == ""


def with_roles(**changes):
    arguments = dict(ROLES)
    arguments.update(changes)
    return arguments


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(feature_names=None), "No feature names specified."),
        (dict(training_data=None), "Expected training, validation or test data."),
        (dict(target_name="label"), "label not in training data"),
        (dict(prediction_name="score"), "score not in training data"),
        (dict(categorical_features=["city", "zip"]), 'Categorical feature "zip" not present in features.'),
        (dict(continuous_features=["zip"]), 'Continuous feature" zip" not present in features.'),
        (dict(date_features=["zip"]), 'Date feature" zip" not present in features.'),
        (dict(id_features=["zip"]), 'ID feature" zip" not present in features.'),
        (dict(continuous_features=["age", "city"]), "Features ['city'] are bothcategorical and continuous."),
        (dict(continuous_features=[]), "Category of features {'age'} not specified."),
        (dict(feature_names=["id", "age"], continuous_features=["age"], categorical_features=[]),
         "Expecting 3 feature names but you provided 2."),
    ],
)
def test_constructor_messages(rows, arguments, message):
    arguments = {"training_data": rows, **with_roles(**arguments)}
    with pytest.raises(ValueError) as error:
        MixinOnly(**arguments)
    assert str(error.value) == message


def test_split_checks_name_the_split(rows):
    with pytest.raises(ValueError, match="^y not in validation data$"):
        MixinOnly(training_data=rows, validation_data=rows.drop("y"), testing_data=rows, **ROLES)
    reordered = rows.select("age", "id", "city", "y")
    with pytest.raises(ValueError, match="^Expecting 4 features in validationdata but you provided 4.$"):
        MixinOnly(training_data=rows, validation_data=reordered, **ROLES)
    with pytest.raises(ValueError, match="^Expecting 4 features in testdata but you provided 3.$"):
        MixinOnly(training_data=rows, testing_data=rows.drop("city"), target_name="y", **ROLES)


def test_id_role_wins_over_categorical(rows):
    ds = MixinOnly(training_data=rows, **with_roles(categorical_features=["city", "id"]))
    assert ds.categorical_features == ("city",) and ds.id_feature_names == ("id",)


# ---------------------------------------------------------------- accessors, roles and names


@pytest.fixture(scope="module")
def predicted(spark):
    frame = spark.createDataFrame([(1, 0.5, "a", 1, 0)], "id int, age double, city string, score int, y int")
    return MixinOnly(
        training_data=frame,
        feature_names=["id", "age", "city", "score"],
        categorical_features=["city", "score"],
        continuous_features=["age"],
        id_features=["id"],
        prediction_name="score",
        predictions_categorical=False,
    )


def test_prediction_is_restricted_from_the_names(predicted, dataset):
    assert predicted.get_restricted_features() == ("y", "score")
    assert predicted.all_feature_names == ("id", "age", "city") and predicted.feature_names == ("age", "city")
    assert predicted.prediction.columns == ["score"] and predicted.prediction_categorical is False
    assert predicted._non_id_date_features == ["age", "city"]
    assert dataset.get_restricted_features() == ("y",)
    assert not dataset.has_predictions and dataset.prediction is dataset.empty_pred
    assert dataset.prediction_categorical is dataset.target_categorical is True


def test_frames_select_their_columns(dataset):
    assert dataset.features.columns == ["age", "city"] and dataset.id_features_validation.columns == ["id"]
    assert dataset.date_features.columns == [] and dataset.date_features.count() == 4
    assert dataset.target_testing.columns == ["y"] and dataset.target_testing.count() == 0
    assert dataset.all_features.columns == ["id", "age", "city"]
    assert dataset.number_of_features == 2 and dataset.number_of_id_features == 1


def test_role_setters(rows):
    ds = MixinOnly(training_data=rows, **ROLES)
    returned = ds.categorical_features
    ds.categorical_features = ["y", "city", "age"]
    assert sorted(ds.categorical_features) == ["age", "city"] and ds.continuous_features == ()
    assert returned == ("city",)
    with pytest.raises(ValueError, match=r"^Feature\(s\) \{'zip'\} not in dataset features.$"):
        ds.categorical_features = ["city", "zip"]
    assert sorted(ds.categorical_features) == ["age", "city"]
    ds.continuous_features = ["id"]
    assert ds.continuous_features == ("id",) and ds.id_feature_names == ()
    assert sorted(ds.categorical_features) == ["age", "city"] and "id" in ds.feature_names


def test_type_tests(spark):
    frame = spark.createDataFrame([(Decimal("1.50"), True, 1)], "amount decimal(10,2), flag boolean, y int")
    ds = MixinOnly(training_data=frame, feature_names=["amount", "flag"], categorical_features=["flag"],
                   continuous_features=["amount"])
    assert (ds.is_numerical("amount"), ds.is_numerical("flag"), ds.is_numerical("zip")) == (True, False, None)
    assert not ds.is_categorical_feature("zip") and ds.is_continuous_feature("amount")
    assert ds.is_target_categorical() and not ds.is_target_continuous()


# ---------------------------------------------------------------- masks


def test_feature_masks(dataset):
    assert sorted(r[0] for r in dataset.feature("age").collect() if r[0] is not None) == [18.0, 30.0, 41.5]
    assert [r[0] for r in dataset.feature("age", "age > 20 AND city IN ('a', 'b')").collect()] == [30.0, 41.5]
    assert [r[0] for r in dataset.feature_training("id", "age IS NULL").collect()] == [3]


@pytest.mark.parametrize(
    "mask",
    [
        "reflect('java.lang.Runtime', 'getRuntime')",
        "age > 1 OR java_method('java.lang.System', 'exit', 0) = 1",
        "age + 1 > 2",
        "age > 1; DROP TABLE t",
        "age > 1 -- comment",
        "city = '${spark.app.name}'",
        "age > (SELECT 1)",
        "city = 'unterminated",
        "city.length > 1",
        "age > 1L",
        "(" * 250 + "age > 1" + ")" * 250,
        "age >",
    ],
)
def test_masks_outside_the_row_filter_language_are_refused(dataset, mask):
    with pytest.raises(ValueError, match="not allowed") as refused:
        dataset.filter_count(mask)
    # every road of a condition refuses it in the same words
    for accessor in (dataset.feature, dataset.feature_validation):
        with pytest.raises(ValueError) as error:
            accessor("age", mask)
        assert str(error.value) == str(refused.value)


def test_other_spark_errors_of_a_mask_become_the_mask_error_over_all_rows(dataset):
    from pyspark.errors import AnalysisException

    for accessor in (dataset.feature, dataset.feature_training):
        with pytest.raises(ValueError, match="^The condition 'nosuchcolumn > 1' names the column 'nosuchcolumn', "
                                             "which the data does not have.$") as error:
            accessor("age", "nosuchcolumn > 1")
        assert isinstance(error.value.__cause__, AnalysisException)
    with pytest.raises(ValueError, match='^Problem with mask "age > 1" for feature "nosuch"$') as error:
        dataset.feature("nosuch", "age > 1")
    assert error.value.__context__ is not None


@pytest.mark.parametrize(
    "condition, count",
    [
        ("age BETWEEN 18 AND 31", 2),
        ("NOT (city <> 'a') OR `age` >= 41.5", 3),
        ("city IS NOT NULL AND id NOT IN (1, 2)", 1),
        ("age <=> NULL", 1),
        ("TRUE", 4),
        ("city = 'it\\'s' OR city = \"a\"", 2),
        ("(((age > 20)))", 2),
    ],
)
def test_conditions_within_the_language_run(dataset, condition, count):
    assert dataset.filter_count(condition) == count


# ---------------------------------------------------------------- counts and memos


def test_counts_and_memos_live_on_the_dataset(rows):
    ds = MixinOnly(training_data=rows, **ROLES)
    assert ds.number_of_samples == 4
    frames = ds._all_data
    ds._all_data = None  # a second count would fail
    assert ds.number_of_samples == 4
    ds._all_data = frames
    assert ds.filter_count("age > 20") == ds.filter_count("age > 20") == 2
    assert ds.filter_count.cache_info().hits == 1
    assert ds.get_segment_data("age") is ds.get_segment_data("age")
    reference = weakref.ref(ds)
    del ds
    gc.collect()
    assert reference() is None


# ---------------------------------------------------------------- statistics


def test_segment_data_by_split(dataset):
    assert [r[0] for r in dataset.get_segment_data("id", DatasetSegment.VALIDATION).collect()] == [4]
    assert [r[0] for r in dataset.get_segment_data("y", DatasetSegment.VALIDATION).collect()] == [0]
    assert [r[0] for r in dataset.get_segment_data("y", DatasetSegment.TRAINING, "age > 35").collect()] == [1]
    assert dataset.filter_count("", DatasetSegment.TRAINING) == 3
    assert dataset.filter_count("city = 'a'", DatasetSegment.TRAINING) == 2


def test_statistics(dataset, spark):
    assert (dataset.feature_min("age"), dataset.feature_max("age")) == (18.0, 41.5)
    assert dataset.feature_min("id") == 1 and isinstance(dataset.feature_min("id"), int)
    assert math.isnan(dataset.feature_min("age", mask="age IS NULL"))  # as pandas answers
    assert dataset.get_feature_categories("city") == ("a", "b", None)
    assert dataset.all_identical("city", mask="city = 'a'") and not dataset.all_identical("city", mask="id > 2")
    assert not dataset.all_identical("city", mask="id > 10")
    assert dataset.median("id") == 2 and math.isnan(dataset.median("id", mask="id > 10"))
    assert dataset.mean("id") == 2.5 and math.isnan(dataset.mean("id", mask="id > 10"))
    assert dataset.quantiles("id", [0.25, 0.5, 0.75]) == [1, 2, 3]
    assert all(math.isnan(v) for v in dataset.quantiles("id", [0.25, 0.5, 0.75], mask="id > 10"))
    # the population deviation, as the pandas datasets give it
    assert dataset.feature_combined_std(dataset, "id") == pytest.approx(pd.Series([1, 2, 3, 4] * 2).std(ddof=0))


def test_exact_median_and_quantiles_on_request(dataset, spark, monkeypatch):
    from zorq_quorvel.spark.datasets import base_spark_dataset

    monkeypatch.setattr(base_spark_dataset, "MEDIAN_ACCURACY", None)
    monkeypatch.setattr(base_spark_dataset, "QUANTILES_ACCURACY", None)
    ids, ages = pd.Series([1, 2, 3, 4]), pd.Series([30.0, 41.5, None, 18.0])
    # pandas' values: interpolated between the nearest values, missing ones skipped
    assert dataset.median("id") == ids.median() == 2.5
    assert dataset.quantiles("id", [0.25, 0.5, 0.75]) == list(ids.quantile([0.25, 0.5, 0.75]))
    assert dataset.median("age") == ages.median()
    nan_ages = SimpleSparkDataset(training_data=spark.createDataFrame([(float("nan"), 0), (1.0, 1), (2.0, 0)],
                                                                      "age double, y int"),
                                  feature_names=["age"], continuous_features=["age"], target_name="y")
    assert nan_ages.median("age") == 1.5 and nan_ages.quantiles("age", [0.0, 1.0]) == [1.0, 2.0]
    assert math.isnan(dataset.median("id", mask="id > 10"))
    assert all(math.isnan(v) for v in dataset.quantiles("id", [0.5], mask="id > 10"))


@pytest.mark.parametrize("setting", ["MEDIAN_ACCURACY", "QUANTILES_ACCURACY"])
@pytest.mark.parametrize("value", [0, -5, 2.5, True, "exact", 2**40])
def test_a_percentile_accuracy_is_a_positive_whole_number_or_none(dataset, monkeypatch, setting, value):
    from zorq_quorvel.spark.datasets import base_spark_dataset

    monkeypatch.setattr(base_spark_dataset, setting, value)
    statistic = dataset.median if setting == "MEDIAN_ACCURACY" else lambda name: dataset.quantiles(name, [0.5])
    with pytest.raises(ValueError, match=f"^{setting} must be a positive whole number"):
        statistic("id")


def test_combined_std_needs_the_same_back_end(dataset):
    other = SimplePandasDataset(x_train=pd.DataFrame({"id": [1]}), y_train=pd.Series([0], name="y"),
                                feature_names=["id"], continuous_features=["id"], target_name="y")
    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        dataset.feature_combined_std(other, "id")


@pytest.fixture(scope="module")
def histogram_dataset(spark):
    rows = [(i % 3, float(i) / 7, i, i % 100, bool(i % 2), "s" if i % 4 else "t", None, 0)
            for i in range(500)]
    frame = spark.createDataFrame(
        rows, "code int, ratio double, many long, hundred long, flag boolean, label string, empty double, y int")
    names = ["code", "ratio", "many", "hundred", "flag", "label", "empty"]
    return MixinOnly(training_data=frame, feature_names=names, categorical_features=["code", "flag", "label"],
                     continuous_features=["ratio", "many", "hundred", "empty"])


def test_histograms(histogram_dataset):
    labels, counts = histogram_dataset.histogram("code")
    assert labels == ["0", "1", "2"] and sum(counts) == 500
    labels, counts = histogram_dataset.histogram("ratio")
    assert len(labels) == 16 and len(counts) == 15 and labels[0] == "0.0" and labels[-1] == "71.29"
    assert len(histogram_dataset.histogram("many", 20)[1]) == 20  # more than 100 distinct values
    assert len(histogram_dataset.histogram("hundred")[1]) == 100
    assert histogram_dataset.histogram("label") == (["s", "t"], [375, 125])
    values, counts = histogram_dataset.histogram("flag")
    assert sorted(values) == ["False", "True"] and counts == [250, 250]
    assert histogram_dataset.histogram("empty") == [[], []]
    # integral doubles of few values are codes; fractional ones are binned
    recoded = histogram_dataset._all_data.selectExpr("cast(code as double) as c", "ratio - floor(ratio) + 0.5 as f", "y")
    codes = MixinOnly(training_data=recoded, feature_names=["c", "f"], continuous_features=["c", "f"])
    assert codes.histogram("c") == histogram_dataset.histogram("code")
    assert len(codes.histogram("f")[1]) == len(histogram_dataset.histogram("ratio")[1])
    with pytest.raises(ValueError, match="^No feature, protected feature or target zip in dataset.$"):
        histogram_dataset.histogram("zip")


@pytest.mark.parametrize("name", ["a`b", "a.b", "a b"])
def test_histogram_reads_a_name_as_one_column(spark, name):
    quoted = name.replace("`", "``")
    frame = spark.createDataFrame([(1.0, "u", 0), (None, "u", 0), (float("nan"), None, 0), (3.0, "v", 0)],
                                  f"`{quoted}` double, `{quoted}2` string, y int")
    ds = MixinOnly(training_data=frame, feature_names=[name, name + "2"], categorical_features=[name + "2"],
                   continuous_features=[name])
    values, counts = ds.histogram(name)
    assert sum(counts) == 2
    assert ds.histogram(name + "2") == (["u", "v"], [2, 1])


def test_histogram_leaves_infinities_out_as_missing_values(spark):
    def histogram(values):
        frame = spark.createDataFrame([(value, 0) for value in values], "v double, y int")
        return MixinOnly(training_data=frame, feature_names=["v"], continuous_features=["v"]).histogram("v")

    inf = float("inf")
    assert histogram([1.0, inf, None, float("nan"), -inf, 2.0]) == histogram([1.0, 2.0])
    assert histogram([inf, -inf, None]) == [[], []]


# ---------------------------------------------------------------- profiles


def test_profiles(spark):
    stamp = datetime.datetime(2024, 1, 2, 3, 4, 5)
    frame = spark.createDataFrame(
        [("a", 1.0, None, stamp, 1), ("b", 1.0, None, stamp + datetime.timedelta(days=1), 0),
         ("a", float("nan"), None, None, 1), (None, 2.0, None, stamp, 0)],
        "city string, score double, blank double, seen timestamp, y int",
    )
    ds = MixinOnly(training_data=frame, feature_names=["city", "score", "blank", "seen"], categorical_features=["city"],
                   continuous_features=["score", "blank"], date_features=["seen"], name="profiled")
    profile = ds.generate_data_profile()
    assert (profile.name, profile.hash) == ("profiled", "")
    city, score, blank, seen, target = profile.feature_profiles
    assert (city.type, city.distinct_values, city.missing_values, city.missing_values_percentage) == (
        FeatureType.Categorical, 2, 1, 0.25)
    assert math.isnan(city.minimum) and math.isnan(city.maximum)
    assert (score.distinct_values, score.missing_values, score.minimum) == (4, 1, 1.0)
    assert (blank.minimum, blank.maximum, blank.missing_values_percentage) == (None, None, 1.0)
    utc = datetime.timezone.utc
    assert seen.type is FeatureType.Date and seen.minimum == stamp.replace(tzinfo=utc).timestamp()
    assert seen.maximum - seen.minimum == 86400.0
    assert target.feature == "y" and target.type is FeatureType.Categorical and math.isnan(target.minimum)
    with pytest.raises(NotImplementedError, match="^Group By not implemented for Spark$"):
        ds.generate_data_profile("")


def test_profile_is_each_features_own_profile(spark):
    # the one-job profile of every column answers as each column's own profile
    frame = spark.createDataFrame(
        [("a", 1.0, 3, None, 1), ("b", 1.0, 3, None, 0), ("a", float("nan"), None, None, 1), (None, -0.0, 4, None, 0),
         ("c", 0.0, 4, None, 1)],
        "city string, score double, level int, blank double, y int",
    )
    ds = MixinOnly(training_data=frame, feature_names=["city", "score", "level", "blank"],
                   categorical_features=["city", "level"], continuous_features=["score", "blank"])
    kinds = {"city": FeatureType.Categorical, "score": FeatureType.Continuous, "level": FeatureType.Categorical,
             "blank": FeatureType.Continuous}
    fields = ("type", "minimum", "maximum", "distinct_values", "missing_values", "missing_values_percentage")

    def described(profile):
        return [(getattr(profile, field) if not (isinstance(getattr(profile, field), float)
                                                 and math.isnan(getattr(profile, field))) else "nan")
                for field in fields]

    profiles = {p.feature: p for p in ds.generate_data_profile().feature_profiles}
    for name, kind in kinds.items():
        assert described(profiles[name]) == described(ds.get_feature_profile(name, ds.feature(name), kind))
    assert (profiles["city"].distinct_values, profiles["level"].distinct_values) == (3, 2)
    assert (profiles["score"].minimum, profiles["score"].missing_values) == (-0.0, 1)
    # a profile of a frame of several columns counts the rows where all are present
    pair = ds._all_data.select("city", "level")
    assert (ds.get_feature_profile("city", pair, FeatureType.Categorical).missing_values,
            ds.get_feature_profile("city", pair, FeatureType.Categorical).distinct_values) == (2, 3)


def test_all_rows_keep_the_widest_splits_partitions(spark, rows):
    ds = MixinOnly(training_data=rows.repartition(3), **ROLES)
    assert ds._all_data.rdd.getNumPartitions() == 3


@pytest.mark.parametrize("previous", [None, "false", "true"])
def test_transfers_run_through_arrow_and_leave_the_setting_as_it_was(spark, dataset, previous):
    key = "spark.sql.execution.arrow.pyspark.enabled"
    if previous is None:
        spark.conf.unset(key)
    else:
        spark.conf.set(key, previous)
    try:
        frame = dataset.to_dataframe()
        assert spark.conf.get(key, None) == previous
        assert spark.conf.get("spark.sql.execution.arrow.pyspark.fallback.enabled", None) is None
        assert sorted(frame["id"].tolist()) == [1, 2, 3, 4] and list(frame.columns) == ["id", "age", "city", "y"]
        assert sorted(frame["age"].dropna().tolist()) == [18.0, 30.0, 41.5]
        assert [row["id"] for _, row in dataset.check_missing_ids("age")] == [3]
        assert spark.conf.get(key, None) == previous
    finally:
        spark.conf.unset(key)


def test_profile_of_a_dataset_without_rows(spark):
    frame = spark.createDataFrame([], "v double, y int")
    ds = MixinOnly(training_data=frame, feature_names=["v"], continuous_features=["v"])
    assert [p.missing_values_percentage for p in ds.generate_data_profile().feature_profiles] == [0.0, 0.0]


def test_prediction_profiled_last_by_its_own_kind(predicted):
    profiles = predicted.generate_data_profile().feature_profiles
    assert [p.feature for p in profiles] == ["id", "age", "city", "y", "score"]
    assert profiles[-1].type is FeatureType.Continuous


# ---------------------------------------------------------------- checks


@pytest.fixture(scope="module")
def checked(spark):
    rows = [(1, "k1", 5.0, 3.0, "x", 1), (2, "k2", 2.0, 2.0, "x", 0), (3, None, 1.0, 4.0, None, 0),
            (4, "k4", None, 9.0, None, 1), (5, "k5", 2.0, 2.0, "x", 0)]
    frame = spark.createDataFrame(rows, "id int, `k%ey` string, hi double, lo double, tag string, y int")
    return MixinOnly(training_data=frame, feature_names=["id", "k%ey", "hi", "lo", "tag"], continuous_features=["hi", "lo"],
                     categorical_features=["tag"], id_features=["id", "k%ey"])


def test_ordering_violations(checked):
    rows = [row for _, row in checked.check_column_ordering_violations("hi", "lo", ids=("id",))]
    assert [(row["order_violation_id"], row["lo"], row["hi"]) for row in rows] == [("id=3", 4.0, 1.0)]
    rows = [row for _, row in checked.check_column_ordering_violations("y", "hi", ids=("k%ey",))]
    assert [row["order_violation_id"] for row in rows] == ["k%ey=k1", "k%ey=k2", "k%ey=null", "k%ey=k5"]
    rows = [row for _, row in checked.check_column_ordering_violations("hi", "lo", ids=())]
    assert list(rows[0].index) == ["order_violation_id", "lo", "hi"]
    assert rows[0]["order_violation_id"] == "id=3|k%ey=null|tag=null"
    with pytest.raises(ValueError, match="^Feature or target zip does not exist.$"):
        checked.check_column_ordering_violations("zip", "lo")
    with pytest.raises(ValueError, match="^tag is not a valid id feature.$"):
        checked.check_column_ordering_violations("hi", "lo", ids=("tag",))


def test_duplicates_match_missing_values_too(checked):
    rows = [row for _, row in checked.check_duplicate_row_violations(("hi", "lo"), ids=("id",))]
    assert [row["duplicate_record_id"] for row in rows] == ["id=2", "id=5"]
    rows = [row for _, row in checked.check_duplicate_row_violations(("tag",), ids=("id",))]
    assert sorted(row["duplicate_record_id"] for row in rows) == ["id=1", "id=2", "id=3", "id=4", "id=5"]
    with pytest.raises(ValueError, match="^hi is not a valid id feature.$"):
        checked.check_duplicate_row_violations(ids=("hi",))


def test_missing_ids(checked):
    rows = [row for _, row in checked.check_missing_ids("k%ey")]
    assert [row["missing_record_id"] for row in rows] == ["id=3"]
    assert list(rows[0].index)[-1] == "missing_record_id"
    rows = [row for _, row in checked.check_missing_ids("k%ey", primary_ids=[])]
    assert rows[0]["missing_record_id"] == "hi=1.0|id=3|lo=4.0|tag=null"


def test_metric_calculation_params(dataset):
    frame, prediction, target, excluded = dataset.get_metric_calculation_params()
    assert (frame.columns, prediction, target, excluded) == (["age", "city", "y"], None, "y", None)
    assert frame.count() == 1
    assert dataset.get_metric_calculation_params("age > 100")[0].count() == 0
    with pytest.raises(ValueError, match="not allowed"):
        dataset.get_metric_calculation_params("reflect('a', 'b') = 1")


@pytest.mark.parametrize("call", [
    lambda ds: ds.get_metric_calculation_params("age > 100"),
    lambda ds: ds.get_metric_calculation_params(mask="age > 100"),  # the interface's keyword, as the metric trees pass it
    lambda ds: ds.get_metric_calculation_params(condition="age > 100"),
], ids=["by position", "mask", "condition"])
def test_metric_calculation_params_take_the_row_filter_by_either_name(dataset, call):
    frame, _, target, _ = call(dataset)
    assert (frame.count(), target) == (0, "y")


def test_metric_calculation_params_refuse_the_row_filter_twice(dataset):
    with pytest.raises(TypeError, match="once"):
        dataset.get_metric_calculation_params("age > 1", condition="age > 100")


def test_bias_prediction_cache_declares_its_types(spark):
    import inspect

    from zorq_quorvel.spark.datasets.bias_spark_dataset import BiasSparkDataset, BiasSparkPredictionCache

    texts = {name: str(inspect.signature(getattr(BiasSparkPredictionCache, name)))
             for name in ("__init__", "get_target", "get_protected", "get_predicted", "set_cache")}
    assert texts == {
        "__init__": "(self, df: 'DataFrame', target_label: str, protected_label: str, predicted_label: str)",
        "get_target": "(self, condition: str = '') -> 'Union[DataFrame, str]'",
        "get_protected": "(self, condition: str = '') -> 'Optional[Union[DataFrame, str]]'",
        "get_predicted": "(self, condition: str = '') -> 'Union[DataFrame, str]'",
        "set_cache": "(self, df: 'DataFrame', target_label: str, protected_label: str, predicted_label: str) -> None",
    }
    other = inspect.signature(BiasSparkDataset.compare_feature).parameters["other_dataset"]
    assert other.annotation == "AbstractDataset[DataFrame, DataFrame]"
