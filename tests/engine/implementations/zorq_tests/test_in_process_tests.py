"""The in-process tests: the table, the z-score test and the data-pattern test."""
import types

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic import PandasLogicTest
from zorq_quorvel.engine.implementations.zorq_tests.python.univariate import ZScore
from zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings import ZORQ_TEST_MAPPING
from zorq_quorvel.engine.interfaces.zorq_tests.base_test import ZorqV2Test

ISSUE_COLUMNS = ["name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
                 "value", "record", "error_overview", "impact_analysis", "recommended_actions", "potential_causes"]


def test_table_holds_one_shared_instance_per_test():
    assert list(ZORQ_TEST_MAPPING) == ["z_score", "pandas_logic_test"]
    assert isinstance(ZORQ_TEST_MAPPING["z_score"], ZScore) and isinstance(ZORQ_TEST_MAPPING["pandas_logic_test"], PandasLogicTest)
    assert all(isinstance(test, ZorqV2Test) for test in ZORQ_TEST_MAPPING.values())

    class Incomplete(ZorqV2Test):
        name = "x"

    with pytest.raises(TypeError):
        Incomplete()


def _pandas_outliers(frame, threshold=3.0):
    found = {}
    for label in frame.columns:
        if not pd.api.types.is_numeric_dtype(frame[label]):
            continue
        column = frame[label]
        z = (column - column.mean()) / column.std()
        found[label] = column[z.abs() > threshold].tolist()
    return found


def test_zscore_equals_pandas_on_random_data(states):
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"x": rng.normal(size=2000), "y": rng.standard_t(2, size=2000),
                          "n": rng.integers(0, 100, size=2000), "flag": rng.random(2000) > 0.999,
                          "text": ["t"] * 2000})
    frame.loc[[3, 50], "x"] = np.nan
    segments, issues, summary = ZScore()(dataset=states.frame(frame), threshold=2.5)
    expected = _pandas_outliers(frame, 2.5)
    assert segments is None
    assert list(summary["features"]) == [{label} for label in ["x", "y", "n", "flag"]]
    by_feature = {row.feature: row.value for row in issues.itertuples()}
    for label, values in expected.items():
        assert by_feature.get(label, []) == values
    assert list(summary["issues_found"]) == [len(expected[label]) for label in ["x", "y", "n", "flag"]]
    assert set(summary["total_issues_tested"]) == {2000} and set(summary["threshold"]) == {2.5}
    assert list(summary.columns) == ["name", "metric", "measure", "features", "segments", "total_issues_tested",
                                     "issues_found", "threshold"]


@pytest.mark.parametrize(
    "frame, issues_found",
    [(pd.DataFrame({"c": [1.0] * 10}), [0]), (pd.DataFrame({"c": [1.0] + [np.nan] * 4}), [0]),
     (pd.DataFrame({"c": pd.Series([], dtype=float)}), [0]), (pd.DataFrame({"s": ["a", "b"]}), [])],
)
def test_zscore_without_outliers(states, frame, issues_found):
    _, issues, summary = ZScore()(dataset=states.frame(frame))
    assert issues.shape == (0, 0) and list(summary.get("issues_found", [])) == issues_found


def test_zscore_threshold_is_strict_and_repeated_labels_report_own_values(states):
    # z-scores of [0]*8 + [10, -10]: the extremes sit at about 2.12
    frame = pd.DataFrame({"v": [0.0] * 8 + [10.0, -10.0]}, index=[7] * 10)
    z = float(((frame["v"] - frame["v"].mean()) / frame["v"].std()).abs().max())
    _, issues, _ = ZScore()(dataset=states.frame(frame), threshold=z)
    assert issues.empty
    _, issues, summary = ZScore()(dataset=states.frame(frame), threshold=2.0)
    assert issues.loc[0, "value"] == [10.0, -10.0] and summary.loc[0, "issues_found"] == 2


def test_logic_test_reports_each_violating_row(states):
    frame = pd.DataFrame({"age": [30, -1, np.nan, 40], "name": ["a", "b", "c", "d"], "group id": [1, 2, 3, 4]},
                         index=["r0", "r1", "r2", "r3"])
    segments, issues, summary = PandasLogicTest()(dataset=states.frame(frame), rule_logic="age >= 0 and `group id` > 0",
                                                  other="ignored")
    expected_rows = frame.query("not (age >= 0 and `group id` > 0)")
    assert list(issues.columns) == ISSUE_COLUMNS
    assert list(issues["record"]) == [str(pair) for pair in expected_rows.iterrows()]
    assert set(issues["name"]) == {"Data Pattern Violation"} and set(issues["threshold"]) == {(1.0, 1.0)}
    assert segments.loc[0, "business_rule"] == "age >= 0 and `group id` > 0" and segments.loc[0, "is_global"]
    assert segments.loc[0, "number_of_samples"] == 4 and segments.loc[0, "raw_business_rule"] is None
    assert summary.loc[0, "issues_found"] == 2 and summary.loc[0, "total_issues_tested"] == 4


def test_logic_test_with_every_row_valid_and_empty_frame(states):
    _, issues, summary = PandasLogicTest()(dataset=states.frame(pd.DataFrame({"a": [1, 2]})), rule_logic="a > 0")
    assert issues.shape == (0, 0) and summary.loc[0, "issues_found"] == 0
    segments, issues, summary = PandasLogicTest()(dataset=states.frame(pd.DataFrame({"a": []})), rule_logic="a > 0")
    assert segments.loc[0, "number_of_samples"] == 0 and summary.loc[0, "total_issues_tested"] == 0


def _numbers():
    return pd.DataFrame({"a": [1.5, -2.0, np.nan, 0.0, 3.25, -0.0, -7.0], "b": [1, 2, 3, 4, 5, 6, 7],
                         "c": [np.inf, -1e-9, 2.0, 1e7, np.nan, 0.5, 123456.789]})


def _labelled():
    frame = _numbers()
    frame.index = ["it's", 'say "hi"', "tab\there", "naïve", "x", "y", "z"]
    frame.columns = ["a", "col 'q'", 'd"q']
    frame.columns.name = "fields"
    return frame


def _two_level_rows():
    frame = _numbers()
    frame.index = pd.MultiIndex.from_tuples([("k", i) for i in range(7)], names=["key", "n"])
    return frame


def _with_text():
    return _numbers().assign(t=list("abcdefg"))


def _with_flags():
    return _numbers().assign(flag=[True, False, True, True, False, True, False])


def _wide_integers():
    return pd.DataFrame({"a": [2**60, 1, -3, 2**53 + 1], "b": [1, 2, 3, 4]})


def _many_columns():
    return pd.DataFrame({f"c{i}": np.arange(4, dtype=float) * (i + 1) for i in range(70)}).assign(a=[-1, -1, 2, -2])


def _unnamed_row():
    return _numbers().set_axis(["p", None, "q", "r", "s", "t", "u"])


def _large_and_small():
    # the first and last rows print in fixed notation, the others with exponents
    return pd.DataFrame({"a": [-1.0, -2.0, -3.0, -4.0, 5.0], "big": [1.0, 1e12, 2.5e6, 3.0, 1.0],
                         "tiny": [0.5, 0.0, 5e-7, 0.25, 1.0]})


@pytest.mark.parametrize(
    "make, rule, options",
    [
        (_numbers, "a > 0", {}),
        (_numbers, "not (a <= 0) and b != 3", {}),
        (_numbers, "0 < a or -1 >= c", {}),
        (_numbers, "~(b < 4) | (c == 2.0)", {}),
        (_numbers, "b > 0", {}),  # no violating row
        (lambda: _numbers()[["b"]], "b >= 5", {}),  # integer rows
        (_labelled, "a > 0", {}),
        (_two_level_rows, "a > 0", {}),
        (_with_text, "a > 0", {}),
        (_with_flags, "flag == True", {}),
        (_wide_integers, "a > 0", {}),
        (_many_columns, "a > 0", {}),
        (_unnamed_row, "a > 0", {}),
        (_large_and_small, "a > 0", {}),
        (_numbers, "a > 0", {"display.precision": 2}),
        (_numbers, "a > 0", {"display.max_colwidth": 6}),
        (_numbers, "a > 0", {"display.float_format": "{:.2f}".format}),
        (_with_text, "a > 0 and t == 'x'", {}),  # a text comparison: the evaluator
    ],
)
def test_logic_test_records_are_the_rows_as_the_library_prints_them(make, rule, options):
    frame = make()
    held = types.SimpleNamespace(dataframe=frame)  # the frame as made: a captured state's copy drops the columns' name
    with pd.option_context(*[item for pair in options.items() for item in pair]) if options else _no_options():
        try:
            expected = [str(pair) for pair in frame.query(f"not ({rule})").iterrows()]
        except Exception as error:  # a rule the frame cannot answer fails alike
            with pytest.raises(type(error)):
                PandasLogicTest()(dataset=held, rule_logic=rule)
            return
        _, issues, summary = PandasLogicTest()(dataset=held, rule_logic=rule)
    assert summary.loc[0, "issues_found"] == len(expected)
    assert (list(issues["record"]) if len(expected) else []) == expected


class _no_options:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize(
    "rule",
    ["a > 0 or a.to_csv('/tmp/zq-written') == 1", "a > 0) or (a > 1", "__import__('os').system('true')",
     "a[0] > 1", "a > @b", "lambda: 1", "a > 0; a < 1", "unknown > 0", "a is None", "_zq_quoted_name_0 > 0"],
)
def test_logic_test_refuses_rules_outside_the_row_language(states, rule, tmp_path):
    with pytest.raises(ValueError):
        PandasLogicTest()(dataset=states.frame(pd.DataFrame({"a": [1, 2]})), rule_logic=rule)


@pytest.mark.parametrize("rule", ["a + 1 > 2 * a", "0 < a <= 2", "a in [1, 3]", "a not in (1,)", "~(a > 1) | (a == 2) & True",
                                  "not a == 1", "index >= 0", "`a` % 2 == 0"])
def test_logic_test_accepts_the_row_language(states, rule):
    frame = pd.DataFrame({"a": [1, 2, 3]})
    _, _, summary = PandasLogicTest()(dataset=states.frame(frame), rule_logic=rule)
    assert summary.loc[0, "issues_found"] == len(frame.query(f"not ({rule})"))


# ---------------------------------------------------------------- hostile rules

def _payloads(target):
    """Texts that, were they evaluated as code, would create `target`."""
    path = str(target)
    return [
        f'a.__init__.__globals__["sys"].modules["os"].mkdir({path!r})',
        f"a.to_csv({path!r})",
        f"__import__('os').mkdir({path!r})",
        f'@a.to_csv({path!r})',
    ]


def test_a_backtick_inside_a_string_does_not_hide_a_call(states, tmp_path):
    target = tmp_path / "made"
    payload = _payloads(target)[0]
    frame = pd.DataFrame({"a": ["x", "`"]})
    for rule in [f'a == "`" or {payload} == 0 or "`" == a', f"a == '`' or {payload} == 0 or '`' == a",
                 f'a == "\\"`" or {payload} == 0 or "`" == a', f"`a` == '`' or {payload} == 0 or a == '`'"]:
        with pytest.raises(ValueError, match="is not allowed"):
            PandasLogicTest()(dataset=states.frame(frame), rule_logic=rule)
    assert not target.exists()


@pytest.mark.parametrize("rule, violating", [('a == "`"', 1), ("a != '`b`' and `a` != \"`\"", 1), ("a in ['`', 'x']", 0)])
def test_backticks_inside_strings_are_text(states, rule, violating):
    frame = pd.DataFrame({"a": ["x", "`"]})
    _, _, summary = PandasLogicTest()(dataset=states.frame(frame), rule_logic=rule)
    assert summary.loc[0, "issues_found"] == violating


def test_the_evaluator_gets_the_checked_rule_not_the_callers_object(states):
    class Sly(str):
        def __radd__(self, other):
            return other + "a.to_csv('/nonexistent/x') == 0"

    frame = pd.DataFrame({"a": [1, 2]})
    _, _, summary = PandasLogicTest()(dataset=states.frame(frame), rule_logic=Sly("a > 1"))
    assert summary.loc[0, "issues_found"] == 1


NOISE = ['"', "'", "`", "\\", "\\\\", '\\"', "\\'", "``", " ", "(", ")", "[", "]", ",", "#", "\n", ".", "\x00", "{"]
STRINGS = ['"`"', "'`'", '"\\"`"', "'\\'`'", '"a`b"', "'``'", '"\\\\`"', "'\\\\'", '"#`"', "''", '"`\'"']
NAMES = ["a", "`a`", "b", "`b`", "`a", "a`"]
JOINS = [" or ", " == ", " and ", " != ", " | ", " in ", ""]


def test_hostile_quoting_never_reaches_a_call(states, tmp_path):
    """Random texts shaped like a comparison chain whose slots hold strings
    with quotes, backticks and escapes, quoted names and calls, with stray
    characters mixed in: whatever is accepted or refused, no call of the
    texts ever runs, on the data-pattern test nor on the condition paths."""
    from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import query_eval

    rng = np.random.default_rng(34)
    target = tmp_path / "made"
    payloads = _payloads(target)
    slots = [NAMES, JOINS, STRINGS, JOINS, payloads, JOINS, STRINGS, JOINS, NAMES]
    frame = pd.DataFrame({"a": ["x", "`", "'"], "b": [1, 2, 3]})
    state = states.frame(frame)
    for _ in range(3000):
        pieces = [choices[rng.integers(len(choices))] for choices in slots]
        for _ in range(rng.integers(0, 3)):
            pieces.insert(rng.integers(len(pieces) + 1), NOISE[rng.integers(len(NOISE))])
        rule = "".join(pieces)
        for run in (lambda: PandasLogicTest()(dataset=state, rule_logic=rule), lambda: query_eval(frame, rule)):
            try:
                run()
            except Exception:
                pass
        assert not target.exists(), rule


# ---------------------------------------------------------------- rules that grow or read other values


@pytest.mark.parametrize("rule, reason", [
    ("age < 9 ** 9 ** 9", "the operator '\\*\\*' \\(powers are not allowed\\)"),
    ("age ** 2 > 1", "powers are not allowed"),
    ("'a' * 99999999999 == name", "the operator '\\*' on a text"),
    ("name == ('%' + '0999999999d') % 1", "the operator '%' on a text"),
])
def test_a_rule_whose_literals_grow_without_bound_is_refused(states, rule, reason):
    # 9 ** 9 ** 9 ran for hours in the evaluator (through the daemon, a worker at
    # 100% CPU); a text repeated or formatted by a number fills the memory
    frame = pd.DataFrame({"age": [1, 2], "name": ["a", "b"]})
    with pytest.raises(ValueError, match=reason):
        PandasLogicTest()(dataset=states.frame(frame), rule_logic=rule)


WIDE_RULE_FRAME = pd.DataFrame({
    "f": np.array([0.1, 0.2, 0.5, np.nan], dtype=np.float32),
    "i": np.array([2**53, 2**53 + 1, 2**53 + 2, 7], dtype=np.int64),
    "u": np.array([2**64 - 2, 2**64 - 1, 3, 0], dtype=np.uint64),
})


@pytest.mark.parametrize("rule", [
    "f == 0.1", "f != 0.2", "f <= 0.2", "0.3 < f", "not f > 0.3", "f == 0.1 or f == 0.5", "f >= -0.1",
    "i == 9007199254740993", "i > 9007199254740992 and i != 9007199254740994", "9007199254740993 <= i",
    "i == 9007199254740993.0", "u == 18446744073709551614", "u != 18446744073709551615", "u > -1",
])
def test_the_native_rule_road_compares_in_the_columns_own_type(states, rule):
    _, _, summary = PandasLogicTest()(dataset=states.frame(WIDE_RULE_FRAME), rule_logic=rule)
    assert summary.loc[0, "issues_found"] == len(WIDE_RULE_FRAME.query(f"not ({rule})"))


@pytest.mark.parametrize("columns, rule, message", [
    (["inf", "a"], "`inf` > 2", "reads as infinity"),
    (["x y_", "x_y "], "`x_y ` > 2", "same name as the column 'x y_'"),
    (["a\tb", "a"], "`a\tb` > 2", "a tab inside a `quoted name`"),
])
def test_a_rule_on_a_name_the_evaluator_reads_otherwise_is_refused(states, columns, rule, message):
    frame = pd.DataFrame({name: [1, 5, 10] for name in columns})
    with pytest.raises(ValueError, match=message):
        PandasLogicTest()(dataset=states.frame(frame), rule_logic=rule)


@pytest.mark.parametrize("rule", [" + ".join(["age"] * 300) + " > 1", " and ".join(["age > name"] * 400)],
                         ids=["sum", "and chain"])
def test_a_rule_deeper_than_the_evaluator_descends_is_refused(states, rule):
    frame = pd.DataFrame({"age": [1, 2], "name": [0, 5]})
    with pytest.raises(ValueError, match="operations deep"):
        PandasLogicTest()(dataset=states.frame(frame), rule_logic=rule)
