import random

import pytest
from pyspark.sql import functions as F

from zorq_quorvel.spark.datasets.utils import computeNumericHistogram, computeNumericHistogram2, guess_cont_cat_col, hash_df


def wrapped(total):
    return (total + 2**63) % 2**64 - 2**63


@pytest.fixture
def ansi(spark, request):
    previous = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", request.param)
    yield request.param
    spark.conf.set("spark.sql.ansi.enabled", previous)


@pytest.mark.parametrize("ansi", ["true", "false"], indirect=True)
def test_hash_is_the_wrapping_sum_of_spark_row_hashes(spark, ansi):
    rng = random.Random(3)
    rows = [(rng.randint(-10**6, 10**6), rng.random(), rng.choice(["a", "b", None])) for _ in range(300)]
    df = spark.createDataFrame(rows, "k long, v double, s string").repartition(3)
    row_hashes = [row[0] for row in df.select(F.xxhash64("k", "v", "s")).collect()]
    # 300 uniform 64-bit hashes: a 64-bit running sum leaves the range,
    # which raises with ANSI arithmetic on
    assert hash_df(df) == wrapped(sum(row_hashes))


def test_hash_ignores_order_partitions_and_names(spark):
    rows = [(1, "a"), (2, "b"), (3, None)]
    df = spark.createDataFrame(rows, "a int, b string")
    assert hash_df(spark.createDataFrame(rows[::-1], "a int, b string").repartition(2)) == hash_df(df)
    assert hash_df(spark.createDataFrame(rows, "x int, y string")) == hash_df(df)
    doubled = spark.createDataFrame(rows + [rows[0]], "a int, b string")
    first = df.limit(1).select(F.xxhash64("a", "b")).first()[0]
    assert hash_df(doubled) == wrapped(hash_df(df) + first)
    assert hash_df(spark.createDataFrame([], "a int, b string")) == 0


def test_histograms_worked_figures(spark, frame):
    digits = spark.range(10)
    assert computeNumericHistogram(digits, "id", 5) == ([0.0, 1.8, 3.6, 5.4, 7.2, 9.0], [2, 2, 2, 2, 2])
    assert computeNumericHistogram2(digits, "id", 9, 0, 5) == ([0.0, 1.8, 3.6, 5.4, 7.2, 9.0], [2, 2, 2, 2, 1])
    assert computeNumericHistogram(frame([1, 2, None, 3], kind="int"), "x", 2) == ([1.0, 2.0, 3.0], [1, 2])
    assert computeNumericHistogram(frame([4.0] * 3), "x", 3) == ([4.0] * 4, [0, 0, 0])
    with pytest.raises(TypeError):
        computeNumericHistogram(frame([None]), "x", 2)


@pytest.mark.parametrize("name", ["a`b", "a.b", "a b"])
def test_a_column_name_is_read_as_one_column(frame, name):
    values = [1, 2, None, 3, 9]
    assert computeNumericHistogram(frame(values, name=name), name, 4) == computeNumericHistogram(frame(values), "x", 4)
    assert computeNumericHistogram2(frame(values, name=name), name, 8, 0, 2) == computeNumericHistogram2(
        frame(values), "x", 8, 0, 2)
    plain = guess_cont_cat_col(frame(values))
    assert guess_cont_cat_col(frame(values, name=name)) == tuple([name] * len(part) for part in plain)


@pytest.mark.parametrize("bound", ["1) from x; --", True, None])
def test_bounds_enter_the_query_only_as_numbers(spark, bound):
    with pytest.raises(TypeError):
        computeNumericHistogram2(spark.range(3), "id", bound, 0, 2)


def test_guess_splits_by_type_and_distinct_ratio(spark):
    df = spark.range(10000).select(
        (F.col("id") % 9).cast("int").alias("nine"),
        (F.col("id") % 10).cast("int").alias("ten"),
        (F.col("id") % 2).cast("double").alias("flag_double"),
        F.lit("s").alias("label"),
        (F.col("id") > 5).alias("boolean"),
        (F.col("id") % 9).cast("decimal(10,2)").alias("amount"),
    )
    assert guess_cont_cat_col(df) == (["amount", "boolean", "label", "nine"], ["flag_double", "ten"])
