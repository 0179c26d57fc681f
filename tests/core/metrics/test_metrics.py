"""Comparison of a metric between the privileged and the unprivileged group."""
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.metrics.accuracy import accuracy
from zorq_quorvel.core.metrics.bias import demographic_parity, individual_fairness_cf
from zorq_quorvel.core.metrics.metrics import metric_diff, metric_protected, predictions_changed

PROTECTED = np.array(["a", "a", "a", "b", "b", "b"])


def groups(pred, **extra):
    return dict(metric=demographic_parity, pred=np.array(pred), label=np.zeros(6), protected=PROTECTED,
                privileged="a", unprivileged="b", positive_outcome_label=1, **extra)


def test_difference_and_side_by_side():
    result = metric_diff(**groups([1, 1, 0, 0, 1, 0]))
    assert list(result) == ["demographic_parity"] and result["demographic_parity"] == pytest.approx(1 / 3)
    side = metric_protected(**groups([1, 1, 0, 0, 1, 0]))["demographic_parity"]
    assert side[0] == "privileged" and side[2] == "unprivileged"
    assert side[1] == pytest.approx(2 / 3) and side[3] == pytest.approx(1 / 3)


def test_an_unprivileged_value_of_zero_is_a_plain_difference():
    # the worst bias (no positive outcome at all for the unprivileged) is reported, not hidden as NaN
    assert metric_diff(**groups([1, 1, 0, 0, 0, 0]))["demographic_parity"] == pytest.approx(2 / 3)
    assert metric_protected(**groups([1, 1, 0, 0, 0, 0]))["demographic_parity"][3] == 0.0
    # an empty group still gives NaN through the metric
    empty = groups([1, 1, 0, 0, 0, 0])
    empty["unprivileged"] = "z"
    assert math.isnan(metric_diff(**empty)["demographic_parity"])


def test_group_membership_and_data_rows():
    seen = []

    def recorder(**kwargs):
        seen.append(kwargs)
        return type("R", (), {"value": len(kwargs["pred"])})()

    recorder.__name__ = "recorder"
    protected = np.array(["a", "c", "b", "a"])
    metric_diff(metric=recorder, pred=np.arange(4), label=np.arange(4), protected=protected, privileged=["a", "c"],
                unprivileged="b")
    assert list(seen[0]["pred"]) == [0, 1, 3] and "data" not in seen[0]
    assert list(seen[0]) == ["pred", "label", "positive_outcome_label", "negative_outcome_label"]
    data = pd.DataFrame({"x": [10, 11, 12, 13]})
    metric_protected(metric=recorder, pred=np.arange(4), label=np.arange(4), protected=protected, data=data,
                     privileged="a", unprivileged="b")
    assert list(seen[-2]) == ["pred", "label", "data", "positive_outcome_label", "negative_outcome_label"]
    assert seen[-1]["data"]["x"].tolist() == [12]


def test_counterfactual_fairness_is_not_compared():
    assert math.isnan(metric_diff(metric=individual_fairness_cf)["individual_fairness_cf"])
    side = metric_protected(metric=individual_fairness_cf)["individual_fairness_cf"]
    assert side[0] == "privileged" and math.isnan(side[1]) and side[2] == "unprivileged" and math.isnan(side[3])


def test_back_end_takes_over_for_the_exact_type_of_data(handler_registries):
    from zorq_quorvel.core.calculation_handlers import proxy_calculation_for_type

    class Frame(pd.DataFrame):
        pass

    calls = []

    @proxy_calculation_for_type("metric_diff", Frame)
    def on_frame(*args, **kwargs):
        calls.append((args, sorted(kwargs)))
        return "spark value"

    frame = Frame({"x": range(6)})
    assert metric_diff(**groups([1, 1, 0, 0, 1, 0], data=frame), extra=1) == {"demographic_parity": "spark value"}
    assert calls == [((), ["data", "extra", "label", "metric", "negative_outcome_label", "positive_outcome_label",
                           "pred", "privileged", "protected", "unprivileged"])]
    plain = metric_diff(**groups([1, 1, 0, 0, 1, 0], data=pd.DataFrame({"x": range(6)})))
    assert plain["demographic_parity"] == pytest.approx(1 / 3)


def test_accuracy_by_group():
    result = metric_diff(metric=accuracy, pred=np.array([1, 1, 0, 0]), label=np.array([1, 0, 0, 0]),
                         protected=np.array(["a", "a", "b", "b"]), privileged="a", unprivileged="b")
    assert result == {"accuracy": -0.5}


@pytest.mark.parametrize("initial, final, expected", [
    ([1, 1, 0, 0], [1, 0, 1, 1], [1, 2, 3, 1, -1]),
    ([1, 0, 2, 1], [1, 0, 2, 1], [0, 0, 0, 0, 0]),
    ([1, 2, 0], [2, 1, 1], [0, 1, 1, 1, -1]),
])
def test_predictions_changed(initial, final, expected):
    result = predictions_changed(np.array(initial), pd.Series(final), 1, 0)
    assert list(result) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                            "count_all_pos_changed", "count_all_neg_changed"]
    assert list(result.values()) == expected
    with pytest.raises(TypeError):
        predictions_changed([1, 0], [0, 1], 1, 0)


def test_metric_diff_takes_the_column_form():
    frame = pd.DataFrame({"p": [1, 0, 1, 1, 0], "y": [1, 1, 0, 1, 0], "g": ["a", "a", "b", "b", "b"]})
    named = metric_diff(metric=accuracy, pred="p", label="y", protected="g", data=frame, privileged=["a"],
                        unprivileged=["b"])
    values = metric_diff(metric=accuracy, pred=frame["p"].to_numpy(), label=frame["y"].to_numpy(),
                         protected=frame["g"].to_numpy(), privileged=["a"], unprivileged=["b"])
    assert named == values == {"accuracy": pytest.approx(0.5 - 2 / 3)}
    with pytest.raises(ValueError, match=r"^metric_diff\(\): data has no column 'h' \(named by protected\)\.$"):
        metric_diff(metric=accuracy, pred="p", label="y", protected="h", data=frame, privileged=["a"],
                    unprivileged=["b"])
