"""A split the caller leaves out is an empty frame of the first given split's
columns and types, made in the JVM: every dataset kind and the builders
read it, count it, join it to the other splits and scan it as they read an
empty frame the caller made himself."""
import warnings

import pandas as pd
import pytest

from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import BiasSparkDataset, SimpleSparkDataset, base_spark_dataset
from zorq_quorvel.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

from ..issue_frames import comparable

ROLES = dict(feature_names=["a", "b", "c"], categorical_features=["c"], continuous_features=["a", "b"],
             target_name="y")
BIAS = dict(protected_name="c")
# the columns of every split; `b` may hold no missing value
SCHEMA = "a double, b int not null, c string, y int"


@pytest.fixture(scope="module")
def rows(spark):
    """A split of 60 rows, made in the JVM, `b` a column without missing values."""
    frame = spark.range(60).selectExpr(
        "cast(id % 7 as double) as a", "cast(id * 3 % 5 as int) as b",
        "element_at(array('u', 'v', 'w'), cast(id % 3 as int) + 1) as c", "cast(id * 11 % 2 as int) as y")
    made = spark.createDataFrame(frame.rdd, SCHEMA)  # the schema as said (b not null)
    return made.cache()


def simple(training, validation, testing, name):
    return SimpleSparkDataset(training_data=training, validation_data=validation, testing_data=testing, name=name,
                              **ROLES)


def bias(training, validation, testing, name):
    return BiasSparkDataset(training_data=training, validation_data=validation, testing_data=testing, name=name,
                            **BIAS, **ROLES)


def simple_builder(training, validation, testing, name):
    return SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        training, validation, testing, target_feature="y", cat_features=["c"], cont_features=["a", "b"],
        dataset_name=name).build()


def bias_builder(training, validation, testing, name):
    return BiasSparkDatasetBuilder.from_split_spark_dataframes(
        training, validation, testing, target_feature="y", cat_features=["c"], cont_features=["a", "b"],
        protected_feature="c", retain_protected_feature=True, dataset_name=name).build()


# each kind of dataset with the splits given (True) and left out (False)
ROADS = [
    ("simple, validation and test left out", simple, (True, False, False)),
    ("simple, training left out", simple, (False, True, True)),
    ("bias, test left out", bias, (True, True, False)),
    ("builder, test left out", simple_builder, (True, True, False)),
    ("bias builder, validation left out", bias_builder, (True, False, True)),
]
SPLITS = ("_training_data", "_validation_data", "_testing_data")


def built(spark, rows, make, given, missing, name):
    """The dataset of `make` over `rows` for each split given, `missing(...)`
    for each split left out."""
    parts = [rows if present else missing(spark, rows) for present in given]
    return make(*parts, name=name)


def left_out(spark, rows):
    return None


def made_by_hand(spark, rows):
    return spark.createDataFrame([], rows.schema)


@pytest.mark.parametrize("road, make, given", ROADS, ids=[road[0] for road in ROADS])
def test_a_split_left_out_is_an_empty_frame_of_the_given_columns(spark, rows, road, make, given):
    dataset = built(spark, rows, make, given, left_out, "left out")
    for split, present in zip(SPLITS, given):
        frame = getattr(dataset, split)
        if present:
            continue
        assert frame.schema == getattr(dataset, SPLITS[given.index(True)]).schema
        assert frame.count() == 0 and frame.collect() == []
    assert dataset._all_data.count() == 60 * sum(given)
    assert dataset.number_of_samples == 60 * sum(given)
    counts = (dataset.number_of_training_samples, dataset.number_of_validation_samples,
              dataset.number_of_testing_samples)
    assert counts == tuple(60 if present else 0 for present in given)
    assert dataset.empty_pred.columns == [] and dataset.empty_pred.count() == 0


@pytest.mark.parametrize("road, make, given", ROADS, ids=[road[0] for road in ROADS])
def test_the_rows_of_all_splits_are_grouped_in_partitions_as_with_an_empty_frame_given(spark, rows, road, make, given):
    """The union of the splits is coalesced into partitions: a split left
    out must weigh in that grouping as an empty frame made from an empty
    list does (a frame Spark knows to be empty would drop out of the union),
    or the approximate percentiles over the rows' order change."""
    rows = rows.repartition(3)

    def grouping(missing):
        dataset = built(spark, rows, make, given, missing, missing.__name__)
        return [(part.p, part.a, part.b) for part in dataset._all_data.selectExpr(
            "spark_partition_id() as p", "a", "b").orderBy("p", "a", "b").collect()]

    assert grouping(left_out) == grouping(made_by_hand)


@pytest.mark.parametrize("road, make, given", ROADS, ids=[road[0] for road in ROADS])
def test_scans_over_a_split_left_out_are_those_over_an_empty_frame_given(spark, rows, core_store, monkeypatch, road,
                                                                        make, given):
    """The drift scan and the target-drift root-cause search (over every row
    in Spark) of a dataset with a split left out find what they
    find with that split an empty frame the caller made from an empty list."""
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", 20)
    comparison = rows.selectExpr("a + 2 as a", "b", "c", "1 - y as y")
    comparison = spark.createDataFrame(comparison.rdd, SCHEMA)
    results = []
    for missing in (left_out, made_by_hand):
        project = Project(f"missing splits {road} {missing.__name__}")
        snapshot = project.snapshots.create(
            name="s", dataset=built(spark, rows, make, given, missing, "base"),
            comparison_dataset=built(spark, comparison, make, given, missing, "comparison"), model=None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results.append([snapshot.scan_drift_metrics(), snapshot.scan_target_drift_metrics_rca()])
    for (ours, theirs) in zip(*results):
        for mine, other in zip(ours, theirs):
            pd.testing.assert_frame_equal(comparable(mine), comparable(other), check_exact=True)
