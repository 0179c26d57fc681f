"""Drift and metric trees over a pandas dataset (ROWS x 10 features: 7
continuous, 3 categorical; depth 4) against the same growth written in plain
Python, where every count and every selection is a pandas `query` of the
node's condition. Both sides score with the package's own psi and accuracy,
so they grow the same tree (checked: same conditions, counts and scores).

The ratio is plain time / tree time, for each tree."""
import math
import sys
import time
import warnings
from numbers import Number

import numpy as np
import pandas as pd

from zorq_quorvel.core.algorithms import ZorqDriftDecisionTreeDataset, ZorqMetricDecisionTreeDataset
from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.measures import psi
from zorq_quorvel.core.metrics.accuracy import accuracy
from zorq_quorvel.core.models.model import Model

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
MIN_SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else ROWS // 10
CASES = sys.argv[3].split(",") if len(sys.argv) > 3 else ["drift", "metric"]
DEPTH = 4
CONTINUOUS = [f"f{i}" for i in range(7)]
CATEGORICAL = ["c0", "c1", "c2"]

warnings.simplefilter("ignore")


def make_frame(rows, seed, shift=0.0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: np.round(rng.normal(size=rows), 2) for name in CONTINUOUS})
    for name in CATEGORICAL:
        frame[name] = rng.choice(["north", "south", "east", "west"], rows).astype(object)
    planted = (frame["c0"] == "north").to_numpy() & (frame["f1"] > 0.5).to_numpy()
    frame["f0"] = frame["f0"] + np.where(planted, shift, 0.0)
    frame["y"] = (rng.random(rows) < np.where(planted, 0.2, 0.8)).astype(int)
    return frame


def build(frame, splits=(0.6, 0.4, 0.0)):
    features = CONTINUOUS + CATEGORICAL
    return (SimpleDatasetBuilder().add_feature_names(features).add_continuous_features(CONTINUOUS)
            .add_categorical_features(CATEGORICAL).add_feature_data(frame[features]).add_target_data(frame["y"])
            .add_target_name("y").add_train_test_valid_splits(splits, 1).build())


class Rule:
    """A fitted model that always predicts the positive class: right on 80% of
    the rows, wrong on 80% of the planted segment."""

    def predict(self, frame):
        return np.ones(len(frame), dtype=int)


# ---------------------------------------------------------------- the plain growth


def clause(feature, symbol, value):
    if isinstance(value, (Number, np.bool_)):
        return f"`{feature}` {symbol} {value}"
    escaped = str(value).replace("\\", "\\\\").replace("'", "\\'")
    return f"`{feature}` {symbol} '{escaped}'"


def joined(parent, part):
    return f"{parent} and {part}" if parent else part


class PlainTree:
    """The trees' growth, split search and rules, counting and selecting with
    DataFrame.query."""

    def __init__(self, frame, min_samples, max_depth, threshold, score_rows, skip=(), maximize=True):
        self.frame, self.min_samples, self.max_depth, self.threshold = frame, min_samples, max_depth, threshold
        self.score_rows, self.skip, self.maximize = score_rows, skip, maximize

    def beyond(self, score, other):
        return score > other if self.maximize else score < other
        self.nodes = []

    def rows(self, condition):
        return self.frame if not condition else self.frame.query(condition)

    def score(self, condition):
        return self.score_rows(condition)

    def stop(self, node):
        score = node["score"]
        if score is None or score != score or score == math.inf:
            return True
        if self.min_samples > 0 and node["count"] < self.min_samples:
            return True
        if self.max_depth > 0 and node["depth"] >= self.max_depth:
            return True
        return self.beyond(score, self.threshold)

    def better(self, score, best, sizes, best_sizes):
        if score is None or score != score:
            return False
        if best is None:
            return True
        if score == best:
            if sizes is None or best_sizes is None:
                return False
            return abs(sizes[0] - sizes[1]) < abs(best_sizes[0] - best_sizes[1])
        return self.beyond(score, best)

    def score_split(self, node, value, feature, symbol):
        left_clause = clause(feature, symbol, value)
        left = joined(node["condition"], left_clause)
        right = joined(node["condition"], "not " + left_clause)
        left_count = len(self.rows(left))
        right_count = node["count"] - left_count
        if left_count < 2 or right_count < 2:
            return (left_count, right_count), (None, None), None
        left_large, right_large = left_count >= self.min_samples, right_count >= self.min_samples
        left_score = right_score = None
        if left_large == right_large:
            left_score, right_score = self.score(left), self.score(right)
            if left_score is None:
                score = right_score
            elif right_score is None:
                score = left_score
            else:
                score = right_score if self.beyond(right_score, left_score) else left_score
        elif left_large:
            score = left_score = self.score(left)
        else:
            score = right_score = self.score(right)
        return (left_count, right_count), (left_score, right_score), score

    def candidates(self, node, feature):
        values = self.rows(node["condition"])[feature]
        if feature in CATEGORICAL:
            distinct = values.unique()
            missing = pd.isna(distinct)
            present = sorted(distinct[~missing])
            return present if len(present) + missing.sum() > 1 else []
        if values.nunique(dropna=False) == 1:
            return []
        step = max(self.min_samples / node["count"], 0.01)
        levels = [i * step for i in range(1, int(math.floor(1 / step)))]
        found = sorted(set(v for v in values.dropna().quantile(levels) if v == v)) if levels else []
        if not found:
            median = values.dropna().median()
            found = [values.dropna().mean() if median == np.max(values) else median]
        return found

    def best_split(self, node):
        best, best_score = None, None
        for feature in CONTINUOUS + CATEGORICAL:
            if feature in self.skip:
                continue
            symbol = "==" if feature in CATEGORICAL else "<="
            for value in self.candidates(node, feature):
                sizes, scores, score = self.score_split(node, value, feature, symbol)
                if self.better(score, best_score, sizes, None if best is None else best[0]):
                    best, best_score = (sizes, feature, value, scores), score
        return best

    def grow(self):
        root = dict(condition="", depth=0, count=len(self.frame), score=self.score(""))
        self.nodes = [root]
        pending = [root]
        while pending:
            node = pending.pop()
            if self.stop(node):
                continue
            best = self.best_split(node)
            if best is None:
                continue
            _, feature, value, scores = best
            symbols = ("==", "!=") if feature in CATEGORICAL else ("<=", ">")
            children = []
            for symbol, score in zip(symbols, scores):
                condition = joined(node["condition"], clause(feature, symbol, value))
                children.append(dict(condition=condition, depth=node["depth"] + 1,
                                     count=len(self.rows(condition)), score=score))
            self.nodes.extend(children)
            pending.extend(reversed(children))
        return self.nodes


def same_tree(tree, plain_nodes):
    ours = [(n.x_mask, int(n.number_of_samples), n.score) for n in tree.nodes]
    theirs = [(n["condition"], n["count"], n["score"]) for n in plain_nodes]
    assert len(ours) == len(theirs), (len(ours), len(theirs))
    for (mask, count, score), (condition, plain_count, plain_score) in zip(ours, theirs):
        assert mask == condition and count == plain_count, (mask, condition, count, plain_count)
        assert (score is None and plain_score is None) or math.isclose(score, plain_score, rel_tol=1e-9, abs_tol=1e-12) \
            or (score != score and plain_score != plain_score), (mask, score, plain_score)
    return len(ours)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def drift_case(base_frame, comparison_frame):
    base, comparison = build(base_frame), build(comparison_frame)
    settings = dict(threshold=0.25, min_samples=MIN_SAMPLES, max_depth=DEPTH)

    def tree_growth():
        tree = ZorqDriftDecisionTreeDataset(base, comparison, "f0", **settings)
        tree.build_decision_tree()
        return tree

    base_all = pd.concat([base.all_features, base.target], axis=1)
    comparison_all = pd.concat([comparison.all_features, comparison.target], axis=1)

    def score(condition):
        left = base_all if not condition else base_all.query(condition)
        right = comparison_all if not condition else comparison_all.query(condition)
        return psi(left["f0"], right["f0"]).value

    plain = PlainTree(base_all, MIN_SAMPLES, DEPTH, 0.25, score, skip=("f0",))
    tree_time, tree = timed(tree_growth)
    plain_time, nodes = timed(plain.grow)
    return tree_time, plain_time, same_tree(tree, nodes)


def metric_case(frame):
    dataset = build(frame)
    settings = dict(threshold=0.6, min_samples=MIN_SAMPLES, max_depth=DEPTH, maximize=False)
    model = Model(model_fitted=Rule())

    def tree_growth():
        tree = ZorqMetricDecisionTreeDataset(dataset, model, **settings)
        tree.build_decision_tree()
        return tree

    validation = dataset.features_validation.reset_index(drop=True)
    validation["y"] = dataset.target_validation.to_numpy()
    validation["prediction"] = Rule().predict(validation)

    def score(condition):
        rows = validation if not condition else validation.query(condition)
        return accuracy(pred=rows["prediction"], label=rows["y"]).value

    plain = PlainTree(validation, MIN_SAMPLES, DEPTH, 0.6, score, maximize=False)
    tree_time, tree = timed(tree_growth)
    plain_time, nodes = timed(plain.grow)
    return tree_time, plain_time, same_tree(tree, nodes)


def main():
    base_frame, comparison_frame = make_frame(ROWS, 1), make_frame(ROWS, 2, shift=1.0)
    for name, case in (("drift", lambda: drift_case(base_frame, comparison_frame)),
                       ("metric", lambda: metric_case(base_frame))):
        if name not in CASES:
            continue
        tree_time, plain_time, nodes = case()
        print(f"{name} tree on {ROWS:,} rows x 10 features, depth {DEPTH}, min_samples {MIN_SAMPLES:,}: "
              f"{nodes} nodes; tree {tree_time:.2f} s, plain pandas query {plain_time:.2f} s, "
              f"ratio {plain_time / tree_time:.1f}x")


if __name__ == "__main__":
    main()
