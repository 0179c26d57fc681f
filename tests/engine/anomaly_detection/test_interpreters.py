import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.detectors import DateRangeTest, DominantTypeTest, IQRTest, PositiveValueTest
from zorq_quorvel.engine.anomaly_detection.interpreters import (
    CorrelationInterpreter, DateRangeInterpreter, MultivariateFeatureAnomalyInterpreter, NumericRangeInterpreter,
    RuleInterpreter, TypeDominanceInterpreter, UnivariateThresholdInterpreter)
from zorq_quorvel.engine.anomaly_detection.interpreters.interpreters import BaseInterpreter, MissingValuesInterpreter
from zorq_quorvel.engine.entities.test_config import Category, EntityTest, FeatureType

from .conftest import make_feature, make_rule

CONFIG_KEYS = ["name", "type", "parameters", "description", "number_of_datasets_required", "number_of_models_required",
               "feature_type", "category", "version", "active"]


def frame_of(rows):
    return pd.DataFrame({"x": range(rows)})


# ------------------------------------------------------------ univariate threshold

def test_univariate_anomaly_text_summary_and_expectation():
    interpreter = UnivariateThresholdInterpreter(frame_of(200))
    assert not hasattr(interpreter, "results") and not hasattr(interpreter, "data")
    results = {"a": {"test": "IQR Test", "lower_bound": 1.0, "upper_bound": 9.0, "outlier_count": 5,
                     "outlier_indices": [1, 2], "outlier_values": [10, 11]}}
    pairs, summary = interpreter.interpret(results)
    assert interpreter.results is results
    assert pairs == [(True, "5 outliers detected in column 'a' using IQR Test. This represents 2.50% of the total "
                            "data points.")]
    assert summary == {"a": {"outlier_count": 5, "outlier_percentage": 2.5, "outlier_indices": [1, 2],
                             "outlier_values": [10, 11]}}
    config = interpreter.expectations[0]
    assert list(config) == CONFIG_KEYS
    assert config["parameters"] == {"column": "a", "min_value": 1.0, "max_value": 9.0, "mostly": 0.975,
                                    "strict_min": False, "strict_max": False}
    assert config["description"] == "Expect column 'a' values to be between 1.0 and 9.0 based on IQR Test."
    assert config["category"] is Category.GREAT_EXPECTATIONS and config["feature_type"] == ["numerical"]
    record = EntityTest.model_validate(config)
    assert record.alias == "expect_column_values_to_be_between" and record.feature_type == [FeatureType.NUMERICAL]


def test_univariate_on_real_results():
    frame = pd.DataFrame({"a": [1, 2, 3, 4, 100]})
    pairs, summary = UnivariateThresholdInterpreter(frame).interpret(IQRTest().run_test(frame))
    assert pairs == [(True, "1 outliers detected in column 'a' using IQR Test. This represents 20.00% of the total "
                            "data points.")]
    positive = UnivariateThresholdInterpreter(frame)
    assert positive.interpret(PositiveValueTest().run_test(frame), return_expectations_only=True)[0]["parameters"][
        "min_value"] == 0


@pytest.mark.parametrize("count, rows, mostly", [(0, 10, 1.0), (10, 10, 0.0), (20, 10, 0.0)])
def test_univariate_mostly(count, rows, mostly):
    interpreter = UnivariateThresholdInterpreter(frame_of(rows))
    expectations = interpreter.interpret({"a": {"outlier_count": count, "lower_bound": 0}},
                                         return_expectations_only=True)
    assert expectations[0]["parameters"]["mostly"] == mostly
    assert expectations[0]["parameters"]["max_value"] is None
    assert expectations[0]["description"].endswith("between 0 and None based on Univariate Test.")
    assert expectations is interpreter.expectations


@pytest.mark.parametrize("minimum, count, expected", [(5.0, 5, 1), (5.0, 4.99, 0)])
def test_univariate_minimum_share(minimum, count, expected):
    interpreter = UnivariateThresholdInterpreter(frame_of(100))
    pairs, summary = interpreter.interpret({"a": {"outlier_count": count, "upper_bound": 1}},
                                           min_outlier_percentage=minimum)
    assert len(interpreter.expectations) == expected and len(pairs) == 1 and "a" in summary


def test_univariate_regularity_and_skips():
    interpreter = UnivariateThresholdInterpreter(frame_of(10))
    results = {
        "equal": {"test": "P", "test_type": "regularity", "pattern_detected": True, "occurence": 0.8, "lower_bound": 0},
        "above": {"test": "P", "test_type": "regularity", "pattern_detected": True, "occurence": 0.9, "lower_bound": 0},
        "no_bounds": {"test": "P", "test_type": "regularity", "pattern_detected": np.True_, "occurence": 1.0},
        "not_a_map": [1, 2],
        "anomaly_without_count": {"test_type": "anomaly"},
        "other_kind": {"test_type": "other", "outlier_count": 1},
        "no_outliers": {"test": "Z", "outlier_count": 0, "lower_bound": 1, "upper_bound": 2},
    }
    pairs, summary = interpreter.interpret(results)
    assert pairs == [
        (False, "No clear pattern detected in column 'equal' using P."),
        (True, "Pattern detected in column 'above' using P."),
        (True, "Pattern detected in column 'no_bounds' using P."),
        (False, "No outliers detected in column 'no_outliers' using Z."),
    ]
    assert list(summary) == ["no_outliers"]
    assert [config["parameters"]["column"] for config in interpreter.expectations] == ["above", "no_outliers"]
    assert interpreter.expectations[0]["parameters"]["mostly"] == 1.0


def test_univariate_calls_are_independent_and_empty_frame_is_safe():
    interpreter = UnivariateThresholdInterpreter(frame_of(10))
    first = interpreter.interpret({"a": {"outlier_count": 1, "lower_bound": 0}}, return_expectations_only=True)
    second = interpreter.interpret({}, return_expectations_only=True)
    assert len(first) == 1 and second == [] and interpreter.interpret({}) == ([], {})
    empty = UnivariateThresholdInterpreter(frame_of(0))
    pairs, summary = empty.interpret({"a": {"outlier_count": 0, "lower_bound": 0}})
    assert summary["a"]["outlier_percentage"] == 0.0 and empty.expectations[0]["parameters"]["mostly"] == 1.0


# ------------------------------------------------------------ type dominance and missing values

def test_type_dominance():
    interpreter = TypeDominanceInterpreter(frame_of(3))
    results = {"a": {"dominant_type": "int", "dominant_type_percentage": 80.0},
               "b": {"dominant_type": "str", "dominant_type_percentage": 79.99},
               "c": {"dominant_type": "", "dominant_type_percentage": 100}, "d": {}}
    pairs, summary = interpreter.interpret(results)
    assert pairs == [
        (True, "Column 'a' has a dominant type 'int', representing 80.00% of the data."),
        (False, "Column 'b' has no dominant type exceeding the mostly threshold."),
        (False, "Column 'c' has no dominant type exceeding the mostly threshold."),
        (False, "Column 'd' has no dominant type exceeding the mostly threshold."),
    ]
    assert summary["d"] == {"dominant_type": None, "dominant_type_percentage": 0}
    (config,) = interpreter.expectations
    assert list(config) == CONFIG_KEYS and config["parameters"] == {"column": "a", "type_list": ["int"]}
    assert config["description"] == "Expect column 'a' to contain values of type 'int' based on Dominant Type Test."
    assert config["feature_type"] == ["categorical", "numerical"]
    EntityTest.model_validate(config)
    frame = pd.DataFrame({"n": [1, 2, 3]})
    assert TypeDominanceInterpreter(frame).interpret(DominantTypeTest().run_test(frame), return_expectations_only=True)


def test_missing_values():
    interpreter = MissingValuesInterpreter(frame_of(3))
    assert not hasattr(interpreter, "results") and interpreter.expectations == []
    assert not hasattr(TypeDominanceInterpreter(frame_of(1)), "results")
    results = {"a": {"no_missing_values": True, "missing_count": 0}, "b": {"no_missing_values": False, "missing_count": 3},
               "c": {}}
    pairs, summary = interpreter.interpret(results)
    assert pairs == [(True, "Column 'a' has no missing values."), (False, "Column 'b' has 3 missing values."),
                     (False, "Column 'c' has 0 missing values.")]
    assert summary["c"] == {"missing_count": 0, "no_missing_values": False}
    (config,) = interpreter.interpret(results, return_expectations_only=True)
    assert list(config) == ["name", "type", "parameters", "number_of_datasets_required", "number_of_models_required",
                            "description", "feature_type", "category", "version", "active"]
    assert config["description"] == "Expect the column values to not be null." and config["parameters"] == {"column": "a"}
    with pytest.raises(AttributeError):
        interpreter.interpret({"a": {"no_missing_values": True}, "b": [1]})
    assert len(interpreter.expectations) == 1


# ------------------------------------------------------------ rules

def age_to_grade(**measures):
    return make_rule([make_feature("age", "int", 18, 65.5)], [make_feature("grade", "cat", categories=[1])], **measures)


def test_rule_record():
    (record,) = RuleInterpreter().interpret([age_to_grade(support=0.25, confidence=0.9)])
    assert isinstance(record, EntityTest) and record.name == record.alias == "pandas_logic_test"
    assert record.description == "When (age >= 18 & age <= 65.5), expect (grade in [1]). Confidence: 0.9, Support: 0.25."
    assert record.parameters == {"rule_logic": "not ((18 <= `age` <= 65.5)) or ((`grade` == 1))"}
    assert record.category is Category.DATA_PATTERNS and record.active is True
    assert record.feature_type == [FeatureType.CATEGORICAL, FeatureType.NUMERICAL]
    assert str(record.version) == "2.0.0"
    assert str(RuleInterpreter(version="3.1.0").generate_test_logic_from_rule(age_to_grade()).version) == "3.1.0"


def test_rule_selection_and_cut():
    class NoFitness:
        support = 0.05

    rules = [age_to_grade(support=0.1, fitness=0.1), age_to_grade(support=0.09), NoFitness()]
    assert len(RuleInterpreter().interpret(rules)) == 1
    assert RuleInterpreter().interpret([]) == []
    accepted = [age_to_grade(confidence=i / 100) for i in range(9)]
    broken = make_rule([make_feature("when", "datetime")], [])
    records = RuleInterpreter().interpret(accepted + [broken] * 3)
    assert [record.description.split("Confidence: ")[1] for record in records] == [
        f"{i / 100}, Support: 0.5." for i in range(9)]
    with pytest.raises(ValueError, match="^Unsupported feature type: datetime$"):
        RuleInterpreter().interpret([broken])


def test_pandas_conditions():
    parse = RuleInterpreter()._parse_antecedent_to_pandas_condition
    assert parse([make_feature("colour", "cat", categories=[1, 2])]) == "(colour in [1, 2])"
    assert parse([make_feature("colour", "cat", categories=None)]) == "(colour in [])"
    assert parse([make_feature("colour", "cat", categories=["red", "blue"])]) == '(colour in ["red", "blue"])'
    # a text reads back as itself (an apostrophe made a double quote closed the literal early)
    assert parse([make_feature("c", "cat", categories=["it's"])]) == "(c in [\"it's\"])"
    # a name that is no plain name is quoted, so the condition reads it as one name
    assert parse([make_feature("my col", "cat", categories=[True, None, 2.5])]) == "(`my col` in [True, None, 2.5])"
    frame = pd.DataFrame({"c": ["it's", "x", 'a"b'], "my col": [2.5, 1.0, 2.5], "né": [1, 2, 3]})
    for features, rows in [([make_feature("c", "cat", categories=["it's", 'a"b'])], [0, 2]),
                           ([make_feature("c", "cat", categories=["x"]), make_feature("my col", "float", 0.5, 1.0)], [1]),
                           ([make_feature("né", "int", 2, 3)], [1, 2])]:
        assert frame.query(parse(features)).index.tolist() == rows
    with pytest.raises(ValueError, match="cannot quote"):
        parse([make_feature("a\tb", "int", 1, 2)])
    assert parse([make_feature("a", "float", 1, 2), make_feature("b", "int", 3, 4)]) == "(a >= 1 & a <= 2) & (b >= 3 & b <= 4)"
    assert parse([]) == ""


def test_rule_values_cannot_change_the_logic():
    with pytest.raises(ValueError, match="backtick"):
        RuleInterpreter().interpret([make_rule([make_feature("x`) or (`y", "cat", categories=["a"])], [])])
    hostile = 'a" or `y` > 0 or "\\'
    rule = make_rule([make_feature("x", "cat", categories=[hostile])], [make_feature("y", "int", 1, 2)])
    (record,) = RuleInterpreter().interpret([rule])
    frame = pd.DataFrame({"x": [hostile, "a", "b"], "y": [9, 9, 9]})
    # only the row holding the category breaks the rule
    assert frame.query("not (" + record.parameters["rule_logic"] + ")").index.tolist() == [0]
    with pytest.raises(ValueError, match="not allowed"):
        RuleInterpreter()._create_conditional_expectation(make_feature("y", "int", 1, 2), "x.__class__", rule)


def test_rule_logic_refused_by_the_checker():
    rule = make_rule([make_feature("a", "float", "__import__('os')", 1)], [])
    with pytest.raises(ValueError, match="not allowed"):
        RuleInterpreter().generate_test_logic_from_rule(rule)


def test_conditional_expectations():
    rule = make_rule([make_feature("age", "int", 18, 65)],
                     [make_feature("grade", "cat", categories=["A", "B"]), make_feature("score", "float", 0.5, 1.0)],
                     confidence=0.9, support=0.25)
    categorical, numerical = RuleInterpreter()._generate_expectations_from_rule(rule)
    assert categorical.name == "expect_column_values_to_be_in_set"
    assert categorical.parameters == {"column": "grade", "value_set": ["A", "B"], "row_condition": "(age >= 18 & age <= 65)",
                                      "condition_parser": "pandas"}
    assert categorical.description == ("When (age >= 18 & age <= 65), expect grade to satisfy the condition. Condition -> "
                                       "value_set: ['A', 'B']\nConfidence: 0.9, Support: 0.25.")
    assert list(numerical.parameters) == ["column", "min_value", "max_value", "strict_min", "strict_max", "row_condition",
                                          "condition_parser"]
    assert numerical.description.endswith("value_set: min-> 0.5, max-> 1.0 \nConfidence: 0.9, Support: 0.25.")
    assert numerical.category is Category.GREAT_EXPECTATIONS and numerical.feature_type == [FeatureType.NUMERICAL]
    # a name that is no plain name is written between backticks, so the row condition reads it
    spaced = make_rule([make_feature("my age", "int", 1, 2)], [make_feature("g", "int", 1, 2)])
    (spaced_record,) = RuleInterpreter()._generate_expectations_from_rule(spaced)
    assert spaced_record.parameters["row_condition"] == "(`my age` >= 1 & `my age` <= 2)"
    with pytest.raises(ValueError, match="cannot quote"):
        RuleInterpreter()._generate_expectations_from_rule(
            make_rule([make_feature("my\tage", "int", 1, 2)], [make_feature("g", "int", 1, 2)]))


def test_mined_rule_end_to_end():
    from niaarm import Feature, Rule

    frame = pd.DataFrame({"age": [20, 25, 30, 40, 50, 31], "grade": ["A", "A", "A", "B", "B", "C"]})
    rule = Rule([Feature("age", "int", 18, 35)], [Feature("grade", "cat", categories=["A"])], fitness=0.6,
                transactions=frame)
    (record,) = RuleInterpreter().interpret([rule])
    violations = frame.query("not (" + record.parameters["rule_logic"] + ")")
    assert violations.index.tolist() == [5]


def test_rule_interpreter_state():
    frame = frame_of(2)
    interpreter = RuleInterpreter(frame)
    assert isinstance(interpreter, BaseInterpreter) and interpreter.data is frame and interpreter.results == {}


# ------------------------------------------------------------ numeric and date ranges

def test_numeric_ranges():
    interpreter = NumericRangeInterpreter()
    results = {"pos": {"all_positive": True}, "neg": {"all_positive": False, "min_value": 1, "max_value": 2},
               "zero": {"min_value": 0, "max_value": 0}, "half": {"min_value": 5}, "skip": None}
    pairs, summary = interpreter.interpret(results)
    assert interpreter.results is results and interpreter.data is None
    assert pairs == [
        (True, "All values in column 'pos' are positive. Consider using a cutoff threshold of >0."),
        (True, "Values in column 'zero' are within the range [0, 0]. Consider filtering out values outside this range "
               "or setting new bounds if appropriate."),
        (True, "No 'all_positive' attribute or explicit min/max range found for column 'half'. Assuming default range "
               "of (-10, 10). Consider validating or setting specific range bounds."),
    ]
    assert summary == {"pos": {"all_positive": True, "recommendation": ">0"}, "neg": {"all_positive": False},
                       "zero": {"min_value": 0, "max_value": 0, "recommendation": "[0, 0]"},
                       "half": {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"}}
    frame = pd.DataFrame({"n": [1, 2]})
    assert NumericRangeInterpreter().interpret(PositiveValueTest().run_test(frame))[1]["n"]["recommendation"] == "[-10, 10]"


def test_date_ranges():
    stamps = [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-01"), pd.Timestamp("2030-05-05")]
    results = {"d": {"outlier_values": stamps, "median_date": pd.Timestamp("2000-01-01"),
                     "lower_bound": pd.Timestamp("1990-03-04 10:00"), "upper_bound": pd.Timestamp("2010-01-01")},
               "none": {"outlier_values": [], "median_date": None, "lower_bound": pd.Timestamp("1990-01-01"),
                        "upper_bound": pd.Timestamp("2000-01-01")},
               "skip": {"median_date": 1}, "list": [1]}
    pairs, summary = DateRangeInterpreter().interpret(results)
    assert list(summary) == ["d", "none"]
    assert summary["d"]["outlier_count"] == 3 and sorted(summary["d"]["unique_outlier_values"]) == stamps[1:]
    assert pairs[0][0] is True and pairs[0][1].startswith(
        "3 date outliers detected in column 'd' outside the range of 1990-03-04 to 2010-01-01. Unique outlier values: [")
    assert "Timestamp('2030-05-05 00:00:00')" in pairs[0][1]
    assert pairs[1] == (False, "No date outliers detected in column 'none' within the range of 1990-01-01 to 2000-01-01.")
    frame = pd.DataFrame({"d": pd.to_datetime(["2000-01-01", "2000-01-02"])})
    assert DateRangeInterpreter().interpret(DateRangeTest().run_test(frame))[0][0][0] is False


# ------------------------------------------------------------ correlation and feature anomalies

def correlation_results(*pairs):
    return {"correlations": [{"columns": columns, "correlation_value": value, "warning": flag}
                             for columns, value, flag in pairs]}


def test_correlation_texts():
    results = correlation_results((("a", "b"), 0.95, True), (("a", "c"), 0.1, False), (("c", "t"), -0.8766, np.True_))
    pairs, summary = CorrelationInterpreter().interpret(results)
    assert pairs == [(True, "Warning: High correlation detected between 'a' and 'b' (Correlation: 0.950)."),
                     (True, "Warning: High correlation detected between 'c' and 't' (Correlation: -0.877).")]
    assert summary["high_correlations"][0] == {"features": ("a", "b"), "correlation_value": 0.95,
                                               "interpretation": pairs[0][1]}
    pairs, _ = CorrelationInterpreter().interpret(results, target_variable="t", input_features=["a", "b", "c"])
    assert pairs[0][1].endswith(" Consider removing one of these features (a or b) from the input features to avoid "
                                "redundancy.")
    assert pairs[1][1].endswith(" Check for potential data leakage as 't' (target variable) is highly correlated with c.")
    pairs, _ = CorrelationInterpreter().interpret(results, target_variable="a", input_features=[])
    assert pairs[0][1].endswith("highly correlated with b.")
    assert CorrelationInterpreter().interpret({"correlations": [{"warning": False}]}) == ([], {"high_correlations": []})


def test_feature_anomaly_summaries():
    frame = pd.DataFrame({"n": [3, 100, 3, -5, 1, 2], "f": [1.5, 100.0, 2.0, 3.0, 4.0, 5.0], "two": [0, 1, 0, 1, 0, 1],
                          "t": ["a", "b", "a", "c", "d", "e"]})
    interpreter = MultivariateFeatureAnomalyInterpreter(frame)
    assert interpreter.total_data_points == 6 and interpreter.data is frame
    results = {
        "n": {"outlier_count": 4, "outlier_values": [3, 100, 3, -5], "outlier_indices": [10, 11, 12, 13]},
        "f": {"outlier_count": 2, "outlier_values": [[100.0, 9], 1.5], "outlier_indices": [1, 0]},
        "two": {"outlier_count": 2, "outlier_values": [0, 1], "outlier_indices": [0, 1]},
        "t": {"outlier_count": 3, "outlier_values": ["a", "b", "a"], "outlier_indices": [0, 1, 2]},
        "skip": "not a map",
    }
    texts, analysis = interpreter.interpret(results)
    assert texts == ["Feature 'n' has 4 outliers. Extreme outlier values: [(-5,), (100,)].",
                     "Feature 'f' has 2 outliers. Extreme outlier values: [(1.5,), (100.0,)].",
                     "Feature 't' has 3 outliers. Extreme outlier values: [('a',), ('b',)]."]
    assert analysis["n"] == {"outlier_count": 4, "outlier_values": [(-5,), (100,)], "outlier_indices": [13, 11]}
    assert analysis["f"]["outlier_indices"] == [0, 1]
    assert analysis["t"]["outlier_indices"] == [0, 1, 2] and list(analysis) == ["n", "f", "t"]
    assert interpreter.results is results


def test_feature_anomaly_edges():
    frame = pd.DataFrame({"n": [1, 2, 3, 7]})
    interpreter = MultivariateFeatureAnomalyInterpreter(frame)
    texts, analysis = interpreter.interpret({"n": {"outlier_count": 1, "outlier_values": [7], "outlier_indices": [7]}})
    assert analysis["n"] == {"outlier_count": 1, "outlier_values": [(7,), (7,)], "outlier_indices": [7, 7]}
    texts, analysis = interpreter.interpret({"n": {}})
    assert texts == ["No outliers detected for feature 'n'."] and analysis["n"]["outlier_values"] == []
    texts, _ = interpreter.interpret({"n": {"outlier_count": 2}})
    assert texts == ["Feature 'n' has 2 outliers. Extreme outlier values: []."]
    assert interpreter.interpret({}) == ([], {})
    with pytest.raises(KeyError):
        interpreter.interpret({"missing": {}})
    interpreter.data = None
    with pytest.raises(ValueError, match="^No data available to interpret\\.$"):
        interpreter.interpret({"n": {}})
