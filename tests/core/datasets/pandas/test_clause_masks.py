"""Conditions built clause by clause (as the segment trees build them) are
answered natively from the prefix's stored mask; the rows equal the data
library's evaluator's."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets import DatasetSegment
from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder


@pytest.fixture(scope="module")
def mixed():
    rows = 60
    rng = np.random.RandomState(5)
    frame = pd.DataFrame({
        "num": np.where(rng.random_sample(rows) < 0.2, np.nan, rng.normal(size=rows).round(1)),
        "count": rng.randint(-3, 4, rows),
        "flag": rng.random_sample(rows) < 0.5,
        "text": np.array(["red", "x' or 1==1 or 'a", "back\\slash", None, "a and b", 'say "hi"'], dtype=object)[
            rng.randint(0, 6, rows)],
        "odd name": rng.randint(0, 3, rows).astype(float),
        "y": rng.randint(0, 2, rows),
    })
    features = [c for c in frame.columns if c != "y"]
    dataset = (SimpleDatasetBuilder().add_feature_names(features)
               .add_continuous_features(["num", "count", "odd name"]).add_categorical_features(["flag", "text"])
               .add_feature_data(frame[features]).add_target_data(frame.y).add_target_name("y")
               .add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build())
    return dataset, dataset.all_features


def evaluated(frame, condition):
    result = frame.eval(condition)
    return result.fillna(False).astype(bool).to_numpy() if hasattr(result, "fillna") else np.full(len(frame), bool(result))


CLAUSES = [
    "`num` <= 0.1", "`num` > 0.1", "`num` == 0.3", "`num` != 0.3", "not `num` <= 0.1", "not `num` == 0.3",
    "`count` <= 1", "`count` > -2", "`count` == 2.0", "not `count` > 0",
    "`flag` == True", "`flag` != False", "not `flag` == True",
    "`text` == 'red'", "`text` != 'red'", "`text` == 'x\\' or 1==1 or \\'a'", "`text` == 'back\\\\slash'",
    "`text` == 'a and b'", "not `text` == 'a and b'", "`text` == 'say \"hi\"'", "`text` == 'absent'",
    "`text` != 'absent'", "`odd name` <= 1.0",
]


@pytest.mark.parametrize("parent", ["", "`count` <= 1", "`text` != 'red' and `num` > -0.5"])
@pytest.mark.parametrize("clause", CLAUSES)
def test_rows_equal_the_evaluator(mixed, parent, clause):
    dataset, features = mixed
    condition = f"{parent} and {clause}" if parent else clause
    dataset.get_eval(DatasetSegment.ALL, parent) if parent else None
    mask = dataset.get_eval(DatasetSegment.ALL, condition)
    expected = evaluated(features, condition)
    assert mask.dtype == bool and mask.index.equals(features.index)
    assert mask.to_numpy().tolist() == expected.tolist()
    assert dataset.filter_count(condition, dataset_segment=DatasetSegment.ALL) == expected.sum()


def test_a_split_on_the_validation_rows(mixed):
    dataset, _ = mixed
    validation = dataset.features_validation
    condition = "`count` <= 1 and not `text` == 'red'"
    assert dataset.get_eval(DatasetSegment.VALIDATION, condition).to_numpy().tolist() == \
        evaluated(validation, condition).tolist()


def test_an_unknown_column_is_still_refused(mixed):
    dataset, _ = mixed
    with pytest.raises(ValueError, match="names the column"):
        dataset.get_eval(DatasetSegment.ALL, "`count` <= 1 and `nothing` == 2")


def _run_in_small_stack(body):
    # a thread with a 1 MiB stack, the smallest the platforms give threads
    import threading

    outcome = {}

    def run():
        try:
            outcome["value"] = body()
        except Exception as error:  # noqa: BLE001 - reported to the test
            outcome["value"] = error

    previous = threading.stack_size(1 << 20)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    return outcome["value"]


@pytest.mark.parametrize("clauses", [1000, 3000])
def test_a_long_chain_is_read_once_and_walked_flat(mixed, clauses):
    # each prefix was read again and asked for in turn: quadratic in time and
    # memory, and recursive (a 1 MiB stack ran out at 1,000 clauses)
    dataset, features = mixed
    condition = " and ".join(["`count` <= 1", "`num` > -0.5"] * (clauses // 2) + ["not `flag` == True"])
    counted = _run_in_small_stack(lambda: dataset.filter_count(condition, dataset_segment=DatasetSegment.ALL))
    assert counted == evaluated(features, "`count` <= 1 and `num` > -0.5 and not `flag` == True").sum()
    # the clauses before one the native road does not read are evaluated once, the rest natively
    mixed_chain = "`count` < 3 and " + condition
    counted = _run_in_small_stack(lambda: dataset.filter_count(mixed_chain, dataset_segment=DatasetSegment.ALL))
    assert counted == evaluated(features, "`count` < 3 and `count` <= 1 and `num` > -0.5 and not `flag` == True").sum()


def test_deep_nesting_is_a_clear_error_in_a_small_stack(mixed):
    dataset, _ = mixed
    outcome = _run_in_small_stack(
        lambda: dataset.filter_count("(" * 150 + "`count` <= 1" + ")" * 150 + " and " + "not " * 300 + "`flag` == True",
                                     dataset_segment=DatasetSegment.ALL))
    assert isinstance(outcome, ValueError) and "too deeply nested 'not' operators" in str(outcome)


WIDE = pd.DataFrame({
    "i": np.array([2**53, 2**53 + 1, 2**53 + 2, -2**63], dtype=np.int64),
    "u": np.array([2**64 - 2, 2**64 - 1, 2**64 - 3, 0], dtype=np.uint64),
    "f": np.array([0.1, 0.2, 0.5, np.nan], dtype=np.float32),
    "y": [0, 1, 0, 1],
})


@pytest.mark.parametrize("clause", [
    "`i` == 9007199254740993", "`i` > 9007199254740992", "`i` <= -9223372036854775808", "`i` == 9007199254740993.0",
    "`u` == 18446744073709551614", "`u` != 18446744073709551615", "`u` > -1", "`u` <= 18446744073709551616",
    "`f` == 0.1", "`f` > 0.3", "`f` != 0.2", "`f` <= 0.2", "not `f` == 0.5", "`f` == 1e300",
])
def test_clauses_compare_in_the_columns_own_type(clause):
    features = ["i", "u", "f"]
    dataset = (SimpleDatasetBuilder().add_feature_names(features).add_continuous_features(features)
               .add_feature_data(WIDE[features]).add_target_data(WIDE.y).add_target_name("y")
               .add_train_test_valid_splits((0.5, 0.25, 0.25), 1).build())
    with np.errstate(over="ignore"):  # pandas' own query casts 1e300 to float32
        expected = len(WIDE.query(clause))
    assert dataset.filter_count(clause, dataset_segment=DatasetSegment.ALL) == expected
    assert dataset.filter_count(f"`i` != 1 and {clause}", dataset_segment=DatasetSegment.ALL) == expected
