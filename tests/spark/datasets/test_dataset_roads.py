"""The Spark and the pandas dataset roads give the same answers on the same
rows: the builders refuse the same inputs with the same words, a bias
dataset leaves the protected column out of its feature kinds, the
statistics of a segment agree where nothing in Spark forces a difference,
a condition selects the same rows (missing values and truth values
included), and a bad condition is refused in the same words on every road."""
import inspect
import math
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets import DatasetSegment
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import DatasetError as PandasDatasetError
from zorq_quorvel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from zorq_quorvel.spark.datasets.builders.simple_dataset_builder import DatasetError as SparkDatasetError

from ..issue_frames import assert_same_issues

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
    # names are matched exactly, as pandas matches them (the session may ignore case)
    ("AGE > 30", "The condition 'AGE > 30' names the column 'AGE', which the data does not have."),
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


@pytest.mark.parametrize("estimator", [
    lambda: LogisticRegression(),
    lambda: make_pipeline(StandardScaler(), LogisticRegression()),
], ids=["plain", "pipeline"])
def test_a_fitted_model_scores_the_spark_rows_as_the_pandas_rows(spark, core_store, estimator):
    import zorq_quorvel.spark.models  # noqa: F401  registers the predictions on the executors
    from zorq_quorvel.core.models import Model
    from zorq_quorvel.core.projects import Project

    frame = rows_with([int(i % 50 >= 25) for i in range(ROWS)])[["age", "y"]]
    # trained on the opposite labels, so that the accuracy scan reports its values
    fitted = estimator().fit(frame[["age"]], 1 - frame.y)
    kinds = dict(label="y", cat_col=["y"], cont_col=["age"])
    results = []
    for name, dataset in (("pandas", SimpleDatasetBuilder.dataset(features=frame, **kinds)),
                          ("spark", SimpleSparkDatasetBuilder.dataset(features=spark.createDataFrame(frame), **kinds))):
        model = Model(model_fitted=fitted)
        snapshot = Project(f"fitted {name}").snapshots.create(name="s", dataset=dataset, model=model)
        results.append(snapshot.scan_accuracy_metrics(metric_filter=["accuracy"]))
    assert len(results[0][1]) == 1
    assert_same_issues(*results)


def test_a_fitted_model_without_the_spark_predictions_is_refused_when_the_snapshot_is_made(spark, core_store,
                                                                                            monkeypatch):
    """Nothing scores a fitted model on Spark rows until the Spark models are
    imported (which registers the predictions for the Spark frames)."""
    from zorq_quorvel.core import calculation_handlers
    from zorq_quorvel.core.models import Model
    from zorq_quorvel.core.projects import Project

    frame = rows_with([i % 2 for i in range(ROWS)])
    dataset = SimpleSparkDatasetBuilder.dataset(features=spark.createDataFrame(frame), label="y",
                                                cat_col=["city", "sex", "y"])
    monkeypatch.setitem(calculation_handlers.GENERIC_CALCULATION_HANDLERS, "predictions", {})
    model = Model(model_fitted=LogisticRegression().fit(frame[["age"]], frame.y))
    with pytest.raises(TypeError, match=r"^The model Model predicts on pandas frames, and nothing scores it on the "
                                        r"rows of the Spark datasets: import zorq_quorvel\.spark\.models"):
        Project("unregistered").snapshots.create(name="s", dataset=dataset, model=model)


def test_an_unfitted_model_on_a_spark_dataset_is_refused_when_the_snapshot_is_made(spark, core_store):
    from zorq_quorvel.core.models import DefaultLogisticRegression
    from zorq_quorvel.core.projects import Project

    dataset = SimpleSparkDatasetBuilder.dataset(features=spark.createDataFrame(rows_with([i % 2 for i in range(ROWS)])),
                                                label="y", cat_col=["city", "sex"])
    with pytest.raises(TypeError, match="DefaultLogisticRegression is not fitted, and a snapshot of Spark datasets "
                                        "does not fit models"):
        Project("unfitted").snapshots.create(name="s", dataset=dataset, model=DefaultLogisticRegression())


# Missing values as each back end holds them: NaN (and a null) in a double
# column against NaN in float64, null against <NA> in the nullable Int64 and
# boolean, against None in an object column and against NaT in datetime64.
FLOATS = [1.0, 6.0, math.nan, 9.0, None, 3.0]
WHOLES = [1, 6, None, 9, 5, 3]
TRUTHS = [True, False, None, True, False, None]
TEXTS = ["a", "yes", None, "b", "yes", None]
FLAGS = [True, False, True, False, False, True]
NUMBERS = [0, 1, 2, 1, 0, 5]
MOMENTS = [datetime(2020, 1, 1), datetime(2020, 1, 5), None, datetime(2020, 1, 9), datetime(2020, 1, 3), None]


@pytest.fixture(scope="module")
def missing_twins(spark):
    """A pandas and a Spark dataset of the same rows with missing values of
    every kind, split in two; `id` numbers the rows."""
    repeat = 3
    frame = pd.DataFrame({"id": np.arange(6 * repeat), "f": FLOATS * repeat,
                          "i": pd.array(WHOLES * repeat, dtype="Int64"),
                          "b": pd.array(TRUTHS * repeat, dtype="boolean"), "o": TEXTS * repeat,
                          "flag": FLAGS * repeat, "n": NUMBERS * repeat, "d": pd.to_datetime(MOMENTS * repeat),
                          "y": [0, 1, 1] * (2 * repeat)})
    rows = list(zip(frame.id.tolist(), FLOATS * repeat, WHOLES * repeat, TRUTHS * repeat, TEXTS * repeat,
                    FLAGS * repeat, NUMBERS * repeat, MOMENTS * repeat, frame.y.tolist()))
    spark_frame = spark.createDataFrame(rows, "id long, f double, i long, b boolean, o string, flag boolean, "
                                              "n long, d timestamp, y long")
    assert spark_frame.filter("isnan(f)").count() == repeat and spark_frame.filter("f IS NULL").count() == repeat
    kinds = dict(label="y", cat_col=["o", "flag", "b", "y"], cont_col=["id", "f", "i", "n"], date_col=["d"])
    cut = 4 * repeat
    on_pandas = SimpleDatasetBuilder.datasets(training_features=frame.iloc[:cut], validation_features=frame.iloc[cut:],
                                              **kinds)
    on_spark = SimpleSparkDatasetBuilder.datasets(training_features=spark_frame.filter(f"id < {cut}"),
                                                  validation_features=spark_frame.filter(f"id >= {cut}"), **kinds)
    return on_pandas, on_spark


def ids_of(selected):
    values = selected.toPandas().iloc[:, 0] if hasattr(selected, "toPandas") else selected
    return sorted(int(value) for value in values)


@pytest.mark.parametrize("on_pandas, on_spark", [
    # NaN and null in a double column fail every comparison but !=
    ("f > 5", "f > 5"), ("f >= 1", "f >= 1"), ("f != 1", "f != 1"), ("f != 1", "f <> 1"),
    ("not f > 5", "NOT f > 5"), ("not (f > 5 or f <= 5)", "NOT (f > 5 OR f <= 5)"),
    ("f not in [1.0, 9.0]", "f NOT IN (1.0, 9.0)"), ("f not in [1.0, None]", "f NOT IN (1.0, NULL)"),
    ("5 <= f <= 100", "f BETWEEN 5 AND 100"), ("not (1.5 <= f <= 6.5)", "f NOT BETWEEN 1.5 AND 6.5"),
    ("f != f", "f != f"), ("f == f", "f = f"), ("f != None", "f != NULL"), ("f > i", "f > i"),
    # <NA> of the nullable dtypes leaves a comparison missing, but is no member of a list
    ("not i > 5", "NOT i > 5"), ("i != 1", "i != 1"), ("not (1.5 <= i <= 6.5)", "i NOT BETWEEN 1.5 AND 6.5"),
    ("i not in [1, 9]", "i NOT IN (1, 9)"), ("b != True", "b != TRUE"), ("not b == True", "NOT b = TRUE"),
    ("b not in [True]", "b NOT IN (TRUE)"), ("b", "b"), ("not b", "NOT b"),
    # None of an object column
    ("o != 'a'", "o != 'a'"), ("not o == 'a'", "NOT o = 'a'"), ("o > 'a'", "o > 'a'"),
    ("o not in ['a', 'b']", "o NOT IN ('a', 'b')"), ("o in ['a', None]", "o IN ('a', NULL)"),
    # NaT of a datetime64 column
    ("d > '2020-01-04'", "d > '2020-01-04'"), ("not d > '2020-01-04'", "NOT d > '2020-01-04'"),
    ("d != '2020-01-05'", "d != '2020-01-05'"),
    # pandas reads the items of a list as moments only when each is a text that reads as one
    ("d in ['2020-01-05', '2020-01-09 00:00:00']", "d IN ('2020-01-05', '2020-01-09 00:00:00')"),
    ("d not in ['2020-01-05']", "d NOT IN ('2020-01-05')"),
    ("d in ['2020-01-05', None]", "d IN ('2020-01-05', NULL)"),
    ("d not in ['2020-01-05', None]", "d NOT IN ('2020-01-05', NULL)"),
    ("d in ['2020-01-05', 'x']", "d IN ('2020-01-05', 'x')"), ("d in [5]", "d IN (5)"),
    ("d not in [5]", "d NOT IN (5)"), ("d == 'x'", "d = 'x'"), ("d != 'x'", "d <> 'x'"),
    ("d == 'Jan 5 2020'", "d = 'Jan 5 2020'"),  # a text pandas reads and Spark's cast does not
    ("d < 'Jan 5 2020'", "d < 'Jan 5 2020'"), ("'2020-01-03' < d", "'2020-01-03' < d"),
    ("'2020-01-03' <= d <= 'Jan 6 2020'", "d BETWEEN '2020-01-03' AND 'Jan 6 2020'"),
    ("not '2020-01-03' <= d <= '2020-01-06'", "d NOT BETWEEN '2020-01-03' AND '2020-01-06'"),
    # truth values compared with numbers are 1 and 0, never equal to a text
    ("flag == 1", "flag = 1"), ("flag > 0", "flag > 0"), ("flag < 0.5", "flag < 0.5"), ("flag == n", "flag = n"),
    ("flag in [0, 1]", "flag IN (0, 1)"), ("flag not in [1]", "flag NOT IN (1)"),
    ("flag in [1, 'yes']", "flag IN (1, 'yes')"), ("flag == 'yes'", "flag = 'yes'"),
    ("flag != 'yes'", "flag != 'yes'"), ("b == 1", "b = 1"), ("not b > 0", "NOT b > 0"),
    ("b != 'yes'", "b != 'yes'"), ("n == True", "n = TRUE"), ("n > True", "n > TRUE"),
    ("n in [True]", "n IN (TRUE)"), ("f == True", "f = TRUE"), ("i == True", "i = TRUE"),
    ("o == True", "o = TRUE"), ("o != True", "o != TRUE"),
    ("flag == 1 and not f > 5 or o != 'a' and b != 0", "flag = 1 AND NOT f > 5 OR o != 'a' AND b != 0"),
])
def test_a_condition_selects_the_same_rows_on_both_back_ends(missing_twins, on_pandas, on_spark):
    pandas_dataset, spark_dataset = missing_twins
    expected = ids_of(pandas_dataset.get_segment_data(name="id", mask=on_pandas))
    assert ids_of(spark_dataset.get_segment_data(name="id", mask=on_spark)) == expected
    segment = DatasetSegment.VALIDATION
    assert spark_dataset.filter_count(on_spark, segment) == pandas_dataset.filter_count(on_pandas, segment)
    assert spark_dataset.filter(on_spark).filter_count("") == len(expected)


@pytest.mark.parametrize("ask", [
    lambda ds, mask: ds.feature_min("f", mask=mask), lambda ds, mask: ds.feature_max("f", mask=mask),
    lambda ds, mask: ds.feature_max("f", DatasetSegment.VALIDATION, mask),
])
@pytest.mark.parametrize("on_pandas, on_spark", [("", ""), ("not f > 5", "NOT f > 5")])
def test_the_least_and_greatest_value_skip_nan_on_both_back_ends(missing_twins, ask, on_pandas, on_spark):
    pandas_dataset, spark_dataset = missing_twins
    assert ask(spark_dataset, on_spark) == ask(pandas_dataset, on_pandas)


@pytest.mark.parametrize("condition, message", [
    ("flag > 'x'", "The condition \"flag > 'x'\" compares the column 'flag', which holds truth values, with the text "
                   "'x'; compare it with a truth value."),
    ("'x' <= b", "The condition \"'x' <= b\" compares the column 'b', which holds truth values, with the text 'x'; "
                 "compare it with a truth value."),
    # dates and times are compared with texts that read as moments only
    ("d > 'x'", "The condition \"d > 'x'\" compares the column 'd', which holds dates and times, with the text 'x', "
                "which reads as no date or time; compare it with a date or time written as a text, such as "
                "'2020-01-31'."),
    ("5 <= d", "The condition '5 <= d' compares the column 'd', which holds dates and times, with the number 5; "
               "compare it with a date or time written as a text, such as '2020-01-31'."),
    ("d != 5", "The condition 'd != 5' compares the column 'd', which holds dates and times, with the number 5; "
               "compare it with a date or time written as a text, such as '2020-01-31'."),
])
def test_truth_values_and_moments_compared_with_the_other_kind_are_refused_in_the_same_words(missing_twins, condition,
                                                                                             message):
    for dataset in missing_twins:
        for road in (lambda: dataset.filter_count(condition), lambda: dataset.filter(condition),
                     lambda: dataset.get_segment_data(name="id", mask=condition)):
            with pytest.raises(ValueError) as error:
                road()
            assert str(error.value) == message, type(dataset).__name__
