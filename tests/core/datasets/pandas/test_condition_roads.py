"""The native condition roads against the data library's own `DataFrame.query`,
on random conditions over columns where a comparison in double would select
other rows: int64 and uint64 beyond 2^53, float32, and the nullable dtypes
(Int64, boolean, string with NA) beside plain floats, booleans and objects.

The roads: the segment masks of a pandas dataset (filter_count and get_eval,
with and without the mask of the clauses before the last kept), query_eval,
and the data-pattern test's rule road."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets import DatasetSegment
from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import query_eval
from zorq_quorvel.engine.entities.scanner import DataframeState
from zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic import PandasLogicTest

ROWS = 48

POOLS = {
    "wide int": (np.int64, [2**53 - 1, 2**53, 2**53 + 1, 2**53 + 2, 2**63 - 1, -2**63, 0, 5, -5]),
    "wide uint": (np.uint64, [2**64 - 1, 2**64 - 2, 2**63, 2**53 + 1, 0, 3]),
    "f32": (np.float32, [0.1, 0.2, 0.3, -0.1, 0.5, 16777216.0, np.nan, np.inf, -np.inf, 3.4e38, 1e-05]),
    "f64": (np.float64, [0.1, 0.30000000000000004, np.nan, -np.inf, 2.0**53 + 2, -0.1, 5.0]),
    "small": (np.int8, [-128, 127, 0, 5, -5]),
    "flag": (np.bool_, [True, False]),
    "Int": ("Int64", [1, 5, -5, 2**53 + 1, None]),
    "Bool": ("boolean", [True, False, None]),
    "Str": ("string", ["a", "b", "a b", None]),
    "obj": (object, ["a", "b", None, "it's"]),
}
NUMBERS = ["0", "5", "-5", "0.1", "0.2", "0.3", "-0.1", "0.5", "1e-05", "9007199254740992", "9007199254740993",
           "9007199254740993.0", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
           "18446744073709551615", "18446744073709551614", "-1", "16777217", "1e300", "3.4028235e38", "127", "128",
           "True", "False", "0.30000000000000004"]
TEXTS = ["'a'", "'b'", "\"a b\"", "'absent'", "'it\\'s'"]
TEXT_COLUMNS = {"Str", "obj"}
NUMERIC_OPS = ["==", "!=", "<=", ">", "<", ">="]


def make_frame(rng):
    columns = {}
    for name, (dtype, pool) in POOLS.items():
        picks = [pool[k] for k in rng.integers(0, len(pool), ROWS)]
        columns[name] = pd.array(picks, dtype=dtype) if isinstance(dtype, str) else np.array(picks, dtype=dtype)
    columns["y"] = np.arange(ROWS) % 2
    return pd.DataFrame(columns)


def clause(rng):
    name = list(POOLS)[rng.integers(0, len(POOLS))]
    written = f"`{name}`" if " " in name or rng.random() < 0.7 else name
    if name not in {"flag", "Bool"} and rng.random() < 0.1:  # a literal of the other kind: never equal
        literals = NUMBERS if name in TEXT_COLUMNS else TEXTS
        text = f"{written} {['==', '!='][rng.integers(0, 2)]} {literals[rng.integers(0, len(literals))]}"
    elif name in TEXT_COLUMNS:
        text = f"{written} {['==', '!='][rng.integers(0, 2)]} {TEXTS[rng.integers(0, len(TEXTS))]}"
    else:
        op, number = NUMERIC_OPS[rng.integers(0, len(NUMERIC_OPS))], NUMBERS[rng.integers(0, len(NUMBERS))]
        text = f"{written} {op} {number}" if rng.random() < 0.85 else f"{number} {op} {written}"
    return f"not {text}" if rng.random() < 0.25 else text


def condition(rng):
    parts = [clause(rng) for _ in range(rng.integers(1, 5))]
    if len(parts) > 2 and rng.random() < 0.2:
        parts = [f"({parts[0]} or {parts[1]})"] + parts[2:]
    return " and ".join(parts)


def query_rows(frame, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return frame.query(text)


@pytest.fixture(scope="module")
def cases():
    rng = np.random.default_rng(2026)
    frame = make_frame(rng)
    features = [c for c in frame.columns if c != "y"]
    dataset = (SimpleDatasetBuilder().add_feature_names(features)
               .add_continuous_features([c for c in features if c not in TEXT_COLUMNS | {"flag", "Bool"}])
               .add_categorical_features(["flag", "Bool", *TEXT_COLUMNS])
               .add_feature_data(frame[features]).add_target_data(frame.y).add_target_name("y")
               .add_train_test_valid_splits((0.5, 0.25, 0.25), 1).build())
    return rng, dataset, dataset.all_features


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_the_native_roads_select_the_rows_query_selects(cases):
    rng, dataset, features = cases
    state = DataframeState(line_no=1, value=features, names={"df"}, func_stack=("main",))
    assert str(features["f32"].dtype) == "float32" and str(features["Int"].dtype) == "Int64"
    compared = 0
    for _ in range(600):
        text = condition(rng)
        try:
            expected = query_rows(features, text)
        except Exception:  # noqa: BLE001 - a condition the library itself refuses
            continue
        compared += 1
        # the mask of the clauses before the last one kept first, half of the time
        if " and " in text and rng.random() < 0.5:
            dataset.get_eval(DatasetSegment.ALL, text.rsplit(" and ", 1)[0])
        mask = dataset.get_eval(DatasetSegment.ALL, text)
        assert mask.index.equals(features.index), text
        assert features.index[mask.to_numpy()].tolist() == expected.index.tolist(), text
        assert dataset.filter_count(text, dataset_segment=DatasetSegment.ALL) == len(expected), text
        assert query_eval(features, text).tolist() == features.index.isin(expected.index).tolist(), text
        # the data-pattern test reports the rows that break the rule
        try:
            breaking = query_rows(features, f"not ({text})")
        except Exception:  # noqa: BLE001
            continue
        _, _, summary = PandasLogicTest()(dataset=state, rule_logic=text)
        assert summary.loc[0, "issues_found"] == len(breaking), text
    assert compared > 450


@pytest.mark.parametrize("text, column, kind, literal", [
    ("`wide int` > 'a'", "wide int", "numbers", "the text 'a'"),
    ("f32 <= \"x\"", "f32", "numbers", "the text 'x'"),
    ("'b' < Int", "Int", "numbers", "the text 'b'"),
    ("Str >= 3", "Str", "text", "the number 3"),
    ("f64 > 0 and not obj < -1.5", "obj", "text", "the number -1.5"),
    ("flag > 'a'", "flag", "truth values", "the text 'a'"),
    ("'x' >= Bool", "Bool", "truth values", "the text 'x'"),
    ("Str >= True", "Str", "text", "the truth value True"),
])
def test_an_order_comparison_with_a_literal_of_the_other_kind_is_refused_on_every_road(cases, text, column, kind,
                                                                                      literal):
    _, dataset, features = cases
    wanted = {"numbers": "a number", "text": "a text", "truth values": "a truth value"}[kind]
    message = (f"The condition {text!r} compares the column {column!r}, which holds {kind}, with {literal}; "
               f"compare it with {wanted}.")
    with pytest.raises((TypeError, ValueError)):  # the data library's own refusal
        query_rows(features, text)
    roads = [lambda: dataset.get_eval(DatasetSegment.ALL, text),
             lambda: dataset.filter_count(text, dataset_segment=DatasetSegment.TRAINING),
             lambda: query_eval(features, text)]
    for road in roads:
        with pytest.raises(ValueError) as error:
            road()
        assert str(error.value) == message


@pytest.mark.parametrize("text", [
    "f32 <= '0.5'",  # the evaluator reads the text as a float32
    "f64 > 0 and `wide int` == 'a'",
    "Str != 3 and Int >= 0",
    "obj in [3, 'a']",
    "not `small` in ['a', 5]",
    "flag == 1 and Bool != 'yes'",  # truth values are numbers, never texts
    "flag < 0.5 or Bool in [1, 'yes'] or Int > True",
    "obj != True and Str == False",
])
def test_what_the_library_answers_across_kinds_stays_answered(cases, text):
    _, dataset, features = cases
    expected = query_rows(features, text)
    assert dataset.filter_count(text, dataset_segment=DatasetSegment.ALL) == len(expected)
    assert query_eval(features, text).tolist() == features.index.isin(expected.index).tolist()
