import collections
import inspect
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core import calculation_handlers as ch
from zorq_quorvel.core.calculation_handlers import default_histogram_handler as histogram


def is_missing(value):
    return (value is None or value is pd.NA or value is pd.NaT
            or (isinstance(value, (float, np.floating)) and math.isnan(value)))


def shares(counts, categories, length, present):
    """Per-category shares of the values present; NaN throughout for a sample without any."""
    if length == 0:
        return []
    if present == 0:
        return [math.nan] * len(categories)
    return [counts[k] / present for k in categories]


def reference(expected, new, number_of_bins=None, bucket_type="bins", is_categorical=False, breakpoints=None):
    """The bucketing written plainly with NumPy and collections.Counter: missing values left out,
    fractions of the values present."""
    combined = np.concatenate((expected, new))
    if number_of_bins is None and breakpoints is None:
        number_of_bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    if is_categorical:
        kept = [[v for v in sample if not is_missing(v)] for sample in (expected, new, combined)]
        ce, cn, cc = (collections.Counter(values) for values in kept)
        return shares(ce, cc, len(expected), len(kept[0])), shares(cn, cc, len(new), len(kept[1]))
    if breakpoints is not None:
        edges = breakpoints
    else:
        grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            edges = ch.scale_range(grid, np.min(combined), np.max(combined))
            edges[-1] = np.max(combined)  # the rounded formula may fall short of the largest value
        elif bucket_type == "quantiles":
            edges = np.stack([np.percentile(combined, g) for g in grid])
        else:
            edges = grid

    def fractions(sample):
        values = np.asarray(sample)
        present = len(values) - (np.count_nonzero(np.isnan(values)) if values.dtype.kind == "f" else 0)
        counts = np.histogram(values, edges)[0]
        if len(values) == 0:
            return []
        return [float(v) for v in counts / present] if present else [math.nan] * len(counts)

    return fractions(expected), fractions(new)


def same(ours, ref):
    """Exact equality of two result pairs, NaN equal to NaN."""
    assert isinstance(ours, tuple) and len(ours) == 2
    for got, want in zip(ours, ref):
        assert isinstance(got, list)
        assert all(type(v) is float for v in got)
        assert len(got) == len(want)
        assert all(g == w or (math.isnan(g) and math.isnan(w)) for g, w in zip(got, want)), (got, want)


# ---------------------------------------------------------------- registries


class Frame:
    pass


class SubFrame(Frame):
    pass


def test_histogram_calculator_is_exact_type_lookup(handler_registries):
    assert ch.get_histogram_calculator(Frame) is ch.default_histogram_handler

    def handler(a, b, **kw):
        return [], []

    ch.register_histogram_handler(Frame, handler)
    assert ch.get_histogram_calculator(Frame) is handler
    assert ch.get_histogram_calculator(SubFrame) is ch.default_histogram_handler
    ch.register_histogram_handler(Frame, len)  # a later registration replaces
    assert ch.get_histogram_calculator(Frame) is len
    with pytest.raises(TypeError):
        ch.get_histogram_calculator([])


def test_calculation_handler_lookup_and_unknown_names(handler_registries):
    _, generic = handler_registries
    assert ch.get_calculation_handler("nothing_here", Frame) is None
    assert generic["nothing_here"] == {}  # an empty inner map is left behind

    def ks(a, b):
        return (0.0, 0.5)

    assert ch.proxy_calculation_for_type("ks_2samp", Frame)(ks) is ks
    before = dict(generic["ks_2samp"])
    assert ch.get_calculation_handler("ks_2samp", SubFrame) is None
    assert dict(generic["ks_2samp"]) == before  # a missing type adds nothing
    assert ch.get_calculation_handler("ks_2samp", Frame) is ks


def test_stacked_proxies_register_one_function_under_each_type(handler_registries):
    _, generic = handler_registries

    @ch.proxy_calculation_for_type("ks_2samp", Frame)
    @ch.proxy_calculation_for_type("ks_2samp", SubFrame)
    def ks(a, b):
        return (0.0, 1.0)

    assert inspect.isfunction(ks)  # the very function, unchanged
    assert generic["ks_2samp"] == {Frame: ks, SubFrame: ks}
    register = ch.proxy_calculation_for_type("x", Frame)
    assert register.__name__ == "wrapped_register"
    assert "handler" in inspect.signature(register).parameters
    assert generic["x"] == {}  # the factory itself registers nothing


def test_module_interface():
    assert ch.__doc__ == "\nAbstract away calculation details\n\n"
    assert not hasattr(ch, "__all__")
    sig = inspect.signature(ch.default_histogram_handler)
    assert list(sig.parameters) == ["expected_dist", "new_dist", "number_of_bins", "bucket_type",
                                    "is_categorical", "breakpoints", "kwargs"]
    assert sig.parameters["bucket_type"].default == "bins"
    assert sig.parameters["number_of_bins"].default is None
    assert sig.parameters["is_categorical"].default is False


def test_scale_range_works_in_place():
    data = np.array([0.0, 50.0, 100.0])
    out = ch.scale_range(data, 2, 4)
    assert out is data
    assert data.tolist() == [2.0, 3.0, 4.0]


# ---------------------------------------------------------------- numeric buckets


@pytest.mark.parametrize("sizes, buckets", [((300, 300), 10), ((500, 500), 11), ((361, 362), 10),
                                            ((362, 362), 11), ((724, 724), 12)])
def test_default_bucket_count_follows_combined_size(sizes, buckets):
    rng = np.random.default_rng(sizes[0])
    e, n = histogram(rng.normal(size=sizes[0]), rng.normal(size=sizes[1]))
    assert len(e) == len(n) == buckets
    assert math.isclose(sum(e), 1.0) and math.isclose(sum(n), 1.0)


def test_largest_value_is_always_counted():
    # here 100 * ((max - min) / 100) + min rounds below the largest value
    rng = np.random.default_rng(500)
    a, b = rng.normal(size=500), rng.normal(size=500)
    combined = np.concatenate((a, b))
    lo, hi = np.min(combined), np.max(combined)
    assert 100.0 * ((hi - lo) / 100.0) + lo < hi
    e, n = histogram(a, b)
    assert math.isclose(sum(e), 1.0) and math.isclose(sum(n), 1.0)
    big = a if np.max(a) == hi else b
    counts = histogram(big, np.array([lo]))[0]
    assert counts[-1] > 0


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles", "percent"])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int64", "int32", "uint8", "int16"])
def test_numeric_buckets_equal_numpy(bucket_type, dtype):
    rng = np.random.default_rng(3)
    if dtype.startswith("float"):
        a = rng.normal(30, 40, 2000).astype(dtype)
        b = rng.normal(45, 30, 1500).astype(dtype)
    else:
        a = rng.integers(0, 120, 2000).astype(dtype)
        b = rng.integers(10, 130, 1500).astype(dtype)
    same(histogram(a, b, bucket_type=bucket_type), reference(a, b, bucket_type=bucket_type))
    same(histogram(a, b, number_of_bins=7, bucket_type=bucket_type),
         reference(a, b, number_of_bins=7, bucket_type=bucket_type))


@pytest.mark.parametrize("breakpoints", [
    [-1.0, 0.0, 0.5, 3.0],                       # uneven, values outside dropped
    list(np.linspace(-2, 2, 30)),                # many even edges
    [-1, 0, 1, 2],                               # integer edges
    [0.0, 0.0, 1.0, 1.0, 2.0],                   # repeated edges
    np.array([-0.5, 0.25, 1.5], dtype=np.float32),
])
@pytest.mark.parametrize("kind", ["float", "int"])
def test_breakpoints_equal_numpy(breakpoints, kind):
    rng = np.random.default_rng(5)
    a = rng.normal(size=3000)
    b = rng.normal(0.5, 1, 2000)
    if kind == "int":
        a, b = np.round(a).astype(np.int64), np.round(b).astype(np.int64)
    ours = histogram(a, b, breakpoints=breakpoints, number_of_bins=3)  # breakpoints win
    same(ours, reference(a, b, breakpoints=breakpoints))


def test_values_on_edges_follow_numpy_rule():
    # 4 bins over 2..10: edges 2, 4, 6, 8, 10; a value equal to 10 is in the last bucket
    e, n = histogram(np.array([2, 4, 6, 8, 10]), np.array([10, 10, 3]), number_of_bins=4)
    assert e == [0.2, 0.2, 0.2, 0.4]
    assert n == [pytest.approx(1 / 3), 0.0, 0.0, pytest.approx(2 / 3)]
    # explicit edges: right-closed last bucket, values outside not counted
    e, n = histogram([0.0, 1.0, 2.0, 3.0, -1.0, 3.5], [1.5], breakpoints=[0.0, 1.0, 3.0])
    assert e == [1 / 6, 3 / 6]
    assert n == [0.0, 1.0]


def test_constant_sample_lands_in_last_bucket():
    e, n = histogram(np.full(5, 7.0), np.full(3, 7.0))
    assert e == [0.0] * 9 + [1.0] and n == [0.0] * 9 + [1.0]


def test_unknown_bucket_type_uses_percentage_grid():
    e, n = histogram(np.array([-5.0, 0.0, 50.0, 100.0, 150.0]), np.array([25.0]), number_of_bins=4,
                     bucket_type="whatever")
    assert e == [0.2, 0.0, 0.2, 0.2]  # edges 0, 25, 50, 75, 100; -5 and 150 dropped
    assert n == [0.0, 1.0, 0.0, 0.0]


def test_empty_samples():
    e, n = histogram(np.array([]), np.array([1.0, 2.0, 3.0]), number_of_bins=2)
    assert e == [] and n == [pytest.approx(1 / 3), pytest.approx(2 / 3)]
    assert histogram(np.array([1.0]), [], number_of_bins=2) == ([0.0, 1.0], [])
    # two empty samples have no buckets, in every mode
    assert histogram(np.array([]), np.array([])) == ([], [])
    assert histogram([], [], is_categorical=True) == ([], [])


@pytest.mark.parametrize("dtype", ["float64", "float32", "float16"])
@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_nan_values_are_left_out_of_the_buckets(dtype, bucket_type):
    a = np.array([1.0, np.nan, 2.0, 3.0, 7.0], dtype=dtype)
    b = np.array([2.5, np.nan, 1.5], dtype=dtype)
    e, n = histogram(a, b, number_of_bins=3, bucket_type=bucket_type)
    # missing values are left out of the counts and of the whole alike: the
    # fractions are those of the samples without NaN
    ce, cn = reference(a[~np.isnan(a)], b[~np.isnan(b)], number_of_bins=3, bucket_type=bucket_type)
    assert e == pytest.approx(ce) and n == pytest.approx(cn)
    assert sum(e) == pytest.approx(1.0) and sum(n) == pytest.approx(1.0)


def test_missing_values_do_not_dilute_the_fractions():
    rng = np.random.default_rng(3)
    base = rng.normal(size=500)
    with_missing = np.concatenate((base, np.full(500, np.nan)))
    for options in ({}, {"bucket_type": "quantiles"}, {"breakpoints": [-1.0, 0.0, 1.0]}):
        e, n = histogram(base, with_missing, **options)
        assert e == n
    # pandas' nullable numbers: NA is a missing value
    nullable = pd.Series(np.concatenate((base, [np.nan] * 7))).astype("Float64")
    assert histogram(base, nullable) == histogram(base, base)


def test_samples_without_numbers_have_no_fractions():
    nan = np.array([np.nan, np.nan])
    e, n = histogram(nan, nan[:1], number_of_bins=3)
    assert len(e) == len(n) == 3 and all(math.isnan(v) for v in e + n)
    e, n = histogram(np.array([1.0, 2.0]), nan, number_of_bins=2)
    assert e == [0.5, 0.5] and len(n) == 2 and all(math.isnan(v) for v in n)
    e, n = histogram(nan, np.array([]), bucket_type="quantiles", number_of_bins=2)
    assert len(e) == 2 and all(math.isnan(v) for v in e) and n == []


@pytest.mark.parametrize("dtype", ["float64", "float32", "float16"])
@pytest.mark.parametrize(
    "options",
    [{"number_of_bins": 3}, {"number_of_bins": 3, "bucket_type": "quantiles"}, {"breakpoints": [0, 1, 2, 8]},
     {"breakpoints": [-np.inf, 1, np.inf]}],
)
def test_infinite_values_are_left_out_as_missing_values_are(dtype, options):
    a = np.array([-np.inf, 0.5, 1.5, np.inf, np.nan, 7.0], dtype=dtype)
    b = np.array([1.0, np.inf], dtype=dtype)
    e, n = histogram(a, b, **options)
    # the same fractions as the samples without NaN and infinities
    ce, cn = histogram(a[np.isfinite(a)], b[np.isfinite(b)], **options)
    assert e == pytest.approx(ce) and n == pytest.approx(cn)
    # pandas series and object arrays of numbers alike
    assert histogram(pd.Series(a), b.tolist(), **options) == pytest.approx((ce, cn))


def test_samples_of_infinities_only_have_no_fractions():
    e, n = histogram(np.array([np.inf, -np.inf]), np.array([np.nan]), number_of_bins=2)
    assert len(e) == len(n) == 2 and all(math.isnan(v) for v in e + n)


def test_huge_range_keeps_every_value():
    a = np.array([-1e308, 0.0, 1e308])
    e, n = histogram(a, np.array([4e307]), number_of_bins=4)  # edges -1e308, -5e307, 0, 5e307, 1e308
    assert e == [1 / 3, 0.0, 1 / 3, 1 / 3] and n == [0.0, 0.0, 1.0, 0.0]


def test_strided_readonly_and_foreign_byte_order_arrays():
    rng = np.random.default_rng(9)
    base = rng.normal(size=4001)
    strided = base[::3]
    readonly = base.copy()
    readonly.flags.writeable = False
    swapped = base.astype(">f8")
    for a in (strided, readonly, swapped, pd.Series(base)):
        same(histogram(a, base[:500]), reference(np.asarray(a), base[:500]))
        same(histogram(a, base[:500], bucket_type="quantiles"),
             reference(np.asarray(a), base[:500], bucket_type="quantiles"))


def test_narrow_integer_range_is_not_wrapped():
    # numpy's int8 scalars would wrap 100 - (-100) around; the full range is used
    a = np.array([-100, 0, 100], dtype=np.int8)
    b = np.array([50], dtype=np.int8)
    e, n = histogram(a, b, number_of_bins=4)
    assert e == pytest.approx([1 / 3, 0.0, 1 / 3, 1 / 3])  # edges -100, -50, 0, 50, 100
    assert n == [0.0, 0.0, 0.0, 1.0]
    same((e, n), reference(a.astype(np.int64), b.astype(np.int64), number_of_bins=4))


@pytest.mark.parametrize("bins, error", [(0, ValueError), (-3, ValueError), (2.5, ValueError),
                                         ("ten", TypeError), (float("nan"), ValueError)])
def test_bad_bucket_counts_are_refused(bins, error):
    with pytest.raises(error, match="number_of_bins"):
        histogram(np.arange(5.0), np.arange(5.0), number_of_bins=bins)


def test_whole_float_and_numpy_bucket_counts_are_accepted():
    a = np.arange(10.0)
    assert histogram(a, a, number_of_bins=4.0) == histogram(a, a, number_of_bins=np.int64(4))


def test_decreasing_breakpoints_raise_numpys_error():
    with pytest.raises(ValueError, match="monotonically"):
        histogram(np.arange(5.0), np.arange(5.0), breakpoints=[3.0, 1.0, 2.0])


def test_further_keywords_are_ignored():
    a = np.arange(20.0)
    assert histogram(a, a, number_of_bins=3, anything="x") == histogram(a, a, number_of_bins=3)


# ---------------------------------------------------------------- categories


def test_categories_in_order_of_first_appearance():
    for a, b in ((["a", "b", "a"], ["b", "c"]),
                 (np.array(["a", "b", "a"], dtype=object), np.array(["b", "c"], dtype=object)),
                 (np.array(["a", "b", "a"]), np.array(["b", "c"]))):
        e, n = histogram(a, b, is_categorical=True)
        assert e == [2 / 3, 1 / 3, 0.0]
        assert n == [0.0, 0.5, 0.5]


def test_categorical_ignores_bucket_options():
    e, n = histogram(np.array([1, 2, 2]), np.array([3]), is_categorical=1, number_of_bins=2,
                     breakpoints=[0, 1], bucket_type="quantiles")
    assert e == [1 / 3, 2 / 3, 0.0] and n == [0.0, 0.0, 1.0]


def random_categorical(rng, kind, size):
    if kind == "object-str":
        words = np.array([f"w{i}" for i in range(15)], dtype=object)
        return words[rng.integers(0, 15, size)]
    if kind == "fresh-str":  # equal strings that are distinct objects
        return np.array([f"w{int(i)}" for i in rng.integers(0, 15, size)], dtype=object)
    if kind == "unicode":
        return np.array([f"w{i}" for i in rng.integers(0, 15, size)])
    if kind == "bytes":
        return np.array([f"w{i}".encode() for i in rng.integers(0, 15, size)])
    if kind == "int64":
        return rng.integers(-5, 10, size)
    if kind == "wide-int":
        return rng.choice(np.array([-2**62, 0, 7, 2**40, 2**62]), size)
    if kind == "uint64":
        return rng.choice(np.array([0, 2**63, 2**64 - 1], dtype=np.uint64), size)
    if kind == "float":
        return rng.choice(np.array([0.5, -0.0, 0.0, 1e300, -2.25]), size)
    if kind == "float32":
        return rng.choice(np.array([0.1, 0.2, 0.3], dtype=np.float32), size)
    if kind == "bool":
        return rng.integers(0, 2, size).astype(bool)
    if kind == "mixed-objects":
        values = np.array([1, 1.0, True, "1", None, (1, 2), 2.5, False, 0], dtype=object)
        return values[rng.integers(0, len(values), size)]
    if kind == "list":
        return [f"v{int(i)}" for i in rng.integers(0, 6, size)]
    if kind == "series-category":
        return pd.Series(rng.choice(["x", "y", "z"], size)).astype("category")
    if kind == "series-float":
        return pd.Series(rng.choice([1.5, 2.5, -0.0], size))
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["object-str", "fresh-str", "unicode", "bytes", "int64", "wide-int", "uint64",
                                  "float", "float32", "bool", "mixed-objects", "list", "series-category",
                                  "series-float"])
def test_categorical_counts_equal_counter(kind):
    rng = np.random.default_rng(len(kind))
    a = random_categorical(rng, kind, 3000)
    b = random_categorical(rng, kind, 1000)
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))


def test_categorical_mixed_sample_types_equal_counter():
    # the expected sample as int64, the new one as float64: their concatenation is float64
    a = np.array([1, 2, 2, 3])
    b = np.array([2.0, 4.0, 1.0])
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))
    a = ["x", 1, "x"]
    b = np.array(["x", "1"], dtype=object)
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))


def test_categorical_missing_values_are_left_out():
    # a float-coded column: NaN is no category (not one bucket per NaN)
    a = np.array([1.0, np.nan, 2.0, np.nan])
    b = np.array([np.nan, 2.0])
    assert histogram(a, b, is_categorical=True) == ([0.5, 0.5], [0.0, 1.0])
    codes = np.where(np.arange(1000) % 10 == 0, np.nan, np.arange(1000) % 7)
    e, n = histogram(codes, codes[::-1], is_categorical=True)
    assert len(e) == 7 and sum(e) == pytest.approx(1.0)
    # object arrays: None, every NaN object, pandas' NA and NaT are missing alike
    nan = float("nan")
    a = np.array([nan, "a", None, nan, "b"], dtype=object)
    b = np.array([None, pd.NA, "a", np.float32("nan"), pd.NaT, "b", float("nan")], dtype=object)
    assert histogram(a, b, is_categorical=True) == ([0.5, 0.5], [0.5, 0.5])
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))
    # the same column with a missing value on each side, written differently
    left = pd.Series(["x", "y", None, "x"])
    right = pd.Series(["x", "y", np.nan, "x"])
    assert histogram(left, right, is_categorical=True) == ([2 / 3, 1 / 3], [2 / 3, 1 / 3])
    # categorical series (text and numeric categories): code -1 is left out
    for values in (["a", "b", None, "a"], [1.0, 2.0, None, 1.0]):
        series = pd.Series(values).astype("category")
        assert histogram(series, series.dropna(), is_categorical=True) == ([2 / 3, 1 / 3], [2 / 3, 1 / 3])
    # a sample whose values are all missing has no fractions
    e, n = histogram(np.array(["a", "b"], dtype=object), np.array([None, nan], dtype=object), is_categorical=True)
    assert e == [0.5, 0.5] and len(n) == 2 and all(math.isnan(v) for v in n)


def test_categorical_equality_errors_propagate():
    class Angry:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            raise RuntimeError("no comparing")

    a = np.array([Angry(), Angry()], dtype=object)
    with pytest.raises(RuntimeError, match="no comparing"):
        histogram(a, a[:1], is_categorical=True)
    lists = np.empty(2, dtype=object)
    lists[0], lists[1] = [1], [2]
    with pytest.raises(TypeError, match="unhashable"):
        histogram(lists, lists, is_categorical=True)


def test_categorical_large_sample_equals_counter():
    rng = np.random.default_rng(0)
    words = np.array([f"category_{i}" for i in range(40)], dtype=object)
    a = words[rng.integers(0, 40, 200_000)]
    b = words[rng.integers(5, 40, 100_000)]
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))
    ints = rng.integers(0, 5000, 200_000)
    same(histogram(ints, ints[::2], is_categorical=True), reference(ints, ints[::2], is_categorical=True))


@pytest.mark.parametrize("threads", [1, 4])
def test_categorical_objects_counted_in_parts_equal_counter(threads):
    # object arrays long enough to be counted in parts on several threads:
    # equal values held by distinct objects (fresh text, 1 / 1.0 / True,
    # 0.0 / -0.0 / False), missing values of both kinds, and categories that
    # first appear in a late part or only in the second sample
    import zorq_quorvel

    size = 600_000
    rng = np.random.default_rng(5)
    plain = np.array(["a", "b", 1, 1.0, True, 0.0, -0.0, False, None, float("nan"), 2.5], dtype=object)
    a = plain[rng.integers(0, len(plain), size)]
    a[rng.integers(0, size, 1000)] = np.array([f"w{i % 7}" for i in range(1000)], dtype=object)
    a[size - 3:] = np.array(["late", "late", f"w{3}"], dtype=object)
    b = plain[rng.integers(0, 5, size // 2)]
    b[-1] = "only in b"
    zorq_quorvel.set_thread_limit(threads)
    try:
        ours = histogram(a, b, is_categorical=True)
    finally:
        zorq_quorvel.set_thread_limit(0)
    same(ours, reference(a, b, is_categorical=True))


BIG = 2**53


@pytest.mark.parametrize("a, b", [
    (np.array([3, 1, 3, -7, 2**40]), np.array([1, 5, -7], dtype=np.int32)),
    (np.array([-1, 0, 120], dtype=np.int8), np.array([120, 65535, 0], dtype=np.uint16)),
    (np.array([0, 255, 3], dtype=np.uint8), np.array([2**64 - 1, 3, 255], dtype=np.uint64)),
    (np.array([True, False, True]), np.array([1, 2, 0, 1])),
    (np.array([5, 0], dtype=np.int16), np.array([False, False, True])),
    (np.array([2**62, -2**31, 7]), np.array([7, -2**31], dtype=np.int32)),
    # uint64 against a signed kind: numpy joins them as float64
    (np.array([BIG, 4, BIG], dtype=np.uint64), np.array([-BIG, 4, BIG])),
    (np.array([BIG + 1, BIG, 4], dtype=np.uint64), np.array([-5, 4], dtype=np.int32)),
    (np.array([4, 2**64 - 1], dtype=np.uint64), np.array([-1, 4])),
    (np.array([4, 3], dtype=np.uint64), np.array([BIG + 1, BIG, 3])),
])
def test_categorical_integer_kinds_of_both_samples_equal_counter(a, b):
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))
    same(histogram(b, a, is_categorical=True), reference(b, a, is_categorical=True))
    same(histogram(a[::-1], b[::2], is_categorical=True), reference(a[::-1], b[::2], is_categorical=True))


def test_categorical_mixed_integer_kinds_large():
    rng = np.random.default_rng(3)
    a = rng.integers(-50, 3000, 50_000)
    b = rng.integers(0, 4000, 30_000).astype(np.uint16)
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))
    wide = rng.choice(np.array([-2**62, 1, 2**61]), 20_000)
    same(histogram(wide, b.astype(np.int32), is_categorical=True),
         reference(wide, b.astype(np.int32), is_categorical=True))


def category(values, categories=None):
    dtype = "category" if categories is None else pd.CategoricalDtype(categories)
    return pd.Series(values, dtype=object).astype(dtype)


@pytest.mark.parametrize("a, b", [
    # categories of each sample in their own order, some never used
    (category(["b", "a", "b", "c"], ["c", "a", "b", "unused"]), category(["a", "d", "d"], ["d", "a"])),
    (category(["x", None, "y", None]), category([None, "y", "z"])),
    (category([None, None]), category(["q"])),
    (category([], ["a"]), category(["a", "b"])),
    (category([3, 1, 3, 2**60]), category([1, 2**60, 5])),
    (category([1.5, -0.0, 2.5]), category([0.0, 1.5])),
    (category([True, False, True]), category([True])),
    # counted as the counters see them, on the general path
    (category([1, None, 3]), category([3, None])),
    (category([1.0, None]), category([None, 1.0])),
    (category([1, 2]), category(["1", 2.0])),
    (category([1, 2]), category([1.0, 2.5])),
    (category([1, "a", 1]), category(["a", 1])),
    (category(["a", "b"]), np.array(["b", "c"], dtype=object)),
    (pd.Series(["a", "b"], dtype="string").astype("category"), category(["b"])),
    (category(pd.to_datetime(["2024-01-01", "2024-01-02"])), category(pd.to_datetime(["2024-01-02"]))),
])
def test_categorical_series_equal_counter(a, b):
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))
    same(histogram(b, a, is_categorical=True), reference(b, a, is_categorical=True))


def test_categorical_series_counted_in_order_of_first_appearance():
    a = category(["b", "a", "b", None], ["a", "b", "c"])
    b = category(["c", "a", None, None], ["c", "a"])
    e, n = histogram(a, b, is_categorical=True)
    assert e == [2 / 3, 1 / 3, 0.0]  # b, a, c; missing values left out
    assert n == [0.0, 0.5, 0.5]
    rng = np.random.default_rng(11)
    words = np.array([f"w{i}" for i in range(30)], dtype=object)
    a = pd.Series(words[rng.integers(0, 30, 100_000)]).astype("category")
    b = pd.Series(words[rng.integers(10, 30, 50_000)]).astype("category")
    same(histogram(a, b, is_categorical=True), reference(a, b, is_categorical=True))


def test_categorical_object_counting_holds_items_while_their_code_runs():
    # The hash of the first item replaces it in the array, dropping the
    # array's reference; the item must live on while it is being counted.
    events = []
    sample = np.empty(3, dtype=object)

    class Replaced:
        def __hash__(self):
            sample[0] = "z"
            events.append("hash")
            return 7

        def __eq__(self, other):
            return self is other

        def __del__(self):
            events.append("del")

    class Witness(str):
        def __hash__(self):
            events.append("witness")
            return str.__hash__(self)

    sample[0], sample[1], sample[2] = Replaced(), Witness("w"), "z"
    e, n = histogram(sample, np.array(["z"], dtype=object), is_categorical=True)
    assert e == [pytest.approx(1 / 3)] * 3 and n == [0.0, 0.0, 1.0]
    assert events == ["hash", "witness", "del"]


# ---------------------------------------------------------------- samples written while counted

# The native counters read the sample buffers without the interpreter lock, so
# another thread may write them between two passes over the same buffer. Each
# case runs in a child interpreter: a writer thread keeps changing the sample
# while the main thread counts it again and again; every count must finish
# with a result of sane shape (its values are unspecified under the race).
RACE = r"""
import sys, threading, time
import numpy as np, pandas as pd
from zorq_quorvel.core.calculation_handlers import default_histogram_handler as histogram

case = sys.argv[1]
stop = threading.Event()
if case == "integer values":
    # values 0..15 sized into a direct table; the writer plants a value far
    # outside that table and takes it back, at positions all over the array
    sample = np.arange(1 << 20, dtype=np.int64) % 16
    other = np.arange(100, dtype=np.int64) % 16
    def write():
        position = 0
        while not stop.is_set():
            sample[position] = 1 << 40
            sample[position] = position % 16
            position = (position + 7919) % len(sample)
    def count():
        e, n = histogram(sample, other, is_categorical=True)
        assert len(e) == len(n) and all(0 <= x <= 1 for x in e)
elif case == "object values":
    # text objects counted by address with the lock released; the writer
    # puts a fresh object in place of one (dropping the old one) meanwhile
    words = np.array([f"w{i}" for i in range(8)], dtype=object)
    sample = words[np.arange(1 << 19) % 8]
    other = words[:3].copy()
    sys.setswitchinterval(1e-5)
    def write():
        position = 0
        while not stop.is_set():
            sample[position] = "fresh " + str(position)
            sample[position] = words[position % 8]
            position = (position + 7919) % len(sample)
    def count():
        e, n = histogram(sample, other, is_categorical=True)
        assert len(e) == len(n) and abs(sum(e) - 1) < 1e-9 and abs(sum(n) - 1) < 1e-9
elif case == "categorical codes":
    # numeric categories; the writer turns the first code into a missing
    # value (-1) and back, so a pass may meet a missing value the pass before
    # it never saw
    values = pd.Series(pd.Categorical.from_codes(np.arange(200_000) % 4, categories=[1.5, 2.5, 3.5, 4.5]))
    codes = values.array._codes
    other = pd.Series(pd.Categorical.from_codes(np.arange(50) % 4, categories=[1.5, 2.5, 3.5, 4.5]))
    def write():
        while not stop.is_set():
            codes[0] = -1
            codes[0] = 0
    def count():
        e, n = histogram(values, other, is_categorical=True)
        assert len(e) == len(n) and abs(sum(n) - 1) < 1e-9
writer = threading.Thread(target=write)
writer.start()
try:
    deadline = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < deadline:
        count()
finally:
    stop.set()
    writer.join()
print("ok")
"""


@pytest.mark.parametrize("case", ["integer values", "object values", "categorical codes"])
def test_samples_written_by_another_thread_while_counted(case):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", RACE, case, "3"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-3000:]


def packed_field(values):
    """The values as a field of a packed structured array: a stride that is
    not a whole number of items, and items off their natural alignment."""
    values = np.asarray(values)
    rec = np.zeros(len(values), dtype=[("tag", "i1"), ("value", values.dtype)])
    rec["value"] = values
    return rec["value"]


def unaligned(values):
    values = np.ascontiguousarray(values)
    raw = np.frombuffer(b"\0" + values.tobytes(), dtype=np.uint8)
    return raw[1:].view(values.dtype)


@pytest.mark.parametrize("layout", [packed_field, unaligned])
@pytest.mark.parametrize("values", [np.linspace(-3, 7, 1001), np.arange(1001, dtype=np.int64) % 13,
                                    np.arange(1001, dtype=np.int32) % 7])
def test_arrays_whose_items_cannot_be_read_in_place(layout, values):
    sample = layout(values)
    assert sample.strides[0] % sample.itemsize or sample.ctypes.data % sample.itemsize
    other = values[::-3].copy()
    for kwargs in ({}, {"bucket_type": "quantiles"}, {"breakpoints": [-1.0, 2.0, 5.0, 20.0]},
                   {"is_categorical": True}):
        same(histogram(sample, other, **kwargs), reference(sample, other, **kwargs))
        same(histogram(other, sample, **kwargs), reference(other, sample, **kwargs))


def test_object_and_text_fields_of_packed_arrays():
    words = np.array(["a", "bb", "a", "ccc", "bb", "a"])
    for sample in (packed_field(words), packed_field(words.astype(object))):
        assert sample.strides[0] % sample.itemsize
        same(histogram(sample, words[:2], is_categorical=True), reference(sample, words[:2], is_categorical=True))


@pytest.mark.parametrize("new_size", [1, 2, 10_000])
def test_categorical_object_counting_survives_the_array_being_resized(new_size):
    # The hash of an item resizes the very array being counted (moving or
    # freeing its buffer); counting goes on over what the array holds then.
    sample = np.array(["a", None, "b", "a"], dtype=object)

    class Resizer:
        def __hash__(self):
            sample.resize(new_size, refcheck=False)
            return 1

        def __eq__(self, other):
            return self is other

    sample[1] = Resizer()
    e, n = histogram(sample, np.array(["a"], dtype=object), is_categorical=True)
    assert len(e) == len(n) and n[0] == 1.0
    # "a" and the resizer, then whatever the resized array holds (None,
    # a missing value)
    assert sum(e) == pytest.approx(1.0)
