import math

import pytest

import zorq_quorvel.spark  # noqa: F401  registers the Spark metrics
from zorq_quorvel.core.metrics.accuracy import accuracy, true_neg_rate, true_pos_rate
from zorq_quorvel.core.metrics.bias import (BiasMetric, demographic_parity, equal_odds_tnr, equal_odds_tpr,
                                            equal_opportunity, individual_fairness, individual_fairness_cf)
from zorq_quorvel.core.metrics.metrics import metric_diff
from zorq_quorvel.spark.metrics import spark_accuracy, spark_metric_diff


@pytest.fixture(scope="module")
def quoted(spark):
    """Predictions 1, 0, 1, 1 against labels 1, 1, 1, 0, under names Spark would otherwise parse."""
    return spark.createDataFrame([(1, 1), (0, 1), (1, 1), (1, 0)], "`p.x` int, `label y` int")


def test_accuracy_family_figures_through_the_core_dispatch(quoted):
    common = dict(data=quoted, pred="p.x", label="label y", protected=None, privileged=None, unprivileged=None)
    assert accuracy(**common).value == 0.5
    assert true_pos_rate(positive_outcome_label=1, **common).value == pytest.approx(2 / 3)
    assert true_neg_rate(negative_outcome_label=0, **common).value == 0.0
    assert spark_accuracy(pred="p.x", label="label y", data=quoted) == 0.5


def test_nulls_and_missing_outcomes(spark):
    frame = spark.createDataFrame([(None, 1), (1, 1), (1, None)], "p int, y int")
    assert accuracy(data=frame, pred="p", label="y").value == pytest.approx(1 / 3)
    assert true_pos_rate(data=frame, pred="p", label="y", positive_outcome_label=1).value == 0.5
    assert math.isnan(true_neg_rate(data=frame, pred="p", label="y", negative_outcome_label=0).value)
    assert math.isnan(true_pos_rate(data=frame, pred="p", label="y", positive_outcome_label=None).value)
    assert math.isnan(accuracy(data=frame.limit(0), pred="p", label="y").value)


def test_bias_rates(spark):
    frame = spark.createDataFrame([(1, 1), (0, 1), (0, 0)], "p int, y int")
    args = dict(data=frame, pred="p", label="y", positive_outcome_label=1, negative_outcome_label=0)
    assert equal_odds_tpr(**args) == BiasMetric(name="equal_odds_tpr", value=0.5)
    assert equal_opportunity(**args).value == 0.5 and equal_odds_tnr(**args).value == 1.0
    assert demographic_parity(**args).value == pytest.approx(1 / 3)
    assert demographic_parity(data=frame, pred="p", positive_outcome_label=None).value == 0.0


@pytest.fixture(scope="module")
def groups(spark):
    """Group a: true positive rate 0.75; group b: 0.5; group c: 0.0."""
    rows = [("a", 1, 1)] * 3 + [("a", 0, 1)] + [("b", 1, 1), ("b", 0, 1)] + [("c", 0, 1)]
    return spark.createDataFrame(rows, "`the group` string, p int, y int")


@pytest.mark.parametrize("privileged, unprivileged, expected", [("a", "b", 0.25), ("b", "a", -0.25),
                                                                 ("a", "c", 0.75), ("c", "c", 0.0)])
def test_metric_diff_is_a_plain_difference(groups, privileged, unprivileged, expected):
    result = metric_diff(metric=equal_odds_tpr, pred="p", label="y", protected="the group", data=groups,
                         privileged=privileged, unprivileged=unprivileged, positive_outcome_label=1,
                         negative_outcome_label=0)
    assert result == {"equal_odds_tpr": pytest.approx(expected)}


def test_metric_diff_without_a_value(groups):
    args = dict(pred="p", label="y", protected="the group", data=groups, privileged="a", unprivileged="z",
                positive_outcome_label=1, negative_outcome_label=0)
    assert math.isnan(metric_diff(metric=equal_odds_tpr, **args)["equal_odds_tpr"])
    assert math.isnan(spark_metric_diff(individual_fairness_cf, **args))


def test_individual_fairness_matches_rows_across_partitions(spark):
    # two clusters far apart; every row agrees with its neighbourhood, whatever
    # the partitioning of the rows
    rows = [(float(i), 0.0) for i in range(10)] + [(1000.0 + i, 1.0) for i in range(10)]
    frame = spark.createDataFrame(rows, "`x.1` double, p double").repartition(3)
    assert individual_fairness(data=frame, pred="p", label="p").value == 1.0
    mixed = spark.createDataFrame([(float(i), float(i % 2)) for i in range(10)], "x double, p double")
    persisted = len(spark.sparkContext._jsc.getPersistentRDDs())
    assert individual_fairness(data=mixed, pred="p", label="p").value == 0.5
    # the assembled rows are not left cached
    assert len(spark.sparkContext._jsc.getPersistentRDDs()) == persisted
