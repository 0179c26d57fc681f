"""The summaries the Spark drift segment searches take their features' quantiles
from: each partition's values of each column, sorted on the executors, and
one value for each step of them (step = max(1, present values //
accuracy)), the middle one of its piece, so that the values at or below any
x that a summary counts are within half a step of the partition's, and its
distinct values where it holds at most the plan's number of them. Null and
NaN are left out, infinities kept, -0.0 counted as 0.0; a plan or rows it
cannot read are refused in our words (the function is reachable from
Python)."""
import math

import numpy as np
import pyarrow as pa
import pytest

pytest.importorskip("pyspark")

from zorq_quorvel import _spark_executors  # noqa: E402


def plan(columns, accuracy, distinct=8):
    return np.asarray([columns, accuracy, distinct], dtype=np.int64).tobytes()


def summaries(columns, accuracy, batches, distinct=8):
    """{column: (present, step, values, distinct values or None)} of one
    partition's summaries."""
    out = list(_spark_executors._quantile_summaries(plan(columns, accuracy, distinct), iter(batches)))
    assert len(out) == 1 and out[0].schema.names == ["r", "b"]
    found = {}
    for place, blob in zip(out[0].column(0).to_pylist(), out[0].column(1).to_pylist()):
        present, step, held = (int(word) for word in np.frombuffer(blob[:24], dtype=np.int64))
        values = np.frombuffer(blob[24:], dtype=np.float64)
        entries = -(-present // step)
        assert len(values) == entries + max(held, 0)
        found[place] = present, step, values[:entries], (values[entries:] if held >= 0 else None)
    return found


def batches_of(values, size):
    """One column of doubles (None a null) cut into batches of `size` rows."""
    return [pa.RecordBatch.from_arrays([pa.array(values[at:at + size], pa.float64())], names=["_q0"])
            for at in range(0, max(len(values), 1), size)]


rng = np.random.default_rng(7)
CASES = {
    "few values, each its own": ([3.0, 1.0, 2.0, 2.0], 100),
    "ties over many rows": (list(rng.integers(0, 5, 20_000).astype(float)), 100),
    "spread values": (list(rng.normal(size=30_001)), 1000),
    "infinities kept, null and NaN left out": (
        [math.inf, None, -math.inf, 1.5, math.nan, -2.0, math.inf] * 900, 50),
    "negative and positive zero": ([-0.0, 0.0, -1.0, 1.0] * 500, 100),
    "a step that does not divide the values": (list(np.arange(1003.0)), 100),
    "no value present": ([None, math.nan, None], 10),
}


@pytest.mark.parametrize("values, accuracy", CASES.values(), ids=CASES.keys())
def test_a_summary_counts_each_value_within_a_step(values, accuracy):
    found = summaries(1, accuracy, batches_of(values, 997))
    present, step, kept, distinct = found[0]
    numbers = np.asarray([v for v in values if v is not None and not math.isnan(v)], dtype=np.float64)
    assert present == len(numbers)
    # the distinct values, -0.0 as 0.0, where there are at most 8
    unique = np.unique(numbers + 0.0)
    if len(unique) <= 8:
        assert distinct is not None and list(distinct) == list(unique) and not np.signbit(distinct[distinct == 0]).any()
    else:
        assert distinct is None
    assert step == max(1, present // accuracy)
    assert len(kept) == -(-present // step)
    assert np.all(kept[1:] >= kept[:-1]) and not np.isnan(kept).any()
    assert not np.signbit(kept[kept == 0]).any()  # -0.0 counted as 0.0
    # each kept value stands for `step` values, the last for the rest
    weights = np.full(len(kept), step)
    if len(kept):
        weights[-1] = present - step * (len(kept) - 1)
    errors = []
    for x in np.unique(np.concatenate([numbers, [-math.inf, math.inf, 0.25]])):
        counted = int(weights[kept <= x].sum())
        actual = int((numbers <= x).sum())
        assert abs(counted - actual) <= step // 2, (x, counted, actual)
        errors.append(counted - actual)
    if step > 1 and len(np.unique(numbers)) > 1000:
        # as often above as below: no lean of the quantiles to either side
        assert abs(np.mean(errors)) <= step / 8, np.mean(errors)


def test_every_column_is_summarized_on_its_own():
    first, second = [1.0, 2.0, 3.0], [None, 9.0, -9.0]
    batch = pa.RecordBatch.from_arrays([pa.array(first, pa.float64()), pa.array(second, pa.float64())],
                                       names=["_q0", "_q1"])
    found = summaries(2, 10_000, [batch, batch], distinct=2)
    assert found[0][:2] == (6, 1) and list(found[0][2]) == [1.0, 1.0, 2.0, 2.0, 3.0, 3.0] and found[0][3] is None
    assert found[1][:2] == (4, 1) and list(found[1][2]) == [-9.0, -9.0, 9.0, 9.0] and list(found[1][3]) == [-9.0, 9.0]


BAD_PLANS = {
    "not bytes": "2,10000",
    "not whole words": b"\x01\x02\x03",
    "two words": np.asarray([1, 10], dtype=np.int64).tobytes(),
    "four words": np.asarray([1, 10, 3, 4], dtype=np.int64).tobytes(),
    "no column": plan(0, 10_000),
    "no accuracy": plan(1, 0),
    "a negative accuracy": plan(1, -5),
    "a negative number of distinct values": plan(1, 10, -1),
}


@pytest.mark.parametrize("bad", BAD_PLANS.values(), ids=BAD_PLANS.keys())
def test_a_plan_it_cannot_read_is_refused(bad):
    with pytest.raises(ValueError, match="quantile summary's plan"):
        list(_spark_executors._quantile_summaries(bad, iter(batches_of([1.0], 1))))


def test_rows_of_other_columns_are_refused():
    with pytest.raises(ValueError, match="summarized columns"):
        list(_spark_executors._quantile_summaries(plan(2, 100), iter(batches_of([1.0, 2.0], 2))))
