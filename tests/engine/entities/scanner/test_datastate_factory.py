"""The data state registry: order, replacement, membership and creation."""
import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.entities.scanner import DataframeState, DataStateFactory
from zorq_quorvel.engine.entities.scanner import datastate_objects

LOGGER = "zorq_quorvel.engine.entities.scanner.datastate_factory"


@pytest.fixture
def empty_registry(monkeypatch):
    monkeypatch.setattr(DataStateFactory, "registry", {})
    return DataStateFactory.registry


def test_registered_types_in_order():
    polars = pytest.importorskip("polars")
    types = DataStateFactory.registered_types()
    assert types[:3] == [pd.DataFrame, pd.Series, np.ndarray]
    # the optional libraries' types follow in the order they registered (Spark's
    # when the process imported it first)
    at = types.index(polars.Series)
    assert types[at:at + 3] == [polars.Series, polars.DataFrame, polars.LazyFrame]
    types.append(int)
    assert int not in DataStateFactory.registered_types()


def test_empty_registry(empty_registry, caplog):
    assert DataStateFactory.registered_types() == []
    assert not DataStateFactory.in_registry(pd.DataFrame())
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert DataStateFactory.create_datastate(line_no=1, value=pd.DataFrame()) is None
    assert caplog.messages == [f"Datastate for {pd.DataFrame} does not exist in the registry"]


def test_registration_replaces_in_place(empty_registry, caplog):
    class First(DataframeState):
        pass

    class Second(DataframeState):
        pass

    assert DataStateFactory.register(pd.DataFrame)(First) is First
    DataStateFactory.register(np.ndarray)(First)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert DataStateFactory.register(pd.DataFrame)(Second) is Second
    assert caplog.messages == [f"Registered class for {pd.DataFrame} already exists. Replacing it with {Second}"]
    assert DataStateFactory.registered_types() == [pd.DataFrame, np.ndarray]
    assert type(DataStateFactory.create_datastate(line_no=1, value=pd.DataFrame())) is Second


def test_first_registered_type_wins(empty_registry):
    class Base:
        pass

    class Derived(Base):
        pass

    class ForBase(DataframeState):
        pass

    class ForDerived(DataframeState):
        pass

    DataStateFactory.register(Base)(ForBase)
    DataStateFactory.register(Derived)(ForDerived)
    assert DataStateFactory.in_registry(Derived())
    assert DataStateFactory.registry[Base] is ForBase and DataStateFactory.registry[Derived] is ForDerived


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_create_datastate_passes_keywords_through():
    frame = pd.DataFrame({"a": [1]})
    state = DataStateFactory.create_datastate(line_no=3, value=frame)
    assert type(state) is datastate_objects.DataframeState and state.value is frame and state.line_no == 3
    named = DataStateFactory.create_datastate(line_no=4, value=frame, names={"df"}, func_stack=("main",))
    assert named.names == {"df"} and named.func_stack == ("main",)
    matrix = np.asmatrix(np.array([[1, 2]]))
    assert type(DataStateFactory.create_datastate(line_no=1, value=matrix)).__name__ == "NumpyArrayState"
    with pytest.raises(KeyError):
        DataStateFactory.create_datastate(line_no=1)
