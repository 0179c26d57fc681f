import collections
import types
import weakref

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.db import events


class Bus:
    """The scan events as a store's handlers see them: the start handler hands
    back a scan record, the finishing events are kept in order."""

    def __init__(self):
        self.records = []
        self.events = []

    def started(self, snapshot, scan_ref, scan_type):
        record = types.SimpleNamespace(type=scan_type, status="started")
        self.records.append(record)
        self.events.append(("started", snapshot, scan_type))
        scan_ref["scan"] = record

    def execution_finished(self, snapshot, scan_record, scan_result, scan_function=None):
        scan_record.status = "completed"
        self.events.append(("execution_finished", scan_record, scan_result, scan_function))

    def finished(self, snapshot, scan_record, pipelines, scan_function=None):
        scan_record.status = "failed" if any(p.state.name != "COMPLETE" for p in pipelines) else "completed"
        self.events.append(("finished", scan_record, pipelines, scan_function))


@pytest.fixture
def bus(monkeypatch):
    """Fresh handler tables holding only this test's handlers."""
    monkeypatch.setattr(events, "EVENT_HANDLERS", collections.defaultdict(weakref.WeakSet))
    monkeypatch.setattr(events, "GLOBAL_HANDLERS", set())
    recorder = Bus()
    # the bus holds handlers weakly: the recorder keeps its bound handlers alive
    recorder.handlers = [(events.Events.SCAN_STARTED, recorder.started),
                         (events.Events.SCAN_EXECUTION_FINISHED, recorder.execution_finished),
                         (events.Events.SCAN_FINISHED, recorder.finished)]
    for event, handler in recorder.handlers:
        events.register_handler(event, handler)
    return recorder


def labelled_frame(rows=2000, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows),
                          "colour": rng.choice(["red", "green", "blue"], size=rows)})
    frame["y"] = (frame["a"] + 0.3 * rng.normal(size=rows) > 0).astype(int)
    return frame


def simple_dataset(frame, predictions=None, categorical=("colour",)):
    features = [c for c in frame.columns if c != "y"]
    builder = (SimpleDatasetBuilder().add_feature_names(features)
               .add_continuous_features([c for c in features if c not in categorical])
               .add_categorical_features([c for c in categorical if c in features]).add_feature_data(frame[features])
               .add_target_data(frame["y"]).add_target_name("y"))
    if predictions is not None:
        builder.add_prediction_data(pd.Series(np.asarray(predictions))).add_prediction_name("prediction")
    return builder.add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build()


def bias_dataset(frame, protected, predictions=None):
    features = [c for c in frame.columns if c != "y"]
    builder = (BiasDatasetBuilder().add_feature_names(features).add_continuous_features(features)
               .add_feature_data(frame[features]).add_target_data(frame["y"]).add_target_name("y")
               .add_protected_name("sex").add_protected_data(protected))
    if predictions is not None:
        builder.add_prediction_data(pd.Series(np.asarray(predictions))).add_prediction_name("prediction")
    return builder.add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build()


def snapshot(dataset, model=None, comparison=None, bias_params=None):
    """The fields a scan reads of a snapshot."""
    return types.SimpleNamespace(dataset=dataset, comparison_dataset=comparison, model=model,
                                 bias_params=bias_params, name="snapshot", id="s1")


def men_and_women(rows=3000, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows)})
    frame["y"] = (frame["a"] > 0).astype(int)
    return frame, pd.Series(rng.choice(["f", "m"], size=rows))


BIAS_PARAMS = BiasParams("sex", "m", "f", 1, 0)
