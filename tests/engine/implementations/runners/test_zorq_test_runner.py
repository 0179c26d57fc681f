"""The context-aware test runner: in-process road, rebuilt datasets, finishing and the core-library road."""
import importlib.util

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine
from sqlalchemy.orm import scoped_session, sessionmaker

from zorq_quorvel.engine.db.models.base import Base
from zorq_quorvel.engine.db.serializer import json_serializer
from zorq_quorvel.engine.entities.test_config.entity_test import EntityTest
from zorq_quorvel.engine.implementations.db import SQLiteStorageTestLogs
from zorq_quorvel.engine.implementations.runners import ZorqV1ContextAwareRunner
from zorq_quorvel.engine.interfaces.runners import AbstractRunner, ContextAwareAbstractRunner

Runner = ZorqV1ContextAwareRunner


class RecordingTelemetry:
    def __init__(self):
        self.events = []

    def event(self, event_type, label):
        self.events.append((event_type, label))


class FakeRecommender:
    def __init__(self):
        self.seen = []

    def recommend(self, test_config):
        self.seen.append(test_config)
        return "rca-plan"


@pytest.fixture
def storage(tmp_path):
    engine = create_engine(f"sqlite:///{tmp_path / 'logs.db'}", json_serializer=json_serializer)
    Base.metadata.create_all(engine)
    registry = scoped_session(sessionmaker(bind=engine))
    yield SQLiteStorageTestLogs(registry())
    registry.remove()
    engine.dispose()


def config(name, category, parameters, alias=None, metadata=None):
    entry = {"name": name, "category": category, "parameters": parameters, "number_of_datasets_required": 1,
             "number_of_models_required": 0, "description": "d", "feature_type": ["numerical"],
             "version": "1.0.0", "active": True, "metadata": metadata or {}}
    if alias:
        entry["alias"] = alias
    return EntityTest.model_validate(entry)


def test_interfaces():
    assert issubclass(Runner, ContextAwareAbstractRunner) and not issubclass(Runner, AbstractRunner)


def test_in_process_run_is_logged_reported_and_given_a_plan(states, storage):
    frame = pd.DataFrame({"x": [0.0] * 20 + [50.0]})
    state = states.frame(frame)
    telemetry, recommender = RecordingTelemetry(), FakeRecommender()
    runner = Runner(states.result(state), rca_recommender=recommender, telemetry=telemetry)
    given = config("z_score", "univariate", {"dataset": state.object_id, "threshold": 2.5})
    result = runner.run(given, line_no=3, logs_storage=storage)
    assert result.test_ran and result.test_name == "z_score" and result.result[1].loc[0, "value"] == [50.0]
    assert result.test_params == {"threshold": 2.5} and result.test.parameters is result.test_params
    assert given.parameters == {"dataset": state.object_id, "threshold": 2.5}
    assert result.test_started.tzinfo is not None and result.test_finished >= result.test_started
    assert result.run_id.version == 4 and result.rca_config == "rca-plan" and recommender.seen == [result]
    assert telemetry.events == [("test", "z_score")]
    (row,) = storage.get(test_name="z_score")
    assert row.test_params == {"threshold": 2.5} and row.result["issue_summary"][0]["issues_found"] == 1


def test_data_pattern_run_without_extras(states):
    state = states.frame(pd.DataFrame({"a": [1, -1]}))
    result = Runner(states.result(state)).run(
        config("rule", "data_patterns", {"dataset": state.object_id, "rule_logic": "a > 0"}, alias="pandas_logic_test"))
    assert result.result[2].loc[0, "issues_found"] == 1 and result.rca_config is None


def test_a_rule_that_would_compute_for_hours_is_refused_before_it_runs(states, storage):
    # the daemon's workers run tests through this runner: 9 ** 9 ** 9 kept one
    # at 100% CPU for hours
    state = states.frame(pd.DataFrame({"age": [1, 2]}))
    with pytest.raises(ValueError, match="powers are not allowed"):
        Runner(states.result(state)).run(
            config("rule", "data_patterns", {"dataset": state.object_id, "rule_logic": "age < 9 ** 9 ** 9"},
                   alias="pandas_logic_test"), logs_storage=storage)


@pytest.mark.parametrize(
    "entry, error, message",
    [(("z_score", "univariate", {"threshold": 2.0}), KeyError, "dataset"),
     (("os.system", "univariate", {"dataset": 1}), NotImplementedError, "Test: os.system is not implemented"),
     (("rule", "data_patterns", {"dataset": 1, "rule_logic": "a > 0"}), NotImplementedError, "Test: rule is not implemented")],
)
def test_in_process_refusals_log_nothing(states, storage, entry, error, message):
    telemetry = RecordingTelemetry()
    with pytest.raises(error, match=message):
        Runner(states.result(), telemetry=telemetry).run(config(*entry), logs_storage=storage)
    assert storage.get() == [] and telemetry.events == []


def test_column_filter():
    frame_state = type("S", (), {"dataframe": pd.DataFrame({"a": [1], "b": [2], "c": [3]})})()
    metadata = {"dataset": {"features": ["b", "a", "z"]}}
    filtered = Runner._get_filtered_dataframe_or_series(metadata, frame_state, "dataset")
    assert list(filtered.columns) == ["a", "b"]
    assert list(Runner._get_filtered_dataframe_or_series(None, frame_state, "dataset").columns) == ["a", "b", "c"]
    assert list(Runner._get_filtered_dataframe_or_series({"dataset": {"features": "a"}}, frame_state, "dataset").columns) == ["a", "b", "c"]


def construct(scan, parameters, metadata=None, features="dataset", label="dataset_label"):
    return Runner._construct_v1_dataset(code_scan_results=scan, dataset_features_name=features,
                                        dataset_label_name=label, parameters=parameters, parameters_metadata=metadata)


def test_rebuilt_datasets(states):
    features = states.frame(pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0.5, 0.1, 0.2, 0.3], "y": [0, 1, 0, 1]}))
    target = states.frame(pd.DataFrame({"y": [0, 1, 0, 1]}))
    scan = states.result(features, target)
    assert construct(scan, {"dataset": 0}) is None and construct(scan, {"dataset": 12345}) is None
    with_label = construct(scan, {"dataset": features.object_id, "label": "y"})
    assert with_label is not None
    with pytest.raises(Exception) as caught:
        construct(scan, {"dataset": features.object_id, "label": 3})
    general, cause = caught.value.args[0]
    assert str(general) == "Failed to parse dataset to zorq 1.x format" and isinstance(cause, TypeError)
    assert "Dataset label (name) has unknown type '<class 'int'>'" in str(cause)
    # the comparison target is filtered by its own metadata entry
    metadata = {"comparison_dataset": {"features": ["a", "b"]}, "comparison_dataset_label": {"features": ["y"]},
                "dataset_label": {"features": []}}
    comparison = construct(scan, {"comparison_dataset": features.object_id, "comparison_dataset_label": target.object_id},
                           metadata, "comparison_dataset", "comparison_dataset_label")
    assert comparison is not None


@pytest.fixture
def core_store(tmp_path):
    """The core store pointed at a fresh SQLite file."""
    from zorq_quorvel.core.db.models import session as session_module

    def point_at(url):
        if session_module._Session is not None:
            session_module._Session.remove()
        if session_module._engine is not None:
            session_module._engine.dispose()
        session_module._dsn, session_module._engine, session_module._Session = url, None, None
        setattr(session_module, "__migrated", False)

    saved = session_module._dsn
    point_at(f"sqlite:///{tmp_path / 'core.db'}")
    yield
    point_at(saved)


def test_scan_road_runs_a_snapshot_scan(states, storage, core_store):
    from zorq_quorvel.core import projects

    frame = pd.DataFrame({"a": [1, 1, 2, 3], "b": [1, 1, 5, 6]})
    state = states.frame(frame)
    runner = Runner(states.result(state), telemetry=RecordingTelemetry())
    given = config("scan_duplicate_rows", "general", {"dataset": state.object_id})
    result = runner.run(given, logs_storage=storage)
    assert result.test_ran and len(result.result) == 3 and result.result[2]["issues_found"].sum() >= 1
    assert "dataset" not in result.test.parameters and "dataset" in given.parameters
    assert result.test.get_test_details()["dataset_object_id"] is None
    assert storage.get(test_name="scan_duplicate_rows")[0].test_params == {}
    assert projects.open("scan_duplicate_rows").id is not None


@pytest.mark.parametrize("name", ["to_csv", "get_validator", "__class__"])
def test_scan_road_calls_only_scan_operations(states, core_store, name):
    state = states.frame(pd.DataFrame({"a": [1, 2]}))
    with pytest.raises(ValueError, match='Unable to find appropriate test for "evil"'):
        Runner(states.result(state)).run(config(name, "general", {"dataset": state.object_id}, alias="evil"))


def test_model_only_scan_builds_data_from_the_model(states, core_store):
    from sklearn.linear_model import LogisticRegression

    x_train = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) % 3})
    y_train = pd.DataFrame({"y": (np.arange(40) % 2)})
    train, labels = states.frame(x_train), states.frame(y_train)
    valid, valid_labels = states.frame(x_train.copy()), states.frame(y_train.copy())
    model = LogisticRegression().fit(x_train, y_train["y"])
    model_state = states.model(model, train, labels, [valid], [valid_labels])
    scan = states.result(train, labels, valid, valid_labels, model_state)
    result = Runner(scan).run(config("scan_accuracy_metrics", "model", {"model": model_state.object_id}))
    assert result.test_ran and len(result.result) == 3
    empty = states.model(model, train, labels)
    with pytest.raises(Exception) as caught:
        Runner(states.result(empty)).run(config("scan_drift_metrics", "model", {"model": empty.object_id}))
    assert str(caught.value.args[0][0]) == "Failed to parse model to zorq 1.x format"


def test_raw_data_errors_are_wrapped_as_dataset_issues(states):
    mixed = states.frame(pd.DataFrame({"a": pd.Series([1, "x", 2.5], dtype=object), "y": [0, 1, 0]}))
    with pytest.raises(Exception) as caught:
        construct(states.result(mixed), {"dataset": mixed.object_id, "label": "y"})
    general, cause = caught.value.args[0]
    assert str(general) == "Dataset issue with the raw dataset" and isinstance(cause, ValueError)


def test_expectation_road(states, storage, core_store):
    pytest.importorskip("great_expectations")
    state = states.frame(pd.DataFrame({"a": [1, None]}))
    telemetry, recommender = RecordingTelemetry(), FakeRecommender()
    runner = Runner(states.result(state), rca_recommender=recommender, telemetry=telemetry)
    missing = runner.run(config("x", "great_expectations", {"dataset": state.object_id}, alias="to_csv"),
                         logs_storage=storage)
    assert not missing.test_ran and missing.result is None and telemetry.events and recommender.seen
    ran = runner.run(config("x", "great_expectations", {"dataset": state.object_id, "column": "a"},
                            alias="expect_column_values_to_not_be_null"))
    assert ran.test_ran and len(ran.result) == 3
