import enum

import pytest

from zorq_quorvel.core.datasets.abstract_dataset import DatasetSegment
from zorq_quorvel.core.datasets.backend import DataBackend


@pytest.mark.parametrize(
    "enum_cls, members",
    [
        (DataBackend, [("PANDAS", 0), ("SPARK", 1)]),
        (DatasetSegment, [("ALL", 0), ("TRAINING", 1), ("VALIDATION", 2), ("TESTING", 3)]),
    ],
)
def test_members_in_order_with_values(enum_cls, members):
    assert [(m.name, m.value) for m in enum_cls] == members
    for name, value in members:
        assert enum_cls(value) is enum_cls[name]


@pytest.mark.parametrize("enum_cls", [DataBackend, DatasetSegment])
def test_plain_enum_never_equals_its_integer(enum_cls):
    assert issubclass(enum_cls, enum.Enum)
    assert not issubclass(enum_cls, int)
    for member in enum_cls:
        assert member != member.value
        assert member == enum_cls(member.value)
    assert len({m for m in enum_cls}) == len(list(enum_cls))


def test_lookup_by_value():
    assert DatasetSegment(2) is DatasetSegment.VALIDATION
    assert DataBackend(1) is DataBackend.SPARK
    with pytest.raises(ValueError):
        DataBackend(2)


def test_enum_identity():
    assert DataBackend.__module__ == "zorq_quorvel.core.datasets.backend"
    assert DatasetSegment.__module__ == "zorq_quorvel.core.datasets.abstract_dataset"
    assert DataBackend.__qualname__ == "DataBackend"
    assert DataBackend.PANDAS is not DatasetSegment.ALL
    assert DataBackend.PANDAS != DatasetSegment.ALL


def test_members_pickle_by_reference():
    import pickle

    for member in list(DataBackend) + list(DatasetSegment):
        assert pickle.loads(pickle.dumps(member)) is member
