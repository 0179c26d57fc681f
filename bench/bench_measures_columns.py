"""psi, Jensen-Shannon and Kolmogorov-Smirnov called column by column, as users
and the pipelines call them, over a table of 1,000,000 rows x 100 float
columns (a shift planted in 10 of them), against the plain NumPy/SciPy
computation of the same values column by column (numpy.histogram on the
default equal-width buckets, the psi sum, scipy.spatial.distance.jensenshannon,
scipy.stats.ks_2samp). Prints the ratio and the cores kept busy (process CPU
time over wall time) of our run."""
import math
import os
import time

import numpy as np
from scipy import stats
from scipy.spatial.distance import jensenshannon

ROWS, COLUMNS, SHIFTED = 1_000_000, 100, 10


def make_frames(rows, columns, seed=0):
    rng = np.random.default_rng(seed)
    base = np.empty((rows, columns), order="F")
    comparison = np.empty((rows, columns), order="F")
    for k in range(columns):
        base[:, k] = rng.normal(0.0, 1.0, rows)
        comparison[:, k] = rng.normal(0.1 if k < SHIFTED else 0.0, 1.0, rows)
    return base, comparison


def reference_fractions(expected, new):
    """The default buckets: max(10, round(1 + 3.322 log10(n))) equal widths
    over both samples, as fractions of each sample."""
    combined = np.concatenate((expected, new))
    bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    lowest, highest = combined.min(), combined.max()
    edges = np.arange(0, bins + 1) / bins * 100
    edges += -edges.min()
    edges *= (highest - lowest) / edges.max()
    edges += lowest
    edges[-1] = highest
    return (np.histogram(expected, edges)[0] / len(expected), np.histogram(new, edges)[0] / len(new))


def reference(base, comparison):
    values = []
    for k in range(base.shape[1]):
        e, a = reference_fractions(base[:, k], comparison[:, k])
        e_floor, a_floor = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
        values.append((float(np.sum((e_floor - a_floor) * np.log(e_floor / a_floor))), float(jensenshannon(e, a)),
                       float(stats.ks_2samp(base[:, k], comparison[:, k]).pvalue)))
    return values


def ours(base, comparison):
    from zorq_quorvel.core.measures import jensen_shannon, kolmogorov_smirnov, psi

    return [(float(psi(base[:, k], comparison[:, k]).value), float(jensen_shannon(base[:, k], comparison[:, k]).value),
             float(kolmogorov_smirnov(base[:, k], comparison[:, k]).value)) for k in range(base.shape[1])]


def timed(fn):
    wall, cpu = time.perf_counter(), os.times()
    fn()
    cpu_after = os.times()
    wall = time.perf_counter() - wall
    return wall, (cpu_after.user - cpu.user + cpu_after.system - cpu.system) / wall


def run(best_of, report, rows=ROWS, columns=COLUMNS, rounds=2):
    base, comparison = make_frames(rows, columns)
    mine, theirs = ours(base, comparison), reference(base, comparison)
    for k, (got, expected) in enumerate(zip(mine, theirs)):
        for value, wanted in zip(got, expected):
            assert math.isclose(value, wanted, rel_tol=1e-9, abs_tol=1e-300), (k, got, expected)
    assert sum(p < 0.05 for _, _, p in mine[:SHIFTED]) == SHIFTED
    # interleaved rounds, ours then the reference, the best of each kept
    mine_timed, reference_times = [], []
    for _ in range(rounds):
        mine_timed.append(timed(lambda: ours(base, comparison)))
        reference_times.append(timed(lambda: reference(base, comparison))[0])
    best = min(mine_timed, key=lambda pair: pair[0])
    report(f"psi + JS + KS per column, {columns} x {rows:,}", best[0], min(reference_times),
           note=f"({best[1]:.1f} cores busy)")


if __name__ == "__main__":
    import sys

    sys.path.insert(0, os.path.dirname(__file__))
    from run import best_of, report

    run(best_of, report)
