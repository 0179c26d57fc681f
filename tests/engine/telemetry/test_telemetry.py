import logging
import uuid

import pytest

from zorq_quorvel.engine.db.models.telemetry_event import TelemetryEvent
from zorq_quorvel.engine.telemetry import BaseTelemetry, Telemetry

LOGGER = "zorq_quorvel.engine.telemetry.telemetry"


@pytest.fixture
def telemetry(engine_db):
    return Telemetry(zorq_token="user-token-77", session_id=uuid.UUID(int=2), user_id=uuid.UUID(int=1))


def cached_rows(engine_db):
    session = engine_db.get_session()
    rows = session.query(TelemetryEvent).all()
    session.close()
    return rows


def test_event_is_delivered_with_a_fresh_key(dashboard, telemetry, engine_db, caplog):
    dashboard.reply("/api/activities", (201, {"stored": 1}))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        telemetry.event("scan", "")
        telemetry.event("test", "z_score")
    assert [r["path"] for r in dashboard.requests] == ["/api/login", "/api/activities", "/api/activities"]
    sent = dashboard.bodies("/api/activities")
    assert [s["eventType"] for s in sent] == ["scan", "test"] and sent[1]["label"] == "z_score"
    assert sent[0]["userIndentifier"] == str(uuid.UUID(int=1)) and sent[0]["accessToken"] == "user-token-77"
    assert dashboard.requests[1]["headers"]["Authorization"] == "Bearer tok-123"
    assert cached_rows(engine_db) == [] and telemetry.metrics == []
    assert "Telemetry event successfully sent to dashboard." in caplog.text
    assert "tok-123" not in caplog.text and "user-token-77" not in caplog.text


@pytest.mark.parametrize("login", [(201, {"accessToken": "t"}), (500, "")])
def test_without_a_key_the_event_is_cached_and_the_next_event_logs_in_again(dashboard, telemetry, engine_db, login):
    dashboard.reply("/api/login", login)
    telemetry.event("scan", "")
    telemetry.event("scan", "")
    assert [r["path"] for r in dashboard.requests] == ["/api/login", "/api/login"]
    rows = cached_rows(engine_db)
    assert len(rows) == 2 and all(row.zorq_token == "" for row in rows)


def test_rejected_key_caches_the_event_and_is_kept(dashboard, telemetry, engine_db):
    dashboard.reply("/api/activities", (401, ""), (200, {}))
    telemetry.event("scan", "")
    telemetry.event("test", "x")
    assert [r["path"] for r in dashboard.requests] == ["/api/login", "/api/activities", "/api/activities"]
    assert [row.event_type for row in cached_rows(engine_db)] == ["scan"]


def test_success_status_with_a_body_that_is_no_json_counts_as_delivered(dashboard, telemetry, engine_db):
    dashboard.reply("/api/activities", (200, "OK"))
    telemetry.event("scan", "")
    assert cached_rows(engine_db) == [] and telemetry.metrics == []


def test_unreachable_dashboard_caches_and_never_raises(telemetry, engine_db, monkeypatch):
    monkeypatch.setenv("DASHBOARD_BASE_URL", "http://127.0.0.1:9")
    monkeypatch.setenv("DASHBOARD_LOGIN_EMAIL", "a@b.test")
    monkeypatch.setenv("DASHBOARD_LOGIN_PASSWORD", "pw")
    telemetry.event("scan", "")
    assert len(cached_rows(engine_db)) == 1 and telemetry._session_key is None
    with pytest.raises(Exception, match="Connection refused|Max retries"):
        telemetry.get_session_key()


def test_switched_off_telemetry_sends_and_caches_nothing(dashboard, telemetry, engine_db, monkeypatch):
    monkeypatch.setenv("ZORQ_TELEMETRY", "0")
    telemetry.event("scan", "")
    assert dashboard.requests == [] and cached_rows(engine_db) == []


def test_store_that_refuses_the_row_keeps_the_event_in_memory(telemetry, engine_db, monkeypatch):
    monkeypatch.delenv("DASHBOARD_BASE_URL", raising=False)
    telemetry.event("scan", "")
    row = cached_rows(engine_db)[0]
    # a second row with the same key is refused by the store
    from zorq_quorvel.engine.telemetry import Event

    same = Event(event_type="x", label="", user_id=uuid.UUID(bytes=row.user_id), session_id=uuid.UUID(bytes=row.session_id),
                 timestamp=row.timestamp, zorq_token="")
    telemetry.save_or_cache_telemetry(same)
    assert telemetry.metrics == [same]
    telemetry.delete_all()
    assert telemetry.select_all() == []
    telemetry.save_all()
    assert telemetry.metrics == [] and [r.event_type for r in telemetry.select_all()] == ["x"]


def test_store_that_cannot_open_keeps_the_event_in_memory(telemetry, monkeypatch):
    from zorq_quorvel.engine.db import db

    monkeypatch.setattr(db, "_dsn", "sqlite:////nonexistent-folder/x/engine.db")
    monkeypatch.setattr(db, "_engine", None)
    monkeypatch.setattr(db, "_scoped_session", None)
    monkeypatch.setattr(db, "__migrated", False)
    monkeypatch.delenv("DASHBOARD_BASE_URL", raising=False)
    telemetry.event("scan", "")
    assert len(telemetry.metrics) == 1


def test_properties_and_empty_cache_operations(telemetry, engine_db):
    assert isinstance(telemetry, BaseTelemetry)
    assert telemetry.user_id == uuid.UUID(int=1) and telemetry.session_id == uuid.UUID(int=2)
    assert Telemetry.HTTP_OK == 200 and Telemetry.HTTP_UNAUTHORISED == 401
    telemetry.save_all()
    telemetry.delete_all()
    assert telemetry.select_all() == []
    telemetry.metrics.append("x")
    telemetry.flush()
    assert telemetry.metrics == []
