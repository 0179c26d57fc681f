"""The measures on the values that leave the common road: infinities at every
sample size, very large and very small finite numbers, integers beyond 2**53,
and samples of text, each against the reference library where the
definitions agree."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from zorq_quorvel.core.measures import drift_measures as dm
from zorq_quorvel.core.measures import measures as cm
from zorq_quorvel.core.metrics.distribution_change import anderson_darling


# ---------------------------------------------------------------- infinities in the Kolmogorov-Smirnov test

def finite(values):
    values = np.asarray(values, dtype=np.float64)
    return values[np.isfinite(values)]


def with_infinities(rng, size, shift, infinity, share=0.1):
    values = rng.normal(shift, 1.0, size)
    values[rng.random(size) < share] = infinity
    return values


# sizes on both sides of the switch from the full sort to the fine buckets
# (32,768 values in both samples together)
SIZES = [(1_000, 1_200), (16_000, 16_000), (16_383, 16_384), (16_384, 16_384), (17_000, 17_000), (40_000, 30_000)]


@pytest.mark.parametrize("sizes", SIZES, ids=lambda s: f"{s[0]}+{s[1]}")
@pytest.mark.parametrize("form", ["float64", "float32", "strided", "-inf", "both"])
def test_kolmogorov_smirnov_leaves_infinities_out_at_every_size(sizes, form):
    rng = np.random.default_rng(sizes[0])
    infinity = -np.inf if form == "-inf" else np.inf
    first = with_infinities(rng, sizes[0], 0.0, infinity)
    second = with_infinities(rng, sizes[1], 0.02, infinity)
    if form == "both":
        first[rng.random(sizes[0]) < 0.05] = -np.inf
        second[:3] = np.nan
    if form == "float32":
        first, second = first.astype(np.float32), second.astype(np.float32)
    if form == "strided":
        first, second = np.repeat(first, 2)[::2], np.repeat(second, 2)[::2]
        assert not first.flags.c_contiguous
    value = dm.kolmogorov_smirnov(first, second).value
    assert value == pytest.approx(stats.ks_2samp(finite(first), finite(second))[1], rel=1e-12)


def test_kolmogorov_smirnov_of_only_infinities_is_nan():
    assert math.isnan(dm.kolmogorov_smirnov(np.full(40_000, np.inf), np.arange(30_000.0)).value)


# ---------------------------------------------------------------- scale of the correlation measures

@pytest.mark.parametrize("scale", [1.0, 1e160, 1e-300, 1e300])
@pytest.mark.parametrize("measure", ["pearsons", "pointbiserial"])
def test_correlations_of_very_large_and_very_small_values_equal_scipy(scale, measure):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 2, 200).astype(float) if measure == "pointbiserial" else rng.normal(size=200)
    y = x * 2.0 + rng.normal(size=200)
    reference = stats.pearsonr(x, y)[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        value = getattr(cm, measure)(x, y * scale).value
        both = getattr(cm, measure)(x * scale, y * scale).value
    assert value == pytest.approx(reference, rel=1e-12)
    assert both == pytest.approx(reference, rel=1e-12)


def test_correlation_keeps_its_answers_on_columns_without_a_scale():
    # a constant column has no spread: NaN without a warning, as before
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert math.isnan(cm.pearsons([0.0, 0.0, 0.0], [1.0, 2.0, 3.0]).value)
        assert math.isnan(cm.pearsons([1.0, np.nan, 3.0], [1.0, 2.0, 3.0]).value)
    assert cm.pearsons([1, 2, 3, 4], [2, 4, 7, 8]).value == pytest.approx(np.corrcoef([1, 2, 3, 4], [2, 4, 7, 8])[0, 1])


# ---------------------------------------------------------------- integers beyond 2**53

BIG = 2 ** 62


def big_integers():
    rng = np.random.default_rng(9)
    first = BIG + rng.integers(0, 1000, 500)
    second = BIG + rng.integers(300, 1300, 400)
    return first.astype(np.int64), second.astype(np.int64)


def test_anderson_darling_works_on_the_integers():
    first, second = big_integers()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = stats.anderson_ksamp([first, second]).pvalue
    assert anderson_darling(first, second).value == pytest.approx(reference)
    assert anderson_darling(first, second).value < 0.01
    # the same on their offsets, which float64 holds exactly
    assert anderson_darling(first - BIG, second - BIG).value == pytest.approx(reference)


@pytest.mark.parametrize("dtype", [np.int64, np.uint64])
@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
def test_binned_measures_tell_large_integers_apart(measure, dtype):
    first, second = big_integers()
    offset = (first - BIG, second - BIG)
    want = getattr(dm, measure)(*offset).value
    got = getattr(dm, measure)(first.astype(dtype), second.astype(dtype)).value
    assert got > 0.3
    assert got == pytest.approx(want, rel=1e-12)
    # negative ones too, down to the smallest int64
    low = np.iinfo(np.int64).min
    assert getattr(dm, measure)(low + offset[0], low + offset[1]).value == pytest.approx(want, rel=1e-12)


def test_binned_measures_of_the_whole_int64_range():
    extremes = np.array([np.iinfo(np.int64).min, 0, np.iinfo(np.int64).max], dtype=np.int64)
    first, second = np.repeat(extremes, [50, 0, 50]), np.repeat(extremes, [0, 100, 0])
    assert dm.psi(first, second).value > 1
    assert dm.psi(first, first.copy()).value == 0.0


# ---------------------------------------------------------------- a range beyond the largest double

WIDEST = (np.array([-1.7e308, 1.7e308, 0.0, 1.0]), np.array([0.5, 1e308, -1e308]))


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon", "created_expected_new_histogram"])
@pytest.mark.parametrize("options", [{}, {"number_of_bins": 3}, {"number_of_bins": 7}])
def test_binned_measures_of_a_range_beyond_the_largest_double(measure, options):
    # the range overflows a double, its half does not: halving every value
    # halves every edge exactly, so each value keeps its bucket
    got = getattr(dm, measure)(*WIDEST, **options)
    want = getattr(dm, measure)(*(side / 2 for side in WIDEST), **options)
    assert got == want
    if measure == "psi":
        assert 0 < got.value < math.inf


# ---------------------------------------------------------------- samples of text

def objects(values):
    array = np.empty(len(values), dtype=object)
    array[:] = values
    return array


def text_cases():
    rng = np.random.default_rng(31)
    words = np.array(["apple", "Banana", "cherry", "date", "élan", "", "zebra", "a b"], dtype=object)
    yield "ties", words[rng.integers(0, 8, 700)], words[rng.integers(0, 6, 500)]
    yield "large, asymptotic", words[rng.integers(0, 8, 30_000)], words[rng.integers(1, 8, 20_000)]
    yield "one category", np.array(["x"] * 40, dtype=object), np.array(["x"] * 30, dtype=object)
    yield "many distinct", np.array([f"id{i}" for i in rng.integers(0, 5000, 3000)], dtype=object), \
        np.array([f"id{i}" for i in rng.integers(1000, 6000, 2000)], dtype=object)
    # more distinct objects than are counted by address: the same texts, each row its own object
    yield "a new object per row", objects(["".join(["k", str(v)]) for v in rng.integers(0, 9, 70_000)]), \
        objects(["".join(["k", str(v)]) for v in rng.integers(1, 9, 1_000)])
    yield "numpy text", np.array(["b", "a", "c", "a"] * 30), np.array(["c", "c", "a"] * 25)
    yield "tuples", objects([(1, "a"), (0, "b"), (1, "b")] * 20 + [(2, "a")]), objects([(0, "b"), (2, "a")] * 15)


@pytest.mark.parametrize("label, first, second", list(text_cases()), ids=lambda v: v if isinstance(v, str) else "")
def test_kolmogorov_smirnov_of_text_equals_scipy_on_the_texts(label, first, second):
    # the native p-value equals SciPy's to 1e-12 relative
    assert dm.kolmogorov_smirnov(first, second).value == pytest.approx(stats.ks_2samp(first, second)[1], rel=1e-12)
    assert dm.kolmogorov_smirnov(pd.Series(second), pd.Series(first)).value == pytest.approx(
        stats.ks_2samp(second, first)[1], rel=1e-12)


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA])
def test_kolmogorov_smirnov_of_text_leaves_missing_values_out(missing):
    rng = np.random.default_rng(32)
    words = np.array(list("pqrst"), dtype=object)
    first, second = words[rng.integers(0, 5, 300)], words[rng.integers(0, 4, 200)]
    present = stats.ks_2samp(first, second)[1]
    with_missing = first.copy()
    with_missing[::7] = missing
    kept = with_missing[pd.notna(with_missing)]
    assert dm.kolmogorov_smirnov(with_missing, second).value == stats.ks_2samp(kept, second)[1]
    assert dm.kolmogorov_smirnov(np.append(first, missing), second).value == present
    # pandas' text and category dtypes read the same way
    assert dm.kolmogorov_smirnov(pd.Series(with_missing, dtype="string"), pd.Series(second, dtype="category")).value \
        == stats.ks_2samp(kept, second)[1]
    assert math.isnan(dm.kolmogorov_smirnov(np.array([None, np.nan], dtype=object), second).value)


def test_kolmogorov_smirnov_refuses_values_without_a_common_order():
    first, second = np.array(["a", 1, "b"], dtype=object), np.array(["a", "c"], dtype=object)
    with pytest.raises(TypeError):
        stats.ks_2samp(first, second)
    with pytest.raises(TypeError, match=r"kolmogorov_smirnov compares expected_dist and new_dist by the order of "
                                        r"their values, and their values of the kinds int, str have no common order"):
        dm.kolmogorov_smirnov(first, second)


# ---------------------------------------------------------------- integers beyond 2**53 held as objects

def large_integer_object_cases():
    rng = np.random.default_rng(12)
    offsets = rng.integers(0, 40, 300), rng.integers(10, 50, 200)
    # label, base, offsets of each sample, missing values added to the first, second as int64
    yield "2**60", 2 ** 60, *offsets, [], False
    yield "few distinct, the example", 2 ** 60, np.array([0, 1, 2] * 10), np.array([2, 3] * 12), [], False
    yield "beyond int64", 2 ** 70, *offsets, [], False
    yield "below int64", -2 ** 70, *offsets, [], False
    yield "missing values", 2 ** 60, *offsets, [None, np.nan, pd.NA, float("inf")], False
    yield "against int64", 2 ** 60, *offsets, [], True
    # more distinct objects than are counted by address
    yield "many distinct", 2 ** 66, rng.integers(0, 90_000, 70_000), rng.integers(20_000, 110_000, 5_000), [], False


@pytest.mark.parametrize("base, first, second, missing, second_int64",
                         [pytest.param(*case, id=label) for label, *case in large_integer_object_cases()])
def test_large_integers_held_as_objects_are_exact(base, first, second, missing, second_int64):
    # the samples hold base + offset; the offsets, which float64 holds
    # exactly, are the reference: the KS test depends only on the order of
    # the values, the bins on the offsets from the smallest value
    lowest = min(first.min(), second.min())
    reference = first - lowest, second - lowest
    samples = (objects([base + int(v) for v in first] + missing),
               (base + second).astype(np.int64) if second_int64 else objects([base + int(v) for v in second]))
    p_value = dm.kolmogorov_smirnov(*samples).value
    assert p_value == pytest.approx(stats.ks_2samp(*reference)[1], rel=1e-12)
    assert p_value < 1e-4
    if abs(base) < 2 ** 63:
        assert p_value == pytest.approx(stats.ks_2samp(base + first, base + second)[1], rel=1e-12)
    for measure in ("psi", "jensen_shannon"):
        assert getattr(dm, measure)(*samples).value == getattr(dm, measure)(*reference).value
    assert dm.created_expected_new_histogram(*samples) == dm.created_expected_new_histogram(*reference)


def test_large_integers_beside_floats_and_spans_beyond_uint64():
    # the KS test takes Python's order, which compares an integer and a float exactly
    b = 2 ** 60
    first = objects([b, b + 1, 0.5, b + 1, None] * 8)
    second = objects([b + 1, b + 2, 0.5, b + 3] * 9)
    pooled = np.concatenate([first[pd.notna(first)], second])
    ranks = stats.rankdata(pooled, method="dense")
    kept = len(pooled) - len(second)
    assert dm.kolmogorov_smirnov(first, second).value == stats.ks_2samp(ranks[:kept], ranks[kept:])[1]
    # a span beyond 2**64: the bins keep the order of the values
    wide = objects([-(2 ** 80), 2 ** 80] + [0] * 10)
    assert dm.psi(wide, objects([-(2 ** 80)] * 6 + [2 ** 80] * 6)).value > 1
    assert dm.psi(wide, wide.copy()).value == 0.0
