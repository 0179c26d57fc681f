"""The bias family."""
import math

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.metrics.bias as bias_package
from zorq_quorvel.core.metrics.bias import metrics as bias_module
from zorq_quorvel.core.metrics.bias import (BIAS_METRICS_REGISTRY, BiasMetric, bias_metric, demographic_parity,
                                            equal_odds_tnr, equal_odds_tpr, equal_opportunity, individual_fairness,
                                            individual_fairness_cf, proxy_bias_metric, reset_bias_metric_registry)


@pytest.fixture(autouse=True)
def clean_registry():
    yield
    reset_bias_metric_registry()


def test_registry_order_and_package():
    assert [m.__name__ for m in BIAS_METRICS_REGISTRY] == [
        "demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness",
        "individual_fairness_cf"]
    assert getattr(bias_module, "__final_metric_counts") == {"BIAS_METRICS": 6}
    assert bias_module.NUMBER_OF_NEAREST_NEIGHBORS == 10
    assert bias_package.__all__[:3] == ["BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric"]
    assert len(bias_package.__all__) == 11
    assert BiasMetric.__doc__ == "Bias Metric dataclass storing name and value."


def test_rate_metrics():
    assert demographic_parity(pred=[1, 0, 1, 1], positive_outcome_label=1).value == 0.75
    assert isinstance(demographic_parity(pred=[1, 0, 1, 1], positive_outcome_label=1).value, np.floating)
    assert math.isnan(demographic_parity(pred=[], positive_outcome_label=1).value)
    assert demographic_parity(pred=[1, 0]).value == 0.0
    label, pred = [1, 0, 1, 1], [1, 0, 0, 1]
    assert equal_odds_tpr(pred=pred, label=label, positive_outcome_label=1).value == pytest.approx(2 / 3)
    assert equal_opportunity(pred=pred, label=label, positive_outcome_label=1).value == pytest.approx(2 / 3)
    assert equal_odds_tnr(pred=pred, label=label, negative_outcome_label=0) == BiasMetric("equal_odds_tnr", 1.0)
    assert math.isnan(equal_odds_tpr(pred=pred, label=label).value)
    # data by keyword selects the dispatch type but not the value
    assert demographic_parity(data=pd.DataFrame({"a": range(4)}), pred=[1, 0, 1, 1],
                              positive_outcome_label=1).value == 0.75
    with pytest.raises(ValueError, match="None of the specified argument names"):
        equal_odds_tpr(data=np.zeros((2, 2)), pred=None, label=label)


def grid(rows):
    rng = np.random.default_rng(3)
    return rng.normal(size=(rows, 3))


def test_individual_fairness_needs_ten_rows():
    assert math.isnan(individual_fairness(data=grid(9), pred=[1] * 9).value)
    assert math.isnan(individual_fairness_cf(data=grid(9), pred=[1] * 9, protected=["a"] * 9).value)
    assert individual_fairness(data=grid(10), pred=[1] * 5 + [0] * 5).value == pytest.approx(0.5)
    assert individual_fairness(data=grid(10), pred=[1] * 10).value == 1.0


def reference_individual_fairness(data, pred):
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    scaled = StandardScaler().fit_transform(data)
    _, indices = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)
    pred = np.asarray(pred)
    return 1.0 - float(np.mean([abs(p - pred[indices[i][:10]].mean()) for i, p in enumerate(pred)]))


def test_individual_fairness_against_the_plain_computation():
    rng = np.random.default_rng(5)
    data = rng.normal(size=(300, 4))
    pred = (data[:, 0] + rng.normal(scale=0.8, size=300) > 0).astype(int)
    assert individual_fairness(data=data, pred=pred).value == pytest.approx(reference_individual_fairness(data, pred))
    # predictions of another length than the data fail as indexing does
    with pytest.raises(IndexError):
        individual_fairness(data=data, pred=pred[:-5])


def test_counterfactual_fairness():
    protected = np.array(["p"] * 5 + ["u"] * 5)
    cf = dict(data=grid(10), protected=protected, privileged="p", unprivileged="u", positive_outcome_label=1,
              negative_outcome_label=0)
    assert individual_fairness_cf(pred=np.array([1, 0, 0, 0, 0] + [0] * 5), **cf).value == 1.0
    assert individual_fairness_cf(pred=np.array([0] * 10), **cf).value == 0.0
    # no unprivileged row predicted negative: NaN, like every zero denominator of the family
    assert math.isnan(individual_fairness_cf(pred=np.array([1] * 10), **cf).value)
    assert math.isnan(individual_fairness_cf(data=grid(12), pred=[1] * 12, protected=["a"] * 12).value)


def test_counterfactual_share_against_the_plain_computation():
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    rng = np.random.default_rng(9)
    data = rng.normal(size=(400, 3))
    pred = rng.integers(0, 2, 400)
    protected = rng.choice(["f", "m"], 400)
    scaled = StandardScaler().fit_transform(data)
    _, indices = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)
    rows = indices[(pred == 0) & (protected == "f")]
    expected = sum(np.sum((protected[row] == "m") & (pred[row] == 1)) > 0 for row in rows) / len(rows)
    value = individual_fairness_cf(pred=pred, data=data, protected=protected, privileged="m", unprivileged="f",
                                   positive_outcome_label=1, negative_outcome_label=0).value
    assert value == expected
    with pytest.raises(IndexError, match="boolean index did not match"):
        individual_fairness_cf(pred=pred[:-1], data=data, protected=protected[:-1], privileged="m",
                               unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)


def test_user_metric_and_back_end():
    @bias_metric
    def constant(**kwargs):
        return 0.5

    assert BIAS_METRICS_REGISTRY[-1] is constant and constant(pred=[1]) == BiasMetric("constant", 0.5)
    reset_bias_metric_registry()
    assert len(BIAS_METRICS_REGISTRY) == 6

    class Frame(pd.DataFrame):
        pass

    proxy_bias_metric("individual_fairness", Frame)(lambda **kwargs: "from the back end")
    assert individual_fairness(data=Frame({"a": [1]}), pred=[1]).value == "from the back end"


def test_column_form_of_the_bias_metrics():
    frame = pd.DataFrame({"p": [i % 2 for i in range(14)], "y": [(i // 2) % 2 for i in range(14)],
                          "a": [float(i * i) for i in range(14)]})
    assert individual_fairness(pred="p", label="y", data=frame).value == \
        individual_fairness(data=frame[["a"]], pred=frame["p"]).value
    assert demographic_parity(pred="p", positive_outcome_label=1, data=frame).value == 0.5
    assert equal_opportunity(pred="p", label="y", positive_outcome_label=1, data=frame).value == \
        equal_opportunity(pred=frame["p"], label=frame["y"], positive_outcome_label=1).value
