"""The bridge to Great Expectations: validators per dataset, suites written as
lists of maps, checkpoint results as records, expectations from profiles, and
the library's absence."""
import gc
import importlib.util
import math
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core import expectations as ex
from zorq_quorvel.core.datasets.dataprofile import FeatureDataProfile, FeatureType

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from ge_fakes import Outcome, RunResult, Validation, counted  # noqa: E402

HAS_GE = importlib.util.find_spec("great_expectations") is not None
needs_ge = pytest.mark.skipif(not HAS_GE, reason="runs in the environment with Great Expectations")
NAN = float("nan")


@pytest.mark.parametrize("kwargs, expected", [
    ({"column": "a", "min_value": 1, "max_value": 5, "mostly": 0.9}, (1, 5)),
    ({}, (NAN, NAN)),
    ({"min_value": 1, "min_other": 2, "strict_min": 9}, (2, NAN)),
    ({"max_value": 3}, (NAN, 3)),
])
def test_thresholds_of_expectation_arguments(kwargs, expected):
    got = ex.get_min_max_threshold(kwargs)
    assert [x if not (isinstance(x, float) and math.isnan(x)) else "nan" for x in got] == \
        [x if not (isinstance(x, float) and math.isnan(x)) else "nan" for x in expected]


def profile(kind, **fields):
    return FeatureDataProfile(feature="age", type=kind, **fields)


def test_expectations_from_a_continuous_profile():
    first, second = ex.expectations_from_data_profile(profile(FeatureType.Continuous, minimum=0.0, maximum=10.0))
    arguments = first["expect_column_values_to_be_between"]
    assert list(arguments) == ["column", "min_value", "max_value", "mostly", "row_condition", "result_format"]
    assert (arguments["min_value"], arguments["max_value"], arguments["mostly"], arguments["row_condition"]) == (
        0.0, 10.0, pytest.approx(0.9), None)
    assert second == {"expect_column_values_to_not_be_null": {"column": "age", "mostly": pytest.approx(0.9)}}
    _, with_missing = ex.expectations_from_data_profile(
        profile(FeatureType.Continuous, missing_values_percentage=0.05), margin=0.3)
    assert with_missing["expect_column_values_to_not_be_null"]["mostly"] == pytest.approx(0.95)


@pytest.mark.parametrize("distinct, margin, bounds", [(10, 0.1, (9.0, 11.0)), (3, 2.0, (0, 9.0)), (3, 0.5, (1.5, 4.5))])
def test_expectations_from_a_categorical_profile(distinct, margin, bounds):
    (first, _) = ex.expectations_from_data_profile(profile(FeatureType.Categorical, distinct_values=distinct), margin)
    arguments = first["expect_column_unique_value_count_to_be_between"]
    assert (arguments["min_value"], arguments["max_value"]) == pytest.approx(bounds)
    assert "mostly" not in arguments


@pytest.mark.parametrize("condition, pandas_form", [
    ('"city" = "b"', '`city` == "b"'),
    ('"city" = "it\'s"', '`city` == "it\\u0027s"'),
    ('"city" = "a"b"', '`city` == "a\\"b"'),
    ('"n" = 3', "`n` == 3"),
    ('"n" = 2.5', "`n` == 2.5"),
    ('"flag" = True', "`flag` == True"),
    ('"n" = nan', "`n` != `n`"),
])
def test_a_grouped_profile_condition_becomes_a_pandas_condition(condition, pandas_form):
    first, _ = ex.expectations_from_data_profile(profile(FeatureType.Continuous, condition=condition))
    arguments = first["expect_column_values_to_be_between"]
    assert arguments["row_condition"] == pandas_form and arguments["condition_parser"] == "pandas"
    assert list(arguments)[-3:] == ["row_condition", "condition_parser", "result_format"]


@pytest.mark.parametrize("value, rows", [("b", [1]), ("it's", [2]), ('a"b', [3])])
def test_the_pandas_condition_selects_the_groups_rows(value, rows):
    data = pd.DataFrame({"city": ["a", "b", "it's", 'a"b'], "n": [1.0, 2.0, np.nan, 3.0]})
    first, _ = ex.expectations_from_data_profile(profile(FeatureType.Categorical, condition=f'"city" = "{value}"'))
    condition = first["expect_column_unique_value_count_to_be_between"]["row_condition"]
    assert list(data.query(condition).index) == rows and "'" not in condition
    missing, _ = ex.expectations_from_data_profile(profile(FeatureType.Categorical, condition='"n" = nan'))
    assert list(data.query(missing["expect_column_unique_value_count_to_be_between"]["row_condition"]).index) == [2]


@pytest.mark.parametrize("condition", ["city == 'b'", '"city" = __import__("os")', '"a`b" = 1', '"city" = ', "x",
                                       '"a\tb" = 1', '"a#b" = 1'])
def test_other_row_conditions_are_refused(condition):
    with pytest.raises(ValueError, match="row condition"):
        ex.expectations_from_data_profile(profile(FeatureType.Categorical, condition=condition))


def test_an_entry_that_is_not_a_map_refuses_the_suite():
    validator = RecordingValidator()
    with pytest.raises(AttributeError, match="must be a map"):
        ex.add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": "a"}, "expect_x"])
    assert validator.calls == []


def test_checkpoint_results_become_records():
    run = RunResult(
        Validation(counted("expect_column_values_to_be_between", 100, 3, column="age", min_value=0, max_value=120),
                   Outcome("expect_compound_columns_to_be_unique", success=True, column_list=["a", "b"]),
                   Outcome("expect_table_row_count_to_be_between", success=True, result={"observed_value": 5})),
        Validation(counted("expect_column_values_to_not_be_null", 1, 1, column="ignored")))
    records = ex.get_expectation_results(run)
    assert [tuple(r)[:5] for r in records] == [
        (False, "expect_column_values_to_be_between", "age", 100, 3),
        (True, "expect_compound_columns_to_be_unique", "a, b", None, None),
        (True, "expect_table_row_count_to_be_between", None, None, None)]
    assert records[0].threshold == (0, 120) and ex.ExpectationResult.__doc__ == "Normalised expectation result"
    assert ex.get_expectation_results(RunResult()) == []


class RecordingValidator:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda **kwargs: self.calls.append((name, kwargs))


def test_a_suite_calls_the_expectations_it_names():
    validator = RecordingValidator()
    ex.add_json_suite_to_validator(validator, [
        {"expect_column_values_to_not_be_null": "age"},
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120},
         "expect_column_values_to_be_in_set": {"value_set": [1, 2]}}])
    assert validator.calls == [
        ("expect_column_values_to_not_be_null", {"column": "age"}),
        ("expect_column_values_to_be_between", {"column": "age", "min_value": 0, "max_value": 120}),
        ("expect_column_values_to_be_in_set", {"value_set": [1, 2]})]


@pytest.mark.parametrize("name", ["save_expectation_suite", "data_context", "__class__", "expect_to_run_anything", 3])
def test_a_suite_naming_anything_but_an_expectation_is_refused_whole(name):
    validator = RecordingValidator()
    suite = [{"expect_column_values_to_not_be_null": "age"}, {name: {"filepath": "/tmp/elsewhere"}}]
    with pytest.raises(ValueError, match="not a known expectation"):
        ex.add_json_suite_to_validator(validator, suite)
    assert validator.calls == []


def test_without_the_library_validators_are_refused():
    script = textwrap.dedent("""
        import sys
        sys.modules["great_expectations"] = None  # the import fails as for a missing library
        from zorq_quorvel.core import expectations as ex
        assert ex.gx is ex.NO_GE_MODULE and not hasattr(ex, "Validator")
        for call in (lambda: ex.get_validator(object()), lambda: ex.get_context(object())):
            try:
                call()
            except ImportError as error:
                assert str(error) == "Great Expectations module must be installed to use this functionality"
            else:
                raise AssertionError("no ImportError")
        import zorq_quorvel.core.pipelines as pipelines
        print(pipelines.GEPipeline.__name__)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "GEPipeline"


# ---------------------------------------------------------------- with the library

@pytest.fixture
def people():
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    frame = pd.DataFrame({"age": [20.0, 35.0, np.nan, 150.0] * 25, "city": list("abca") * 25, "y": [0, 1] * 50})
    return lambda: SimpleDatasetBuilder.dataset(features=frame, label="y", cat_col=["city"], cont_col=["age"])


@needs_ge
def test_one_validator_per_dataset_while_it_is_held(people):
    dataset, twin = people(), people()
    validator = ex.get_validator(dataset)
    assert ex.get_validator(dataset, context=object()) is validator  # the cache answers first
    assert ex.get_context(dataset) is validator.data_context and validator.interactive_evaluation is False
    assert ex.get_validator(twin) is not validator
    ex.add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": "age"}])
    del validator
    gc.collect()
    # the dropped validator took its expectations along
    assert ex.get_validator(dataset).get_expectation_suite().expectations == []


@needs_ge
def test_only_pandas_datasets_get_a_validator():
    with pytest.raises(TypeError, match="We can only operate on ZORQ Pandas datasets"):
        ex.get_validator(object())


@needs_ge
def test_a_callers_context_gets_the_dataset_registered_once(people):
    first, second = people(), people()
    context = ex.get_context(first)
    request = ex._get_batch_request(second, context)
    assert set(context.datasources) == {ex.DATASET_NAME}
    datasource = context.datasources[ex.DATASET_NAME]
    assert set(datasource.get_asset_names()) == {ex.DATASET_NAME} and request.datasource_name == ex.DATASET_NAME
    assert datasource.get_asset(ex.DATASET_NAME).dataframe.equals(second.to_dataframe())


@needs_ge
def test_suites_are_recorded_on_the_validator_and_checked(people):
    dataset = people()
    validator = ex.get_validator(dataset)
    ex.add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": "age"},
                                               {"expect_column_values_to_be_between": {"column": "age", "min_value": 0,
                                                                                       "max_value": 120}}])
    suite = validator.get_expectation_suite()
    assert [e.expectation_type for e in suite.expectations] == ["expect_column_values_to_not_be_null",
                                                                "expect_column_values_to_be_between"]


@pytest.mark.parametrize("value", ["n\u00e9", "\U0001f600 x", "back\\slash", "it's \"both\""])
def test_a_text_outside_ascii_or_with_escapes_selects_its_group(value):
    # JSON wrote characters beyond the basic plane as surrogate pairs, which
    # the evaluator reads as another text
    data = pd.DataFrame({"city": [value, "other"], "n": [1.0, 2.0]})
    first, _ = ex.expectations_from_data_profile(profile(FeatureType.Categorical, condition=f'"city" = "{value}"'))
    condition = first["expect_column_unique_value_count_to_be_between"]["row_condition"]
    assert list(data.query(condition).index) == [0] and "'" not in condition
