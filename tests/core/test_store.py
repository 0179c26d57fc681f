import pickle

import pytest

from zorq_quorvel.core import store as store_module
from zorq_quorvel.core.store import NO_PICKLE_ITEMS, Store


class Named:
    def __init__(self, name):
        self.name = name


def test_missing_key_and_defaults():
    store = Store()
    with pytest.raises(AttributeError) as raised:
        store.kpis
    assert raised.value.args == ("kpis",)
    assert isinstance(raised.value.__context__, KeyError)
    assert store.get("kpis", 5) == 5
    collected = []
    store.set_default("kpis", collected)
    assert store.kpis is collected
    store.set_default("kpis", [])
    assert store.kpis is collected
    with pytest.raises(TypeError):
        store.get("kpis")


def test_fields_are_exactly_three_and_never_entries():
    store = Store()
    assert set(vars(store)) == {"_db", "_parent_store", "_pipeline_name"}
    store.value = 1
    assert store._db == {"value": 1}
    assert type(store).__bases__ == (object,) and type(type(store)) is type


def test_parent_fallback_shadowing_and_delete():
    parent = Store()
    parent.dataset = "base"
    child = Store(parent_store=parent)
    assert child.dataset == "base"
    child.set_default("dataset", "other")
    assert child._db == {}
    with pytest.raises(AttributeError) as raised:
        del child.dataset
    assert raised.value.args == ("dataset",)
    assert parent.dataset == "base"
    child.dataset = "own"
    assert child.dataset == "own" and parent.dataset == "base"
    del child.dataset
    assert child.dataset == "base"


def test_pipeline_link_is_lower_cased_and_exact():
    parent = Store()
    parent.set_pipeline(Named("Parent0001"))
    child = Store(parent)
    child.set_pipeline(Named("DataPipeline0042"))
    assert child.datapipeline0042 is child
    assert child.parent0001 is parent
    with pytest.raises(AttributeError):
        child.DataPipeline0042
    assert Store().get("datapipeline0042", None) is None


@pytest.mark.parametrize("name", ["get", "set_default", "_db"])
def test_entries_never_hide_operations_or_fields(name):
    store = Store()
    setattr(store, name, "value")
    assert store._db[name] == "value"
    assert getattr(store, name) != "value"
    store.set_default(name, "other")
    assert store._db[name] == "value"


def test_writing_the_link_is_not_an_entry():
    store = Store()
    store._pipeline_name = "linked"
    assert store._db == {} and store.linked is store


def test_pickling_leaves_out_datasets_and_models():
    assert NO_PICKLE_ITEMS == {"repaired_datasets", "model", "dataset"}
    parent = Store()
    parent.dataset, parent.kpis = "parent dataset", [1]
    store = Store(parent_store=parent)
    store.set_pipeline(Named("DataPipeline0042"))
    for key in ("dataset", "model", "repaired_datasets"):
        setattr(store, key, key)
    store.kpis = {"a": 1}
    state = store.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    restored = pickle.loads(pickle.dumps(store))
    assert restored._db == {"kpis": {"a": 1}}
    assert restored.datapipeline0042 is restored
    assert restored._parent_store._db == {"kpis": [1]}
    with pytest.raises(AttributeError):
        restored.dataset
    assert store_module.Store is Store
