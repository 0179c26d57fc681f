import math

import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.metrics.bias import BIAS_METRICS_REGISTRY, demographic_parity
from zorq_quorvel.core.models.model import DefaultLogisticRegression
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans import BiasMetricScan, bias_metrics_scans

from .conftest import BIAS_PARAMS, bias_dataset, labelled_frame, men_and_women, simple_dataset, snapshot

FRAME, SEX = men_and_women()
REGISTERED = [f.__name__ for f in BIAS_METRICS_REGISTRY]


def favouring_men():
    predictions = FRAME["y"].copy()
    predictions[SEX == "m"] = 1
    predictions[SEX == "f"] = 0
    return predictions


def names(rows):
    return [row.name for row in rows]


def test_planted_bias_is_reported_and_a_fair_model_is_left_alone(bus):
    biased = snapshot(bias_dataset(FRAME, SEX, favouring_men()), bias_params=BIAS_PARAMS)
    _, issues, aggregates = BiasMetricScan.scan(biased)
    assert list(issues["name"]) == ["demographic_parity_above_threshold", "equal_odds_tpr_above_threshold",
                                    "equal_odds_tnr_above_threshold", "equal_opportunity_above_threshold"]
    assert issues.loc[0, "metric"] == "demographic_parity" and issues.loc[0, "threshold"] == (0.0, 0.1)
    assert issues.loc[0, "metric_value"] == 1.0
    assert names(BiasMetricScan.execute(snapshot=biased).aggregate_issues) == [
        name + "_above_threshold" for name in REGISTERED]
    assert bus.records[0].type is SnapshotScanType.BIAS_METRICS

    fair = snapshot(bias_dataset(FRAME, SEX, FRAME["y"]), bias_params=BIAS_PARAMS)
    result = BiasMetricScan.execute(snapshot=fair)
    assert result.issues == []
    assert all(value < 0.1 for name, value in result.metrics.items() if name != "individual_fairness_cf")
    assert math.isnan(result.metrics["individual_fairness_cf"])


def test_unfitted_model_is_fitted_and_scanned():
    model = DefaultLogisticRegression()
    fair = snapshot(bias_dataset(FRAME, SEX), model=model, bias_params=BIAS_PARAMS)
    result = BiasMetricScan.execute(snapshot=fair)
    assert model.isfitted and result.issues == []


def test_values_are_absolute_differences():
    favouring_women = snapshot(bias_dataset(FRAME, SEX, favouring_men()),
                               bias_params=BiasParams("sex", "f", "m", 1, 0))
    assert BiasMetricScan.execute(snapshot=favouring_women, metric_filter=["demographic_parity"]).metrics == {
        "demographic_parity": 1.0}


@pytest.mark.parametrize("fields, message", [
    ({"dataset": "plain", "model": None, "bias_params": BIAS_PARAMS}, "it has no model and the dataset does not "
                                                                       "provide predictions."),
    ({"dataset": "bias", "model": None, "bias_params": None}, "it has no bias paramaters."),
    ({"dataset": "plain_predicted", "model": None, "bias_params": BIAS_PARAMS}, "it does not contain a bias dataset."),
])
def test_preconditions(fields, message):
    datasets = {"plain": simple_dataset(labelled_frame()),
                "plain_predicted": simple_dataset(labelled_frame(), labelled_frame()["y"]),
                "bias": bias_dataset(FRAME, SEX, FRAME["y"])}
    snap = snapshot(datasets[fields["dataset"]], model=fields["model"], bias_params=fields["bias_params"])
    with pytest.raises(ValueError, match="^Unable to scan for bias issues on this snapshot as " + message):
        BiasMetricScan.execute(snapshot=snap)
    with pytest.raises(ValueError, match="does not contain a bias dataset"):
        BiasMetricScan.calculate_metrics(snapshot=snapshot(datasets["plain_predicted"]), bias_params=BIAS_PARAMS,
                                         bias_metric_functions=[demographic_parity])


def test_filter_limit_and_ignored_labels():
    biased = snapshot(bias_dataset(FRAME, SEX, favouring_men()), bias_params=BIAS_PARAMS)
    # the labels come from the bias parameters: one given here is ignored, and named in a warning
    with pytest.warns(UserWarning, match=r"^BiasMetricScan\.execute\(\) ignored a keyword argument that nothing uses: "
                                         r"'positive_outcome_label'"):
        only = BiasMetricScan.execute(snapshot=biased, metric_filter=["demographic_parity"], positive_outcome_label=0)
    assert list(only.metrics) == ["demographic_parity"] and only.segments[0].tags == {"demographic_parity"}
    assert names(only.issues) == ["demographic_parity_above_threshold"]
    none = BiasMetricScan.execute(snapshot=biased, issue_storage_limit=0)
    assert none.issues == [] and sum(a.issues_found for a in none.aggregate_issues) == 4
    with pytest.raises(ValueError, match="thresholds names a metric that does not exist: 'nope'"):
        BiasMetricScan.execute(snapshot=biased, thresholds={"equal_opportunity": (0.0, 1.0), "nope": (0, 0)})
    tolerant = BiasMetricScan.execute(snapshot=biased, thresholds={"equal_opportunity": (0.0, 1.0)})
    assert "equal_opportunity_above_threshold" not in names(tolerant.issues) and len(tolerant.issues) == 3


def test_descriptions_and_parameters():
    assert bias_metrics_scans.__doc__ == "Bias metric snapshot scan implementation."
    assert BiasMetricScan.__doc__ == "Class for bias metrics snapshot scans."
    assert BiasMetricScan.get_scan_name() == "scan_bias_metrics" == BiasMetricScan.log.name
    assert BiasMetricScan.get_scan_type() is SnapshotScanType.BIAS_METRICS
    assert BiasMetricScan.get_description().startswith("Scan for bias issues.")
    assert BiasMetricScan.get_scan_parameters() == {
        "thresholds": {name: (0.0, 0.1) for name in REGISTERED},
        "ignore_lower_threshold": True, "ignore_upper_threshold": False, "metric_filter": REGISTERED,
        "sample_rows": None}
