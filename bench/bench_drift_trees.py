"""Drift trees whose split search counts natively beyond fixed numeric bins,
on 200,000 base and 200,000 comparison rows, depth 3, min_samples 1,000:
the concept-drift tree (score feature and target drawn apart in one
segment) and the psi drift tree over a text score feature's categories.
Each is grown with the native split search against the same growth through
the tree's scoring hooks (a subclass that re-enters `score_split`, so every
candidate's tables are counted and measured in Python). Both find the same
segments; each is timed once."""
import time

import numpy as np
import pandas as pd

from zorq_quorvel.core import measures
from zorq_quorvel.core.algorithms import ZorqConceptDriftDecisionTree
from zorq_quorvel.core.algorithms.drift_decision_tree import ZorqDriftDecisionTree

ROWS = 200_000


class HookConcept(ZorqConceptDriftDecisionTree):
    def score_split(self, anode, **kwargs):
        return super().score_split(anode, **kwargs)


class HookDrift(ZorqDriftDecisionTree):
    def score_split(self, anode, **kwargs):
        return super().score_split(anode, **kwargs)


def make_frames(rows, seed=3):
    rng = np.random.default_rng(seed)

    def frame(flip):
        data = pd.DataFrame({
            "region": rng.choice([f"r{k}" for k in range(6)], rows),
            "age": rng.integers(18, 80, rows).astype(float),
            "income": rng.normal(50.0, 15.0, rows).round(1),
            "plan": rng.choice(["basic", "plus", "pro"], rows),
        })
        signal = data["plan"] == "pro"
        if flip:
            signal = np.where((data["region"] == "r2") & (data["age"] > 60), ~signal, signal)
        data["churn"] = (np.asarray(signal, dtype=bool) ^ (rng.random(rows) < 0.1)).astype(int)
        return data

    return frame(False), frame(True)


def grow(tree_class, base, comparison, measure):
    tree = tree_class(base, comparison, "plan", "churn", measure=measure, categorical=["region", "plan", "churn"],
                      continuous=["age", "income"], threshold=0.5, min_samples=1000, max_depth=3)
    start = time.perf_counter()
    tree.build_decision_tree()
    return time.perf_counter() - start, [node.segment_name for node in tree.nodes]


def grow_category_drift(tree_class, base, comparison):
    tree = tree_class(base, comparison, "plan", categorical=["region"], continuous=["age", "income"], threshold=0.5,
                      min_samples=1000, max_depth=3, is_categorical=True)
    start = time.perf_counter()
    tree.build_decision_tree()
    return time.perf_counter() - start, [node.segment_name for node in tree.nodes]


def run(best_of, report):
    base, comparison = make_frames(ROWS)
    # the comparison's older customers of one region move to the top plan
    moved = (comparison["region"] == "r2") & (comparison["age"] > 60)
    shifted = comparison.assign(plan=np.where(moved, "pro", comparison["plan"]))
    ours, native_segments = grow_category_drift(ZorqDriftDecisionTree, base, shifted)
    reference, hook_segments = grow_category_drift(HookDrift, base, shifted)
    print("same segments:", native_segments == hook_segments)
    report("psi drift tree over text categories, 2 x 200,000 rows", ours, reference)
    for name in ("kl_divergence", "jensen_shannon_distance"):
        measure = getattr(measures, name)
        ours, native_segments = grow(ZorqConceptDriftDecisionTree, base, comparison, measure)
        reference, hook_segments = grow(HookConcept, base, comparison, measure)
        print("same segments:", native_segments == hook_segments)
        report(f"concept-drift tree ({name}), 2 x 200,000 rows", ours, reference)


if __name__ == "__main__":
    import sys

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parent))
    from run import best_of, report

    run(best_of, report)
