import re

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from zorq_quorvel.core.algorithms.abstract_decision_tree import TreeNode, ZorqBaseDecisionTree
from zorq_quorvel.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import check_condition, query_eval


class ShareTree(ZorqBaseDecisionTree):
    """Scores a node by the share of y's first column that is 1."""

    def calculate_score(self, anode):
        values = self.get_y_masked_feature(anode, self.y_columns[0]).astype(float)
        return float(values.mean()) if len(values) else None

    def score_split(self, anode, split_feature=None, split_function=None, split_value=None, split_symbol=None):
        left = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), dtype=bool)
        values = self.get_y_masked_feature(anode, self.y_columns[0]).astype(float)
        if left.sum() < 2 or (~left).sum() < 2:
            return None
        return max(values[left].mean(), values[~left].mean())


def names_tree(**settings):
    x = pd.DataFrame(
        {
            "age": [20.0, 30.0, 40.0, 50.0, 60.0],
            "sex": ["F", "M", "F", "M", "F"],
            "grade": [1, 2, 3, 1, 2],
            "colour": ["red", "green", "blue", "red", "green"],
            "home town": ["a", "b", "a", "b", "a"],
            "income": [1.0, 2.0, 3.0, 4.0, 5.0],
            "b": [1.0, 2.0, 3.0, 4.0, 5.0],
            "a": ["x", "x", "x", "x", "x"],
        }
    )
    settings.setdefault("categorical", ["sex", "grade", "colour", "home town", "a"])
    settings.setdefault("continuous", ["age", "income", "b"])
    return ShareTree(x, x[["age"]], **settings)


class TestSegmentSummary:
    def test_record(self):
        summary = SegmentSummary(None, 0.5, 3, 10)
        assert summary.raw_business_rule == "" and summary.parent_business_rule is None
        assert len(tuple(summary)) == 6 and SegmentSummary._fields[0] == "business_rule_or_mask"
        with pytest.raises(AttributeError):
            summary.score = 1
        assert SegmentSummaryDict[str, SegmentSummary] if False else SegmentSummaryDict.__origin__ is dict


class TestNames:
    @pytest.mark.parametrize(
        "rule, expected",
        [
            ('`age` <= 50.5 and `sex` == "F" and `age` > 30.0 and `age` <= 45.0', '30.0 < `age` <= 45.0 and `sex` == "F"'),
            ("`grade` != 1 and `grade` != 2", "`grade` == 3"),
            # the categories left by the exclusions, written as rule literals
            ('`colour` != "red" and `colour` != "blue"', '`colour` == "green"'),
            ('`colour` != "red" and `colour` == "blue"', '`colour` == "blue"'),
            ("`zip` == 123 and `age` > 5.0", "`age` > 5.0"),
            ("`age` > 30.0 and `age` > 40", "`age` > 40.0"),
            ('`home town` == "New York" and `income` <= 1000', '`home town` == "New York" and `income` <= 1000.0'),
            ('`b` > 1.0 and `a` == "x"', '`a` == "x" and `b` > 1.0'),
            # no category is left: the exclusion stays (a bare x would read a column)
            ('`a` != "x"', '`a` != "x"'),
            ("", ""),
            ('`colour` == "x and y" and `age` > 1.0', '`age` > 1.0 and `colour` == "x and y"'),
            ('`colour` == "say \\"and\\" here" and `age` > 1.0', '`age` > 1.0 and `colour` == "say \\"and\\" here"'),
        ],
    )
    def test_simplify(self, rule, expected):
        assert names_tree().simplify_segment_name(rule) == expected
        assert names_tree().simplify_segment_name(rule, quote_cat=True) == expected

    def test_category_sets_replace_exclusions(self):
        x = pd.DataFrame({"grade": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]})
        tree = ShareTree(x, x, categorical=["grade"], continuous=["none"])
        assert tree.simplify_segment_name(" and ".join(f"`grade` != {i}" for i in range(1, 8))) == "`grade` in [10, 8, 9]"
        assert tree.simplify_segment_name("`grade` != 1") == "`grade` != 1"
        x = pd.DataFrame({"grade": [1, 2]})
        assert ShareTree(x, x, categorical=["grade"], continuous=["none"]).simplify_segment_name("`grade` != 1") == "`grade` == 2"

    def test_real_names(self):
        tree = names_tree()
        assert tree.get_real_name("age", 30.5) == "30.5"
        assert tree.get_real_name("sex", "F") == '"F"'
        assert tree.get_real_name("sex", 'O"Brien\\x') == '"O\\"Brien\\\\x"'
        encoder = LabelEncoder().fit(["low", "high"])
        x = pd.DataFrame({"level": encoder.transform(["low", "high", "low"])})
        tree = ShareTree(x, x, categorical=["level"], continuous=["none"], encoders={"level": encoder})
        assert tree.get_real_name("level", 1) == '"low"'
        assert tree.cat_sets == {"level": {"low", "high"}}

    @pytest.mark.parametrize("value", ['O"Brien', "back\\slash", 'both \\" and', "line\nbreak", "plain"])
    def test_grown_rule_selects_the_node_rows(self, value):
        x = pd.DataFrame({"name": [value, "other", value, "other", "third", value]})
        y = pd.DataFrame({"t": [1, 0, 1, 0, 0, 1]})
        tree = ShareTree(x, y, categorical=["name"], continuous=["none"], threshold=1.0)
        tree.build_decision_tree()
        assert len(tree.nodes) > 1
        for node in tree.nodes[1:]:
            rule = node.segment_name
            assert check_condition(rule) == rule
            selected = np.asarray(query_eval(x, rule), dtype=bool)
            np.testing.assert_array_equal(selected, np.asarray(node.x_mask, dtype=bool))


def listing_tree():
    x = pd.DataFrame({"c": ["a", "a", "a", "b", "b", "b", "b", "b"], "v": [1.0, 2, 3, 4, 5, 6, 7, 8]})
    y = pd.DataFrame({"t": [1, 1, 1, 0, 0, 1, 0, 0]})
    tree = ShareTree(x, y, categorical=["c"], continuous=["v"], threshold=0.7, min_samples=3, max_depth=1)
    tree.build_decision_tree()
    return tree


class TestListings:
    def test_segments_and_all_segments(self):
        tree = listing_tree()
        assert [n.segment_name for n in tree.nodes] == ["", '`c` == "a"', '`c` != "a"']
        found = tree.get_segments()
        assert list(found) == ['`c` == "a"']
        summary = found['`c` == "a"']
        assert summary.raw_business_rule == '`c` == "a"' and summary.parent_business_rule == ""
        assert summary.number_of_samples == 3 and summary.total_number_of_samples == 8 and summary.score == 1.0
        assert summary.business_rule_or_mask is tree.nodes[1].x_mask
        everything = tree.get_all_segments(simplify=False)
        assert list(everything) == ["all", '`c` != "a"']
        assert everything["all"].parent_business_rule is None and everything["all"].raw_business_rule == ""
        # simplified, the exclusion of "a" is the one other category of c
        assert list(tree.get_all_segments(include_segments_below_min=True)) == ["all", '`c` == "b"', '`c` == "a"']

    def test_dot_text(self):
        tree = listing_tree()
        dot = tree.as_dot()
        assert dot.startswith('digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n')
        assert dot.endswith("\n\n}")
        assert '0 [label = "score = 0.5000\nsize = 8", color=blue, shape=circle]\n' in dot
        assert '0 -> 1 [label = "`c` == \\"a\\""]\n0 -> 2 [label = "`c` != \\"a\\""]\n' in dot
        assert dot.index("\n2 [label") < dot.index("\n1 [label")
        assert '1 [label = "score = 1.0000\nsize = 3", color=red, shape=circle]' in dot
        tree.nodes[2].score = None
        assert '2 [label = "score = None\n size = 5", color = blue,shape=circle]' in tree.as_dot()

    def test_edge_label_is_the_childs_own_clause(self):
        x = pd.DataFrame({"c": ["x and y", "x and y", "z", "z", "x and y", "z"], "v": [1.0, 2, 3, 4, 5, 6]})
        y = pd.DataFrame({"t": [1, 1, 0, 0, 0, 1]})
        tree = ShareTree(x, y, categorical=["c"], continuous=["v"], threshold=1.0, min_samples=1)
        tree.build_decision_tree()
        dot = tree.as_dot()
        for node in tree.nodes[1:]:
            parent = tree.nodes[node.parent_index].segment_name
            clause = node.segment_name[len(parent) + len(" and ") :] if parent else node.segment_name
            assert clause.replace("\\", "\\\\").replace('"', '\\"') in dot

    def test_empty_tree(self):
        tree = names_tree()
        assert tree.get_segments() == {} and tree.get_all_segments() == {}
        assert tree.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'

    def test_root_of_exactly_min_samples(self):
        x = pd.DataFrame({"v": [1.0, 2.0]})
        tree = ShareTree(x, pd.DataFrame({"t": [1, 1]}), continuous=["v"], threshold=0.5, min_samples=2)
        tree.build_decision_tree()
        assert tree.get_all_segments() == {} and list(tree.get_segments()) == ["all"]
        assert list(tree.get_all_segments(include_segments_below_min=True)) == ["all"]
        assert "shape=circle" in tree.as_dot()


class TestMissingValuesInSimplifiedNames:
    """A simplified name selects the rows of its rule, whatever the column's
    missing values: exclusions become the remaining categories only where
    both leave the same rows, and never an empty list."""

    COLUMNS = {
        "object": (["a", "b", "c", None, None], ['"a"', '"b"']),
        "Int64": (pd.array([1, 2, 3, None, None], dtype="Int64"), ["1", "2"]),
        "boolean": (pd.array([True, False, True, None, None], dtype="boolean"), ["True", "False"]),
        "string": (pd.array(["a", "b", "c", None, None], dtype="string"), ['"a"', '"b"']),
        "category": (pd.Categorical(["a", "b", "c", None, None]), ['"a"', '"b"']),
        "complete": (["a", "b", "c", "a", "c"], ['"a"', '"b"']),
    }

    @staticmethod
    def rules(literals):
        first, second = literals
        return [f"`g` != {first}", f"`g` != {first} and `g` != {second}",
                f"`g` != {first} and `g` != {second} and `v` > 1.0"]

    @pytest.mark.parametrize("kind", list(COLUMNS))
    def test_segment_tree(self, kind):
        values, literals = self.COLUMNS[kind]
        x = pd.DataFrame({"g": values, "v": [1.0, 2.0, 3.0, 4.0, 5.0]})
        tree = ShareTree(x, x[["v"]], categorical=["g"], continuous=["v"])
        for rule in self.rules(literals):
            simplified = tree.simplify_segment_name(rule)
            assert "[]" not in simplified
            np.testing.assert_array_equal(np.asarray(query_eval(x, simplified), bool),
                                          np.asarray(query_eval(x, rule), bool), err_msg=f"{rule} -> {simplified}")

    @pytest.mark.parametrize("kind", list(COLUMNS))
    def test_exploratory_tree(self, kind):
        from zorq_quorvel.core.algorithms.eda_decisiontree import ZorqEDADecisionTree

        values, literals = self.COLUMNS[kind]
        x = pd.DataFrame({"g": values, "v": [1.0, 2.0, 3.0, 4.0, 5.0]})
        tree = ZorqEDADecisionTree(x, pd.Series(np.zeros(5)), categorical=["g"], continuous=["v"], build=False)
        for rule in self.rules(literals) + [" and ".join(f"`g` != {v}" for v in ['"a"', '"b"', '"c"'])]:
            if kind not in ("object", "string", "category", "complete") and '"c"' in rule:
                continue
            simplified = tree.simplify_segment_name(rule)
            assert "[]" not in simplified
            np.testing.assert_array_equal(np.asarray(query_eval(x, simplified), bool),
                                          np.asarray(query_eval(x, rule), bool), err_msg=f"{rule} -> {simplified}")

    @pytest.mark.parametrize("codes_dtype", ["float64", "Int64"])
    def test_dataset_tree_with_encoders(self, codes_dtype):
        """The dataset holds the codes, the names the labels: the simplified
        name selects the rule's rows among the codes."""
        from zorq_quorvel.core.algorithms.drift_dataset_decision_tree import ZorqDriftDecisionTree

        from .dataset_tree_data import build

        labels = pd.Series(["a", "b", "c", None, None] * 20, dtype=object)
        encoder = LabelEncoder().fit(["a", "b", "c"])
        codes = pd.Series([{"a": 0, "b": 1, "c": 2}.get(label) for label in labels], dtype=codes_dtype)
        frame = pd.DataFrame({"g": codes, "v": np.arange(100.0), "score": np.arange(100.0) % 7, "y": np.arange(100) % 2})
        dataset = build(frame, categorical=["g"], splits=(1.0, 0.0, 0.0))
        tree = ZorqDriftDecisionTree(dataset, dataset, "score", encoders={"g": encoder})
        for rule in self.rules(['"a"', '"b"']):
            simplified = tree.simplify_segment_name(rule)
            # the same rule over the codes the dataset holds
            coded = rule.replace('"a"', "0").replace('"b"', "1")
            coded_simplified = simplified.replace('"a"', "0").replace('"b"', "1").replace('"c"', "2")
            np.testing.assert_array_equal(frame.eval(coded_simplified).fillna(False).to_numpy(bool),
                                          frame.eval(coded).fillna(False).to_numpy(bool), err_msg=simplified)


def test_infinite_and_wide_integer_thresholds_are_rules_the_checker_reads():
    """±inf thresholds are written as number literals the checker accepts, and
    integral thresholds beyond 2**53 as integers: the rules select the node's
    rows in the data library's own query."""
    from zorq_quorvel.core.algorithms import ZorqDriftDecisionTreePandas

    big = 2**53
    rng = np.random.default_rng(4)
    rows = 400
    frame = pd.DataFrame({"n": big + rng.integers(0, 12, rows), "t": rng.choice(["p", "q"], rows).astype(object),
                          "f": rng.choice([-np.inf, np.inf, 1.0, 2.0, 3.0], rows),
                          "s": rng.normal(size=rows)})
    base, comparison = frame.iloc[:200].reset_index(drop=True), frame.iloc[200:].reset_index(drop=True)
    comparison = comparison.assign(s=comparison.s + (comparison.n > big + 5).to_numpy() * 3
                                   + (comparison.f == -np.inf).to_numpy() * 2)
    tree = ZorqDriftDecisionTreePandas(base, comparison, "s", categorical=["t"], continuous=["n", "f", "s"],
                                       threshold=1e9, min_samples=5, max_depth=4)
    tree.build_decision_tree()
    rules = [node.segment_name for node in tree.nodes[1:]]
    assert any("`n`" in rule for rule in rules) and any("`f`" in rule for rule in rules)
    for node in tree.nodes[1:]:
        rule = node.segment_name
        assert check_condition(rule) == rule
        assert not re.search(r"`n` (<=|>) [0-9]+\.", rule), rule
        for data, mask in ((base, node.x_mask), (comparison, node.y_mask)):
            np.testing.assert_array_equal(data.eval(rule).to_numpy(bool), np.asarray(mask, bool), err_msg=rule)
    assert ShareTree(frame, frame, continuous=["f"]).get_real_name("f", -np.inf) == "-1e309"


@pytest.mark.parametrize("dtype", ["string", "object", "Int64", "boolean"])
def test_exclusion_nodes_keep_the_missing_rows_their_rules_keep(dtype):
    """A node's "!=" side holds the missing rows exactly when its rule does:
    the string dtype keeps them (as NaN and None do), the nullable numbers
    and booleans leave them out."""
    values = {"string": ["a", "b", None, "a", "c", None] * 10, "object": ["a", "b", None, "a", "c", None] * 10,
              "Int64": [1, 2, None, 1, 3, None] * 10, "boolean": [True, False, None, True, False, None] * 10}[dtype]
    x = pd.DataFrame({"s": pd.array(values, dtype=dtype) if dtype != "object" else np.array(values, dtype=object)})
    y = pd.DataFrame({"t": ([1, 0, 0, 1, 0, 1] * 10)})
    tree = ShareTree(x, y, categorical=["s"], continuous=["none"], threshold=1.0, min_samples=2, max_depth=1)
    tree.build_decision_tree()
    assert len(tree.nodes) == 3
    for node in tree.nodes[1:]:
        np.testing.assert_array_equal(np.asarray(query_eval(x, node.segment_name), bool),
                                      np.asarray(node.x_mask, bool), err_msg=node.segment_name)
        assert x.query(node.segment_name).index.tolist() == np.flatnonzero(np.asarray(node.x_mask, bool)).tolist()
