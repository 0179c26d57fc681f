"""Keyword-mapping decorators for user metrics, and the metrics package facade."""
import warnings

import pytest

import zorq_quorvel.core.metrics as metrics_package
from zorq_quorvel.core.metrics import custom_metrics
from zorq_quorvel.core.metrics.custom_metrics import (actual_values, custom_metric, data_values,
                                                      keyword_map_decorator_factory, negative_outcome,
                                                      positive_outcome, prediction_values, privileged_class,
                                                      protected_values, unprivileged_class)


def two(y_pred, y_true=None):
    """Mine."""
    return (y_pred, y_true)


def test_mapping_and_filtering():
    mapped = prediction_values("y_pred")(two)
    assert mapped.__name__ == "two" and mapped.__doc__ == "Mine." and mapped.__wrapped__ is two
    assert mapped(pred=[1], y_true=[0]) == ([1], [0])
    assert mapped(pred=[1], data="dropped") == ([1], None)
    # no source keyword: passed through unmapped, still filtered
    assert mapped(y_pred=3, other=4) == (3, None)
    # both the source and the target keyword: the source wins
    assert mapped(pred=1, y_pred=2) == (1, None)
    # positional arguments are never touched
    assert mapped(5, y_true=6, label=7) == (5, 6)


def test_variable_keywords_receive_everything():
    @actual_values("truth")
    def loose(**kwargs):
        return kwargs

    assert loose(label=1, data=2) == {"truth": 1, "data": 2}


def test_a_target_the_function_lacks_is_dropped():
    mapped = keyword_map_decorator_factory("nowhere", "pred")(two)
    with pytest.raises(TypeError):
        mapped(pred=1)


def test_stacked_decorators_take_the_standard_keywords():
    @prediction_values("y_pred")
    @actual_values("y_true")
    def score(y_pred, y_true):
        return y_pred - y_true

    standard = dict(pred=5, label=3, data=None, protected=None, privileged=1, unprivileged=0,
                    positive_outcome_label=1, negative_outcome_label=0)
    assert score(**standard) == 2


@pytest.mark.parametrize("decorator, source", [
    (prediction_values, "pred"), (actual_values, "label"), (protected_values, "protected"), (data_values, "data"),
    (positive_outcome, "positive_outcome_label"), (negative_outcome, "negative_outcome_label"),
    (privileged_class, "privileged"), (unprivileged_class, "unprivileged"),
])
def test_each_decorator_maps_its_standard_keyword(decorator, source):
    def target(mine):
        return mine

    assert decorator("mine")(target)(**{source: "value"}) == "value"


def test_deprecated_decorator_warns_where_applied():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = custom_metric(two)
    assert result is two
    assert len(caught) == 1 and caught[0].category is DeprecationWarning
    assert str(caught[0].message) == "This function is deprecated." and caught[0].filename == __file__


def test_package_facade():
    assert metrics_package.__all__ == [
        "accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric", "proxy_bias_metric",
        "proxy_encoding_metric", "proxy_recommender_metric", "proxy_timeseries_metric", "recommender_metric",
        "timeseries_metric"]
    from zorq_quorvel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
    from zorq_quorvel.core.metrics.bias import BIAS_METRICS_REGISTRY
    from zorq_quorvel.core.metrics.encodings import ENCODING_METRICS_REGISTRY

    assert len(ACCURACY_METRICS_REGISTRY) >= 3 and len(BIAS_METRICS_REGISTRY) >= 6
    assert len(ENCODING_METRICS_REGISTRY) >= 2
    assert custom_metrics.__name__ == "zorq_quorvel.core.metrics.custom_metrics"


def test_recommender_and_timeseries_decorators():
    from zorq_quorvel.core.metrics.recommender import metrics as recommender
    from zorq_quorvel.core.metrics.timeseries import metrics as timeseries

    @metrics_package.recommender_metric
    def hit_rate(*args, **kwargs):
        return 0.5

    @metrics_package.timeseries_metric
    def seasonality(*args, **kwargs):
        return 2.0

    try:
        assert hit_rate(1) == recommender.RecommenderMetric("hit_rate", 0.5)
        assert recommender.RECOMMENDER_METRICS_REGISTRY[-1] is hit_rate
        assert seasonality() == timeseries.TimeseriesMetric("seasonality", 2.0)
        assert timeseries.TIMESERIES_METRICS_REGISTRY[-1] is seasonality

        def impl():
            return 1

        assert metrics_package.proxy_recommender_metric("hit_rate", list)(impl) is impl
        assert recommender.get_proxy_metric_handler("hit_rate", list) is impl
        metrics_package.proxy_timeseries_metric("seasonality", list)(impl)
        assert timeseries.get_proxy_metric_handler("seasonality", list) is impl
    finally:
        recommender.reset_metric_registry()
        timeseries.reset_metric_registry()
    assert hit_rate not in recommender.RECOMMENDER_METRICS_REGISTRY
