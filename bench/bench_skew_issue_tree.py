"""The recursive skew issue tree on ROWS x 10 columns (6 continuous, 3
categorical, the protected 0/1 column) against a plain NumPy implementation
of the same growth and scores: per node and candidate, boolean masks over
the node's rows and four counts. The tree sorts each continuous column of a
node once and reads every threshold's counts from prefix sums.

Both find the same segments with the same rows (checked); the ratio is plain
time / tree time."""
import math
import sys
import time

import numpy as np
import pandas as pd

from zorq_quorvel.core.algorithms.decisiontree import SkewIssueDecisionTree

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
MIN_SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else ROWS // 50
MAX_DEPTH = 4
THRESHOLD = 0.45
CONTINUOUS = [f"f{i}" for i in range(6)]
CATEGORICAL = ["c0", "c1", "c2", "g"]


def make_data(rows, seed=3):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({name: np.round(rng.normal(size=rows), 3) for name in CONTINUOUS})
    for name in CATEGORICAL[:3]:
        x[name] = rng.choice(["north", "south", "east", "west"], rows).astype(object)
    x["g"] = rng.integers(0, 2, rows)
    planted = (x["c1"] == "east").to_numpy() & (x["f2"] > 0.3).to_numpy()
    rate = np.where(planted & (x["g"] == 1).to_numpy(), 0.9, np.where(planted, 0.2, 0.5))
    y = (rng.random(rows) < rate).astype(int)
    return x, y


# ---------------------------------------------------------------- the plain implementation


def skew(privileged, unprivileged, positive, rows):
    counts = [np.count_nonzero(unprivileged & positive & rows), np.count_nonzero(unprivileged & rows),
              np.count_nonzero(privileged & positive & rows), np.count_nonzero(privileged & rows)]
    unprivileged_rate = counts[0] / counts[1] if counts[1] > 0 else 0.0
    privileged_rate = counts[2] / counts[3] if counts[3] > 0 else 0.0
    return abs(unprivileged_rate - privileged_rate)


class PlainNode:
    def __init__(self, columns, privileged, unprivileged, positive, mask, depth, name):
        self.columns, self.mask, self.depth, self.name = columns, mask, depth, name
        self.flags = (privileged, unprivileged, positive)
        self.samples = int(mask.sum())
        self.score = skew(*self.flags, mask)
        self.children = []

    def leaf(self):
        return self.samples < MIN_SAMPLES or self.score > THRESHOLD

    def node_flags(self):
        return [flag[self.mask] for flag in self.flags]

    def best_split(self):
        best = (-math.inf, None, [])
        privileged, unprivileged, positive = self.node_flags()
        for name, values in self.columns.items():
            if name == "g":
                continue
            node_values = values[self.mask]
            distinct = pd.unique(node_values)
            if len(distinct) <= 1:
                continue
            if name in CATEGORICAL:
                score = 0.0
                for item in distinct:
                    rows = np.zeros(len(node_values), bool) if pd.isna(item) else node_values == item
                    score = max(score, skew(privileged, unprivileged, positive, rows))
                if score > best[0]:
                    best = (score, name, list(distinct))
                continue
            step = max(MIN_SAMPLES / self.samples, 0.01)
            levels = [i * step for i in range(1, int(math.floor(1 / step)))]
            thresholds = np.unique(np.nanquantile(node_values, levels)).tolist() if levels else [np.nanmedian(node_values)]
            for threshold in thresholds:
                score = max(0.0, skew(privileged, unprivileged, positive, node_values <= threshold),
                            skew(privileged, unprivileged, positive, node_values > threshold))
                if score > best[0]:
                    best = (score, name, [threshold])
        return best

    def grow(self):
        if self.leaf():
            return
        score, name, items = self.best_split()
        if self.depth >= MAX_DEPTH or score == 0.0 or name is None:
            return
        values = self.columns[name]
        if len(items) == 1:
            plans = [(self.mask & (values <= items[0]), f"`{name}` <= {items[0]}"),
                     (self.mask & (values > items[0]), f"`{name}` > {items[0]}")]
        else:
            plans = [(self.mask & (values == item), f'`{name}` == "{item}"') for item in items]
        if any(mask.sum() == self.samples for mask, _ in plans):
            return
        for mask, rule in plans:
            child = PlainNode(self.columns, *self.flags, mask, self.depth + 1, f"{self.name} and {rule}" if self.name else rule)
            if child.samples >= MIN_SAMPLES:
                child.grow()
            self.children.append(child)

    def segments(self):
        if self.score > THRESHOLD and self.samples >= MIN_SAMPLES:
            return {self.name or "all": self.mask}
        found = {}
        for child in self.children:
            found.update(child.segments())
        return found


def plain_tree(x, y):
    columns = {name: x[name].to_numpy() for name in x.columns}
    columns.update({name: columns[name].astype(float) for name in CONTINUOUS})
    protected = x["g"].to_numpy()
    root = PlainNode(columns, protected == 1, protected == 0, y == 1, np.ones(len(x), bool), 0, "")
    root.grow()
    return root.segments()


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    x, y = make_data(ROWS)
    tree_time, tree = timed(lambda: SkewIssueDecisionTree(
        x, y, protected="g", privileged=1, unprivileged=0, positive_class=[1], negative_class=0,
        continuous=CONTINUOUS, categorical=CATEGORICAL, threshold=THRESHOLD, min_samples=MIN_SAMPLES,
        max_depth=MAX_DEPTH))
    plain_time, plain = timed(lambda: plain_tree(x, y))
    segments = tree.get_segments()
    assert list(segments) == list(plain), (list(segments), list(plain))
    assert all((segments[name] == plain[name]).all() for name in plain)
    print(f"skew issue tree on {ROWS:,} rows x 10 columns, depth {MAX_DEPTH}, min_samples {MIN_SAMPLES:,}: "
          f"{len(segments)} segments; tree {tree_time:.2f} s, plain NumPy {plain_time:.2f} s, "
          f"ratio {plain_time / tree_time:.1f}x")


if __name__ == "__main__":
    main()
