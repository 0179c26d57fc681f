import dataclasses
import enum
import math
from typing import List, Optional

import pytest

from zorq_quorvel.core.datasets.dataprofile import (
    DataProfile,
    DatasetType,
    FeatureDataProfile,
    FeatureType,
)


def test_enums():
    assert [(m.name, m.value) for m in FeatureType] == [("Categorical", 1), ("Continuous", 2), ("ID", 3), ("Date", 4)]
    assert [(m.name, m.value) for m in DatasetType] == [("Base", 1), ("Comparison", 2)]
    assert FeatureType.Date.value == 4 and DatasetType.Comparison.value == 2
    assert FeatureType(2) is FeatureType.Continuous
    assert FeatureType.Continuous != 2
    assert not issubclass(FeatureType, int) and issubclass(FeatureType, enum.Enum)


def test_feature_profile_declaration():
    assert dataclasses.is_dataclass(FeatureDataProfile)
    assert FeatureDataProfile.__doc__ == "A simple data class to represent a data profile for a feature"
    fields = dataclasses.fields(FeatureDataProfile)
    assert [(f.name, f.type) for f in fields] == [
        ("feature", str),
        ("type", FeatureType),
        ("distinct_values", int),
        ("minimum", float),
        ("maximum", float),
        ("missing_values", int),
        ("missing_values_percentage", float),
        ("condition", Optional[str]),
    ]
    assert FeatureDataProfile.__dataclass_params__.frozen
    assert "__lt__" not in vars(FeatureDataProfile)
    # equality and hashing are the class's own, not generated from all fields
    for name in ("__eq__", "__hash__", "__post_init__"):
        assert getattr(FeatureDataProfile, name).__qualname__ == "FeatureDataProfile." + name


def test_defaults_and_positional_order():
    p = FeatureDataProfile("age")
    assert p.type is FeatureType.Continuous
    assert p.distinct_values == 0 and p.missing_values == 0
    assert math.isnan(p.minimum) and math.isnan(p.maximum)
    assert p.missing_values_percentage == 0.0
    assert p.condition is None
    q = FeatureDataProfile("age", FeatureType.Date, 3, 1.0, 2.0, 4, 0.5, "a > 1")
    assert (q.type, q.distinct_values, q.minimum, q.maximum, q.missing_values, q.missing_values_percentage, q.condition) == (
        FeatureType.Date, 3, 1.0, 2.0, 4, 0.5, "a > 1")
    text = repr(q)
    assert text.startswith("FeatureDataProfile(feature='age', type=<FeatureType.Date: 4>, distinct_values=3")
    assert "condition='a > 1')" in text


@pytest.mark.parametrize("bad", ["", "   ", "\t\n"])
def test_blank_feature_name_refused(bad):
    with pytest.raises(ValueError, match="^The feature data profile must have a non-empty feature name$"):
        FeatureDataProfile(feature=bad)


def test_name_is_tested_not_normalised():
    p = FeatureDataProfile(feature=" age ")
    assert p.feature == " age "
    assert p != FeatureDataProfile(feature="age")


def test_non_string_feature_is_attribute_error():
    with pytest.raises(AttributeError):
        FeatureDataProfile(feature=5)


def test_frozen():
    p = FeatureDataProfile(feature="age")
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.minimum = 1.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        del p.feature
    assert math.isnan(p.minimum)


def test_equality_and_hash_by_feature_and_condition():
    a = FeatureDataProfile(feature="age", minimum=1.0, distinct_values=3)
    b = FeatureDataProfile(feature="age", minimum=9.0, type=FeatureType.Categorical)
    assert a == b and not (a != b) and hash(a) == hash(b)
    nan_profile = FeatureDataProfile(feature="age")
    assert nan_profile == nan_profile and nan_profile == a
    c = FeatureDataProfile(feature="age", condition="x > 1")
    assert a != c
    assert FeatureDataProfile(feature="age", condition="") != a
    assert {a, b, c} == {a, c}
    assert {("age", None): 1}[b] == 1


@pytest.mark.parametrize(
    "other, equal",
    [
        (("age", None), True),
        (("age", "x > 1"), False),
        (("age", ""), False),
        (("age",), False),
        (("age", None, None), False),
        (["age", None], False),
        ("age", False),
        (None, False),
    ],
)
def test_equality_with_other_objects(other, equal):
    p = FeatureDataProfile(feature="age")
    assert (p == other) is equal
    assert (other == p) is equal
    if equal:
        assert hash(p) == hash(other)


def test_equality_defers_to_other_side():
    class Anything:
        def __eq__(self, other):
            return other == ("age", None)

    assert FeatureDataProfile(feature="age") == Anything()


def test_data_profile_declaration_and_defaults():
    assert DataProfile.__doc__ == "A simple data class to represent a data profile"
    assert [(f.name, f.type) for f in dataclasses.fields(DataProfile)] == [
        ("name", str),
        ("type", DatasetType),
        ("hash", str),
        ("feature_profiles", List[FeatureDataProfile]),
    ]
    d = DataProfile(name="ds")
    assert d.type is DatasetType.Base and d.hash == "" and d.feature_profiles == []
    assert DataProfile.__hash__ is None
    with pytest.raises(TypeError):
        {d: 1}


def test_each_data_profile_has_its_own_list():
    a, b = DataProfile(name="a"), DataProfile(name="b")
    a.add_feature_profile(FeatureDataProfile(feature="x"))
    assert len(a.feature_profiles) == 1 and b.feature_profiles == []


def test_add_feature_profile_refuses_duplicates():
    d = DataProfile(name="ds", hash="ab")
    first = FeatureDataProfile(feature="age", minimum=1.0)
    assert d.add_feature_profile(first) is None
    with pytest.raises(ValueError, match='^A profile for "age" already exists.$'):
        d.add_feature_profile(FeatureDataProfile(feature="age", minimum=2.0))
    assert d.feature_profiles == [first] and d.feature_profiles[0] is first
    # the same feature under a condition is another entry
    segment = FeatureDataProfile(feature="age", condition="age > 3")
    d.add_feature_profile(segment)
    assert d.feature_profiles == [first, segment]
    with pytest.raises(ValueError, match='" already exists'):
        d.add_feature_profile(first)


class Caseless(str):
    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


class SameKeyAsEverything(FeatureDataProfile):
    def __eq__(self, other):
        return True

    __hash__ = FeatureDataProfile.__hash__


@pytest.mark.parametrize(
    "entry, added, duplicate",
    [
        # equal values that are different objects
        (FeatureDataProfile(feature="".join(["a", "ge"])), FeatureDataProfile(feature="age"), True),
        (FeatureDataProfile(feature="age", condition="".join(["x", " > 1"])),
         FeatureDataProfile(feature="age", condition="x > 1"), True),
        (FeatureDataProfile(feature="age", condition="x > 1"), FeatureDataProfile(feature="age"), False),
        (FeatureDataProfile(feature="age"), FeatureDataProfile(feature="Age"), False),
        # the fields' own equality decides, on either side
        (FeatureDataProfile(feature="age"), FeatureDataProfile(feature=Caseless("AGE")), True),
        (FeatureDataProfile(feature=Caseless("AGE")), FeatureDataProfile(feature="age"), True),
        # a NaN condition matches itself only as the same object
        (FeatureDataProfile(feature="age", condition=math.nan), FeatureDataProfile(feature="age", condition=math.nan),
         True),
        (FeatureDataProfile(feature="age", condition=float("nan")),
         FeatureDataProfile(feature="age", condition=float("nan")), False),
        # entries of other kinds keep their own equality
        (("age", None), FeatureDataProfile(feature="age"), True),
        (("age", "c"), FeatureDataProfile(feature="age"), False),
        (SameKeyAsEverything(feature="other"), FeatureDataProfile(feature="age"), True),
        (FeatureDataProfile(feature="other"), SameKeyAsEverything(feature="age"), True),
    ],
)
def test_add_feature_profile_uses_the_list_membership_test(entry, added, duplicate):
    d = DataProfile(name="ds")
    d.feature_profiles.extend([FeatureDataProfile(feature="first"), entry])
    assert (added in d.feature_profiles) is duplicate
    if duplicate:
        with pytest.raises(ValueError, match="already exists"):
            d.add_feature_profile(added)
        assert len(d.feature_profiles) == 2
    else:
        d.add_feature_profile(added)
        assert d.feature_profiles[-1] is added


def test_add_feature_profile_follows_a_replaced_equality(monkeypatch):
    d = DataProfile(name="ds")
    d.add_feature_profile(FeatureDataProfile(feature="a"))
    monkeypatch.setattr(FeatureDataProfile, "__eq__", lambda self, other: True)
    with pytest.raises(ValueError, match='"b" already exists'):
        d.add_feature_profile(FeatureDataProfile(feature="b"))
    monkeypatch.undo()
    d.add_feature_profile(FeatureDataProfile(feature="b"))
    assert [p.feature for p in d.feature_profiles] == ["a", "b"]


def test_add_feature_profile_asks_a_list_subclass():
    class Everything(list):
        def __contains__(self, item):
            return True

    d = DataProfile(name="ds", feature_profiles=Everything())
    with pytest.raises(ValueError, match="already exists"):
        d.add_feature_profile(FeatureDataProfile(feature="a"))
    assert len(d.feature_profiles) == 0


def test_add_feature_profile_survives_an_entry_that_empties_the_list():
    d = DataProfile(name="ds")

    class Clearing:
        def __eq__(self, other):
            d.feature_profiles.clear()
            return False

    d.feature_profiles.extend([Clearing(), FeatureDataProfile(feature="a"), FeatureDataProfile(feature="b")])
    d.add_feature_profile(FeatureDataProfile(feature="a"))
    assert [p.feature for p in d.feature_profiles] == ["a"]


def test_data_profile_equality():
    a1, b1 = FeatureDataProfile(feature="a", minimum=1.0), FeatureDataProfile(feature="b")
    a2, b2 = FeatureDataProfile(feature="a", minimum=5.0), FeatureDataProfile(feature="b", maximum=3.0)
    x = DataProfile(name="n", hash="h", feature_profiles=[a1, b1])
    assert x == DataProfile(name="n", hash="h", feature_profiles=[a2, b2])
    assert x != DataProfile(name="n", hash="h", feature_profiles=[b2, a2])
    assert x != DataProfile(name="n", hash="other", feature_profiles=[a1, b1])
    assert x != DataProfile(name="n", type=DatasetType.Comparison, hash="h", feature_profiles=[a1, b1])
    assert x != ("n", DatasetType.Base, "h", [a1, b1])


def test_profiles_pickle_and_copy():
    import copy
    import pickle

    d = DataProfile(name="ds", hash="ff")
    d.add_feature_profile(FeatureDataProfile(feature="age", minimum=1.5, condition="a > 1"))
    for clone in (pickle.loads(pickle.dumps(d)), copy.deepcopy(d)):
        assert clone == d and clone is not d
        p = clone.feature_profiles[0]
        assert (p.feature, p.minimum, p.condition) == ("age", 1.5, "a > 1")
    assert dataclasses.replace(d.feature_profiles[0], minimum=3.0).minimum == 3.0
    with pytest.raises(ValueError, match="non-empty feature name"):
        dataclasses.replace(d.feature_profiles[0], feature=" ")


@pytest.mark.parametrize("name", ["\ud800", "feature \udfff"])
def test_duplicate_profile_named_by_text_without_utf8_form(name):
    d = DataProfile(name="ds")
    d.add_feature_profile(FeatureDataProfile(feature=name))
    with pytest.raises(ValueError, match="already exists"):
        d.add_feature_profile(FeatureDataProfile(feature=name))
