"""The per-column checks over two plain data frames: categories on one side
only, ranges past the base's, identical columns and the columns one frame
lacks."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.pipelines.data_issues_pipeline import utils

NAN = float("nan")


@pytest.mark.parametrize("base, comparison, missing, unrecognized", [
    (["a", "b", "c"], ["b", "d"], ["a", "c"], ["d"]),
    (["a", "a", "a", "b"], ["b"], ["a"], []),  # a repeated category is listed once
    (["x", "y"], ["y", "x", "x"], [], []),
    ([3, 1, 2], [2, 5, 4], [1, 3], [4, 5]),
])
def test_categories_present_on_one_side_only(base, comparison, missing, unrecognized):
    base_frame, comparison_frame = pd.DataFrame({"c": base}), pd.DataFrame({"c": comparison})
    assert utils.categorical_feature_missing(base_frame, comparison_frame, "c") == missing
    assert utils.categorical_feature_unrecognized(base_dataset=base_frame, comparison_dataset=comparison_frame,
                                                  afeature="c") == unrecognized


def test_mixed_categories_that_do_not_order_fail_with_a_type_error():
    with pytest.raises(TypeError):
        utils.categorical_feature_missing(pd.DataFrame({"c": ["a", 1]}), pd.DataFrame({"c": [2]}), "c")


@pytest.mark.parametrize("base, comparison, below, above", [
    (np.arange(1, 11), np.arange(0, 13), 0, 12),
    (np.arange(1, 11), np.arange(1, 11), None, None),
    ([3.0, 4.0], [NAN, 5.0], None, 5.0),  # missing values are skipped
    ([3.0, 4.0], [NAN, NAN], None, None),  # no value at all: NaN compares with nothing
    ([3.0, 4.0], [2.0, 3.5], 2.0, None),
])
def test_ranges_past_the_base(base, comparison, below, above):
    base_frame, comparison_frame = pd.DataFrame({"v": base}), pd.DataFrame({"v": comparison})
    assert utils.continuous_feature_below_base_min(base_frame, comparison_frame, "v") == below
    assert utils.continuous_feature_above_base_max(base_frame, comparison_frame, "v") == above


@pytest.mark.parametrize("base, comparison, identical", [
    (pd.DataFrame({"v": [1, 2]}), pd.DataFrame({"v": [1, 2]}), True),
    (pd.DataFrame({"v": [1, 2]}), pd.DataFrame({"w": [1, 2]}), False),  # absent on one side
    (pd.DataFrame({"w": [1, 2]}), pd.DataFrame({"v": [1, 2]}), False),
    (pd.DataFrame({"v": [1, 2]}), pd.DataFrame({"v": [1, 2, 3]}), False),  # other row count
    (pd.DataFrame({"v": [1.0, NAN]}), pd.DataFrame({"v": [1.0, NAN]}), False),  # a missing value is unequal
    (pd.DataFrame({"v": [1, 2]}), pd.DataFrame({"v": [1, 3]}), False),
    (pd.DataFrame({"v": []}), pd.DataFrame({"v": []}), True),
])
def test_identical_values(base, comparison, identical):
    assert utils.identical_values(base, comparison, "v") is identical


def test_columns_one_frame_lacks():
    base, comparison = pd.DataFrame(columns=["z", "x", "y"]), pd.DataFrame(columns=["w", "y"])
    assert utils.missing_features(base, comparison) == ["x", "z"]
    assert utils.unknown_features(base, comparison) == ["w"]


@pytest.mark.parametrize("check", ["categorical_feature_missing", "categorical_feature_unrecognized",
                                   "continuous_feature_below_base_min", "continuous_feature_above_base_max"])
def test_a_column_missing_from_a_frame_is_the_frames_key_error(check):
    with pytest.raises(KeyError):
        getattr(utils, check)(pd.DataFrame({"v": [1]}), pd.DataFrame({"w": [1]}), "v")
