"""The Kolmogorov-Smirnov p-value is computed natively and equals SciPy's
ks_2samp (method "auto") to 1e-12 relative: the exact two-sample
distribution up to 10,000 values a sample, the Kolmogorov distribution of the
effective size above, on both sides of every edge where either changes method."""
import math

import numpy as np
import pytest
from scipy import special, stats
from scipy.stats._stats_py import _attempt_exact_2kssamp

from zorq_quorvel._native_checks import kolmogorov_sf, ks_2samp_p_value, ks_asymptotic_p_value, smirnov_sf
from zorq_quorvel.core.measures import kolmogorov_smirnov

RELATIVE = 1e-12
# Where the one-sample Kolmogorov distribution sums many terms (n x^2 near 4
# for n from 20 to 60), both it and SciPy's kstwo lie a few 1e-12 from the
# exact value (ours 1.2e-12 and 3.3e-12, kstwo 2.7e-12 and 5.3e-12 at n = 20
# and 57, against rational arithmetic), and the last bits of libm's exp and
# pow differ between CPUs: the two are compared to 1e-11 there.
KOLMOGOROV_RELATIVE = 1e-11


def close(ours, reference, relative=RELATIVE):
    if reference == 0 or reference < 1e-300:
        return abs(ours - reference) <= 1e-300
    return abs(ours - reference) <= relative * abs(reference)


def scipy_p_value(statistic, first_size, second_size):
    """ks_2samp's p-value of a statistic, by SciPy's own steps."""
    if max(first_size, second_size) <= 10000:
        gcd = math.gcd(first_size, second_size)
        success, statistic, p_value = _attempt_exact_2kssamp(first_size, second_size, gcd, statistic, "two-sided")
        if success:
            return float(np.clip(p_value, 0, 1))
    larger, smaller = sorted([float(first_size), float(second_size)], reverse=True)
    effective = np.round(larger * smaller / (larger + smaller))
    return float(np.clip(stats.kstwo.sf(statistic, effective), 0, 1))


def on_both_sides(value):
    return [value * (1 - 1e-9), value * (1 + 1e-9)]


def kolmogorov_edges(n):
    """Statistics around every edge of the Kolmogorov distribution's methods
    for a sample of n: n x = 1/2, 1 and n - 1, x = 1/2, n x^2 = 0.754693,
    2.2, 4, 18 and 370, n x^1.5 = 1.4, and a few points between."""
    points = [0.5 / n, 1.0 / n, (n - 1) / n, 0.5, 0.25 / n, 0.75 / n]
    points += [math.sqrt(c / n) for c in (0.754693, 2.2, 4.0, 18.0, 370.0, 0.3, 1.0, 3.0, 10.0)]
    points += [(1.4 / n) ** (2 / 3)]
    return sorted({x for p in points for x in on_both_sides(p) if 0 < x < 1})


# sizes of the one-sample distribution on each side of n = 140 and n = 100,000
KOLMOGOROV_SIZES = [1, 2, 3, 7, 20, 57, 100, 139, 140, 141, 500, 5000, 99999, 100000, 100001, 500000]


@pytest.mark.parametrize("n", KOLMOGOROV_SIZES)
def test_kolmogorov_distribution_equals_scipys_kstwo(n):
    for x in kolmogorov_edges(n):
        assert close(kolmogorov_sf(n, x), float(stats.kstwo.sf(x, n)), KOLMOGOROV_RELATIVE), (n, x)


@pytest.mark.parametrize("sizes", [(1, 1), (1, 2), (3, 7), (200, 200), (1000, 999), (20000, 100), (200000, 200000)],
                         ids=lambda sizes: f"{sizes[0]}x{sizes[1]}")
def test_asymptotic_p_value_equals_ks_2samp_asymp(sizes):
    # what a segment's evidence takes: the Kolmogorov distribution at the
    # rounded effective size, NaN where that rounds below 1 (one row a side)
    rng = np.random.default_rng(sum(sizes))
    for shift in (0.0, 0.05, 0.3, 3.0):
        first, second = rng.normal(size=sizes[0]), rng.normal(shift, size=sizes[1])
        with np.errstate(divide="ignore", invalid="ignore"):  # SciPy's own, at one row a side
            result = stats.ks_2samp(first, second, method="asymp")
        ours = ks_asymptotic_p_value(float(result.statistic), *sizes)
        if math.isnan(result.pvalue):
            assert math.isnan(ours), (sizes, shift)
        else:
            assert close(ours, float(result.pvalue), KOLMOGOROV_RELATIVE), (sizes, shift, ours, result.pvalue)


@pytest.mark.parametrize("n", [1, 2, 10, 141, 1000, 100000, 500000])
def test_smirnov_sum_equals_scipys_smirnov(n):
    for x in [1e-4, 0.001, 0.01, 0.05, 0.2, 0.5, 0.9, 0.999]:
        assert close(smirnov_sf(n, x), float(special.smirnov(n, x))), (n, x)


# pairs of sizes: exact (equal and unequal sizes, up to the limit of 10,000),
# and asymptotic just above the limit, with a small second sample (effective
# size at most 140) and with large ones
TWO_SAMPLE_SIZES = [(1, 1), (1, 2), (3, 7), (10, 10), (37, 53), (200, 200), (284, 285), (89, 89), (1000, 999),
                    (10000, 10000), (10000, 1), (9999, 10000), (10001, 10001), (10000, 10001), (20000, 100),
                    (30000, 141), (100000, 30), (200000, 200000), (1000000, 1000000)]


@pytest.mark.parametrize("sizes", TWO_SAMPLE_SIZES, ids=lambda sizes: f"{sizes[0]}x{sizes[1]}")
def test_two_sample_p_value_equals_scipys(sizes):
    first_size, second_size = sizes
    lcm = first_size // math.gcd(first_size, second_size) * second_size
    statistics = [0.0, 1.0, 0.5, 0.05, 0.2]
    if max(first_size, second_size) > 10000:
        larger, smaller = sorted(sizes, reverse=True)
        effective = int(round(larger * smaller / (larger + smaller)))
        statistics += kolmogorov_edges(effective)
    else:
        statistics += [math.sqrt(c / min(sizes)) for c in (0.3, 1.0, 2.2, 4.0, 10.0)]
        statistics = [round(d * lcm) / lcm for d in statistics]
    for statistic in statistics:
        if not 0 <= statistic <= 1:
            continue
        assert close(ks_2samp_p_value(statistic, first_size, second_size),
                     scipy_p_value(statistic, first_size, second_size)), (sizes, statistic)


@pytest.mark.parametrize("first_size, second_size, shift", [
    (40, 60, 0.5), (284, 285, 0.2), (10000, 10000, 0.03), (10001, 9000, 0.02), (30000, 120, 0.2),
    (200000, 150000, 0.01), (200000, 150000, 0.0)])
def test_measure_p_value_equals_ks_2samp_and_calls_no_scipy(monkeypatch, first_size, second_size, shift):
    rng = np.random.default_rng(first_size + second_size)
    base, comparison = rng.normal(0, 1, first_size), rng.normal(shift, 1, second_size)
    expected = stats.ks_2samp(base, comparison).pvalue

    def refused(*args, **kwargs):
        raise AssertionError("SciPy was called for the p-value")

    monkeypatch.setattr(stats.kstwo, "sf", refused)
    monkeypatch.setattr("scipy.stats._stats_py._attempt_exact_2kssamp", refused)
    monkeypatch.setattr("scipy.stats.ks_2samp", refused)
    assert close(float(kolmogorov_smirnov(base, comparison).value), expected)
    # columns of a frame, measured together
    frame_base = np.column_stack([base, base[::-1]])
    frame_comparison = np.column_stack([comparison, comparison])
    values = kolmogorov_smirnov(frame_base, frame_comparison).value
    assert all(close(float(value), expected) for value in values)
