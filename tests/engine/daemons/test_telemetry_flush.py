"""Flushes of the cached telemetry that run at once (two daemons starting
together): each cached event reaches the dashboard once, identified by its
own id, whatever the dashboard answers."""
import datetime
import json
import threading
import uuid

import pytest
import sqlalchemy as sa

from zorq_quorvel.engine.daemons import utils
from zorq_quorvel.engine.db.models.telemetry_event import TelemetryEvent
from zorq_quorvel.engine.telemetry import Event, Telemetry


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path, point_engine_store):
    """The engine store pointed at a fresh database of each kind."""
    if request.param == "sqlite":
        yield point_engine_store(f"sqlite:///{tmp_path / 'engine.db'}")
        return
    new_database = request.getfixturevalue("fresh_postgres_database")
    with new_database(request.getfixturevalue("postgres_url")) as url:
        yield point_engine_store(url)
        point_engine_store("sqlite://")  # its connections closed before the database is dropped


def daemon_telemetry():
    return Telemetry(zorq_token="running-token", session_id=uuid.uuid4(), user_id=uuid.UUID(int=8))


def cache_events(count):
    """Caches `count` events; their ids."""
    telemetry = daemon_telemetry()
    start = datetime.datetime(2024, 2, 3, tzinfo=datetime.timezone.utc)
    events = [Event(event_type="scan", label=f"event-{n}", user_id=uuid.UUID(int=1), session_id=uuid.UUID(int=2),
                    timestamp=start + datetime.timedelta(milliseconds=n), zorq_token="old") for n in range(count)]
    for event in events:
        telemetry.save_or_cache_telemetry(event)
    assert telemetry.metrics == []
    return sorted(str(event.event_id) for event in events)


def delivered(dashboard):
    """The records of every activities request the dashboard accepted."""
    return [record for request in dashboard.requests
            if request["path"] == "/api/activities" and request["status"] in (200, 201)
            for record in json.loads(request["body"])]


def cached_count():
    from zorq_quorvel.engine.db import db

    session = db.get_session()
    try:
        return session.query(TelemetryEvent).count()
    finally:
        session.close()


def run_flushers(count):
    """`count` flushers, each a thread with a session and a telemetry service
    of its own, started together; each flushes until nothing is cached."""
    from zorq_quorvel.engine.db import db

    start = threading.Barrier(count)
    failures = []

    def flusher():
        try:
            telemetry = daemon_telemetry()
            start.wait()
            for _ in range(30):
                utils.send_stored_telemetry_to_dashboard(telemetry)
                if cached_count() == 0:
                    break
        except Exception as error:  # noqa: BLE001 - reported by the test
            failures.append(error)
        finally:
            db.get_scoped_session().remove()

    threads = [threading.Thread(target=flusher) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == [] and not any(thread.is_alive() for thread in threads)


@pytest.mark.parametrize("flushers", [2, 4])
@pytest.mark.parametrize("answers", ["steady", "flaky"])
def test_concurrent_flushes_deliver_every_event_once(dashboard, store, flushers, answers):
    if answers == "flaky":  # every other delivery fails, the last one succeeds
        dashboard.reply("/api/activities", *[(503, ""), (200, {})] * 4)
    ids = cache_events(100)
    run_flushers(flushers)
    records = delivered(dashboard)
    assert sorted(record["eventID"] for record in records) == ids
    assert {record["accessToken"] for record in records} == {"running-token"}
    assert cached_count() == 0
    if answers == "flaky":
        assert any(request["status"] == 503 for request in dashboard.requests)


def age_claims(seconds):
    from zorq_quorvel.engine.db import db

    session = db.get_session()
    past = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) - datetime.timedelta(seconds=seconds)
    session.execute(sa.update(TelemetryEvent.__table__).values(claimed_at=past))
    session.commit()


def test_a_claim_is_held_until_it_expires_and_a_failed_delivery_gives_it_back(dashboard, engine_db):
    ids = cache_events(3)
    killed = daemon_telemetry()
    claim, rows = killed.claim_cached()  # a flusher that never comes back
    assert sorted(row.event_id for row in rows) == ids
    assert killed.claim_cached()[1] == []  # held: nothing left to claim
    flusher = daemon_telemetry()
    utils.send_stored_telemetry_to_dashboard(flusher)
    assert dashboard.bodies("/api/activities") == [] and cached_count() == 3
    age_claims(Telemetry.CLAIM_EXPIRY_SECONDS + 1)
    dashboard.reply("/api/activities", (500, ""), (200, {}))
    utils.send_stored_telemetry_to_dashboard(flusher)  # refused: given back at once
    utils.send_stored_telemetry_to_dashboard(flusher)
    first, second = dashboard.bodies("/api/activities")
    assert sorted(r["eventID"] for r in first) == sorted(r["eventID"] for r in second) == ids
    assert cached_count() == 0
    killed.delete_claimed(claim)  # a late end of the expired claim deletes nothing of others
    killed.release_claim(claim)


def test_an_event_keeps_its_id_from_the_failed_delivery_to_the_flush(dashboard, engine_db):
    dashboard.reply("/api/activities", (504, ""), (200, {}))
    telemetry = daemon_telemetry()
    telemetry.event("scan", "late")  # the dashboard may have stored it before failing
    utils.send_stored_telemetry_to_dashboard(daemon_telemetry())
    at_once, (flushed,) = dashboard.bodies("/api/activities")
    assert at_once["eventID"] == flushed["eventID"] and uuid.UUID(at_once["eventID"]).version == 4
    assert set(at_once) - {"eventID"} == {"userIndentifier", "timestamp", "sessionID", "accessToken", "eventType",
                                          "label"}


def test_a_row_cached_by_an_older_version_is_sent_with_an_id_of_its_own_each_time(dashboard, engine_db):
    cache_events(2)
    session = engine_db.get_session()
    session.execute(sa.update(TelemetryEvent.__table__).values(event_id=None))
    session.commit()
    dashboard.reply("/api/activities", (500, ""), (200, {}))
    flusher = daemon_telemetry()
    utils.send_stored_telemetry_to_dashboard(flusher)
    utils.send_stored_telemetry_to_dashboard(flusher)
    first, second = ([r["eventID"] for r in body] for body in dashboard.bodies("/api/activities"))
    assert first == second and len(set(first)) == 2
