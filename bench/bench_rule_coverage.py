"""Coverage counts of mined rules: the native kernel against plain pandas masks.

200 rules of two to four conditions (inclusive intervals and category sets)
over 1,000,000 rows x 20 columns. The reference ANDs pandas `between`/`isin`
masks per rule and counts them; both must give the same counts.
"""
import time
import types

import numpy as np
import pandas as pd
from niaarm import Feature

from zorq_quorvel.engine.anomaly_detection.core.wrapper_classes import _rule_coverage_counts

ROWS, NUMERIC, CATEGORICAL, RULES = 1_000_000, 14, 6, 200


def make_data(rng):
    columns = {f"n{index}": rng.normal(size=ROWS) for index in range(NUMERIC)}
    labels = np.array(["a", "b", "c", "d", "e"], dtype=object)
    columns.update({f"c{index}": labels[rng.integers(0, 5, ROWS)] for index in range(CATEGORICAL)})
    return pd.DataFrame(columns)


def make_rules(rng, frame):
    rules = []
    names = list(frame.columns)
    for _ in range(RULES):
        items = []
        for name in rng.choice(names, int(rng.integers(2, 5)), replace=False):
            if name.startswith("n"):
                low = float(rng.uniform(-2, 0.5))
                items.append(Feature(name, "float", low, low + float(rng.uniform(0.5, 3))))
            else:
                items.append(Feature(name, "cat", categories=list(rng.choice(["a", "b", "c", "d", "e"], 3))))
        split = max(1, len(items) // 2)
        rules.append(types.SimpleNamespace(antecedent=items[:split], consequent=items[split:]))
    return rules


def pandas_counts(rules, frame):
    counts = []
    for rule in rules:
        mask = pd.Series(True, index=frame.index)
        for item in rule.antecedent + rule.consequent:
            column = frame[item.name]
            mask &= column.isin(item.categories) if item.dtype == "cat" else column.between(item.min_val, item.max_val)
        counts.append(int(mask.sum()))
    return counts


def best_of(runs, call):
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - started)
    return best, result


def main():
    rng = np.random.default_rng(0)
    frame = make_data(rng)
    rules = make_rules(rng, frame)
    native_seconds, native = best_of(3, lambda: _rule_coverage_counts(rules, frame))
    reference_seconds, reference = best_of(1, lambda: pandas_counts(rules, frame))
    assert native.tolist() == reference, "native and pandas coverage counts differ"
    print(f"rule coverage ({RULES} rules, {ROWS:,} rows x {NUMERIC + CATEGORICAL} columns): "
          f"native {native_seconds:.3f}s, pandas {reference_seconds:.3f}s, "
          f"ratio {reference_seconds / native_seconds:.1f}x")


if __name__ == "__main__":
    main()
