"""A drift measure's defaults and a drift scan's parameters have one home:
the drift scans, the pipelines' drift test steps, the scan classes'
get_scan_parameters and help() give the same intervals, and the snapshot's
drift methods and their scan classes' execute take the same parameters with
the same defaults."""
import inspect

import pytest

from zorq_quorvel.core.pipelines import identify_concept_drift_pipeline, identify_drift_pipeline
from zorq_quorvel.core.snapshots.snapshot_scans import (ConceptDriftMetricScan, DriftMetricScan, TargetDriftMetricScan,
                                                       drift_metrics_scan)
from zorq_quorvel.core.snapshots.snapshots import Snapshot


def flat(text):
    return " ".join(text.split())


def test_the_scans_and_the_pipelines_share_the_default_intervals_and_sides():
    scans = drift_metrics_scan.DEFAULT_DRIFT_THRESHOLDS
    assert scans["jensen_shannon"] == (0.0, 0.15) and scans["kolmogorov_smirnov"] == (0.05, 1.0)
    for pipeline in (identify_drift_pipeline, identify_concept_drift_pipeline):
        assert pipeline.DEFAULT_DRIFT_THRESHOLDS == scans
        assert pipeline.DRIFT_BELOW_MEASURES == drift_metrics_scan.DRIFT_BELOW_MEASURES == {"kolmogorov_smirnov"}
    assert drift_metrics_scan.DEFAULT_INTERVAL_MINIMUM_ROWS == {"psi": 400, "jensen_shannon": 400}


@pytest.mark.parametrize("scan_class", [DriftMetricScan, TargetDriftMetricScan])
def test_the_scan_parameters_give_each_registered_measures_default(scan_class):
    parameters = scan_class.get_scan_parameters()
    defaults = drift_metrics_scan.DEFAULT_DRIFT_THRESHOLDS
    assert {name: parameters["thresholds"][name] for name in parameters["drift_measures"]} == {
        name: defaults[name] for name in parameters["drift_measures"]}


def test_help_says_what_the_default_intervals_call_drift():
    defaults = drift_metrics_scan.DEFAULT_DRIFT_THRESHOLDS
    text = flat(inspect.getdoc(Snapshot.scan_drift_metrics))
    assert (f"psi above {defaults['psi'][1]}, jensen_shannon above {defaults['jensen_shannon'][1]} and a "
            f"kolmogorov_smirnov p-value below {defaults['kolmogorov_smirnov'][0]} are drift.") in text


@pytest.mark.parametrize("method, scan_class", [(Snapshot.scan_drift_metrics, DriftMetricScan),
                                                (Snapshot.scan_target_drift_metrics, TargetDriftMetricScan),
                                                (Snapshot.scan_concept_drift_metrics, ConceptDriftMetricScan)])
def test_the_snapshot_method_and_the_scan_class_take_the_same_parameters(method, scan_class):
    def own(signature, leaving_out):
        return {name: parameter.default for name, parameter in signature.parameters.items()
                if name not in leaving_out}

    assert own(inspect.signature(method), {"self"}) == own(inspect.signature(scan_class.execute), {"snapshot"})
