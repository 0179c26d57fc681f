"""One call of each drift measure against the straightforward NumPy/SciPy
computation of the same value (raw samples of 1,000,000 values for the
binned and two-sample measures, 20-bucket distributions for the concept-drift
measures)."""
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
        assert measure(*args, **kwargs).value == ref(*args, **kwargs), name
        small = len(args[0]) < 1000
        t_ours = best_of(lambda: measure(*args, **kwargs), repeat=5, number=200 if small else 1)
        t_ref = best_of(lambda: ref(*args, **kwargs), repeat=5 if small else 3, number=200 if small else 1)
        report(f"drift {name}", t_ours, t_ref)
