import logging
import math

import pytest

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.pipelines.steps import RankBiasedSegmentsStep

from .conftest import BiasTestPipeline

NAN = math.nan


@pytest.mark.parametrize(
    "metrics, cutoff, expected",
    [
        ({}, 0.4, []),
        ({"a": 1.0, "b": 2.0}, 0.4, []),
        ({"a": 5.0, "b": NAN, "c": 3.0, "d": -1.0, "e": 2.0, "f": 0.0}, 0.5, ["a", "c"]),
        ({"a": -2.0, "b": -1.0, "c": -3.0}, 1.0, []),
        ({"a": 1.0, "b": 1.0, "c": 1.0}, 0.4, ["a"]),
        ({"a": 1.0, "b": 0.0, "c": 3.0}, 1.5, ["c", "a"]),
        ({"a": 1.0, "b": 3.0}, 0.0, []),
        ({"a": 4.0, "b": 3.0, "c": 2.0, "d": 1.0}, -0.5, ["a", "b"]),
        ({f"s{i}": float(i + 1) for i in range(10)}, 0.4, ["s9", "s8", "s7", "s6"]),
    ],
)
def test_flags_the_most_biased_segments(metrics, cutoff, expected):
    pipe = BiasTestPipeline()
    pipe.store.segment_bias_metrics = metrics
    pipe.store.biased_segment_labels = ["stale"]
    RankBiasedSegmentsStep(cutoff).execute(pipe.log, pipe)
    assert pipe.store.biased_segment_labels == expected
    assert pipe.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_default_cutoff_records_on_every_run_in_the_parent_store():
    parent = BiasTestPipeline(name="data")
    parent.store.thresholds = [("Other", "x", 1)]
    parent.store.segment_bias_metrics = {"a": 2.0, "b": 1.0, "c": 0.5}
    pipe = BiasTestPipeline(name="source", store=None, inherit_store=parent.store)
    step = RankBiasedSegmentsStep()
    assert step.cutoff == 0.4 and pipelines.RankBiasedSegmentsStep is RankBiasedSegmentsStep
    step.execute(pipe.log, pipe)
    step.execute(pipe.log, pipe)
    assert parent.store.thresholds[1:] == [("RankBiasedSegmentsStep", "cutoff", 0.4)] * 2
    assert pipe.store.biased_segment_labels == ["a"]


def test_missing_metrics_are_logged_and_a_bad_value_propagates(caplog):
    pipe = BiasTestPipeline()
    RankBiasedSegmentsStep().execute(pipe.log, pipe)
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors and errors[0].startswith(
        "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"
    )
    assert not hasattr(pipe.store, "biased_segment_labels")
    assert pipe.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)]
    pipe.store.segment_bias_metrics = {"a": "high"}
    with pytest.raises(TypeError):
        RankBiasedSegmentsStep().execute(pipe.log, pipe)
    assert len(pipe.store.thresholds) == 2
