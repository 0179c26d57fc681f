"""The count that the drift searches on Spark run on the executors for each
level: given a partition's Arrow batches of bin columns, side and class
columns, it counts each row once in the first node of each group that holds
it, one cell per split feature, range by range; the second step sums the
ranges of every partition. Both refuse a plan or rows they cannot read in
our words (the functions are reachable from Python, so their places are
checked before any cell is written)."""
import numpy as np
import pyarrow as pa
import pytest

pytest.importorskip("pyspark")

from zorq_quorvel.spark.datasets import base_spark_dataset  # noqa: E402

AT_MOST, ABOVE, EQUAL, UNEQUAL = range(4)

# two split features: f0 of two bins (and its missing bin 2), f1 of one (and
# its missing bin 1); one class column of two classes; each node's cells
# 5 bins x 2 sides x 2 classes = 20
BINS = [3, 2]
OFFSET = [0, 3]


def plan(nodes, cells=60, features=BINS, class_columns=1, ranges=1, packed=0):
    """The level's plan as the search sends it: its header, each feature's
    bins, then each node (group, first cell, classes, class column, clauses)."""
    words = [len(features), class_columns, len(nodes), cells, ranges, packed, *features]
    for group, start, classes, column, clauses in nodes:
        words += [group, start, classes, column, len(clauses)]
        for clause in clauses:
            words += list(clause)
    return np.asarray(words, dtype=np.int64).tobytes()


NODES = [(0, 0, 2, 0, [(0, AT_MOST, 0)]),  # f0 <= bin 0
         (0, 20, 2, 0, [(0, ABOVE, 0)]),   # f0 above bin 0, its missing bin left out
         (7, 40, 2, 0, [])]                # every row, a group of its own


def batch(b0, b1, side, klass):
    arrays = [pa.array(values, pa.int32()) for values in (b0, b1, side, klass)]
    return pa.RecordBatch.from_arrays(arrays, names=["_b0", "_b1", "_s", "_c0"])


def partition_cells(plan_bytes, batches):
    """One partition's rows of the first step: (range, bytes of its cells)."""
    out = list(base_spark_dataset._level_cells(plan_bytes, iter(batches)))
    assert len(out) == 1 and out[0].schema.names == ["r", "b"]
    return out[0]


def counted(plan_bytes, batches, span=60):
    """The cells of one partition's count, as {cell: rows}."""
    found = {}
    out = partition_cells(plan_bytes, batches)
    for range_, blob in zip(out.column(0).to_pylist(), out.column(1).to_pylist()):
        pairs = np.frombuffer(blob, dtype=np.uint32).reshape(-1, 2)
        for place, rows in pairs:
            found[range_ * span + int(place)] = found.get(range_ * span + int(place), 0) + int(rows)
    return found


def summed(plan_bytes, batches, span):
    """The second step's sums, as {cell: rows}."""
    found = {}
    for out in base_spark_dataset._summed_cells(plan_bytes, iter(batches)):
        for range_, blob in zip(out.column(0).to_pylist(), out.column(1).to_pylist()):
            pairs = len(blob) // 12
            places = np.frombuffer(blob[:4 * pairs], dtype=np.uint32)
            rows = np.frombuffer(blob[4 * pairs:], dtype=np.int64)
            for place, count in zip(places, rows):
                assert range_ * span + int(place) not in found
                found[range_ * span + int(place)] = int(count)
    return found


def cell(start, feature, bin_, side, klass, classes=2):
    return start + ((OFFSET[feature] + bin_) * 2 + side) * classes + klass


def test_each_row_counts_once_per_group_in_one_cell_per_feature():
    rows = batch([0, 1, 2, 0], [0, 1, 0, 0], [0, 1, 0, 1], [1, 0, 0, -1])
    again = batch([2], [0], [0], [0])
    found = counted(plan(NODES), [rows, again])
    expected = {
        # row 0: node 0 and the whole-table node
        cell(0, 0, 0, 0, 1): 1, cell(0, 1, 0, 0, 1): 1, cell(40, 0, 0, 0, 1): 1, cell(40, 1, 0, 0, 1): 1,
        # row 1: node 1 (bin 1 is above bin 0) and the whole-table node, on the comparison side
        cell(20, 0, 1, 1, 0): 1, cell(20, 1, 1, 1, 0): 1, cell(40, 0, 1, 1, 0): 1, cell(40, 1, 1, 1, 0): 1,
        # rows 2 and 5: f0 missing, in neither node of group 0; counted in its missing bin
        cell(40, 0, 2, 0, 0): 2, cell(40, 1, 0, 0, 0): 2,
        # row 3 (no class: -1) counts nowhere
    }
    assert found == expected


def packed_batch(*columns):
    """The values of `columns` (each row's bins, side and class) four to a
    64-bit word, 16 bits each from the lowest, 65535 for a value out of range."""
    words = []
    for first in range(0, len(columns), 4):
        word = np.zeros(len(columns[0]), dtype=np.uint64)
        for place, values in enumerate(columns[first:first + 4]):
            held = np.asarray(values, dtype=np.int64)
            held = np.where((held >= 0) & (held < 65535), held, 65535).astype(np.uint64)
            word |= held << np.uint64(16 * place)
        words.append(pa.array(word.view(np.int64), pa.int64()))
    return pa.RecordBatch.from_arrays(words, names=[f"_w{k}" for k in range(len(words))])


def in_bytes(columns, cuts, cut=0):
    """The packed words of `columns` as one batch of (r, b): a binary value
    for each piece between two `cuts`, its rows then its words, word by word
    (`cut`: bytes left off each value's end)."""
    words = [column.to_numpy() for column in packed_batch(*columns).columns]
    values = []
    for first, last in zip(cuts, cuts[1:]):
        blob = np.int64(last - first).tobytes() + b"".join(word[first:last].tobytes() for word in words)
        values.append(blob[:len(blob) - cut])
    return pa.RecordBatch.from_arrays([pa.array([0] * len(values), pa.int32()), pa.array(values, pa.binary())],
                                      names=["r", "b"])


def test_values_packed_in_words_count_as_their_columns():
    # five values a row (two bins, the side, two class columns): two words,
    # the second class column in the second; a value of the top bits (the
    # word's sign) and the out-of-range marker read back as themselves and -1
    nodes = [(0, 0, 2, 0, [(0, AT_MOST, 0)]), (0, 20, 2, 1, [(0, ABOVE, 0)]), (7, 40, 2, 1, [])]
    columns = ([0, 1, 2, 0, 1], [0, 1, 0, 0, 70000], [0, 1, 0, 1, 0], [1, 0, 0, -1, 1], [0, 1, 1, 0, 1])
    unpacked = pa.RecordBatch.from_arrays([pa.array(values, pa.int32()) for values in columns],
                                          names=["_b0", "_b1", "_s", "_c0", "_c1"])
    expected = counted(plan(nodes, class_columns=2), [unpacked])
    assert expected and counted(plan(nodes, class_columns=2, packed=1), [packed_batch(*columns)]) == expected
    # the same words as the executors' bins give them: a binary value per
    # batch of rows (its rows, then its words, word by word), here rows 0-2
    # and 3-4, and a value of no rows
    assert counted(plan(nodes, class_columns=2, packed=2), [in_bytes(columns, [0, 3, 5, 5])]) == expected
    with pytest.raises(ValueError, match="bin columns"):
        list(base_spark_dataset._level_cells(plan(nodes, class_columns=2, packed=2),
                                             iter([in_bytes(columns, [0, 5], cut=8)])))
    # seven features of two bins: the side is the top 16 bits of the second word
    columns = [[0, 1]] * 6 + [[1, 0], [1, 0], [1, 0]]
    names = [f"_b{f}" for f in range(7)] + ["_s", "_c0"]
    unpacked = pa.RecordBatch.from_arrays([pa.array(values, pa.int32()) for values in columns], names=names)
    seven = dict(cells=7 * 2 * 2 * 2, features=[2] * 7)
    found = counted(plan([(0, 0, 2, 0, [])], packed=1, **seven), [packed_batch(*columns)], span=56)
    assert found == counted(plan([(0, 0, 2, 0, [])], **seven), [unpacked], span=56)
    # row 0 (side 1, class 1) in bin 1 of the seventh feature
    assert found[((12 + 1) * 2 + 1) * 2 + 1] == 1
    with pytest.raises(ValueError, match="bin columns"):
        list(base_spark_dataset._level_cells(plan(NODES, packed=1), iter([batch([0], [0], [0], [0])])))


def test_equal_and_unequal_clauses_and_no_rows():
    nodes = [(0, 0, 2, 0, [(0, EQUAL, 1)]), (0, 20, 2, 0, [(0, UNEQUAL, 1)])]
    found = counted(plan(nodes, cells=40), [batch([1, 0, 2], [0, 0, 1], [0, 0, 1], [0, 1, 1])])
    assert found == {cell(0, 0, 1, 0, 0): 1, cell(0, 1, 0, 0, 0): 1,
                     cell(20, 0, 0, 0, 1): 1, cell(20, 1, 0, 0, 1): 1,
                     cell(20, 0, 2, 1, 1): 1, cell(20, 1, 1, 1, 1): 1}
    assert counted(plan(NODES), []) == {}


def test_the_partitions_cells_are_summed_range_by_range():
    # three ranges of 20 cells: each partition's rows split by range, then summed over partitions
    three = plan(NODES, ranges=3)
    first = partition_cells(three, [batch([0, 1], [0, 1], [0, 1], [1, 0])])
    second = partition_cells(three, [batch([0, 2], [0, 0], [0, 0], [1, 0])])
    assert first.column(0).to_pylist() == [0, 1, 2]
    assert counted(three, [batch([0, 1], [0, 1], [0, 1], [1, 0])], span=20) == counted(
        plan(NODES), [batch([0, 1], [0, 1], [0, 1], [1, 0])])
    found = summed(three, [first, second], span=20)
    assert found == {cell(0, 0, 0, 0, 1): 2, cell(0, 1, 0, 0, 1): 2, cell(40, 0, 0, 0, 1): 2, cell(40, 1, 0, 0, 1): 2,
                     cell(20, 0, 1, 1, 0): 1, cell(20, 1, 1, 1, 0): 1, cell(40, 0, 1, 1, 0): 1, cell(40, 1, 1, 1, 0): 1,
                     cell(40, 0, 2, 0, 0): 1, cell(40, 1, 0, 0, 0): 1}


def _chunked(rows):
    """The rows as a table of one chunk per row, as the driver gets a level's cells."""
    return pa.Table.from_batches([rows.slice(row, 1) for row in range(rows.num_rows)])


def _sliced(rows):
    """The rows as the tail of a longer batch (its arrays read from an offset)."""
    ahead = pa.RecordBatch.from_arrays([pa.array([0], pa.int32()), pa.array([b"\xff" * 8], pa.binary())],
                                       names=["r", "b"])
    return pa.Table.from_batches([ahead, rows]).combine_chunks().to_batches()[0].slice(1)


def _large(rows):
    return pa.RecordBatch.from_arrays([rows.column(0), rows.column(1).cast(pa.large_binary())], names=["r", "b"])


@pytest.mark.parametrize("layout", [_chunked, _sliced, _large], ids=["chunked-table", "sliced-batch", "large-binary"])
def test_the_counted_cells_are_read_in_place_whatever_their_layout(layout):
    # the cells' bytes are read where Arrow holds them: a table of several
    # chunks, a batch that starts past its arrays' first value and 64-bit
    # offsets give the sums of the plain batches
    three = plan(NODES, ranges=3)
    parts = [partition_cells(three, [batch([0, 1], [0, 1], [0, 1], [1, 0])]),
             partition_cells(three, [batch([0, 2, 1], [0, 0, 1], [0, 0, 0], [1, 0, 1])])]
    expected = summed(three, parts, span=20)
    # five rows of two features: four in two nodes each, the one missing f0 in the whole-table node alone
    assert sum(expected.values()) == (4 * 2 + 1) * 2
    assert summed(three, [layout(part) for part in parts], span=20) == expected


def summed_forms(plan_bytes, batches, span):
    """The second step's sums in the shorter forms the search asks for, as
    ({cell: rows}, the form of each range: 0 every cell's rows, 1 the pairs)."""
    found, forms = {}, {}
    for out in base_spark_dataset._summed_cells(plan_bytes, iter(batches), dense=True):
        for range_, blob in zip(out.column(0).to_pylist(), out.column(1).to_pylist()):
            forms[range_] = int(np.frombuffer(blob[:4], dtype=np.uint32)[0])
            body = blob[4:]
            if forms[range_] == 0:
                pairs = enumerate(np.frombuffer(body, dtype=np.uint32))
            else:
                count = len(body) // 12
                pairs = zip(np.frombuffer(body[:4 * count], dtype=np.uint32), np.frombuffer(body[4 * count:], dtype=np.int64))
            for place, rows in pairs:
                if rows:
                    found[range_ * span + int(place)] = int(rows)
    return found, forms


def test_the_sums_reach_the_driver_in_the_shorter_form():
    # one node over every row: rows of every bin, side and class fill all 20 of its cells
    full = plan([(0, 0, 2, 0, [])], cells=20)
    b0, b1, side, klass = zip(*[(a, b, s, k) for a in range(3) for b in range(2) for s in range(2) for k in range(2)])
    part = partition_cells(full, [batch(list(b0), list(b1), list(side), list(klass))])
    found, forms = summed_forms(full, [part, part], span=20)
    assert forms == {0: 0} and found == summed(full, [part, part], span=20) and len(found) == 20
    # a few cells of each range hold rows: the pairs, whichever range
    three = plan(NODES, ranges=3)
    parts = [partition_cells(three, [batch([0, 1], [0, 1], [0, 1], [1, 0])]),
             partition_cells(three, [batch([0, 2], [0, 0], [0, 0], [1, 0])])]
    found, forms = summed_forms(three, parts, span=20)
    assert set(forms.values()) == {1} and found == summed(three, parts, span=20)


@pytest.mark.parametrize("range_, blob", [(3, b""), (-1, b""), (0, b"\x00" * 7), (None, b"")],
                         ids=["past-the-ranges", "negative", "cut-short", "missing"])
def test_counted_cells_it_cannot_read_are_refused(range_, blob):
    rows = pa.RecordBatch.from_arrays([pa.array([range_], pa.int32()), pa.array([blob], pa.binary())], names=["r", "b"])
    with pytest.raises(ValueError, match="range"):
        list(base_spark_dataset._summed_cells(plan(NODES, ranges=3), iter([rows])))


@pytest.mark.parametrize("plan_bytes", [
    b"\x01\x02\x03",                                        # not whole numbers
    plan(NODES)[:-8],                                       # cut short
    plan(NODES) + np.int64(0).tobytes(),                    # one word too many
    plan(NODES, cells=50),                                  # the last node's cells past the end
    plan(NODES, ranges=0),                                  # no range to sum in
    plan(NODES, packed=3),                                  # no form of the rows
    plan([(0, 0, 2, 1, [])], cells=20),                     # a class column the rows lack
    plan([(0, 0, 2, 0, [(2, AT_MOST, 0)])], cells=20),      # a clause on a feature the rows lack
    plan([(0, 0, 2, 0, [(0, 4, 0)])], cells=20),            # a test that does not exist
    plan([(0, 0, 2, 0, [])], cells=20, features=[3, 0]),    # a feature without bins
], ids=["bytes", "short", "long", "cells", "ranges", "packed", "column", "feature", "test", "bins"])
def test_a_plan_it_cannot_read_is_refused(plan_bytes):
    with pytest.raises(ValueError, match="plan"):
        list(base_spark_dataset._level_cells(plan_bytes, iter([batch([0], [0], [0], [0])])))


def test_rows_of_another_shape_are_refused():
    narrow = pa.RecordBatch.from_arrays([pa.array([0], pa.int32())] * 3, names=["_b0", "_b1", "_s"])
    with pytest.raises(ValueError, match="bin columns"):
        list(base_spark_dataset._level_cells(plan(NODES), iter([narrow])))
    with pytest.raises(ValueError, match="plan"):
        list(base_spark_dataset._level_cells("not bytes", iter([])))
