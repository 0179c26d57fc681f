"""The executors' pass of every row's bins for the drift searches on Spark:
given a partition's Arrow batches of the side and each binned column, it
gives each batch's bins packed four to a 64-bit word (16 bits each, 65535
for a value with no bin), as a level's count reads them. Numbers are binned
among finite bounds (the first bound at or above the value; above every
bound the last bin; NaN or null the missing bin), listed texts, whole
numbers and numbers by their place (-0.0 as 0.0). The function is
reachable from Python, so a plan or rows it cannot read are refused in our
words."""
import math

import numpy as np
import pyarrow as pa
import pytest

pytest.importorskip("pyspark")

from zorq_quorvel import _spark_executors  # noqa: E402

BOUNDS, TEXTS, WHOLES, NUMBERS = range(4)
NONE = 65535


def column(kind, missing, unlisted=NONE, last=0, entries=()):
    words = [kind, missing, unlisted, last, len(entries)]
    if kind == TEXTS:
        encoded = [text.encode() for text in entries]
        data = b"".join(encoded)
        return np.asarray(words + [len(e) for e in encoded], np.int64).tobytes() + data + b"\0" * (-len(data) % 8)
    values = np.asarray(entries, np.int64 if kind == WHOLES else np.float64)
    return np.asarray(words, np.int64).tobytes() + values.tobytes()


def plan(columns, features):
    return np.asarray([len(columns), features], np.int64).tobytes() + b"".join(columns)


# two features (numbers among bounds 1 and 2.5, four bins with the missing
# one; texts "a", "é", "" listed, an unlisted text in bin 3, missing 4) and
# a class column of whole numbers (-3, 2**40 listed; missing 2)
PLAN = plan([column(BOUNDS, 3, last=2, entries=[1.0, 2.5]),
             column(TEXTS, 4, unlisted=3, entries=["a", "é", ""]),
             column(WHOLES, 2, entries=[-3, 2 ** 40])], features=2)


def batch(sides, numbers, texts, wholes):
    arrays = [pa.array(sides, pa.int32()), pa.array(numbers, pa.float64()), pa.array(texts, pa.string()),
              pa.array(wholes, pa.int64())]
    return pa.RecordBatch.from_arrays(arrays, names=["_s", "_x0", "_x1", "_y"])


def bins_of(plan_bytes, batches):
    """Each row's values (features, side, class) read back from the pass's words."""
    out = []
    for got in _spark_executors._row_bins(plan_bytes, iter(batches)):
        assert got.schema.names == ["r", "b"]
        for blob in got.column(1).to_pylist():
            rows = int(np.frombuffer(blob[:8], np.int64)[0])
            words = np.frombuffer(blob[8:], np.uint64).reshape(-1, rows) if rows else np.zeros((2, 0), np.uint64)
            for r in range(rows):
                out.append([int((words[k // 4, r] >> np.uint64(16 * (k % 4))) & np.uint64(0xFFFF)) for k in range(4)])
    return out


def test_every_kind_of_column_is_binned_row_by_row():
    first = batch([0, 1, 0, 1], [1.0, 1.5, math.inf, None], ["é", "b", None, ""], [2 ** 40, -3, 7, None])
    second = batch([1, 0], [-math.inf, math.nan], ["a", "a"], [-3, -3])
    assert bins_of(PLAN, [first, batch([], [], [], []), second]) == [
        [0, 1, 0, 1], [1, 3, 1, 0], [2, 4, 0, NONE], [3, 2, 1, 2], [0, 0, 1, 0], [3, 0, 0, 0]]
    # numbers listed by value, -0.0 as 0.0; a number without bounds in bin 0
    numbers = plan([column(BOUNDS, 1), column(NUMBERS, 2, unlisted=2, entries=[0.0, 7.5]), column(WHOLES, 0)], 2)
    rows = pa.RecordBatch.from_arrays([pa.array([0, 1, 0], pa.int32()), pa.array([5.0, None, -1.0]),
                                       pa.array([-0.0, 7.5, 1.0]), pa.array([1, 2, 3], pa.int64())],
                                      names=["_s", "_x0", "_x1", "_y"])
    assert bins_of(numbers, [rows]) == [[0, 0, 0, NONE], [1, 1, 1, NONE], [0, 2, 0, NONE]]


@pytest.mark.parametrize("plan_bytes", [
    b"\x01\x02\x03",                                                     # not whole numbers
    PLAN[:-8],                                                           # cut short
    PLAN + np.int64(0).tobytes(),                                        # one word too many
    plan([column(7, 1)], 1),                                             # a kind that does not exist
    plan([column(BOUNDS, 1, entries=[2.0, 1.0])], 1),                    # bounds not ascending
    plan([column(BOUNDS, 1, entries=[math.inf])], 1),                    # a bound not finite
    plan([column(BOUNDS, 70000)], 1),                                    # a bin past 16 bits
    np.asarray([1, 2], np.int64).tobytes() + column(BOUNDS, 1),          # more features than columns
    "not bytes",
], ids=["bytes", "short", "long", "kind", "order", "infinite", "wide", "features", "text"])
def test_a_plan_it_cannot_read_is_refused(plan_bytes):
    with pytest.raises(ValueError, match="plan"):
        list(_spark_executors._row_bins(plan_bytes, iter([batch([0], [1.0], ["a"], [1])])))


def test_rows_it_cannot_read_are_refused():
    with pytest.raises(ValueError, match="rows"):
        list(_spark_executors._row_bins(PLAN, iter([batch([0], [1.0], ["a"], [1]).drop_columns(["_y"])])))
    wrong = pa.RecordBatch.from_arrays([pa.array([0], pa.int32()), pa.array([1.0]), pa.array([1], pa.int64()),
                                        pa.array([1], pa.int64())], names=["_s", "_x0", "_x1", "_y"])
    with pytest.raises(TypeError, match="text column"):
        list(_spark_executors._row_bins(PLAN, iter([wrong])))
    narrow = batch([0], [1.0], ["a"], [1]).set_column(3, "_y", pa.array([1], pa.int32()))
    with pytest.raises(TypeError, match="64-bit whole numbers"):
        list(_spark_executors._row_bins(PLAN, iter([narrow])))
