import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.core import wrapper_classes
from zorq_quorvel.engine.entities.scanner.datastate_objects import DataframeState
from zorq_quorvel.engine.implementations.test_recommenders import anomaly_detection_test_recommender as module
from zorq_quorvel.engine.implementations.test_recommenders.anomaly_detection_test_recommender import (
    AnomalyDetectionTestRecommender,
)
from zorq_quorvel.engine.interfaces.test_recommenders import BaseTestRecommender

LOGGER = "zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender"


def state_of(frame):
    return DataframeState(line_no=1, value=frame, names={"df"}, func_stack=("main",))


def mining_frame(rows=1500):
    rng = np.random.default_rng(1)
    base = rng.uniform(0, 10, rows)
    return pd.DataFrame({"Customer_ID": np.arange(rows), "a": base, "b": base * 2 + rng.normal(size=rows) * 0.01,
                         "kind": np.where(base > 5, "high", "low")})


@pytest.fixture
def recommender(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("ZORQ_LLM_ENABLED", raising=False)
    return AnomalyDetectionTestRecommender(test_pool_config=None)


def test_constants_and_base_class():
    assert module.MININUM_SAMPLE_SIZE == 1000 and module.MININUM_SUPPORT == 0.05
    assert issubclass(AnomalyDetectionTestRecommender, BaseTestRecommender)
    own = logging.getLogger("mine")
    assert AnomalyDetectionTestRecommender(None, logger=own).logger is own
    assert AnomalyDetectionTestRecommender(None).logger.name == LOGGER
    with pytest.raises(TypeError):
        BaseTestRecommender(None)


def test_states_it_does_not_take_or_frames_too_small(recommender, caplog):
    class LazyState(DataframeState):
        @property
        def is_lazy(self):
            return True

    small = pd.DataFrame({"a": np.arange(999.0), "b": np.arange(999.0)})
    mostly_ids = mining_frame()[["Customer_ID", "a"]].rename(columns={"a": "user_identity"})
    mostly_ids["value"] = 1.0
    with caplog.at_level(logging.DEBUG):
        assert recommender.recommend(object()) == []
        assert recommender.recommend(LazyState(line_no=1, value=mining_frame(), names={"df"}, func_stack=())) == []
        assert recommender.recommend(state_of(small)) == []
        assert recommender.recommend(state_of(mostly_ids)) == []
    assert not [record for record in caplog.records if record.name == LOGGER]


def test_recommendations_are_bound_to_the_captured_object(recommender, tmp_path, caplog):
    planted = tmp_path / "models_output"
    planted.mkdir()
    (planted / "random_forest_execution_time_model.pkl").write_bytes(b"never to be opened")
    frame = mining_frame()
    state = state_of(frame)
    with caplog.at_level(logging.INFO):
        tests = recommender.recommend(state, target_state=state)
    assert "Failed to load" not in caplog.text and "Loaded time model" not in caplog.text
    assert all(test.parameters["dataset"] == state.object_id for test in tests)
    assert all(test.name == "pandas_logic_test" and test.metadata["LLM Validated"] is False for test in tests)
    assert all("Customer_ID" not in test.parameters["rule_logic"] for test in tests)
    assert len(tests) <= 9


def test_errors_end_in_one_log_line_and_interruptions_pass(recommender, monkeypatch, caplog):
    monkeypatch.setattr(wrapper_classes.RuleEngine, "generate_expectations", lambda self, **kwargs: {})
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert recommender.recommend(state_of(mining_frame())) == []
    assert caplog.messages == [
        "Error Unexpected output from rules engine while finding recommendations for {'df'}. No recommendations obtained."
    ]

    def interrupted(self, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(wrapper_classes.RuleEngine, "generate_expectations", interrupted)
    with pytest.raises(KeyboardInterrupt):
        recommender.recommend(state_of(mining_frame()))
