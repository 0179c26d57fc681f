"""The data firewall: construction, the configured run end to end over real
tests and interpreters, the recommendation steps and the guardian."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection import data_firewall as package
from zorq_quorvel.engine.anomaly_detection.data_firewall import DataFirewall
from zorq_quorvel.engine.anomaly_detection.data_firewall.data_guardian import (
    BaseDataGuardian,
    DataValidationError,
    ThresholdGuardian,
)
from zorq_quorvel.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    NumericRangeInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)

FULL = """
tests:
  - name: ZScoreTest
    parameters: {threshold: 2.0}
  - name: IQRTest
  - name: CorrelationTest
  - name: DominantTypeTest
  - name: DateRangeTest
    parameters: {date_range_threshold_years: 1}
interpreters:
  - name: UnivariateThresholdInterpreter
    tests: [ZScoreTest, IQRTest]
  - name: CorrelationInterpreter
    test: CorrelationTest
  - name: TypeDominanceInterpreter
    test: DominantTypeTest
  - name: DateRangeInterpreter
    test: DateRangeTest
recommendations:
  analyze_numerical_outlier_recommendations:
    interpreters: [UnivariateThresholdInterpreter]
  analyze_correlation_results:
    interpreters: [CorrelationInterpreter]
  analyze_type_recommendations:
    interpreters: [TypeDominanceInterpreter]
  analyze_date_results:
    interpreters: [DateRangeInterpreter]
  analyze_overall_recommendations:
    interpreters: [UnivariateThresholdInterpreter, CorrelationInterpreter, TypeDominanceInterpreter, DateRangeInterpreter]
"""


def firewall(frame=None):
    return DataFirewall(pd.DataFrame({"a": [1.0, 2.0]}) if frame is None else frame)


def with_results(interpreter, results):
    interpreter.results = results
    return interpreter


def univariate(results, frame=None):
    return with_results(UnivariateThresholdInterpreter(pd.DataFrame({"a": [1]}) if frame is None else frame), results)


# ---------------------------------------------------------------- construction


def test_package_exports_the_firewall_only():
    assert package.__all__ == ["DataFirewall"]


def test_feature_lists():
    frame = pd.DataFrame(
        {
            "category_red": [1, 0],
            "Category_red": [0, 1],
            "city": ["x", "y"],
            "kind": pd.Categorical(["p", "q"]),
            "category_text": ["u", "v"],
            "amount": [1.5, 2.5],
        }
    )
    wall = DataFirewall(frame, target_variable="amount")
    assert wall.numerical_features == ["Category_red", "amount"]
    assert wall.categorical_features == ["category_red", "kind", "category_text"]
    assert wall.input_features == list(frame.columns)
    assert wall.data is frame and wall.config_path is None and wall.config_parser is None


def test_integer_column_labels():
    frame = pd.DataFrame(np.arange(6.0).reshape(3, 2))
    frame[2] = pd.Categorical(["a", "b", "a"])
    wall = DataFirewall(frame, input_features=[])
    assert wall.numerical_features == [0, 1]
    assert wall.categorical_features == [2]
    assert wall.input_features == [0, 1, 2]
    assert DataFirewall(frame, input_features=["zz"]).input_features == ["zz"]


def test_run_without_config_path():
    with pytest.raises(ValueError, match="^No config path supplied to interpreter.$"):
        firewall().run_all_from_config()


# ---------------------------------------------------------------- the run


def test_full_run(write_config, sample_frame):
    wall = DataFirewall(sample_frame, config_path=write_config(FULL))
    summary = wall.run_all_from_config()
    assert list(summary) == [
        "ZScoreTest", "IQRTest", "CorrelationTest", "DominantTypeTest", "DateRangeTest",
        "analyze_numerical_outlier_recommendations", "analyze_correlation_results",
        "analyze_type_recommendations", "analyze_date_results", "analyze_overall_recommendations",
    ]
    for name in ["ZScoreTest", "IQRTest", "CorrelationTest"]:
        assert list(summary[name]) == ["results", "interpretations", "summary"]
        assert isinstance(summary[name]["interpretations"], list)
    assert summary["ZScoreTest"]["results"]["a"]["outlier_values"] == [120.0, 95.0]
    outliers = summary["analyze_numerical_outlier_recommendations"]
    assert list(outliers) == ["a", "b", "k"]
    assert outliers["k"] == "For feature 'k': No outliers detected."
    # the interpreter serving both tests holds the last one's results: IQR bounds
    iqr = summary["IQRTest"]["results"]["a"]
    assert outliers["a"] == (
        f"For feature 'a': Minimum threshold for outliers: {iqr['lower_bound']}, "
        f"Maximum threshold for outliers: {iqr['upper_bound']}."
    )
    assert summary["analyze_correlation_results"][0].startswith(
        "Warning: High correlation detected between 'a' and 'b' (Correlation: 1.000)."
    )
    assert summary["analyze_type_recommendations"]["t"] == (
        "Feature 't' has a dominant type 'str' appearing in 75.00% of the data. Consider adding a type "
        "conformity test to ensure all values in 't' match the 'str' type."
    )
    assert summary["analyze_date_results"] == [
        "Warning: 1 outliers detected in 'd'. Dates should be between 2019-02-18 and 2021-02-17."
    ]
    overall = summary["analyze_overall_recommendations"]
    assert overall[:3] == list(outliers.values())
    assert overall[-1] == summary["analyze_date_results"][0]


def test_guardian_enforces_the_runs_outlier_texts(write_config, sample_frame):
    wall = DataFirewall(sample_frame, config_path=write_config(FULL))
    texts = wall.run_all_from_config()["analyze_numerical_outlier_recommendations"]
    clean = sample_frame.drop(index=[3, 7])
    guardian = DataFirewall(clean).create_data_guardian(ThresholdGuardian, texts)
    assert isinstance(guardian, BaseDataGuardian) and guardian.data is clean
    with pytest.raises(DataValidationError) as raised:
        wall.create_data_guardian(ThresholdGuardian, texts)
    assert str(raised.value).splitlines()[1:] == [
        f"Feature 'a' has values above the maximum threshold of {float(texts['a'].split(': ')[-1].rstrip('.'))}.",
        f"Feature 'b' has values above the maximum threshold of {float(texts['b'].split(': ')[-1].rstrip('.'))}.",
    ]


def test_negative_and_exponent_thresholds_round_trip():
    frame = pd.DataFrame({"x2": [-7.0, -5.0, 0.0, 1e-05, 3e-05]})
    wall = firewall(frame)
    texts = wall.analyze_numerical_outlier_recommendations(
        {"x2": {"outlier_values": [-5, 1e-05], "outlier_count": 2}}
    )
    assert texts["x2"] == "For feature 'x2': Minimum threshold for outliers: -5, Maximum threshold for outliers: 1e-05."
    with pytest.raises(DataValidationError) as raised:
        wall.create_data_guardian(ThresholdGuardian, texts)
    assert str(raised.value) == (
        "Data validation failed:\n"
        "Feature 'x2' has values below the minimum threshold of -5.0.\n"
        "Feature 'x2' has values above the maximum threshold of 1e-05."
    )


@pytest.mark.parametrize(
    "document, message",
    [
        (
            "tests:\n  - name: IQRTest\ninterpreters:\n  - name: CorrelationInterpreter\n",
            "No interpreter found for test 'IQRTest' or interpreter 'None' is missing in configuration.",
        ),
        (
            "tests:\n  - name: IQRTest\ninterpreters:\n  - name: UnivariateThresholdInterpreter\n    test: IQRTest\n"
            "recommendations:\n  analyze_date_results:\n    interpreters: [UnivariateThresholdInterpreter, Nope]\n",
            "Interpreters {'Nope'} not found. Please check your configuration.",
        ),
    ],
)
def test_configuration_mismatches(write_config, sample_frame, document, message):
    with pytest.raises(ValueError) as raised:
        DataFirewall(sample_frame, config_path=write_config(document)).run_all_from_config()
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "recommendations, error",
    [
        ("  analyze_date_results:\n    interpreters: []\n", IndexError),
        ("  analyze_date_results:\n", AttributeError),
        ("  analyze_overall_recommendations:\n    interpreters:\n", TypeError),
    ],
)
def test_recommendation_entry_errors(write_config, sample_frame, recommendations, error):
    document = "interpreters:\n  - name: DateRangeInterpreter\nrecommendations:\n" + recommendations
    with pytest.raises(error):
        DataFirewall(sample_frame, config_path=write_config(document)).run_all_from_config()


def test_tests_without_recommendations_and_interpreter_results(write_config, sample_frame):
    document = """
    tests:
      - name: DateRangeTest
      - name: TypeCheckTest
    interpreters:
      - name: DateRangeInterpreter
        test: DateRangeTest
      - name: NumericRangeInterpreter
        test: TypeCheckTest
    """
    summary = DataFirewall(sample_frame, config_path=write_config(document)).run_all_from_config()
    assert list(summary) == ["DateRangeTest", "TypeCheckTest"]
    assert summary["DateRangeTest"]["summary"] is not None
    assert "d" in summary["DateRangeTest"]["results"]


def test_relevant_results():
    summary = {"DateRangeTest": 1, "ZScoreTest": 2, "IQRTest": 3}
    wall = firewall()
    assert wall._get_relevant_results(summary, ["DateRange", "Test"]) == summary
    assert list(wall._get_relevant_results(summary, ["Score", "IQR"])) == ["ZScoreTest", "IQRTest"]
    assert wall._get_relevant_results(summary, []) == {}


# ---------------------------------------------------------------- numerical recommendations


@pytest.mark.parametrize("order", [(0, 1), (1, 0)])
def test_consolidation_concatenates_outlier_values_and_sums_counts(order):
    first = univariate({"x": {"outlier_values": [95, 120, 101], "outlier_count": 3}})
    second = univariate({"x": {"outlier_values": [7], "outlier_count": 1}})
    pair = [first, second]
    ordered = [pair[order[0]], pair[order[1]]]
    wall = firewall(pd.DataFrame({"x": [1, 2]}))
    consolidated = wall.consolidate_numerical_interpretations(ordered)
    assert consolidated["x"]["outlier_count"] == 4
    assert sorted(consolidated["x"]["outlier_values"]) == [7, 95, 101, 120]
    assert wall.analyze_numerical_outlier_recommendations(ordered) == {
        "x": "For feature 'x': Minimum threshold for outliers: 7, Maximum threshold for outliers: 120."
    }
    assert first.results["x"] == {"outlier_values": [95, 120, 101], "outlier_count": 3}


def test_outlier_text_states_the_tests_bounds_when_given():
    wall = firewall(pd.DataFrame({"x": [1.0]}))
    summary = {"x": {"outlier_values": [150.0], "outlier_count": 1, "lower_bound": 10.5, "upper_bound": np.float64(90.0)}}
    assert wall.analyze_numerical_outlier_recommendations(summary)["x"] == (
        "For feature 'x': Minimum threshold for outliers: 10.5, Maximum threshold for outliers: 90.0."
    )
    summary["x"]["lower_bound"] = None
    assert wall.analyze_numerical_outlier_recommendations(summary)["x"].endswith(": 150.0, Maximum threshold for outliers: 150.0.")


def test_consolidation_keeps_numerical_features_only():
    frame = pd.DataFrame({"x": [1.0], "category_a": [1], "s": ["t"], "d": [pd.Timestamp("2020-01-01")]})
    wall = firewall(frame)
    results = {name: {"outlier_values": [1.0], "outlier_count": 1} for name in ["category_a", "s", "x"]}
    dated = with_results(DateRangeInterpreter(), {"d": {"outlier_values": [], "outlier_count": 0}})
    others = [with_results(CorrelationInterpreter(), results), with_results(NumericRangeInterpreter(), results)]
    assert list(wall.consolidate_numerical_interpretations([dated, univariate(results)] + others)) == ["x"]
    assert wall.consolidate_numerical_interpretations(others) == {}
    assert wall.analyze_numerical_outlier_recommendations([]) == {}
    # a dictionary is used as it is, whatever the features
    assert list(wall.analyze_numerical_outlier_recommendations(results)) == ["category_a", "s", "x"]


@pytest.mark.parametrize(
    "values, expected",
    [
        ([95, 120], "Minimum threshold for outliers: 95, Maximum threshold for outliers: 120."),
        ([95.0], "Minimum threshold for outliers: 95.0, Maximum threshold for outliers: 95.0."),
        ([0.00001, 2.5e16], "Minimum threshold for outliers: 1e-05, Maximum threshold for outliers: 2.5e+16."),
        ([], "No outliers detected."),
    ],
)
def test_outlier_text_forms(values, expected):
    text = firewall().analyze_numerical_outlier_recommendations(univariate({"a": {"outlier_values": values, "outlier_count": 9}}))
    assert text == {"a": "For feature 'a': " + expected}


def test_numeric_range_texts():
    interpreter = NumericRangeInterpreter()
    interpreter.results = {"a": {"test": "x"}, "b": {"all_positive": True}, "c": 5}
    texts = firewall().analyze_numeric_range_recommendations(interpreter)
    assert texts == [
        "No 'all_positive' attribute or explicit min/max range found for column 'a'. Assuming default range of "
        "(-10, 10). Consider validating or setting specific range bounds.",
        "All values in column 'b' are positive. Consider using a cutoff threshold of >0.",
    ]
    assert firewall().analyze_numeric_range_recommendations([]) == []


# ---------------------------------------------------------------- correlation, type and date recommendations


def test_correlation_texts():
    results = {
        "correlations": [
            {"columns": ["a", "b"], "correlation_value": -0.93456, "warning": True},
            {"columns": ["a", "c"], "correlation_value": 0.99, "warning": False},
            {"columns": ["b", "c"], "correlation_value": 0.99},
        ]
    }
    wall = firewall()
    assert wall.analyze_correlation_results(results) == [
        "Warning: High correlation detected between 'a' and 'b' (Correlation: -0.935). Consider removing one of "
        "these features (a or b) from the input features to avoid redundancy."
    ]
    later = with_results(CorrelationInterpreter(), {"correlations": []})
    assert wall.analyze_correlation_results([with_results(CorrelationInterpreter(), results), later]) == []
    assert wall.analyze_correlation_results({}) == []
    with pytest.raises(AttributeError, match="The provided interpreter 'TypeDominanceInterpreter' does not have a 'results' attribute."):
        wall.analyze_correlation_results(TypeDominanceInterpreter(pd.DataFrame()))
    with pytest.raises(KeyError):
        wall.analyze_correlation_results({"correlations": [{"columns": ["a", "b"], "warning": False}]})


@pytest.mark.parametrize(
    "result, expected",
    [
        ({"is_mixed_type": True, "dominant_type": "str", "dominant_type_percentage": 70.5},
         "Feature 'c' has a dominant type 'str' appearing in 70.50% of the data. Consider adding a type conformity "
         "test to ensure all values in 'c' match the 'str' type."),
        ({"is_mixed_type": True, "unique_types": ["int", "str"], "dominant_type_percentage": 70},
         "Feature 'c' has mixed types: ['int', 'str']. The data types are fairly balanced, consider treating 'c' "
         "as a categorical variable."),
        ({"is_mixed_type": True},
         "Feature 'c' has mixed types: []. The data types are fairly balanced, consider treating 'c' as a "
         "categorical variable."),
        ({"is_mixed_type": False}, "Feature 'c' has consistent type 'None'. No type-related issues detected."),
        # results without the flag: the dominant type's share decides
        ({"dominant_type": "int", "dominant_type_percentage": 50.0},
         "Feature 'c' has mixed types: []. The data types are fairly balanced, consider treating 'c' as a "
         "categorical variable."),
        ({"dominant_type": "int", "dominant_type_percentage": 100.0},
         "Feature 'c' has consistent type 'int'. No type-related issues detected."),
    ],
)
def test_type_texts(result, expected):
    assert firewall().analyze_type_recommendations({"c": result}) == {"c": expected}


def test_type_texts_of_a_dominant_type_test_run():
    frame = pd.DataFrame({"half": [1, "a"] * 10, "ints": list(range(20))})
    from zorq_quorvel.engine.anomaly_detection.detectors import DominantTypeTest

    texts = firewall(frame).analyze_type_recommendations(DominantTypeTest().run_test(frame))
    assert texts["half"].startswith("Feature 'half' has mixed types")
    assert texts["ints"] == "Feature 'ints' has consistent type 'int'. No type-related issues detected."


def test_date_texts():
    low, high = pd.Timestamp("0999-01-02 10:00"), pd.Timestamp("2021-12-31 23:59")
    first = with_results(DateRangeInterpreter(), {"d": {"outlier_count": 1, "lower_bound": low, "upper_bound": high}})
    later = with_results(DateRangeInterpreter(), {"d": {"outlier_count": 0}, "e": {}})
    wall = firewall()
    assert wall.analyze_date_results(first) == [
        "Warning: 1 outliers detected in 'd'. Dates should be between 0999-01-02 and 2021-12-31."
    ]
    assert wall.analyze_date_results([first, later]) == []
    with pytest.raises(KeyError):
        wall.analyze_date_results({"d": {"outlier_count": 2}})


def test_overall_order_and_first_of_each_kind():
    wall = firewall(pd.DataFrame({"x": [1.0]}))
    outliers = univariate({"x": {"outlier_values": [5.0], "outlier_count": 1}})
    flagged = {"columns": ["x", "y"], "correlation_value": 0.95, "warning": True}
    first = with_results(CorrelationInterpreter(), {"correlations": [flagged]})
    second = with_results(CorrelationInterpreter(), {"correlations": [dict(flagged, columns=["p", "q"])]})
    types = with_results(TypeDominanceInterpreter(pd.DataFrame()), {"x": {"dominant_type": "float"}})
    texts = wall.analyze_overall_recommendations([outliers, first, second, types])
    assert len(texts) == 3
    assert texts[0].startswith("For feature 'x'") and "'x' and 'y'" in texts[1] and texts[2].startswith("Feature 'x'")
    assert wall.analyze_overall_recommendations([]) == []
