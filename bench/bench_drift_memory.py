"""The memory peak of a drift scan against the size of the user's frames:
two frames of 1,000,000 and of 10,000,000 rows x 20 float columns (and a
0/1 target), both kept by the program as a user keeps them, both built into
datasets and scanned with the default measures. Each size runs in a fresh
process, which prints the peak resident memory of the whole process
(VmHWM: the interpreter, its imports and everything the scan made) and the
frames' own bytes (memory_usage(deep=True)); the ratio of the two is the
figure reported, with the goal of at most 2.5x. Printed beside it: the
baseline of the interpreter with the scanner, pandas and SciPy imported and
the project opened, the peak above that baseline over the frames, and the
resident memory each step adds (the frames, their datasets, the snapshot,
the scan's peak). A dataset holds one shuffled copy of its rows (its
splits), so the frames, that copy, the imports and a working set per column
add up to about 3x the frames; less needs splits that are not copies. The
bytes of that copy are printed too, with the least peak any scan could have
while the datasets hold it (the baseline, the frames and the copy, nothing
for the scan): the part of the figure that no change to the scan removes. The
scan runs as a user runs it: a snapshot made in a project (a store of its
own in a temporary folder), then its scan_drift_metrics().
ZQ_BENCH_MEMORY_ROWS gives other sizes, comma-separated (default
1000000,10000000)."""
import os
import resource
import shutil
import subprocess
import sys
import tempfile

import numpy as np

SIZES = [int(size) for size in os.environ.get("ZQ_BENCH_MEMORY_ROWS", "1000000,10000000").split(",") if size]
COLUMNS, SHIFTED = 20, 4
GOAL = 2.5


def status_bytes(field):
    """A memory figure of this process from /proc/self/status (VmRSS, VmHWM),
    in bytes; None where the system has no such file."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def resident_bytes():
    """The resident memory of this process now."""
    return status_bytes("VmRSS") or 0


def peak_bytes():
    """The peak resident memory of this process. ru_maxrss would not do on
    Linux: a process started by fork and exec begins with its parent's peak
    (the kernel keeps the larger of the two across exec), so below a parent
    that once held more (the bench runner after other benches) it stays at
    the parent's figure and the scan's own peak never shows. The peak of
    this process's own memory is VmHWM in /proc/self/status."""
    peak = status_bytes("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def make_frames(rows, shift, seed):
    """The features (one float64 block, filled column by column, so that no
    temporary copy is made) and the 0/1 target."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    block = np.empty((rows, COLUMNS), order="F")
    for i in range(COLUMNS):
        block[:, i] = rng.normal(shift if i < SHIFTED else 0.0, 1.0, rows)
    features = pd.DataFrame(block, columns=[f"n{i}" for i in range(COLUMNS)], copy=False)
    return features, pd.Series(rng.integers(0, 2, rows), name="y")


def build(features, target):
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    names = list(features.columns)
    return (SimpleDatasetBuilder().add_feature_names(names).add_continuous_features(names)
            .add_feature_data(features).add_target_data(target).add_target_name("y")
            .add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build())


def scan(rows):
    """In the fresh process: the baseline, then the frames, their datasets,
    the snapshot (in a store of its own) and the scan; prints the whole
    process's peak, the baseline, the frames' bytes and the resident memory
    after each step (the scan's: its peak)."""
    os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zq-bench-memory-")
    import pandas  # noqa: F401  (the baseline holds the libraries a scan uses)
    import scipy.stats  # noqa: F401
    from zorq_quorvel.core import projects
    from zorq_quorvel.core.models import DefaultLogisticRegression

    project = projects.open("memory")
    baseline = peak_bytes()
    frames = [make_frames(rows, shift, seed) for shift, seed in ((0.0, 3), (0.3, 4))]
    frame_bytes = sum(int(np.sum(part.memory_usage(deep=True))) for frame in frames for part in frame)
    steps = [resident_bytes()]
    datasets = [build(*frame) for frame in frames]
    steps.append(resident_bytes())
    # the rows each dataset holds of its own: every split is a row range of them
    held = sum(int(np.sum(dataset._all_data.memory_usage(deep=True))) for dataset in datasets)
    snapshot = project.snapshots.create(name="memory", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=DefaultLogisticRegression())
    steps.append(resident_bytes())
    _, issues, _ = snapshot.scan_drift_metrics()
    assert {f"n{i}" for i in range(SHIFTED)} <= set(issues["feature"])
    print(peak_bytes(), baseline, frame_bytes, held, *steps)
    shutil.rmtree(os.environ["XDG_DATA_HOME"])


def run(best_of, report):
    for rows in SIZES:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "scan", str(rows)], check=True,
                             capture_output=True, text=True).stdout
        peak, baseline, frames, held, *steps = (int(value) for value in out.split())
        added = [later - earlier for earlier, later in zip([baseline] + steps, steps + [peak])]
        gb = 1e9
        print(f"drift scan memory, 2 frames of {rows:,} x {COLUMNS} ({frames / gb:.2f} GB): peak {peak / gb:.2f} GB "
              f"in all, {peak / frames:.2f}x the frames (goal <= {GOAL}x); imports and project {baseline / gb:.2f} GB, "
              f"above them {(peak - baseline) / frames:.2f}x the frames; added: frames {added[0] / gb:+.2f}, "
              f"datasets {added[1] / gb:+.2f}, snapshot {added[2] / gb:+.2f}, scan {added[3] / gb:+.2f} GB; "
              f"the datasets' own copy of the rows {held / gb:.2f} GB, so at least "
              f"{(baseline + frames + held) / frames:.2f}x the frames while they hold it", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["scan"]:
        scan(int(sys.argv[2]))
    else:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from run import best_of as measure, report as print_report

        run(measure, print_report)
