import datetime
import json
import os
import stat
import subprocess
import sys
import threading
import uuid

import pytest
import sqlalchemy

from zorq_quorvel.engine.db.models import Config, Migration as MigrationRow, ModelTestLogs
from zorq_quorvel.engine.utils.get_sample_data_path import _get_sample_data_path

# a new store records every shipped migration file
SHIPPED_MIGRATIONS = len(list(_get_sample_data_path("engine/db/migrations").glob("*.sql")))


def run_python(code, env_updates, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "ZORQ_DSN"}
    env.update({"XDG_DATA_HOME": str(tmp_path / "data"), "XDG_CONFIG_HOME": str(tmp_path / "config")})
    env.update(env_updates)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


IMPORT_REPORT = """
import json, os
from zorq_quorvel.engine.db import db
print(json.dumps({"dsn": db.get_dsn(), "dir": db.USER_DATA_DIR, "exists": os.path.isdir(db.USER_DATA_DIR),
                  "db_path": db.SQLITE_DB_PATH}))
"""


@pytest.mark.parametrize("dsn", [None, ""])
def test_default_file_when_unset_or_empty(tmp_path, dsn):
    report = run_python(IMPORT_REPORT, {} if dsn is None else {"ZORQ_DSN": dsn}, tmp_path)
    assert report["dir"].startswith(str(tmp_path / "data"))
    assert report["exists"]
    assert report["db_path"] == os.path.join(report["dir"], "zorq_quorvel_engine.db")
    assert report["dsn"] == "sqlite:///" + report["db_path"]


def test_named_database_creates_no_data_folder(tmp_path):
    report = run_python(IMPORT_REPORT, {"ZORQ_DSN": "postgresql://user@localhost/nowhere"}, tmp_path)
    assert report["dsn"] == "postgresql://user@localhost/nowhere"
    assert not report["exists"]


def test_sessions_migrate_once_and_are_per_thread(engine_store, monkeypatch):
    calls = []
    real = engine_store.migrate
    monkeypatch.setattr(engine_store, "migrate", lambda *a: (calls.append(a), real(*a)))
    first = engine_store.get_session()
    assert engine_store.get_session() is first
    assert len(calls) == 1 and engine_store.__dict__["__migrated"] is True
    other = []
    worker = threading.Thread(target=lambda: other.append(engine_store.get_session()))
    worker.start()
    worker.join()
    assert other[0] is not first and len(calls) == 1
    assert Config.get(first, Config.UUID) is not None
    if engine_store._engine.dialect.name == "sqlite":
        assert first.execute(sqlalchemy.text("SELECT shortuuid()")).scalar() != \
            first.execute(sqlalchemy.text("SELECT shortuuid()")).scalar()


@pytest.mark.parametrize("engine_url", ["sqlite"], indirect=True)
def test_store_file_is_owner_only_and_write_ahead_logged(engine_store):
    session = engine_store.get_session()
    session.add(ModelTestLogs(test_name="t", test_started=datetime.datetime.now()))
    session.commit()
    assert session.execute(sqlalchemy.text("PRAGMA journal_mode")).scalar() == "wal"
    path = engine_store._engine.url.database
    for suffix in ("", "-wal", "-shm"):
        assert stat.S_IMODE(os.stat(path + suffix).st_mode) == 0o600


def test_close_session_first_and_reuse(engine_store):
    engine_store.close_session()
    assert engine_store.__dict__["__migrated"] is True
    session = engine_store.get_session()
    assert session.query(MigrationRow).count() == SHIPPED_MIGRATIONS


def test_failed_migration_is_tried_again(engine_store, monkeypatch):
    real = engine_store.migrate
    attempts = []

    def flaky(*args):
        attempts.append(1)
        if len(attempts) == 1:
            raise RuntimeError("disk went away")
        return real(*args)

    monkeypatch.setattr(engine_store, "migrate", flaky)
    with pytest.raises(RuntimeError):
        engine_store.get_session()
    assert engine_store.__dict__["__migrated"] is False
    engine_store.get_session()
    assert len(attempts) == 2


def test_missing_engine_is_reported(engine_store, monkeypatch):
    monkeypatch.setattr(engine_store, "_scoped_session", object())
    with pytest.raises(ValueError, match="Unable to find engine"):
        engine_store.get_session()


@pytest.mark.parametrize("engine_url", ["sqlite"], indirect=True)
@pytest.mark.parametrize(
    "url, sqlite",
    [("sqlite://", True), ("sqlite+pysqlite:///{path}", True), ("sqlite:///{path}", True)],
)
def test_dialect_decides_the_sqlite_settings(engine_store, tmp_path, url, sqlite):
    engine_store._dsn = url.format(path=tmp_path / "x.db")
    engine = engine_store.get_engine()
    with engine.connect() as connection:
        assert connection.execute(sqlalchemy.text("SELECT shortuuid()")).scalar()
    assert engine_store.get_engine() is engine


def test_concurrent_first_sessions_build_one_engine(engine_store, monkeypatch):
    calls = []
    real = engine_store.migrate
    monkeypatch.setattr(engine_store, "migrate", lambda *a: (calls.append(1), real(*a)))
    barrier = threading.Barrier(8)
    engines = []

    def first_use():
        barrier.wait()
        engine_store.get_session()
        engines.append(engine_store._engine)

    threads = [threading.Thread(target=first_use) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 1 and len({id(e) for e in engines}) == 1


WRITER = """
import datetime, json, sys, threading, uuid
from zorq_quorvel.engine.db import db
from zorq_quorvel.engine.db.models import ModelTestLogs, Config
rows_per_thread = int(sys.argv[1])
errors = []
def write(thread_number):
    try:
        for row in range(rows_per_thread):
            session = db.get_session()
            session.add(ModelTestLogs(test_name=f"t{thread_number}-{row}", test_params={"v": float("nan")},
                                      test_started=datetime.datetime.now(), result={"row": row}))
            session.commit()
        db.get_scoped_session().remove()
    except Exception as error:
        errors.append(repr(error))
threads = [threading.Thread(target=write, args=(n,)) for n in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({"errors": errors, "uuid": Config.get(db.get_session(), Config.UUID)}))
"""


def test_threads_and_processes_keep_every_row(tmp_path, engine_url):
    """8 threads in each of 4 processes write test logs into one new store at once."""
    env = {k: v for k, v in os.environ.items()}
    env.update({"ZORQ_DSN": engine_url, "XDG_DATA_HOME": str(tmp_path / "data")})
    rows = 10
    processes = [subprocess.Popen([sys.executable, "-c", WRITER, str(rows)], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(4)]
    reports = []
    for process in processes:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0, err
        reports.append(json.loads(out.strip().splitlines()[-1]))
    assert all(report["errors"] == [] for report in reports)
    assert len({report["uuid"] for report in reports}) == 1
    engine = sqlalchemy.create_engine(engine_url)
    with engine.connect() as connection:
        assert connection.execute(sqlalchemy.text("SELECT count(*) FROM test_logs")).scalar() == 4 * 8 * rows
        assert connection.execute(sqlalchemy.text("SELECT count(*) FROM config WHERE key='uuid'")).scalar() == 1
        assert connection.execute(sqlalchemy.text("SELECT count(*) FROM migration")).scalar() == SHIPPED_MIGRATIONS
        ids = connection.execute(sqlalchemy.text("SELECT run_id FROM test_logs")).scalars().all()
    engine.dispose()
    assert len(set(map(bytes, ids))) == len(ids) and all(len(bytes(i)) == 16 for i in ids)
    if engine_url.startswith("sqlite"):
        assert stat.S_IMODE(os.stat(sqlalchemy.engine.make_url(engine_url).database).st_mode) == 0o600


CONFIG_WRITER = """
import json, sys, threading
from zorq_quorvel.engine.db import db
from zorq_quorvel.engine.db.models import Config
errors = []
barrier = threading.Barrier(4)
def write(thread_number):
    try:
        barrier.wait()
        session = db.get_session()
        Config.set(session, "shared-key", f"{sys.argv[1]}-{thread_number}")
        db.get_scoped_session().remove()
    except Exception as error:
        errors.append(repr(error))
threads = [threading.Thread(target=write, args=(n,)) for n in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({"errors": errors}))
"""


def test_concurrent_first_writes_of_one_key_keep_one_row(tmp_path, engine_url):
    env = dict(os.environ, ZORQ_DSN=engine_url, XDG_DATA_HOME=str(tmp_path / "data"))
    processes = [subprocess.Popen([sys.executable, "-c", CONFIG_WRITER, str(n)], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for n in range(8)]
    for process in processes:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0, err
        assert json.loads(out.strip().splitlines()[-1]) == {"errors": []}
    engine = sqlalchemy.create_engine(engine_url)
    with engine.connect() as connection:
        rows = connection.execute(sqlalchemy.text("SELECT value FROM config WHERE key='shared-key'")).all()
    engine.dispose()
    assert len(rows) == 1


def test_a_database_holding_a_table_of_another_program_is_refused_unchanged(engine_store, engine_url):
    """An application's own `config` table is neither written into nor
    joined by the store's tables."""
    engine = sqlalchemy.create_engine(engine_url)
    with engine.begin() as connection:
        connection.exec_driver_sql("CREATE TABLE config (id INTEGER PRIMARY KEY, name VARCHAR, value VARCHAR)")
        connection.exec_driver_sql("INSERT INTO config VALUES (1, 'theme', 'dark'), (2, 'theme', 'light')")

    def state():
        with engine.connect() as connection:
            found = {name: sorted(map(tuple, connection.exec_driver_sql(f"SELECT * FROM {name}").all()))
                     for name in sqlalchemy.inspect(connection).get_table_names()}
        engine.dispose()
        if engine_url.startswith("sqlite"):
            found["file"] = open(engine.url.database, "rb").read()
        return found

    before = state()
    with pytest.raises(engine_store.StoreError) as refused:
        engine_store.get_session()
    message = str(refused.value)
    assert "a table named like the store's that the store did not make: config (it has the columns id and name" in message
    assert "nothing in the database was changed" in message and "set ZORQ_DSN to another URL" in message, message
    assert state() == before
