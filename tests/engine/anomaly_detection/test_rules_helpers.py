import pytest

from zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_helpers import (
    clean_rules, consolidate_broader_rules, is_antecedent_broader, is_consequent_broader, is_rule_broader,
    prune_redundant_rules)

from .conftest import make_feature, make_rule


def num(name, low, high):
    return make_feature(name, "float", low, high)


class Feature:
    """Equality and display form by value, as mined features have."""

    def __init__(self, name, low=None, high=None, categories=None):
        self.name, self.min_val, self.max_val, self.categories = name, low, high, categories

    def __eq__(self, other):
        return vars(self) == vars(other)

    def __repr__(self):
        return f"{self.name}({self.min_val}, {self.max_val}, {self.categories})"


def test_breadth():
    wide, narrow = [num("a", 0, 10)], [num("a", 2, 8)]
    assert is_antecedent_broader(wide, narrow) and not is_antecedent_broader(narrow, wide)
    assert is_consequent_broader([], []) and is_antecedent_broader(wide + [num("b", 0, 1)], wide)
    assert is_antecedent_broader([make_feature("c", "cat", categories=["x"])], narrow)
    assert is_antecedent_broader([num("a", None, 10)], narrow)
    assert is_rule_broader(make_rule(wide, wide), make_rule(narrow, narrow))
    assert not is_rule_broader(make_rule(wide, narrow), make_rule(narrow, wide))
    with pytest.raises(TypeError):
        is_antecedent_broader([num("a", "x", 1)], [num("a", 1, 1)])


def test_clean_rules_keeps_the_first_of_equals():
    first = make_rule([Feature("a", 0, 1)], [Feature("b", 0, 1)], confidence=0.1)
    twin = make_rule([Feature("a", 0, 1)], [Feature("b", 0, 1)], confidence=0.9)
    other = make_rule([Feature("a", 0, 2)], [Feature("b", 0, 1)])
    rules = [first, twin, other]
    assert clean_rules(rules) == [first, other] and rules == [first, twin, other]


def test_consolidate_drops_covered_rules():
    broad = make_rule([num("a", 0, 10)], [num("b", 0, 10)])
    covered = make_rule([num("a", 2, 8)], [num("b", 2, 8)])
    twin = make_rule([num("a", 0, 10)], [num("b", 0, 10)])
    assert consolidate_broader_rules([covered, broad]) == [broad]
    assert consolidate_broader_rules([broad, twin]) == [broad, twin]


def test_prune_keeps_shorter_rules_with_enough_confidence():
    a, b, c = Feature("a", 0, 1), Feature("b", 0, 1), Feature("c", 0, 1)
    long_rule = make_rule([a, b], [c], confidence=0.8)
    short_rule = make_rule([a], [c], confidence=0.9)
    weak_short = make_rule([b], [c], confidence=0.5)
    assert prune_redundant_rules([long_rule, short_rule]) == [short_rule]
    assert prune_redundant_rules([long_rule, weak_short]) == [weak_short, long_rule]
