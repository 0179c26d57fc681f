"""Exploratory tree and its demographic summary on 200,000 rows x 4 features
(2 categorical, 2 continuous) with a planted segment whose target differs,
grown with the default distance (SciPy's ks_2samp itself, whose split
statistics the tree computes natively) against the same tree given
`lambda a, b: ks_2samp(a, b)` (every candidate side scored by SciPy).

Both grow the same tree (checked); the ratio is plain time / default time.
MIN_SAMPLES bounds the number of nodes: the plain search costs up to
99 candidates x 2 SciPy calls per continuous column and node over all rows."""
import sys
import threading
import time

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from zorq_quorvel.core.algorithms.eda_decisiontree import ZorqEDADecisionTree

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
MIN_SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000


def make_data(rows, seed=5):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame(
        {
            "sex": rng.choice(["F", "M"], rows).astype(object),
            "region": rng.choice(["north", "south", "east", "west"], rows).astype(object),
            "age": rng.integers(18, 90, rows).astype(float),
            "income": np.round(rng.normal(50_000.0, 15_000.0, rows), -3),
        }
    )
    planted = (x["sex"] == "F").to_numpy() & (x["age"] > 60).to_numpy()
    y = pd.Series((rng.random(rows) < np.where(planted, 0.7, 0.3)).astype(int))
    return x, y


def grow(x, y, metric=None):
    kwargs = dict(categorical=["sex", "region"], continuous=["age", "income"], min_samples=MIN_SAMPLES)
    if metric is not None:
        kwargs["distance_metric"] = metric
    start = time.perf_counter()
    tree = ZorqEDADecisionTree(x, y, **kwargs)
    summary = tree.get_demographic_summary()
    return time.perf_counter() - start, summary


def in_deep_thread(function, *args):
    # a tree whose best splits peel a few rows at a time nests one constructor
    # per level: give the growth a large stack and recursion limit
    result = []
    threading.stack_size(1 << 29)
    sys.setrecursionlimit(50_000)
    worker = threading.Thread(target=lambda: result.append(function(*args)))
    worker.start()
    worker.join()
    return result[0]


def main():
    x, y = make_data(ROWS)
    default_time, default_summary = in_deep_thread(grow, x, y)
    print(f"default (native ks_2samp split scores) {default_time:.2f} s", flush=True)
    plain_time, plain_summary = in_deep_thread(grow, x, y, lambda a, b: ks_2samp(a, b))
    assert list(default_summary["segment"]) == list(plain_summary["segment"])
    print(f"rows={ROWS} min_samples={MIN_SAMPLES} segments={len(default_summary)}")
    print(f"plain ks_2samp callable                 {plain_time:.2f} s")
    print(f"ratio plain / default                   {plain_time / default_time:.1f}x")


if __name__ == "__main__":
    main()
