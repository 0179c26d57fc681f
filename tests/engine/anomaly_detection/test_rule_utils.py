import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.core.rule_utils import feature_to_logical_str, rule_to_logical_expression

from .conftest import make_feature, make_rule


@pytest.mark.parametrize("feature, text", [
    (make_feature("city", "cat", categories=["Paris", "Lyon"]), '`city` in ["Paris", "Lyon"]'),
    (make_feature("city", "cat", categories=["Paris"]), '`city` == "Paris"'),
    (make_feature("city", "cat", categories=[3]), "`city` == 3"),
    (make_feature("city", "cat", categories=[2.5]), "`city` == 2.5"),
    (make_feature("city", "cat", categories=[True]), "`city` == True"),
    (make_feature("city", "cat", categories=[None]), "`city` == None"),
    (make_feature("city", "cat", categories=[True, None, 1]), "`city` in [True, None, 1]"),
    (make_feature("city", "cat", categories=["é", "x"]), '`city` in ["é", "x"]'),
    (make_feature("city", "cat", categories=["é"]), '`city` == "é"'),
    (make_feature("city", "cat", categories=[np.int64(1), np.int64(2)]), "`city` in [1, 2]"),
    (make_feature("city", "cat", categories=[np.bool_(True), np.float32(0.5)]), "`city` in [True, 0.5]"),
    (make_feature("age", "int", 20, 30), "20 <= `age` <= 30"),
    (make_feature("age", "float", 0.5, 1.25), "0.5 <= `age` <= 1.25"),
    (make_feature("age", "float", 25.0, 1e-05), "25.0 <= `age` <= 1e-05"),
    (make_feature("age", "CAT", 1, None, categories=["x"]), "1 <= `age` <= None"),
    (make_feature("my col", "int", 1, 2), "1 <= `my col` <= 2"),
    (make_feature(0, "int", 1, 2), "1 <= `0` <= 2"),
])
def test_feature_text(feature, text):
    assert feature_to_logical_str(feature) == text


def test_single_text_category_is_escaped():
    quoted = make_feature("c", "cat", categories=['say "hi" \\ now'])
    assert feature_to_logical_str(quoted) == '`c` == "say \\"hi\\" \\\\ now"'
    frame = pd.DataFrame({"c": ['say "hi" \\ now', "other"]})
    assert frame.query(feature_to_logical_str(quoted))["c"].tolist() == ['say "hi" \\ now']
    several = make_feature("c", "cat", categories=['a"b', "c"])
    assert feature_to_logical_str(several) == '`c` in ["a\\"b", "c"]'


def test_refusals():
    with pytest.raises(ValueError, match="backtick"):
        feature_to_logical_str(make_feature("a`b", "int", 1, 2))
    with pytest.raises(IndexError):
        feature_to_logical_str(make_feature("c", "cat", categories=[]))
    with pytest.raises(TypeError):
        feature_to_logical_str(make_feature("c", "cat", categories=None))
    with pytest.raises(TypeError, match="not JSON serializable"):
        feature_to_logical_str(make_feature("c", "cat", categories=[object(), 1]))
    with pytest.raises(AttributeError):
        rule_to_logical_expression(object())


def test_rule_expression_and_its_rows():
    rule = make_rule([make_feature("age", "int", 20, 30), make_feature("sex", "cat", categories=["M", "F"])],
                     [make_feature("city", "cat", categories=["Paris"])])
    text = rule_to_logical_expression(rule)
    assert text == 'not ((20 <= `age` <= 30) and (`sex` in ["M", "F"])) or ((`city` == "Paris"))'
    frame = pd.DataFrame({"age": [25, 25, 40], "sex": ["M", "F", "M"], "city": ["Paris", "Lyon", "Lyon"]})
    assert frame.query("not (" + text + ")").index.tolist() == [1]
    assert rule_to_logical_expression(make_rule([], [])) == "not () or ()"


@pytest.mark.parametrize("categories, rows", [
    ([True, None], [0, 2]),
    (["\U0001f600", "x"], [1, 3]),
    (["it's", 'a"b\\'], [4, 5]),
    ([np.int64(3), np.float32(0.5)], [6, 7]),
])
def test_every_written_list_selects_its_categories(categories, rows):
    # JSON wrote true, null and UTF-16 surrogate pairs, which the evaluator
    # reads as column names and as other texts
    frame = pd.DataFrame({"c": [True, "\U0001f600", None, "x", "it's", 'a"b\\', 3, 0.5]})
    text = feature_to_logical_str(make_feature("c", "cat", categories=categories))
    assert frame.query(text).index.tolist() == rows


@pytest.mark.parametrize("name", ["a\tb", "a\u00a0b", "a\\b", "it's", "a#b"])
def test_a_column_the_evaluator_cannot_read_is_refused_where_the_rule_is_written(name):
    with pytest.raises(ValueError, match="cannot quote"):
        feature_to_logical_str(make_feature(name, "int", 1, 2))
