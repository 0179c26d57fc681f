import pydantic
import pytest

from zorq_quorvel.engine.entities.rca_config import ZorqDataset, ZorqModel, ZorqTestContext
from zorq_quorvel.engine.entities.rca_config.rca_config import get_datastate
from zorq_quorvel.engine.entities.test_config import EntityTest

from .stand_ins import FakeScanResult


def test_dataset_records(states):
    state = states.data(names=("X",), features=("a", "b", "c"))
    record = ZorqDataset.from_scanned_state(state)
    assert (record.name, record.base, record.columns, record.uri, record.config) == ("X", False, ["a", "b", "c"], None, {})
    assert record.object_id == state.object_id and record.state is state
    assert ZorqDataset.from_scanned_state(state, column_filter=["b", "a", "zz"]).columns == ["a", "b"]
    assert ZorqDataset.from_scanned_state(state, column_filter=[]).columns == []
    assert ZorqDataset.from_scanned_state(state, is_base=True).base is True
    assert ZorqDataset.from_scanned_state(states.data(names=())).name == ""
    assert "state" not in repr(record)
    with pytest.raises(TypeError):
        ZorqDataset.from_scanned_state(state, True)


def test_hashes(states):
    state = states.data()
    first = ZorqDataset.from_scanned_state(state)
    second = ZorqDataset.from_scanned_state(state, column_filter=["a"])
    assert hash(first) == hash(second) == hash(state.object_id) and first != second and len({first, second}) == 2
    assert hash(ZorqDataset.from_scanned_state(state, is_base=True)) == hash(state.object_id) + 1
    model_state = states.model(names=())
    model = ZorqModel.from_scanned_state(model_state)
    assert (model.name, model.trained, hash(model)) == ("AnonymousModel", False, model_state.object_id)
    context = ZorqTestContext(dataset=first, model=model)
    before = hash(context)
    assert before == hash(first) + hash(None) * 3 + hash(model)
    context.entrypoint = "a"
    context.base_features.append("x")
    context.parent_contexts.add(ZorqTestContext(dataset=second))
    assert hash(context) == before
    with pytest.raises(TypeError):
        hash(ZorqModel(name="m", state=model_state, trained=False))


def test_model_contexts(states):
    train, labels = states.data(names=("Xt",)), states.data(names=("yt",))
    valid_one, valid_two, valid_labels = states.data(names=("Xv",)), states.data(), states.data(names=("yv",))
    contexts = ZorqModel.get_test_contexts(states.model(train, labels, [valid_one, valid_two], [valid_labels]))
    assert len(contexts) == 1
    assert contexts[0].comparison_dataset.name == "Xv" and contexts[0].comparison_dataset_labels.name == "yv"
    assert contexts[0].dataset.name == "Xt" and contexts[0].model.name == "clf"
    training_only = ZorqModel.get_test_contexts(states.model(train, labels))
    assert len(training_only) == 1 and training_only[0].comparison_dataset is None
    assert ZorqModel.get_test_contexts(states.model(train, None, [valid_one], [valid_labels])) == []
    assert ZorqModel.get_test_contexts(states.model(states.data(length=0), labels)) == []


def entity(parameters, requires_features=False):
    return EntityTest.model_validate({
        "name": "t", "category": "general", "parameters": parameters, "number_of_datasets_required": 1,
        "number_of_models_required": 0, "description": "d", "feature_type": [], "version": "1.0.0", "active": True,
        "requires_dataset_features": requires_features})


def test_context_from_test(states):
    data, other = states.data(names=("df",), features=("a", "b")), states.data(names=("cmp",), features=("a", "b"))
    model_state = states.model(names=("m",))
    scan = FakeScanResult([data, other], [model_state])
    context = ZorqTestContext.from_test(entity({"dataset": data.object_id, "model": model_state.object_id}), scan)
    assert context.dataset.name == "df" and context.model.name == "m"
    assert context.dataset_labels is None and context.comparison_dataset is None and context.base_features == []
    chosen = ZorqTestContext.from_test(
        entity({"dataset": data.object_id, "comparison_dataset": other.object_id, "features": ["b", "a"]}, True), scan)
    assert chosen.base_features == ["b", "a"]
    chosen.base_features.append("c")
    assert chosen.dataset.columns == chosen.comparison_dataset.columns == ["b", "a", "c"]
    all_features = ZorqTestContext.from_test(entity({"dataset": data.object_id}, True), scan)
    assert all_features.base_features == ["a", "b"]
    # identities are lookup keys only: an unknown one finds nothing
    with pytest.raises(pydantic.ValidationError):
        ZorqTestContext.from_test(entity({"dataset": 12345}), scan)
    with pytest.raises(pydantic.ValidationError):
        ZorqTestContext.from_test(entity({}), scan)
    assert get_datastate(None, None) is None


def test_context_text(states):
    data, labels = states.data(names=("X",)), states.data(names=("y",), features=("t",))
    plain = ZorqTestContext(dataset=ZorqDataset.from_scanned_state(data))
    assert str(plain) == "Base Dataset = X, Base Label Dataset = NoneComparison Dataset = None, " \
                         "Comparison Label Dataset = NoneModel = None"
    labelled = ZorqTestContext(dataset=ZorqDataset.from_scanned_state(data),
                               dataset_labels=ZorqDataset.from_scanned_state(labels))
    assert str(labelled).startswith(
        f"Base Dataset = X, Base Label Dataset = name='y' object_id={labels.object_id} uri=None base=False "
        "config={} columns=['t']Comparison Dataset = ")
