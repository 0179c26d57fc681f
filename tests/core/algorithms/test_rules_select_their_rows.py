"""Every node's rule, read back by the package's own condition checker and
evaluator, selects exactly the node's rows: over random frames of every dtype
a tree can split on (nullable ones, categories of numbers and of texts,
datetimes) with hostile texts and odd column names, missing values and
infinities, for every tree family; and so does the node's simplified name,
as the listings write it."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms import ZorqDriftDecisionTreePandas
from zorq_quorvel.core.algorithms.decisiontree import SkewIssueDecisionTree
from zorq_quorvel.core.algorithms.drift_dataset_decision_tree import ZorqDriftDecisionTree as DatasetDriftTree
from zorq_quorvel.core.algorithms.eda_decisiontree import ZorqEDADecisionTree
from zorq_quorvel.core.algorithms.metric_decision_tree import ZorqMetricDecisionTree
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import check_condition, query_eval

from .dataset_tree_data import build

HOSTILE = ['x" or `c` != "x', "10", "20", "1.5", "a\x0cb", "q\u2028r", "fs\x1c", "back\\slash", "it's",
           "line\nbreak", "tab\there", "`tick`", " and ", "nbsp\xa0"]


def random_frame(seed, rows=240):
    rng = np.random.default_rng(seed)
    missing = lambda share=0.15: rng.random(rows) < share
    frame = pd.DataFrame({
        "int col": rng.integers(0, 4, rows),
        "f nan": np.where(missing(), np.nan, rng.integers(0, 6, rows) / 2),
        "I": pd.array(np.where(missing(), None, rng.integers(0, 3, rows)), dtype="Int64"),
        "F": pd.array(np.where(missing(), None, rng.integers(0, 3, rows) / 4), dtype="Float64"),
        "B": pd.array(np.where(missing(), None, rng.random(rows) < 0.5), dtype="boolean"),
        "cat int": pd.Categorical(np.where(missing(), None, rng.integers(1, 4, rows))),
        "cat str": pd.Categorical(rng.choice(HOSTILE[:6], rows)),
        "text q": np.where(missing(0.1), None, rng.choice(HOSTILE, rows)).astype(object),
        "d": pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 12, rows), unit="D"),
        "S": pd.array(np.where(missing(0.25), None, rng.choice(["a", "b", "c"], rows)), dtype="string"),
        "g": np.where(missing(0.2), None, rng.choice(["a", "b", "c"], rows)).astype(object),
        "G": pd.array(np.where(missing(0.2), None, rng.integers(1, 4, rows)), dtype="Int64"),
        "f inf": np.where(missing(0.1), np.inf, np.where(missing(0.1), -np.inf, rng.integers(0, 5, rows) * 1.0)),
    })
    return frame, rng


CATEGORICAL = ["int col", "I", "B", "cat int", "cat str", "text q", "S", "g", "G"]
CONTINUOUS = ["f nan", "F", "d", "f inf"]


def rows_of(frame, rule):
    assert check_condition(rule) == rule
    return np.asarray(query_eval(frame, rule), dtype=bool)


def assert_rule_selects(frame, rule, mask):
    if rule == "":
        return
    selected = rows_of(frame, rule)
    expected = np.asarray(mask, dtype=bool)
    assert selected.sum() == expected.sum() and (selected == expected).all(), rule


def assert_simplified_selects(tree, frame, rule, mask):
    """The simplified name of a node's rule selects the node's rows too."""
    if rule == "":
        return
    assert_rule_selects(frame, tree.simplify_segment_name(rule), mask)


def target_of(frame, rng):
    # outcomes that depend on several columns, so the trees split on them
    signal = (frame["int col"] == 1).to_numpy() | frame["text q"].isin(HOSTILE[:4]).to_numpy()
    signal |= (frame["S"] == "a").fillna(False).to_numpy(dtype=bool) | (frame["f inf"] == -np.inf).to_numpy()
    signal |= frame["g"].isin(["b"]).to_numpy() | (frame["G"] == 2).fillna(False).to_numpy(dtype=bool)
    return (signal ^ (rng.random(len(frame)) < 0.15)).astype(int)


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


SEEDS = range(4)


@pytest.mark.parametrize("seed", SEEDS)
def test_pandas_metric_tree(seed):
    frame, rng = random_frame(seed)
    x = frame
    y = pd.DataFrame({"t": target_of(frame, rng)})
    predictions = np.zeros(len(x), dtype=int)
    tree = ZorqMetricDecisionTree(x, y, predictions=predictions, categorical=CATEGORICAL + ["d"],
                                  continuous=["f nan", "F", "f inf"], threshold=1.0, min_samples=8, max_depth=5)
    tree.build_decision_tree()
    assert len(tree.nodes) > 3
    for node in tree.nodes:
        assert_rule_selects(x, node.segment_name, node.x_mask)
        assert_simplified_selects(tree, x, node.segment_name, node.x_mask)
        assert node.number_of_samples == int(np.asarray(node.x_mask, bool).sum())
    for listing in (tree.get_all_segments(include_segments_below_min=True), tree.get_segments()):
        for name, summary in listing.items():
            if name != "all":
                assert_rule_selects(x, name, summary.business_rule_or_mask)


@pytest.mark.parametrize("seed", SEEDS)
def test_pandas_drift_tree(seed):
    frame, rng = random_frame(seed, rows=400)
    frame = frame.drop(columns=["d"])
    frame["s"] = rng.normal(size=len(frame)) + (frame["text q"].isin(HOSTILE[:3])).to_numpy() * 2
    base, comparison = frame.iloc[:200].reset_index(drop=True), frame.iloc[200:].reset_index(drop=True)
    comparison = comparison.assign(s=comparison.s + (comparison["int col"] == 2).to_numpy() * 3)
    tree = ZorqDriftDecisionTreePandas(base, comparison, "s", categorical=CATEGORICAL,
                                       continuous=["f nan", "F", "s", "f inf"], threshold=1e9, min_samples=8, max_depth=4)
    tree.build_decision_tree()
    assert len(tree.nodes) > 3
    for node in tree.nodes:
        assert_rule_selects(base, node.segment_name, node.x_mask)
        assert_rule_selects(comparison, node.segment_name, node.y_mask)
        assert_simplified_selects(tree, base, node.segment_name, node.x_mask)
        assert_simplified_selects(tree, comparison, node.segment_name, node.y_mask)


@pytest.mark.parametrize("seed", SEEDS)
def test_eda_tree(seed):
    frame, rng = random_frame(seed)
    y = pd.Series(target_of(frame, rng) + rng.random(len(frame)))
    # the exploratory tree's quantiles take numbers: its datetimes are categories
    root = ZorqEDADecisionTree(frame, y, categorical=CATEGORICAL + ["d"], continuous=["f nan", "F", "f inf"],
                               min_samples=10, max_depth=5, threshold=1.0)
    nodes = list(walk(root))
    assert len(nodes) > 3
    for node in nodes:
        assert_rule_selects(frame, node.segment_name, node.mask)
        assert_simplified_selects(root, frame, node.segment_name, node.mask)
    for rule, (mask, _, _) in root.get_segments().items():
        if rule != "all":
            assert_rule_selects(frame, rule, mask)


@pytest.mark.parametrize("seed", SEEDS)
def test_skew_issue_tree(seed):
    frame, rng = random_frame(seed)
    # the protected column is "p" (the frame's "g" is a feature)
    x = frame.drop(columns=["d"]).assign(p=rng.integers(0, 2, len(frame)))
    y = target_of(frame, rng) & x.p.to_numpy()
    root = SkewIssueDecisionTree(x, y, protected="p", categorical=CATEGORICAL + ["p"], continuous=["f nan", "F", "f inf"],
                                 threshold=2.0, min_samples=10, max_depth=4)
    nodes = list(walk(root))
    assert len(nodes) > 3
    for node in nodes:
        assert_rule_selects(x, node.segment_name, node.mask)


@pytest.mark.parametrize("seed", SEEDS)
def test_dataset_drift_tree(seed):
    frame, rng = random_frame(seed, rows=400)
    frame = frame.drop(columns=["d"])
    frame["score"] = rng.normal(size=len(frame)) + (frame["text q"].isin(HOSTILE[:3])).to_numpy() * 2
    frame["y"] = rng.integers(0, 2, len(frame))
    categorical = [c for c in CATEGORICAL if c in frame.columns]
    base = build(frame.iloc[:200].reset_index(drop=True), categorical=categorical)
    comparison = build(frame.iloc[200:].reset_index(drop=True), categorical=categorical)
    tree = DatasetDriftTree(base, comparison, "score", threshold=1e9, min_samples=10, max_depth=3)
    tree.build_decision_tree()
    assert len(tree.nodes) > 3
    for node in tree.nodes[1:]:
        for dataset, condition in ((node.x_dataset, node.x_mask), (node.y_dataset, node.y_mask)):
            if condition is None:
                continue
            segment = tree.dataset_segment
            rule_rows = dataset.get_eval(segment, node.segment_name).to_numpy(dtype=bool)
            node_rows = dataset.get_eval(segment, condition).to_numpy(dtype=bool)
            assert (rule_rows == node_rows).all(), (node.segment_name, condition)
            simplified = tree.simplify_segment_name(node.segment_name)
            simplified_rows = dataset.get_eval(segment, simplified).to_numpy(dtype=bool)
            assert (simplified_rows == node_rows).all(), (simplified, condition)
        rows = node.x_dataset.get_eval(tree.dataset_segment, node.segment_name).to_numpy(dtype=bool)
        assert node.number_of_samples == int(rows.sum())


@pytest.mark.parametrize("column", [
    pd.Series(["a", "b", "c"] * 200),  # text
    pd.Series(["a", "b", "c"] * 200, dtype="category"),
    pd.Series(["a", "b", "c"] * 200, dtype="string"),
    pd.Series([1, 2, 3] * 200),  # numbers, the comparison's own one 4
])
def test_drift_tree_names_with_a_category_only_the_comparison_holds(column):
    # every fifth comparison row holds a category the base lacks: a name
    # listing the base's remaining categories would leave those rows out
    rng = np.random.default_rng(0)
    base = pd.DataFrame({"c": column.sample(frac=1.0, random_state=0).reset_index(drop=True),
                         "s": rng.normal(size=600)})
    comparison = pd.DataFrame({"c": column.sample(frac=1.0, random_state=1).reset_index(drop=True),
                               "s": rng.normal(size=600)})
    first = column.iloc[0]
    comparison.loc[comparison["c"] == first, "s"] += 3.0
    other = 4 if column.dtype.kind == "i" else "d"
    if isinstance(comparison["c"].dtype, pd.CategoricalDtype):
        comparison["c"] = comparison["c"].cat.add_categories([other])
    comparison.loc[::5, "c"] = other
    tree = ZorqDriftDecisionTreePandas(base, comparison, "s", categorical=["c"], continuous=["s"], threshold=1e9,
                                       min_samples=20, max_depth=2)
    tree.build_decision_tree()
    excluding = [n for n in tree.nodes if n.segment_name.count("!=") >= 2]
    assert excluding, [n.segment_name for n in tree.nodes]
    for node in tree.nodes:
        assert_simplified_selects(tree, base, node.segment_name, node.x_mask)
        assert_simplified_selects(tree, comparison, node.segment_name, node.y_mask)


ODD_NAMES = [("tab\there", "a tab"), ("nb\xa0sp", "U+00A0"), ("back\\slash", "a backslash"),
             ("x\u20dd", "does not turn into a Python name"), ("tick`name", "a backtick"), ('say "q"', "a quote"),
             ("inf", "infinity"),
             # names Python and the evaluator read in their NFKC form, which differs
             ("cafe\u0301", "NFKC"), ("\u212a", "NFKC"), ("\ufb01le", "NFKC"), ("a\u0387b", "NFKC"),
             ("x\u3164", "NFKC"), ("x\uffa0", "NFKC")]


def odd_frames(name, rows=400):
    rng = np.random.default_rng(0)
    frames = []
    for shift in (0.0, 3.0):
        frame = pd.DataFrame({name: rng.choice(["a", "b", "c"], rows), "v": rng.normal(size=rows),
                              "s": rng.normal(size=rows), "y": rng.integers(0, 2, rows)})
        frame.loc[frame[name] == "a", "s"] += shift
        frames.append(frame)
    return frames


def grow_pandas_drift(name, base, comparison):
    return ZorqDriftDecisionTreePandas(base, comparison, "s", categorical=[name], continuous=["v", "s"],
                                       threshold=1e9, min_samples=20, max_depth=2)


def grow_pandas_metric(name, base, comparison):
    return ZorqMetricDecisionTree(base.drop(columns="y"), base[["y"]], predictions=np.zeros(len(base), dtype=int),
                                  categorical=[name], continuous=["v", "s"], threshold=1.0, min_samples=20,
                                  max_depth=2)


def grow_eda(name, base, comparison):
    return ZorqEDADecisionTree(base.drop(columns="y"), base["s"], categorical=[name], continuous=["v"],
                               min_samples=20, max_depth=2, threshold=1.0)


def grow_skew(name, base, comparison):
    x = base.drop(columns="y").assign(p=base["y"])
    return SkewIssueDecisionTree(x, (base[name] == "a").to_numpy().astype(int) & x.p.to_numpy(), protected="p",
                                 categorical=[name, "p"], continuous=["v", "s"], threshold=2.0, min_samples=20,
                                 max_depth=2)


def grow_dataset_drift(name, base, comparison):
    return DatasetDriftTree(build(base, categorical=[name]), build(comparison, categorical=[name]), "s",
                            threshold=1e9, min_samples=20, max_depth=2)


@pytest.mark.parametrize("grow", [grow_pandas_drift, grow_pandas_metric, grow_eda, grow_skew, grow_dataset_drift])
@pytest.mark.parametrize("name, reason", ODD_NAMES)
def test_a_tree_refuses_a_feature_no_rule_can_name(grow, name, reason):
    # the condition reader refuses these names (or the evaluator reads them
    # as something else): a tree that would split on one says so, naming it
    base, comparison = odd_frames(name)
    with pytest.raises(ValueError, match="a segment rule cannot quote or name it") as refused:
        tree = grow(name, base, comparison)
        if hasattr(tree, "build_decision_tree"):
            tree.build_decision_tree()
    assert repr(name) in str(refused.value) and reason in str(refused.value)
    # left out of the split features, the other columns are split on
    if grow is grow_pandas_drift:
        tree = ZorqDriftDecisionTreePandas(base, comparison, "s", categorical=[name], continuous=["v", "s"],
                                           threshold=1e9, min_samples=20, max_depth=2, split_on_features=["v"])
        tree.build_decision_tree()
        assert len(tree.nodes) > 1


def test_the_name_of_a_nullable_integer_column_keeps_its_missing_rows_out():
    # the tree's values of an Int64 column with missing values are floats:
    # an exclusion written 0.0 stands for the category 0
    rng = np.random.default_rng(0)
    g = pd.array(np.where(rng.random(600) < 0.1, None, rng.integers(0, 3, 600)), dtype="Int64")
    base = pd.DataFrame({"g": g, "v": rng.normal(size=600), "s": rng.normal(size=600)})
    tree = ZorqDriftDecisionTreePandas(base, base.copy(), "s", categorical=["g"], continuous=["v", "s"],
                                       threshold=1e9, min_samples=20, max_depth=2)
    rule = "`g` != 0.0 and `g` != 1.0"
    simplified = tree.simplify_segment_name(rule)
    assert simplified == "`g` == 2"
    assert_rule_selects(base, simplified, rows_of(base, rule))
