"""The native functions the distribution-change sums run on the executors,
called as Spark's mapInArrow calls them (a plan's bytes and an iterator of
Arrow batches) without a Spark session: the cells' pass hands on each
value in its bucket's piece and each partition's totals per bucket, the
totals' pass reads those back, the summing pass gives the sums of the rows
the cells' pass was handed, and a malformed plan or piece is refused in our
words."""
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


def bucket_plan(columns, buckets):
    """The cells' and the totals' plan: the columns as (half, scale), their buckets."""
    out = struct.pack("<2q", len(columns), buckets)
    for half, scale in columns:
        out += struct.pack("<2d", half, scale)
    return out


def sent(plan, partitions):
    """The cells' pass over each partition's batches: its pieces by key (a
    block of 64 cells; -1 the partition's totals), as the exchange hands them on."""
    keyed = {}
    for batches in partitions:
        for piece in native._distribution_cells(plan, iter(batches)):
            assert piece.schema == pa.schema([("r", pa.int32()), ("b", pa.binary())])
            for row in piece.to_pylist():
                keyed.setdefault(row["r"], []).append(row["b"])
    assert [len(keyed[-1])] == [len(partitions)]
    return keyed


def pieces_batch(blobs, key=0):
    return pa.RecordBatch.from_arrays([pa.array([key] * len(blobs), pa.int32()), pa.array(blobs, pa.binary())],
                                      names=["r", "b"])


def summed_by_column(plan, keyed):
    """Each block's pieces summed by its own task, the tasks' rows added per column."""
    summed = {}
    for key, blobs in keyed.items():
        if key < 0:
            continue
        handed = iter([pieces_batch(blobs, key)])
        for row in pa.Table.from_batches(list(native._distribution_summed(plan, handed))).to_pylist():
            into = summed.setdefault(row.pop("k"), {})
            for name, value in row.items():
                into[name] = into.get(name, 0) + value
    return summed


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


def test_the_passes_sum_the_rows_they_are_handed():
    """Two columns of many batches over two partitions, one of whole numbers
    with ties and an outlier (its values crowd the lowest buckets), one of
    fractions with -0.0 and 0.0, infinities and missing values in both: the
    totals' pass counts and sums each finite value in the bucket the cells'
    pass sends it to, so the offsets and means made from the totals give
    the distinct values, the Anderson-Darling sum and each dataset's
    weighted powers of the finite values."""
    rng = np.random.default_rng(11)
    rows, buckets = 3000, 64
    sides = rng.integers(0, 2, rows)
    whole = rng.integers(0, 40, rows).astype(float)
    whole[7] = 5000.0
    fraction = rng.normal(0.0, 3.0, rows)
    fraction[:20] = -0.0
    fraction[20:40] = 0.0
    for column in (whole, fraction):
        column[rng.choice(rows, 30, replace=False)] = rng.choice([np.inf, -np.inf, np.nan], 30)
    columns = [whole, fraction]
    finite = [np.isfinite(column) for column in columns]
    halves = [np.min(column[ok]) * 0.5 for column, ok in zip(columns, finite)]
    scales = [buckets / (np.max(column[ok]) * 0.5 - half) for column, ok, half in zip(columns, finite, halves)]
    plan = bucket_plan(list(zip(halves, scales)), buckets)
    cut = [0, 700, 1500, 2200, rows]
    parts = [rows_batch(sides[a:b].tolist(), whole[a:b], fraction[a:b]) for a, b in zip(cut, cut[1:])]
    keyed = sent(plan, [parts[:2], parts[2:]])
    assert set(keyed) == {-1, 0, 1}
    # the totals, added per cell as the grouped sum adds them
    totals = {}
    for batch in native._distribution_buckets(plan, iter([pieces_batch(keyed[-1], -1)])):
        assert batch.schema == pa.schema([("g", pa.int64()), ("c0", pa.int64()), ("c1", pa.int64()),
                                          ("s0", pa.float64()), ("s1", pa.float64())])
        for row in batch.to_pylist():
            totals[row["g"]] = tuple(np.add(totals.get(row["g"], (0, 0, 0.0, 0.0)),
                                            (row["c0"], row["c1"], row["s0"], row["s1"])))
    cells = 2 * buckets
    held = np.zeros((2, cells), dtype=np.int64)
    value_sums = np.zeros((2, 2))
    for cell, (c0, c1, s0, s1) in totals.items():
        held[:, cell] = c0, c1
        value_sums[:, cell // buckets] += s0, s1
    by_column = held.reshape(2, 2, buckets)
    below = (np.cumsum(by_column, axis=2) - by_column).reshape(2, cells)
    plan_columns, samples = [], []
    for k, (column, ok) in enumerate(zip(columns, finite)):
        first, second = column[ok & (sides == 0)] + 0.0, column[ok & (sides == 1)] + 0.0
        assert by_column[:, k].sum(axis=1).tolist() == [len(first), len(second)]
        means = value_sums[:, k] / [len(first), len(second)]
        assert means == pytest.approx([first.mean(), second.mean()], rel=1e-12)
        plan_columns.append((halves[k], scales[k], means[0], means[1], len(first), len(second)))
        samples.append((first, second, means))
    summed = summed_by_column(plan_bytes(plan_columns, buckets, [0, cells], list(zip(below[0], below[1]))), keyed)
    for k, (first, second, means) in enumerate(samples):
        assert summed[k]["distinct"] == len(np.unique(np.concatenate([first, second])))
        assert summed[k]["ad"] == pytest.approx(anderson_terms(first, second), rel=1e-9)
        for side, sample in enumerate((first, second)):
            d = sample - means[side]
            expected = [np.sum(d ** 2), np.sum(d ** 3), np.sum(d ** 4), np.sum(np.abs(d))]
            found = [summed[k][f"p2_{side}"], summed[k][f"p3_{side}"], summed[k][f"p4_{side}"], summed[k][f"a{side}"]]
            assert found == pytest.approx(expected, rel=1e-9, abs=1e-9)


def test_a_crowded_bucket_travels_counted():
    """The first dataset's zeros (and -0.0) crowding one cell of a partition
    travel counted, in fewer bytes than one value each, and are summed as
    the values they stand for."""
    first = np.concatenate([np.zeros(30), [-0.0] * 5, np.arange(40) / 4.0])
    second = np.arange(2, 16) / 4.0
    values = np.concatenate([first, second])
    sides = [0] * len(first) + [1] * len(second)
    plan = bucket_plan([(0.0, 1.0)], 2)
    keyed = sent(plan, [[rows_batch(sides, values)]])
    assert sum(len(blob) for blob in keyed[0]) < 8 * len(values)
    first, second = first + 0.0, second + 0.0
    means = first.mean(), second.mean()
    below = [(0, 0), (int(np.sum(first < 2)), int(np.sum(second < 2)))]
    sums_plan = plan_bytes([(0.0, 1.0, means[0], means[1], len(first), len(second))], 2, [0, 2], below)
    summed = summed_by_column(sums_plan, keyed)[0]
    assert summed["distinct"] == len(np.unique(values + 0.0))
    assert summed["ad"] == pytest.approx(anderson_terms(first, second), rel=1e-12)
    d = first - means[0]
    assert [summed["p2_0"], summed["p4_0"], summed["a0"]] == pytest.approx(
        [np.sum(d ** 2), np.sum(d ** 4), np.sum(np.abs(d))], rel=1e-12)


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
    with pytest.raises(ValueError, match="^The distribution sums were given a plan they cannot read"):
        list(native._distribution_summed(plan, iter([])))


@pytest.mark.parametrize("plan", [
    "not bytes",
    bucket_plan([(0.0, 1.0)], 2)[:-8],  # a word short
    bucket_plan([(0.0, 1.0)], 2) + b"\x00" * 8,  # a word too many
    bucket_plan([(0.0, 1.0)], 0),  # no bucket
    bucket_plan([], 2),  # no column
    bucket_plan([(0.0, -1.0)], 2),  # a negative scale
    bucket_plan([(0.0, float("inf"))], 2),  # a scale not finite
    bucket_plan([(float("nan"), 1.0)], 2),  # nor a half
    struct.pack("<2q", 1 << 20, 1 << 20),  # more cells than can be numbered
])
def test_a_malformed_cells_plan_is_refused(plan):
    for function in (native._distribution_cells, native._distribution_buckets):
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


def totals(cell, rows0, rows1, sum0=0.0, sum1=0.0):
    return struct.pack("<3q2d", cell, rows0, rows1, sum0, sum1)


@pytest.mark.parametrize("blob", [
    totals(0, 1, 1)[:-1],  # cut short
    totals(0, 1, 1) + b"\x00" * 8,  # a total and a part
    totals(2, 1, 1),  # a cell outside the plan
    totals(-1, 1, 1),  # nor this one
    totals(1, -1, 1),  # rows below none
])
def test_malformed_totals_are_refused(blob):
    with pytest.raises(ValueError, match="^The distribution sums were given entries they cannot read"):
        list(native._distribution_buckets(bucket_plan([(0.0, 1.0)], 2), iter([pieces_batch([blob], -1)])))


def test_rows_of_another_shape_are_refused():
    plan = plan_bytes(GOOD_COLUMNS, 2, [0, 1, 2], [(0, 0), (1, 1)])
    with pytest.raises(ValueError, match="^The distribution sums read the side and the columns"):
        list(native._distribution_cells(bucket_plan([(0.0, 1.0)], 2), iter([rows_batch([0], [1.0], [2.0])])))
    with pytest.raises(ValueError, match="^The distribution sums were given entries they cannot read"):
        list(native._distribution_buckets(bucket_plan([(0.0, 1.0)], 2), iter([rows_batch([0], [1.0])])))
    with pytest.raises(ValueError, match="^The distribution sums were given entries they cannot read"):
        list(native._distribution_summed(plan, iter([rows_batch([0], [1.0])])))
    with pytest.raises(ValueError, match="^The distribution sums were given entries they cannot read"):
        wrong = pa.RecordBatch.from_arrays([pa.array([0], pa.int32()), pa.array(["text"])], names=["r", "b"])
        list(native._distribution_summed(plan, iter([wrong])))


def test_the_result_batches_hold_the_types_their_query_declares():
    """The cells' pieces (r int, b binary), the totals (g and the rows
    long, the sums doubles) and the sums (k int, distinct long, the rest
    doubles), as Spark checks them against the query."""
    plan = plan_bytes(GOOD_COLUMNS, 2, [0, 1, 2], [(0, 0), (1, 1)])
    sent_pieces = list(native._distribution_cells(bucket_plan([(0.0, 1.0)], 2),
                                                  iter([rows_batch([0, 1, 0], [0.5, 2.5, 1.5])])))
    assert sent_pieces and all(batch.schema == pa.schema([("r", pa.int32()), ("b", pa.binary())])
                               for batch in sent_pieces)
    pieces = [batch.filter(pa.compute.greater_equal(batch.column(0), 0)) for batch in sent_pieces]
    counted = list(native._distribution_buckets(bucket_plan([(0.0, 1.0)], 2), iter([])))
    assert len(counted) == 1 and counted[0].num_rows == 0 and counted[0].schema == pa.schema(
        [("g", pa.int64()), ("c0", pa.int64()), ("c1", pa.int64()), ("s0", pa.float64()), ("s1", pa.float64())])
    sums = [pa.field("k", pa.int32()), pa.field("distinct", pa.int64())] + [
        pa.field(name, pa.float64()) for name in ("ad", "p2_0", "p3_0", "p4_0", "a0", "p2_1", "p3_1", "p4_1", "a1")]
    for handed in (pieces, []):
        summed = list(native._distribution_summed(plan, iter(handed)))
        assert len(summed) == 1 and summed[0].schema == pa.schema(sums)
        assert summed[0].num_rows == (1 if handed else 0)
