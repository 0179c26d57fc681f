"""default_histogram_handler against a straightforward NumPy / collections.Counter
implementation of the same result, on samples of 1,000,000 values each."""
from collections import Counter

import numpy as np
import pandas as pd

N = 1_000_000


def reference(expected, new, number_of_bins=None, bucket_type="bins", is_categorical=False, breakpoints=None):
    combined = np.concatenate((expected, new))
    if number_of_bins is None and breakpoints is None:
        number_of_bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    if is_categorical:
        ce, cn, cc = Counter(expected), Counter(new), Counter(combined)
        fe = [ce[k] / len(expected) for k in cc] if len(expected) else []
        fn = [cn[k] / len(new) for k in cc] if len(new) else []
        return fe, fn
    if breakpoints is not None:
        edges = breakpoints
    else:
        grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            lo, hi = np.min(combined), np.max(combined)
            grid += -np.min(grid)
            grid *= (hi - lo) / np.max(grid)
            grid += lo
            grid[-1] = hi  # the rounded formula may fall short of the largest value
            edges = grid
        elif bucket_type == "quantiles":
            edges = np.stack([np.percentile(combined, g) for g in grid])
        else:
            edges = grid

    def fractions(sample):
        return list(np.histogram(sample, edges)[0] / len(sample)) if len(sample) else []

    return fractions(expected), fractions(new)


def run(best_of, report):
    from zorq_quorvel.core.calculation_handlers import default_histogram_handler as handler

    rng = np.random.default_rng(7)
    base = rng.normal(0.0, 1.0, N)
    comparison = rng.normal(0.3, 1.2, N)
    breakpoints = list(np.linspace(-3, 3, 25))
    words = np.array([f"category_{i:02d}" for i in range(20)], dtype=object)
    cat_base = words[rng.integers(0, 20, N)]
    cat_comparison = words[rng.integers(0, 18, N) + 2]
    int_base = rng.integers(0, 20, N)
    int_comparison = rng.integers(2, 22, N)
    int32_comparison = int_comparison.astype(np.int32)
    text_words = np.array([f"category_{i:02d}" for i in range(22)])
    series_base = pd.Series(text_words[rng.integers(0, 20, N)]).astype("category")
    series_comparison = pd.Series(text_words[rng.integers(2, 22, N)]).astype("category")

    cases = [
        ("numeric, equal-width bins", (base, comparison), {}),
        ("numeric, quantiles", (base, comparison), {"bucket_type": "quantiles"}),
        ("numeric, 24 breakpoints", (base, comparison), {"breakpoints": breakpoints}),
        ("categorical, object strings (20 categories)", (cat_base, cat_comparison), {"is_categorical": True}),
        ("categorical, int64 (22 categories)", (int_base, int_comparison), {"is_categorical": True}),
        ("categorical, int64 against int32 (22 categories)", (int_base, int32_comparison), {"is_categorical": True}),
        ("categorical, pandas category series (22 categories)", (series_base, series_comparison),
         {"is_categorical": True}),
    ]
    for name, args, kwargs in cases:
        ours = handler(*args, **kwargs)
        ref = reference(*args, **kwargs)
        assert ours[0] == [float(v) for v in ref[0]] and ours[1] == [float(v) for v in ref[1]], name
        t_ours = best_of(lambda: handler(*args, **kwargs), repeat=5)
        t_ref = best_of(lambda: reference(*args, **kwargs), repeat=3)
        report(f"histogram {name}", t_ours, t_ref)

    # the threaded passes (equal-width edges and bucket counts) on one thread:
    # the part of the first figure that the kernels' thread runner brings
    import zorq_quorvel

    zorq_quorvel.set_thread_limit(1)
    try:
        t_one = best_of(lambda: handler(base, comparison), repeat=5)
    finally:
        zorq_quorvel.set_thread_limit(None)
    t_ref = best_of(lambda: reference(base, comparison), repeat=3)
    report("histogram numeric, equal-width bins, one thread", t_one, t_ref)
