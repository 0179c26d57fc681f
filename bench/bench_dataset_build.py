"""Building a dataset from a frame of 200,000 rows x 100 float columns (the
road of every snapshot: the builder splits the rows, the dataset stacks and
pairs them; its checksums are made when first read), a `SimpleDataset` and a
`BiasDataset`, and a `SimpleDataset` whose checksums are then read (as a
snapshot does), against one copy of the same frame timed in turn with each
in the same run;
then, in fresh processes, the memory a built dataset holds and peaks at per
byte of its input, and the peak of the drift scan end to end (both datasets
of 1,000,000 x 100 built, then scanned).

Goals: a build in at most twice the time of one copy (ratio >= 0.5x), a
dataset holding at most 1.5x its input, the end-to-end drift scan under 4 GB.

Set ZQ_BENCH_ROWS to change the rows of the build (default 200,000) and
ZQ_BENCH_SCAN_ROWS those of the end-to-end scan (default 1,000,000; 0 leaves
the scan out); ZQ_BENCH_SCAN_DTYPE sets the scan's float columns' type
(default float64; float32 halves them). The scan's process holds each frame
only until its dataset is built, as a program that loads one table after the
other does. ZQ_BENCH_SCAN_INPUT=mapped reads each of the scan's frames
memory-mapped from a .npy file written beforehand (the same values; the
files go to ZQ_BENCH_SCAN_FOLDER, by default the system's temporary folder,
and are removed afterwards), as a program does with tables too large to
hold twice: the pages of the input are then the file's, which the system
can drop, and only the datasets' own rows are the process's memory. The
scan reports the process's peak resident memory and the peak of its
anonymous memory (sampled every 10 ms), which leaves out mapped file
pages."""
import gc
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import tracemalloc
import types

import numpy as np
import pandas as pd

ROWS = int(os.environ.get("ZQ_BENCH_ROWS", "200000"))
SCAN_ROWS = int(os.environ.get("ZQ_BENCH_SCAN_ROWS", "1000000"))
COLUMNS = 100
SCAN_DTYPE = np.dtype(os.environ.get("ZQ_BENCH_SCAN_DTYPE", "float64"))
SCAN_INPUT = os.environ.get("ZQ_BENCH_SCAN_INPUT", "memory")


def make_frame(rows, shift=0.0, seed=0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"n{i}": rng.normal(shift if i < 8 else 0.0, 1.0, rows).astype(dtype, copy=False)
                          for i in range(COLUMNS)})
    frame["y"] = rng.integers(0, 2, rows)
    return frame


def mapped_frame(rows, shift, seed, dtype, folder):
    """The features and the target of make_frame, the features written column
    by column to a .npy file and read back memory-mapped, read-only (the
    frame's one block is the mapping, not a copy)."""
    rng = np.random.default_rng(seed)
    path = os.path.join(folder, f"frame-{seed}.npy")
    block = np.lib.format.open_memmap(path, mode="w+", dtype=dtype, shape=(COLUMNS, rows))
    for i in range(COLUMNS):
        block[i] = rng.normal(shift if i < 8 else 0.0, 1.0, rows).astype(dtype, copy=False)
    target = pd.Series(rng.integers(0, 2, rows), name="y")
    block.flush()
    del block
    features = pd.DataFrame(np.load(path, mmap_mode="r").T, columns=[f"n{i}" for i in range(COLUMNS)], copy=False)
    return features, target


class AnonymousPeak:
    """The highest anonymous resident memory of this process (RssAnon of
    /proc/self/status), sampled every 10 ms while it runs."""

    def __init__(self):
        self.peak = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    @staticmethod
    def now():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
        return 0

    def _sample(self):
        while not self._done.wait(0.01):
            self.peak = max(self.peak, self.now())

    def stop(self):
        self._done.set()
        self._thread.join()
        return max(self.peak, self.now())


def simple(features, target):
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    names = list(features.columns)
    return (SimpleDatasetBuilder().add_feature_names(names).add_continuous_features(names)
            .add_feature_data(features).add_target_data(target).add_target_name("y")
            .add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build())


def bias(features, target, protected):
    from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder

    names = list(features.columns)
    return (BiasDatasetBuilder().add_feature_names(names).add_continuous_features(names)
            .add_feature_data(features).add_target_data(target).add_target_name("y")
            .add_protected_name("sex").add_protected_data(protected)
            .add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build())


def held_memory(kind, rows):
    """The memory a dataset holds after its build and the peak during it, per
    byte of its input (the feature frame and the target), as the allocations
    traced by tracemalloc (NumPy reports its buffers to it). A small dataset
    is built first, so that the modules a first build imports are not counted
    as what the dataset holds."""
    small = make_frame(100)
    warm_up = simple if kind == "simple" else bias
    warm_up(*((small.drop(columns="y"), small["y"]) if kind == "simple"
              else (small.drop(columns="y"), small["y"], pd.Series(np.zeros(100, dtype=int)))))
    del small, warm_up
    frame = make_frame(rows)
    features, target = frame.drop(columns="y"), frame["y"]
    protected = pd.Series(np.random.default_rng(1).integers(0, 2, rows))
    del frame
    gc.collect()
    input_bytes = features.memory_usage(index=False).sum() + target.memory_usage(index=False)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    dataset = simple(features, target) if kind == "simple" else bias(features, target, protected)
    gc.collect()
    held, peak = tracemalloc.get_traced_memory()
    assert dataset.number_of_samples == rows
    print((held - before) / input_bytes, (peak - before) / input_bytes)


def scan_peak(rows):
    """The drift scan end to end: both frames made (or mapped), both datasets
    built, the scan run; prints the process's peak resident memory and the
    sampled peak of its anonymous memory, in bytes."""
    from zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan

    anonymous = AnonymousPeak()
    folder = tempfile.mkdtemp(prefix="zq-bench-scan-", dir=os.environ.get("ZQ_BENCH_SCAN_FOLDER")) \
        if SCAN_INPUT == "mapped" else None
    try:
        datasets = []
        for shift, seed in ((0.0, 3), (0.5, 4)):
            if folder:
                frame, target = mapped_frame(rows, shift, seed, SCAN_DTYPE, folder)
            else:
                frame = make_frame(rows, shift, seed, SCAN_DTYPE)
                target = frame.pop("y")
            datasets.append(simple(frame, target))
            del frame, target
    finally:
        if folder:
            shutil.rmtree(folder)
    snap = types.SimpleNamespace(dataset=datasets[0], comparison_dataset=datasets[1], name="bench", id=None,
                                 significant_features=[])
    result = DriftMetricScan.execute(snapshot=snap)
    assert {f"n{i}" for i in range(8)} <= {issue.feature for issue in result.issues}
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, anonymous.stop())


def in_subprocess(*args):
    out = subprocess.run([sys.executable, __file__, *map(str, args)], check=True, capture_output=True,
                         text=True).stdout
    return [float(v) for v in out.split()]


def run(best_of, report):
    frame = make_frame(ROWS)
    features, target = frame.drop(columns="y"), frame["y"]
    protected = pd.Series(np.random.default_rng(1).integers(0, 2, ROWS))

    # the same rows give the same checksums whichever frame object holds them
    assert simple(features, target).checksum == simple(features.copy(), target.copy()).checksum

    def paired(build, rounds=5):
        """Best times of one copy and of `build`, timed in turn round after round."""
        copy_best = build_best = float("inf")
        for _ in range(rounds):
            copy_best = min(copy_best, best_of(lambda: features.copy(), repeat=1))
            build_best = min(build_best, best_of(build, repeat=1))
        return build_best, copy_best

    ours, copy = paired(lambda: simple(features, target))
    report(f"SimpleDataset build, {ROWS:,} x {COLUMNS} floats", ours, copy,
           "(reference: one copy of the frame; goal >= 0.5x)")
    ours, copy = paired(lambda: bias(features, target, protected))
    report(f"BiasDataset build, {ROWS:,} x {COLUMNS} floats", ours, copy,
           "(reference: one copy of the frame; goal >= 0.5x)")
    # the checksums are made when first read: a snapshot reads them, so this
    # is the cost of a dataset on the road of every snapshot
    ours, copy = paired(lambda: simple(features, target).overall_checksum, rounds=3)
    report(f"SimpleDataset build + checksums, {ROWS:,} x {COLUMNS}", ours, copy,
           "(reference: one copy of the frame)")

    for kind in ("simple", "bias"):
        held, peak = in_subprocess("held", kind, ROWS)
        print(f"{kind} dataset of {ROWS:,} x {COLUMNS}: holds {held:.2f}x its input, peaks at {peak:.2f}x "
              f"during the build (goal: holds <= 1.5x)", flush=True)

    if SCAN_ROWS == 0:
        return
    peak, anonymous = in_subprocess("scan", SCAN_ROWS)
    input_bytes = 2 * SCAN_ROWS * (COLUMNS * SCAN_DTYPE.itemsize + 8)
    source = ", inputs memory-mapped" if SCAN_INPUT == "mapped" else ""
    print(f"drift scan end to end, 2 x {SCAN_ROWS:,} x {COLUMNS} {SCAN_DTYPE}{source}: peak {peak / 2 ** 30:.2f} GiB "
          f"resident, {anonymous / 2 ** 30:.2f} GiB anonymous, for {input_bytes / 2 ** 30:.2f} GiB of input frames "
          f"(goal < 4 GB at 1,000,000 rows)", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["held"]:
        held_memory(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["scan"]:
        scan_peak(int(sys.argv[2]))
    else:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from run import best_of as measure, report as print_report

        run(measure, print_report)
