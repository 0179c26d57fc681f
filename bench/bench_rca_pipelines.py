"""The accuracy root-cause pipeline on 1,000,000 rows x 20 columns (12 numeric,
8 categorical) whose predictions are wrong only in a planted segment,
region == "r3" and age > 60 (about 3.4% of the rows), against a plain
pandas/NumPy implementation of the same analysis: the same greedy search
(minimising accuracy, threshold 0.5, the pipeline's minimum segment size of
2% of the rows and depth 5, the same candidates: every category of a
categorical column through a group-by, the quantile ladder of a numeric column
through sorted cumulative sums of per-row correctness).

Ages carry a lump at 60, so that a quantile of the region's ages is 60 and the
planted cut is a candidate of both searches. Both must report an issue whose
rows are exactly the planted rows (checked); the pipeline is built and run
on a dataset built beforehand, the reference starts from the same validation
frame, labels and predictions. The ratio is reference time / pipeline time."""
import time

import numpy as np
import pandas as pd

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.pipelines import IdentifyAccuracyMetricIssuesRCA

ROWS = 1_000_000
CATEGORICAL = ["region"] + [f"cat{i}" for i in range(1, 8)]
NUMERIC = ["age"] + [f"num{i}" for i in range(1, 12)]
THRESHOLD, DEPTH = 0.5, 5


def make_frame(rows, seed=3):
    rng = np.random.default_rng(seed)
    columns = {"region": rng.choice([f"r{k}" for k in range(10)], rows).astype(object)}
    for name in CATEGORICAL[1:]:
        columns[name] = rng.choice([f"v{k}" for k in range(6)], rows).astype(object)
    ages = rng.integers(18, 90, rows).astype(float)
    columns["age"] = np.where(rng.random(rows) < 0.15, 60.0, ages)
    for name in NUMERIC[1:]:
        columns[name] = rng.normal(size=rows)
    frame = pd.DataFrame(columns)
    frame["label"] = rng.integers(0, 2, rows)
    planted = ((frame["region"] == "r3") & (frame["age"] > 60)).to_numpy()
    frame["prediction"] = np.where(planted, 1 - frame["label"], frame["label"])
    return frame


# ---------------------------------------------------------------- plain reference


def side_score(left_rows, left_correct, right_rows, right_correct, min_samples):
    """The split's score as the tree forms it: the side that alone reaches the
    minimum size, else the lower accuracy of the two sides."""
    left = left_correct / left_rows
    right = right_correct / right_rows
    left_large, right_large = left_rows >= min_samples, right_rows >= min_samples
    if left_large != right_large:
        return left if left_large else right
    return min(left, right)


def best_split(frame, correct, mask, min_samples):
    rows = int(mask.sum())
    node_correct = correct[mask]
    total_correct = int(node_correct.sum())
    best = None
    for name in frame.columns:
        values = frame[name].to_numpy()[mask]
        if name in CATEGORICAL:
            groups = pd.DataFrame({"value": values, "correct": node_correct}).groupby("value", sort=True)["correct"]
            counts = groups.agg(["sum", "count"])
            candidates = zip(counts.index, counts["count"].to_numpy(), counts["sum"].to_numpy())
            test = "=="
        else:
            order = np.argsort(values, kind="stable")
            ordered = values[order]
            running = np.cumsum(node_correct[order])
            step = max(min_samples / rows, 0.01)
            fractions = [i * step for i in range(1, int(np.floor(1 / step)))]
            cuts = np.unique(np.quantile(ordered, fractions))
            left_rows = np.searchsorted(ordered, cuts, side="right")
            left_correct = np.where(left_rows > 0, running[np.maximum(left_rows - 1, 0)], 0)
            candidates = zip(cuts, left_rows, left_correct)
            test = "<="
        for value, left_rows, left_correct in candidates:
            right_rows = rows - left_rows
            if left_rows < 2 or right_rows < 2:
                continue
            score = side_score(left_rows, left_correct, right_rows, total_correct - left_correct, min_samples)
            if best is None or score < best[0]:
                best = (score, name, test, value)
    return best


def reference_search(frame, labels, predictions, min_samples):
    correct = (labels == predictions).astype(np.int64)
    found, pending = [], [(np.ones(len(frame), dtype=bool), 0)]
    while pending:
        mask, depth = pending.pop()
        rows = int(mask.sum())
        if rows == 0:
            continue
        score = correct[mask].mean()
        if score < THRESHOLD and rows >= min_samples:
            found.append(mask)
        if rows < min_samples or depth >= DEPTH or score < THRESHOLD:
            continue
        best = best_split(frame, correct, mask, min_samples)
        if best is None:
            continue
        _, name, test, value = best
        values = frame[name].to_numpy()
        left = values == value if test == "==" else values <= value
        pending += [(mask & ~left, depth + 1), (mask & left, depth + 1)]
    return found


# ---------------------------------------------------------------- run


def run(best_of, report):
    frame = make_frame(ROWS)
    dataset = SimpleDatasetBuilder.dataset(features=frame, label="label", prediction="prediction",
                                           cat_col=CATEGORICAL, cont_col=NUMERIC, train_valid_test_splits=(0.0, 1.0, 0.0))
    validation = dataset.features_validation
    planted = ((validation["region"] == "r3") & (validation["age"] > 60)).to_numpy()
    print(f"planted segment: {int(planted.sum())} of {len(validation)} validation rows")

    start = time.perf_counter()
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, metric_filter=["accuracy"])
    pipeline.run()
    ours = time.perf_counter() - start
    segments = {segment.name: segment for segment in pipeline.get_segments()}
    masks = [np.asarray(segments[issue.segment].mask) for issue in pipeline.get_issues_output()]
    for issue in pipeline.get_issues_output():
        print("   pipeline issue:", segments[issue.segment].business_rule, issue.metric_value)
    print("pipeline reports an issue on exactly the planted rows:", any(np.array_equal(m, planted) for m in masks))

    start = time.perf_counter()
    columns = [name for name in validation.columns]
    reference_found = reference_search(validation[columns], dataset.target_validation.to_numpy(),
                                       dataset.prediction_validation.to_numpy(), pipeline.min_segment_size)
    reference = time.perf_counter() - start
    print("reference reports a segment on exactly the planted rows:",
          any(np.array_equal(m, planted) for m in reference_found))
    report("accuracy root-cause pipeline, 1,000,000 rows x 20 columns", ours, reference)


if __name__ == "__main__":
    import sys

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parent))
    from run import best_of, report

    run(best_of, report)
