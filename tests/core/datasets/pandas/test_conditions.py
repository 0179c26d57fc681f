"""Segment conditions of the pandas datasets: the row-filter checker in front of
every evaluation, the masks cached per split, filter_count, and query_eval."""
import sys

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.abstract_dataset import DatasetSegment
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import (
    BasePandasDatasetMixin,
    check_condition,
    query_eval,
)


def frame(n, offset=0):
    rng = np.random.default_rng(offset)
    return pd.DataFrame(
        {
            "age": rng.integers(18, 80, n),
            "sex": rng.choice(["F", "M"], n),
            "brand": rng.choice(["acme", "bolt", "England"], n),
            "score": rng.normal(0, 1, n).round(3),
            "my col": np.arange(n) + offset,
        }
    )


@pytest.fixture
def dataset(pandas_dataset):
    return pandas_dataset(
        x_train=frame(40, 0),
        y_train=pd.Series(np.arange(40) % 2, name="y"),
        x_valid=frame(30, 100),
        y_valid=pd.Series(np.arange(30) % 3 == 0, name="y").astype(int),
        x_test=frame(20, 200),
        y_test=pd.Series(np.zeros(20, dtype=int), name="y"),
        feature_names=["age", "sex", "brand", "score", "my col"],
        categorical_features=["sex", "brand"],
        continuous_features=["age", "score", "my col"],
        target_name="y",
    )


# ---------------------------------------------------------------- the checker

ACCEPTED = [
    "age > 30",
    "age >= 30 & sex == 'F'",
    "age > 30 and sex == \"F\"",
    "(age < 20) | (score <= -0.5)",
    "age > 30 or not sex == 'F'",
    "~(age > 30)",
    "not (age > 30) and brand != 'England'",
    "`my col` > 3",
    "sex in ['F', 'M']",
    "sex not in ['F']",
    "age in [18, 19.5, -3, +4,]",
    "score > 1e-05",
    "score < -1.5E+3",
    "score > .5",
    "age == None",
    "age < inf",
    "20 < age < 30",
    "sex == 'it\\'s'",
    "  age > 30  ",
    "True",
    "sex == '`' or brand == \"`acme`\"",
]

REFUSED = [
    ("age.__class__ > 1", "attribute access"),
    ("df.age > 1", "attribute access"),
    ("abs(age) > 1", "a function call"),
    ("age[0] > 1", "subscripting"),
    ("@limit < age", "a reference to a variable"),
    ("__import__ == 1", "two underscores"),
    ("age + 1 > 3", "arithmetic"),
    ("age * 2 > 3", "arithmetic"),
    ("-age > 3", "arithmetic"),
    ("age = 3", "assignment"),
    ("age > 3; x = 1", "the character ';'"),
    ("lambda: 1", "the keyword 'lambda'"),
    ("age is None", "the keyword 'is'"),
    ("sex == f'{age}'", "the string prefix 'f'"),
    ("sex == 'F", "unterminated string"),
    ("(age > 3", "unclosed '('"),
    ("age > 3)", "unbalanced ')'"),
    ("age >", "ends before the condition is complete"),
    ("age == [1, 2]", "a list outside 'in' or 'not in'"),
    ("age in (1, 2)", "'in' without a list of values"),
    ("age in [score]", "lists may hold literal values only"),
    ("sex == {'F'}", "sets and dictionaries"),
    ("sex == 'F' 'M'", "unexpected"),
    ("age > 1_000", "malformed number"),
    ("age > 0x10", "malformed number"),
    ("`` > 1", "empty `quoted name`"),
    # the evaluator's tokenizer would read a quote or '#' inside a quoted name
    # as the start of a string or a comment, and end the name elsewhere
    ("`it's` > 1", "a quote inside a `quoted name` at position 4"),
    ('`say "hi"` > 1', "a quote inside a `quoted name`"),
    ("`a#b` > 1", "the character '#' inside a `quoted name`"),
    # a backtick inside a string literal is a character of that string
    ('age == "`" or age.__class__ or "`" == age', "attribute access"),
]


@pytest.mark.parametrize("condition", ACCEPTED)
def test_check_condition_accepts_row_filters(condition):
    assert check_condition(condition) == condition


@pytest.mark.parametrize("condition, reason", REFUSED)
def test_check_condition_refuses_everything_else(condition, reason):
    with pytest.raises(ValueError, match="is not allowed") as err:
        check_condition(condition)
    assert reason in str(err.value)
    assert repr(condition) in str(err.value)


@pytest.mark.parametrize(
    "condition, reason",
    [
        ("~" * 100_000 + "a", "too deeply nested '~' operators at position 201"),
        ("not " * 100_000 + "a", "too deeply nested 'not' operators at position 801"),
        ("(" * 100_000 + "a", "too deeply nested parentheses at position 201"),
        ("(~" * 100_000 + "a", "too deeply nested"),
        ("not (" * 50_000 + "a", "too deeply nested"),
        ("a == " + "~" * 100_000 + "b", "too deeply nested '~' operators at position 206"),
        ("~" * 201 + "a", "too deeply nested '~'"),
        ("(~" * 100 + "~a" + ")" * 100, "too deeply nested '~'"),
    ],
)
def test_deep_nesting_is_refused(condition, reason):
    with pytest.raises(ValueError, match="is not allowed") as err:
        check_condition(condition)
    assert reason in str(err.value)
    with pytest.raises(ValueError, match="too deeply nested"):
        query_eval(pd.DataFrame({"a": [1], "b": [2]}), condition)


@pytest.mark.parametrize(
    "condition", ["~" * 200 + "a", "not " * 200 + "a", "(~" * 100 + "a" + ")" * 100, "a == " + "~" * 200 + "b"]
)
def test_nesting_up_to_the_limit_is_accepted(condition):
    assert check_condition(condition) == condition


@pytest.mark.parametrize(
    "condition, reason",
    [
        ("1é > 2", "the malformed number '1é' at position 1."),
        ("age > 1_000", "the malformed number '1_000' at position 7."),
        ("age > 0x10 and b", "the malformed number '0x10' at position 7."),
        ("age > 1.2.3", "the malformed number '1.2.3' at position 7."),
        ("é > 1e5ü", "the malformed number '1e5ü' at position 5."),
        ("é > 1 and ü == $", "the character '$' at position 16."),
        ("`größe` > 1 @", "a reference to a variable ('@') at position 13."),
        ("ü == 'x", "an unterminated string at position 6."),
        ("€€ > 1)", "an unbalanced ')' at position 7."),
    ],
)
def test_refusals_name_the_whole_token_at_its_character_position(condition, reason):
    with pytest.raises(ValueError) as err:
        check_condition(condition)
    assert str(err.value) == f"The condition {condition!r} is not allowed: {reason}"


def test_check_condition_needs_text():
    with pytest.raises(TypeError, match="must be a text"):
        check_condition(None)


@pytest.mark.parametrize("condition, reason", REFUSED[:8])
def test_every_evaluating_path_refuses_before_pandas(dataset, condition, reason, monkeypatch):
    """Nothing that evaluates a condition lets a refused text reach pandas."""
    calls = []
    real_eval = pd.DataFrame.eval
    monkeypatch.setattr(pd.DataFrame, "eval", lambda self, *a, **k: calls.append(a) or real_eval(self, *a, **k))
    paths = [
        lambda: dataset.get_eval(DatasetSegment.TRAINING, condition),
        lambda: dataset.filter_count(condition),
        lambda: dataset.feature("age", condition),
        lambda: dataset.feature_validation("age", condition),
        lambda: dataset.get_segment_data("y", DatasetSegment.VALIDATION, condition),
        lambda: dataset.median("age", mask=condition),
        lambda: dataset.get_metric_calculation_params(condition),
        lambda: query_eval(dataset.features_validation, condition),
    ]
    for path in paths:
        with pytest.raises(ValueError, match="is not allowed"):
            path()
    assert calls == []


def test_refused_condition_is_not_cached(dataset):
    with pytest.raises(ValueError):
        dataset.get_eval(DatasetSegment.ALL, "age.real > 3")
    assert "age.real > 3" not in dataset._eval_cache[DatasetSegment.ALL]


def test_variables_of_the_caller_are_out_of_reach(dataset):
    limit = 30  # noqa: F841 -- a bare name resolves to columns only
    with pytest.raises(ValueError, match="names the column 'limit', which the data does not have"):
        dataset.get_eval(DatasetSegment.ALL, "age > limit")


def test_non_boolean_result_is_refused(dataset):
    with pytest.raises(ValueError, match="does not give a truth value for each row"):
        dataset.get_eval(DatasetSegment.TRAINING, "age")
    with pytest.raises(ValueError, match="does not give a truth value for each row"):
        query_eval(dataset.features_training, "score")


# ---------------------------------------------------------------- get_eval and its cache


def test_get_eval_evaluates_once_per_split(dataset, monkeypatch):
    calls = []
    real_eval = pd.DataFrame.eval
    monkeypatch.setattr(pd.DataFrame, "eval", lambda self, e, **k: calls.append(e) or real_eval(self, e, **k))
    first = dataset.get_eval(DatasetSegment.VALIDATION, "age > 40")
    assert dataset.get_eval(DatasetSegment.VALIDATION, "age > 40") is first
    assert len(calls) == 1
    training = dataset.get_eval(DatasetSegment.TRAINING, "age > 40")
    assert len(calls) == 2
    assert len(first) == 30 and len(training) == 40
    assert first.tolist() == (dataset.features_validation["age"] > 40).tolist()


def test_mask_cache_keeps_32_conditions_per_split(dataset, monkeypatch):
    calls = []
    real_eval = pd.DataFrame.eval
    monkeypatch.setattr(pd.DataFrame, "eval", lambda self, e, **k: calls.append(e) or real_eval(self, e, **k))
    for k in range(33):
        dataset.get_eval(DatasetSegment.TESTING, f"age > {k}")
    assert len(calls) == 33
    dataset.get_eval(DatasetSegment.TESTING, "age > 32")
    assert len(calls) == 33
    dataset.get_eval(DatasetSegment.TESTING, "age > 0")
    assert len(calls) == 34


def test_condition_on_the_target_works_on_all_rows_only(dataset):
    mask = dataset.get_eval(DatasetSegment.ALL, "y == 1")
    assert len(mask) == dataset.number_of_samples
    assert mask.sum() == (dataset.target == 1).sum()
    for split in (DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING):
        with pytest.raises(ValueError, match="names the column 'y'"):
            dataset.get_eval(split, "y == 1")


def test_get_eval_rejects_a_non_segment(dataset):
    with pytest.raises(ValueError, match="Unknown dataset segment 2"):
        dataset.get_eval(2, "age > 3")


def test_blank_condition_selects_every_row(dataset):
    assert dataset.get_eval(DatasetSegment.TRAINING, "   ").all()
    assert query_eval(dataset.features_training, "").tolist() == [True] * 40


def test_constant_condition_is_given_to_every_row(dataset):
    mask = dataset.get_eval(DatasetSegment.VALIDATION, "1 == 1")
    assert mask.dtype == bool and mask.all() and len(mask) == 30
    assert dataset.feature_validation("age", "False").empty


# ---------------------------------------------------------------- filter_count


@pytest.mark.parametrize(
    "segment, expected",
    [
        (DatasetSegment.ALL, 90),
        (DatasetSegment.TRAINING, 40),
        (DatasetSegment.VALIDATION, 30),
        (DatasetSegment.TESTING, 20),
    ],
)
def test_filter_count_of_the_empty_condition(dataset, segment, expected):
    assert dataset.filter_count("", segment) == expected


def test_filter_count_counts_the_mask(dataset):
    expected = int((dataset.features_validation["age"] > 50).sum())
    assert dataset.filter_count("age > 50", DatasetSegment.VALIDATION) == expected
    assert dataset.filter_count("age > 500") == 0
    assert dataset.filter_count("y == 0") == int((dataset.target == 0).sum())


def test_filter_count_is_memoised_by_call_form(dataset, monkeypatch):
    calls = []
    real = type(dataset).get_eval
    monkeypatch.setattr(type(dataset), "get_eval", lambda self, *a: calls.append(a) or real(self, *a))
    dataset.filter_count("score > 0.25", DatasetSegment.TRAINING)
    dataset.filter_count("score > 0.25", DatasetSegment.TRAINING)
    assert len(calls) == 1
    dataset.filter_count("score > 0.25", dataset_segment=DatasetSegment.TRAINING)
    assert len(calls) == 2


def test_history_is_the_stored_list(dataset):
    dataset.history.append(("id", "name", {}))
    assert dataset.get_dataset_history() == [("id", "name", {})]


# ---------------------------------------------------------------- query_eval

FEATURES = pd.DataFrame(
    {
        "age": [25, 35, 45, 30, 60],
        "sex": ["F", "M", "F", "F", "M"],
        "brand": ["acme", "England", "bolt", "England", "acme"],
        "code": ["7", "8", "7", "9", "7"],
        "rate": [30.5, 10.0, 30.5, 40.0, 1.0],
    }
)


@pytest.mark.parametrize(
    "condition, expected",
    [
        ('"age" > 30', [False, True, True, False, True]),
        ('not "age" > 30', [True, False, False, True, False]),
        ('"age" > 30 and "sex" == "F"', [False, False, True, False, False]),
        ('not "age" > 30 and "sex" == "F"', [True, False, False, True, False]),
        ("`age` <= 30", [True, False, False, True, False]),
        ('"rate" == 30.5', [True, False, True, False, False]),
        ('"code" == "7"', [True, False, True, False, True]),
        ('"code" == 7', [False] * 5),
        ('"age" == 30', [False, False, False, True, False]),
        # "and" inside names and values no longer cuts the clause
        ('"brand" == "England"', [False, True, False, True, False]),
        ('"brand" != "England" and "sex" == "M"', [False, False, False, False, True]),
        ('"brand" in ["acme", "bolt"]', [True, False, True, False, True]),
    ],
)
def test_query_eval_of_the_quoted_column_form(condition, expected):
    result = query_eval(FEATURES, condition)
    assert isinstance(result, np.ndarray) and result.dtype == bool
    assert result.tolist() == expected


@pytest.mark.parametrize(
    "condition",
    [
        "age > 30",
        "age > 30 & sex == 'F'",
        "(age <= 30) | (brand == 'England')",
        "~(rate > 20) and brand != 'acme'",
        "brand in ['England', 'bolt'] or age >= 60",
        "not sex == 'M'",
        "`rate` < 31 & code not in ['9']",
        "brand == 'England'",
    ],
)
def test_query_eval_matches_the_dataset_masks_row_for_row(condition, pandas_dataset):
    """The protected values and the bias prediction cache go through query_eval,
    the features through get_eval: both must select the same rows."""
    data = pandas_dataset(
        x_train=FEATURES.iloc[:2],
        x_valid=FEATURES,
        y_valid=pd.Series([0, 1, 0, 1, 0], name="y"),
        feature_names=list(FEATURES.columns),
        categorical_features=["sex", "brand", "code"],
        continuous_features=["age", "rate"],
        target_name="y",
    )
    mask = data.get_eval(DatasetSegment.VALIDATION, condition)
    assert query_eval(FEATURES, condition).tolist() == mask.tolist()
    features, _, target, _ = data.get_metric_calculation_params(condition)
    assert features["age"].tolist() == FEATURES["age"][query_eval(FEATURES, condition)].tolist()


def test_missing_truth_values_select_no_row_on_both_paths(pandas_dataset):
    df = pd.DataFrame({"x": pd.array([1, None, 3], dtype="Int64")})
    assert query_eval(df, "x > 1").tolist() == [False, False, True]
    data = pandas_dataset(x_train=df, feature_names=["x"], continuous_features=["x"])
    mask = data.get_eval(DatasetSegment.TRAINING, "x > 1")
    assert mask.dtype == bool and mask.tolist() == [False, False, True]
    assert data.feature_training("x", "x > 1").tolist() == [3]


@pytest.mark.parametrize(
    "condition, error",
    [
        ('"age" ~ 30', ValueError),
        ('"age" > 3x', ValueError),
        ('"age" >', ValueError),
        ('"height" > 3', ValueError),
    ],
)
def test_query_eval_errors(condition, error):
    with pytest.raises(error):
        query_eval(FEATURES, condition)


@pytest.mark.parametrize(
    "condition, operator",
    [
        ('"age" ~ 30', "~"),
        ('not "age" => 30', "=>"),
        ('"age" > 30 and `sex` === "F"', "==="),
    ],
)
def test_query_eval_names_an_unknown_operator_of_the_quoted_form(condition, operator):
    with pytest.raises(ValueError) as caught:
        query_eval(FEATURES, condition)
    assert str(caught.value) == 'Unknown operator "' + operator + '"'


def test_query_eval_refusals_outside_the_operator_keep_the_checker_reason():
    with pytest.raises(ValueError, match="is not allowed"):
        query_eval(FEATURES, '"age" > 3x')


def test_query_eval_on_large_frames_is_one_vectorised_pass(monkeypatch):
    n = 200_000
    df = pd.DataFrame({"age": np.arange(n) % 90, "sex": np.where(np.arange(n) % 2, "F", "M")})
    calls = []
    real_eval = pd.DataFrame.eval
    monkeypatch.setattr(pd.DataFrame, "eval", lambda self, e, **k: calls.append(e) or real_eval(self, e, **k))
    mask = query_eval(df, '"age" > 30 and "sex" == "F"')
    assert calls == ["`age` > 30 and `sex` == \"F\""]
    assert mask.sum() == ((df["age"] > 30) & (df["sex"] == "F")).sum()


# ---------------------------------------------------------------- through the concrete datasets


def concrete(name):
    import zorq_quorvel.core.datasets.pandas as package

    cls = getattr(package, name, None)
    if cls is None:
        pytest.skip(f"{name} is not built")
    return cls


def test_bias_protected_values_match_the_features_row_for_row():
    """get_protected_metric_calculation_params evaluates with query_eval,
    get_metric_calculation_params with get_eval: the rows must agree."""
    BiasPandasDataset = concrete("BiasPandasDataset")
    valid = FEATURES.assign(income=[1.0, 2.0, 3.0, 4.0, 5.0])
    d = BiasPandasDataset(
        x_train=valid, y_train=pd.Series([0, 1, 0, 1, 0]), protected_train=pd.Series(list("abcde")),
        x_valid=valid, y_valid=pd.Series([1, 1, 0, 0, 1]), protected_valid=pd.Series(list("vwxyz")),
        col={"features_col": list(valid.columns), "cat_col": ["sex", "brand", "code"],
             "cont_col": ["age", "rate", "income"]},
        target_name="label", protected_name="group",
    )
    for condition in ["age > 30 & brand == 'England'", "brand in ['England'] or income >= 4", "not sex == 'F'"]:
        features, _, _, _ = d.get_metric_calculation_params(condition)
        protected = d.get_protected_metric_calculation_params(condition)
        assert len(protected) == len(features)
        rows = valid.index[query_eval(valid, condition)]
        assert protected.tolist() == [list("vwxyz")[i] for i in rows]
        assert features["income"].tolist() == valid["income"][rows].tolist()
    with pytest.raises(ValueError, match="is not allowed"):
        d.get_protected_metric_calculation_params("age.__class__ == 1")


def test_simple_pandas_dataset_inherits_the_shared_members():
    SimplePandasDataset = concrete("SimplePandasDataset")
    x = FEATURES
    d = SimplePandasDataset(
        x_train=x, y_train=pd.Series([0, 1, 0, 1, 1], name="y"), feature_names=list(x.columns),
        categorical_features=["sex", "brand", "code"], continuous_features=["age", "rate"], target_name="y",
    )
    assert isinstance(d, BasePandasDatasetMixin)
    assert d.filter_count("brand == 'England' & y == 1") == 2
    assert d.median("age", DatasetSegment.TRAINING, "sex == 'F'") == 30.0
    with pytest.raises(ValueError, match="is not allowed"):
        d.filter_count("brand.upper() == 'ENGLAND'")
    with pytest.raises(ValueError, match="The training target has 4 rows but the training features have 5 rows."):
        SimplePandasDataset(
            x_train=x, y_train=pd.Series([0, 1, 0, 1], name="y"), feature_names=list(x.columns),
            categorical_features=["sex", "brand", "code"], continuous_features=["age", "rate"], target_name="y",
        )


# ---------------------------------------------------------------- what reaches the evaluator


class Sly(str):
    """A text that answers the evaluator's own calls with another text."""

    def splitlines(self, *args, **kwargs):
        return ["age < 0"]

    def strip(self, *args):
        return "age < 0"

    def __str__(self):
        return "age < 0"


def test_the_evaluator_gets_the_checked_text_not_the_callers_object(dataset, monkeypatch):
    seen = []
    real_eval = pd.DataFrame.eval
    monkeypatch.setattr(pd.DataFrame, "eval", lambda self, e, **k: seen.append(type(e)) or real_eval(self, e, **k))
    expected = int((dataset.features_validation["age"] > 30).sum())
    assert expected > 0
    assert dataset.filter_count(Sly("age > 30"), DatasetSegment.VALIDATION) == expected
    assert int(query_eval(dataset.features_validation, Sly("age > 30")).sum()) == expected
    assert int(query_eval(dataset.features_validation, Sly('"age" > 30')).sum()) == expected
    assert type(check_condition(Sly("age > 30"))) is str
    assert seen and all(kind is str for kind in seen)


# ---------------------------------------------------------------- masks of the frame's rows only


def test_a_condition_on_the_frames_own_names_is_refused(dataset):
    """`columns` and `index` name the frame's labels, not columns: the result
    would be one truth value per label, taken as a mask of the rows."""
    frame20 = dataset.features_testing
    assert len(frame20) == 20
    for condition in ("columns != 'zz'", "index > 3"):
        with pytest.raises(ValueError, match="names the column"):
            query_eval(frame20, condition)
        with pytest.raises(ValueError, match="names the column"):
            dataset.filter_count(condition, DatasetSegment.TESTING)


def test_a_mask_of_other_rows_than_the_frames_is_an_error(dataset, monkeypatch):
    real_eval = pd.DataFrame.eval
    monkeypatch.setattr(pd.DataFrame, "eval", lambda self, e, **k: real_eval(self, e, **k).iloc[:3])
    with pytest.raises(ValueError, match=r"gives 3 truth values that are not the 20 rows of the data"):
        query_eval(dataset.features_testing, "age > 30")
    with pytest.raises(ValueError, match=r"gives 3 truth values that are not the 20 rows"):
        dataset.filter_count("age > 30", DatasetSegment.TESTING)
    shifted = lambda self, e, **k: real_eval(self, e, **k).set_axis(range(100, 100 + len(self)))  # noqa: E731
    monkeypatch.setattr(pd.DataFrame, "eval", shifted)
    with pytest.raises(ValueError, match=r"gives 20 truth values that are not the 20 rows"):
        query_eval(dataset.features_testing, "age > 30")


# ---------------------------------------------------------------- unknown columns and odd texts


@pytest.mark.parametrize("condition, column", [("ag > 40", "ag"), ("age > 4 and `my colx` < 3", "my colx"),
                                               ('"agee" > 40', "agee")])
def test_an_unknown_column_is_named_in_a_value_error(dataset, condition, column):
    message = f"names the column '{column}', which the data does not have"
    with pytest.raises(ValueError, match=message):
        query_eval(dataset.features_training, condition)
    if not condition.startswith('"'):
        with pytest.raises(ValueError, match=message):
            dataset.filter_count(condition)
        with pytest.raises(ValueError, match=message):
            dataset.feature_validation("age", condition)


def test_inf_is_the_literal_and_no_unknown_column():
    df = pd.DataFrame({"age": [1.0, np.inf]})
    assert query_eval(df, "age < inf").tolist() == [True, False]
    assert query_eval(df, "Inf > age").tolist() == [True, False]


@pytest.mark.parametrize("condition", ["a == '\ud800'", "\udfff > 1", "a in ['x', '\udc80']"])
def test_a_lone_surrogate_is_a_value_error(dataset, condition):
    with pytest.raises(ValueError, match=r"holds a lone surrogate at position \d+, which is not a character"):
        check_condition(condition)
    with pytest.raises(ValueError, match="lone surrogate"):
        query_eval(dataset.features_training, condition)
    with pytest.raises(ValueError, match="lone surrogate"):
        dataset.filter_count(condition)


def test_the_surrogate_position_counts_characters():
    with pytest.raises(ValueError, match="at position 7,"):
        check_condition("é == '\ud800'")


# ---------------------------------------------------------------- unknown segments


SEGMENT_PATHS = [
    lambda d, s: d.get_eval(s, "age > 3"),
    lambda d, s: d.filter_count("age > 3", s),
    lambda d, s: d.filter_count("", s),
    lambda d, s: d.get_segment_data("age", s),
    lambda d, s: d.get_segment_data("y", s, "age > 3"),
    lambda d, s: d.get_feature_categories("sex", s),
    lambda d, s: d.all_identical("sex", s),
    lambda d, s: d.median("age", s),
    lambda d, s: d.mean("age", s),
    lambda d, s: d.quantiles("age", [0.5], s),
    lambda d, s: d.feature_min("age", s),
    lambda d, s: d.feature_max("age", s),
    lambda d, s: d.feature_combined_std(d, "age", s),
]


@pytest.mark.parametrize("path", SEGMENT_PATHS)
@pytest.mark.parametrize("segment", ["training", "TRAINING", 1])
def test_an_unknown_segment_is_a_value_error_on_every_path(dataset, path, segment):
    with pytest.raises(ValueError) as err:
        path(dataset, segment)
    assert str(err.value) == (
        f"Unknown dataset segment {segment!r}; the segments are DatasetSegment.ALL, DatasetSegment.TRAINING, "
        "DatasetSegment.VALIDATION, DatasetSegment.TESTING."
    )


# ---------------------------------------------------------------- names under Unicode normalisation

# The evaluator reads every name after NFKC normalisation, as the interpreter
# does for identifiers: U+FB01 (the ligature fi) reads "fi", U+00B5 (micro
# sign) reads U+03BC (Greek mu).
LIGATURE, MICRO = "\ufb01", "\u00b5g"


@pytest.mark.parametrize("condition", [f"{LIGATURE} > 0", f"`{LIGATURE}` > 0", f'"{LIGATURE}" > 0'])
def test_a_name_that_normalises_onto_another_column_is_refused(condition):
    df = pd.DataFrame({LIGATURE: [1, -1], "fi": [-1, 1]})
    with pytest.raises(ValueError, match="NFKC normalisation"):
        query_eval(df, condition)


def test_two_names_that_normalise_onto_one_are_refused():
    df = pd.DataFrame({LIGATURE: [1, -1], "\uff46\uff49": [1, 1]})
    with pytest.raises(ValueError, match="reads as one name"):
        query_eval(df, f"{LIGATURE} > 0 and \uff46\uff49 > 0")


@pytest.mark.parametrize(
    "condition, expected",
    [
        (f"{MICRO} > 1", [False, True, True]),
        (f"`{MICRO}` > 1 and `{MICRO}` < 3", [False, True, False]),
        (f'"{MICRO}" == 3', [False, False, True]),
        (f"{LIGATURE} > 0", [True, False, False]),
    ],
)
def test_a_column_whose_name_changes_under_normalisation_is_read(condition, expected):
    df = pd.DataFrame({MICRO: [1, 2, 3], LIGATURE: [1, 0, 0]})
    assert query_eval(df, condition).tolist() == expected


def test_a_normalised_name_selects_its_own_rows_on_the_dataset_paths(pandas_dataset):
    x = pd.DataFrame({MICRO: [1.0, 2.0, 3.0, 4.0], "b": [1, 2, 3, 4]})
    ds = pandas_dataset(x_train=x, y_train=pd.Series([0, 1, 0, 1], name="y"), x_valid=x, y_valid=pd.Series([0, 1, 0, 1], name="y"),
                        x_test=x, y_test=pd.Series([0, 1, 0, 1], name="y"), feature_names=[MICRO, "b"],
                        categorical_features=[], continuous_features=[MICRO, "b"], target_name="y")
    assert ds.filter_count(f"{MICRO} >= 3", DatasetSegment.TRAINING) == 2


# ---------------------------------------------------------------- names the evaluator reads otherwise

# The evaluator turns a quoted name into a Python name (spaces as
# underscores, signs as words, a prefix before a name that is not an
# identifier) and reads `inf` / `Inf` as infinity: such a name is refused,
# naming the column, rather than read as another column or a number.
def _digit_names_case(condition):
    """How the evaluator of this interpreter reads `30 days` beside `30_days`:
    up to CPython 3.11 both turn into one Python name (refused as the same
    name); from 3.12 on `30 days` is its own name and `30_days` none at all."""
    from pandas.core.computation.parsing import clean_column_name

    if clean_column_name("30 days") == clean_column_name("30_days"):
        other = "30 days" if condition.startswith("`30_days`") else "30_days"
        return f"same name as the column '{other}'"
    return None if condition.startswith("`30 days`") else "does not turn into a Python name"


@pytest.mark.parametrize("condition", ["`30 days` > 2", "`30_days` > 2"])
def test_names_that_start_with_a_digit_are_read_as_the_evaluator_of_this_interpreter_reads_them(condition):
    x = pd.DataFrame({"30 days": [1, 5, 10, 3], "30_days": [9, 0, 0, 9]})
    message = _digit_names_case(condition)
    if message is None:
        assert query_eval(x, condition).tolist() == (x["30 days"] > 2).tolist()
    else:
        with pytest.raises(ValueError, match=message):
            query_eval(x, condition)


@pytest.mark.parametrize("name, read_up_to_3_11", [("a) or (b", True), ("[x", False), ("{y", False)])
def test_a_name_whose_brackets_do_not_pair_is_read_or_refused_as_the_evaluator_of_this_interpreter_reads_it(
        name, read_up_to_3_11):
    """The evaluator's tokenizer reads the quoted name as source: a bracket
    left open at its end stops it on every interpreter, and from CPython 3.12
    on any open bracket that does not pair up does; such a name is refused in
    our words, naming it."""
    x = pd.DataFrame({name: [1, 5, 10, 3], "b": [9, 0, 0, 9]})
    condition = f"`{name}` > 2 or `b` < 0"
    if read_up_to_3_11 and sys.version_info < (3, 12):
        assert query_eval(x, condition).tolist() == [False, True, True, True]
    else:
        with pytest.raises(ValueError, match=r"whose brackets do not pair up, which the data library's evaluator "
                                             r"cannot read on this Python"):
            query_eval(x, condition)


@pytest.mark.parametrize(
    "columns, condition, message",
    [
        (["x y_", "x_y "], "`x_y ` > 2", "same name as the column 'x y_'"),
        (["b c", "BACKTICK_QUOTED_STRING_b_c"], "`b c` > 2", "same name as the column 'BACKTICK_QUOTED_STRING_b_c'"),
        (["b c", "BACKTICK_QUOTED_STRING_b_c"], "BACKTICK_QUOTED_STRING_b_c > 2", "same name as the column 'b c'"),
        (["inf", "a"], "`inf` > 2", "reads as infinity"),
        (["Inf", "a"], "Inf > 2 and a > 0", "reads as infinity"),
        (["x\u00b2 y", "a"], "`x\u00b2 y` > 2", "does not turn into a Python name"),
        (["a\u00adb", "a"], "`a\u00adb` > 2", "U\\+00AD"),
    ],
)
def test_a_name_the_evaluator_reads_otherwise_is_refused(pandas_dataset, columns, condition, message):
    x = pd.DataFrame({name: [1, 5, 10, 3] if i == 0 else [9, 0, 0, 9] for i, name in enumerate(columns)})
    with pytest.raises(ValueError, match=message):
        query_eval(x, condition)
    y = pd.Series([0, 1, 0, 1], name="y")
    ds = pandas_dataset(x_train=x, y_train=y, x_valid=x, y_valid=y, x_test=x, y_test=y, feature_names=columns,
                        categorical_features=[], continuous_features=columns, target_name="y")
    # the same rule joined with a clause the native road does not read goes to the evaluator
    with pytest.raises(ValueError, match=message):
        ds.filter_count(f"({condition}) or `{columns[1]}` < -100", DatasetSegment.ALL)


@pytest.mark.parametrize("change", ["add a column", "replace the frame", "rename in place"])
def test_a_clash_that_comes_after_a_condition_was_read_is_refused(change):
    """The columns' cleaned names are kept per column index: a frame that gets
    a clashing column later (in place, or as a new frame) is read anew."""
    frame = pd.DataFrame({"x y_": [1, 5, 10, 3], "other": [9, 0, 0, 9]})
    assert query_eval(frame, "`x y_` > 2").tolist() == [False, True, True, True]
    if change == "add a column":
        frame["x_y "] = 0
    elif change == "replace the frame":
        frame = frame.assign(**{"x_y ": 0})
    else:
        frame.rename(columns={"other": "x_y "}, inplace=True)
    with pytest.raises(ValueError, match="same name as the column 'x_y '"):
        query_eval(frame, "`x y_` > 2")
    # the frame it was read on first answers as before
    assert query_eval(pd.DataFrame({"x y_": [3], "other": [0]}), "`x y_` > 2").tolist() == [True]


@pytest.mark.parametrize("name", ["a\tb", "a\u00a0b", "a\\b", "a\u200bb", "\ufeffa", "a\u2003b"])
def test_a_name_with_a_character_the_evaluator_cannot_read_is_refused_by_the_checker(name):
    with pytest.raises(ValueError, match="quoted name"):
        check_condition(f"`{name}` > 1")
    with pytest.raises(ValueError, match="quoted name"):
        query_eval(pd.DataFrame({name: [1, 2]}), f"`{name}` > 1")


@pytest.mark.parametrize("name", ["30 days", "caf\u00e9 x", "\u0301a", "a \u0301", "x\u0301y", "a\u00b7b", "Timestamp", "list"])
def test_names_the_evaluator_reads_as_themselves_are_read(name):
    df = pd.DataFrame({name: [1, 5, 10], "other": [7, 7, 7]})
    assert query_eval(df, f"`{name}` > 2").tolist() == [False, True, True]


def test_a_number_with_leading_zeros_is_refused():
    with pytest.raises(ValueError, match="leading zeros are not allowed"):
        check_condition("age == 0123")


@pytest.mark.parametrize("condition", [
    " and ".join(["age > 1"] * 400),
    " or ".join(["(age > 1 and sex == 'F')"] * 300),
], ids=["and chain", "or of groups"])
def test_a_condition_deeper_than_the_evaluator_descends_is_refused(dataset, condition):
    # the evaluator folds a chain into nested operations: past ~330 it raised
    # its own RecursionError
    with pytest.raises(ValueError, match="operations deep"):
        query_eval(dataset.features_training, condition)
    with pytest.raises(ValueError, match="operations deep"):
        dataset.filter_count(condition, DatasetSegment.TRAINING)


@pytest.mark.parametrize("condition", ["(" * 200 + "age > 1" + ")" * 200, "not " * 200 + "age > 1",
                                       "~" * 100 + "(" * 100 + "age > 1" + ")" * 100])
def test_the_deepest_accepted_nesting_reads_in_a_small_stack(condition):
    # 200 levels took 600 KiB of the reading thread's stack: a 512 KiB thread crashed
    import threading

    outcome = {}
    previous = threading.stack_size(256 << 10)
    try:
        reader = threading.Thread(target=lambda: outcome.setdefault("text", check_condition(condition)))
        reader.start()
        reader.join()
    finally:
        threading.stack_size(previous)
    assert outcome["text"] == condition
