"""Per-value outlier scores."""
import math

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.metrics.anomaly as anomaly_package
from zorq_quorvel.core.metrics.anomaly import (ANOMALY_METRICS_REGISTRY, anomaly_metric, get_proxy_metric_handler,
                                               iqr, mad, proxy_anomaly_metric, reset_metric_registry, zscore)
from zorq_quorvel.core.metrics.anomaly import metrics as anomaly_module


def plain_zscore(x):
    return ((x - x.mean()) / x.std()).abs().infer_objects().fillna(0)


def plain_mad(x):
    med = x.median()
    return ((x - med) / (x - med).abs().median()).abs().infer_objects().fillna(0)


def plain_iqr(x):
    q3, q1 = float(np.quantile(x, 0.75)), float(np.quantile(x, 0.25))
    w = q3 - q1
    return ((q1 - x) / w).clip(lower=0) + ((x - q3) / w).clip(lower=0)


def same(ours, reference):
    assert isinstance(ours, pd.Series) and ours.index.equals(reference.index) and ours.name == reference.name
    np.testing.assert_allclose(ours.to_numpy(dtype=float), reference.to_numpy(dtype=float), rtol=1e-12, atol=0)


def test_worked_figures():
    s = pd.Series([1, 2, 3, 4, 10], index=list("abcde"), name="v")
    z = zscore(s)
    assert z["e"] == pytest.approx(6 / math.sqrt(12.5)) and z["d"] == 0 and z.name == "v"
    assert mad(s).tolist() == [2, 1, 0, 1, 7]
    assert iqr(s).tolist() == [0.5, 0, 0, 0, 3]


@pytest.mark.parametrize("values", [
    [5, 5, 5, 5],
    [3, 3, 3, 3, 9],
    [1.0, np.nan, 4.0, 8.0],
    [7.0],
    np.random.default_rng(1).normal(size=1001),
    np.random.default_rng(2).integers(-50, 50, size=500),
    [1.5, -np.inf, 2.0, 3.0],
])
@pytest.mark.parametrize("scorer, plain", [(zscore, plain_zscore), (mad, plain_mad), (iqr, plain_iqr)])
def test_against_pandas(values, scorer, plain):
    s = pd.Series(values, name="x")
    with np.errstate(invalid="ignore"):  # the plain forms' inf - inf
        reference = plain(s)
    same(scorer(s), reference)


def test_edge_values():
    equal = pd.Series([4, 4, 4])
    assert zscore(equal).tolist() == [0, 0, 0] and mad(equal).tolist() == [0, 0, 0]
    assert iqr(equal).isna().all()
    spike = pd.Series([3, 3, 3, 3, 9])
    assert mad(spike).tolist() == [0, 0, 0, 0, math.inf]
    assert iqr(spike).iloc[-1] == math.inf and iqr(spike).iloc[:4].isna().all()
    holes = pd.Series([1.0, np.nan, 2.0])
    assert zscore(holes).iloc[1] == 0 and mad(holes).iloc[1] == 0 and iqr(holes).isna().all()
    assert zscore(pd.Series([7.0])).tolist() == [0]
    assert zscore(pd.Series([], dtype=float)).empty and mad(pd.Series([], dtype=float)).empty
    with pytest.raises(IndexError):
        iqr(pd.Series([], dtype=float))
    # object series of numbers go through pandas
    same(zscore(pd.Series([1, 2, 9], dtype=object)), plain_zscore(pd.Series([1, 2, 9], dtype=object)))


@pytest.mark.parametrize("scorer, label", [(zscore, "zscore"), (mad, "MAD"), (iqr, "IQR")])
@pytest.mark.parametrize("data, type_text", [([1, 2], "<class 'list'>"), (np.array([1.0]), "<class 'numpy.ndarray'>"),
                                             (pd.DataFrame({"a": [1]}), "<class 'pandas.core.frame.DataFrame'>")])
def test_unsupported_types(scorer, label, data, type_text):
    with pytest.raises(TypeError) as info:
        scorer(data)
    assert str(info.value) == f"Unable to handle {label} calculation for type {type_text}"


def test_registry_dispatch_and_reset():
    assert ANOMALY_METRICS_REGISTRY == [zscore, mad, iqr]
    assert getattr(anomaly_module, "__final_metric_counts") == {"ANOMALY_METRICS": 3}
    assert anomaly_package.__all__ == ["ANOMALY_METRICS_REGISTRY", "proxy_anomaly_metric", "get_proxy_metric_handler",
                                       "anomaly_metric", "zscore", "mad", "iqr", "reset_metric_registry"]

    class Scores(pd.Series):
        pass

    seen = []

    @proxy_anomaly_metric("zscore", pd.Series)
    def replaced(data, **kwargs):
        seen.append(kwargs)
        return "back end"

    try:
        assert zscore(pd.Series([1.0, 2.0]), threshold=3) == "back end" and seen == [{"threshold": 3}]
        assert isinstance(zscore(Scores([1.0, 2.0])), pd.Series)
    finally:
        getattr(anomaly_module, "__ANOMALY_METRIC_HANDLER_REGISTRY")["zscore"].clear()
    assert get_proxy_metric_handler("nothing", list) is None
    assert getattr(anomaly_module, "__ANOMALY_METRIC_HANDLER_REGISTRY")["nothing"] == {}

    def first(x):
        return x

    def second(x):
        return x

    assert anomaly_metric(first) is first and anomaly_metric(first) is first
    anomaly_metric(second)
    assert len(ANOMALY_METRICS_REGISTRY) == 5
    reset_metric_registry()
    assert ANOMALY_METRICS_REGISTRY == [zscore, mad, iqr]
