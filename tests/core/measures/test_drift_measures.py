import warnings
import functools
import logging
import inspect
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import jensenshannon

import zorq_quorvel
import zorq_quorvel.core.measures as pkg
from zorq_quorvel.core import calculation_handlers as ch
from zorq_quorvel.core.measures import drift_measures as dm
from zorq_quorvel.core.measures.drift_measures import DriftMeasure


@pytest.fixture
def fresh_registries(monkeypatch):
    """Empty drift registries, so decorating in a test leaves the real ones alone."""
    drift, concept = [], []
    monkeypatch.setattr(dm, "DRIFT_MEASURES", drift)
    monkeypatch.setattr(dm, "CONCEPT_DRIFT_MEASURES", concept)
    return drift, concept


class Sample(list):
    """A data type of its own, for calculators registered per type."""


@pytest.fixture
def recorder(handler_registries):
    """A histogram calculator for Sample that records its calls and tags its results."""
    calls = []

    def calculator(first, second, **options):
        calls.append((first, second, options))
        return ("binned", first), ("binned", second)

    ch.register_histogram_handler(Sample, calculator)
    return calls


# ---------------------------------------------------------------- registries and records


def test_registries_hold_the_module_level_measures_in_order():
    assert [f.__name__ for f in dm.DRIFT_MEASURES] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert [f.__name__ for f in dm.CONCEPT_DRIFT_MEASURES] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]
    assert dm.DRIFT_MEASURES == [dm.psi, dm.jensen_shannon, dm.kolmogorov_smirnov]
    assert all(a is b for a, b in zip(dm.CONCEPT_DRIFT_MEASURES,
                                      [dm.earth_mover_distance, dm.jensen_shannon_distance, dm.kl_divergence]))
    assert pkg.DRIFT_MEASURES is dm.DRIFT_MEASURES and pkg.psi is dm.psi
    assert not hasattr(dm, "__all__")
    assert dm.get_histogram_calculator is ch.get_histogram_calculator
    assert dm.get_calculation_handler is ch.get_calculation_handler


def test_drift_measure_record_is_a_named_tuple():
    rec = DriftMeasure("psi", 0.5)
    assert rec == ("psi", 0.5) and rec._fields == ("name", "value")
    assert rec._replace(value=1).value == 1 and rec._asdict() == {"name": "psi", "value": 0.5}
    name, value = rec
    assert (name, value) == ("psi", 0.5)
    with pytest.raises(AttributeError):
        rec.value = 2
    assert DriftMeasure.__module__ == "zorq_quorvel.core.measures.drift_measures"


def test_wrapper_layers_carry_the_measure_metadata():
    outer = dm.psi
    inner = outer.__wrapped__
    body = inner.__wrapped__
    assert not hasattr(body, "__wrapped__")
    for layer in (outer, inner, body):
        assert layer.__name__ == "psi" and layer.__qualname__ == "psi"
        assert layer.__module__ == "zorq_quorvel.core.measures.drift_measures"
    assert list(inspect.signature(outer).parameters)[:2] == ["expected_dist", "new_dist"]
    assert outer.__annotations__ == body.__annotations__
    ks = dm.kolmogorov_smirnov
    assert not hasattr(ks.__wrapped__, "__wrapped__")  # one layer only
    assert not hasattr(dm.kl_divergence.__wrapped__, "__wrapped__")
    assert dm.drift_measure.__doc__ == dm.concept_drift_measure.__doc__
    assert "DriftMeasure" in dm.drift_measure.__doc__


# ---------------------------------------------------------------- decorators


def test_drift_measure_forms(fresh_registries):
    drift, _ = fresh_registries
    factory = dm.drift_measure(None, autobin=True)
    assert isinstance(factory, functools.partial) and factory.keywords == {"autobin": True}
    assert drift == []

    @dm.drift_measure()
    def plain(expected_dist, new_dist):
        return len(expected_dist) - len(new_dist)

    @dm.drift_measure
    def direct(expected_dist, new_dist):
        return len(expected_dist) + len(new_dist)

    assert drift == [plain, direct]
    assert plain([1, 2, 3], [1]) == DriftMeasure("plain", 2)  # no binning
    assert direct([1], [1]) == DriftMeasure("direct", 2)
    assert plain.__wrapped__.__name__ == "plain" and not hasattr(plain.__wrapped__, "__wrapped__")

    def twice(expected_dist, new_dist):
        return 0

    first, second = dm.drift_measure(twice), dm.drift_measure(twice)
    assert first is not second and drift[-2:] == [first, second]
    assert first.__name__ == second.__name__ == "twice"


def test_concept_drift_measure_passes_everything_through(fresh_registries):
    _, concept = fresh_registries

    @dm.concept_drift_measure
    def diff(expected_dist, new_dist, scale=1):
        return (expected_dist - new_dist) * scale

    assert concept == [diff] and diff.__name__ == "diff"
    assert diff(5, 3, scale=2) == DriftMeasure("diff", 4)
    with pytest.raises(TypeError):
        diff(5, 3, is_categorical=True)


def test_parameter_matching_drops_and_pairs_arguments(fresh_registries):
    seen = []

    @dm.drift_measure
    def measure(expected_dist, new_dist):
        seen.append((expected_dist, new_dist))
        return DriftMeasure("inner", 1)

    result = measure("a", "b", "third", is_categorical=True, breakpoints=None, number_of_bins=5)
    assert seen[-1] == ("a", "b")
    assert result == DriftMeasure("measure", DriftMeasure("inner", 1))  # never unwrapped
    measure("a", "b", new_dist="c")
    assert seen[-1] == ("a", "c")
    with pytest.raises(TypeError):
        measure("a")  # new_dist left without a value
    with pytest.raises(TypeError):
        measure("a", other="b")


def test_variadic_measure_receives_the_call_unchanged(fresh_registries):
    @dm.drift_measure
    def anything(*args, **kwargs):
        return args, kwargs

    assert anything(1, 2, 3, x=4) == DriftMeasure("anything", ((1, 2, 3), {"x": 4}))


def test_signature_is_read_on_every_call(fresh_registries):
    def measure(expected_dist, new_dist):
        return (expected_dist, new_dist)

    entry = dm.drift_measure(measure)
    assert entry(1, 2, 3).value == (1, 2)
    measure.__signature__ = inspect.Signature(
        [inspect.Parameter("args", inspect.Parameter.VAR_POSITIONAL)])
    with pytest.raises(TypeError):  # now passed through unchanged: three positional values
        entry(1, 2, 3)


def test_measure_name_is_read_before_the_call(fresh_registries):
    def renaming(expected_dist, new_dist):
        renaming.__name__ = "later"
        return 0

    entry = dm.concept_drift_measure(renaming)
    assert entry(1, 2).name == "renaming"
    renaming.__name__ = "renaming"
    entry = dm.drift_measure(renaming)
    assert entry(1, 2).name == "renaming"


def test_kolmogorov_smirnov_drops_options_while_kl_divergence_refuses_them():
    a = [0.1, 0.4, 0.5]
    assert dm.kolmogorov_smirnov(a, a, is_categorical=True, breakpoints=None, number_of_bins=5).value == 1.0
    with pytest.raises(TypeError):
        dm.kl_divergence(a, a, is_categorical=True, breakpoints=None, number_of_bins=5)


# ---------------------------------------------------------------- binning


def binned_entry(fresh_registries):
    calls = []

    def measure(expected_dist, new_dist, number_of_bins=None):
        calls.append((expected_dist, new_dist, number_of_bins))
        return "measured"

    return dm.drift_measure(measure, autobin=True), calls


def test_binning_with_two_positional_samples(fresh_registries, recorder):
    entry, calls = binned_entry(fresh_registries)
    a, b = Sample([1]), Sample([2])
    assert entry(a, b, "extra", number_of_bins=4) == DriftMeasure("measure", "measured")
    assert recorder == [(a, b, {"number_of_bins": 4})]
    assert calls == [(("binned", a), ("binned", b), 4)]
    assert fresh_registries[0] == [entry]


def test_binning_with_one_positional_sample(fresh_registries, recorder):
    entry, calls = binned_entry(fresh_registries)
    a, b = Sample([1]), Sample([2])
    options = {"number_of_bins": 10, "new_dist": b}
    entry(a, **options)
    assert options == {"number_of_bins": 10, "new_dist": b}  # the caller's mapping is untouched
    assert recorder[-1] == (a, b, {"number_of_bins": 10})
    assert calls[-1] == (("binned", a), ("binned", b), 10)
    # the last keyword is the second sample, whatever it is
    entry(a, new_dist=b, number_of_bins=10)
    assert recorder[-1] == (a, 10, {"new_dist": b})
    assert calls[-1] == (("binned", a), b, ("binned", 10))
    with pytest.raises(TypeError, match=r"measure\(\) missing 1 required positional argument: 'new_dist'"):
        entry(a)


def test_binning_with_keyword_samples(fresh_registries, recorder):
    entry, calls = binned_entry(fresh_registries)
    a, b = Sample([1]), Sample([2])
    entry(expected_dist=a, new_dist=b)
    assert recorder[-1] == (b, a, {})  # the last keyword goes first
    assert calls[-1] == (("binned", a), ("binned", b), None)
    entry(number_of_bins=3, expected_dist=a, new_dist=b)
    assert recorder[-1] == (b, a, {"number_of_bins": 3})
    count = len(recorder)
    with pytest.raises(TypeError):
        entry(expected_dist=a)  # a single keyword: nothing binned, new_dist missing
    assert len(recorder) == count


@pytest.mark.parametrize("result, message", [
    (("only",), r"not enough values to unpack \(expected 2, got 1\)"),
    ((1, 2, 3), r"too many values to unpack \(expected 2\)"),
])
def test_calculator_must_return_two_items(fresh_registries, handler_registries, result, message):
    ch.register_histogram_handler(Sample, lambda *a, **k: result)
    entry, _ = binned_entry(fresh_registries)
    with pytest.raises(ValueError, match=message):
        entry(Sample([1]), Sample([2]))


def test_calculator_result_must_be_iterable(fresh_registries, handler_registries):
    ch.register_histogram_handler(Sample, lambda *a, **k: 5)
    entry, _ = binned_entry(fresh_registries)
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        entry(Sample([1]), Sample([2]))


def test_binarguments_registers_nothing(fresh_registries, recorder):
    wrapped = dm.binarguments(lambda x, y: (x, y))
    assert fresh_registries == ([], [])
    assert wrapped(Sample([1]), Sample([2])) == (("binned", [1]), ("binned", [2]))


def test_binning_uses_the_default_calculator_for_unregistered_types():
    a = np.array([1.0, 2.0, 3.0, 4.0])
    b = np.array([1.0, 1.0, 2.0, 9.0])
    e, n = ch.default_histogram_handler(a, b, number_of_bins=3)
    assert dm.psi(a, b, number_of_bins=3).value == dm.psi.__wrapped__.__wrapped__(e, n)


# ---------------------------------------------------------------- measures


@pytest.mark.parametrize("e, a, expected", [
    (0, 0, 0.0),
    (0.5, 0, 4.2577448763889),
    (0, 0.5, 4.2577448763889),
    (0.25, 0.5, (0.25 - 0.5) * math.log(0.5)),
])
def test_sub_psi(e, a, expected):
    assert dm.sub_psi(e, a) == pytest.approx(expected, abs=1e-12)


def test_psi_body_and_registered_psi():
    body = dm.psi.__wrapped__.__wrapped__
    assert body([0.5, 0.5], [0.25, 0.75]) == pytest.approx(0.274653072167027, abs=1e-15)
    assert body([0.2, 0.8], [0.2, 0.8]) == 0
    # no fractions at all, or NaN throughout (a sample whose values are all missing): no value
    for expected, new in (([], [0.5]), ([0.5], []), ([math.nan, math.nan], [0.5, 0.5])):
        assert math.isnan(body(expected, new))
    rng = np.random.default_rng(1)
    sample = rng.normal(size=400)
    assert dm.psi(sample, sample.copy()) == DriftMeasure("psi", 0.0)
    alias = dm.psi
    assert alias(sample, sample + 1).name == "psi"
    with pytest.raises(IndexError):
        body([0.5, 0.5], [1.0])


def plain_psi(expected, new):
    terms = []
    for e, a in zip(expected, new):
        a = 0.0001 if a == 0 else a
        e = 0.0001 if e == 0 else e
        terms.append((e - a) * np.log(e / a))
    return np.sum(terms)


def test_psi_equals_a_plain_computation():
    rng = np.random.default_rng(2)
    a, b = rng.normal(size=5000), rng.normal(0.3, 1.2, size=4000)
    e, n = ch.default_histogram_handler(a, b)
    assert dm.psi(a, b).value == plain_psi(e, n)
    words = np.array(["a", "b", "c"], dtype=object)
    x, y = words[rng.integers(0, 3, 300)], words[rng.integers(0, 2, 200)]
    e, n = ch.default_histogram_handler(x, y, is_categorical=True)
    assert 0.0 in n  # a category missing from the new sample is smoothed
    assert dm.psi(x, y, is_categorical=True).value == plain_psi(e, n)
    assert dm.jensen_shannon(x, y, is_categorical=True).value == jensenshannon(e, n)


def test_jensen_shannon():
    rng = np.random.default_rng(3)
    a, b = rng.normal(size=1000), rng.normal(1, 1, size=1000)
    e, n = ch.default_histogram_handler(a, b)
    assert dm.jensen_shannon(a, b) == DriftMeasure("jensen_shannon", jensenshannon(e, n))
    assert dm.jensen_shannon_distance([0.5, 0.5], [0.25, 0.75]).value == jensenshannon([0.5, 0.5], [0.25, 0.75])


def test_kolmogorov_smirnov_uses_scipy_or_a_registered_handler(handler_registries):
    rng = np.random.default_rng(4)
    a, b = rng.normal(size=300), rng.normal(0.5, 1, size=200)
    assert dm.kolmogorov_smirnov(a, a) == DriftMeasure("kolmogorov_smirnov", 1.0)
    assert dm.kolmogorov_smirnov(a, b).value == stats.ks_2samp(a, b)[1]
    calls = []

    @ch.proxy_calculation_for_type("ks_2samp", Sample)
    def ks(x, y):
        calls.append((x, y))
        return ("statistic", "p-value")

    s = Sample([1.0, 2.0])
    assert dm.kolmogorov_smirnov(s, [3.0]).value == "p-value"
    assert calls == [(s, [3.0])]
    # a sample with no element at all is named in a warning and gives NaN, as
    # for every drift measure
    with pytest.warns(RuntimeWarning, match="kolmogorov_smirnov: expected_dist is empty"):
        assert math.isnan(dm.kolmogorov_smirnov([], [1.0]).value)


def capital_gains():
    """Two census samples whose exact Kolmogorov-Smirnov p-value fails
    numerically (many ties at 0), so that SciPy warns and takes the
    asymptotic one."""
    from zorq_quorvel.core.utils import load_sample
    return tuple(load_sample(name).sample(150, random_state=0)["capital_gain"].to_numpy()
                 for name in ("adult", "adult_comparison"))


def test_kolmogorov_smirnov_logs_where_the_exact_p_value_fails(caplog):
    a, b = capital_gains()
    with warnings.catch_warnings(record=True) as scipy_said:
        warnings.simplefilter("always")
        expected = stats.ks_2samp(a, b)[1]
    assert [str(w.message) for w in scipy_said] == ["ks_2samp: Exact calculation unsuccessful. "
                                                    "Switching to method=asymp."]
    with warnings.catch_warnings(), caplog.at_level(logging.DEBUG, logger="zorq_quorvel.core.measures.drift_measures"):
        warnings.simplefilter("error")
        assert dm.kolmogorov_smirnov(a, b).value == pytest.approx(expected, rel=1e-12)
    assert [r.getMessage() for r in caplog.records] == [
        "kolmogorov_smirnov: the exact p-value failed numerically; the asymptotic p-value was used, as in "
        "SciPy's ks_2samp."]


def test_concept_drift_measures():
    assert dm.earth_mover_distance([0.5, 0.5], [0.2, 0.8]).value == pytest.approx(0.3)
    assert dm.earth_mover_distance([0.2, 0.8], [0.8, 0.2]).value == 0
    assert math.isinf(dm.kl_divergence([0.5, 0.5], [1.0, 0.0]).value)
    assert dm.kl_divergence([1, 1], [2, 2]) == DriftMeasure("kl_divergence", 0.0)
    with pytest.raises(ValueError):
        dm.kl_divergence([0.5, 0.5], [1.0, 0.0, 0.0])


def test_scale_range_in_place():
    data = np.array([0.0, 50.0, 100.0])
    assert dm.scale_range(data, 2, 4) is data
    assert data.tolist() == [2.0, 3.0, 4.0]


def test_created_expected_new_histogram_buckets_like_the_default_handler():
    rng = np.random.default_rng(6)
    a, b = rng.normal(size=900), rng.normal(size=700)
    for options in ({}, {"bucket_type": "quantiles"}, {"number_of_bins": 4, "extra": 1},
                    {"breakpoints": [-1, 0, 1]}):
        assert dm.created_expected_new_histogram(a, b, **options) == ch.default_histogram_handler(a, b, **options)
    assert dm.created_expected_new_histogram(["a", "b", "a"], ["b", "c"], is_categorical=True) == (
        [2 / 3, 1 / 3, 0.0], [0.0, 0.5, 0.5])


# ---------------------------------------------------------------- guards


def test_registered_signatures_list_the_options_and_the_record():
    psi = inspect.signature(dm.psi)
    assert psi.return_annotation is DriftMeasure
    options = {name: p for name, p in psi.parameters.items() if p.kind is inspect.Parameter.KEYWORD_ONLY}
    assert list(options) == ["number_of_bins", "bucket_type", "is_categorical", "breakpoints"]
    assert options["is_categorical"].default is False
    assert list(psi.parameters)[-1] == "kwargs"
    ks = inspect.signature(dm.kolmogorov_smirnov)
    assert list(ks.parameters) == ["expected_dist", "new_dist", "kwargs"]
    assert ks.return_annotation is DriftMeasure
    assert inspect.signature(dm.kl_divergence).return_annotation is DriftMeasure
    # every option the signature shows is accepted
    a = np.array([1.0, 2.0, 3.0])
    assert dm.psi(a, a, number_of_bins=3, bucket_type="bins", is_categorical=False, breakpoints=None).value == 0


def test_wrong_calls_are_named_in_the_measures_words():
    a = np.array([1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match=r"psi\(\) missing 1 required positional argument: 'new_dist'"):
        dm.psi(a)
    with pytest.raises(TypeError, match=r"psi could not bin expected_dist and new_dist as numbers .*"
                                        r"is_categorical=True") as info:
        dm.psi(["a", "b"], ["a", "b"])
    assert isinstance(info.value.__cause__, TypeError)  # NumPy's own error, kept
    for measure in (dm.psi, dm.jensen_shannon):
        with pytest.warns(RuntimeWarning, match="new_dist is empty"):
            assert math.isnan(measure(a, np.array([])).value)
        with pytest.warns(RuntimeWarning, match="expected_dist is empty"):
            assert math.isnan(measure([], a).value)
    # categories are binned when asked, lone surrogates included
    assert dm.psi(["\ud800", "b"], ["\ud800", "b"], is_categorical=True).value == 0


class OddItems(dict):
    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("items, message", [
    (["xy"], "where a \\(name, Parameter\\) pair belongs"),
    ([("a", "b", "c")], "where a \\(name, Parameter\\) pair belongs"),
    ([(1, inspect.Parameter("a", inspect.Parameter.POSITIONAL_OR_KEYWORD))], "which is no str"),
    ([("a", 5)], "which is no inspect.Parameter"),
])
def test_signature_entries_are_checked(fresh_registries, items, message):
    class OddSignature(inspect.Signature):
        @property
        def parameters(self):
            return OddItems(items)

    def measure(expected_dist, new_dist):
        return 0

    entry = dm.drift_measure(measure)
    measure.__signature__ = OddSignature()
    with pytest.raises(TypeError, match=message):
        entry(1, 2)


# ---------------------------------------------------------------- real columns


def boolean_pairs():
    rng = np.random.default_rng(21)
    a, b = rng.random(400) < 0.3, rng.random(300) < 0.6
    nullable_a = pd.Series(a).astype("boolean")
    nullable_a[[3, 40]] = pd.NA
    return [
        ("numpy", a, b),
        ("series", pd.Series(a), pd.Series(b)),
        ("nullable with NA", nullable_a, pd.Series(b).astype("boolean")),
    ]


@pytest.mark.parametrize("label, a, b", boolean_pairs(), ids=lambda v: v if isinstance(v, str) else "")
def test_boolean_columns_are_measured(label, a, b):
    values = pd.Series(a).dropna().astype(bool).to_numpy()
    p, q = values.mean(), np.asarray(b, dtype=bool).mean()
    # two buckets, False and True: the measures of the shares of True
    want_psi = plain_psi([1 - p, p], [1 - q, q])
    for options in ({}, {"is_categorical": True}):
        assert dm.psi(a, b, **options).value == pytest.approx(want_psi, rel=1e-12)
        assert dm.jensen_shannon(a, b, **options).value == pytest.approx(jensenshannon([1 - p, p], [1 - q, q]),
                                                                         rel=1e-12)
        e, n = ch.default_histogram_handler(a, b, **options)
        assert sum(e) == pytest.approx(1.0) and sum(n) == pytest.approx(1.0)
    assert dm.kolmogorov_smirnov(a, b).value == stats.ks_2samp(values, np.asarray(b, dtype=bool))[1]


def test_missing_values_are_no_drift():
    rng = np.random.default_rng(22)
    ref = rng.normal(size=2000)
    padded = np.concatenate((ref, np.full(2000, np.nan)))
    for measure in (dm.psi, dm.jensen_shannon):
        assert measure(ref, padded).value == pytest.approx(0.0, abs=1e-12)
    # the same column with a missing value on each side, written as None and as NaN
    words = np.array(["a", "b", "c"], dtype=object)[rng.integers(0, 3, 500)]
    left, right = np.append(words, None), np.append(words, float("nan"))
    assert dm.psi(left, right, is_categorical=True).value == 0
    # a float-coded categorical column with missing values: one bucket per code
    codes = np.where(rng.random(3000) < 0.05, np.nan, rng.integers(0, 7, 3000).astype(float))
    e, _ = ch.default_histogram_handler(codes, codes[:1000], is_categorical=True)
    assert len(e) == 7
    assert dm.psi(codes, codes[::-1], is_categorical=True).value == 0


@pytest.mark.parametrize("other", [np.full(20, np.nan), np.array([None, None], dtype=object),
                                   pd.Series([pd.NA] * 5, dtype="Float64")], ids=["nan", "none", "na"])
def test_a_sample_without_values_gives_nan_for_every_measure(other):
    sample = np.random.default_rng(23).normal(size=300)
    for measure in (dm.psi, dm.jensen_shannon, dm.kolmogorov_smirnov, dm.earth_mover_distance):
        for first, second in ((sample, other), (other, sample)):
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # no stray warnings on the way
                assert math.isnan(measure(first, second).value), measure.__name__
    assert math.isnan(dm.psi(other, other).value)
    words = np.array(["a", "b"], dtype=object)
    assert math.isnan(dm.psi(words, np.array([None, float("nan")], dtype=object), is_categorical=True).value)


def test_empty_samples_are_named_and_give_nan_in_every_sample_measure():
    # one rule with the samples whose values are all missing: no value, NaN;
    # the warning says which sample was empty
    for measure in (dm.psi, dm.jensen_shannon, dm.kolmogorov_smirnov, dm.earth_mover_distance):
        with pytest.warns(RuntimeWarning, match=f"{measure.__name__}: new_dist is empty"):
            assert math.isnan(measure(np.array([1.0, 2.0]), np.array([])).value)


def test_one_missing_value_does_not_hide_drift():
    rng = np.random.default_rng(24)
    a, b = rng.normal(size=3000), rng.normal(0.5, 1.0, size=2000)
    a_missing, b_missing = a.copy(), b.copy()
    a_missing[10], b_missing[[0, 99]] = np.nan, np.nan
    want = stats.ks_2samp(a_missing, b_missing, nan_policy="omit")[1]
    assert dm.kolmogorov_smirnov(a_missing, b_missing).value == want and want < 1e-10
    assert dm.earth_mover_distance(a_missing, b_missing).value == pytest.approx(
        stats.wasserstein_distance(a_missing[~np.isnan(a_missing)], b_missing[~np.isnan(b_missing)]), rel=1e-12)
    # lists with None and pandas' nullable numbers read the same way
    assert dm.kolmogorov_smirnov(list(a_missing[:50]) + [None], pd.Series(b_missing[:60]).astype("Float64")).value == \
        stats.ks_2samp(a_missing[:50], b_missing[:60], nan_policy="omit")[1]


def ks_cases():
    rng = np.random.default_rng(25)
    yield "exact, equal sizes", rng.normal(size=500), rng.normal(0.1, 1, size=500)
    yield "exact, unequal sizes", rng.normal(size=700), rng.normal(0.1, 1, size=300)
    yield "exact, ties", rng.integers(0, 6, 400), rng.integers(0, 7, 900)
    yield "exact at the limit", np.round(rng.normal(size=10_000), 2), np.round(rng.normal(size=9_000), 2)
    yield "asymptotic", rng.normal(size=30_000), rng.normal(0.01, 1, size=12_000)
    yield "asymptotic, ties", np.round(rng.normal(size=20_000), 1), np.round(rng.normal(size=10_001), 1)
    yield "int and float", rng.integers(-3, 3, 200), rng.normal(size=150)
    yield "float32", rng.normal(size=800).astype(np.float32), rng.normal(size=600).astype(np.float32)
    yield "negative zero", np.array([-0.0, 0.0, 1.0, -2.0]), np.array([0.0, -0.0, 3.0])
    yield "identical", np.arange(50.0), np.arange(50.0)
    # large enough to be counted in fine buckets, with buckets of one repeated value
    yield "bucketed, codes", rng.integers(0, 9, 40_000), rng.integers(0, 10, 30_000)
    yield "bucketed, rounded", np.round(rng.normal(size=60_000), 2), np.round(rng.normal(0.01, 1, size=50_000), 2)
    yield "bucketed, a repeated value among many", np.where(rng.random(50_000) < 0.6, 0.0, rng.normal(size=50_000)), \
        np.where(rng.random(40_000) < 0.5, 0.0, rng.normal(size=40_000))


@pytest.mark.parametrize("label, a, b", list(ks_cases()), ids=lambda v: v if isinstance(v, str) else "")
def test_kolmogorov_smirnov_equals_scipy(label, a, b):
    value = dm.kolmogorov_smirnov(a, b).value
    assert isinstance(value, np.float64)
    assert value == stats.ks_2samp(a, b)[1]
    assert dm.kolmogorov_smirnov(pd.Series(b), list(a)).value == stats.ks_2samp(b, a)[1]


def test_kolmogorov_smirnov_of_large_frames_with_repeated_values():
    # each column on its own thread, counted in fine buckets
    rng = np.random.default_rng(27)
    def frame(rows, shift):
        return pd.DataFrame({"codes": rng.integers(0, 7 + shift, rows), "rounded": np.round(rng.normal(shift / 50, 1, rows), 1),
                             "mixed": np.where(rng.random(rows) < 0.5, 1.0, rng.normal(size=rows))})
    base, new = frame(50_000, 0), frame(40_000, 1)
    want = [stats.ks_2samp(base[column], new[column])[1] for column in base.columns]
    assert dm.kolmogorov_smirnov(base, new).value.tolist() == want


def test_kolmogorov_smirnov_of_large_samples_with_missing_values_leaves_them_out():
    # counted in fine buckets, the missing rows scattered among the values of
    # the buckets walked value by value: the statistic of the values present.
    # In the last pair both samples crowd into the lowest bucket (one large
    # value stretches the range), where the statistic lies and where the
    # missing values fall when the buckets are worked out
    rng = np.random.default_rng(28)
    base, new = rng.normal(size=60_000), rng.normal(0.02, 1, size=45_000)
    crowded = [np.append(rng.uniform(0, 1e-6, size), 1.0) for size in (40_000, 30_000)]
    crowded[1][:-1] += 5e-9
    for values, share in ((base, 10), (new, 5), (crowded[0], 10), (crowded[1], 2)):
        values[rng.integers(0, values.size - 1, values.size // share)] = np.nan
    for a, b in ((base, new), (new, base), (np.round(base, 1), new), crowded):
        want = stats.ks_2samp(a[~np.isnan(a)], b[~np.isnan(b)])[1]
        assert 0 < want < 1
        assert dm.kolmogorov_smirnov(a, b).value == pytest.approx(want, rel=1e-12, abs=0)
        assert dm.kolmogorov_smirnov(pd.DataFrame({"x": a}), pd.DataFrame({"x": b})).value[0] == \
            pytest.approx(want, rel=1e-12, abs=0)


def test_kolmogorov_smirnov_of_frames_measures_each_column():
    rng = np.random.default_rng(26)
    base = pd.DataFrame({"x": rng.normal(size=4000), "y": rng.integers(0, 9, 4000), "z": rng.normal(size=4000)})
    new = pd.DataFrame({"x": rng.normal(0.2, 1, size=3000), "y": rng.integers(0, 9, 3000),
                        "z": rng.normal(size=3000)})
    base.loc[5, "z"] = np.nan
    values = dm.kolmogorov_smirnov(base, new).value
    want = stats.ks_2samp(base.to_numpy(float), new.to_numpy(float), nan_policy="omit")[1]
    assert isinstance(values, np.ndarray) and values.tolist() == want.tolist()
    # the columns run in parallel: one thread gives the same values
    zorq_quorvel.set_thread_limit(1)
    try:
        assert dm.kolmogorov_smirnov(base, new).value.tolist() == want.tolist()
    finally:
        zorq_quorvel.set_thread_limit(0)


@pytest.mark.parametrize("a, b", [
    ([0.5, 0.5], [0.2, 0.8]),
    ([1, 2, 2, 9], [3.5, -1.0]),
    (np.arange(1000.0) ** 1.5, np.linspace(-5, 5, 333)),
    ([0.0, -0.0, 1.0], [1.0, 1.0, 0.0]),
])
def test_earth_mover_distance_equals_scipy(a, b):
    value = dm.earth_mover_distance(a, b).value
    assert isinstance(value, np.float64)
    assert value == pytest.approx(stats.wasserstein_distance(a, b), rel=1e-12, abs=1e-15)


def test_psi_reads_a_replaced_sub_psi(monkeypatch):
    on_shares = dm.psi.__wrapped__.__wrapped__
    expected, new = np.array([0.2, 0.3, 0.5]), np.array([0.5, 0.3, 0.2])
    assert on_shares(expected, new) == pytest.approx(sum(dm.sub_psi(e, a) for e, a in zip(expected, new)))
    monkeypatch.setattr(dm, "sub_psi", lambda e, a: 1.0)
    assert on_shares(expected, new) == 3.0
