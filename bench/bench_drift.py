"""One call of each drift measure against the straightforward NumPy/SciPy
computation of the same value (raw samples of 1,000,000 values for the
binned and two-sample measures, 20-bucket distributions for the concept-drift
measures) and Kolmogorov-Smirnov of a text column against SciPy on the texts;
then psi, Jensen-Shannon and Kolmogorov-Smirnov over a table of 100
columns (80 float, 20 categorical with 15 to 25 levels, a shift planted in 10
of them) at 200,000 and 1,000,000 rows, against the same values computed
column by column with NumPy and SciPy."""
import math

import numpy as np
from scipy import stats
from scipy.spatial.distance import jensenshannon

from bench_histogram import reference as histogram

N = 1_000_000


def ref_psi(expected, new, **options):
    e, a = histogram(expected, new, **options)
    if len(e) == 0 or len(a) == 0:
        return None
    terms = []
    for ep, ap in zip(e, a):
        ap = 0.0001 if ap == 0 else ap
        ep = 0.0001 if ep == 0 else ep
        terms.append((ep - ap) * np.log(ep / ap))
    return np.sum(terms)


def ref_js(expected, new, **options):
    e, a = histogram(expected, new, **options)
    if len(e) == 0 or len(a) == 0:
        return None
    return jensenshannon(e, a)


def run(best_of, report):
    from zorq_quorvel.core.measures import (earth_mover_distance, jensen_shannon, jensen_shannon_distance,
                                            kl_divergence, kolmogorov_smirnov, psi)

    rng = np.random.default_rng(11)
    base = rng.normal(0.0, 1.0, N)
    comparison = rng.normal(0.2, 1.1, N)
    words = np.array([f"w{i}" for i in range(20)], dtype=object)
    cat_base = words[rng.integers(0, 20, N)]
    cat_comparison = words[rng.integers(0, 20, N)]
    p = rng.random(20)
    q = rng.random(20)

    cases = [
        ("psi, numeric", psi, (base, comparison), {}, ref_psi),
        ("psi, categorical strings", psi, (cat_base, cat_comparison), {"is_categorical": True}, ref_psi),
        ("jensen_shannon, numeric", jensen_shannon, (base, comparison), {}, ref_js),
        ("kolmogorov_smirnov, numeric", kolmogorov_smirnov, (base, comparison), {},
         lambda a, b: stats.ks_2samp(a, b)[1]),
        ("earth_mover_distance, 20 buckets", earth_mover_distance, (p, q), {}, stats.wasserstein_distance),
        ("jensen_shannon_distance, 20 buckets", jensen_shannon_distance, (p, q), {}, jensenshannon),
        ("kl_divergence, 20 buckets", kl_divergence, (p, q), {}, stats.entropy),
    ]
    for name, measure, args, kwargs, ref in cases:
        # the earth mover's distance sums its terms in its own order
        assert math.isclose(measure(*args, **kwargs).value, ref(*args, **kwargs), rel_tol=1e-12), name
        small = len(args[0]) < 1000
        t_ours = best_of(lambda: measure(*args, **kwargs), repeat=5, number=200 if small else 1)
        t_ref = best_of(lambda: ref(*args, **kwargs), repeat=5 if small else 3, number=200 if small else 1)
        report(f"drift {name}", t_ours, t_ref)

    run_text(best_of, report, base, comparison)
    for rows in (200_000, 1_000_000):
        run_table(best_of, report, rows)


def run_text(best_of, report, base, comparison):
    """Kolmogorov-Smirnov of a text column of 1,000,000 rows a side (30
    levels, the objects shared as a CSV reader shares them) against SciPy's
    ks_2samp on the same texts; then against our own numeric column of the
    same size, which a text column should cost no more than."""
    from zorq_quorvel.core.measures import kolmogorov_smirnov

    rng = np.random.default_rng(12)
    levels = np.array([f"level {j:02d}" for j in range(30)], dtype=object)
    text_base, text_comparison = levels[rng.integers(0, 30, N)], levels[rng.integers(1, 30, N)]
    ours = kolmogorov_smirnov(text_base, text_comparison).value
    assert math.isclose(ours, stats.ks_2samp(text_base, text_comparison)[1], rel_tol=1e-12)
    t_ours = best_of(lambda: kolmogorov_smirnov(text_base, text_comparison), repeat=5)
    t_ref = best_of(lambda: stats.ks_2samp(text_base, text_comparison), repeat=1)
    report("drift kolmogorov_smirnov, text, vs SciPy", t_ours, t_ref)
    t_numeric = best_of(lambda: kolmogorov_smirnov(base, comparison), repeat=5)
    report("drift kolmogorov_smirnov, text, vs our numeric column", t_ours, t_numeric)


# ---------------------------------------------------------------- a table of columns

FLOAT_COLUMNS, CATEGORICAL_COLUMNS, SHIFTED = 80, 20, 10


def make_table(rows, seed):
    """Base and comparison columns, (name, base, comparison, is_categorical);
    the float columns are the columns of two column-major frames, also returned."""
    rng = np.random.default_rng(seed)
    base_frame = np.empty((rows, FLOAT_COLUMNS), order="F")
    comparison_frame = np.empty((rows, FLOAT_COLUMNS), order="F")
    columns = []
    for k in range(FLOAT_COLUMNS):
        shift = 0.1 if k < SHIFTED - 2 else 0.0
        base_frame[:, k] = rng.normal(0.0, 1.0, rows)
        comparison_frame[:, k] = rng.normal(shift, 1.0, rows)
        columns.append((f"x{k}", base_frame[:, k], comparison_frame[:, k], False))
    for k in range(CATEGORICAL_COLUMNS):
        levels = np.array([f"level_{j:02d}" for j in range(15 + k % 11)], dtype=object)
        weights = rng.random(len(levels))
        base = levels[rng.choice(len(levels), rows, p=weights / weights.sum())]
        if k < 2:  # the planted shift of the categorical columns
            weights[0] *= 3
        comparison = levels[rng.choice(len(levels), rows, p=weights / weights.sum())]
        columns.append((f"c{k}", base, comparison, True))
    return columns, base_frame, comparison_frame


def reference_categories(base, comparison):
    """Shares of each category (in sorted order) in both samples, with np.unique."""
    categories = np.unique(np.concatenate((base, comparison)))
    shares = []
    for sample in (base, comparison):
        values, counts = np.unique(sample, return_counts=True)
        full = np.zeros(len(categories))
        full[np.searchsorted(categories, values)] = counts
        shares.append(full / len(sample))
    return shares


def reference_table(columns):
    """psi, Jensen-Shannon and (numeric columns) the KS p-value of every column."""
    values = {}
    for name, base, comparison, categorical in columns:
        if categorical:
            e, a = reference_categories(base, comparison)
        else:
            e, a = histogram(base, comparison)
        e_floor = np.where(np.asarray(e) == 0, 0.0001, e)
        a_floor = np.where(np.asarray(a) == 0, 0.0001, a)
        values[name, "psi"] = float(np.sum((e_floor - a_floor) * np.log(e_floor / a_floor)))
        values[name, "jensen_shannon"] = float(jensenshannon(e, a))
        if not categorical:
            values[name, "kolmogorov_smirnov"] = float(stats.ks_2samp(base, comparison)[1])
    return values


def our_table(columns, base_frame, comparison_frame):
    """The same through the registered measures: psi and Jensen-Shannon per
    column, Kolmogorov-Smirnov over the frames of numeric columns in one call
    (the columns measured in parallel)."""
    from zorq_quorvel.core.measures import jensen_shannon, kolmogorov_smirnov, psi

    values = {}
    for name, base, comparison, categorical in columns:
        values[name, "psi"] = float(psi(base, comparison, is_categorical=categorical).value)
        values[name, "jensen_shannon"] = float(jensen_shannon(base, comparison, is_categorical=categorical).value)
    p_values = kolmogorov_smirnov(base_frame, comparison_frame).value
    numeric = [name for name, _, _, categorical in columns if not categorical]
    for name, p_value in zip(numeric, p_values):
        values[name, "kolmogorov_smirnov"] = float(p_value)
    return values


def run_table(best_of, report, rows):
    from zorq_quorvel.core.measures import kolmogorov_smirnov

    columns, base_frame, comparison_frame = make_table(rows, seed=rows)
    ours = our_table(columns, base_frame, comparison_frame)
    reference = reference_table(columns)
    assert ours.keys() == reference.keys()
    for key, value in reference.items():
        # categories come in another order: sums of the same terms in another order
        assert math.isclose(ours[key], value, rel_tol=1e-9, abs_tol=1e-15), (key, ours[key], value)
    flagged = sorted(name for (name, measure), value in ours.items() if measure == "psi" and value > 0.001)
    assert len(flagged) == SHIFTED, flagged

    t_ours = best_of(lambda: our_table(columns, base_frame, comparison_frame), repeat=3)
    t_ref = best_of(lambda: reference_table(columns), repeat=1 if rows > 500_000 else 2)
    report(f"drift psi + JS + KS, 100 columns x {rows:,} rows", t_ours, t_ref)
    numeric = [(base, comparison) for _, base, comparison, categorical in columns if not categorical]
    t_ours = best_of(lambda: kolmogorov_smirnov(base_frame, comparison_frame), repeat=3)
    t_ref = best_of(lambda: [stats.ks_2samp(base, comparison) for base, comparison in numeric], repeat=1)
    report(f"drift KS alone, 80 columns x {rows:,} rows", t_ours, t_ref)
