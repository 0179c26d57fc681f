"""The five root-cause scans of a snapshot against the plain scan of the same
snapshot in the same run, at the sizes users have: each line prints the
root-cause scan's time, the plain scan's time (a plain scan under 0.2 s
counts as 0.2 s) and their ratio, and the peak memory the scan allocated
against the bytes of the snapshot's frames.

The table: numeric columns (half normal, half integer-valued) and every
fifth column categorical; y follows n0; the predictions are wrong in a
planted segment (c4 == "v3" and n1 > 25); the comparison frame shifts n2
and flips y in that segment, so the drift and concept-drift searches have a
segment to find.

    python bench/bench_rca_scale.py                 # 200,000 x 20 and 10,000 x 50
    python bench/bench_rca_scale.py 1000000x20 10000x400
    python bench/bench_rca_scale.py 200000x20 --scaled    # also 2x and 4x rows and columns,
                                                          # with each scan's time at 2x and 4x
                                                          # over its time at 1x (linear: 2 and 4)
    ZQ_BENCH_SCANS=drift,concept python bench/bench_rca_scale.py 10000x50

The drift and concept-drift scans grow a tree per scored feature over every
other column, so with every feature scored their time grows with the square
of the columns; with --scaled they also run at 2x and 4x the columns with
the base size's features scored (`features=`), each of those trees splitting
on every column: the growth of the search itself (linear: 2 and 4).
"""
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

DEFAULT_SIZES = ["200000x20", "10000x50"]
FLOOR = 0.2  # a plain scan under this many seconds counts as this many

# (short name, root-cause scan, plain scan, options of both)
SCANS = [
    ("accuracy", "scan_accuracy_metrics_rca", "scan_accuracy_metrics", {"metric_filter": ["accuracy"]}),
    ("bias", "scan_bias_metrics_rca", "scan_bias_metrics", {"metric_filter": ["demographic_parity"]}),
    ("drift", "scan_drift_metrics_rca", "scan_drift_metrics", {}),
    ("target", "scan_target_drift_metrics_rca", "scan_target_drift_metrics", {}),
    ("concept", "scan_concept_drift_metrics_rca", "scan_concept_drift_metrics", {}),
]


def column_name(i):
    return f"c{i}" if i % 5 == 4 else f"n{i}"


def make_frame(rows, columns, seed, comparison=False):
    rng = np.random.default_rng(seed)
    data = {}
    for i in range(columns):
        if i % 5 == 4:
            data[column_name(i)] = rng.choice([f"v{k}" for k in range(6)], rows).astype(object)
        elif i % 2:
            data[column_name(i)] = rng.integers(0, 50, rows).astype(float)
        else:
            data[column_name(i)] = rng.normal(size=rows)
    frame = pd.DataFrame(data)
    segment = (frame["c4"] == "v3") & (frame["n1"] > 25)
    frame["y"] = (frame["n0"] > 0).astype(int)
    frame["sex"] = rng.choice(["m", "f"], rows)
    if comparison:
        frame["n2"] = frame["n2"] + 0.5
        frame.loc[segment, "y"] = 1 - frame.loc[segment, "y"]
    frame["pred"] = np.where(segment, 1 - frame["y"], frame["y"])
    return frame


def point_store_at(path):
    from zorq_quorvel.core.db.models import session as session_module

    session_module._dsn = "sqlite:///" + path
    session_module._engine = None
    session_module._Session = None
    setattr(session_module, "__migrated", False)


def snapshots(project, rows, columns):
    from zorq_quorvel.core.biasparams import BiasParams
    from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder

    base, comparison = make_frame(rows, columns, 1), make_frame(rows, columns, 2, comparison=True)
    frame_bytes = int(base.memory_usage(deep=True).sum() + comparison.memory_usage(deep=True).sum())

    numeric = [name for name in base.columns if name.startswith("n")]
    categorical = [name for name in base.columns if name.startswith("c")]

    def simple(frame, name):
        return SimpleDatasetBuilder.dataset(features=frame.drop(columns=["sex"]), label="y", prediction="pred",
                                            cat_col=["y"] + categorical, cont_col=numeric, name=name)

    plain = project.snapshots.create(name=f"plain {rows}x{columns}", dataset=simple(base, "base"),
                                     comparison_dataset=simple(comparison, "comparison"), model=None)
    biased = BiasDatasetBuilder.from_dataframe(base, target_feature="y", prediction_feature="pred",
                                               protected_feature="sex").build()
    params = BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1,
                        negative_outcome_label=0)
    bias = project.snapshots.create(name=f"bias {rows}x{columns}", dataset=biased, model=None, bias_params=params)
    return plain, bias, frame_bytes


def resident(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def timed(fn):
    """Seconds and the peak resident memory above the memory before the call
    (the kernel's high-water mark, reset first), native buffers included."""
    before = resident("VmRSS:")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    start = time.perf_counter()
    fn()
    seconds = time.perf_counter() - start
    return seconds, max(resident("VmHWM:") - before, 0)


def timed_plain(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# the scans that score every feature unless told which (the features= keyword)
SCORED_SCANS = ("drift", "concept")
SAME_SCORED = " (base size's features scored)"


def run_size(project, rows, columns, chosen, memory, times, held_columns=None):
    plain_snapshot, bias_snapshot, frame_bytes = snapshots(project, rows, columns)
    print(f"-- {rows:,} rows x {columns} columns (frames {frame_bytes / 2**20:.1f} MiB)", flush=True)
    for short, rca, plain, options in SCANS:
        if chosen and short not in chosen:
            continue
        snapshot = bias_snapshot if short == "bias" else plain_snapshot
        plain_seconds = timed_plain(lambda: getattr(snapshot, plain)(**options))
        if memory:
            seconds, peak = timed(lambda: getattr(snapshot, rca)(**options))
        else:
            seconds, peak = timed_plain(lambda: getattr(snapshot, rca)(**options)), 0
        counted = max(plain_seconds, FLOOR)
        times[(rca, rows, columns)] = seconds
        note = f"   peak {peak / 2**20:8.1f} MiB = {peak / frame_bytes:5.2f}x frames" if memory else ""
        print(f"{rca:<32} {seconds:8.2f} s   plain {plain_seconds:6.2f} s   ratio {seconds / counted:6.1f}x{note}",
              flush=True)
        if short in SCORED_SCANS and held_columns and held_columns < columns:
            held = dict(options, features=[column_name(i) for i in range(held_columns)])
            seconds = timed_plain(lambda: getattr(snapshot, rca)(**held))
            times[(rca + SAME_SCORED, rows, columns)] = seconds
            print(f"{rca:<32} {seconds:8.2f} s   with the first {held_columns} features scored", flush=True)


def base_sizes_of(arguments):
    sizes = [a for a in arguments if not a.startswith("--")] or DEFAULT_SIZES
    return [tuple(int(part) for part in size.lower().split("x")) for size in sizes]


def sizes_of(arguments):
    """(rows, columns, the base size's columns where it is a size of more columns than its base)"""
    parsed = base_sizes_of(arguments)
    if "--scaled" in arguments:
        return [(r * k, c, None) for r, c in parsed for k in (1, 2, 4)] + \
            [(r, c * k, c) for r, c in parsed for k in (2, 4)]
    return [(r, c, None) for r, c in parsed]


def print_growth(times, sizes):  # sizes: the base sizes asked for
    """Each scan's time at 2x and 4x the rows and the columns of a base size
    over its time at the base size (time linear in rows and columns: 2 and 4)."""
    for rows, columns in sizes:
        print(f"-- growth from {rows:,} x {columns} (linear: 2.0 and 4.0)", flush=True)
        for rca in sorted({key[0] for key in times}):
            base = times.get((rca.replace(SAME_SCORED, ""), rows, columns))
            if not base:
                continue
            parts = []
            for label, size in (("rows", lambda k: (rows * k, columns)), ("columns", lambda k: (rows, columns * k))):
                if rca.endswith(SAME_SCORED) and label == "rows":
                    continue
                for k in (2, 4):
                    other = times.get((rca,) + size(k))
                    if other is not None:
                        parts.append(f"{k}x {label} {other / base:5.2f}")
            print(f"{rca:<32} " + "   ".join(parts), flush=True)


def main(arguments=()):
    from zorq_quorvel.core.projects import Project

    chosen = {name for name in os.environ.get("ZQ_BENCH_SCANS", "").split(",") if name}
    memory = os.environ.get("ZQ_BENCH_MEMORY", "1") != "0"
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as folder:
        point_store_at(os.path.join(folder, "bench.db"))
        project = Project("root causes at scale")
        sizes = sizes_of(list(arguments))
        times = {}
        for rows, columns, held_columns in sizes:
            run_size(project, rows, columns, chosen, memory, times, held_columns)
        if "--scaled" in arguments:
            print_growth(times, base_sizes_of(list(arguments)))


if __name__ == "__main__":
    main(sys.argv[1:])
