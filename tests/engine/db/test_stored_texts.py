"""Texts the engine store keeps (test logs, cached telemetry events) are
stored with their passwords hidden."""
import datetime
import uuid

from zorq_quorvel.engine.db.models.model_test import ModelTestLogs
from zorq_quorvel.engine.db.models.telemetry_event import TelemetryEvent
from zorq_quorvel.engine.telemetry.metrics import Event
from zorq_quorvel.engine.telemetry.telemetry import Telemetry

LEAKY = "lost postgresql://app:topsecret1@db/x"
MASKED = "lost postgresql://app:***@db/x"


def read_all(engine_db, table):
    session = engine_db.get_session()
    rows = session.query(table).all()
    session.close()
    return rows


def test_a_test_log_keeps_no_password_in_its_texts_or_its_json(engine_db):
    session = engine_db.get_session()
    now = datetime.datetime(2024, 1, 2, 3, 4, 5)
    session.add(ModelTestLogs(test_name="z_score", test_started=now, test_finished=now, project=LEAKY,
                              test_params={"dsn": LEAKY, "columns": ("a", "b")},
                              result={"issues": [{"error": LEAKY, "row": 3}], "note": (1, LEAKY)}))
    session.commit()
    session.close()
    (row,) = read_all(engine_db, ModelTestLogs)
    assert row.project == MASKED and row.test_params == {"dsn": MASKED, "columns": ["a", "b"]}
    assert row.result == {"issues": [{"error": MASKED, "row": 3}], "note": [1, MASKED]}
    # a value with nothing to hide is kept as given, not copied
    params = {"columns": ("a", "b"), "threshold": 0.5}
    assert ModelTestLogs(test_name="z_score", test_params=params).test_params is params


def test_a_cached_telemetry_event_keeps_no_password(engine_db):
    telemetry = Telemetry(zorq_token="user-token-77", session_id=uuid.UUID(int=2), user_id=uuid.UUID(int=1))
    event = Event(event_type="error", label=LEAKY, user_id=uuid.UUID(int=1), session_id=uuid.UUID(int=2),
                  timestamp=datetime.datetime.now(datetime.timezone.utc), zorq_token="user-token-77")
    telemetry.save_or_cache_telemetry(event)
    (row,) = read_all(engine_db, TelemetryEvent)
    assert row.label == MASKED
