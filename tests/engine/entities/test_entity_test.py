import copy
import sys
import types

import pydantic
import pytest
import semver

from zorq_quorvel.engine.entities import test_config
from zorq_quorvel.engine.entities.test_config import Category, EntityTest, FeatureType
from zorq_quorvel.engine.entities.test_config.entity_test import TestCondition as Condition

from .stand_ins import FakeDataState, FakeModelState, FakeScanResult

MAPPING_MODULE = "zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings"


def entry(**changes):
    base = {
        "name": "drift", "category": "general", "parameters": {"dataset": None, "threshold": 0.5},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "description": "Finds drift",
        "feature_type": ["numerical", "categorical"], "version": "2.0.0", "active": True,
    }
    base.update(changes)
    return {k: v for k, v in base.items() if v is not ...}


def test_package_and_enumerations():
    assert test_config.__all__ == ["Category", "EntityTest", "FeatureType"]
    assert [m.value for m in Category][:3] == ["general", "great_expectations", "data_patterns"]
    assert len(Category) == 9 and Category.MODEL == "model"
    assert [m.value for m in FeatureType] == ["categorical", "numerical", "datetime"]


@pytest.mark.parametrize(
    "changes, alias",
    [({}, "drift"), ({"alias": ""}, ""), ({"alias": "z_score"}, "z_score"), ({"unknown": 1}, "drift")],
)
def test_alias_defaults_to_name(changes, alias):
    assert EntityTest.model_validate(entry(**changes)).alias == alias


@pytest.mark.parametrize(
    "changes",
    [{"alias": None}, {"name": ...}, {"category": "nonsense"}, {"version": "2.0"}, {"feature_type": ["colour"]},
     {"condition": {"number_of_datasets_required": 1}}, {"version": 2}],
)
def test_invalid_entries_are_rejected(changes):
    with pytest.raises(pydantic.ValidationError):
        EntityTest.model_validate(entry(**changes))


def test_defaults_and_written_forms():
    record = EntityTest.model_validate(entry())
    assert record.metadata == {} and record.requires_dataset_features is False and record.condition is None
    assert isinstance(record.version, semver.Version)
    text = record.to_json()
    assert text.startswith('{"name":"drift","alias":"drift","category":"general"')
    assert text.endswith('"version":"2.0.0","active":true,"metadata":{},"requires_dataset_features":false,'
                         '"condition":null}')
    as_dict = record.to_dict()
    assert "version" not in as_dict and list(as_dict)[:3] == ["name", "alias", "category"]
    assert as_dict["category"] is Category.GENERAL
    with_condition = EntityTest.model_validate(entry(condition={
        "number_of_datasets_required": 1, "number_of_models_required": 0, "minimum_number_of_dataset_features": 2}))
    assert with_condition.condition == Condition(number_of_datasets_required=1, number_of_models_required=0,
                                                     minimum_number_of_dataset_features=2)
    assert with_condition.condition.requires_parents is False
    assert EntityTest.model_validate_json(text) == record


def test_equality_and_hash_agree():
    record = EntityTest.model_validate(entry())
    renamed = EntityTest.model_validate(entry(name="other", description="else", alias="drift"))
    assert record == renamed and hash(record) == hash(renamed)
    assert record != EntityTest.model_validate(entry(parameters={"dataset": 1}))
    # alias and version are two values: a1 with 2.0.0 is not a with 12.0.0
    assert EntityTest.model_validate(entry(alias="a1")) != EntityTest.model_validate(entry(alias="a", version="12.0.0"))
    assert record != record.to_dict()
    assert len({record, renamed}) == 1


def test_binding_parameters_and_details():
    state = FakeDataState(names=("train",), line_no=7)
    other = FakeDataState(names=("valid",), line_no=9)
    record = EntityTest.model_validate(entry())
    record.update_parameters(state, "dataset")
    record.update_parameters(other, "comparison_dataset")
    record.update_parameters(other, "dataset")
    assert record.parameters["dataset"] == other.object_id
    assert record.metadata["parameters"]["dataset"] == {"names": ["valid"], "line_no": 9,
                                                          "state_id": str(other.state_id)}
    assert set(record.metadata["parameters"]) == {"dataset", "comparison_dataset"}
    details = record.get_test_details()
    assert list(details) == ["test_name", "description", "dataset_object_id", "comparison_dataset_object_id",
                             "model_object_id"]
    assert details["dataset_object_id"] == str(other.object_id) and details["model_object_id"] is None
    zero = EntityTest.model_validate(entry(parameters={"dataset": 0}))
    assert zero.get_test_details()["dataset_object_id"] == "0"


def test_create_entity_copies():
    state = FakeDataState(names=("X",))
    source = EntityTest.model_validate(entry(metadata={"old": 1}))
    bound = source.create_entity(state, ["a", "b"])
    assert bound.parameters == {"dataset": state.object_id, "threshold": 0.5, "features": ["a", "b"]}
    assert bound.metadata == {"parameters": {"dataset": {"names": ["X"], "line_no": 1, "state_id": str(state.state_id)}}}
    assert source.parameters["dataset"] is None and source.metadata == {"old": 1}
    unbound = EntityTest.model_validate(entry(parameters={"x": [1]}, metadata={"old": 1}))
    copied = unbound.create_entity(state, ["a"])
    assert copied == unbound and copied is not unbound and copied.metadata == {"old": 1}
    copied.parameters["x"].append(2)
    assert unbound.parameters["x"] == [1]


def test_train_validation_membership_and_rank():
    train, labels, valid = FakeDataState(), FakeDataState(), FakeDataState()
    model = FakeModelState(train, labels, [valid], [])
    scan = FakeScanResult([train, labels, valid], [model])
    bound = EntityTest.model_validate(entry(parameters={"dataset": valid.object_id}))
    assert bound.has_train_validation_dataset(scan) is True
    assert bound.get_test_rank(scan) == 3
    # the cached rank stays after rebinding or with another scan result
    bound.update_parameters(FakeDataState(), "dataset")
    assert bound.get_test_rank(FakeScanResult()) == 3
    # a missing training state is no candidate: a None parameter matches nothing
    lacking = FakeScanResult(models=[FakeModelState(None, None, [valid])])
    assert EntityTest.model_validate(entry()).has_train_validation_dataset(lacking) is False
    empty_training = FakeScanResult(models=[FakeModelState(FakeDataState(length=0), None)])
    assert EntityTest.model_validate(entry(parameters={"dataset": 0})).has_train_validation_dataset(empty_training) \
        is False
    none_required = EntityTest.model_validate(entry(number_of_datasets_required=0))
    assert none_required.has_train_validation_dataset(scan) is False and none_required.get_test_rank(scan) == 4
    assert scan.model_calls == 1


@pytest.mark.parametrize(
    "category, models_required, rank",
    [("model", 0, 1), ("general", 1, 2), ("great_expectations", 2, 4), ("general", 0, 4), ("univariate", 0, 4)],
)
def test_rank_table(category, models_required, rank):
    record = EntityTest.model_validate(entry(category=category, number_of_models_required=models_required))
    assert record.get_test_rank(FakeScanResult()) == rank


def test_test_implementation_by_alias(monkeypatch):
    if MAPPING_MODULE not in sys.modules:
        try:
            __import__(MAPPING_MODULE)
        except ImportError:
            stand_in = types.ModuleType(MAPPING_MODULE)
            stand_in.ZORQ_TEST_MAPPING = {"z_score": object(), "pandas_logic_test": object()}
            monkeypatch.setitem(sys.modules, MAPPING_MODULE, stand_in)
    mapping = sys.modules[MAPPING_MODULE].ZORQ_TEST_MAPPING
    assert EntityTest.model_validate(entry(alias="z_score")).test is mapping["z_score"]
    with pytest.raises(KeyError, match="drift"):
        EntityTest.model_validate(entry()).test


def test_deep_copy_carries_caches():
    record = EntityTest.model_validate(entry(category="model"))
    record.get_test_rank(FakeScanResult())
    assert copy.deepcopy(record)._rank == 1
