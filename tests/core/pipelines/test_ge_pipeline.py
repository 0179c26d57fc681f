"""The Great Expectations pipeline: its sources, and the segment, aggregates
and issues it reports."""
import ctypes
import importlib.util
import math
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.pipelines.ge_pipeline import GEPipeline, GEStep
from zorq_quorvel.core.pipelines.pipeline import PipelineState

sys.path.insert(0, str(pathlib.Path(__file__).parents[1]))
from ge_fakes import Outcome, RunResult, Validation, counted  # noqa: E402

needs_ge = pytest.mark.skipif(importlib.util.find_spec("great_expectations") is None,
                              reason="runs in the environment with Great Expectations")


@pytest.fixture
def dataset():
    frame = pd.DataFrame({"age": [20.0, 35.0, np.nan, 150.0] * 25, "city": list("abca") * 25, "y": [0, 1] * 50})
    return SimpleDatasetBuilder.dataset(features=frame, label="y", cat_col=["city"], cont_col=["age"])


@pytest.mark.parametrize("sources", [{}, {"context": object()}, {"suite_name": "s"}, {"json_suite": []},
                                     {"validator": None, "results": None}])
def test_a_scan_needs_a_usable_source(dataset, sources):
    with pytest.raises(ctypes.ArgumentError, match="Scan requires either a validator, context and suite name"):
        GEPipeline(dataset=dataset, **sources)


def test_checkpoint_results_are_reported(dataset):
    run = RunResult(Validation(
        counted("expect_column_values_to_be_between", 100, 3, column="age", min_value=0, max_value=120),
        Outcome("expect_table_row_count_to_be_between", success=True),
        counted("expect_column_values_to_be_between", 40, 2, column="age", min_value=5, max_value=6),
        counted("expect_compound_columns_to_be_unique", 10, 1, column_list=["age", "city"])))
    pipeline = GEPipeline(dataset=dataset, results=run, validator=object())
    pipeline.run()
    assert pipeline.name.startswith("DataPipeline") and pipeline.state == PipelineState.COMPLETE
    between, table, compound = pipeline.get_aggregate_issues()
    # the repeated (name, column) keeps its first threshold and adds the later unexpected count
    assert (between.total_issues_tested, between.issues_found, between.threshold) == (97 + 3 + 2, 5, (0, 120))
    assert (table.total_issues_tested, table.issues_found, table.features) == (0, 0, {None})
    assert compound.features == {"age, city"} and compound.issues_found == 1
    issues = pipeline.get_issues_output()
    assert [(i.name, i.feature, i.segment) for i in issues[:3]] == [("expect_column_values_to_be_between", "age", "all")] * 3
    assert len(issues) == 6 and issues[3].threshold == (5, 6)
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.is_global, segment.number_of_samples) == ("all", True, 100)


def test_a_hundred_elements_with_three_unexpected(dataset):
    run = RunResult(Validation(counted("expect_column_values_to_be_in_set", 100, 3, column="city", value_set=["a"])))
    pipeline = GEPipeline(dataset=dataset, results=run)
    pipeline.run()
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.name, aggregate.total_issues_tested, aggregate.issues_found) == ("expect_column_values_to_be_in_set", 100, 3)
    assert [(i.feature, i.segment) for i in pipeline.get_issues_output()] == [("city", "all")] * 3


def test_failures_past_the_issue_limit_are_counted(dataset):
    run = RunResult(Validation(counted("expect_column_values_to_not_be_null", 10**6, 250000, column="age")))
    pipeline = GEPipeline(dataset=dataset, results=run)
    pipeline.issue_storage_limit = 7
    pipeline.run()
    (aggregate,) = pipeline.get_aggregate_issues()
    assert len(pipeline.get_issues_output()) == 7
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.segments) == (10**6, 250000, {"all"})
    assert all(math.isnan(x) for x in aggregate.threshold)


def test_an_inverted_threshold_stops_the_step(dataset):
    run = RunResult(Validation(counted("expect_column_values_to_be_between", 5, 1, column="age", min_value=9, max_value=2)))
    pipeline = GEPipeline(dataset=dataset, results=run)
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and len(pipeline.get_aggregate_issues()) == 1


def test_without_the_library_a_suite_cannot_be_run(dataset):
    if importlib.util.find_spec("great_expectations") is not None:
        pytest.skip("the library is installed here")
    pipeline = GEPipeline(dataset=dataset, json_suite=[{"expect_column_values_to_not_be_null": "age"}])
    with pytest.raises(ImportError, match="Great Expectations module must be installed"):
        pipeline.run()


# ---------------------------------------------------------------- with the library

SUITE = [{"expect_column_values_to_not_be_null": "age"},
         {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120}}]


@needs_ge
def test_a_suite_is_validated_on_the_datasets_validator(dataset):
    from zorq_quorvel.core import expectations

    pipeline = GEPipeline(dataset=dataset, json_suite=SUITE, validator=object())
    pipeline.run()
    step = pipeline.steps[0]
    assert step.validator is expectations.get_validator(dataset)
    found = {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}
    assert found == {"expect_column_values_to_not_be_null": (100, 25), "expect_column_values_to_be_between": (100, 25)}
    # the checkpoint lived for the run only
    assert pipeline.name + " checkpoint" not in step.validator.data_context.list_checkpoints()


@needs_ge
def test_a_callers_validator_is_checked_against_its_own_suite(dataset):
    from zorq_quorvel.core import expectations

    import great_expectations as gx

    context = gx.get_context(project_config=expectations.DataContextConfig(
        store_backend_defaults=expectations.InMemoryStoreBackendDefaults()))
    context.add_or_update_expectation_suite(expectation_suite_name="custom")
    request = expectations._get_batch_request(dataset, context)
    validator = context.get_validator(batch_request=request, expectation_suite_name="custom")
    validator.expect_column_values_to_be_between(column="age", min_value=0, max_value=100)
    pipeline = GEPipeline(dataset=dataset, validator=validator, context=object(), suite_name="ignored")
    pipeline.run()
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.name, aggregate.issues_found, aggregate.threshold) == ("expect_column_values_to_be_between", 25, (0, 100))
    by_context = GEPipeline(dataset=dataset, context=context, suite_name="custom")
    by_context.run()
    assert [a.issues_found for a in by_context.get_aggregate_issues()] == [25]
