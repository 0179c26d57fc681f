"""The drift counts' native pass on the executors: columns of missing and
signed-zero values and text categories with missing values give the core's
measures (and so do columns holding infinities, which the measures' own
Spark functions count), and the pass refuses what it cannot read."""
import struct

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset

from . import issue_frames

NUMERIC = ["odd", "ints"]
CATEGORIES = ["word", "code"]
FEATURES = NUMERIC + CATEGORIES
# every measure's value is reported
EVERY_VALUE = dict(thresholds={"kolmogorov_smirnov": (2.0, 3.0), "psi": (1e9, 2e9), "jensen_shannon": (1e9, 2e9)},
                   ignore_lower_threshold=False)


def odd_frame(side, rows=400, infinities=False):
    rng = np.random.default_rng(21 + side)
    odd = rng.normal(size=rows) + 0.3 * side
    odd[rng.random(rows) < 0.08] = np.nan
    odd[:3] = [-0.0, 0.0, np.nan]
    odd[rows // 2:rows // 2 + 2] = [-0.0, np.nan]
    code = rng.integers(0, 4, rows).astype(float)
    code[:3] = [np.nan, -0.0, 0.0]
    if infinities:
        # left out of the continuous column's range and shares; categories
        # of their own in the categorical one, beside its missing value
        odd[5 + side], odd[9] = np.inf, -np.inf
        code[6 + 3 * side], code[11 + side] = np.inf, -np.inf
        code[20:22 + side] = np.inf
    words = np.array(["a", "b", "é", "", "zz"], dtype=object)[rng.integers(0, 5 - side, rows)]
    words[rng.random(rows) < 0.1] = None
    return pd.DataFrame({"odd": odd, "ints": rng.integers(0, 9 + side, rows), "word": words, "code": code,
                         "y": rng.integers(0, 2, rows)})


def twins(spark, frames, name):
    """The pandas and Spark datasets of `frames` (two partitions each) and a
    snapshot of each pair."""
    roles = dict(feature_names=FEATURES, continuous_features=NUMERIC, categorical_features=CATEGORIES,
                 target_name="y")
    pandas_sets = [SimplePandasDataset(x_train=frame[FEATURES], y_train=frame["y"], name=f"{name} {side}", **roles)
                   for side, frame in enumerate(frames)]
    spark_sets = [SimpleSparkDataset(training_data=spark.createDataFrame(frame).repartition(2),
                                     name=f"{name} {side}", **roles)
                  for side, frame in enumerate(frames)]
    return (pandas_sets, spark_sets) + issue_frames.twin_snapshots(name, pandas_sets, spark_sets)


@pytest.mark.parametrize("infinities", [False, True], ids=["finite", "with infinities"])
def test_odd_values_and_missing_texts_give_the_cores_measures(core_store, spark, infinities):
    frames = [odd_frame(side, infinities=infinities) for side in range(2)]
    pandas_sets, spark_sets, on_pandas, on_spark = twins(spark, frames, "odd values")
    core, _, _ = issue_frames.scanned(spark, on_pandas, "scan_drift_metrics", **EVERY_VALUE)
    found, said, jobs = issue_frames.scanned(spark, on_spark, "scan_drift_metrics", **EVERY_VALUE)
    assert {row[0] for row in core} == set(FEATURES)
    assert [row[:2] for row in found] == [row[:2] for row in core] and not said
    if not infinities:
        assert 1 <= jobs <= 8
        assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-9, abs=1e-300)
        return
    # a column holding an infinity takes the measures' own Spark functions:
    # the range leaves the infinities out as the pandas datasets' does, the
    # shares are the core's, and the Kolmogorov-Smirnov p-value is the
    # asymptotic one of the same statistic
    for side in range(2):
        for statistic in ("feature_min", "feature_max"):
            assert getattr(spark_sets[side], statistic)("odd") == getattr(pandas_sets[side], statistic)("odd")
    for (feature, measure, value), (_, _, expected) in zip(found, core):
        tolerance = 0.05 if measure == "kolmogorov_smirnov" and feature in ("odd", "code") else 1e-9
        assert value == pytest.approx(expected, rel=tolerance), (feature, measure)


PASS_SETTINGS = ("spark.sql.execution.arrow.maxRecordsPerBatch", "spark.sql.execution.arrow.maxBytesPerBatch",
                 "spark.sql.execution.pyspark.udf.simplifiedTraceback.enabled")


@pytest.mark.parametrize("settings", [
    {},                                   # the session's defaults
    {PASS_SETTINGS[0]: "7", PASS_SETTINGS[1]: "1k", PASS_SETTINGS[2]: "true"},  # batches of a few rows
    {PASS_SETTINGS[0]: "0", PASS_SETTINGS[1]: "2k", PASS_SETTINGS[2]: "false"},  # the bytes alone bound them
], ids=["defaults", "few rows a batch", "no bound on the rows"])
def test_the_passes_give_the_cores_measures_and_leave_the_sessions_settings_as_they_were(core_store, spark,
                                                                                          settings):
    frames = [odd_frame(side) for side in range(2)]
    _, _, on_pandas, on_spark = twins(spark, frames, "session settings")
    core, _, _ = issue_frames.scanned(spark, on_pandas, "scan_drift_metrics", **EVERY_VALUE)
    before = {key: spark.conf.get(key, None) for key in PASS_SETTINGS}
    try:
        for key, value in settings.items():
            spark.conf.set(key, value)
        asked = {key: spark.conf.get(key, None) for key in PASS_SETTINGS}
        found, _, _ = issue_frames.scanned(spark, on_spark, "scan_drift_metrics", **EVERY_VALUE)
        assert {key: spark.conf.get(key, None) for key in PASS_SETTINGS} == asked
    finally:
        for key, value in before.items():
            spark.conf.unset(key) if value is None else spark.conf.set(key, value)
    assert [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-9, abs=1e-300)


def plan(*places, edges=(), range_slots=0, ks_buckets=4096):
    """A plan's bytes: the statistic's buckets, the places, the edges and the
    slots of a range of values sent on, then per place (kind, with_ks,
    offset, buckets, top) and five numbers, then the edges."""
    words = struct.pack("<4q", ks_buckets, len(places), len(edges), range_slots)
    for kind, with_ks, offset, buckets, top in places:
        words += struct.pack("<5q5d", kind, with_ks, offset, buckets, top, 0.0, 1.0, 1.0, 0.0, 1.0)
    return words + struct.pack(f"<{len(edges)}d", *edges)


def counts_batch(place, content):
    return pa.RecordBatch.from_arrays([pa.array([place], pa.int32()), pa.array([content], pa.binary())],
                                      names=["p", "b"])


TEXT = plan((2, 0, 0, 0, -1))
NUMBERS = plan((0, 0, 0, 2, 1), edges=(0.0, 0.5, 1.0))
# the statistic's walk over one column of one bucket (open, buckets, sub,
# slots, ranges; the column's lowest, scale and sizes; its bucket's first
# slot; the slot's counts before it, range and column)
WALK = struct.pack("<5q4dq4q", 1, 1, 1, 1, 1, 0.0, 1.0, 2.0, 2.0, 0, 0, 0, 0, 0)


def walk_batch(*pieces):
    return pa.RecordBatch.from_arrays([pa.array([0] * len(pieces), pa.int32()), pa.array(list(pieces), pa.binary())],
                                      names=["r", "b"])


@pytest.mark.parametrize("function, plan_bytes, batches, error, words", [
    ("_drift_counts", b"not a plan", [], ValueError, "plan they cannot read"),
    ("_drift_counts", plan((5, 0, 0, 0, -1)), [], ValueError, "plan they cannot read"),          # no such kind
    ("_drift_counts", plan((0, 0, 1, 2, 1), edges=(0.0, 0.5, 1.0)), [], ValueError, "plan they cannot read"),
    ("_drift_counts", plan((0, 0, 0, 2, 2), edges=(0.0, 0.5, 1.0)), [], ValueError, "plan they cannot read"),
    # values sent on in ranges of a negative number of slots, or of more
    # slots than the walk can number
    ("_drift_counts", plan((0, 1, 0, 0, -1), range_slots=-1), [], ValueError, "plan they cannot read"),
    ("_drift_counts", plan((0, 1, 0, 0, -1), range_slots=3, ks_buckets=4), [], ValueError,
     "plan they cannot read"),                                                                    # ranges across places
    ("_drift_counts_walked", TEXT, [], ValueError, "plan they cannot read"),                      # nothing sent
    ("_drift_counts", plan(*[(0, 1, 0, 0, -1)] * 1024, range_slots=1, ks_buckets=2 ** 20), [], ValueError,
     "plan they cannot read"),
    ("_drift_counts", TEXT, [pa.RecordBatch.from_arrays([pa.array([0], pa.int32())], names=["_s"])],
     ValueError, "the side and the counted columns"),
    ("_drift_counts", TEXT, [pa.RecordBatch.from_arrays([pa.array([0], pa.int32()), pa.array([1.5])],
                                                        names=["_s", "c0"])],
     TypeError, "expected a text column"),
    ("_drift_counts_merged", TEXT, [counts_batch(1, b"")], ValueError, "counts they cannot read"),  # no such place
    ("_drift_counts_merged", TEXT, [counts_batch(0, struct.pack("<I", 5) + b"ab")], ValueError,
     "counts they cannot read"),
    ("_drift_counts_merged", NUMBERS, [counts_batch(0, b"\0" * 24)], ValueError, "counts they cannot read"),
    # the walk reads its entries without the interpreter's lock: a short or
    # foreign entry is refused once it holds it again
    ("_ks_walked", WALK, [walk_batch(struct.pack("<Id", 0, 0.5), b"\1\2\3")], ValueError, "entries it cannot read"),
    ("_ks_walked", WALK, [walk_batch(struct.pack("<Id", 7, 0.5))], ValueError, "entries it cannot read"),
])
def test_what_the_pass_cannot_read_is_refused(function, plan_bytes, batches, error, words):
    with pytest.raises(error, match=words):
        list(getattr(base_spark_dataset, function)(plan_bytes, iter(batches)))


def test_a_partitions_counts_merge_per_place():
    # a text place and a numeric one of two edge buckets, in two batches
    both = plan((2, 0, 0, 0, -1), (0, 0, 0, 2, 1), edges=(0.0, 0.5, 1.0))
    batches = [pa.RecordBatch.from_arrays([pa.array(s, pa.int32()), pa.array(t, pa.string()), pa.array(v)],
                                          names=["_s", "c0", "c1"])
               for s, t, v in [([0, 1, 1], ["a", None, "a"], [0.0, 0.5, float("nan")]),
                               ([1, 0], ["", "a"], [1.0, -0.0])]]
    rows = [batch for batch in base_spark_dataset._drift_counts(both, iter(batches))]
    merged = {batch.column(0)[0].as_py(): batch.column(1)[0].as_py()
              for batch in base_spark_dataset._drift_counts_merged(both, iter(rows + rows))}
    texts, numbers = merged[0], merged[1]
    # each text entry: its length, its bytes, its counts per side
    entries = {}
    at = 0
    while at < len(texts):
        (length,) = struct.unpack_from("<I", texts, at)
        word = texts[at + 4:at + 4 + length].decode()
        entries[word] = struct.unpack_from("<2q", texts, at + 4 + length)
        at += 4 + length + 16
    assert entries == {"a": (4, 2), "": (0, 2)}
    # per side the edge buckets [0, 0.5) and [0.5, 1]
    assert struct.unpack("<4q", numbers) == (4, 0, 0, 4)


def walked_directly(plan_slots, sizes, sides, columns, values):
    """Per open column the largest and smallest difference inside its walked
    slots, walked value by value: plan_slots maps (column, bucket) to (slot,
    rows of each side below it); a value's bucket is floor(v) within 0..3."""
    found = {}
    for (column, bucket), (slot, below) in plan_slots.items():
        inside = sorted((v, s) for s, c, v in zip(sides, columns, values)
                        if c == column and np.isfinite(v) and min(max(int(np.floor(v)), 0), 3) == bucket)
        counts = list(below)
        for at, (v, s) in enumerate(inside):
            counts[s] += 1
            if at + 1 < len(inside) and inside[at + 1][0] == v:
                continue
            difference = counts[0] / sizes[column][0] - counts[1] / sizes[column][1]
            high, low = found.get(column, (-np.inf, np.inf))
            found[column] = (max(high, difference), min(low, difference))
    return found


def test_the_walk_gives_the_differences_of_its_values_walked_one_by_one():
    """Two open columns' walked cells, in batches of rows cut anywhere, give
    the largest and smallest difference of their values walked one by one
    (repeated values and values of no walked cell, missing or infinite ones
    among them; a cell given many values by one batch has them counted per
    value first, one given few sends them as they come)."""
    rng = np.random.default_rng(3)
    rows = 120
    sides = rng.integers(0, 2, rows).astype(np.int32)
    wide = [np.round(rng.uniform(-0.5, 4.5, rows), 1), np.round(rng.uniform(-0.5, 4.5, rows), 1)]
    wide[0][:4] = [np.nan, np.inf, -np.inf, 1.0]
    sizes = [(80.0, 70.0), (90.0, 60.0)]
    # column 0: buckets 1 and 2 walked (slots 0, 1); column 1: bucket 0 (slot 2)
    slots = {(0, 1): (0, (5, 3)), (0, 2): (1, (30, 22)), (1, 0): (2, (0, 1))}
    first_of = [-1] * 8
    for (column, bucket), (slot, _) in slots.items():
        first_of[4 * column + bucket] = slot
    slot_words = [0] * 12
    for (column, _), (slot, below) in slots.items():
        slot_words[4 * slot:4 * slot + 4] = [below[0], below[1], 0, column]
    walk = (struct.pack("<5q", 2, 4, 1, 3, 1) + struct.pack("<8d", 0.0, 1.0, *sizes[0], 0.0, 1.0, *sizes[1])
            + struct.pack("<8q", *first_of) + struct.pack("<12q", *slot_words))

    def batches(*parts):
        return [pa.RecordBatch.from_arrays([pa.array(sides[part]), pa.array(wide[0][part]), pa.array(wide[1][part])],
                                           names=["_s", "c0", "c1"]) for part in parts]

    def differences(batches):
        pieces = list(base_spark_dataset._ks_cells(walk, iter(batches)))
        walked = [batch for batch in base_spark_dataset._ks_walked(walk, iter(pieces))]
        return {p: (hi, lo) for batch in walked
                for p, hi, lo in zip(*(batch.column(i).to_pylist() for i in range(3)))}

    expected = walked_directly(slots, sizes, np.tile(sides, 2), np.repeat([0, 1], rows), np.concatenate(wide))
    assert expected.keys() == {0, 1}
    # one batch (each walked cell given many values: counted per value),
    # and batches of a few rows (the values as they come)
    assert differences(batches(slice(None))) == expected
    assert differences(batches(*(slice(at, at + 7) for at in range(0, rows, 7)))) == expected


def every_difference(sides, values):
    """The largest and smallest difference of the two samples' empirical
    distribution functions after each distinct finite value of `values`."""
    finite = np.isfinite(values)
    order = sorted(zip(values[finite], sides[finite]))
    sizes = [sum(1 for _, s in order if s == side) for side in (0, 1)]
    counts, found = [0, 0], []
    for at, (v, s) in enumerate(order):
        counts[s] += 1
        if at + 1 < len(order) and order[at + 1][0] == v:
            continue
        found.append(counts[0] / sizes[0] - counts[1] / sizes[1])
    return max(found), min(found)


def sent_rows(batches):
    """A sending pass's rows as (key, tag, bytes) triples."""
    return [row for batch in batches for row in zip(*(batch.column(i).to_pylist() for i in range(3)))]


def sent_batch(rows):
    keys, tags, contents = zip(*rows) if rows else ((), (), ())
    return pa.RecordBatch.from_arrays([pa.array(keys, pa.int32()), pa.array(tags, pa.int32()),
                                       pa.array(contents, pa.binary())], names=["p", "t", "b"])


def text_entries(content):
    """A text place's counts: each entry its length, its bytes, its counts per side."""
    entries, at = {}, 0
    while at < len(content):
        (length,) = struct.unpack_from("<I", content, at)
        entries[content[at + 4:at + 4 + length].decode()] = struct.unpack_from("<2q", content, at + 4 + length)
        at += 4 + length + 16
    return entries


# a text place between two numeric places with the statistic (four buckets,
# floor(v) clipped to 0..3), their values sent on in ranges of two slots
SENDING = plan((0, 1, 0, 0, -1), (2, 0, 0, 0, -1), (0, 1, 0, 0, -1), range_slots=2, ks_buckets=4)


def test_values_sent_with_the_counts_are_walked_where_they_land_to_the_differences_of_every_value():
    """The counting pass sends every finite value of its places with the
    statistic on by range of slots, with each range's rows below it: the
    tasks the shuffle gives the ranges to (here two, however the ranges fall
    to them) merge the places' counts as the pass without values does, and
    walk every value of their ranges to the largest and smallest difference
    of the values of each place walked one by one (repeated values, values
    of a batch counted per value, missing and infinite ones among them)."""
    rng = np.random.default_rng(8)
    rows = 150
    sides = rng.integers(0, 2, rows).astype(np.int32)
    wide = [np.round(rng.uniform(-0.5, 4.5, rows), 1), np.round(rng.uniform(-0.5, 4.5, rows), 1)]
    wide[1][:3] = [np.nan, np.inf, 2.0]
    wide[0][40:80] = 2.5  # one batch gives its bucket many values: counted per value
    words = np.array(["a", "b", "c"], dtype=object)[rng.integers(0, 3, rows)]

    def batches(part):
        return pa.RecordBatch.from_arrays([pa.array(sides[part]), pa.array(wide[0][part]),
                                           pa.array(words[part], pa.string()), pa.array(wide[1][part])],
                                          names=["_s", "c0", "c1", "c2"])

    # two sending partitions, the first in batches cut anywhere
    partitions = [[batches(slice(0, 40)), batches(slice(40, 41)), batches(slice(41, 90))], [batches(slice(90, None))]]
    sent = [row for part in partitions for row in sent_rows(base_spark_dataset._drift_counts(SENDING, iter(part)))]
    assert {tag for _, tag, _ in sent} == {0, 1, 2}
    unsent = plan((0, 1, 0, 0, -1), (2, 0, 0, 0, -1), (0, 1, 0, 0, -1), ks_buckets=4)
    counted = [batch for part in partitions for batch in base_spark_dataset._drift_counts(unsent, iter(part))]
    expected_counts = {batch.column(0)[0].as_py(): batch.column(1)[0].as_py()
                       for batch in base_spark_dataset._drift_counts_merged(unsent, iter(counted))}
    expected = {3: every_difference(sides, wide[0]), 4: every_difference(sides, wide[1])}
    for tasks in (1, 2, 3):
        merged, walked = {}, {}
        for task in range(tasks):
            mine = [row for row in sent if row[0] % tasks == task]
            for batch in base_spark_dataset._drift_counts_walked(SENDING, iter([sent_batch(mine)])):
                for key, content in zip(batch.column(0).to_pylist(), batch.column(1).to_pylist()):
                    if key < 3:
                        assert key not in merged
                        merged[key] = content
                    else:
                        high, low = struct.unpack("<2d", content)
                        old_high, old_low = walked.get(key, (-np.inf, np.inf))
                        walked[key] = (max(high, old_high), min(low, old_low))
        assert merged.keys() == expected_counts.keys() == {0, 1, 2}
        assert merged[0] == expected_counts[0] and merged[2] == expected_counts[2]
        assert text_entries(merged[1]) == text_entries(expected_counts[1])
        assert walked == expected, tasks


@pytest.mark.parametrize("rows, words", [
    # a range's sections: the values of each side that go one by one and
    # the counted ones, then those values (a counted one with its rows times
    # two plus its side)
    ([(3, 1, struct.pack("<3Id", 1, 0, 0, 2.5)), (3, 2, struct.pack("<4q", 0, 0, 1, 1))],
     "entries it cannot read"),                                                 # bucket 2 sent by range 0
    ([(3, 1, struct.pack("<3Id", 1, 0, 0, float("nan"))), (3, 2, struct.pack("<4q", 0, 0, 1, 1))],
     "entries it cannot read"),
    ([(3, 1, struct.pack("<3IdI", 0, 0, 1, 0.5, 1)), (3, 2, struct.pack("<4q", 0, 0, 1, 1))],
     "entries it cannot read"),                                                 # a counted value of no rows
    ([(3, 1, struct.pack("<3Id", 1, 0, 0, 0.5))], "entries it cannot read"),   # no rows in the place
    ([(3, 1, struct.pack("<3Id", 2, 0, 0, 0.5)), (3, 2, struct.pack("<4q", 0, 0, 1, 1))],
     "entries it cannot read"),                                                 # fewer values than said
    ([(3, 2, struct.pack("<4q", 2, 0, 1, 1))], "counts they cannot read"),      # more below than in the place
    ([(3, 2, b"\0" * 8)], "counts they cannot read"),
    ([(7, 1, b"")], "counts they cannot read"),                                 # no such range
    ([(0, 5, b"")], "counts they cannot read"),                                 # no such row
])
def test_what_the_walk_of_values_sent_cannot_read_is_refused(rows, words):
    with pytest.raises(ValueError, match=words):
        list(base_spark_dataset._drift_counts_walked(SENDING, iter([sent_batch(rows)])))


def test_the_result_batches_hold_the_types_their_queries_declare():
    """Spark refuses a batch whose types differ from the query's schema: the
    counts' rows (p int, b binary), the walk's ranges (r int, b binary) and
    its differences (p int, hi double, lo double), an empty result too."""
    counted = pa.schema([("p", pa.int32()), ("b", pa.binary())])
    ranges = pa.schema([("r", pa.int32()), ("b", pa.binary())])
    walked = pa.schema([("p", pa.int32()), ("hi", pa.float64()), ("lo", pa.float64())])
    rows = [pa.RecordBatch.from_arrays([pa.array([0, 1], pa.int32()), pa.array(["a", "b"])], names=["_s", "c0"])]
    values = [pa.RecordBatch.from_arrays([pa.array([0, 1, 1], pa.int32()), pa.array([0.25, 0.5, 0.75])],
                                         names=["_s", "c0"])]
    counts = list(base_spark_dataset._drift_counts(TEXT, iter(rows)))
    pieces = list(base_spark_dataset._ks_cells(WALK, iter(values)))
    for batches, schema, least in [(counts, counted, 1),
                                   (list(base_spark_dataset._drift_counts_merged(TEXT, iter(counts))), counted, 1),
                                   (pieces, ranges, 1),
                                   (list(base_spark_dataset._ks_walked(WALK, iter(pieces))), walked, 1),
                                   (list(base_spark_dataset._ks_walked(WALK, iter([]))), walked, 0)]:
        assert batches and all(batch.schema == schema for batch in batches)
        assert sum(batch.num_rows for batch in batches) >= least


def test_a_worker_loads_the_native_passes_without_the_spark_datasets_package():
    """A Python worker imports the module of the function Spark pickled: the
    native passes' module loads without pandas, SciPy or PySpark (1-2 s a
    worker otherwise), and the functions are the ones the datasets hand out."""
    import functools
    import subprocess
    import sys

    from pyspark import cloudpickle

    from zorq_quorvel.spark.datasets import base_spark_dataset as datasets

    names = ["_drift_counts", "_drift_counts_merged", "_drift_counts_walked", "_ks_cells", "_ks_walked",
             "_distribution_cells",
             "_distribution_summed", "_level_cells", "_summed_cells"]
    pickled = cloudpickle.dumps([functools.partial(getattr(datasets, name), b"") for name in names])
    worker = ("import pickle, sys; functions = pickle.loads(sys.stdin.buffer.read()); "
              "print(sorted({f.func.__module__ for f in functions}), "
              "sorted(m for m in ('pandas', 'scipy', 'pyspark', 'sklearn') if m in sys.modules))")
    done = subprocess.run([sys.executable, "-c", worker], input=pickled, capture_output=True, check=True)
    assert done.stdout.decode().split() == ["['zorq_quorvel._spark_executors']", "[]"]
