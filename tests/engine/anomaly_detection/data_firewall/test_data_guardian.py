"""The threshold guardian: thresholds read out of recommendation texts and
enforced on the columns of a data frame, all violations in one error."""
import inspect

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.data_firewall.data_guardian import (
    BaseDataGuardian,
    DataValidationError,
    ThresholdGuardian,
)


def parse(text):
    return ThresholdGuardian(pd.DataFrame())._parse_thresholds(text)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Keep values below 10", {"min": 10.0}),
        ("Values above 100", {"max": 100.0}),
        ("Values below 0 or above 100", {"min": 0.0, "max": 100.0}),
        ("Values between 1.5 and 7.25", {"min": 1.5, "max": 7.25}),
        ("No digits here", {}),
        ("", {}),
        # the firewall's own outlier texts: signs, exponents, digits in the name
        ("For feature 'x2': Minimum threshold for outliers: -3.5, Maximum threshold for outliers: 9.25.",
         {"min": -3.5, "max": 9.25}),
        ("For feature 'a': Minimum threshold for outliers: -5, Maximum threshold for outliers: 12.",
         {"min": -5.0, "max": 12.0}),
        ("For feature 'tiny': Minimum threshold for outliers: 1e-05, Maximum threshold for outliers: 2.5e+16.",
         {"min": 1e-05, "max": 2.5e16}),
        ("For feature 'below 3 above 4': Minimum threshold for outliers: 7, Maximum threshold for outliers: 8.",
         {"min": 7.0, "max": 8.0}),
        ("For feature 'x': No outliers detected.", {}),
        # a name glued to digits outside quotes is no number either
        ("Keep x2 below 10", {"min": 10.0}),
    ],
)
def test_thresholds_read_from_text(text, expected):
    assert parse(text) == expected


def frame():
    return pd.DataFrame({"a": [1.0, 5.0, np.nan, 10.0], "b": [-2, 0, 3, 4], "c": ["p", "q", "r", "s"]})


def test_values_on_the_bounds_and_missing_values_pass():
    data = frame()
    before = data.copy()
    ThresholdGuardian(data).apply_recommendations(
        {"a": "Values between 1 and 10", "b": "For feature 'b': Minimum threshold for outliers: -2, "
                                              "Maximum threshold for outliers: 4."}
    )
    pd.testing.assert_frame_equal(data, before)


def test_every_violation_is_listed_in_recommendation_order():
    guardian = ThresholdGuardian(frame())
    with pytest.raises(DataValidationError) as raised:
        guardian.apply_recommendations(
            {"b": "Values between 0 and 3", "a": "Keep values below 2", "missing": "Values below 100"}
        )
    assert str(raised.value) == (
        "Data validation failed:\n"
        "Feature 'b' has values below the minimum threshold of 0.0.\n"
        "Feature 'b' has values above the maximum threshold of 3.0.\n"
        "Feature 'a' has values below the minimum threshold of 2.0."
    )


def test_guardian_enforces_the_outlier_text_of_a_digit_named_feature():
    data = pd.DataFrame({"x2": [-3.5, 0.0, 9.25, 1e-05]})
    text = "For feature 'x2': Minimum threshold for outliers: -3.5, Maximum threshold for outliers: 9.25."
    ThresholdGuardian(data).apply_recommendations({"x2": text})
    data.loc[4] = -4.0
    with pytest.raises(DataValidationError, match=r"below the minimum threshold of -3\.5\.$"):
        ThresholdGuardian(data).apply_recommendations({"x2": text})


@pytest.mark.parametrize(
    "recommendations, error",
    [
        ({"a": 5}, TypeError),  # a text is expected
        ({"c": "Values below 3"}, TypeError),  # text cannot be ordered against a number
        (["a"], AttributeError),  # not a mapping
    ],
)
def test_bad_input_reaches_the_caller(recommendations, error):
    with pytest.raises(error):
        ThresholdGuardian(frame()).apply_recommendations(recommendations)


def test_empty_and_unknown_features_pass():
    ThresholdGuardian(frame()).apply_recommendations({})
    ThresholdGuardian(frame()).apply_recommendations({"nope": "Values below 100"})


def test_base_guardian_is_abstract():
    assert inspect.isabstract(BaseDataGuardian)
    with pytest.raises(TypeError):
        BaseDataGuardian(frame())
    assert issubclass(ThresholdGuardian, BaseDataGuardian)
    assert issubclass(DataValidationError, Exception)
    assert ThresholdGuardian(frame()).data is not None
