"""Frame hash of a 1,000,000-row x 20-column frame of mixed columns (floats,
integers, strings, booleans, date-times, categories, objects): the native
row hash against the plain computation (row-wise apply of str/join/MD5).

The plain computation takes minutes at this size, so it is measured on a
sample of rows and scaled linearly to the full frame; the native hash is
measured on the full frame. Both results are checked equal on the sample."""
import hashlib

import numpy as np
import pandas as pd

ROWS = 1_000_000
SAMPLE = 20_000
MASK = (1 << 128) - 1


def plain_row_hash(row):
    return int(hashlib.md5("|".join(map(str, row.to_list())).encode("utf-8")).hexdigest(), 16)


def plain_frame_hash(df):
    if len(df) == 0:
        return 0
    return int(df.apply(plain_row_hash, axis=1).sum()) & MASK


def make_frame(n, seed=0):
    rng = np.random.default_rng(seed)
    cols = {}
    for i in range(6):
        cols[f"f{i}"] = rng.standard_normal(n) * 10.0 ** rng.integers(-6, 18, n)
    for i in range(4):
        cols[f"i{i}"] = rng.integers(-10**12, 10**12, n)
    words = np.array(["alpha", "beta", "gamma", "delta", "épsilon", "ζeta", "", "a|b"], dtype=object)
    for i in range(4):
        cols[f"s{i}"] = words[rng.integers(0, len(words), n)]
    for i in range(2):
        cols[f"b{i}"] = rng.random(n) > 0.5
    cols["t0"] = pd.to_datetime(rng.integers(0, 2 * 10**18, n))
    cols["c0"] = pd.Categorical(rng.choice(["low", "mid", "high"], n))
    cols["n0"] = np.where(rng.random(n) > 0.1, rng.standard_normal(n), np.nan)
    cols["o0"] = pd.Series(rng.integers(0, 100, n), dtype=object).where(rng.random(n) > 0.2, None)
    return pd.DataFrame(cols)


def run(best_of, report):
    from zorq_quorvel.core.datasets.utils import hash_pandas_df

    df = make_frame(ROWS)
    assert df.shape == (ROWS, 20)
    sample = df.iloc[:SAMPLE]
    assert hash_pandas_df(sample) == plain_frame_hash(sample)
    ours = best_of(lambda: hash_pandas_df(df), repeat=3)
    ref_sample = best_of(lambda: plain_frame_hash(sample), repeat=1)
    reference = ref_sample * (ROWS / SAMPLE)
    report(f"hash_pandas_df {ROWS:,} x {df.shape[1]} mixed", ours, reference,
           f"(reference measured on {SAMPLE:,} rows, scaled x{ROWS // SAMPLE})")

    # the same hash on one thread: what the kernels' thread runner brings
    import zorq_quorvel

    zorq_quorvel.set_thread_limit(1)
    try:
        one = best_of(lambda: hash_pandas_df(df), repeat=1)
    finally:
        zorq_quorvel.set_thread_limit(None)
    report(f"hash_pandas_df {ROWS:,} x {df.shape[1]} mixed, one thread", one, reference,
           f"(reference measured on {SAMPLE:,} rows, scaled x{ROWS // SAMPLE})")
