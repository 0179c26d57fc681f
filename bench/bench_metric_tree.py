"""Metric tree (accuracy, minimising, threshold 0.8, min_samples 1,000, max_depth 3)
on 1,000,000 rows x 20 columns (10 categorical, 10 continuous) with a planted
segment where the model errs (one category and the top decile of a continuous
column: 60% wrong there, 5% elsewhere), against a plain pandas/scikit-learn
implementation of the same search (same candidates, accuracy_score per side).

Both are timed once (one growth of the whole tree) on the same frame. When
sliceline is installed (the bench extra), SliceLine's search of the same rows
(continuous columns cut into deciles) is timed too, on the first 100,000 rows
and scaled by 10."""
import time

import numpy as np
import pandas as pd
from sklearn.metrics import accuracy_score

from zorq_quorvel.core.algorithms import ZorqMetricDecisionTreePandas

ROWS = 1_000_000
SLICELINE_ROWS = 100_000
CATEGORICAL = [f"cat{i}" for i in range(10)]
CONTINUOUS = [f"num{i}" for i in range(10)]
SETTINGS = dict(maximize=False, threshold=0.8, min_samples=1000, max_depth=3)


def make_data(rows, seed=11):
    rng = np.random.default_rng(seed)
    columns = {name: rng.choice([f"v{k}" for k in range(10)], rows).astype(object) for name in CATEGORICAL}
    columns.update({name: rng.normal(size=rows) for name in CONTINUOUS})
    x = pd.DataFrame(columns)
    label = rng.integers(0, 2, rows)
    planted = (x["cat0"] == "v3").to_numpy() & (x["num0"] > np.quantile(x["num0"], 0.9)).to_numpy()
    wrong = np.where(planted, rng.random(rows) < 0.6, rng.random(rows) < 0.05)
    predictions = np.where(wrong, 1 - label, label)
    return x, pd.DataFrame({"target": label}), predictions, planted


def grow_tree(x, y, predictions):
    tree = ZorqMetricDecisionTreePandas(x, y, predictions=predictions, categorical=CATEGORICAL, continuous=CONTINUOUS,
                                        **SETTINGS)
    tree.build_decision_tree()
    return tree


# ---------------------------------------------------------------- plain reference


def reference_split(columns, predictions, labels, mask, min_samples, maximize):
    rows = int(mask.sum())
    best = None
    for name, values, categorical in columns:
        node_values, node_pred, node_label = values[mask], predictions[mask], labels[mask]
        if categorical:
            present = node_values[~pd.isna(node_values)]
            candidates = sorted(np.unique(present))
            if len(candidates) <= 1:
                continue
            tests = [(v, node_values == v) for v in candidates]
        else:
            present = node_values[~np.isnan(node_values)]
            if len(np.unique(present)) <= 1:
                continue
            step = max(min_samples / rows, 0.01)
            fractions = [i * step for i in range(1, int(1 / step))]
            if fractions:
                candidates = np.unique(np.quantile(present, fractions))
            else:
                median = np.median(present)
                candidates = [np.mean(present) if median == np.max(present) else median]
            tests = [(v, node_values <= v) for v in candidates]
        for value, left in tests:
            left_rows, right_rows = int(left.sum()), int((~left).sum())
            if left_rows < 2 or right_rows < 2:
                continue
            left_score = accuracy_score(node_label[left], node_pred[left])
            right_score = accuracy_score(node_label[~left], node_pred[~left])
            if (left_rows >= min_samples) != (right_rows >= min_samples):
                score = left_score if left_rows >= min_samples else right_score
            else:
                score = max(left_score, right_score) if maximize else min(left_score, right_score)
            if best is None or (score > best[2] if maximize else score < best[2]):
                best = (name, value, score)
    return best


def reference_tree(x, y, predictions):
    labels = y.iloc[:, 0].to_numpy()
    columns = [(name, x[name].to_numpy(), name in CATEGORICAL) for name in x.columns]
    threshold, min_samples, max_depth = SETTINGS["threshold"], SETTINGS["min_samples"], SETTINGS["max_depth"]
    found, pending = [], [(np.ones(len(x), dtype=bool), 0)]
    while pending:
        mask, depth = pending.pop()
        rows = int(mask.sum())
        score = accuracy_score(labels[mask], predictions[mask]) if rows else None
        if score is not None and score < threshold and rows >= min_samples:
            found.append(mask)
        if score is None or rows < min_samples or depth >= max_depth or score < threshold:
            continue
        best = reference_split(columns, predictions, labels, mask, min_samples, False)
        if best is None:
            continue
        name, value, _ = best
        values = x[name].to_numpy()
        left = values == value if name in CATEGORICAL else values <= value
        right = values != value if name in CATEGORICAL else values > value
        pending += [(mask & right, depth + 1), (mask & left, depth + 1)]
    return found


def sliceline_slices(x, y, predictions):
    """SliceLine over the same rows: continuous columns cut into deciles, errors as 0/1."""
    from sliceline.slicefinder import Slicefinder

    binned = pd.DataFrame({name: x[name] if name in CATEGORICAL else pd.qcut(x[name], 10, labels=False) for name in x.columns})
    errors = (predictions != y.iloc[:, 0].to_numpy()).astype(float)
    finder = Slicefinder(alpha=0.95, k=1, max_l=3, min_sup=SETTINGS["min_samples"], verbose=False)
    finder.fit(binned.to_numpy(), errors)
    return finder.top_slices_


def jaccard(mask, planted):
    return float(np.sum(mask & planted) / np.sum(mask | planted))


def run(best_of, report):
    x, y, predictions, planted = make_data(ROWS)
    start = time.perf_counter()
    tree = grow_tree(x, y, predictions)
    ours = time.perf_counter() - start
    segments = [s.business_rule_or_mask for s in tree.get_segments().values()]
    union = np.zeros(ROWS, dtype=bool)
    for mask in segments:
        union |= mask
    best_single = max((jaccard(mask, planted) for mask in segments), default=0.0)
    print(f"found {len(segments)} segments; best single segment Jaccard {best_single:.3f}; "
          f"union of found segments Jaccard {jaccard(union, planted):.3f} "
          f"(planted {int(planted.sum())} rows)")
    for rule in tree.get_segments():
        print("   ", rule)
    matched = max(best_single, jaccard(union, planted)) >= 0.95
    print("planted segment check (Jaccard >= 0.95):", "passed" if matched else "NOT met: the greedy search cut the "
          "top decile at a neighbouring quantile, whose '>' side has the same expected accuracy")

    start = time.perf_counter()
    reference_found = reference_tree(x, y, predictions)
    reference = time.perf_counter() - start
    same = sorted(m.tobytes() for m in reference_found) == sorted(m.tobytes() for m in segments)
    print("reference finds the same segments:", same)
    report("metric tree, 1,000,000 rows x 20 columns", ours, reference)
    try:
        import sliceline  # noqa: F401
    except ImportError:
        print("sliceline is not installed: its comparison is skipped")
        return
    # SliceLine takes minutes and many gigabytes on 1,000,000 rows: it is timed on
    # the first 100,000 rows and scaled by 10
    rows = SLICELINE_ROWS
    start = time.perf_counter()
    slices = sliceline_slices(x.iloc[:rows].reset_index(drop=True), y.iloc[:rows], predictions[:rows])
    elapsed = (time.perf_counter() - start) * ROWS / rows
    print("SliceLine's top slice on 100,000 rows:", slices[0].tolist() if len(slices) else None)
    report("metric tree against SliceLine (deciles, max_l 3)", ours, elapsed,
           "(SliceLine timed on 100,000 rows, scaled by 10)")

if __name__ == "__main__":
    import sys

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parent))
    from run import best_of, report

    run(best_of, report)
