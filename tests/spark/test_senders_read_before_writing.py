"""The executors' passes whose result grows with their input (the
distribution-change cells, the drift counts sending their values on, the
statistic's walk cells), called as Spark's mapInArrow calls them: none hands
on a batch of result before it has read the last batch of its partition. A
Python worker writing megabytes of result while Spark still writes its input
fills both directions of their connection at once, which can stall the task
for good."""
import struct

import numpy as np
import pyarrow as pa
import pytest

from zorq_quorvel import _spark_executors as executors

ROWS, BATCH_ROWS = 2_400_000, 100_000


class CountedBatches:
    """An iterator of Arrow batches that records how many were taken and
    whether the end was reached."""

    def __init__(self, batches):
        self._batches = iter(batches)
        self.taken = 0
        self.ended = False

    def __iter__(self):
        return self

    def __next__(self):
        try:
            batch = next(self._batches)
        except StopIteration:
            self.ended = True
            raise
        self.taken += 1
        return batch


def partition(low, high):
    """A partition of ROWS rows (the side, one column of distinct numbers in
    [low, high)) in batches of BATCH_ROWS rows, as Spark hands them over."""
    generator = np.random.default_rng(7)
    values = generator.uniform(low, high, ROWS)
    sides = (np.arange(ROWS) % 2).astype(np.int32)
    return [pa.RecordBatch.from_arrays([pa.array(sides[at:at + BATCH_ROWS]), pa.array(values[at:at + BATCH_ROWS])],
                                       names=["_s", "c0"]) for at in range(0, ROWS, BATCH_ROWS)]


def distribution_cells_plan():
    # one column, 64 buckets over [0, 64): half 0, scale 2
    return struct.pack("<2q2d", 1, 64, 0.0, 2.0)


def drift_counts_plan():
    # 64 statistic buckets over [0, 64), one numeric place with the statistic
    # and no edges, its values sent on in ranges of 16 slots
    place = struct.pack("<5q5d", 0, 1, 0, 0, -1, 0.0, 0.0, 0.0, 0.0, 1.0)
    return struct.pack("<4q", 64, 1, 0, 16) + place


def walk_cells_plan():
    # one open column of 4 buckets over [0, 4), a slot per bucket, one range
    words = struct.pack("<5q", 1, 4, 1, 4, 1) + struct.pack("<4d", 0.0, 1.0, 1.0, 1.0)
    words += struct.pack("<4q", 0, 1, 2, 3)
    for _ in range(4):
        words += struct.pack("<4q", 0, 0, 0, 0)
    return words


# each pass, its plan, the range of its values and the least result batches
# it makes of the partition (more than one: it could hand one on early)
PASSES = [
    ("_distribution_cells", distribution_cells_plan, (0.0, 64.0), 2),
    ("_drift_counts", drift_counts_plan, (0.0, 64.0), 2),
    ("_ks_cells", walk_cells_plan, (0.0, 4.0), 2),
]


@pytest.mark.parametrize("name, plan, values, least", PASSES, ids=[p[0] for p in PASSES])
def test_a_sending_pass_writes_nothing_before_its_input_ends(name, plan, values, least):
    batches = CountedBatches(partition(*values))
    results = iter(getattr(executors, name)(plan(), batches))
    first = next(results)
    assert batches.ended, f"{name} handed on a result after {batches.taken} of {ROWS // BATCH_ROWS} batches"
    made = [first] + list(results)
    assert len(made) >= least
    assert all(batch.num_rows > 0 for batch in made)


def test_the_cells_pass_hands_on_every_value_it_read():
    """Holding the result back loses none of it: the partition's totals
    (the last row) count every value, and the pieces carry them all."""
    batches = partition(0.0, 64.0)
    made = list(executors._distribution_cells(distribution_cells_plan(), iter(batches)))
    *pieces, totals = made
    assert totals.column("r").to_pylist() == [-1]
    cells = np.frombuffer(totals.column("b")[0].as_py(), dtype=np.dtype([("g", "<i8"), ("c", "<i8", 2),
                                                                         ("s", "<f8", 2)]))
    assert int(cells["c"].sum()) == ROWS
    # each piece's groups: a head, a number of values, then 8 bytes a value
    # (distinct values are never counted per value)
    values = 0
    for piece in pieces:
        for blob in piece.column("b").to_pylist():
            at = 0
            while at < len(blob):
                head, size = struct.unpack_from("<2I", blob, at)
                assert not head & (1 << 30)
                values += size
                at += 8 + 8 * size
    assert values == ROWS
