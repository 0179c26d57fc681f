import types

import pytest


def make_feature(name, dtype, min_val=None, max_val=None, categories=None):
    """A stand-in with the attributes of a mined rule's feature."""
    feature = types.SimpleNamespace(name=name, dtype=dtype, min_val=min_val, max_val=max_val, categories=categories)
    return feature


def make_rule(antecedent, consequent, support=0.5, fitness=0.5, confidence=0.9):
    """A stand-in with the attributes of a mined rule."""
    return types.SimpleNamespace(
        antecedent=list(antecedent), consequent=list(consequent), support=support, fitness=fitness, confidence=confidence
    )


@pytest.fixture
def feature():
    return make_feature


@pytest.fixture
def rule():
    return make_rule
