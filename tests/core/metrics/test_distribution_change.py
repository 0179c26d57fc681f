"""The distribution-change family."""
import math

import numpy as np
import pytest
from scipy import stats

import zorq_quorvel.core.metrics.distribution_change as package
from zorq_quorvel.core.metrics.distribution_change import (DISTRIBUTION_CHANGE_METRICS_REGISTRY,
                                                           DistributionChangeMetric, anderson_darling,
                                                           compare_kurtosis, compare_skew,
                                                           distribution_change_metric, levenes_test,
                                                           proxy_distribution_change_metric,
                                                           register_distribution_change_metric,
                                                           reset_metric_registry)
from zorq_quorvel.core.metrics.distribution_change import metrics as module

RIGHT = [1, 1, 1, 2, 2, 3, 9]


def test_registry_and_exports():
    assert [m.__name__ for m in DISTRIBUTION_CHANGE_METRICS_REGISTRY] == [
        "compare_skew", "compare_kurtosis", "levenes_test", "anderson_darling"]
    assert getattr(module, "__final_metric_counts") == {"DISTRIBUTION_CHANGE_METRICS": 4}
    assert len(package.__all__) == 11 and package.__all__[0] == "DISTRIBUTION_CHANGE_METRICS_REGISTRY"


def test_relative_change_of_moments():
    base, comparison = stats.skew(RIGHT), stats.skew([1, 2, 2, 3, 3, 3, 4])
    assert compare_skew(RIGHT, [1, 2, 2, 3, 3, 3, 4]).value == pytest.approx(abs(base - comparison) / abs(base))
    assert compare_skew(RIGHT, RIGHT) == DistributionChangeMetric("compare_skew", 0.0)
    assert compare_kurtosis(RIGHT, RIGHT).value == 0.0
    negative = [-x for x in RIGHT]
    assert compare_skew(negative, RIGHT).value == pytest.approx(2.0)
    assert compare_skew(dataset=RIGHT, comparison_dataset=negative) == compare_skew(RIGHT, negative)


def test_a_base_moment_of_zero_gives_nan():
    assert math.isnan(compare_skew([1, 2, 3], RIGHT).value)
    symmetric_flat = [1, 2, 3, 4]
    assert stats.kurtosis(symmetric_flat) != 0
    assert math.isnan(compare_kurtosis([0, 0, 0, 0], RIGHT).value)  # kurtosis undefined: NaN propagates
    assert math.isnan(compare_skew([1.0, np.nan, 2.0], RIGHT).value)


def test_tests_are_the_library_p_values():
    a, b = np.arange(20.0), np.arange(20.0) * 1.7 + 3
    assert levenes_test(a, b).value == stats.levene(a, b, center="mean")[1]
    assert anderson_darling(a, b).value == stats.anderson_ksamp([a, b]).pvalue
    with pytest.raises(TypeError):
        levenes_test(a, b, extra=1)
    with pytest.raises(ValueError, match="None of the specified argument names"):
        compare_skew(comparison_dataset=a)


def test_user_metrics_and_dispatch():
    def spread(dataset, comparison_dataset):
        return 1.0

    first = distribution_change_metric(spread)
    second = distribution_change_metric(spread)
    register_distribution_change_metric(first)
    assert DISTRIBUTION_CHANGE_METRICS_REGISTRY[-2:] == [first, second]
    reset_metric_registry()
    assert len(DISTRIBUTION_CHANGE_METRICS_REGISTRY) == 4

    class Sample(list):
        pass

    proxy_distribution_change_metric("compare_skew", Sample)(lambda *a, **k: 0.125)
    try:
        assert compare_skew(dataset=Sample(RIGHT), comparison_dataset=RIGHT).value == 0.125
        assert compare_skew(Sample(RIGHT), RIGHT).value == 0.125
        assert compare_skew(RIGHT, Sample(RIGHT)).value == 0.0
    finally:
        getattr(module, "__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY").clear()
    assert module.get_proxy_metric_handler("compare_skew", Sample) is None
