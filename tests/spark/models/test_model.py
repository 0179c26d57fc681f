import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.core.models import BaseModel
from zorq_quorvel.spark.models import SparkPrecalculatedModel, predictions_from_sklearn, model as model_module


@pytest.fixture(scope="module")
def stored(spark):
    return spark.createDataFrame([(1, 0.9), (2, 0.1), (2, 0.1)], "a int, p double")


def test_precalculated_model_identity(stored):
    first, second = SparkPrecalculatedModel(stored, "p"), SparkPrecalculatedModel(stored, "p")
    assert isinstance(first, BaseModel) and first.isfitted and first.model_fitted is first
    assert first.model_label.startswith("SparkPrecalculated_") and len(first.model_label) == len("SparkPrecalculated_") + 36
    assert first.model_label != second.model_label
    assert SparkPrecalculatedModel(stored, "p", model_label="mine").model_label == "mine"
    assert first.fit(1, 2) is None
    with pytest.raises(ValueError, match="^SparkPrecalculated can only predict on a spark dataframe$"):
        first.predict(pd.DataFrame({"a": [1]}))


def test_precalculated_predictions_join_on_shared_columns(spark, stored):
    model = SparkPrecalculatedModel(stored, "p")
    asked = spark.createDataFrame([(3, "x"), (1, "y")], "a int, b string")
    predicted = model.predict(asked)
    assert predicted.columns == ["a", "b", "p"]
    assert sorted(predicted.collect(), key=lambda row: row.a) == [(1, "y", 0.9), (3, "x", None)]
    assert predictions_from_sklearn(model, asked, prediction_label="ignored")[1] == "p"
    # stored rows that differ only outside the shared columns both match
    twice = SparkPrecalculatedModel(spark.createDataFrame([(1, 0.2, "u"), (1, 0.8, "v")], "a int, p double, c string"), "p")
    assert sorted(row.p for row in twice.predict(asked.select("a")).collect() if row.a == 1) == [0.2, 0.8]
    with pytest.raises(ValueError, match="^SparkPrecalculated shares no column with the frame to predict on$"):
        model.predict(asked.select("b"))


class Recorder(LogisticRegression):
    """A fitted classifier that checks the columns it is given on the executors."""

    def predict(self, frame):
        assert list(frame.columns) == ["x1", "x2"]
        return super().predict(frame)


def test_predictions_from_sklearn_run_on_the_executors(spark):
    rows = [(float(i), i, float(i % 3), int(i >= 10)) for i in range(20)]
    frame = spark.createDataFrame(rows, "x1 double, id int, x2 double, y int").repartition(2)
    training = pd.DataFrame(rows, columns=["x1", "id", "x2", "y"])
    classifier = Recorder().fit(training[["x1", "x2"]], training["y"])
    predicted, name = predictions_from_sklearn(classifier, frame, target_label="y", exclude_labels=["id"])
    assert name == "predictions" and dict(predicted.dtypes)["predictions"] == "int"
    expected = classifier.predict(training[["x1", "x2"]]).tolist()
    assert [row.predictions for row in predicted.orderBy("id").collect()] == expected
    replaced, name = predictions_from_sklearn(classifier, predicted, feature_cols=["x1", "x2"], prediction_label="x1")
    assert name == "x1" and dict(replaced.dtypes)["x1"] == "double" and replaced.columns == predicted.columns


def test_registration_of_predictions():
    from pyspark.sql.dataframe import DataFrame
    from zorq_quorvel.core.calculation_handlers import get_calculation_handler

    assert get_calculation_handler("predictions", DataFrame) is model_module.predictions_from_sklearn


def test_precalculated_predictions_match_nulls_as_pandas_merge_does(spark):
    stored = spark.createDataFrame([(1, None, 0.9), (2, "b", 0.1), (None, None, 0.4)], "a int, b string, p double")
    asked = spark.createDataFrame([(1, None), (2, "b"), (None, None), (3, None)], "a int, b string")
    predicted = SparkPrecalculatedModel(stored, "p").predict(asked)
    assert predicted.columns == ["a", "b", "p"]
    rows = sorted(((row.a if row.a is not None else -1), row.p) for row in predicted.collect())
    expected = pd.DataFrame({"a": [1, 2, None, 3], "b": [None, "b", None, None]}).merge(
        stored.toPandas(), on=["a", "b"], how="left")
    assert rows == sorted(((-1 if pd.isna(a) else int(a)), None if pd.isna(p) else p)
                          for a, p in zip(expected["a"], expected["p"]))
    assert rows == [(-1, 0.4), (1, 0.9), (2, 0.1), (3, None)]


def keyed_cases(spark):
    """Stored rows and rows to look up whose matches the row hash alone
    would get wrong: repeated stored rows, two predictions for one row,
    nulls, NaN (which matches a null of a double column, as in pandas'
    merge), -0.0, and two rows whose hashes agree ((1, null) and
    (null, 1) hash alike, a null leaving the hash as it was)."""
    nan = float("nan")
    stored = spark.createDataFrame(
        [(1, None, 0.5, "a", 1), (1, None, 0.5, "a", 1), (2, 2, 1.0, "b", 0), (2, 2, 1.0, "b", 1),
         (None, 1, 0.0, None, 1), (3, 3, nan, "c", 0), (4, 4, None, "d", 1)],
        "i int, j int, x double, s string, p int")
    asked = spark.createDataFrame(
        [(1, None, 0.5, "a"), (1, None, 0.5, "a"), (2, 2, 1.0, "b"), (None, 1, -0.0, None), (1, None, 0.0, None),
         (3, 3, nan, "c"), (3, 3, None, "c"), (4, 4, nan, "d"), (4, 4, None, "d"), (5, 5, 5.0, "e")],
        "i int, j int, x double, s string")
    expected = [(1, None, 0.5, "a", 1), (1, None, 0.5, "a", 1), (2, 2, 1.0, "b", 0), (2, 2, 1.0, "b", 1),
                (None, 1, 0.0, None, 1), (1, None, 0.0, None, None), (3, 3, nan, "c", 0), (3, 3, None, "c", 0), (4, 4, nan, "d", 1),
                (4, 4, None, "d", 1), (5, 5, 5.0, "e", None)]
    return stored, asked, expected


def as_sorted(rows):
    """Rows in an order that nulls and NaN do not upset; -0.0 read as 0.0."""
    def read(value):
        if isinstance(value, float):
            return (2, "nan") if value != value else (1, value + 0.0)
        return (0, "") if value is None else (1, value)

    return sorted(tuple(read(value) for value in row) for row in rows)


def test_the_lookup_by_row_hash_matches_as_the_join_of_the_columns(spark):
    stored, asked, expected = keyed_cases(spark)
    model = SparkPrecalculatedModel(stored, "p")
    predicted = model.predict(asked)
    assert predicted.columns == ["i", "j", "x", "s", "p"]
    assert as_sorted(predicted.collect()) == as_sorted(expected)
    # the same rows with a column of another type take the join of the columns: the same matches
    plain = model.predict(asked.withColumn("i", asked["i"].cast("long")))
    assert as_sorted(plain.collect()) == as_sorted(expected)


def exchanges_outside_the_cache(plan_text):
    """The hash exchanges of an executed plan, leaving out those inside a
    cached relation's own plan (printed beneath it, further indented)."""
    found, cached_at = 0, None
    for line in plan_text.splitlines():
        indent = len(line) - len(line.lstrip(" :+-"))
        if cached_at is not None and indent > cached_at:
            continue
        cached_at = indent if "InMemoryRelation" in line else None
        found += "Exchange hashpartitioning" in line
    return found


def test_a_lookup_moves_only_the_rows_looked_up(spark):
    stored, asked, _ = keyed_cases(spark)
    model = SparkPrecalculatedModel(stored, "p")
    spark.conf.set("spark.sql.autoBroadcastJoinThreshold", "-1")
    spark.conf.set("spark.sql.adaptive.autoBroadcastJoinThreshold", "-1")
    try:
        counted = model.predict(asked).groupBy().count()
        assert counted.first()[0] == 11
        assert exchanges_outside_the_cache(counted._jdf.queryExecution().executedPlan().toString()) == 1
    finally:
        spark.conf.unset("spark.sql.autoBroadcastJoinThreshold")
        spark.conf.unset("spark.sql.adaptive.autoBroadcastJoinThreshold")
