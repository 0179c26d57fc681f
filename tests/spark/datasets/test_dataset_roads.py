"""The Spark and the pandas dataset roads give the same answers on the same
rows: the builders refuse the same inputs with the same words, a bias
dataset leaves the protected column out of its feature kinds, the
statistics of a segment agree where nothing in Spark forces a difference,
and a bad condition is refused in the same words on every road."""
import inspect
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets import DatasetSegment
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import DatasetError as PandasDatasetError
from zorq_quorvel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from zorq_quorvel.spark.datasets.builders.simple_dataset_builder import DatasetError as SparkDatasetError

ROWS = 120
PARAMS = dict(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)


def rows_with(target):
    return pd.DataFrame({"age": np.arange(ROWS) % 50 + 20.0, "city": [("a", "b", "c")[i % 3] for i in range(ROWS)],
                         "flag": np.arange(ROWS) % 3 == 0, "sex": [("m", "f")[i % 2] for i in range(ROWS)],
                         "y": target})


@pytest.mark.parametrize("target, missing", [
    ([None if i % 10 == 0 else i % 2 for i in range(ROWS)], 12),  # nulls of a whole-number column
    ([math.nan if i % 40 == 0 else float(i % 2) for i in range(ROWS)], 3),  # NaN of a double column
])
def test_both_builders_refuse_a_target_with_missing_values_alike(spark, target, missing):
    frame = rows_with(target)
    spark_frame = spark.createDataFrame(frame.astype({"y": "float64"}))
    message = f"^The target column 'y' has {missing} missing values among its {ROWS} rows"
    with pytest.raises(PandasDatasetError, match=message):
        SimpleDatasetBuilder.dataset(features=frame, label="y")
    with pytest.raises(SparkDatasetError, match=message):
        SimpleSparkDatasetBuilder.dataset(features=spark_frame, label="y")
    with pytest.raises(SparkDatasetError, match=message):
        SimpleSparkDatasetBuilder.datasets(training_features=spark_frame, label="y")
    with pytest.raises(SparkDatasetError, match=message):
        BiasSparkDatasetBuilder.dataset(features=spark_frame, label="y", bias_params=BiasParams(**PARAMS))


@pytest.mark.parametrize("build", [
    lambda frame: SimpleSparkDatasetBuilder.dataset(features=frame, label="y"),
    lambda frame: SimpleSparkDatasetBuilder.datasets(training_features=frame, label="y"),
    lambda frame: BiasSparkDatasetBuilder.dataset(features=frame, label="y", bias_params=BiasParams(**PARAMS)),
    lambda frame: BiasSparkDatasetBuilder.datasets(validation_features=frame, label="y",
                                                   bias_params=BiasParams(**PARAMS)),
])
def test_spark_builders_refuse_a_pandas_frame_naming_its_kind(build):
    with pytest.raises(TypeError, match=r"must be a Spark DataFrame, not pandas\.core\.frame\.DataFrame\. Make one "
                                        r"with spark\.createDataFrame"):
        build(rows_with([i % 2 for i in range(ROWS)]))


def test_bias_builders_leave_the_protected_column_out_of_the_feature_kinds(spark):
    frame = rows_with([i % 2 for i in range(ROWS)])
    params = BiasParams(**PARAMS)
    on_pandas = BiasDatasetBuilder.dataset(features=frame, label="y", cat_col=["city", "sex"], bias_params=params)
    on_spark = BiasSparkDatasetBuilder.dataset(features=spark.createDataFrame(frame), label="y",
                                               cat_col=["city", "sex"], bias_params=params)
    guessed = BiasSparkDatasetBuilder.dataset(features=spark.createDataFrame(frame), label="y", bias_params=params)
    assert "sex" not in on_pandas.categorical_features
    assert set(on_spark.categorical_features) == set(on_pandas.categorical_features)
    assert "sex" not in guessed.categorical_features and "sex" not in guessed.continuous_features


@pytest.fixture(scope="module")
def twins(spark):
    """One table in a pandas and a Spark dataset of the same split rows."""
    frame = rows_with([i % 2 for i in range(ROWS)])
    frame.loc[5, "age"] = math.nan
    parts = frame.iloc[:80], frame.iloc[80:], frame.iloc[0:0]
    on_pandas = SimpleDatasetBuilder.datasets(training_features=parts[0], validation_features=parts[1], label="y",
                                              cat_col=["city"], cont_col=["age", "flag"])
    on_spark = SimpleSparkDatasetBuilder.datasets(training_features=spark.createDataFrame(parts[0]),
                                                  validation_features=spark.createDataFrame(parts[1]), label="y",
                                                  cat_col=["city"], cont_col=["age", "flag"])
    return on_pandas, on_spark


@pytest.mark.parametrize("ask", [
    lambda ds, other: ds.mean("flag"),
    lambda ds, other: ds.mean("age"),  # a NaN among the values is skipped
    lambda ds, other: ds.feature_min("age", mask="age > 1000"),  # an empty segment
    lambda ds, other: ds.feature_max("age", mask="age > 1000"),
    lambda ds, other: ds.feature_combined_std(other, "age"),  # the population deviation
    lambda ds, other: ds.feature_combined_std(other, "age", DatasetSegment.VALIDATION, "age > 1000"),
])
def test_statistics_agree_on_both_back_ends(twins, ask):
    on_pandas, on_spark = twins
    expected = float(ask(on_pandas, on_pandas))
    found = ask(on_spark, on_spark)
    assert isinstance(found, float) and (math.isnan(expected) and math.isnan(found) or found == pytest.approx(expected))


@pytest.mark.parametrize("builder", [SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder])
@pytest.mark.parametrize("operation", ["dataset", "datasets"])
def test_help_of_the_spark_builders_entry_points_says_what_they_take(builder, operation):
    entry = getattr(builder, operation)
    assert "Spark DataFrame" in entry.__doc__ and "missing values" in entry.__doc__
    assert [name for name in inspect.signature(entry).parameters if name not in entry.__doc__] == []


@pytest.mark.parametrize("condition, message", [
    ("age >", "The condition 'age >' is not allowed: it ends before the condition is complete."),
    ("(age > 30", "The condition '(age > 30' is not allowed: an unclosed '(' at position 1."),
    ("age > 30)", "The condition 'age > 30)' is not allowed: an unbalanced ')' at position 9."),
    ("abs(age) > 30", "The condition 'abs(age) > 30' is not allowed: a function call at position 4."),
    ("age > 30 age", "The condition 'age > 30 age' is not allowed: the unexpected 'age' at position 10."),
    ("age > 30; city", "The condition 'age > 30; city' is not allowed: the character ';' at position 9."),
    ("age > 30 or", "The condition 'age > 30 or' is not allowed: it ends before the condition is complete."),
    ("nosuch > 3", "The condition 'nosuch > 3' names the column 'nosuch', which the data does not have."),
    ("1", "The condition '1' does not give a truth value for each row; compare the columns with values."),
    ("age", "The condition 'age' does not give a truth value for each row; compare the columns with values."),
    (5, "A condition must be a text, not int."),
    ("age > 'x'", "The condition \"age > 'x'\" compares the column 'age', which holds numbers, with the text 'x'; "
                  "compare it with a number."),
    ("age > 30 and 3 <= city", "The condition 'age > 30 and 3 <= city' compares the column 'city', which holds "
                               "text, with the number 3; compare it with a text."),
])
@pytest.mark.parametrize("road", [
    lambda ds, condition: ds.filter_count(condition),
    lambda ds, condition: ds.filter_count(condition, DatasetSegment.VALIDATION),
    lambda ds, condition: ds.filter(condition),
    lambda ds, condition: ds.get_segment_data(name="age", mask=condition),
    lambda ds, condition: ds.get_segment_data(name="age", dataset_segment=DatasetSegment.TRAINING, mask=condition),
    lambda ds, condition: ds.mean("age", mask=condition),
    lambda ds, condition: ds.feature("age", condition),
    lambda ds, condition: ds.get_metric_calculation_params(condition),
], ids=["count", "count of a split", "filter", "segment data", "segment data of a split", "statistic", "feature",
        "metric parameters"])
def test_a_bad_condition_is_refused_in_the_same_words_on_both_back_ends(twins, road, condition, message):
    for dataset in twins:
        with pytest.raises((ValueError, TypeError)) as error:
            road(dataset, condition)
        assert str(error.value) == message, type(dataset).__name__


@pytest.mark.parametrize("on_pandas, on_spark", [
    ("age == 'x'", "age == 'x'"),  # no number equals a text
    ("age != 'x' and city == 'a'", "age != 'x' AND city == 'a'"),
    ("city == 3 or age < 30", "city = 3 OR age < 30"),
    ("not city != -2.5", "NOT city <> -2.5"),
    ("age in ['x', 20, 21]", "age IN ('x', 20, 21)"),  # the text is no member
    ("city not in [3]", "city NOT IN (3)"),
])
def test_an_equality_across_kinds_is_answered_alike_on_both_back_ends(twins, on_pandas, on_spark):
    pandas_dataset, spark_dataset = twins
    for segment in (DatasetSegment.ALL, DatasetSegment.VALIDATION):
        assert spark_dataset.filter_count(on_spark, segment) == pandas_dataset.filter_count(on_pandas, segment)
    assert spark_dataset.mean("age", mask=on_spark) == pytest.approx(pandas_dataset.mean("age", mask=on_pandas),
                                                                     nan_ok=True)


@pytest.mark.parametrize("pandas_build, spark_build", [
    (lambda frame: SimpleDatasetBuilder.dataset(features=frame, label="y"),
     lambda frame: SimpleSparkDatasetBuilder.dataset(features=frame, label="y")),
    (lambda frame: SimpleDatasetBuilder.datasets(training_features=frame, label="y"),
     lambda frame: SimpleSparkDatasetBuilder.datasets(training_features=frame, label="y")),
    (lambda frame: BiasDatasetBuilder.dataset(features=frame, label="y", bias_params=BiasParams(**PARAMS)),
     lambda frame: BiasSparkDatasetBuilder.dataset(features=frame, label="y", bias_params=BiasParams(**PARAMS))),
    (lambda frame: BiasDatasetBuilder.datasets(training_features=frame, label="y", bias_params=BiasParams(**PARAMS)),
     lambda frame: BiasSparkDatasetBuilder.datasets(training_features=frame, label="y",
                                                    bias_params=BiasParams(**PARAMS))),
])
def test_both_builders_refuse_a_frame_without_rows_alike(spark, pandas_build, spark_build):
    empty = rows_with([i % 2 for i in range(ROWS)]).iloc[0:0]
    with pytest.raises(PandasDatasetError, match=r"^No feature data provided\.$"):
        pandas_build(empty)
    with pytest.raises(SparkDatasetError, match=r"^No feature data provided\.$"):
        spark_build(spark.createDataFrame(empty, "age double, city string, flag boolean, sex string, y long"))


def test_an_unfitted_model_on_a_spark_dataset_is_refused_when_the_snapshot_is_made(spark, core_store):
    from zorq_quorvel.core.models import DefaultLogisticRegression
    from zorq_quorvel.core.projects import Project

    dataset = SimpleSparkDatasetBuilder.dataset(features=spark.createDataFrame(rows_with([i % 2 for i in range(ROWS)])),
                                                label="y", cat_col=["city", "sex"])
    with pytest.raises(TypeError, match="DefaultLogisticRegression is not fitted, and a snapshot of Spark datasets "
                                        "does not fit models"):
        Project("unfitted").snapshots.create(name="s", dataset=dataset, model=DefaultLogisticRegression())
