"""The leakage scans' associations of a Spark dataset's training rows:
Cramér's V from the contingency table counted in Spark and the rank-biserial
correlation from every pair of categories' Mann-Whitney U counted in Spark
equal the core's on the same rows to the last bit, epsilon-squared from
each category's rank sum and Spearman's rho from the columns' average ranks
formed in Spark to 1e-12 relative (text with missing values, numbers with
NaN among the categories and among the values, ties, signed zeros, a
constant column, columns of more categories than one block of a query
counts), and what reaches the driver grows with the categories and the
pairs, not with the rows."""
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.measures import measures
from zorq_quorvel.core.snapshots.snapshot_scans import leakage_scans
from zorq_quorvel.spark.datasets import base_spark_dataset

from .issue_frames import DriverCounts, bias_twins, counted_run

ROWS = 600  # per split
CATEGORIES = ["colour", "grade", "level", "flag", "side", "wide", "many"]
NUMBERS = ["score", "ties", "holes", "same", "zeros"]
FEATURES = CATEGORIES + NUMBERS
MEASURES = (measures.pearsons, measures.cramersv, measures.rankbiserial, measures.pointbiserial)
EXACT = {"cramersv", "rankbiserial"}
SPEARMANS = (measures.spearmans, measures.cramersv, measures.spearmans, measures.pointbiserial)


def table(seed, rows=2 * ROWS):
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 3, rows)
    colour = rng.choice(np.array(["red", "green", "blue", None], dtype=object), rows)
    level = rng.choice([0.5, 1.5, 2.5], rows)
    level[rng.random(rows) < 0.03] = np.nan
    holes = rng.normal(size=rows) + group
    holes[rng.random(rows) < 0.02] = np.nan
    answer = rng.choice(np.array(["no", "yes", "maybe"], dtype=object), rows)
    answer[rng.random(rows) < 0.02] = None
    return pd.DataFrame({
        "colour": colour, "grade": rng.integers(0, 4, rows) + (group == 2), "level": level,
        "flag": rng.random(rows) < 0.4 + 0.2 * group, "side": np.where(rng.random(rows) < 0.3 * group, "right", "left"),
        "wide": rng.integers(0, 140, rows),
        "score": rng.normal(size=rows) + 0.5 * group, "ties": rng.integers(0, 6, rows) + group, "holes": holes,
        "answer": answer, "y": (rng.random(rows) < 0.3 + 0.2 * (group == 1)).astype(int),
        "yes": np.where(rng.random(rows) < 0.3 + 0.2 * (group == 1), "yes", "no"),
        "x": rng.normal(size=rows) + group, "group": group,
        "many": rng.choice(np.array([f"c{i}" for i in range(290)] + [None], dtype=object), rows),
        "same": np.full(rows, 3), "zeros": rng.choice([-0.0, 0.0, 1.0, 2.5], rows)})


def twins(spark, frame, target, categorical, features, partitions=None):
    on_pandas, on_spark = bias_twins(spark, frame, target, categorical, features, CATEGORIES, ROWS, partitions)
    return SimpleNamespace(dataset=on_pandas), SimpleNamespace(dataset=on_spark)


def measured(snapshot, target_binary, protected, ranked=measures.rankbiserial):
    chosen = MEASURES[:2] + (ranked,) + MEASURES[3:]
    if protected:
        return leakage_scans.calculate_feature_protected_correlation_measures(snapshot, chosen)
    return leakage_scans.calculate_feature_target_correlation_measures(snapshot, chosen,
                                                                       is_target_binary=target_binary)


def assert_same(found, core):
    assert list(found) == list(core)
    for feature, (name, value) in core.items():
        assert found[feature][0] == name, feature
        got = float(found[feature][1])
        if math.isnan(float(value)):
            assert math.isnan(got), (feature, name, got)
        elif name in EXACT:
            assert got == float(value), (feature, name, got, value)
        else:
            assert got == pytest.approx(float(value), rel=1e-12, abs=1e-300), (feature, name)


# (target, categorical target, binary target, protected): a text target of
# three labels and holes read as codes (cramersv of every category, the
# rank-biserial correlation of the codes against every number column); a
# binary text target read as codes (pointbiserial of the codes against the
# numbers); a continuous target (every category column against it, the text
# with None, the numbers with NaN, one of more categories than a query counts,
# and pointbiserial of the truth values and of the two texts); the protected
# attribute (cramersv of the categories, its rank-biserial correlation
# against the numbers, one holding NaN); with epsilonSquare in place of
# rankbiserial the same pairs take the rank sums (against the continuous
# target also the column of 140 categories)
RANKED = measures.rankbiserial.__name__
CASES = [("answer", True, False, False, RANKED), ("yes", True, True, False, RANKED),
         ("x", False, False, False, RANKED), ("y", True, True, True, RANKED),
         ("answer", True, False, False, "epsilonSquare"), ("x", False, False, False, "epsilonSquare"),
         ("y", True, True, True, "epsilonSquare")]


@pytest.mark.parametrize("target, categorical, binary, protected, ranked", CASES)
def test_the_measures_equal_the_cores_on_the_same_rows(spark, target, categorical, binary, protected, ranked):
    on_pandas, on_spark = twins(spark, table(5), target, categorical, FEATURES)
    measure = getattr(measures, ranked)
    core = measured(on_pandas, binary, protected, measure)
    found = measured(on_spark, binary, protected, measure)
    names = {name for name, _ in core.values()}
    assert names >= {"answer": {"cramersv", ranked}, "yes": {"cramersv", "pointbiserial"},
                     "x": {ranked, "pointbiserial"}, "y": {"cramersv", ranked}}[target]
    assert_same(found, core)


@pytest.mark.parametrize("seed", [1, 2])
def test_the_first_categories_decide_a_missing_number_among_them(spark, seed):
    # a NaN among numeric categories counts as a category of one row per row
    # (the core's groups find no value for it): among the first two it makes
    # the value NaN, later it changes nothing
    frame = table(seed)
    frame.loc[0 if seed == 1 else 50, "level"] = np.nan
    frame.loc[0, "grade"] = 1 if seed == 1 else 0
    on_pandas, on_spark = twins(spark, frame, "x", False, ["level", "grade", "score"])
    core = measured(on_pandas, False, False)
    assert math.isnan(core["level"][1]) == (seed == 1)
    assert_same(measured(on_spark, False, False), core)


@pytest.mark.parametrize("target, binary, ranked", [("answer", False, RANKED), ("yes", True, RANKED),
                                                    ("answer", False, "epsilonSquare")])
def test_what_reaches_the_driver_grows_with_the_categories_not_the_rows(spark, monkeypatch, target, binary, ranked):
    # the target's labels (three and a missing one, or two) against four
    # number columns and two category columns: a row per category and per
    # pair of categories, far below the rows of one column
    frame = table(7)
    frame["more"] = frame["score"] * 3.0
    features = ["colour", "grade", "score", "ties", "holes", "more"]
    on_pandas, on_spark = twins(spark, frame, target, True, features)
    measure = getattr(measures, ranked)
    core = measured(on_pandas, binary, False, measure)
    assert {name for name, _ in core.values()} == {"cramersv", "pointbiserial" if binary else ranked}
    counted = DriverCounts(monkeypatch)
    found = measured(on_spark, binary, False, measure)
    assert_same(found, core)
    # at most 4 labels x 5 values for each cramersv pair, 4 labels for each
    # number column (twice for the ranked measures: their groups, then their
    # U or rank sums)
    assert counted.rows <= 2 * 4 * 5 + 4 * 2 * 4, counted.rows
    assert counted.rows < ROWS / 4


# pairs of more rows than RANK_BUCKET_ROWS have their values cut into buckets
# in their order, the running counts taken per bucket and carried across the
# earlier ones: the text target's categories against numbers tied across the
# bounds (integers, signed zeros, NaN), and a continuous target against a
# column of three blocks of categories and numeric categories holding NaN
@pytest.mark.parametrize("target, categorical, ranked, features", [
    ("answer", True, RANKED, ["ties", "zeros", "holes"]),
    ("answer", True, "epsilonSquare", ["ties", "zeros", "holes"]),
    ("x", False, RANKED, ["many", "level"])])
def test_values_cut_into_buckets_give_the_same_measures(spark, monkeypatch, target, categorical, ranked, features):
    on_pandas, on_spark = twins(spark, table(12), target, categorical, features)
    measure = getattr(measures, ranked)
    core = measured(on_pandas, False, False, measure)
    assert ranked in {name for name, _ in core.values()}
    monkeypatch.setattr(base_spark_dataset, "RANK_BUCKET_ROWS", 90)
    assert_same(measured(on_spark, False, False, measure), core)
    monkeypatch.setattr(base_spark_dataset, "RANK_BUCKET_ROWS", 0)
    with pytest.raises(ValueError, match="RANK_BUCKET_ROWS must be a positive whole number"):
        measured(on_spark, False, False, measure)


# spearmans of a continuous target (floats, integers with ties, floats with
# NaN) against the numbers (ties, NaN, signed zeros, a constant column) and
# against the numeric categories (integers, floats with NaN, 140 values)
@pytest.mark.parametrize("target", ["x", "ties", "holes"])
def test_spearmans_equals_the_cores_on_the_same_rows(spark, target):
    features = [name for name in FEATURES if name not in ("colour", "many", target)]
    on_pandas, on_spark = twins(spark, table(6), target, False, features)
    core = leakage_scans.calculate_feature_target_correlation_measures(on_pandas, SPEARMANS, is_target_binary=False)
    found = leakage_scans.calculate_feature_target_correlation_measures(on_spark, SPEARMANS, is_target_binary=False)
    assert {name for name, _ in core.values()} == {"spearmans", "pointbiserial"}
    assert math.isnan(core["same"][1]) and math.isnan(core["level"][1])
    assert all(math.isnan(value) for _, value in core.values()) == (target == "holes")
    assert_same(found, core)


def same_to_the_last_bit(found, expected):
    assert list(found) == list(expected)
    for feature, (name, value) in expected.items():
        got = float(found[feature][1])
        assert found[feature][0] == name, feature
        assert got == float(value) or (math.isnan(got) and math.isnan(float(value))), (feature, got, value)


# spearmans with every column's values cut into buckets in their order (a
# column counts the training rows once, and once more for each pair it is a
# side of: past 700, two buckets or more each, the target seven), the running
# counts per bucket carried across the earlier ones: a target of integers
# tied across the bounds against floats, signed zeros, NaN, a constant column
# and numeric categories (floats with NaN, integers tied across the bounds),
# to the last bit the coefficients of one window per column, and the core's
def test_spearmans_over_values_cut_into_buckets_is_the_same(spark, monkeypatch):
    features = ["score", "x", "zeros", "holes", "same", "grade", "level"]
    on_pandas, on_spark = twins(spark, table(13), "ties", False, features)
    core = leakage_scans.calculate_feature_target_correlation_measures(on_pandas, SPEARMANS, is_target_binary=False)
    assert {name for name, _ in core.values()} == {"spearmans"}
    assert math.isnan(core["same"][1]) and math.isnan(core["holes"][1]) and not math.isnan(core["zeros"][1])
    whole = leakage_scans.calculate_feature_target_correlation_measures(on_spark, SPEARMANS, is_target_binary=False)
    monkeypatch.setattr(base_spark_dataset, "RANK_BUCKET_ROWS", 700)
    cut = leakage_scans.calculate_feature_target_correlation_measures(on_spark, SPEARMANS, is_target_binary=False)
    same_to_the_last_bit(cut, whole)
    assert_same(cut, core)


@pytest.mark.parametrize("ansi", ["true", "false"])
def test_pearsons_of_a_constant_column_is_nan_in_either_ansi_mode(spark, ansi):
    # a constant column has no spread to divide the covariance by: NaN as
    # NumPy gives it, where the division would fail the query in ANSI mode
    previous = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", ansi)
    try:
        on_pandas, on_spark = twins(spark, table(4), "x", False, ["same", "score"])
        core = leakage_scans.calculate_feature_target_correlation_measures(on_pandas, MEASURES, is_target_binary=False)
        found = leakage_scans.calculate_feature_target_correlation_measures(on_spark, MEASURES, is_target_binary=False)
    finally:
        spark.conf.set("spark.sql.ansi.enabled", previous)
    assert core["same"][0] == core["score"][0] == "pearsons"
    assert math.isnan(core["same"][1]) and not math.isnan(core["score"][1])
    assert_same(found, core)


def test_what_reaches_the_driver_of_the_ranks_grows_with_the_categories_and_the_pairs(spark, monkeypatch):
    # spearmans of four number columns and the rank-biserial correlation of a
    # column of 140 categories (two blocks of the query's columns) against a
    # continuous target: a row per pair, per category and per category and
    # block, far below the 1,500 training rows
    frame = table(11, rows=3000)
    features = ["wide", "grade", "score", "ties", "holes", "zeros"]
    on_pandas, on_spark = (SimpleNamespace(dataset=dataset)
                           for dataset in bias_twins(spark, frame, "x", False, features, CATEGORIES, 1500))
    chosen = (measures.spearmans, measures.cramersv, measures.rankbiserial, measures.pointbiserial)
    core = leakage_scans.calculate_feature_target_correlation_measures(on_pandas, chosen, is_target_binary=False)
    assert {name for name, _ in core.values()} == {"spearmans", "rankbiserial"}
    counted = DriverCounts(monkeypatch)
    found = leakage_scans.calculate_feature_target_correlation_measures(on_spark, chosen, is_target_binary=False)
    assert_same(found, core)
    assert counted.rows <= 3 * (140 + 5) + 4 + 10, counted.rows
    assert counted.rows < 1500 / 3


# (target, categorical target, measures, partitions of the frames, few
# columns, more columns): the default measures of a text target; spearmans
# of a continuous target against numbers and numeric categories; the
# rank-biserial correlation of one block of categories, then of columns of
# two and three blocks. The few columns hold one category column: counted
# alone, over frames of one partition, Spark needs no exchange to count its
# distinct values, where several take two
@pytest.mark.parametrize("target, categorical, chosen, partitions, few, more", [
    ("answer", True, MEASURES, None, ["colour", "score"], ["colour", "grade", "level", "score", "ties", "holes"]),
    ("x", False, SPEARMANS, None, ["score", "grade"], ["score", "ties", "holes", "zeros", "grade", "wide", "level"]),
    ("x", False, SPEARMANS, 1, ["score", "grade"], ["score", "ties", "holes", "zeros", "grade", "wide", "level"]),
    ("x", False, MEASURES, None, ["grade", "score"], ["grade", "wide", "many", "level", "score", "ties"]),
    ("x", False, MEASURES, 1, ["grade", "score"], ["grade", "wide", "many", "level", "score", "ties"])])
def test_the_spark_jobs_do_not_grow_with_the_columns(spark, target, categorical, chosen, partitions, few, more):
    frame = table(8)
    jobs = []
    for features in (few, more):
        _, on_spark = twins(spark, frame, target, categorical, features, partitions)
        jobs.append(counted_run(spark, lambda: leakage_scans.calculate_feature_target_correlation_measures(
            on_spark, chosen, is_target_binary=False))[2])
    assert jobs[0] == jobs[1], jobs


def test_a_registered_measure_still_reads_every_row(spark):
    calls = []

    def row_count(x, y):
        calls.append((len(x), len(y)))
        return float(len(x))

    custom = measures.correlation_measure(row_count)
    try:
        on_pandas, on_spark = twins(spark, table(9), "x", False, ["colour", "score"])
        chosen = (measures.pearsons, measures.cramersv, custom, measures.pointbiserial)
        core = leakage_scans.calculate_feature_target_correlation_measures(on_pandas, chosen, is_target_binary=False)
        found = leakage_scans.calculate_feature_target_correlation_measures(on_spark, chosen, is_target_binary=False)
    finally:
        measures.CORRELATION_MEASURES.remove(custom)
    assert found["colour"] == core["colour"] == ("row_count", float(ROWS))
    assert calls == [(ROWS, ROWS)] * 2
