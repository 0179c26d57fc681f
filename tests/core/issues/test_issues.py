import sys
import dataclasses
import math
import typing

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.issues as issues_pkg
from zorq_quorvel.core.issues import (
    DEFAULT_ISSUE_LIMIT,
    DataIssue,
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)
from zorq_quorvel.core.issues import issues as issues_mod

needs_pep604 = pytest.mark.skipif(sys.version_info < (3, 10), reason="X | Y annotations evaluate from Python 3.10")

ISSUE_FIELDS = [
    "name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
    "value", "record", "error_overview", "impact_analysis", "recommended_actions", "potential_causes",
]


def metric_fn(*args):
    return 0.0


# ---------------------------------------------------------------- package


def test_package_exports_and_defaults():
    assert issues_pkg.__all__ == [
        "Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
        "find_segment_parent", "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT",
    ]
    assert issues_pkg.Issue is issues_mod.Issue
    assert DEFAULT_ISSUE_LIMIT == 10000
    assert issues_mod.__annotations__["DEFAULT_ISSUE_LIMIT"] is int


def test_records_are_dataclasses_with_field_order_as_frame_columns():
    issue = Issue("acc_below_threshold", "f", "all", threshold=(0.5, 1.0))
    agg = IssueAggregate(name="acc_below_threshold")
    seg = Segment("all", "all", [], set())
    assert [f.name for f in dataclasses.fields(Issue)] == ISSUE_FIELDS
    assert list(pd.DataFrame([issue]).columns) == ISSUE_FIELDS
    assert list(pd.DataFrame([agg]).columns) == [
        "name", "metric", "measure", "features", "segments", "total_issues_tested", "issues_found", "threshold",
    ]
    assert list(pd.DataFrame([seg]).columns) == [
        "name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
        "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule",
    ]


@needs_pep604
@pytest.mark.parametrize("target", [
    Issue, Issue.__init__, IssueAggregate, IssueAggregate.__init__, IssueAggregate.add_issue_found,
    Segment, IssueBuilder.build, SegmentBuilder.add_mask, find_segment_parent,
])
def test_annotations_resolve_in_their_module(target):
    assert typing.get_type_hints(target)


@needs_pep604
def test_resolved_annotations_of_records():
    hints = typing.get_type_hints(Issue)
    assert hints["measure"] == typing.Optional[typing.Callable[[typing.List[float], typing.List[float]], float]]
    assert hints["metric"] == typing.Optional[typing.Callable[..., typing.Any]]
    assert hints["threshold"] == typing.Optional[typing.Tuple[float, float]]
    assert hints["potential_causes"] == typing.Optional[typing.Dict[str, float]]
    hints = typing.get_type_hints(IssueAggregate)
    assert hints["metric"] == typing.Union[typing.Callable, str, None]
    assert hints["features"] == set[str]
    assert typing.get_type_hints(find_segment_parent)["return"] == typing.Optional[Segment]
    for name in ("Any", "Callable", "Dict", "List", "Tuple"):
        assert getattr(issues_mod, name) is getattr(typing, name)


# ---------------------------------------------------------------- Issue


def test_issue_defaults_and_nan_equality():
    issue = Issue("n", "f", "s", threshold=(0.0, 1.0))
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert issue.measure is issue.metric is issue.value is issue.potential_causes is None
    # the shared NaN default compares equal, as tuples of the same object do
    assert issue == Issue("n", "f", "s", threshold=(0.0, 1.0))
    assert hash(issue) == hash(Issue("n", "f", "s", threshold=(0.0, 1.0)))
    assert issue != Issue("n", "f", "s", threshold=(0.0, 0.9))


def test_issue_is_frozen_and_unhashable_with_map():
    issue = Issue("n", "f", "s", threshold=(0.0, 1.0), potential_causes={"a": 0.5})
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.name = "other"
    with pytest.raises(TypeError):
        hash(issue)


@pytest.mark.parametrize(
    "name, threshold, message",
    [
        ("", (0.0, 1.0), "The issue must have an non-empty name."),
        (None, (0.0, 1.0), "The issue must have an non-empty name."),
        ("n", None, "The issue must have a threshold."),
        ("n", (), "The issue must have a threshold."),
        ("n", (0.8, 0.2), "The lower threshold cannot be greater than the upper threshold."),
    ],
)
def test_issue_construction_check_rejects(name, threshold, message):
    with pytest.raises(ValueError) as exc:
        Issue(name, "f", "s", threshold=threshold)
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "threshold",
    [
        (0.2, 0.8),
        (0.5, 0.5),
        # a zero or missing bound is never compared: the scans build (0, t)
        # from a user threshold that may be negative
        (0, -1.0),
        (0.0, -0.1),
        (0.5, 0.0),
        (None, 0.3),
        (float("nan"), 0.1),
    ],
)
def test_issue_construction_check_accepts(threshold):
    assert Issue("n", "f", "s", threshold=threshold).threshold == threshold


def test_issue_name_is_checked_before_threshold():
    with pytest.raises(ValueError, match="non-empty name"):
        Issue("", "f", "s")


# ---------------------------------------------------------------- IssueAggregate


def test_aggregate_counts_found_and_tested():
    agg = IssueAggregate(name="x", threshold=(0.5, 1.0))
    issue = Issue("x", "f1", "all", metric=metric_fn, threshold=(0.5, 1.0))
    agg.add_issue_found(issue)
    agg.add_issue_found(issue)
    assert (agg.issues_found, agg.total_issues_tested) == (2, 2)
    assert agg.features == {"f1"} and agg.segments == {"all"}
    assert agg.metric is metric_fn
    for _ in range(3):
        agg.add_issue_tested()
    assert (agg.issues_found, agg.total_issues_tested) == (2, 5)


def test_aggregate_ignores_issue_of_other_name():
    agg = IssueAggregate(name="x", metric="kept")
    before = dataclasses.replace(agg, features=set(), segments=set())
    agg.add_issue_found(Issue("y", "f", "all", threshold=(0.0, 1.0)))
    assert agg == before


def test_aggregate_found_issue_without_feature_or_segment_overwrites_metric():
    agg = IssueAggregate(name="x", metric="old", measure="old")
    agg.add_issue_found(Issue("x", None, None, threshold=(0.0, 1.0)))
    assert agg.metric is None and agg.measure is None
    assert (agg.issues_found, agg.total_issues_tested) == (1, 1)
    assert agg.features == set() and agg.segments == set()


def test_aggregate_hash_follows_name_only():
    a = IssueAggregate(name="x")
    b = IssueAggregate(name="x", issues_found=3)
    assert a != b and hash(a) == hash(b) == hash("x")
    holder = {a}
    a.add_issue_found(Issue("x", "f", "all", threshold=(0.0, 1.0)))
    assert a in holder


def test_aggregate_default_sets_are_not_shared_and_fields_are_mutable():
    a, b = IssueAggregate(name="a"), IssueAggregate(name="b")
    a.features.add("f")
    assert b.features == set() and b.segments == set()
    a.issues_found = 7
    assert a.issues_found == 7
    assert a.threshold == (0.0, 1.0)


# ---------------------------------------------------------------- IssueBuilder


def test_builder_reset_state_and_build():
    builder = IssueBuilder()
    with pytest.raises(ValueError, match="non-empty name"):
        builder.build()
    issue = builder.add_issue_name("x").build()
    assert issue.feature is None and issue.segment is None
    assert issue.threshold == (0.0, 1.0)
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert builder.build() == issue and builder.build() is not issue
    builder.reset()
    with pytest.raises(ValueError, match="non-empty name"):
        builder.build()


def test_builder_adders_chain_and_fill_every_field():
    causes = {"c": 0.1}
    issue = (
        IssueBuilder()
        .add_issue_name("x")
        .add_feature_name("f")
        .add_segment("all")
        .add_measure(metric_fn, 0.3)
        .add_metric(metric_fn, 0.4)
        .add_threshold((0.1, 0.9))
        .add_value(5)
        .add_record("row")
        .add_error_overview("e")
        .add_impact_analysis("i")
        .add_recommended_actions("r")
        .add_potential_causes(causes)
        .build()
    )
    assert dataclasses.astuple(issue)[:9] == ("x", "f", "all", metric_fn, 0.3, metric_fn, 0.4, (0.1, 0.9), 5)
    assert (issue.record, issue.error_overview, issue.impact_analysis, issue.recommended_actions) == (
        "row", "e", "i", "r")
    assert issue.potential_causes is causes


def test_builder_keyword_parameter_names():
    b = IssueBuilder()
    b.add_issue_name(issue_name="x").add_feature_name(issue_name="f").add_segment(asegment_name="s")
    b.add_measure(measure=None, value=1.0).add_metric(metric=None, value=2.0)
    b.add_upper_threshold(athreshold_upper=0.9).add_lower_threshold(athreshold_lower=0.1)
    assert (b.issue_name, b.feature_name, b.segment, b.threshold) == ("x", "f", "s", (0.1, 0.9))


@pytest.mark.parametrize(
    "calls, expected",
    [
        ([("add_upper_threshold", 0.7)], (0.0, 0.7)),
        ([("add_lower_threshold", 0.3)], (0.3, 1.0)),
        ([("add_lower_threshold", 0.3), ("add_upper_threshold", 0.7)], (0.3, 0.7)),
        ([("add_upper_threshold", 0.7), ("add_lower_threshold", 0.3)], (0.3, 0.7)),
    ],
)
def test_builder_one_sided_thresholds(calls, expected):
    b = IssueBuilder()
    for name, value in calls:
        getattr(b, name)(value)
    assert b.threshold == expected


def test_builder_threshold_errors():
    b = IssueBuilder().add_issue_name("x").add_threshold(None)
    with pytest.raises(ValueError, match="must have a threshold"):
        b.build()
    with pytest.raises(TypeError):
        b.add_upper_threshold(0.5)
    assert b.threshold is None
    b.add_threshold((0.2,))
    with pytest.raises(IndexError):
        b.add_lower_threshold(0.1)
    assert b.threshold == (0.2,)
    b.reset().add_issue_name("x").add_lower_threshold(0.8).add_upper_threshold(0.2)
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        b.build()
    assert b.threshold == (0.8, 0.2)


def test_from_issue_copies_test_fields_only():
    source = Issue("x", "f", "s", measure=metric_fn, measure_value=0.1, metric=metric_fn, metric_value=0.2,
                   threshold=(0.1, 0.9), value=3, record="r", error_overview="e", impact_analysis="i",
                   recommended_actions="a", potential_causes={"c": 1.0})

    class Derived(IssueBuilder):
        pass

    builder = Derived.from_issue(source)
    assert type(builder) is IssueBuilder
    copy = builder.build()
    assert dataclasses.astuple(copy)[:8] == dataclasses.astuple(source)[:8]
    assert (copy.value, copy.record, copy.error_overview, copy.impact_analysis,
            copy.recommended_actions, copy.potential_causes) == (None,) * 6


def test_builder_overridable_from_python_subclass():
    class Upper(IssueBuilder):
        def reset(self):
            super().reset()
            self.segment = "all"
            return self

    assert Upper().add_issue_name("x").build().segment == "all"


# ---------------------------------------------------------------- Segment


def test_segment_defaults_frozen_and_unhashable():
    seg = Segment("all", "all", [], set())
    assert (seg.is_global, seg.number_of_samples, seg.total_number_of_samples) == (False, 0, 0)
    assert seg.raw_business_rule == "" and seg.parent_segment_business_rule is None
    with pytest.raises(AttributeError):
        seg.name = "x"
    with pytest.raises(TypeError):
        hash(seg)
    seg.tags.add("t")
    assert seg.tags == {"t"}


@pytest.mark.parametrize(
    "mask, is_global, n, total, volume, share",
    [
        ([True, False, True, True], False, 99, 100, 3, 0.75),
        ([], False, 5, 10, 0, 0.0),
        ([True, False], True, 5, 10, 5, 1.0),
        ("a > 1", False, 25, 100, 25, 0.25),
        ("a > 1", True, 25, 100, 25, 0.25),
        (None, False, 3, 4, 3, 0.75),
        (np.array([True, False, False, True]), False, 0, 0, 2, 0.5),
        (pd.Series([True, True, False, False]), False, 0, 0, 2, 0.5),
        ([1, 0, 1, 1], False, 0, 0, 3, 0.75),
    ],
)
def test_segment_volume_and_share(mask, is_global, n, total, volume, share):
    seg = Segment("s", "r", mask, set(), is_global, n, total)
    assert seg.volume == volume
    assert seg.volume_percent_total == pytest.approx(share)
    assert isinstance(seg.volume_percent_total, float)


@pytest.mark.parametrize("mask", ["a > 1", None])
def test_segment_share_without_total_raises(mask):
    seg = Segment("s", "r", mask, set(), number_of_samples=4)
    assert seg.volume == 4
    with pytest.raises(ZeroDivisionError):
        seg.volume_percent_total


def test_segment_mask_that_cannot_be_summed():
    seg = Segment("s", "r", [True, "x"], set())
    with pytest.raises(TypeError):
        seg.volume


def test_large_boolean_masks_match_builtin_sum():
    rng = np.random.default_rng(0)
    arr = rng.random(10001) < 0.3
    for mask in (arr, arr.tolist(), pd.Series(arr)):
        seg = Segment("s", "r", mask, set())
        assert seg.volume == sum(mask) and type(seg.volume) is type(sum(mask))
        assert seg.volume_percent_total == sum(arr.tolist()) / len(arr)


# ---------------------------------------------------------------- SegmentBuilder


def test_segment_builder_reset_build():
    b = SegmentBuilder()
    seg = b.build()
    assert (seg.name, seg.business_rule, seg.raw_business_rule, seg.parent_segment_business_rule) == (None,) * 4
    assert seg.mask == [] and seg.tags == set()
    assert (seg.is_global, seg.number_of_samples, seg.total_number_of_samples) == (False, 0, 0)
    # build copies nothing and keeps the builder as it is
    again = b.build()
    assert again == seg and again.mask is seg.mask and again.tags is seg.tags
    b.reset()
    assert b.mask is not seg.mask and b.tags is not seg.tags


def test_segment_builder_scan_chain():
    tags = {"accuracy"}
    seg = (
        SegmentBuilder().reset().add_name("all").add_tag(tags).add_business_rule("all").add_mask([]).build()
    )
    assert seg.name == "all" and seg.business_rule == "all" and seg.tags is tags
    assert seg.volume == 0 and seg.volume_percent_total == 0.0


def test_segment_builder_all_adders_by_keyword():
    seg = (
        SegmentBuilder()
        .add_name(segment_name="s")
        .add_business_rule(business_rule="a > 1")
        .add_raw_business_rule(business_rule="raw")
        .add_parent_business_rule(business_rule="parent")
        .add_global_tag(global_tag=True)
        .add_number_of_samples(number_of_samples=3)
        .add_total_number_of_samples(total_number_of_samples=9)
        .add_tag(tag={"t"})
        .build()
    )
    assert (seg.name, seg.business_rule, seg.raw_business_rule, seg.parent_segment_business_rule) == (
        "s", "a > 1", "raw", "parent")
    assert (seg.is_global, seg.number_of_samples, seg.total_number_of_samples) == (True, 3, 9)


def test_add_tag_replaces_whole_set():
    first, second = {"a"}, {"b"}
    b = SegmentBuilder().add_tag(first).add_tag(second)
    assert b.tags is second and b.build().tags == {"b"}


def test_add_mask_and_count_last_call_wins():
    b = SegmentBuilder().add_mask([True, True, False])
    assert b.number_of_samples == 2
    b.add_number_of_samples(7)
    assert b.number_of_samples == 7
    b.add_mask(None)
    assert b.number_of_samples == 7 and b.mask is None
    b.add_mask("")
    assert b.number_of_samples == 0 and b.mask == ""


@pytest.mark.parametrize("order", ["mask_first", "counts_first"])
def test_add_mask_with_filter_string_keeps_counts(order):
    b = SegmentBuilder()
    if order == "mask_first":
        b.add_mask("age > 30").add_number_of_samples(40).add_total_number_of_samples(100)
    else:
        b.add_number_of_samples(40).add_total_number_of_samples(100).add_mask("age > 30")
    seg = b.build()
    assert seg.mask == "age > 30" and seg.number_of_samples == 40
    assert seg.volume == 40 and seg.volume_percent_total == 0.4


def test_add_mask_failure_leaves_builder_unchanged():
    b = SegmentBuilder().add_mask([True]).add_number_of_samples(5)
    with pytest.raises(TypeError):
        b.add_mask([True, object()])
    assert b.mask == [True] and b.number_of_samples == 5


def test_add_mask_boolean_array():
    arr = np.array([True, False, True])
    b = SegmentBuilder().add_mask(arr)
    assert b.number_of_samples == 2 and b.mask is arr


# ---------------------------------------------------------------- find_segment_parent


def seg(raw, parent=None, business=None):
    return Segment("s", business or raw, [], set(), raw_business_rule=raw, parent_segment_business_rule=parent)


def test_find_segment_parent():
    first, second = seg("p"), seg("p")
    child = seg("c", parent="p")
    assert find_segment_parent(child, [seg("x"), first, second]) is first
    assert find_segment_parent(child, []) is None
    # matched on the raw rule only
    assert find_segment_parent(child, [Segment("s", "p", [], set(), raw_business_rule="q")]) is None
    # no parent rule: the list is not consulted
    orphan = seg("o")
    assert find_segment_parent(orphan, [seg(None)]) is None
    assert find_segment_parent(orphan, None) is None
    # a segment may be its own parent candidate
    selfish = seg("z", parent="z")
    assert find_segment_parent(selfish, iter([selfish])) is selfish


# ---------------------------------------------------------------- equality of records holding NaN


def test_records_compare_as_tuples_of_their_fields():
    # the builders' NaN defaults are one object, so a record equals its own
    # copy on every interpreter (3.13 compares dataclass fields one by one)
    builder = IssueBuilder().add_issue_name("x")
    issue = builder.build()
    assert builder.build() == issue and not (builder.build() != issue)
    assert IssueBuilder.from_issue(issue).build() == issue
    assert {issue, builder.build()} == {issue}
    nan = float("nan")
    assert DataIssue("a", "b", nan, "s") == DataIssue("a", "b", nan, "s")
    assert DataIssue("a", "b", nan, "s") != DataIssue("a", "b", float("nan"), "s")  # distinct NaNs differ
    aggregate = IssueAggregate("n", threshold=(nan, 1.0))
    assert aggregate == IssueAggregate("n", threshold=aggregate.threshold)
    assert Issue.__eq__(issue, "x") is NotImplemented and issue != "x"
    segment = SegmentBuilder().reset().add_name("all").add_mask([True, False]).build()
    assert segment == SegmentBuilder().reset().add_name("all").add_mask([True, False]).build()
