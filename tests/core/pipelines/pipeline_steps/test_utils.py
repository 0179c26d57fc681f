"""Reporting a tree's labelled segments on a pipeline: segments merged by
business rule, issues for the critical ones, counts on the aggregate."""
import math

import numpy as np
import pytest

from zorq_quorvel.core.algorithms.segment_types import SegmentSummary
from zorq_quorvel.core.issues import IssueAggregate
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.pipeline_steps.utils import update_segments


def accuracy():
    pass


def psi():
    pass


def summary(score, rows=3, mask=True):
    values = np.array([True] * rows + [False] * (6 - rows)) if mask else None
    return SegmentSummary(values, score, rows, 6, raw_business_rule="raw " + str(score), parent_business_rule="all")


ALL = {"all": summary(0.9, rows=6), "x > 1": summary(0.2), "x <= 1": summary(0.7)}


def report(pipeline, labels, critical, aggregate=None, **kwargs):
    rules = {label: rule for label, rule in labels.items()}
    arguments = dict(segment_masks={label: ALL[rule] for label, rule in labels.items()}, segment_business_rules=rules,
                     all_segments=ALL, critical_segments={rule: ALL[rule] for rule in critical}, pipeline=pipeline,
                     issue_name="accuracy_RCA_below_threshold", athreshold_interval=(0.5, 1.0),
                     issue_aggregate=aggregate)
    arguments.update(kwargs)
    update_segments(**arguments)


def test_every_label_is_a_segment_and_the_critical_ones_issues():
    pipeline = Pipeline(steps=[])
    aggregate = IssueAggregate(name="accuracy_RCA_below_threshold", metric=accuracy)
    report(pipeline, {0: "all", 1: "x > 1", 2: "x <= 1"}, ["x > 1"], aggregate, metric=accuracy)
    assert [(s.name, s.business_rule, s.number_of_samples, s.tags) for s in pipeline.segments] == [
        (0, "all", 6, {"accuracy"}), (1, "x > 1", 3, {"accuracy"}), (2, "x <= 1", 3, {"accuracy"})]
    first = pipeline.segments[1]
    assert (first.raw_business_rule, first.parent_segment_business_rule, first.total_number_of_samples) == (
        "raw 0.2", "all", 6)
    assert list(first.mask) == [True] * 3 + [False] * 3 and first.is_global is False
    (issue,) = pipeline.issues
    assert (issue.name, issue.segment, issue.metric, issue.metric_value, issue.threshold) == (
        "accuracy_RCA_below_threshold", 1, accuracy, 0.2, (0.5, 1.0))
    assert issue.feature is None and issue.measure is None and math.isnan(issue.measure_value)
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.segments) == (3, 1, {1})


def test_a_rule_reported_before_keeps_its_segment_and_gains_the_tags():
    pipeline = Pipeline(steps=[])
    report(pipeline, {4: "x > 1"}, [], metric=accuracy)
    report(pipeline, {7: "x > 1"}, ["x > 1"], feature="x", measure=psi)
    (held,) = pipeline.segments
    assert held.name == 4 and held.tags == {"accuracy", "psi"}
    (issue,) = pipeline.issues
    assert (issue.segment, issue.feature, issue.measure, issue.measure_value) == (4, "x", psi, 0.2)


@pytest.mark.parametrize("metric, measure, tags, metric_value, measure_value", [
    (None, None, set(), math.nan, math.nan),
    (accuracy, psi, {"accuracy"}, 0.2, 0.2),
    (None, psi, {"psi"}, math.nan, 0.2),
])
def test_the_tag_and_the_issue_values_follow_what_was_tested(metric, measure, tags, metric_value, measure_value):
    pipeline = Pipeline(steps=[])
    report(pipeline, {0: "x > 1"}, ["x > 1"], metric=metric, measure=measure)
    assert pipeline.segments[0].tags == tags
    issue = pipeline.issues[0]
    for value, expected in [(issue.metric_value, metric_value), (issue.measure_value, measure_value)]:
        assert (math.isnan(value) and math.isnan(expected)) or value == expected


def test_summaries_without_a_mask_keep_their_count():
    pipeline = Pipeline(steps=[])
    ALL_NO_MASK = {"x > 1": summary(0.2, rows=4, mask=False)}
    update_segments(segment_masks={0: None}, segment_business_rules={0: "x > 1"}, all_segments=ALL_NO_MASK,
                    critical_segments={}, pipeline=pipeline, issue_name="n", athreshold_interval=(0.5, 1.0))
    assert (pipeline.segments[0].mask, pipeline.segments[0].number_of_samples) == (None, 4)


def test_an_aggregate_of_another_name_counts_only_what_was_tested():
    pipeline = Pipeline(steps=[])
    aggregate = IssueAggregate(name="psi_RCA_below_threshold", measure=psi)
    report(pipeline, {0: "all", 1: "x > 1"}, ["x > 1"], aggregate, measure=psi)
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (1, 0)
    assert len(pipeline.issues) == 1
    untouched = IssueAggregate(name="accuracy_RCA_below_threshold")
    report(pipeline, {}, ["x > 1"], untouched)
    assert (untouched.total_issues_tested, untouched.issues_found) == (0, 0)


def test_issues_beyond_the_storage_limit_are_dropped_but_counted():
    pipeline = Pipeline(steps=[], issue_storage_limit=1)
    aggregate = IssueAggregate(name="accuracy_RCA_below_threshold")
    report(pipeline, {0: "all", 1: "x > 1", 2: "x <= 1"}, ["all", "x > 1", "x <= 1"], aggregate, metric=accuracy)
    assert len(pipeline.issues) == 1 and aggregate.issues_found == 3


@pytest.mark.parametrize("change, error, message", [
    (dict(segment_business_rules={}), KeyError, "0"),
    (dict(all_segments={}), KeyError, "x > 1"),
    (dict(metric=object()), AttributeError, "__name__"),
    (dict(issue_name=""), ValueError, "The issue must have an non-empty name."),
    (dict(athreshold_interval=None), ValueError, "The issue must have a threshold."),
    (dict(athreshold_interval=(0.9, 0.1)), ValueError, "The lower threshold cannot be greater than the upper"),
])
def test_bad_arguments_fail_with_the_records_errors(change, error, message):
    pipeline = Pipeline(steps=[])
    with pytest.raises(error, match=message):
        report(pipeline, {0: "x > 1"}, ["x > 1"], **change)
