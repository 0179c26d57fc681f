import logging
import math
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms.decisiontree import BaseDecisionTree, ZorqBaseDecisionTree

NO_SPLIT = (-math.inf, None, [])


class Scripted(BaseDecisionTree):
    """Scores and splits read from tables keyed by the node's rule."""

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True, segment_name="",
                 splits=None, scores=None, searched=None, **kwargs):
        self.config = {"splits": splits or {}, "scores": scores or {}, "searched": searched if searched is not None else []}
        super().__init__(x, y, mask, depth, min_samples, max_depth, build, segment_name)

    def initialize_score_measure(self):
        pass

    def calculate_score(self):
        return self.config["scores"].get(self.segment_name, 0.1)

    def find_best_split(self):
        self.config["searched"].append(self.segment_name)
        return self.config["splits"].get(self.segment_name, NO_SPLIT)


class Threshold(ZorqBaseDecisionTree):
    """The threshold-scored base with scripted scores and splits."""

    def calculate_score(self):
        return self.config["scores"].get(self.segment_name, 0.1)

    def find_best_split(self):
        return self.config["splits"].get(self.segment_name, NO_SPLIT)

    def score_segment(self, acol, segment):
        return 1.0 if acol == 0 else 0.0

    def score_split_categorical(self, split_col_idx):
        return 0.0

    def score_split_continuous(self, split_value, split_col_idx):
        return 0.0

    def get_measure(self, col1):
        return None


@pytest.fixture
def frame():
    x = pd.DataFrame(
        {
            "age": [20.0, 30.0, 42.5, 50.0, 60.0, 35.0, np.nan, 45.0],
            "job": ["clerk", "7", "1.5", "clerk", "7", "clerk", "1.5", "clerk"],
        }
    )
    y = pd.Series([0, 1, 0, 1, 1, 0, 1, 0])
    return x, y


def test_root_defaults_and_messages(frame, caplog):
    x, y = frame
    with caplog.at_level(logging.DEBUG):
        root = Scripted(x, y, splits={"": (0.4, 0, [42.5])}, scores={"": 0.25})
    assert root.mask.tolist() == [True] * 8 and root.depth == 0 and root.segment_name == ""
    assert root.number_of_samples == 8 and root.number_of_features == 2 and root.score == 0.25
    messages = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert messages[0] == "Expanding root with 8 samples and score = 0.25"
    assert messages[1] == "Best split is for feature age for values [42.5] with score 0.4"
    assert messages[2] == "Creating split `age` <= 42.5"
    assert messages[3] == "Expanding node for `age` <= 42.5 with 4 samples and score = 0.1"
    lower, upper = root.children
    # the row with a missing age goes to neither child
    assert lower.mask.tolist() == [True, True, True, False, False, True, False, False]
    assert upper.mask.tolist() == [False, False, False, True, True, False, False, True]
    assert upper.segment_name == "`age` > 42.5" and upper.depth == 1
    pd.testing.assert_frame_equal(upper.x_mask, x.iloc[[3, 4, 7]])


def test_categorical_values_quoting_and_nested_names(frame):
    x, y = frame
    splits = {"": (0.4, 0, [42.5]), "`age` <= 42.5": (0.3, 1, ["clerk", "7", "1.5"])}
    root = Scripted(x, y, splits=splits, min_samples=1)
    names = [child.segment_name for child in root.children[0].children]
    assert names == [
        '`age` <= 42.5 and `job` == "clerk"',
        '`age` <= 42.5 and `job` == "7"',  # a text that looks like a number stays a text
        '`age` <= 42.5 and `job` == "1.5"',
    ]
    assert root.children[0].children[0].mask.tolist() == [True, False, False, False, False, True, False, False]


def test_encoded_columns_show_the_decoded_category():
    class Encoder:
        def inverse_transform(self, codes):
            return [["north", "south"][codes[0]]]

    x = pd.DataFrame({"region": [0, 1, 0, 1], "n": [1, 2, 3, 4]})
    y = pd.Series([0, 1, 0, 1])
    tree = Threshold(x, y, splits={"": (0.5, 0, [0, 1])}, scores={}, encoders={"region": Encoder()}, min_samples=1)
    assert [c.segment_name for c in tree.children] == ['`region` == "north"', '`region` == "south"']
    assert tree.children[1].mask.tolist() == [False, True, False, True]
    assert tree.children[0].config["encoders"] is tree.config["encoders"]


@pytest.mark.parametrize(
    "kwargs, searched, children",
    [
        (dict(min_samples=9), [], 0),  # fewer rows than min_samples: no search
        (dict(build=False), [], 0),
        (dict(splits={"": (0.0, 0, [42.5])}), [""], 0),  # a split score of exactly 0.0
        (dict(splits={"": (0.4, 0, [42.5])}, scores={"": math.inf}), [""], 0),
        (dict(splits={"": (0.4, 0, [42.5])}, max_depth=1), ["", "`age` <= 42.5", "`age` > 42.5"], 2),
    ],
)
def test_growth_stops(frame, kwargs, searched, children):
    x, y = frame
    record = []
    root = Scripted(x, y, searched=record, **kwargs)
    assert record == searched and len(root.children) == children
    assert root.isleaf() == (root.number_of_samples < root.min_samples)
    if not searched:
        assert root.split_column is None and root.split_items == []
    if children:
        assert all(c.children == [] for c in root.children)


def test_small_children_are_scored_but_not_grown(frame):
    x, y = frame
    record = []
    # the upper child has 3 rows: with min_samples 4 it is kept but never grown
    root = Scripted(x, y, splits={"": (0.4, 0, [42.5])}, min_samples=4, searched=record)
    assert record == ["", "`age` <= 42.5"]
    assert [c.number_of_samples for c in root.children] == [4, 3]


def test_a_child_keeping_every_row_leaves_the_node_a_leaf(frame):
    x, y = frame
    x = x.assign(age=x["age"].fillna(0.0))
    # a best threshold at the column's maximum keeps every row in the lower child
    root = Scripted(x, y, splits={"": (0.4, 0, [60.0]), "`age` <= 60.0": (0.4, 0, [60.0])})
    assert root.children == [] and root.split_items == [60.0]


def test_threshold_base_rules_and_listings(frame):
    x, y = frame
    splits = {"": (0.4, 0, [42.5]), "`age` > 42.5": (0.4, 1, ["clerk", "7"])}
    scores = {"`age` <= 42.5": 0.9, '`age` > 42.5 and `job` == "clerk"': 0.8, '`age` > 42.5 and `job` == "7"': 0.95}
    tree = Threshold(x, y, splits=splits, scores=scores, min_samples=2)
    assert tree.threshold == 0.5 and tree.config["threshold"] == 0.5
    segments = tree.get_segments()
    # the lone row with job 7 above 42.5 is below min_samples: not a segment
    assert list(segments) == ["`age` <= 42.5", '`age` > 42.5 and `job` == "clerk"']
    assert tree.children[0].children == []  # above the threshold: not split further
    assert list(tree.get_all_segments()) == ["`age` <= 42.5", '`age` > 42.5 and `job` == "clerk"', '`age` > 42.5 and `job` == "7"']
    assert dict(tree.get_issue_segments_by_feature()) == {"age": list(segments)}

    root_segment = Threshold(x, y, scores={"": 0.7}, splits={})
    assert list(root_segment.get_segments()) == ["all"] and root_segment.children == []
    named = Threshold(x, y, scores={"seg": 0.7}, splits={}, segment_name="seg")
    assert list(named.get_segments()) == ["seg"]
    # one row: the labels cannot be taken from its single values, so they are given
    labels = dict(privileged=20.0, unprivileged=30.0, positive_class=1, negative_class=0)
    small = Threshold(x.iloc[:1], y.iloc[:1], scores={"": 0.7}, splits={}, **labels)
    assert small.get_segments() == {}


def test_same_rules_keep_the_later_sibling(frame):
    x, y = frame
    splits = {"": (0.4, 1, ["clerk", "clerk"])}
    tree = Threshold(x, y, splits=splits, scores={'`job` == "clerk"': 0.9})
    assert len(tree.children) == 2
    (mask,) = tree.get_segments().values()
    assert mask is tree.children[1].mask


def test_a_deep_chain_raises_recursion_error_in_a_subprocess():
    program = textwrap.dedent(
        """
        import sys
        import numpy as np
        import pandas as pd
        from zorq_quorvel.core.algorithms.decisiontree import BaseDecisionTree

        class Peel(BaseDecisionTree):
            # splits off one row at a time: as deep as there are rows
            def initialize_score_measure(self):
                pass
            def calculate_score(self):
                return 0.1
            def find_best_split(self):
                values = self.x_mask["v"]
                return (1.0, 0, [float(values.max()) - 0.5])
            def isleaf(self):
                return self.number_of_samples < 2

        sys.setrecursionlimit(400)
        n = 5000
        x = pd.DataFrame({"v": np.arange(n, dtype=float)})
        try:
            Peel(x, pd.Series(np.zeros(n)), min_samples=1)
        except RecursionError:
            print("recursion error")
        """
    )
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "recursion error"


def test_abstract_hooks():
    with pytest.raises(TypeError):
        BaseDecisionTree(pd.DataFrame({"a": [1]}), pd.Series([1]))
    assert ZorqBaseDecisionTree.__doc__ == "Abstract decision tree for zorq segmentation"
    assert BaseDecisionTree.__doc__ == "Abstract decision tree"
    assert BaseDecisionTree.calculate_score.__doc__ == "Returns a score for this node."
