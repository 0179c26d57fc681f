import logging
import math
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from zorq_quorvel.core.algorithms.eda_decisiontree import (
    BaseEDADecisionTree,
    ZorqBaseEDADecisionTree,
    ZorqEDADecisionTree,
)


def frame(n=400, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"sex": rng.choice(["F", "M"], n), "age": rng.integers(18, 80, n).astype(float)})
    high = (x["sex"] == "F") & (x["age"] > 50)
    y = pd.Series((rng.random(n) < np.where(high, 0.9, 0.2)).astype(int))
    return x, y


def tree(x, y, **kwargs):
    kwargs.setdefault("categorical", ["sex"])
    kwargs.setdefault("continuous", ["age"])
    return ZorqEDADecisionTree(x, y, **kwargs)


def test_root_scores_itself_and_children_follow_the_rules(caplog):
    x, y = frame()
    with caplog.at_level(logging.DEBUG):
        root = tree(x, y, min_samples=50)
    assert (root.score, root.significance) == (0.0, 1.0)
    assert root.mask.all() and root.depth == 0 and root.number_of_features == 2
    assert not root.is_valid_segment() and not root.isleaf()
    messages = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert messages[0] == "Expanding root with 400 samples and score = 0.0"
    first, second = root.children
    assert (first.mask & second.mask).sum() == 0 and (first.mask | second.mask).sum() == 400
    assert first.segment_name.split(" ")[1] in ("==", "<=")
    # every node compares its target with the target of all rows
    statistic, p_value = ks_2samp(y, y[first.mask])
    assert (first.score, first.significance) == (statistic, p_value)
    for node in (first, second):
        assert node.config["cat_sets"] is root.config["cat_sets"]
        assert node.config["threshold"] == 0.05 and node.distance_metric is ks_2samp


def test_configuration_completion():
    x, y = frame(60)
    only_cat = tree(x, y, continuous=[0], build=False)
    assert list(only_cat.categorical) == ["sex"] and sorted(only_cat.continuous) == ["age"]
    only_cont = tree(x, y, categorical=[], continuous=["age"], build=False)
    assert list(only_cont.categorical) == ["sex"]
    guessed = ZorqEDADecisionTree(x, y, build=False)
    assert "sex" in set(guessed.categorical)
    given = tree(x, y, cat_sets={"sex": {"X"}}, threshold=0.2, build=False)
    assert given.config["cat_sets"] == {"sex": {"X"}} and given.threshold == 0.2

    class Encoder:
        def inverse_transform(self, values):
            return [["F", "M"][int(v)] for v in values]

    coded = x.assign(sex=(x["sex"] == "M").astype(int))
    encoded = tree(coded, y, encoders={"sex": Encoder()}, build=False)
    assert encoded.config["cat_sets"] == {"sex": {"F", "M"}}
    with pytest.raises(KeyError):
        tree(x, y, categorical=["nope"], build=False)


def test_split_candidates_and_tie_break(caplog):
    x = pd.DataFrame({"c": ["a"] * 50 + ["b"] * 50, "v": [0.0] * 99 + [1.0], "w": np.arange(100.0)})
    y = pd.Series(np.arange(100) % 2)
    calls = []

    class Probe(ZorqEDADecisionTree):
        def score_split_categorical(self, split_value, split_col_idx):
            calls.append(("cat", split_value, split_col_idx))
            return 0.5

        def score_split_continuous(self, split_value, split_col_idx):
            calls.append(("cont", split_value, split_col_idx))
            return 0.5

    node = Probe(x, y, categorical=["c"], continuous=["v", "w"], min_samples=10, build=False)
    assert node.find_best_split() == (0.5, 0, "a")  # the first of equal scores wins
    assert [c for c in calls if c[2] == 1] == [("cont", 0.0, 1), ("cont", 1.0, 1)]
    assert len([c for c in calls if c[2] == 2]) == 9  # nine quantile levels on 100 rows
    assert calls[0] == ("cat", "a", 0)


@pytest.mark.parametrize(
    "min_samples, rows, expected",
    [(2, 1000, 99), (10, 100, 9), (40, 100, 100), (60, 100, 100)],
)
def test_quantile_grid(min_samples, rows, expected):
    x = pd.DataFrame({"w": np.arange(float(rows))})
    y = pd.Series(np.zeros(rows))
    scored = []

    class Probe(ZorqEDADecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            scored.append(split_value)
            return 0.0

    node = Probe(x, y, categorical=["none"], continuous=["w"], min_samples=min_samples, cat_sets={}, build=False)
    score, column, item = node.find_best_split()
    assert len(scored) == expected and scored == sorted(scored)
    assert (score, column, item) == (0.0, 0, scored[0])  # all 0.0: the first candidate


def test_split_scores():
    x = pd.DataFrame({"c": ["a", "a", "b", "b", None], "v": [1.0, 2.0, 3.0, 4.0, np.nan]})
    y = pd.Series([0, 1, 0, 1, 1])
    calls = []

    def metric(reference, sample):
        calls.append(len(sample))
        return (0.2 if len(sample) == 2 else 0.7, 0.5)

    node = ZorqEDADecisionTree(x, y, categorical=["c"], continuous=["v"], distance_metric=metric, build=False)
    calls.clear()
    assert node.score_split_categorical("a", 0) == 0.7  # the missing value falls on the not-equal side
    assert calls == [2, 3]
    calls.clear()
    assert node.score_split_continuous(2.0, 1) == 0.2
    assert node.score_split_continuous(1.0, 1) == 0.0 and node.score_split_continuous(np.nan, 1) == 0.0
    assert calls == [2, 2]
    negative = ZorqEDADecisionTree(x, y, categorical=["c"], continuous=["v"], distance_metric=lambda a, b: [-1.0, 0.1, 99], build=False)
    assert negative.score_split_categorical("a", 0) == 0.0
    assert negative.score == -1.0 and negative.significance == 0.1


def test_segments_names_and_validity():
    x, y = frame()
    root = tree(x, y, min_samples=50)
    segments = root.get_segments(simplify=False)
    assert segments and all(p < 0.05 and mask.sum() >= 50 for mask, _, p in segments.values())
    assert all(" and " in name or name.count(" ") == 2 for name in segments)
    exact = tree(x, y, min_samples=50, threshold=root.children[0].significance, build=False)
    exact.significance = exact.threshold
    assert not exact.is_valid_segment()


def test_quotes_and_backslashes_in_values_are_escaped():
    x = pd.DataFrame({"c": ['say "hi"'] * 30 + ["a\\b"] * 30 + ["Arts and entertainment"] * 30})
    y = pd.Series([1] * 30 + [0] * 60)
    root = ZorqEDADecisionTree(x, y, categorical=["c"], continuous=["none"], min_samples=10)
    names = list(root.get_segments(simplify=False))
    assert '`c` == "say \\"hi\\""' in names
    # the simplified names keep the escaped literals, so they read back the same rows
    simplified = root.get_segments()
    assert '`c` == "say \\"hi\\""' in simplified
    assert root.simplify_segment_name('c != "Arts and entertainment" and c != "a\\\\b"') == '`c` == "say \\"hi\\""'



def test_a_child_with_every_row_ends_the_growth():
    # every candidate scores 0.0 and the category first met is missing from the rows
    x = pd.DataFrame({"c": ["a"] * 40})
    y = pd.Series(np.zeros(40))
    root = ZorqEDADecisionTree(x, y, categorical=["c"], continuous=["none"], min_samples=2, cat_sets={"c": {"a"}})
    assert root.children == []

    class MaxThreshold(ZorqEDADecisionTree):
        def find_best_split(self):
            return (0.3, 0, float(self.x_mask["v"].max()))

    x = pd.DataFrame({"v": np.arange(40.0)})
    root = MaxThreshold(x, y, categorical=["none"], continuous=["v"], cat_sets={})
    assert root.children == [] and root.split_item == 39.0


def test_abstract_bodies():
    assert BaseEDADecisionTree.calculate_score(None) == (0.0, 1.0)
    assert BaseEDADecisionTree.is_continuous(None, "a") is True
    assert ZorqBaseEDADecisionTree.score_segment(None, [True]) == (0.0, 1.0)
    with pytest.raises(TypeError):
        ZorqBaseEDADecisionTree(pd.DataFrame({"a": [1]}), pd.Series([1]))


def test_a_deep_tree_raises_recursion_error_in_a_subprocess():
    program = textwrap.dedent(
        """
        import sys
        import numpy as np
        import pandas as pd
        from zorq_quorvel.core.algorithms.eda_decisiontree import ZorqEDADecisionTree

        class Peel(ZorqEDADecisionTree):
            def find_best_split(self):
                return (1.0, 0, float(self.x_mask["v"].max()) - 0.5)
            def calculate_score(self):
                return (0.1, 0.5)

        sys.setrecursionlimit(400)
        n = 5000
        x = pd.DataFrame({"v": np.arange(n, dtype=float)})
        try:
            Peel(x, pd.Series(np.zeros(n)), categorical=["none"], continuous=["v"], cat_sets={}, min_samples=1)
        except RecursionError:
            print("recursion error")
        """
    )
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "recursion error"


@pytest.fixture
def named():
    x = pd.DataFrame({"race": ["White", "Black", "Asian"] * 4, "age": np.arange(12.0), "code": [1, 2, 3, 4] * 3})
    return ZorqEDADecisionTree(
        x, pd.Series(np.zeros(12)), categorical=["race", "code"], continuous=["age"], build=False,
        cat_sets={"race": {"White", "Black", "Asian"}, "five": {"a", "b", "c", "d", "e"}, "four": {"a", "b", "c", "d"}},
    )


@pytest.mark.parametrize(
    "rule, expected",
    [
        ('race != "White" and age > 30.5 and race != "Black" and age <= 60.0', {'`race` == "Asian"', "30.5 < `age` <= 60.0"}),
        ("age <= 60.5 and age > 20.0 and age <= 45.0 and age > 30", {"30.0 < `age` <= 45.0"}),
        ("age <= 7", {"`age` <= 7.0"}),
        ("age > 0.00001", {"`age` > 1e-05"}),
        ('race == "White"', {'`race` == "White"'}),
        ('race != "White"', {'`race` != "White"'}),
        ('race == "A" and race != "B" and race == "C"', {'`race` == "A"'}),
        # every category excluded: the exclusions stay (an empty list would be no rule)
        ('race != "White" and race != "Black" and race != "Asian"', {'not `race` in ["White", "Black", "Asian"]'}),
        ('code != "1" and code != "2"', {'not `code` in ["1", "2"]'}),
        ("nothing == 1 and age > 2", {"`age` > 2.0"}),
    ],
)
def test_simplified_rules(named, rule, expected):
    assert set(named.simplify_segment_name(rule).split(" and ")) == expected


def test_simplification_with_known_category_counts(named):
    named.categorical = ["five", "four"]
    assert named.simplify_segment_name('five != "a" and five != "b" and five != "c"') == '`five` in ["d", "e"]'
    assert named.simplify_segment_name('four != "a" and four != "b"') in ('not `four` in ["a", "b"]', 'not `four` in ["b", "a"]')
    with pytest.raises(ValueError):
        named.simplify_segment_name('five "x"')  # neither an equality nor an exclusion
    with pytest.raises(ValueError):
        named.simplify_segment_name('five == "unterminated')
    del named.config["cat_sets"]
    with pytest.raises(KeyError):
        named.simplify_segment_name('five != "a"')


COLUMNS = ["segment", "sample_size", "distance", "pvalue", "segment_mask"]


class Listed(ZorqEDADecisionTree):
    """A tree whose listed segments are given, to pin the summary's rules."""

    def get_segments(self, simplify=True):
        return self.config["listed"]


def listed_tree(listed, metric=None, threshold=0.05):
    n = len(next(iter(listed.values()))[0]) if listed else 4
    x = pd.DataFrame({"v": np.arange(float(n))})
    kwargs = dict(categorical=["none"], continuous=["v"], cat_sets={}, listed=listed, threshold=threshold, build=False)
    if metric is not None:
        kwargs["distance_metric"] = metric
    return Listed(x, pd.Series(np.arange(n) % 2), **kwargs)


def masks(*rows, n=8):
    out = []
    for selected in rows:
        mask = np.zeros(n, bool)
        mask[list(selected)] = True
        out.append(mask)
    return out


def test_summary_without_segments_and_the_root_only():
    x, y = frame(60)
    root = tree(x, y, min_samples=100)
    for merge in (True, False):
        summary = root.get_demographic_summary(merge)
        assert list(summary.columns) == COLUMNS and len(summary) == 0


def test_summary_orders_by_distance_and_keeps_the_listing_order_on_ties():
    a, b, c = masks(range(0, 4), range(4, 6), range(6, 8))
    listed = {"a": (a, 0.2, 0.01), "b": (b, 0.5, 0.01), "c": (c, 0.2, 0.01)}
    summary = listed_tree(listed).get_demographic_summary(merge_subsegments=False)
    assert list(summary["segment"]) == ["b", "a", "c"] and list(summary["sample_size"]) == [2, 4, 2]
    assert list(summary.index) == [0, 1, 2] and len(summary["segment_mask"][0]) == 8
    assert summary["segment_mask"][1] is a


def test_merging_nested_segments():
    outer, middle, inner, sibling = masks(range(0, 8), range(0, 6), range(0, 3), range(6, 8))
    p_values = {}

    def metric(reference, sample):
        return (0.1, p_values.get((len(reference), len(sample)), 0.01))

    listed = {"outer": (outer, 0.3, 0.01), "middle": (middle, 0.2, 0.01), "inner": (inner, 0.1, 0.01), "sibling": (sibling, 0.05, 0.01)}
    p_values.update({(8, 3): 0.5, (6, 3): 0.01, (8, 6): 0.05})
    summary = listed_tree(listed, metric).get_demographic_summary()
    # inner is like outer: dropped; middle's p-value equals the threshold: kept
    assert list(summary["segment"]) == ["outer", "middle", "sibling"] and list(summary.index) == [0, 1, 2]
    p_values.update({(8, 6): 0.9})
    assert list(listed_tree(listed, metric).get_demographic_summary()["segment"]) == ["outer", "sibling"]


def test_identical_masks_keep_the_first_in_table_order():
    same = masks(range(0, 4))[0]
    listed = {"first": (same, 0.3, 0.01), "second": (same.copy(), 0.2, 0.01)}
    summary = listed_tree(listed).get_demographic_summary()  # the default test gives 1.0 for identical samples
    assert list(summary["segment"]) == ["first"]


def test_summary_of_a_grown_tree():
    x, y = frame(2000)
    root = tree(x, y, min_samples=100)
    full = root.get_demographic_summary(merge_subsegments=False)
    merged = root.get_demographic_summary()
    assert len(merged) <= len(full) and set(merged["segment"]) <= set(full["segment"])
    assert (full["pvalue"] < 0.05).all() and (full["sample_size"] >= 100).all()
    assert list(full["distance"]) == sorted(full["distance"], reverse=True)
    assert any('`sex` == "F"' in name for name in merged["segment"])


def plain_ks(reference, sample):
    return ks_2samp(reference, sample)


@pytest.mark.parametrize("target_kind", ["binary", "counts", "continuous", "with_nan"])
def test_native_split_search_equals_calling_ks_2samp(target_kind):
    rng = np.random.default_rng(7)
    n = 300
    x = pd.DataFrame(
        {
            "sex": rng.choice(["F", "M", None], n),
            "age": np.where(rng.random(n) < 0.05, np.nan, rng.integers(18, 80, n).astype(float)),
            "income": rng.normal(50.0, 10.0, n),
        }
    )
    y = {
        "binary": (rng.random(n) < np.where(x["age"] > 50, 0.8, 0.3)).astype(int),
        "counts": rng.integers(0, 4, n),
        "continuous": rng.normal(0.0, 1.0, n) + (x["sex"] == "F") * 0.8,
        "with_nan": np.where(rng.random(n) < 0.01, np.nan, rng.normal(0.0, 1.0, n)),
    }[target_kind]
    y = pd.Series(y)
    kwargs = dict(categorical=["sex"], continuous=["age", "income"], min_samples=30)
    native = ZorqEDADecisionTree(x, y, **kwargs)
    plain = ZorqEDADecisionTree(x, y, distance_metric=plain_ks, **kwargs)
    assert native.find_best_split() == plain.find_best_split()
    left = native.get_segments(simplify=False)
    right = plain.get_segments(simplify=False)
    assert list(left) == list(right)


def test_native_scores_match_the_scorer_candidate_by_candidate():
    rng = np.random.default_rng(3)
    n = 200
    x = pd.DataFrame({"c": rng.choice(list("abc"), n), "v": rng.normal(0, 1, n)})
    y = pd.Series(rng.normal(0, 1, n) + (x["c"] == "a"))
    class Watch(ZorqEDADecisionTree):
        pass  # a subclass keeps the native scores: its hooks are the class's own

    node = Watch(x, y, categorical=["c"], continuous=["v"], min_samples=20, build=False)
    score, column, item = node.find_best_split()
    expected = max(
        [(node.score_split_categorical(value, 0), 0, value) for value in pd.unique(x["c"])],
        key=lambda entry: entry[0],
    )
    if column == 0:
        assert (score, item) == (expected[0], expected[2])
    for value in np.quantile(x["v"], [0.1, 0.5, 0.9]):
        left = x["v"] <= value
        expected_score = max(ks_2samp(y, y[left]).statistic, ks_2samp(y, y[~left]).statistic)
        assert node.score_split_continuous(value, 1) == expected_score


@pytest.mark.parametrize("answer", [0.3, [0.3], None])
def test_a_distance_without_a_p_value_is_refused_naming_the_function(answer):
    x, y = frame(n=40)
    with pytest.raises(TypeError, match=r"^The result of distance_metric must be indexable by position, with the "
                                        r"distance at 0 and the p-value at 1; got "):
        tree(x, y, distance_metric=lambda reference, sample: answer)
