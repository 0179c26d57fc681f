import collections
import collections.abc
import inspect
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets import utils
from zorq_quorvel.core.datasets.abstract_dataset import AbstractDataset


# ---------------------------------------------------------------- column type guessing


def as_sets(result):
    cats, conts = result
    assert cats.dtype.kind == "U" and conts.dtype.kind == "U"
    return set(cats.tolist()), set(conts.tolist())


def test_guess_ratio_rule_needs_more_than_1000_rows():
    n = 5000
    df = pd.DataFrame({"two": np.arange(n) % 2, "many": np.arange(n), "f": np.linspace(0, 1, n)})
    assert as_sets(utils.guess_cont_cat_col(df, ["two", "many", "f"])) == ({"two"}, {"many", "f"})
    small = df.iloc[:500]
    assert as_sets(utils.guess_cont_cat_col(small, ["two", "many", "f"])) == (set(), {"two", "many", "f"})


def test_guess_ratio_threshold_is_strict():
    n = 10_000
    df = pd.DataFrame({"nine": np.arange(n) % 9, "ten": np.arange(n) % 10})
    assert as_sets(utils.guess_cont_cat_col(df, ["nine", "ten"])) == ({"nine"}, {"ten"})


@pytest.mark.parametrize("column", [
    pd.Series(np.arange(20), dtype=np.int8),
    pd.Series(np.arange(20), dtype=np.uint8),
    pd.Series([True, False] * 10),
    pd.Series(list("abcdefghij") * 2, dtype="category"),
    pd.Series(pd.date_range("2020", periods=20)),
    pd.Series([f"s{i}" for i in range(20)]),
])
def test_guess_non_numeric_dtypes_are_categorical(column):
    df = pd.DataFrame({"x": column, "y": np.arange(20.0)})
    assert as_sets(utils.guess_cont_cat_col(df, ["x", "y"])) == ({"x"}, {"y"})


def test_guess_names_decide_the_continuous_set():
    df = pd.DataFrame({"s": ["a", "b"] * 5, "i": np.arange(10), 3: np.arange(10)})
    # "i" is not named: it is neither; "ghost" is no column: continuous;
    # a non-text label becomes its text
    cats, conts = as_sets(utils.guess_cont_cat_col(df, ["s", "ghost", 3]))
    assert cats == {"s"} and conts == {"ghost", "3"}


def test_guess_on_arrays():
    n = 3000
    arr = np.column_stack([np.arange(n) % 2, np.arange(n)]).astype(float)
    assert as_sets(utils.guess_cont_cat_col(arr, ["a", "b"])) == ({"a"}, {"b"})
    text = np.array([["x", "1"], ["y", "2"]])
    assert as_sets(utils.guess_cont_cat_col(text, ["a", "b"])) == ({"a", "b"}, set())


def test_guess_other_data_and_failures():
    assert as_sets(utils.guess_cont_cat_col([[1, 2]], ["a", "b"])) == (set(), {"a", "b"})
    with pytest.raises(TypeError):
        utils.guess_cont_cat_col(pd.DataFrame({"a": [1]}))
    with pytest.raises(ZeroDivisionError):
        utils.guess_cont_cat_col(pd.DataFrame({"a": []}), ["a"])
    assert utils.guess_cont_cat_col.__doc__.startswith(
        "Function attempts to guess which columns have categorical data and which    ones have continuous data")


def test_detect_mixed_types():
    df = pd.DataFrame({"ok": [1, 2, 3], "mix": [1, "a", 2], "mixf": [1, 2.5, "b"], "s": ["a", None, "c"]})
    assert utils.detect_mixed_types(df) == ["mix", "mixf"]
    assert utils.detect_mixed_types(pd.Series([1, "a"], name=0)) == ["0"]
    assert utils.detect_mixed_types(pd.Series([1, "a"])) == ["None"]
    assert utils.detect_mixed_types(pd.Series(["a", None, np.nan])) == []
    # a plain mix of unrelated objects infers as "mixed", without the hyphen
    assert utils.detect_mixed_types(pd.Series([object(), 1.5j])) == []


def test_ensure_mutual_exclusion():
    new = ["b", "c"]
    first, second = ["a", "b"], ["c", "d", "c"]
    assert utils.ensure_mutual_exclusion(new, [first, second]) is None
    assert (first, second, new) == (["a"], ["d", "c"], ["b", "c"])
    twice = ["x", "x", "x"]
    utils.ensure_mutual_exclusion(["x", "x"], [twice])
    assert twice == ["x"]


def test_ensure_mutual_exclusion_keeps_earlier_removals_on_failure():
    first = ["a", "b"]
    with pytest.raises(AttributeError):
        utils.ensure_mutual_exclusion(["b"], [first, ("b",)])
    assert first == ["a"]


# ---------------------------------------------------------------- splitting


def covers(parts, n):
    flat = [p for part in parts for p in part]
    return sorted(flat) == list(range(n))


def test_split_three_ways_is_repeatable():
    parts = utils.split_dataset(np.zeros(10), [0.6, 0.2, 0.2], 2)
    assert [len(p) for p in parts] == [6, 2, 2]
    assert all(isinstance(p, tuple) for p in parts)
    assert covers(parts, 10)
    assert utils.split_dataset(np.zeros(10), [0.6, 0.2, 0.2], 2) == parts
    # the training ratio is never read
    assert utils.split_dataset(np.zeros(10), [0.0, 0.2, 0.2], 2) == parts


@pytest.mark.parametrize("n", [3, 10, 101])
@pytest.mark.parametrize("test_ratio", [0.25, 0.0])
def test_split_zero_validation_loses_no_row(n, test_ratio):
    train, val, test = utils.split_dataset(pd.DataFrame({"a": range(n)}), [0.75, 0, test_ratio], 1)
    assert val == (n - 1,)
    assert covers((train, val, test), n)
    if test_ratio == 0.0:
        assert train == tuple(range(n - 1)) and test == ()


@pytest.mark.parametrize("n", [0, 1])
def test_split_zero_validation_on_tiny_data(n):
    assert utils.split_dataset([0] * n, [0.8, 0.0, 0.2], 1) == ((), tuple(range(n)), ())


def test_split_all_validation_and_no_testing():
    assert utils.split_dataset(np.zeros(5), [0, 1, 0.5], 3) == ((), (0, 1, 2, 3, 4), ())
    train, val, test = utils.split_dataset(np.zeros(10), [0.8, 0.2, 0.0], 3)
    assert test == () and len(val) == 2 and covers((train, val, test), 10)


def test_split_positions_not_labels():
    df = pd.DataFrame({"a": range(10)}, index=range(100, 110))
    assert covers(utils.split_dataset(df, [0.6, 0.2, 0.2], 0), 10)


def test_split_errors_pass_through():
    with pytest.raises(IndexError):
        utils.split_dataset(np.zeros(10), [0.8, 0.2], 0)
    with pytest.raises(ValueError):
        utils.split_dataset(np.zeros(10), [0.0, 0.6, 0.5], 0)
    assert utils.split_dataset.__doc__.startswith("Split a dataset into train/test pairs")


# ---------------------------------------------------------------- bounded cache


def test_cache_evicts_least_recently_used():
    c = utils.Cache()
    for i in range(33):
        c[f"k{i}"] = i
    assert len(c) == 32 and "k0" not in c and c.maxlen == 32

    c = utils.Cache()
    for i in range(1, 33):
        c[f"k{i}"] = i
    assert c["k1"] == 1          # reading refreshes k1
    c["k33"] = 33
    assert "k2" not in c and "k1" in c


def test_cache_overwrite_when_full_evicts_nothing():
    c = utils.Cache(maxlen=2, items=[("a", 1), ("b", 2)])
    c["a"] = 10
    assert list(c) == ["b", "a"] and c.d == {"b": 2, "a": 10}


def test_cache_membership_refreshes_only_on_hit():
    c = utils.Cache(3, [("a", 1), ("b", 2), ("c", 3)])
    assert "a" in c and "zz" not in c
    assert list(c) == ["b", "c", "a"]
    assert c.popitem() == ("b", 2)
    assert c.get("missing", 7) == 7


def test_cache_construction_from_pairs():
    c = utils.Cache(32, [("a", 1), ("b", 2), ("a", 3)])
    assert list(c) == ["b", "a"] and c["a"] == 3
    small = utils.Cache(2, {"a": 1, "b": 2, "c": 3}.items())
    assert list(small) == ["b", "c"]


def test_cache_views_and_equality_with_many_entries():
    c = utils.Cache(4, [("a", 1), ("b", 2), ("c", 3)])
    assert list(c.items()) == [("a", 1), ("b", 2), ("c", 3)]
    assert list(c.values()) == [1, 2, 3]
    assert list(c.keys()) == ["a", "b", "c"]
    assert c == {"a": 1, "b": 2, "c": 3}
    assert c == utils.Cache(8, [("c", 3), ("a", 1), ("b", 2)])
    assert c != {"a": 1}
    # the views do not reorder the entries
    assert list(c) == ["a", "b", "c"]
    assert isinstance(c, collections.abc.MutableMapping)


def test_cache_update_pop_clear_setdefault():
    c = utils.Cache(3)
    c.update({"a": 1, "b": 2})
    assert c.setdefault("a", 9) == 1 and list(c) == ["b", "a"]
    assert c.pop("b") == 2 and c.pop("zz", None) is None
    c.clear()
    assert len(c) == 0


def test_cache_missing_keys_and_read_only_bound():
    c = utils.Cache(2)
    with pytest.raises(KeyError):
        c["nope"]
    with pytest.raises(KeyError):
        del c["nope"]
    with pytest.raises(AttributeError):
        c.maxlen = 5
    with pytest.raises(TypeError):
        c[[1]] = 1


def test_cache_unbounded_with_none():
    c = utils.Cache(maxlen=None)
    for i in range(100):
        c[i] = i
    assert len(c) == 100


@pytest.mark.parametrize("bound", [0, -1])
def test_cache_rejects_bounds_below_one(bound):
    with pytest.raises(ValueError, match="positive integer"):
        utils.Cache(bound)


# ---------------------------------------------------------------- datasets for the statistics


def make_dataset_type():
    """A minimal dataset over arrays, through the abstract interface."""

    def unused(self, *args, **kwargs):
        raise AssertionError("not used by the dataset utilities")

    ns = {name: unused for name in AbstractDataset.__abstractmethods__}

    def __init__(self, target, features, categorical=(), target_categorical=True, stats=None):
        self._target = np.asarray(target)
        self._features = {k: np.asarray(v) for k, v in features.items()}
        self._categorical = list(categorical)
        self._target_categorical = target_categorical
        self.stats = stats or {}
        self.calls = []

    def feature(self, name, mask=""):
        return self._features[name]

    def feature_max(self, name, dataset_segment=None, mask=""):
        self.calls.append(("feature_max", name))
        return self.stats.get("max", self._features[name].max())

    def feature_min(self, name, dataset_segment=None, mask=""):
        self.calls.append(("feature_min", name))
        return self.stats.get("min", self._features[name].min())

    def feature_combined_std(self, other_dataset, name, dataset_segment=None, mask=""):
        self.calls.append(("feature_combined_std", other_dataset, name))
        return self.stats["std"]

    ns.update(
        __init__=__init__,
        feature=feature,
        feature_max=feature_max,
        feature_min=feature_min,
        feature_combined_std=feature_combined_std,
        is_target_categorical=lambda self: self._target_categorical,
        target=property(lambda self: self._target),
        feature_names=property(lambda self: list(self._features)),
        categorical_features=property(lambda self: self._categorical),
        number_of_samples=property(lambda self: self.stats.get("n", len(self._target))),
    )
    return type("ArrayDataset", (AbstractDataset,), ns)


ArrayDataset = make_dataset_type()


def stat_dataset(n, lo, hi, std=1.0):
    return ArrayDataset([0], {"x": [lo, hi]}, stats={"n": n, "min": lo, "max": hi, "std": std})


# ---------------------------------------------------------------- histogram bin edges


def test_rice_edges():
    edges = utils.calculate_histogram_bin_breakpoints(stat_dataset(600, 0, 4), stat_dataset(400, 2, 10), "x",
                                                      method="rice")
    assert isinstance(edges, np.ndarray) and edges.dtype == np.float64
    np.testing.assert_allclose(edges, np.arange(21) * 0.5)
    edges = utils.calculate_histogram_bin_breakpoints(stat_dataset(20, 0, 1), stat_dataset(7, 0.5, 0.75), "x",
                                                      "rice")
    np.testing.assert_allclose(edges, np.arange(7) / 6)


def test_scott_edges_can_pass_the_maximum():
    base, comp = stat_dataset(500, 0, 10), stat_dataset(500, 1, 9)
    edges = utils.calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=comp, feature_name="x")
    bw = 3.49 / 1000 ** 0.3333333333333333
    assert len(edges) == 30 and edges[0] == 0.0
    np.testing.assert_allclose(edges, np.arange(30) * bw)
    assert edges[-1] > 10
    # the pooled standard deviation is asked of the base dataset, by keyword
    assert ("feature_combined_std", comp, "x") in base.calls


@pytest.mark.parametrize("std", [0.0, -1.0, float("nan")])
def test_scott_edges_without_spread_give_one_bin(std):
    edges = utils.calculate_histogram_bin_breakpoints(stat_dataset(10, 3, 5, std), stat_dataset(10, 2, 4, std), "x")
    assert edges.tolist() == [2.0, 5.0]


def test_unknown_method_is_scott():
    base, comp = stat_dataset(100, 0, 3), stat_dataset(50, 1, 2)
    a = utils.calculate_histogram_bin_breakpoints(base, comp, "x", method="freedman")
    b = utils.calculate_histogram_bin_breakpoints(base, comp, "x")
    assert a.tolist() == b.tolist()
    params = inspect.signature(utils.calculate_histogram_bin_breakpoints).parameters
    assert list(params) == ["base_dataset", "comparison_dataset", "feature_name", "method"]
    assert params["method"].default == "scott"
    assert "An order list of floats representing the ordered bin boundaries." in \
        utils.calculate_histogram_bin_breakpoints.__doc__


# ---------------------------------------------------------------- conditional probability tables


def test_conditionals_from_counter_worked_table():
    table = utils.calculate_conditionals_from_counter(
        collections.Counter({0: 2, 1: 2}), collections.Counter({"a": 3, "b": 1}), [0, 0, 1, 1], ["a", "a", "a", "b"])
    assert table.dtype == np.float64
    np.testing.assert_allclose(table, [[2 / 3, 0.0], [1 / 3, 1.0]])
    # the two-step formula, bit for bit
    assert table[0, 0] == (2 / 4) / (3 / 4)


def test_conditionals_from_counter_errors():
    with pytest.raises(ValueError):
        utils.calculate_conditionals_from_counter({0: 1}, {"a": 1}, [0], ["b"])
    with pytest.raises(ZeroDivisionError):
        utils.calculate_conditionals_from_counter({0: 1}, {"a": 1}, [], [])
    with pytest.raises(TypeError):
        utils.calculate_conditionals_from_counter({0: 1}, {"a": 1, 2: 1}, [0, 0], ["a", 2])


class ShortCounter(dict):
    """A counter that reports fewer keys than it holds."""

    def __len__(self):
        return 1


@pytest.mark.parametrize("lying", ["target", "feature", "both"])
def test_conditionals_from_counter_sizes_the_table_by_its_keys(lying):
    n = 2000
    targets, features = list(range(n)), [i % 7 for i in range(n)]
    tc, fc = collections.Counter(targets), collections.Counter(features)
    expected = utils.calculate_conditionals_from_counter(tc, fc, targets, features)
    if lying in ("target", "both"):
        tc = ShortCounter(tc)
    if lying in ("feature", "both"):
        fc = ShortCounter(fc)
    table = utils.calculate_conditionals_from_counter(tc, fc, targets, features)
    assert table.shape == (n, 7)
    np.testing.assert_array_equal(table, expected)


def test_categorical_feature_tables_share_categories():
    base = ArrayDataset([0, 1, 0, 1], {"f": ["a", "a", "b", "b"]}, categorical=["f"])
    comp = ArrayDataset([0, 1, 1, 1], {"f": ["a", "c", "c", "a"]}, categorical=["f"])
    result = utils.calculate_conditional_probs(base, comp)
    assert list(result) == ["f"]
    bt, ct = result["f"]
    assert bt.shape == ct.shape == (2, 3)           # columns a, b, c
    assert np.isnan(bt[:, 2]).all() and np.isnan(ct[:, 1]).all()
    np.testing.assert_allclose(bt[:, :2], [[0.5, 0.5], [0.5, 0.5]])
    np.testing.assert_allclose(ct[:, [0, 2]], [[0.5, 0.0], [0.5, 1.0]])


def test_binned_feature_has_number_of_bins_columns():
    rng = np.random.default_rng(0)
    x = rng.permutation(200).astype(float)
    base = ArrayDataset(x[:100] > 100, {"x": x[:100]}, stats={})
    comp = ArrayDataset(x[100:] > 100, {"x": x[100:]})
    bt, ct = utils.calculate_conditional_probs(base, comp, number_of_bins=10)["x"]
    assert bt.shape[1] == ct.shape[1] == 10
    for table in (bt, ct):
        filled = ~np.isnan(table).any(axis=0)
        np.testing.assert_allclose(table[:, filled].sum(axis=0), 1.0)


def test_binned_constant_feature_and_single_bin():
    base = ArrayDataset([0, 1, 1], {"x": [5.0, 5.0, 5.0]})
    comp = ArrayDataset([1, 1, 0], {"x": [5.0, 5.0, 5.0]})
    bt, ct = utils.calculate_conditional_probs(base, comp, number_of_bins=4)["x"]
    assert bt.shape == (2, 4) and np.isnan(bt[:, :3]).all()
    np.testing.assert_allclose(bt[:, 3], [1 / 3, 2 / 3])
    bt, _ = utils.calculate_conditional_probs(base, comp, number_of_bins=1)["x"]
    np.testing.assert_allclose(bt, [[1 / 3], [2 / 3]])


def test_binned_target_rows_follow_each_dataset():
    base = ArrayDataset([0.0, 0.1, 0.2, 0.3], {"f": ["a"] * 4}, categorical=["f"], target_categorical=False)
    comp = ArrayDataset([0.9, 0.95, 0.97, 0.99], {"f": ["a"] * 4}, categorical=["f"], target_categorical=False)
    bt, ct = utils.calculate_conditional_probs(base, comp, number_of_bins=4)["f"]
    # the low half of the pooled targets falls in bins 1 and 2, the high in 3 and 4
    assert bt.shape[0] == 2 and ct.shape[0] == 2
    np.testing.assert_allclose(bt.sum(axis=0), 1.0)


def test_identical_datasets_and_extra_comparison_features():
    features = {"f": ["a", "b", "a", "c"], "x": [1.0, 2.0, 3.0, 4.0]}
    base = ArrayDataset([1, 0, 1, 1], features, categorical=["f"])
    comp = ArrayDataset([1, 0, 1, 1], dict(features, only_here=[0, 0, 0, 0]), categorical=["f"])
    result = utils.calculate_conditional_probs(base, comp, number_of_bins=3)
    assert list(result) == ["f", "x"]
    for bt, ct in result.values():
        np.testing.assert_array_equal(bt, ct)


def test_conditional_probs_use_the_table_function_bound_on_the_module(monkeypatch):
    base = ArrayDataset([0, 1, 0, 1], {"f": ["a", "a", "b", "b"]}, categorical=["f"])
    comp = ArrayDataset([0, 1, 1, 1], {"f": ["a", "c", "c", "a"]}, categorical=["f"])
    expected = utils.calculate_conditional_probs(base, comp)
    calls = []
    table_of = utils.calculate_conditionals_from_counter

    def spy(target_counter, feature_counter, target_values, feature_values):
        calls.append((dict(target_counter), dict(feature_counter), list(target_values), list(feature_values)))
        return table_of(target_counter, feature_counter, target_values, feature_values)

    monkeypatch.setattr(utils, "calculate_conditionals_from_counter", spy)
    result = utils.calculate_conditional_probs(base, comp)
    assert calls == [
        ({0: 2, 1: 2}, {"a": 2, "b": 2, "c": 0}, [0, 1, 0, 1], ["a", "a", "b", "b"]),
        ({0: 1, 1: 3}, {"a": 2, "c": 2, "b": 0}, [0, 1, 1, 1], ["a", "c", "c", "a"]),
    ]
    for got, want in zip(result["f"], expected["f"]):
        np.testing.assert_array_equal(got, want)


def test_feature_missing_from_comparison_fails():
    base = ArrayDataset([1, 0], {"f": ["a", "b"]}, categorical=["f"])
    comp = ArrayDataset([1, 0], {"g": ["a", "b"]}, categorical=["g"])
    with pytest.raises(KeyError):
        utils.calculate_conditional_probs(base, comp)


def test_package_reexports_conditional_probs_only():
    import zorq_quorvel.core.datasets as datasets

    assert datasets.calculate_conditional_probs is utils.calculate_conditional_probs
    assert not hasattr(datasets, "calculate_histogram_bin_breakpoints")


def test_statistics_on_pandas_datasets():
    builders = pytest.importorskip("zorq_quorvel.core.datasets.builders")
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"a": rng.choice(["x", "y"], 200), "b": rng.standard_normal(200), "y": rng.integers(0, 2, 200)})
    base = builders.SimpleDatasetBuilder().dataset(features=df, label="y")
    comp = builders.SimpleDatasetBuilder().dataset(features=df.assign(b=df.b * 2), label="y")
    result = utils.calculate_conditional_probs(base, comp, number_of_bins=5)
    assert list(result) == list(base.feature_names)
    assert result["a"][0].shape == (2, 2) and result["b"][0].shape == (2, 5)
    edges = utils.calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=comp, feature_name="b")
    assert edges[0] == min(df.b.min(), (df.b * 2).min())
    assert edges[-1] >= max(df.b.max(), (df.b * 2).max())


# ---------------------------------------------------------------- values whose callbacks change the caller's list


def run_isolated(source):
    """Runs `source` in a fresh interpreter: a fault there cannot take the test run down."""
    import subprocess
    import sys
    import textwrap

    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip().splitlines()[-1]


CLEARING_VALUES = """
    from zorq_quorvel.core.datasets import utils

    values, refill = [], []

    class Clearing:
        '''Equal to every other Clearing; the first comparison or text empties `values`
        and fills the freed memory with other objects.'''
        armed = True

        def disarm(self):
            if Clearing.armed:
                Clearing.armed = False
                values.clear()
                refill.extend(bytearray(48) for _ in range(20000))

        def __hash__(self):
            return 7

        def __eq__(self, other):
            self.disarm()
            return isinstance(other, Clearing)

        def __lt__(self, other):
            return False

        def __str__(self):
            self.disarm()
            return "x"

    values.extend(Clearing() for _ in range(200))
"""


def test_conditionals_from_counter_survive_values_that_empty_the_list():
    result = run_isolated(CLEARING_VALUES + """
    import collections
    target_counter = collections.Counter({values[0]: 200})
    features = ["a"] * 200
    print(utils.calculate_conditionals_from_counter(
        target_counter, collections.Counter(features), values, features).tolist())
    """)
    assert result == "[[1.0]]"


def test_row_hash_survives_values_that_empty_the_list():
    class Row:
        def __init__(self, values):
            self.values = values

        def to_list(self):
            return self.values

    result = run_isolated(CLEARING_VALUES + """
    class Row:
        def to_list(self):
            return values
    print(utils.hash_columns(Row()))
    """)
    import hashlib

    assert int(result) == int(hashlib.md5("|".join(["x"] * 200).encode()).hexdigest(), 16)
    assert utils.hash_columns(Row(["x"] * 200)) == int(result)


# ---------------------------------------------------------------- stable order


def test_guess_lists_names_in_column_order():
    n = 3000
    labels = [f"c{i}" for i in range(12)]
    df = pd.DataFrame({label: (np.arange(n) % 2 if i % 2 else np.linspace(0, 1, n)) for i, label in enumerate(labels)})
    cats, conts = utils.guess_cont_cat_col(df, labels[::-1] + ["extra"])
    assert cats.tolist() == labels[1::2]
    assert conts.tolist() == labels[::-1][1::2] + ["extra"]


def test_guess_order_does_not_depend_on_hash_seeds():
    source = """
    import numpy as np, pandas as pd
    from zorq_quorvel.core.datasets import utils
    labels = [f"column{i}" for i in range(16)]
    df = pd.DataFrame({label: np.array(["a", "b"] * 10) for label in labels})
    print(utils.guess_cont_cat_col(df, labels + ["x", "y", "z"])[0].tolist(),
          utils.guess_cont_cat_col(df, labels + ["x", "y", "z"])[1].tolist())
    """
    import os
    import subprocess
    import sys
    import textwrap

    outputs = set()
    for seed in ("0", "1", "2", "3"):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                              env=dict(os.environ, PYTHONHASHSEED=seed), timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        outputs.add(done.stdout)
    assert len(outputs) == 1


# ---------------------------------------------------------------- both split functions agree


@pytest.mark.parametrize("splits", [(1.0, 0, 0), (0.8, 0, 0.2), (0.6, 0.2, 0.2), (0, 1, 0)])
@pytest.mark.parametrize("rows", [pd.DataFrame(), [], np.zeros(1), range(7)], ids=["empty-frame", "empty-list", "one", "seven"])
def test_core_and_dataset_split_functions_agree(rows, splits):
    from zorq_quorvel.core import utils as core_utils

    def outcome(split):
        try:
            return split(rows, splits, 2)
        except ValueError as error:  # too few rows for the library's split
            return type(error)

    answer = outcome(utils.split_dataset)
    assert outcome(core_utils.split_dataset) == answer
    if len(rows) == 0:
        assert answer == ((), (), ())
    if answer is not ValueError:
        assert covers(answer, len(rows))
