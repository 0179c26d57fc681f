import os
import collections
import inspect
import itertools
import math
import typing
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zorq_quorvel.core.measures as pkg
from zorq_quorvel.core.measures import measures as ms
from zorq_quorvel.core.measures.measures import Measure

ALL = ["CORRELATION_MEASURES", "DriftMeasure", "Measure", "MeasureCallback", "cramersv", "spearmans",
       "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial", "DRIFT_MEASURES", "CONCEPT_DRIFT_MEASURES",
       "binarguments", "drift_measure", "concept_drift_measure", "scale_range", "created_expected_new_histogram",
       "sub_psi", "psi", "jensen_shannon", "kolmogorov_smirnov", "earth_mover_distance", "jensen_shannon_distance",
       "kl_divergence"]


@pytest.fixture
def fresh_registry(monkeypatch):
    registry = []
    monkeypatch.setattr(ms, "CORRELATION_MEASURES", registry)
    return registry


def test_package_interface():
    assert pkg.__all__ == ALL
    from zorq_quorvel.core.measures import drift_measures as dm
    for name in ALL:
        source = ms if hasattr(ms, name) else dm
        assert getattr(pkg, name) is getattr(source, name), name
    assert not hasattr(pkg, "association") and not hasattr(pkg, "correlation_measure")


def test_registry_and_types():
    assert [f.__name__ for f in ms.CORRELATION_MEASURES] == [
        "pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
    assert ms.CORRELATION_MEASURES == [ms.pearsons, ms.spearmans, ms.cramersv, ms.pointbiserial,
                                       ms.rankbiserial, ms.epsilonSquare]
    assert Measure._fields == ("name", "value") and Measure("a", 1) == ("a", 1)
    assert typing.get_origin(ms.MeasureCallback) is collections.abc.Callable
    assert typing.get_args(ms.MeasureCallback)[-1] is Measure
    assert ms.__annotations__["CORRELATION_MEASURES"] == typing.List[ms.MeasureCallback]


def test_correlation_measure_registers_each_new_wrapper(fresh_registry):
    def closeness(x, y):
        """How close."""
        return -abs(sum(x) - sum(y))

    first = ms.correlation_measure(closeness)
    second = ms.correlation_measure(closeness)
    assert fresh_registry == [first, second] and first is not second
    assert first.__name__ == "closeness" and first.__doc__ == "How close."
    assert first.__wrapped__ is closeness
    assert list(inspect.signature(first).parameters) == ["x", "y"]
    assert first([1, 2], y=[4]) == Measure("closeness", -1)
    assert ms.pearsons.__wrapped__.__name__ == "pearsons"


def test_measure_errors_propagate():
    with pytest.raises(ValueError):
        ms.pearsons([1, 2, 3], [1, 2])
    with pytest.raises(IndexError):
        ms.epsilonSquare(["a", "b", "a"], [1.0, 2.0])


@pytest.mark.parametrize("measure", [ms.pearsons, ms.pointbiserial])
def test_pearson_family(measure):
    name = measure.__name__
    assert measure([1, 2, 3], [2, 4, 6]) == Measure(name, 1.0)
    assert math.isnan(measure([1], [2]).value) and measure([1], [2]).name == name
    assert math.isnan(measure([1, 2], [3]).value)
    x, y = [0, 1, 1, 0, 1], [2.0, 3.5, 3.0, 1.0, 4.0]
    assert measure(x, y).value == np.corrcoef(x, y)[0][1]


def test_spearmans():
    x, y = [1, 2, 3, 4, 5], [5, 6, 7, 8, 7]
    assert ms.spearmans(x, y) == Measure("spearmans", stats.spearmanr(x, y)[0])


@pytest.mark.parametrize("x, y, expected", [
    (list("aabb"), list("ccdd"), 1.0),
    (list("aabb"), list("cdcd"), 0.0),
    (list("aaa"), list("cdc"), math.nan),  # one row
    (list("abc"), list("ddd"), math.nan),  # one column
    (["a"], ["b"], math.nan),
])
def test_cramersv_examples(x, y, expected):
    value = ms.cramersv(x, y).value
    assert (math.isnan(value) and math.isnan(expected)) or value == pytest.approx(expected)


def test_association_is_cramers_v_without_correction():
    table = pd.DataFrame([[10, 2, 3], [1, 8, 4], [2, 2, 9]])
    c = table.values
    n = c.sum()
    chi2 = sum((c[i, j] - c[i].sum() * c[:, j].sum() / n) ** 2 / (c[i].sum() * c[:, j].sum() / n)
               for i in range(3) for j in range(3))
    assert ms.association(table) == pytest.approx(math.sqrt(chi2 / n / 2), rel=1e-12)
    rng = np.random.default_rng(0)
    x, y = rng.integers(0, 4, 500), rng.integers(0, 3, 500)
    assert ms.cramersv(list(x), list(y)).value == ms.association(pd.crosstab(pd.Series(x), pd.Series(y)))


def plain_rankbiserial(x, y):
    counts = collections.Counter(x)
    xa, ya = np.array(x), np.array(y)
    best = None
    for a, b in itertools.combinations(list(counts), 2):
        u = stats.mannwhitneyu(ya[xa == a], ya[xa == b]).statistic
        r = 2 * u / (counts[a] * counts[b]) - 1
        if best is None or abs(r) > abs(best):
            best = r
    return best


def test_a_category_without_values_is_nan_without_scipy_warnings():
    # NaN categories match no row: their group is empty, and has no correlation
    x, y = ["a", "b", math.nan, "a", "b", "a"], [1.0, 4.0, 2.0, 2.0, 3.0, 0.5]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ms.rankbiserial(x, y).value == ms.rankbiserial(["a", "b", "a", "b", "a"], [1.0, 4.0, 2.0, 3.0, 0.5]).value
        assert math.isnan(ms.rankbiserial([math.nan, "a", "b", "a"], [1.0, 2.0, 3.0, 4.0]).value)
        assert math.isnan(ms.epsilonSquare(x, y).value)


def test_rankbiserial():
    assert ms.rankbiserial(list("aabb"), [1, 2, 3, 4]) == Measure("rankbiserial", -1.0)
    assert math.isnan(ms.rankbiserial(["a"], [1.0]).value)
    assert math.isnan(ms.rankbiserial(["a", "a", "a"], [1.0, 2.0, 3.0]).value)
    rng = np.random.default_rng(5)
    x = list(rng.choice(["p", "q", "r"], 60))
    y = list(rng.normal(size=60) + np.array([{"p": 0, "q": 1.5, "r": -0.5}[v] for v in x]))
    assert ms.rankbiserial(x, y).value == plain_rankbiserial(x, y)
    # with three categories the pair largest in absolute value wins, with its sign
    x = ["a"] * 3 + ["b"] * 3 + ["c"] * 3
    y = [5, 6, 7, 1, 2, 3, 4, 5.5, 6.5]
    assert ms.rankbiserial(x, y).value == 1.0


def test_epsilon_square():
    assert ms.epsilonSquare(list("aabb"), [1, 2, 3, 4]).value == pytest.approx(0.8)
    assert math.isnan(ms.epsilonSquare(["a"], [1.0]).value)
    assert math.isnan(ms.epsilonSquare(["a", "a"], [1.0, 2.0]).value)
    rng = np.random.default_rng(8)
    x = list(rng.choice(["u", "v", "w", "z"], 80))
    y = list(rng.normal(size=80))
    xa, ya = np.array(x), np.array(y)
    h = stats.kruskal(*[ya[xa == c] for c in dict.fromkeys(x)]).statistic
    assert ms.epsilonSquare(x, y) == Measure("epsilonSquare", h * 81 / (80 ** 2 - 1))


def plain_epsilon_square(x, y):
    xa, ya = np.array(x), np.array(y)
    h = stats.kruskal(*[ya[xa == c] for c in dict.fromkeys(x)]).statistic
    return h * (len(y) + 1) / (len(y) ** 2 - 1)


def category_columns(kind, rng, n=400):
    if kind == "str-list":
        return list(rng.choice(["a", "b", "c", "d"], n))
    if kind == "str-objects":
        return np.array(list(rng.choice(["a", "b", "c"], n)), dtype=object)
    if kind == "ints":
        return rng.integers(0, 5, n)
    if kind == "floats":
        return rng.choice([0.5, 1.5, -0.0, 0.0], n)
    if kind == "bools":
        return list(rng.integers(0, 2, n).astype(bool))
    if kind == "mixed-numbers":
        return list(rng.choice(np.array([1, 1.0, True, 2, 2.5], dtype=object), n))
    if kind == "series":
        return pd.Series(rng.choice(["u", "v"], n))
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["str-list", "str-objects", "ints", "floats", "bools", "mixed-numbers", "series"])
def test_grouped_measures_equal_plain_computation(kind):
    rng = np.random.default_rng(len(kind))
    x = category_columns(kind, rng)
    y = rng.normal(size=len(x))
    assert ms.epsilonSquare(x, y).value == plain_epsilon_square(x, y)
    assert ms.rankbiserial(x, y).value == plain_rankbiserial(x, y)


@pytest.mark.filterwarnings("ignore")  # SciPy warns about the empty group
def test_nan_and_none_categories_are_compared_as_numpy_does():
    # a NaN category matches nothing under ==, so its group is empty
    x = [1.0, np.nan, 2.0, 1.0, 2.0, np.nan]
    y = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    for measure, plain in ((ms.epsilonSquare, plain_epsilon_square), (ms.rankbiserial, plain_rankbiserial)):
        try:
            expected = plain(x, y)
        except Exception as exc:  # whatever SciPy says about an empty group
            with pytest.raises(type(exc)):
                measure(x, y)
        else:
            got = measure(x, y).value
            assert got == expected or (math.isnan(got) and math.isnan(expected))
    x = ["a", None, "a", None, "b", "b"]
    assert ms.epsilonSquare(x, y).value == plain_epsilon_square(x, y)
    assert ms.rankbiserial(x, y).value == plain_rankbiserial(x, y)


@pytest.mark.filterwarnings("ignore")  # SciPy warns about the empty groups
@pytest.mark.parametrize("x", [["a", 1, "a", 1, "a", 1], ["1", 1, "1", 1, "b", "b"], [1, "x", 2, 1, "x", 2]])
def test_text_and_number_categories_are_compared_as_numpy_does(x):
    # numpy holds such a column as text, so a number category matches no row
    y = [1.0, 2.0, 3.0, 4.0, 5.0, 7.0]
    for measure, plain in ((ms.epsilonSquare, plain_epsilon_square), (ms.rankbiserial, plain_rankbiserial)):
        try:
            expected = plain(x, y)
        except ValueError as exc:  # older SciPy refuses the empty group
            with pytest.raises(type(exc)):
                measure(x, y)
            continue
        got = measure(x, y).value
        assert got == expected or (math.isnan(got) and math.isnan(expected))


# ---------------------------------------------------------------- rank-biserial without SciPy calls


@pytest.mark.parametrize("seed", range(6))
def test_rankbiserial_equals_scipy_on_random_data_with_ties(seed):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(20, 400))
    x = list(rng.choice(["a", "b", "c", "d", "e"][: 2 + seed % 4], n))
    # few distinct values, so most comparisons are ties; one seed uses floats
    y = rng.integers(0, 6, n).astype(float) if seed % 2 else rng.normal(size=n).round(1)
    assert ms.rankbiserial(x, y).value == plain_rankbiserial(x, y)
    assert ms.rankbiserial(y > 0, y).value == plain_rankbiserial(list(y > 0), y)


def test_rankbiserial_of_nan_values_and_strided_columns_follows_scipy():
    x = ["a", "b", "a", "b", "c", "c"]
    y = [1.0, 2.0, np.nan, 0.5, 3.0, 4.0]
    got, expected = ms.rankbiserial(x, y).value, plain_rankbiserial(x, y)
    assert got == expected or (math.isnan(got) and math.isnan(expected))
    wide = np.arange(40.0).reshape(10, 4)
    column, labels = wide[:, 1], np.array(list("ababababab"))[::1]
    assert ms.rankbiserial(labels, column).value == plain_rankbiserial(list(labels), column.copy())
    assert isinstance(ms.rankbiserial(labels, column).value, np.float64)


def test_rankbiserial_names_numbers_it_needs():
    with pytest.raises(TypeError, match="rankbiserial needs numbers in y"):
        ms.rankbiserial(["a", "b", "a"], ["p", "q", "r"])


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="pandas' own string hash table (pd.factorize) reads a freed buffer for text without a "
                           "UTF-8 form, which the address sanitizer reports")
def test_measures_take_lone_surrogates_as_text():
    x = ["\ud800", "a", "\ud800", "a"]
    y = [1.0, 2.0, 3.0, 4.0]
    assert ms.rankbiserial(x, y).value == plain_rankbiserial(x, y)
    assert ms.cramersv(x, ["p", "q", "p", "q"]).value == pytest.approx(1.0)


def test_signatures_say_what_the_registered_measures_return():
    for measure in ms.CORRELATION_MEASURES:
        signature = inspect.signature(measure)
        assert signature.return_annotation is Measure
        assert list(signature.parameters) == ["x", "y"]
