"""Faults of the engine store and how a running process comes through them:
a full disk, a server restarted under the process, a URL that points at
nothing, a damaged SQLite file. Each is reported in the store's words
(naming ZORQ_DSN), and the call after it works."""
import datetime
import pathlib
import socket
import sys
import tempfile
import time
import traceback

import pytest
import sqlalchemy

from zorq_quorvel.engine.db import db
from zorq_quorvel.engine.db.models import ModelTestLogs

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from store_conditions import (  # noqa: E402
    OwnPostgres, assert_in_store_words, fill_up, log_left_with_three_transactions, small_file_system)


@pytest.fixture
def point_store(point_engine_store):
    return point_engine_store


def log_test(name, padding=0):
    session = db.get_session()
    session.add(ModelTestLogs(test_name=name + " " * padding, test_started=datetime.datetime.now()))
    session.commit()


def stored_names():
    return sorted(row.test_name.strip() for row in db.get_session().query(ModelTestLogs))


def assert_store_words(error, *reason):
    assert_in_store_words(error, "The engine store ", "ZORQ_DSN", *reason)


def test_a_full_disk_fails_one_write_and_the_next_calls_work(tmp_path, point_store):
    with small_file_system(tmp_path / "small", "3m") as folder:
        point_store("sqlite:///" + str(folder / "engine.db"))
        log_test("before")
        filler = fill_up(folder)
        with pytest.raises(db.StoreError) as failed:
            for _ in range(50):
                log_test("too big", padding=200_000)
        assert_store_words(failed.value, "disk holding it is full")
        assert stored_names() == ["before"]
        filler.unlink()
        log_test("after")
        assert stored_names() == ["after", "before"]


def test_a_restarted_server_is_used_again_at_once(point_store):
    server = OwnPostgres(tempfile.mkdtemp(prefix="zq-own-postgres-"))
    try:
        point_store(server.url)
        log_test("before")
        db.get_session().query(ModelTestLogs).count()  # a transaction holds a connection
        server.stop()
        for _ in range(3):  # each call while it is down says so in the store's words
            with pytest.raises(db.StoreError) as failed:
                stored_names()
            assert_store_words(failed.value)
        server.start()
        # the first call after the server's return works
        log_test("after")
        assert stored_names() == ["after", "before"]
    finally:
        point_store("sqlite://")  # its connections to the server closed first
        server.remove()


def test_a_server_stopped_under_a_held_connection_fails_the_write_at_the_request_time_out(point_store, monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_REQUEST_TIMEOUT", "1.5")
    server = OwnPostgres(tempfile.mkdtemp(prefix="zq-own-postgres-"))
    try:
        point_store(server.url)
        log_test("before")
        db.get_session().query(ModelTestLogs).count()  # a transaction holds a connection
        with server.paused():
            started = time.monotonic()
            with pytest.raises(db.StoreError) as failed:
                log_test("while stopped")
            waited = time.monotonic() - started
        assert 1.2 <= waited <= 3.5, waited
        assert_store_words(failed.value, "did not answer within the request time-out of 1.5 s",
                           "ZORQ_STORE_REQUEST_TIMEOUT")
        log_test("after")  # the next call connects again
        assert stored_names() == ["after", "before"]
    finally:
        point_store("sqlite://")
        server.remove()


@pytest.mark.parametrize("url, reason", [
    ("postgresql+psycopg2://user:secret@127.0.0.1:1/store", "refused the connection"),
    ("notadsn", "is not a database URL"),
    ("postgresql+pg8000://user:secret@host/store", "driver pg8000 is not installed"),
    ("sqlite:////no/such/folder/engine.db", "the folder /no/such/folder does not exist"),
])
def test_a_url_that_points_at_nothing_is_named_with_its_setting(url, reason, point_store):
    point_store(url)
    for _ in range(2):
        with pytest.raises(db.StoreError) as failed:
            db.get_session()
        assert_store_words(failed.value, reason)


def test_a_damaged_file_is_refused_when_first_opened(tmp_path, point_store):
    path = tmp_path / "engine.db"
    point_store("sqlite:///" + str(path))
    for n in range(100):
        log_test(f"test {n}", padding=100)
    point_store("sqlite:///" + str(path))
    with open(path, "r+b") as handle:
        handle.truncate(path.stat().st_size // 2)
    with pytest.raises(db.StoreError) as failed:
        log_test("written into damage")
    assert_store_words(failed.value, f"refuses to open the database file {path}", "cut off", ".recover")


def test_a_damaged_write_ahead_log_is_named_and_kept_before_the_store_opens(tmp_path, point_store):
    made, path = tmp_path / "made.db", tmp_path / "engine.db"
    point_store("sqlite:///" + str(made))
    log_test("made")
    point_store("sqlite://")  # its connections closed
    rows = log_left_with_three_transactions(made, path, "damaged")
    damaged_log = pathlib.Path(str(path) + "-wal").read_bytes()
    point_store("sqlite:///" + str(path))
    with pytest.warns(UserWarning, match=f"The engine store's write-ahead log {path}-wal is damaged") as warned:
        session = db.get_session()
    keys = [key for (key,) in session.execute(sqlalchemy.text("SELECT key FROM config WHERE key LIKE 'wal-%'"))]
    assert sorted(keys) == sorted(rows[0]) and stored_names() == ["made"]
    (copy,) = tmp_path.glob("engine.db-wal.damaged-*")
    assert copy.read_bytes() == damaged_log and f"kept in {copy}" in str(warned[0].message)
    assert "2 committed transactions" in str(warned[0].message)


# ------------------------------------------------------------ connections to a server


def test_the_first_read_after_a_restart_works_when_the_last_call_read(point_store):
    server = OwnPostgres(tempfile.mkdtemp(prefix="zq-own-postgres-"))
    try:
        point_store(server.url)
        log_test("before")
        assert stored_names() == ["before"]  # the last call before the restart reads
        server.stop()
        server.start()
        assert stored_names() == ["before"]
    finally:
        point_store("sqlite://")
        server.remove()


def test_a_server_that_never_answers_fails_within_the_default_connect_time_out(point_store, monkeypatch):
    monkeypatch.delenv("ZORQ_STORE_CONNECT_TIMEOUT", raising=False)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)  # connections are accepted by the system and never answered
    try:
        point_store(f"postgresql+psycopg2://al:S3cret-pw@127.0.0.1:{listener.getsockname()[1]}/store?password=S3cret-pw")
        started = time.monotonic()
        with pytest.raises(db.StoreError) as failed:
            db.get_session()
        waited = time.monotonic() - started
    finally:
        listener.close()
    assert 9.5 <= waited <= 13, waited
    assert_store_words(failed.value, "connect time-out of 10 s (the setting ZORQ_STORE_CONNECT_TIMEOUT)")
    shown = "".join(traceback.format_exception(failed.value)) + failed.value.store
    assert "S3cret" not in shown and failed.value.store.endswith("/store?password=***")
