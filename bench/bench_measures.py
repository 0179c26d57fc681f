"""Correlation measures against plain SciPy references."""
import collections
import itertools

import numpy as np
from scipy import stats


def _reference_rankbiserial(x, y):
    """One Mann-Whitney U test per pair of categories, through SciPy."""
    counts = collections.Counter(x)
    xa, ya = np.array(x), np.array(y)
    best = None
    for a, b in itertools.combinations(list(counts), 2):
        u = stats.mannwhitneyu(ya[xa == a], ya[xa == b]).statistic
        r = 2 * u / (counts[a] * counts[b]) - 1
        if best is None or abs(r) > abs(best):
            best = r
    return best


def run(best_of, report):
    from zorq_quorvel.core.measures import rankbiserial

    rng = np.random.default_rng(0)
    for categories, rows in ((2, 100_000), (12, 20_000), (60, 5_000)):
        x = rng.integers(0, categories, rows)
        y = rng.integers(0, 50, rows).astype(float)  # many ties
        assert rankbiserial(x, y).value == _reference_rankbiserial(x, y)
        ours = best_of(lambda: rankbiserial(x, y), repeat=3)
        reference = best_of(lambda: _reference_rankbiserial(x, y), repeat=1)
        report(f"rankbiserial {categories} categories x {rows} rows", ours, reference)
