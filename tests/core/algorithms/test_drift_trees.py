import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms import ZorqConceptDriftDecisionTree, ZorqDriftDecisionTreePandas
from zorq_quorvel.core.algorithms.abstract_decision_tree import TreeNode
from zorq_quorvel.core.algorithms.drift_decision_tree import ZorqDriftDecisionTree
from zorq_quorvel.core.measures import DriftMeasure, psi


def shifted_frames(seed=0, rows=3000):
    rng = np.random.default_rng(seed)
    base = pd.DataFrame({"c": rng.choice(["a", "b", "c"], rows), "v": rng.normal(size=rows), "s": rng.normal(size=rows)})
    comparison = pd.DataFrame({"c": rng.choice(["a", "b", "c"], rows), "v": rng.normal(size=rows), "s": rng.normal(size=rows)})
    comparison.loc[comparison["c"] == "b", "s"] += 3.0
    return base, comparison


class TestDriftTree:
    def test_finds_the_drifting_category(self):
        base, comparison = shifted_frames()
        tree = ZorqDriftDecisionTree(
            base, comparison, "s", categorical=["c"], continuous=["v", "s"], threshold=2.0, min_samples=100,
            max_depth=1, breakpoints=None, is_categorical=False,
        )
        tree.build_decision_tree()
        assert tree.disjoint_mask and tree.kwargs == {"breakpoints": None, "is_categorical": False}
        assert list(tree.get_segments()) == ['`c` == "b"']
        assert tree.get_title() == "Feature [s] Drift RCA Decision Tree"
        assert ZorqDriftDecisionTreePandas is ZorqDriftDecisionTree
        assert not tree.is_split_feature("s") and tree.is_split_feature("c")

    def test_split_scores(self):
        calls = []

        def measure(expected, new, **kwargs):
            calls.append((list(expected), list(new), kwargs))
            return DriftMeasure("probe", float(len(expected)) if len(new) else None)

        x = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0, 5.0]})
        y = pd.DataFrame({"v": [1.0, 1.0, 5.0]})
        tree = ZorqDriftDecisionTree(x, y, "v", measure=measure, continuous=["v"], min_samples=3, disjoint_mask=False, flag=1)
        assert tree.disjoint_mask is True
        tree.build_decision_tree()
        node = tree.nodes[0]
        assert node.score == 5.0 and calls[0][2] == {"disjoint_mask": False, "flag": 1}
        split = dict(split_feature="v", split_function=np.less_equal, split_symbol="<=")
        calls.clear()
        assert tree.score_split(node, split_value=1.0, **split) is None and calls == []
        # 2 and 3 base rows: the large side alone; its comparison side is empty, so no score
        assert tree.score_split(node, split_value=3.0, **split) == 3.0
        assert tree.score_split(node, split_value=2.0, **split) == 3.0
        tree.maximize = False
        assert tree.score_split(node, split_value=2.0, **split) == 3.0

    def test_side_without_comparison_rows_has_no_score(self):
        x = pd.DataFrame({"v": np.arange(10.0), "s": np.arange(10.0)})
        y = pd.DataFrame({"v": [0.0, 1.0, 2.0], "s": [0.0, 1.0, 2.0]})

        def measure(expected, new, **kwargs):
            return DriftMeasure("probe", psi(expected, new).value if len(new) else None)

        tree = ZorqDriftDecisionTree(x, y, "s", measure=measure, continuous=["v"])
        node = TreeNode(np.ones(10, dtype=bool), np.ones(3, dtype=bool))
        score = tree.score_split(node, split_feature="v", split_function=np.less_equal, split_value=4.0, split_symbol="<=")
        assert score == psi(x["s"].to_numpy()[:5], y["s"].to_numpy()).value
        empty = TreeNode(np.ones(10, dtype=bool), np.zeros(3, dtype=bool))
        assert tree.calculate_score(empty) is None
        assert tree.score_split(empty, split_feature="v", split_function=np.less_equal, split_value=4.0, split_symbol="<=") is None

    def test_missing_score_feature_fails_at_the_root(self):
        base, comparison = shifted_frames(rows=50)
        tree = ZorqDriftDecisionTree(base, comparison, "nope", categorical=["c"])
        with pytest.raises(ValueError):
            tree.build_decision_tree()


class TestConceptDriftTree:
    def frames(self):
        rng = np.random.default_rng(3)
        rows = 2000
        base = pd.DataFrame({"g": rng.choice(["p", "q"], rows), "f": rng.choice(["lo", "hi"], rows)})
        comparison = pd.DataFrame({"g": rng.choice(["p", "q"], rows), "f": rng.choice(["lo", "hi"], rows)})
        base["t"] = (base["f"] == "hi").astype(int)
        comparison["t"] = np.where(comparison["g"] == "q", (comparison["f"] == "lo").astype(int), (comparison["f"] == "hi").astype(int))
        return base, comparison

    def test_finds_the_segment_whose_concept_changed(self):
        base, comparison = self.frames()
        tree = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", categorical=["g", "f", "t"], threshold=1.0, min_samples=50, max_depth=1)
        tree.build_decision_tree()
        assert tree.nodes[0].score == pytest.approx(math.log(2), abs=0.05)
        assert '`g` == "q"' in tree.get_segments() or '`g` != "p"' in tree.get_segments(simplify=False)
        assert not tree.is_split_feature("f") and not tree.is_split_feature("t") and tree.is_split_feature("g")
        assert tree.get_title() == "Concept Drift for feature f RCA Decision Tree"
        assert len(tree._feature_values_all) == 4000

    def test_counter_values_and_conditionals(self):
        base, comparison = self.frames()
        tree = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", categorical=["g", "f", "t"])
        counter, values = tree.get_counter_values(np.array(["a", "a"]), np.array(["a", "b", "a"]), True)
        assert counter == Counter({"a": 2, "b": 0})
        pooled = np.arange(100.0)
        counter, classes = tree.get_counter_values(np.array([0.0, 30.0, 99.0]), pooled, False)
        assert classes == [1, 4, 10]
        counter, classes = tree.get_counter_values(np.array([5.0, 5.0]), np.array([5.0, 5.0, 5.0]), False)
        assert classes == [10, 10]
        # the pooled classes are worked out once per pooled array, and anew for another one
        assert tree.get_counter_values(np.array([30.0]), pooled, False)[1] == [4]
        assert tree.get_counter_values(np.array([30.0]), np.arange(100.0) * 10, False)[1] == [1]
        assert tree.get_counter_values(np.array([1.0, np.nan]), np.array([np.nan, 0.0, 1.0, 2.0, 3.0]), False)[1][0] == 4
        table = tree.calculate_conditionals(Counter({0: 1, 1: 2}), Counter({"x": 2, "y": 1, "z": 0}), [0, 1, 1], ["x", "x", "y"])
        np.testing.assert_allclose(table[:, :2], [[0.5, 0.0], [0.5, 1.0]])
        assert np.isnan(table[:, 2]).all()

    def test_trees_are_not_kept_alive(self):
        import gc
        import weakref

        base, comparison = self.frames()
        tree = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", categorical=["g", "f", "t"], max_depth=1)
        tree.build_decision_tree()
        reference = weakref.ref(tree)
        del tree
        gc.collect()
        assert reference() is None

    def test_identical_frames_score_zero_and_missing_values_are_left_out(self):
        base, _ = self.frames()
        tree = ZorqConceptDriftDecisionTree(base, base.copy(), "f", "t", categorical=["g", "f", "t"])
        tree.build_decision_tree()
        assert tree.nodes[0].score == 0.0 and len(tree.nodes) == 1
        rng = np.random.default_rng(5)
        x = pd.DataFrame({"g": rng.choice(["p", "q"], 400), "f": rng.normal(size=400), "t": rng.normal(size=400)})
        x.loc[::17, "f"] = np.nan
        y = x.copy()
        y.loc[::13, "t"] = np.nan
        tree = ZorqConceptDriftDecisionTree(x, y, "f", "t", categorical=["g"], continuous=["f", "t"])
        score = tree.calculate_score(TreeNode(np.ones(400, dtype=bool), np.ones(400, dtype=bool)))
        assert score is not None and not math.isnan(score)

    def test_side_without_rows_has_no_score_and_continuous_bins_pair_up(self):
        rng = np.random.default_rng(9)
        x = pd.DataFrame({"g": ["p"] * 100 + ["q"] * 100, "f": rng.normal(size=200), "t": rng.integers(0, 2, 200)})
        y = pd.DataFrame({"g": ["p"] * 200, "f": rng.normal(size=200) + 2.0, "t": rng.integers(0, 2, 200)})
        tree = ZorqConceptDriftDecisionTree(x, y, "f", "t", categorical=["g", "t"], continuous=["f"], min_samples=10)
        node = TreeNode(np.ones(200, dtype=bool), np.ones(200, dtype=bool))
        assert tree._score_masked_segment(node, (np.array(x["g"] == "q"), np.array(y["g"] == "q"))) is None
        assert tree.calculate_score(node) is not None
        score = tree.score_split(node, split_feature="g", split_function=np.equal, split_value="q", split_symbol="==")
        assert score == tree._score_masked_segment(node, (np.array(x["g"] != "q"), np.array(y["g"] != "q")))


class HookDrift(ZorqDriftDecisionTree):
    """The same drift scoring reached through an overriding hook: the search calls the hooks per candidate."""

    def score_split(self, anode, **kwargs):
        return super().score_split(anode, **kwargs)


def numeric_drift_frames(seed, rows=600):
    rng = np.random.default_rng(seed)

    def frame(shift):
        data = pd.DataFrame({
            "c": rng.integers(0, 4, rows),
            "v": rng.normal(size=rows).round(1),
            "s": rng.normal(size=rows),
        })
        data.loc[data["c"] == 2, "s"] += shift
        data.loc[rng.random(rows) < 0.05, "v"] = np.nan
        data.loc[rng.random(rows) < 0.03, "s"] = np.nan
        return data

    return frame(0.0), frame(1.5)


def grown(tree):
    try:
        tree.build_decision_tree()
    except ValueError as error:
        return ("error", str(error))
    # a NaN score is compared as such (NaN never equals NaN)
    return [(n.segment_name, "nan" if n.score is not None and np.isnan(n.score) else n.score, n.parent_index)
            for n in tree.nodes]


class TestNativeDriftSearch:
    @pytest.mark.parametrize("seed", range(5))
    @pytest.mark.parametrize("maximize, min_samples", [(True, 20), (False, 100), (True, 2)])
    def test_same_splits_as_the_hooks(self, seed, maximize, min_samples):
        base, comparison = numeric_drift_frames(seed)
        settings = dict(categorical=["c"], continuous=["v"], maximize=maximize, threshold=5.0 if maximize else 0.0,
                        min_samples=min_samples, max_depth=3, breakpoints=np.linspace(-3.0, 4.5, 11), is_categorical=False)
        native, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        native_split, hook_split = native.find_best_split(node), hooks.find_best_split(node)
        assert native_split[:2] == hook_split[:2] and native_split[2] == pytest.approx(hook_split[2], rel=1e-12)
        assert [type(part) for part in native_split[:2]] == [type(part) for part in hook_split[:2]]
        # the binned search writes a bound of zero without a sign, where NumPy's
        # quantile of values holding both zeros may be either
        assert unsigned_zeros(grown(native)) == unsigned_zeros(grown(hooks))

    @pytest.mark.parametrize("override", ["class", "instance"])
    def test_rules_of_the_trees_own_decide_its_split_columns(self, override):
        # the native search reads the package's rules from sets; rules a tree
        # brings (on its class or on itself) are asked, and the splits follow them
        base, comparison = numeric_drift_frames(1)
        settings = dict(categorical=["c"], continuous=["v"], threshold=5.0, min_samples=20, max_depth=3,
                        breakpoints=np.linspace(-3.0, 4.5, 11), is_categorical=False)

        def without_c(tree, acolumn):
            return acolumn == "v"

        def v_as_category(tree, acolumn):
            return acolumn in ("c", "v")

        class Ruled(ZorqDriftDecisionTree):
            is_split_feature = without_c

        class Categorised(ZorqDriftDecisionTree):
            is_categorical = v_as_category

        plain = grown(ZorqDriftDecisionTree(base, comparison, "s", **settings))
        assert any(name.startswith("`c`") for name, _, _ in plain)
        for cls, rule, name in [(Ruled, without_c, "is_split_feature"), (Categorised, v_as_category, "is_categorical")]:
            if override == "class":
                tree, hooks = cls(base, comparison, "s", **settings), type("Hooked", (HookDrift, cls), {})(base, comparison, "s", **settings)
            else:
                tree, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
                setattr(tree, name, rule.__get__(tree))
                setattr(hooks, name, rule.__get__(hooks))
            nodes = grown(tree)
            assert nodes == grown(hooks) and nodes != plain
            if name == "is_split_feature":
                assert all(not segment.startswith("`c`") for segment, _, _ in nodes)
            else:
                assert any(" == " in segment and segment.startswith("`v`") for segment, _, _ in nodes)

    @pytest.mark.parametrize("kind", ["integer", "float", "object"])
    def test_small_nodes_split_where_the_hooks_put_their_median_or_mean(self, kind):
        # nodes of at most twice min_samples rows split at the median of their
        # values, or at the mean where the median is the largest value, as
        # NumPy computes them over an array of the frame's kind (integers,
        # floats, or Python floats beside text)
        rng = np.random.default_rng(7)

        def frame(shift):
            rows = 500
            data = pd.DataFrame({"v": rng.choice([0, 1, 5, 5, 5, 5], rows), "w": rng.normal(scale=3, size=rows).round(),
                                 "s": rng.normal(size=rows).round(1)})
            data.loc[data["v"] == 5, "s"] += shift
            if kind == "integer":
                data = data.astype(int)
            else:
                data["w"] = data["w"] / 7
            if kind == "object":
                data["t"] = rng.choice(["a", "b"], rows)
            return data

        base, comparison = frame(0.0), frame(0.8)
        settings = dict(categorical=["t"] if kind == "object" else [], continuous=["v", "w"], threshold=10.0,
                        min_samples=260, max_depth=4, breakpoints=np.linspace(-4.0, 5.0, 10), is_categorical=False)
        native, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
        nodes = grown(native)
        assert nodes == grown(hooks)
        # the root splits at the mean of v (its median is its largest value)
        assert nodes[1][0].startswith("`v` <= 3.") and len(nodes) > 3

    @pytest.mark.parametrize("seed", range(4))
    @pytest.mark.parametrize("score_kind", ["text", "integer"])
    @pytest.mark.parametrize("maximize, min_samples", [(True, 20), (False, 100)])
    @pytest.mark.parametrize("measure", ["psi", "kolmogorov_smirnov"])
    def test_same_splits_as_the_hooks_over_categories(self, seed, score_kind, maximize, min_samples, measure):
        from zorq_quorvel.core import measures

        rng = np.random.default_rng(seed)

        def frame(shift):
            rows = 600
            data = pd.DataFrame({"c": rng.choice(["a", "b", "c", "d"], rows), "v": rng.normal(size=rows).round(1)})
            levels = rng.choice(4, rows, p=[0.4, 0.3, 0.2, 0.1])
            levels = np.where((data["c"] == "b") & (rng.random(rows) < shift), 3, levels)
            data["s"] = np.array(["k0", "k1", "k2", "k3"])[levels] if score_kind == "text" else levels
            data.loc[rng.random(rows) < 0.05, "v"] = np.nan
            return data

        base, comparison = frame(0.0), frame(0.6)
        settings = dict(categorical=["c"], continuous=["v"], maximize=maximize, threshold=5.0 if maximize else 0.0,
                        min_samples=min_samples, max_depth=3, is_categorical=True, measure=getattr(measures, measure))
        native, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        assert native.find_best_split(node) == hooks.find_best_split(node)
        assert grown(native) == grown(hooks)

    @pytest.mark.parametrize("measure", ["psi", "kolmogorov_smirnov"])
    @pytest.mark.parametrize("gap", [False, True])
    def test_plain_text_grows_the_tree_that_pandas_codes_grow(self, measure, gap):
        # columns of plain text (str itself) are factorised, looked up in the
        # base's categories and checked for gaps natively, text of a subclass
        # of str through pandas: both grow the same tree. Many categories (the
        # lookup table grows), texts of every width, the empty text, base
        # categories the comparison lacks and the other way round, and a
        # comparison gap in the split column (pandas then codes that column).
        from zorq_quorvel.core import measures

        class Text(str):
            pass

        rng = np.random.default_rng(11)
        names = np.array([f"g{k}" for k in range(90)] + ["\u00e9t\u00e9", "\u65e5\u672c", "\U0001f642", ""], dtype=object)

        def frame(shift, extra):
            rows = 1500
            c = rng.choice(names[:-10] if extra else names, rows).astype(object)
            c[rng.random(rows) < 0.3] = ""
            if extra:
                c[rng.random(rows) < 0.05] = "only in the comparison"
            if gap and extra:
                c[rng.random(rows) < 0.02] = None
            levels = rng.choice(4, rows, p=[0.4, 0.3, 0.2, 0.1])
            drifting = (c == "") & (rng.random(rows) < shift)
            s = np.array(["k0", "k1", "\u00e9", "\U0001f642"], dtype=object)[np.where(drifting, 3, levels)]
            return pd.DataFrame({"c": c, "v": rng.normal(size=rows).round(1), "s": s})

        base, comparison = frame(0.0, False), frame(0.7, True)

        def of_subclass(data):
            return data.assign(**{name: [None if value is None else Text(value) for value in data[name]]
                                  for name in ("c", "s")})

        settings = dict(categorical=["c"], continuous=["v"], maximize=measure == "psi",
                        threshold=5.0 if measure == "psi" else 0.0, min_samples=40, max_depth=3, is_categorical=True,
                        measure=getattr(measures, measure))
        plain = grown(ZorqDriftDecisionTree(base, comparison, "s", **settings))
        assert len(plain) > 3 and any(name.startswith("`c`") for name, _, _ in plain)
        assert plain == grown(ZorqDriftDecisionTree(of_subclass(base), of_subclass(comparison), "s", **settings))

    def test_native_search_scores_only_the_winner_through_the_hook(self):
        # the native search reads a score feature without missing values (psi's
        # shares are shares of the values present; a gap goes through the hooks)
        base, comparison = (frame.fillna({"s": 0.0}) for frame in numeric_drift_frames(1))
        tree = ZorqDriftDecisionTree(base, comparison, "s", categorical=["c"], continuous=["v"], threshold=5.0,
                                     min_samples=20, breakpoints=np.linspace(-3.0, 4.5, 11))
        calls = []
        original = tree.score_split

        def counting(anode, **kwargs):
            calls.append(kwargs["split_value"])
            return original(anode, **kwargs)

        tree.score_split = counting
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        assert tree.find_best_split(node) is not None and len(calls) == 1
        mixed = base.assign(c=base["c"].astype(str)), comparison.assign(c=comparison["c"].astype(str))
        tree = ZorqDriftDecisionTree(*mixed, "s", categorical=["c"], continuous=["v"], min_samples=20,
                                     breakpoints=np.linspace(-3.0, 4.5, 11))
        original = tree.score_split
        tree.score_split = counting
        calls.clear()
        tree.find_best_split(node)
        # text beside the numbers: the score column is read as numbers all the same
        assert len(calls) == 1
        from zorq_quorvel.core.measures import jensen_shannon, kolmogorov_smirnov

        for measure in (jensen_shannon, kolmogorov_smirnov):
            tree = ZorqDriftDecisionTree(*mixed, "s", categorical=["c"], continuous=["v"], min_samples=20,
                                         breakpoints=np.linspace(-3.0, 4.5, 11), measure=measure,
                                         maximize=measure is jensen_shannon)
            original = tree.score_split
            tree.score_split = counting
            calls.clear()
            assert tree.find_best_split(node) is not None and len(calls) == 1, measure.__name__
        # integer labels beside text reach the tree as objects: still counted as categories natively
        labels = [frame.assign(s=(frame["s"] > 0.5).astype(int)) for frame in mixed]
        for measure in (psi, kolmogorov_smirnov):
            tree = ZorqDriftDecisionTree(*labels, "s", categorical=["c"], continuous=["v"], min_samples=20,
                                         is_categorical=True, measure=measure, maximize=measure is psi)
            original = tree.score_split
            tree.score_split = counting
            calls.clear()
            assert tree.find_best_split(node) is not None and len(calls) <= 2, measure.__name__

    @pytest.mark.parametrize("seed", range(3))
    @pytest.mark.parametrize("measure", ["psi", "jensen_shannon", "kolmogorov_smirnov"])
    @pytest.mark.parametrize("text, maximize, min_samples", [(False, True, 20), (True, True, 20), (True, False, 100)])
    def test_same_splits_as_the_hooks_for_every_drift_measure(self, seed, measure, text, maximize, min_samples):
        from zorq_quorvel.core import measures

        # few distinct score values: the Kolmogorov-Smirnov search counts each its own bin
        base, comparison = (frame.fillna({"s": 0.0}).assign(s=lambda f: f["s"].round(1))
                            for frame in numeric_drift_frames(seed))
        if text:  # a frame of mixed kinds: its array holds objects
            base, comparison = base.assign(c=base["c"].astype(str)), comparison.assign(c=comparison["c"].astype(str))
        settings = dict(categorical=["c"], continuous=["v"], maximize=maximize, threshold=5.0 if maximize else 0.0,
                        min_samples=min_samples, max_depth=3, breakpoints=np.linspace(-3.0, 4.5, 11),
                        is_categorical=False, measure=getattr(measures, measure))
        native, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        assert native.find_best_split(node) == hooks.find_best_split(node)
        assert grown(native) == grown(hooks)

    @pytest.mark.parametrize("seed, shift", [(0, 0.0), (1, 0.3), (2, 1.5), (3, 3.0)])
    @pytest.mark.parametrize("maximize, min_samples", [(False, 20), (False, 150), (True, 20)])
    def test_kolmogorov_smirnov_search_that_skips_exact_p_values_splits_as_the_hooks(self, seed, shift, maximize,
                                                                                      min_samples):
        # the native search walks the exact lattice only for the sides whose
        # bounds may reach the best p-value; the hooks compute every candidate's
        rng = np.random.default_rng(seed)

        def frame(rows, drift):
            data = pd.DataFrame({"c": rng.integers(0, 5, rows), "v": rng.normal(size=rows).round(1),
                                 "w": rng.integers(0, 30, rows).astype(float)})
            data["s"] = (rng.normal(size=rows) + np.where((data["c"] == 2) & (data["w"] > 10), drift, 0.0)).round(2)
            return data

        base, comparison = frame(1300, 0.0), frame(900, shift)
        from zorq_quorvel.core.measures import kolmogorov_smirnov

        settings = dict(categorical=["c"], continuous=["v", "w"], maximize=maximize, threshold=1.0 if maximize else 0.0,
                        min_samples=min_samples, max_depth=3, is_categorical=False, measure=kolmogorov_smirnov)
        native, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        assert native.find_best_split(node) == hooks.find_best_split(node)
        assert grown(native) == grown(hooks)

    # psi and the Jensen-Shannon distance over categories sum a side's
    # categories in the order its rows meet them (base rows, then comparison
    # rows), which the native search follows, so it needs no hook to settle
    # near ties. Columns c and d split off rows of the very same counts in
    # another order: their scores differ in the last bits where the order
    # does (seeds 0 and 2 for psi, 6 for the distance, where d wins), and
    # the first in search order wins an exact tie (the others).
    @pytest.mark.parametrize("seed", [0, 1, 2, 3, 6])
    @pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
    def test_candidates_of_the_same_counts_in_another_order_rank_as_the_hooks_rank_them(self, seed, measure):
        from zorq_quorvel.core import measures

        rng = np.random.default_rng(seed)
        rows, levels = 1200, 11

        def frame(shares):
            third = rows // 3
            first = rng.choice(levels, third, p=shares)
            codes = np.concatenate([first, rng.permutation(first), rng.choice(levels, rows - 2 * third, p=shares)])
            group = np.repeat([0, 1, 2], [third, third, rows - 2 * third])
            return pd.DataFrame({"c": np.where(group == 0, "a", "b"), "d": np.where(group == 1, "a", "b"),
                                 "s": np.array([f"k{k}" for k in range(levels)])[codes]})

        base_shares, comparison_shares = rng.dirichlet(np.ones(levels)), rng.dirichlet(np.ones(levels))
        base, comparison = frame(base_shares), frame(comparison_shares)
        settings = dict(categorical=["c", "d"], continuous=[], is_categorical=True, min_samples=20, max_depth=1,
                        threshold=0.0, measure=getattr(measures, measure))
        native, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
        node = TreeNode(np.ones(rows, dtype=bool), np.ones(rows, dtype=bool))
        scores = {column: hooks.score_split(node, split_feature=column, split_function=np.equal, split_value="a",
                                            split_symbol="==") for column in "cd"}
        # the sums the order changes, and those where it makes d the better
        differ = {("psi", 0), ("psi", 2), ("psi", 3), ("jensen_shannon", 0), ("jensen_shannon", 6)}
        order_matters = (measure, seed) in {("psi", 0), ("psi", 2), ("jensen_shannon", 6)}
        assert (scores["c"] != scores["d"]) == ((measure, seed) in differ)
        calls = []

        def counting(anode, **kwargs):
            calls.append(kwargs["split_value"])
            return ZorqDriftDecisionTree.score_split(native, anode, **kwargs)

        native.score_split = counting
        found = native.find_best_split(node)
        # at most the winner is scored through the hook: no near tie is settled there
        assert found == hooks.find_best_split(node) and found[2] == max(scores.values()) and calls in ([], ["a"])
        assert found[0] == ("d" if order_matters else "c")

    # the first rows of each category on both sides of every candidate, over
    # a continuous column of many values (quantile buckets, a bound inside
    # one of them), one of few values (a bucket per value), missing split
    # values (on the right side) and a categorical column; twelve score
    # categories of uneven shares, so their order changes the sums
    @pytest.mark.parametrize("seed", range(3))
    @pytest.mark.parametrize("measure, maximize, min_samples",
                             [("psi", True, 40), ("psi", False, 150), ("jensen_shannon", True, 40)])
    def test_same_trees_as_the_hooks_over_many_categories(self, seed, measure, maximize, min_samples):
        from zorq_quorvel.core import measures

        rng = np.random.default_rng(seed)
        rows, levels = 2500, 12
        names = np.array([f"s{k}" for k in range(levels)], dtype=object)

        def frame(shift):
            data = pd.DataFrame({"c": rng.choice(["a", "b", "c"], rows), "v": rng.normal(size=rows),
                                 "w": rng.integers(0, 6, rows).astype(float)})
            shares = rng.dirichlet(np.ones(levels) * 0.7)
            levels_of = rng.choice(levels, rows, p=shares)
            moved = (data["v"] > 0.4) & (rng.random(rows) < shift)
            data["s"] = names[np.where(moved, (levels_of + 3) % levels, levels_of)]
            data.loc[rng.random(rows) < 0.04, "v"] = np.nan
            return data

        base, comparison = frame(0.0), frame(0.5)
        settings = dict(categorical=["c"], continuous=["v", "w"], maximize=maximize, threshold=5.0 if maximize else 0.0,
                        min_samples=min_samples, max_depth=3, is_categorical=True, measure=getattr(measures, measure))
        native, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
        nodes = grown(native)
        assert nodes == grown(hooks) and len(nodes) > 3


    # deep trees whose nodes split where the hooks, reading every row's
    # values, split them: categories, few whole numbers (a table of buckets
    # x score bins), a column of both zeros (its buckets hold values of two
    # bit patterns) and one of missing values
    @pytest.mark.parametrize("seed", range(2))
    @pytest.mark.parametrize("measure, maximize, min_samples",
                             [("psi", True, 15), ("jensen_shannon", False, 40), ("kolmogorov_smirnov", True, 15)])
    def test_children_split_as_the_hooks_split_them(self, seed, measure, maximize, min_samples):
        from zorq_quorvel.core import measures

        base, comparison = deep_drift_frames(seed)
        settings = dict(categorical=["c"], continuous=["w", "z", "v"], maximize=maximize,
                        threshold=5.0 if maximize else 0.0, min_samples=min_samples, max_depth=5,
                        breakpoints=np.linspace(-3.0, 6.0, 11), is_categorical=False,
                        measure=getattr(measures, measure))
        native, hooks = ZorqDriftDecisionTree(base, comparison, "s", **settings), HookDrift(base, comparison, "s", **settings)
        nodes = grown(native)
        assert unsigned_zeros(nodes) == unsigned_zeros(grown(hooks)) and len(nodes) > 9

    # the search fills the sides' buffers of a node again at the next node,
    # from one tree to the next: trees of other measures, split columns, score
    # kinds and sizes grown in between leave a tree's nodes as it grows them
    # first (near ties of categories ordered by their rows, Kolmogorov-Smirnov
    # sides left unmeasured, columns of one value at a node)
    def test_a_tree_grows_alike_after_trees_of_other_measures_and_columns(self):
        from zorq_quorvel.core import measures

        deep, numeric = deep_drift_frames(4), numeric_drift_frames(2, rows=1500)
        levels = np.array([f"s{k}" for k in range(7)], dtype=object)
        texts = tuple(frame.assign(s=levels[(frame["w"].to_numpy().astype(int) + k * (frame["v"] > 0)) % 7])
                      for k, frame in enumerate(deep))
        trees = {
            "psi over bins": (deep, dict(categorical=["c"], continuous=["w", "z", "v"], min_samples=15, max_depth=5,
                                         breakpoints=np.linspace(-3.0, 6.0, 11), is_categorical=False, measure=measures.psi)),
            "ks": (numeric, dict(categorical=["c"], continuous=["v"], min_samples=20, max_depth=4, maximize=False,
                                 threshold=0.0, is_categorical=False, measure=measures.kolmogorov_smirnov)),
            "psi over categories": (texts, dict(categorical=["c"], continuous=["w", "v"], min_samples=15, max_depth=4,
                                                is_categorical=True, measure=measures.psi)),
            "jensen-shannon": (deep, dict(categorical=["c"], continuous=["z", "v"], min_samples=40, max_depth=4,
                                          maximize=False, threshold=0.0, breakpoints=np.linspace(-3.0, 6.0, 5),
                                          is_categorical=False, measure=measures.jensen_shannon)),
        }

        def grow(name):
            (base, comparison), settings = trees[name]
            return grown(ZorqDriftDecisionTree(base, comparison, "s", **{"threshold": 5.0, **settings}))

        first = {name: grow(name) for name in trees}
        assert all(len(nodes) > 3 for nodes in first.values())
        for name in reversed(list(trees)):
            assert grow(name) == first[name], name


def deep_drift_frames(seed, rows=800):
    """Split columns of each kind the search counts: categories, few whole numbers, a column of both zeros (-0.0 beside
    0.0) and one with missing values, which fall on neither side of its splits."""
    rng = np.random.default_rng(seed)

    def frame(shift):
        data = pd.DataFrame({
            "c": rng.choice(["a", "b", "c", "d"], rows),
            "w": rng.integers(0, 6, rows).astype(float),
            "z": rng.integers(-2, 3, rows) * 1.0,
            "v": rng.normal(size=rows).round(1),
            "s": rng.normal(size=rows).round(1),
        })
        data.loc[rng.random(rows) < 0.5, "z"] *= -1.0
        data.loc[rng.random(rows) < 0.05, "v"] = np.nan
        moved = (data["c"] != "a") & (data["w"] > 1)
        data.loc[moved, "s"] += shift * (1 + data.loc[moved, "w"] % 3)
        return data

    return frame(0.0), frame(1.0)


def unsigned_zeros(nodes):
    return [(name.replace("-0.0", "0.0"), score, parent) for name, score, parent in nodes]


def assert_same_trees(nodes, expected):
    """The same segments and parents, their scores equal to rounding."""
    assert [(name, parent) for name, _, parent in nodes] == [(name, parent) for name, _, parent in expected]
    for (_, score, _), (_, wanted, _) in zip(nodes, expected):
        assert score == wanted if isinstance(wanted, str) or wanted is None else score == pytest.approx(wanted, rel=1e-12)


class HookConcept(ZorqConceptDriftDecisionTree):
    """The same concept-drift scoring reached through an overriding hook: every candidate is scored by the hooks."""

    def score_split(self, anode, **kwargs):
        return super().score_split(anode, **kwargs)


class TableConcept(ZorqConceptDriftDecisionTree):
    """The same node scores worked out from the rows' values: an overriding hook keeps the class tables off the
    native counts."""

    def get_counter_values(self, values, all_values, is_categorical=True):
        return super().get_counter_values(values, all_values, is_categorical)


def concept_frames(seed, rows=700, target_kind="categorical", feature_kind="categorical"):
    rng = np.random.default_rng(seed)

    def frame(flip):
        data = pd.DataFrame({"g": rng.choice(["p", "q", "r"], rows), "v": rng.normal(size=rows).round(1)})
        data["f"] = rng.choice(["lo", "mid", "hi"], rows) if feature_kind == "categorical" else rng.normal(size=rows)
        signal = (data["f"] == "hi") if feature_kind == "categorical" else (data["f"] > 0.3)
        if flip:
            signal = np.where(data["g"] == "q", ~signal, signal)
        noisy = np.asarray(signal, dtype=bool) ^ (rng.random(rows) < 0.15)
        data["t"] = noisy.astype(int) if target_kind == "categorical" else noisy * 2.0 + rng.normal(size=rows)
        data.loc[rng.random(rows) < 0.04, "v"] = np.nan
        data.loc[rng.random(rows) < 0.03, "f"] = None if feature_kind == "categorical" else np.nan
        data.loc[rng.random(rows) < 0.03, "t"] = np.nan
        return data

    return frame(False), frame(True)


# (target kind, score feature kind, measure) of the concept-drift cases
CONCEPT_KINDS = [
    ("categorical", "categorical", "kl_divergence"),
    ("categorical", "continuous", "jensen_shannon_distance"),
    ("continuous", "categorical", "earth_mover_distance"),
    ("continuous", "continuous", "kl_divergence"),
]


def concept_settings(target_kind, feature_kind, measure, **more):
    from zorq_quorvel.core import measures

    kinds = (("f", feature_kind), ("t", target_kind))
    return dict(measure=getattr(measures, measure), max_depth=3, number_of_bins=4, **more,
                categorical=["g"] + [name for name, kind in kinds if kind == "categorical"],
                continuous=["v"] + [name for name, kind in kinds if kind == "continuous"])


class TestNativeConceptDriftSearch:
    @pytest.mark.parametrize("seed", range(3))
    @pytest.mark.parametrize("target_kind, feature_kind, measure", CONCEPT_KINDS)
    @pytest.mark.parametrize("maximize, min_samples", [(True, 30), (False, 150)])
    def test_same_splits_as_the_hooks(self, seed, target_kind, feature_kind, measure, maximize, min_samples):
        base, comparison = concept_frames(seed, target_kind=target_kind, feature_kind=feature_kind)
        settings = concept_settings(target_kind, feature_kind, measure, maximize=maximize,
                                    threshold=5.0 if maximize else 0.0, min_samples=min_samples)
        native = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", **settings)
        hooks = HookConcept(base, comparison, "f", "t", **settings)
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        native_split, hook_split = native.find_best_split(node), hooks.find_best_split(node)
        assert native_split[:2] == hook_split[:2] and native_split[2] == pytest.approx(hook_split[2], rel=1e-12)
        assert [type(part) for part in native_split[:2]] == [type(part) for part in hook_split[:2]]
        # the binned search writes a bound of zero without a sign, where NumPy's
        # quantile of values holding both zeros may be either
        assert unsigned_zeros(grown(native)) == unsigned_zeros(grown(hooks))

    @pytest.mark.parametrize("seed", range(2))
    @pytest.mark.parametrize("target_kind, feature_kind, measure", CONCEPT_KINDS)
    def test_node_scores_counted_natively_equal_those_of_the_values(self, seed, target_kind, feature_kind, measure):
        base, comparison = concept_frames(seed, target_kind=target_kind, feature_kind=feature_kind)
        settings = concept_settings(target_kind, feature_kind, measure, threshold=5.0, min_samples=30)
        native = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", **settings)
        tables = TableConcept(base, comparison, "f", "t", **settings)
        rng = np.random.default_rng(seed)
        for share in (1.0, 0.3, 0.02):
            node = TreeNode(rng.random(len(base)) < share, rng.random(len(comparison)) < share)
            rows = (rng.random(int(node.x_mask.sum())) < 0.5, rng.random(int(node.y_mask.sum())) < 0.5)
            for narrowing in (None, rows, (np.zeros_like(rows[0]), rows[1])):
                expected = tables._score_masked_segment(node, narrowing)
                # the package's measure computed natively: the same figure to rounding
                assert native._score_masked_segment(node, narrowing) == pytest.approx(expected, rel=1e-12, abs=1e-15)
        assert_same_trees(grown(native), grown(tables))

    def test_native_search_scores_no_candidate_through_the_hook(self):
        base, comparison = concept_frames(1)
        settings = dict(categorical=["g", "f", "t"], continuous=["v"], threshold=5.0, min_samples=30)
        tree = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", **settings)
        calls = []
        original = tree.score_split

        def counting(anode, **kwargs):
            calls.append(kwargs["split_value"])
            return original(anode, **kwargs)

        tree.score_split = counting
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        split = tree.find_best_split(node)
        expected = HookConcept(base, comparison, "f", "t", **settings).find_best_split(node)
        assert split[:2] == expected[:2] and split[2] == pytest.approx(expected[2], rel=1e-12)
        assert calls == []

    def test_a_column_of_many_values_splits_at_a_bucket_edge_near_the_hooks_split(self):
        """Past 1,024 distinct values a number is split at the bucket edges
        fixed for the scan: the planted bound is found to within a bucket."""
        rng = np.random.default_rng(4)

        def frame(flip, rows=4000):
            data = pd.DataFrame({"u": rng.random(rows), "g": rng.choice(["p", "q"], rows), "f": rng.choice(["a", "b"], rows)})
            signal = (data["f"] == "a").to_numpy()
            if flip:
                signal = np.where(data["u"] > 0.7, ~signal, signal)
            data["t"] = (signal ^ (rng.random(rows) < 0.1)).astype(int)
            data.loc[rng.random(rows) < 0.02, "u"] = np.nan
            return data

        base, comparison = frame(False), frame(True)
        settings = dict(categorical=["g", "f", "t"], continuous=["u"], threshold=0.5, min_samples=200, max_depth=2)
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        native = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", **settings).find_best_split(node)
        hooks = HookConcept(base, comparison, "f", "t", **settings).find_best_split(node)
        # every side above the planted bound is drifted alike: the best of them is
        # a matter of noise, found by both within a few buckets
        assert native[0] == hooks[0] == "u" and native[1] >= 0.69 and abs(native[1] - hooks[1]) < 0.01
        assert native[2] == pytest.approx(hooks[2], rel=0.05)
        assert native[1] in set(np.quantile(base["u"].dropna(), np.arange(1, 1024) / 1024))
        tree = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", **settings)
        tree.build_decision_tree()
        above = next(n for n in tree.nodes if n.segment_name == f"`u` > {native[1]}")
        assert above.x_mask.sum() == (base["u"] > native[1]).sum()

    def test_a_measure_of_the_users_own_goes_through_the_hooks(self):
        base, comparison = concept_frames(2)
        seen = []

        def largest_gap(expected, actual):
            seen.append(len(expected))
            return DriftMeasure("largest_gap", float(np.max(np.abs(np.subtract(expected, actual)))))

        tree = ZorqConceptDriftDecisionTree(base, comparison, "f", "t", measure=largest_gap, categorical=["g", "f", "t"],
                                            continuous=["v"], threshold=5.0, min_samples=30)
        node = TreeNode(np.ones(len(base), dtype=bool), np.ones(len(comparison), dtype=bool))
        assert tree.find_best_split(node)[0] == "g" and len(seen) > 20


def test_a_concept_drift_distance_lost_to_rounding_is_skipped_without_numpy_warning(recwarn):
    """SciPy's Jensen-Shannon distance of two distributions that agree to
    rounding is NaN with NumPy's "invalid value encountered in sqrt": the
    tree skips it as it skips a distribution holding NaN, and the node keeps
    the distance of the other class."""
    from zorq_quorvel.core.measures import jensen_shannon_distance

    def frame(rows, yes, other):
        classes = ["a"] * rows + ["b"] * other
        target = [1] * yes + [0] * (rows - yes) + [1] * (other // 2) + [0] * (other - other // 2)
        return pd.DataFrame({"f": classes, "s": np.arange(len(classes)) % 3, "t": target})

    # class "a" holds 10% yes on both sides, its shares equal but for rounding
    tree = ZorqConceptDriftDecisionTree(frame(30, 3, 13), frame(90, 9, 17), "f", "t", measure=jensen_shannon_distance,
                                        categorical=["f", "s", "t"], threshold=0.2, min_samples=2, max_depth=1)
    recwarn.clear()
    tree.build_decision_tree()
    assert not [str(entry.message) for entry in recwarn if "sqrt" in str(entry.message)]
    score = tree.get_all_segments()["all"].score
    assert score == pytest.approx(jensen_shannon_distance([6 / 13, 7 / 13], [8 / 17, 9 / 17]).value)
