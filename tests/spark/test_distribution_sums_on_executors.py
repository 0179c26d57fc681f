"""The native functions the distribution-change sums run on the executors,
called as Spark's mapInArrow calls them (a plan's bytes and an iterator of
Arrow batches) without a Spark session: the cells' pass and the summing pass
give the sums of the rows they were handed, and a malformed plan or piece is
refused in our words."""
import struct

import numpy as np
import pyarrow as pa
import pytest

from zorq_quorvel.spark.datasets import base_spark_dataset as native


def plan_bytes(columns, buckets, first_cell, below, ranges=None):
    """A plan's bytes: columns as (half, scale, mean0, mean1, count0, count1),
    the ranges' first cells (the cells' count last), each cell's rows below."""
    words = [len(columns), buckets, len(first_cell) - 1 if ranges is None else ranges]
    out = struct.pack("<3q", *words)
    for half, scale, mean0, mean1, count0, count1 in columns:
        out += struct.pack("<4d2q", half, scale, mean0, mean1, count0, count1)
    out += struct.pack(f"<{len(first_cell)}q", *first_cell)
    for below0, below1 in below:
        out += struct.pack("<2q", below0, below1)
    return out


def rows_batch(sides, *columns):
    arrays = [pa.array(sides, pa.int32())] + [pa.array(column, pa.float64()) for column in columns]
    return pa.RecordBatch.from_arrays(arrays, names=["_s"] + [f"c{i}" for i in range(len(columns))])


def anderson_terms(first, second):
    """Each distinct value's Anderson-Darling term over both samples, midranks for ties."""
    pooled = np.concatenate([first, second])
    values, held = np.unique(pooled, return_counts=True)
    in_first = np.array([np.sum(first == value) for value in values])
    n, total = len(first), len(pooled)
    below_midrank = np.cumsum(held) - held / 2.0
    first_midrank = np.cumsum(in_first) - in_first / 2.0
    spread = total * first_midrank - below_midrank * n
    denominator = below_midrank * (total - below_midrank) - total * held / 4.0
    return np.sum(np.where(denominator != 0, held * spread ** 2 / (total * np.where(denominator != 0, denominator, 1)), 0))


def test_the_two_passes_sum_the_rows_they_are_handed():
    """One column of values in [0, 4) in two buckets (below 2, from 2), the
    first dataset's zeros (and -0.0) crowding one cell of one batch so they
    travel counted, the rows split over two batches, infinities and missing
    values left out: the distinct values, the Anderson-Darling sum and each
    dataset's weighted powers are those of the finite values."""
    rng = np.random.default_rng(3)
    first = np.concatenate([np.zeros(30), [-0.0] * 5, rng.integers(0, 16, 40) / 4.0])
    second = np.concatenate([rng.integers(2, 16, 50) / 4.0, [0.0] * 3])
    sides = [0] * len(first) + [1] * len(second)
    values = np.concatenate([first, second])
    sides += [0, 1, 1]
    values = np.concatenate([values, [np.inf, np.nan, -np.inf]])
    first, second = first + 0.0, second + 0.0
    means = first.mean(), second.mean()
    columns = [(0.0, 1.0, means[0], means[1], len(first), len(second))]
    below = [(0, 0), (int(np.sum(first < 2)), int(np.sum(second < 2)))]
    plan = plan_bytes(columns, 2, [0, 1, 2], below)
    half = len(values) // 2
    batches = [rows_batch(sides[:half], values[:half]), rows_batch(sides[half:], values[half:])]
    pieces = list(native._distribution_cells(plan, iter(batches)))
    assert {r for piece in pieces for r in piece.column(0).to_pylist()} == {0, 1}
    # a task per range, as the exchange hands them, summed by the driver
    summed = {}
    for r in (0, 1):
        of_range = [pa.RecordBatch.from_arrays([piece.column(0).filter(pa.compute.equal(piece.column(0), r)),
                                                piece.column(1).filter(pa.compute.equal(piece.column(0), r))],
                                               names=["r", "b"]) for piece in pieces]
        for row in pa.Table.from_batches(list(native._distribution_summed(plan, iter(of_range)))).to_pylist():
            for name, value in row.items():
                if name != "k":
                    summed[name] = summed.get(name, 0) + value
    assert summed["distinct"] == len(np.unique(np.concatenate([first, second])))
    assert summed["ad"] == pytest.approx(anderson_terms(first, second), rel=1e-12)
    for side, sample in enumerate((first, second)):
        d = sample - means[side]
        expected = [np.sum(d ** 2), np.sum(d ** 3), np.sum(d ** 4), np.sum(np.abs(d))]
        found = [summed[f"p2_{side}"], summed[f"p3_{side}"], summed[f"p4_{side}"], summed[f"a{side}"]]
        assert found == pytest.approx(expected, rel=1e-12, abs=1e-12)


GOOD_COLUMNS = [(0.0, 1.0, 0.5, 0.5, 2, 2)]


@pytest.mark.parametrize("plan", [
    "not bytes",
    b"\x00" * 20,  # shorter than its sizes
    plan_bytes(GOOD_COLUMNS, 2, [0, 1, 2], [(0, 0), (1, 1)])[:-8],  # a word short
    plan_bytes(GOOD_COLUMNS, 0, [0, 0], []),  # no bucket
    plan_bytes([], 2, [0, 0], []),  # no column
    plan_bytes(GOOD_COLUMNS, 2, [0, 3, 2], [(0, 0), (1, 1)]),  # ranges out of order
    plan_bytes(GOOD_COLUMNS, 2, [1, 2], [(0, 0), (1, 1)]),  # the first range not at the first cell
    plan_bytes(GOOD_COLUMNS, 2, [0, 1, 2], [(0, 0), (-1, 1)]),  # rows below negative
    plan_bytes([(0.0, 1.0, 0.5, 0.5, -2, 2)], 2, [0, 1, 2], [(0, 0), (1, 1)]),  # a negative count
    plan_bytes([(0.0, float("inf"), 0.5, 0.5, 2, 2)], 2, [0, 1, 2], [(0, 0), (1, 1)]),  # a scale not finite
    plan_bytes([(float("nan"), 1.0, 0.5, 0.5, 2, 2)], 2, [0, 1, 2], [(0, 0), (1, 1)]),  # nor a half
    plan_bytes(GOOD_COLUMNS, 2, [0, 1, 2], [(0, 0), (1, 1)], ranges=5000),  # more ranges than allowed
    struct.pack("<3q", 1 << 20, 1 << 20, 1),  # more cells than can be numbered
])
def test_a_malformed_plan_is_refused(plan):
    for function in (native._distribution_cells, native._distribution_summed):
        with pytest.raises(ValueError, match="^The distribution sums were given a plan they cannot read"):
            list(function(plan, iter([])))


def group(cell, values, second=False, counts=None):
    head = cell | (1 << 31 if second else 0) | (1 << 30 if counts is not None else 0)
    out = struct.pack("<2I", head, len(values) if values or counts is None else len(counts))
    for i, value in enumerate(values):
        out += struct.pack("<d", value) + (struct.pack("<I", counts[i]) if counts is not None else b"")
    return out


@pytest.mark.parametrize("blob", [
    group(0, [0.5])[:-1],  # a value cut short
    group(0, [0.5]) + b"\x01\x00",  # a head cut short
    group(2, [0.5]),  # a cell outside the plan
    group(0, [0.5, float("nan")]),  # a value that is not finite
    group(1, [2.5], counts=[0]),  # a value held by no row
    struct.pack("<2I", 0, 0),  # an empty group
    struct.pack("<2I", 0, 0xFFFFFFFF) + b"\x00" * 16,  # more values than the bytes hold
])
def test_a_malformed_piece_is_refused(blob):
    plan = plan_bytes(GOOD_COLUMNS, 2, [0, 1, 2], [(0, 0), (1, 1)])
    batch = pa.RecordBatch.from_arrays([pa.array([0], pa.int32()), pa.array([blob], pa.binary())], names=["r", "b"])
    with pytest.raises(ValueError, match="^The distribution sums were given entries they cannot read"):
        list(native._distribution_summed(plan, iter([batch])))


def test_rows_of_another_shape_are_refused():
    plan = plan_bytes(GOOD_COLUMNS, 2, [0, 1, 2], [(0, 0), (1, 1)])
    with pytest.raises(ValueError, match="^The distribution sums read the side and the columns"):
        list(native._distribution_cells(plan, iter([rows_batch([0], [1.0], [2.0])])))
    with pytest.raises(ValueError, match="^The distribution sums were given entries they cannot read"):
        list(native._distribution_summed(plan, iter([rows_batch([0], [1.0])])))
    with pytest.raises(ValueError, match="^The distribution sums were given entries they cannot read"):
        wrong = pa.RecordBatch.from_arrays([pa.array([0], pa.int32()), pa.array(["text"])], names=["r", "b"])
        list(native._distribution_summed(plan, iter([wrong])))


def test_the_result_batches_hold_the_types_their_query_declares():
    """The cells' pieces (r int, b binary) and the sums (k int, distinct
    long, the rest doubles), as Spark checks them against the query."""
    plan = plan_bytes(GOOD_COLUMNS, 2, [0, 1, 2], [(0, 0), (1, 1)])
    pieces = list(native._distribution_cells(plan, iter([rows_batch([0, 1, 0], [0.5, 2.5, 1.5])])))
    assert pieces and all(batch.schema == pa.schema([("r", pa.int32()), ("b", pa.binary())]) for batch in pieces)
    sums = [pa.field("k", pa.int32()), pa.field("distinct", pa.int64())] + [
        pa.field(name, pa.float64()) for name in ("ad", "p2_0", "p3_0", "p4_0", "a0", "p2_1", "p3_1", "p4_1", "a1")]
    for handed in (pieces, []):
        summed = list(native._distribution_summed(plan, iter(handed)))
        assert len(summed) == 1 and summed[0].schema == pa.schema(sums)
        assert summed[0].num_rows == (1 if handed else 0)
