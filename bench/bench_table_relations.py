"""Guessing table relations: 50 columns x 100,000 rows, every combination of
up to 4 columns (about 250,000), against the plain search written with
itertools over the interpreter's numbers. Both find the same matches."""
import itertools

import numpy as np
import pandas as pd

ROWS = 100_000
COLUMNS = 50
DEPTH = 4


def plain_guess(original, other, margin=0.99, max_depth=DEPTH):
    """The same search: products of distinct counts close to the row count."""
    counts = original.nunique(dropna=False)
    columns = list(original.columns)
    rows, found = len(other), []
    for size in range(1, max_depth + 1):
        for combination in itertools.combinations(columns, size):
            product = 1
            for column in combination:
                product *= counts[column]
            delta = product - margin * product
            name = ", ".join(sorted(combination))
            if product - delta <= rows <= product + delta:
                found.append((name, 1 - abs(product - rows) / product))
    return found


def make_frames(seed=0):
    rng = np.random.default_rng(seed)
    sizes = rng.integers(1, 13, COLUMNS)
    original = pd.DataFrame({f"c{i:02d}": rng.integers(0, size, ROWS) for i, size in enumerate(sizes)})
    other = original.groupby(["c00", "c01", "c02"]).size().reset_index()
    return original, other


def run(best_of, report):
    from zorq_quorvel.core.pipelines.fingerprint import guess_table_relations

    original, other = make_frames()
    ours = [(m.grouping, m.similarity) for m in guess_table_relations(original, other)]
    reference = plain_guess(original, other)
    assert [name for name, _ in ours] == [name for name, _ in reference] and ours
    assert np.allclose([s for _, s in ours], [s for _, s in reference])
    native = best_of(lambda: guess_table_relations(original, other), repeat=3)
    plain = best_of(lambda: plain_guess(original, other), repeat=1)
    report(f"guess_table_relations {COLUMNS} cols x {ROWS} rows, depth {DEPTH} ({len(ours)} matches)", native, plain)
