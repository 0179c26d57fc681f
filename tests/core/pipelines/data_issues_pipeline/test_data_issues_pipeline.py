"""The two data-issue pipelines and their steps: the comparison of a base and a
comparison dataset, and the integrity checks of one dataset."""
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.pipelines.data_issues_pipeline import (IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline,
                                         TestDataDuplicationIssues, TestDataIssuesStep, TestDataOrderingIssues,
                                         TestMissingIDIssues)
from zorq_quorvel.core.pipelines.pipeline import Pipeline, PipelineState
from zorq_quorvel.core.store import Store

AGGREGATES = ["identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
              "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum"]


def counts(pipeline):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}


@pytest.fixture
def pair(make_dataset, base_frame):
    base = make_dataset(base_frame.assign(gone=1.0), categorical=["c"])
    changed = base_frame.assign(x=base_frame["x"] * 2 - 1, c=list("aaaaaaaaad"), y=[1, 0] * 5)
    return base, make_dataset(changed, categorical=["c"])


def test_the_comparison_reports_issues_aggregates_and_data_issues(pair):
    pipeline = IdentifyDataIssuesPipeline(datasets=pair)
    pipeline.run()
    issues = pipeline.get_issues_output()
    assert [(i.name, i.feature, i.value) for i in issues] == [
        # a whole feature missing is reported by its name, which stays the value too
        ("missing_feature", "gone", "gone"),
        ("feature_value_below_minimum", "x", -1.0),
        ("feature_value_above_maximum", "x", 17.0),
        ("missing_category", "c", "b"),
        ("missing_category", "c", "c"),
        ("unrecognized_category", "c", "d"),
    ]
    assert issues[1].threshold == (0.0, 9.0) and all(math.isnan(v) for v in issues[0].threshold)
    assert [a.name for a in pipeline.get_aggregate_issues()] == AGGREGATES
    # base: x, c, gone and the target; comparison: x, c and the target
    assert counts(pipeline) == {"identical_feature_values": (4, 0), "missing_feature": (4, 1),
                                "unrecognized_feature": (3, 0), "missing_category": (4, 1),
                                "unrecognized_category": (3, 1), "feature_value_below_minimum": (4, 1),
                                "feature_value_above_maximum": (4, 1)}
    assert [d.name for d in pipeline.get_dataissues_output()][:2] == ["Missing feature", "Min value below base"]
    missing = next(a for a in pipeline.get_aggregate_issues() if a.name == "missing_feature")
    assert missing.features == {"gone"}
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all", True, 10)
    assert pipeline.name.startswith("DataPipeline") and pipeline.state == PipelineState.COMPLETE


def test_the_issue_limit_keeps_the_first_issues_and_counts_them_all(pair):
    pipeline = IdentifyDataIssuesPipeline(datasets=pair, issue_storage_limit=2, filter_ids=["ignored"], name="limited")
    pipeline.run()
    assert pipeline.name == "limited"
    assert [i.name for i in pipeline.get_issues_output()] == ["missing_feature", "feature_value_below_minimum"]
    assert len(pipeline.get_dataissues_output()) == 6
    assert sum(found for _, found in counts(pipeline).values()) == 5  # categories count once per feature
    pipeline.run()  # a second run reports that run only
    assert len(pipeline.get_dataissues_output()) == 6 and len(pipeline.get_aggregate_issues()) == 7


@pytest.mark.parametrize("datasets, message", [
    (None, "needs a pair of Dataset objects"),
    ([], "needs a pair of Dataset objects"),
    ([1], "exactly two datasets"),
    ([1, 2, 3], "exactly two datasets"),
])
def test_the_comparison_needs_exactly_two_datasets(datasets, message):
    with pytest.raises(ValueError, match=message):
        IdentifyDataIssuesPipeline(datasets=datasets)


def test_steps_are_built_on_the_first_run_only(pair):
    pipeline = IdentifyDataIssuesPipeline(datasets=pair, range_feature_filter=[])
    assert pipeline.steps == []
    pipeline.init_steps()
    (step,) = pipeline.steps
    pipeline.init_steps()
    assert pipeline.steps == [step] and isinstance(step, TestDataIssuesStep) and step.range_feature_filter == []


def test_a_stored_global_segment_is_reused(pair):
    store = Store()
    store.segment_masks = {"all": np.array([True, False])}
    store.segment_business_rules = {"all": "everything"}
    pipeline = IdentifyDataIssuesPipeline(datasets=pair, store=store)
    pipeline.run()
    (segment,) = pipeline.get_segments()
    assert segment.business_rule == "everything" and segment.number_of_samples == 10


@pytest.fixture
def integrity_frame():
    frame = pd.DataFrame({"id": [1.0, 2.0, np.nan, 4.0, 5.0, 6.0], "key": [7.0, np.nan, 9.0, 10.0, 11.0, 12.0],
                          "low": [1.0, 5.0, 2.0, 3.0, 3.0, 3.0], "high": [2.0, 4.0, 2.0, 4.0, 4.0, 4.0],
                          "y": [0, 1, 0, 1, 1, 1]})
    return frame


def test_the_integrity_checks_in_step_order(make_dataset, integrity_frame):
    dataset = make_dataset(integrity_frame, ids=["id", "key"])
    pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("low", "high"), ("low", "high"), ("high", "low")],
                                                 duplicate_features_subset=["low", "high"])
    pipeline.run()
    assert [type(step) for step in pipeline.steps] == [TestDataOrderingIssues, TestMissingIDIssues, TestDataDuplicationIssues]
    assert [a.name for a in pipeline.get_aggregate_issues()] == ["order_violation", "missing_id", "duplicate_record"]
    # two pairs checked over six samples; one row breaks low <= high, four break high <= low (an equal row does not)
    assert counts(pipeline) == {"order_violation": (12, 5), "missing_id": (12, 2), "duplicate_record": (6, 3)}
    ordering = [i for i in pipeline.get_issues_output() if i.name == "order_violation"]
    assert ("low", 5.0) in [(i.feature, i.value) for i in ordering]
    missing = [i for i in pipeline.get_issues_output() if i.name == "missing_id"]
    assert [(i.feature, i.value) for i in missing] == [("id", None), ("key", None)]
    duplicates = [i for i in pipeline.get_issues_output() if i.name == "duplicate_record"]
    assert len(duplicates) == 3 and {tuple(sorted(i.value)) for i in duplicates} == {(3.0, 4.0)}
    (segment,) = pipeline.get_segments()
    assert segment.number_of_samples == 6


def test_integrity_checks_without_anything_to_check(make_dataset, integrity_frame):
    dataset = make_dataset(integrity_frame.drop(columns=["id", "key"]))
    pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("low", "y")], duplicate_features_subset=[])
    pipeline.run()
    # a pair naming the target is skipped (a name of no column is refused); no identifiers, no subset
    assert counts(pipeline) == {"order_violation": (0, 0), "missing_id": (0, 0), "duplicate_record": (0, 0)}
    assert len(pipeline.get_segments()) == 1  # the ordering step had pairs to look at
    bare = IdentifySoloDatasetIssuesPipeline(dataset, duplicate_features_subset=[])
    bare.run()
    assert bare.get_segments() == [] and bare.get_issues_output() == []


@pytest.mark.parametrize("ordering, error, detail", [
    (("low",), ValueError, r"got \('low',\), which has not enough values \(1 of 2\)"),
    ("lh", TypeError, "got 'lh'"),
    ({"low": "high"}, TypeError, r"got \{'low': 'high'\}"),
])
def test_an_ordering_that_is_no_pair_is_refused(make_dataset, integrity_frame, ordering, error, detail):
    dataset = make_dataset(integrity_frame, ids=["id", "key"])
    pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("low", "high"), ordering])
    with pytest.raises(error, match=r"^Each entry of orderings must be a pair \(lesser feature, greater feature\), "
                                    r"further elements ignored; " + detail):
        pipeline.run()
    assert pipeline.get_issues_output() == [] and pipeline.get_aggregate_issues() == []


@pytest.mark.parametrize("longer", [("low", "high", "note"), ["low", "high", "a", "b"], iter(("low", "high", "x"))],
                         ids=["tuple", "list", "iterator"])
def test_an_ordering_longer_than_two_keeps_its_first_two_elements(make_dataset, integrity_frame, longer):
    dataset = make_dataset(integrity_frame, ids=["id", "key"])
    pair = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("low", "high")], duplicate_features_subset=[])
    noted = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[longer], duplicate_features_subset=[])
    pair.run()
    noted.run()
    assert counts(noted)["order_violation"] == counts(pair)["order_violation"]
    assert counts(pair)["order_violation"][1] > 0


@pytest.mark.parametrize("filter_ids, primary_ids, checked", [
    (None, None, ["id", "key"]),
    (["key", "id", "low"], None, ["id", "key"]),  # the dataset's order; names of no identifier dropped
    (["key", "id"], ["id"], ["key"]),  # a primary identifier is not checked
    (None, ["id"], ["id", "key"]),
])
def test_the_identifiers_checked(make_dataset, integrity_frame, filter_ids, primary_ids, checked):
    dataset = make_dataset(integrity_frame, ids=["id", "key"])
    assert TestMissingIDIssues(dataset, filter_ids=filter_ids, primary_ids=primary_ids).filter_ids == checked


def test_a_failing_check_leaves_what_was_reported(make_dataset, integrity_frame):
    dataset = make_dataset(integrity_frame, ids=["id"])
    step = TestDataDuplicationIssues(dataset, duplicate_features_subset=["low"], id_features=["low"])
    pipeline = Pipeline(steps=[step])
    with pytest.raises(ValueError, match="is not a valid id feature"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and [a.name for a in pipeline.get_aggregate_issues()] == ["duplicate_record"]
