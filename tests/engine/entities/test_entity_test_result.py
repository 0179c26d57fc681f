import dataclasses
import datetime
import json
import math
import uuid

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.entities import results
from zorq_quorvel.engine.entities.rca_config import RCAConfig
from zorq_quorvel.engine.entities.results import EntityTestResult, RCAResults
from zorq_quorvel.engine.entities.test_config import EntityTest

STARTED = datetime.datetime(2024, 1, 2, 3, 4, 5)


def accuracy():
    pass


def ks_distance():
    pass


def frames():
    segments = pd.DataFrame({"name": ["all", "x>1"], "mask": [[True], [False]], "score": [0.5, np.nan]})
    issues = pd.DataFrame({"feature": ["a", "a", None], "value": [1, 2, 3]})
    summary = pd.DataFrame({"metric": [accuracy, accuracy], "measure": [ks_distance, ks_distance], "n": [1, 2]})
    return segments, issues, summary


def record(**changes):
    fields = {"run_id": uuid.UUID(int=5), "test_name": "drift", "test_params": {"k": 1}, "test_started": STARTED}
    fields.update(changes)
    return EntityTestResult(**fields)


def test_record_shape():
    assert results.__all__ == ["EntityTestResult", "RCAResults"]
    assert [f.name for f in dataclasses.fields(EntityTestResult)] == [
        "run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran", "result", "pipeline",
        "project", "rca_config", "test"]
    assert EntityTestResult.__doc__ == "A dataclass that represents a test result."
    assert hash(record()) == hash(uuid.UUID(int=5).int) and hash(record(test_name="x")) == hash(record())
    assert record() == record() and record() != record(run_id=uuid.UUID(int=6))


def test_minimal_forms():
    as_dict = record().to_dict()
    assert list(as_dict) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran",
                             "result", "pipeline", "project", "rca_config"]
    assert as_dict["run_id"] == "00000000-0000-0000-0000-000000000005"
    assert as_dict["test_started"] == "02012024030405" and as_dict["test_finished"] == ""
    assert as_dict["test_ran"] is False and as_dict["result"] is None and as_dict["rca_config"] is None
    assert json.loads(record(test_started=None).to_json())["test_started"] == ""


def test_frames_written_without_mask():
    segments, issues, summary = frames()
    entry = record(result=(segments, issues, summary), test_ran=True)
    as_dict = entry.to_dict()
    assert as_dict["result"]["segments"][0] == {"name": "all", "score": 0.5}
    assert math.isnan(as_dict["result"]["segments"][1]["score"])
    assert as_dict["result"]["issue_summary"][0]["metric"] == "accuracy"
    text = entry.to_json()
    assert text == entry.to_json()
    document = json.loads(text)
    assert document["result"]["segments"][1] == {"name": "x>1", "score": None}
    assert document["result"]["issue_summary"][0] == {"metric": "accuracy", "measure": "ks_distance", "n": 1}
    assert "mask" not in text
    missing = record(result=(None, issues, summary)).to_dict()["result"]
    assert missing["segments"] == {} and isinstance(missing["issues"], list)
    with pytest.raises(KeyError):
        record(result=(pd.DataFrame({"name": []}), issues, summary)).to_dict()


def test_special_floats_are_standard_json():
    text = record(test_params={"threshold": math.nan, "upper": math.inf}).to_json()
    assert json.loads(text)["test_params"] == {"threshold": "nan", "upper": "inf"}
    assert "NaN" not in text
    with pytest.raises(TypeError):
        record(test_params={"when": {1, 2}}).to_json()


def test_issue_summary_columns_are_named_all_or_nothing():
    summary = pd.DataFrame({"metric": [accuracy, None], "measure": [ks_distance, ks_distance]})
    entry = record(result=(None, None, summary))
    entry.format_issue_summary()
    assert list(summary["metric"]) == [accuracy, None] and list(summary["measure"]) == ["ks_distance"] * 2
    entry.format_issue_summary()
    assert list(summary["measure"]) == ["ks_distance"] * 2


def test_features_and_summary():
    segments, issues, summary = frames()
    entry = record(result=(segments, issues, summary))
    assert entry.get_results_features() == {"a"}
    assert record(result=(segments, pd.DataFrame({"x": [1]}), summary)).get_results_features() == set()
    assert entry.get_test_results_summary() == {}
    # a run without findings has no features and no summary table
    assert record().get_results_features() == set()
    test = EntityTest.model_validate({
        "name": "drift", "category": "general", "parameters": {"dataset": 3}, "number_of_datasets_required": 1,
        "number_of_models_required": 0, "description": "d", "feature_type": [], "version": "1.0.0", "active": True})
    summary_entry = record(test=test).get_test_results_summary()
    assert summary_entry["results_summary"] == "No comptible results found"
    assert summary_entry["dataset_object_id"] == "3"
    table = record(test=test, result=(segments, issues, summary)).get_test_results_summary()["results_summary"]
    assert table.startswith("|") and "accuracy" in table


def test_root_cause_plan_is_written_as_an_object():
    plan = RCAConfig.model_validate({"tests": {"nodes": {"a": ["t"]}, "config": {}},
                                     "rca": {"graph": [["a", "T"]], "default_entrypoint": "a"}})
    entry = record(rca_config=plan)
    assert entry.to_dict()["rca_config"] is plan
    assert json.loads(entry.to_json())["rca_config"]["rca"]["graph"] == [["a", "T", {
        "condition": "either", "switch_to_parent_context": False, "lineage_transition_option": "BASE",
        "maintain_base_comparison_linkage": False, "feature_filter": False}]]


def test_rca_results_record(states):
    from zorq_quorvel.engine.entities.rca_config import ZorqDataset, ZorqTestContext

    context = ZorqTestContext(dataset=ZorqDataset.from_scanned_state(states.data()))
    found = RCAResults(results={("a", context): record()})
    assert list(found.results.values()) == [record()]
    assert RCAResults.__doc__ == "The RCA Results dataclass."
