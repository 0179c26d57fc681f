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
