"""The core store takes as its own only the tables it made, which it lists in
its record (the table zorq_store_tables): a database holding tables of the
store's names that the record does not list is refused unchanged, whatever
their columns; a store of an earlier version (no record yet) opens and is
recorded; a first open killed half-way completes on the next one."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest
import sqlalchemy as sa

from zorq_quorvel.core.db import models
from zorq_quorvel.core.db.models import session as session_module
from zorq_quorvel.core.utils import _get_sample_data_path

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from store_conditions import database_dump, remount_read_only, small_file_system  # noqa: E402

StoreError = session_module.StoreError
RECORD = "zorq_store_tables"

SCAN_TYPES = ["CREATE TABLE scantype (id INTEGER PRIMARY KEY, name VARCHAR)",
              "INSERT INTO scantype VALUES (1, 'nightly'), (2, 'nightly'), (3, 'weekly')"]
USERS_OF_OUR_COLUMNS = [
    "CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR, password VARCHAR, full_name VARCHAR, "
    "is_active BOOLEAN, roles VARCHAR, created TIMESTAMP, modified TIMESTAMP)",
    "INSERT INTO users (id, username, full_name, is_active) VALUES (1, 'ann', 'Ann', true), (2, 'ann', 'Ann B', true)"]
FAKE_MIGRATION = ["CREATE TABLE migration (name VARCHAR PRIMARY KEY, date TIMESTAMP)",
                  "INSERT INTO migration VALUES ('0001_chartsubmission_unique_hash.sql', NULL)"]

# An application's own database, and the tables the refusal names.
FOREIGN_DATABASES = {
    "scan types of the store's columns": (SCAN_TYPES, ["scantype (the store's columns, but not in the store's record"]),
    "users of the store's 8 columns": (USERS_OF_OUR_COLUMNS, ["users (the store's columns, but not in the store's record"]),
    "a migration table recording one of the store's files": (
        FAKE_MIGRATION + SCAN_TYPES + ["CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR, email VARCHAR)",
                                       "INSERT INTO users VALUES (1, 'ann', 'a@example.com'), (2, 'ann', NULL)"],
        ["migration (the store's columns", "scantype (the store's columns", "users (it has the column email"]),
    "a table named like the store's record": (
        ["CREATE TABLE zorq_store_tables (name VARCHAR PRIMARY KEY, note VARCHAR)",
         "INSERT INTO zorq_store_tables VALUES ('scantype', 'mine')"] + SCAN_TYPES,
        ["zorq_store_tables (it has the column note, which the store's table has not; it lacks the store's columns "
         "created, store and store_id)"]),
}


def shipped_migrations():
    return sorted(p.name for p in _get_sample_data_path("db/migrations").glob("*.sql"))


def engine_migrations():
    from zorq_quorvel.engine.utils.get_sample_data_path import _get_sample_data_path as engine_data_path

    return [p.name for p in engine_data_path("engine/db/migrations").glob("*.sql")]


def migrations_recorded(engine):
    with engine.connect() as connection:
        recorded = sorted(name for (name,) in connection.exec_driver_sql("SELECT name FROM migration"))
    engine.dispose()
    return recorded


def run(engine, statements):
    with engine.begin() as connection:
        for statement in statements:
            connection.exec_driver_sql(statement)
    engine.dispose()


def reopen():
    """The store opened again, as the next process opens it."""
    session_module.close_session()
    session_module.get_engine().dispose()
    setattr(session_module, "__migrated", False)
    return session_module.get_session()


def record_of(engine):
    with engine.connect() as connection:
        rows = connection.exec_driver_sql(f"SELECT name, store, store_id FROM {RECORD}").all()
    engine.dispose()
    return {name: (store, store_id) for name, store, store_id in rows}


def assert_refused_unchanged(store, fragments):
    before = database_dump(store.url)
    for _ in range(2):  # refused again on the next call, and still nothing changed
        with pytest.raises(StoreError) as refused:
            session_module.get_session()
        message = str(refused.value)
        assert "named like the store's that the store did not make: " in message, message
        assert "nothing in the database was changed" in message and "set ZORQ_QUORVEL_DSN to another URL" in message
        for fragment in fragments:
            assert fragment in message, message
        assert database_dump(store.url) == before


@pytest.mark.parametrize("case", sorted(FOREIGN_DATABASES))
def test_tables_the_store_did_not_make_are_refused_whatever_their_columns(store, case):
    statements, fragments = FOREIGN_DATABASES[case]
    run(store.engine(), statements + ["CREATE TABLE invoices (id INTEGER PRIMARY KEY, total INTEGER)"])
    assert_refused_unchanged(store, fragments)


def test_a_new_store_records_every_table_it_made_under_one_identifier(store):
    session_module.get_session()
    engine = session_module.get_engine()
    record = record_of(engine)
    assert set(record) == set(models.Base.metadata.tables)
    assert {store_name for store_name, _ in record.values()} == {"core store"}
    assert len({identifier for _, identifier in record.values()}) == 1
    reopen()
    assert record_of(engine) == record


# A store as an earlier version of the package left it: its tables and its
# migration records, and no record of its tables; `changes` make it older
# still or damage it, and `opens` says whether it is still the store's.
EARLIER_STORES = {
    "the previous version's store": ([], True),
    "a store from before 0003_project_kpis.sql": (
        ["ALTER TABLE project DROP COLUMN kpis", "ALTER TABLE project DROP COLUMN final_pipeline_id",
         "DELETE FROM migration WHERE name IN ('0003_project_kpis.sql', '0004_profile_hash_key_in_mapping_only.sqlite.sql')"],
        True),
    "one of its tables missing": (["DROP TABLE chartsubmission"], False),
    "a gap in its migration records": (["DELETE FROM migration WHERE name = '0001_chartsubmission_unique_hash.sql'"], False),
    "a column of another program": (["ALTER TABLE scantype ADD COLUMN owner VARCHAR"], False),
}


@pytest.mark.parametrize("case", sorted(EARLIER_STORES))
def test_a_store_of_an_earlier_version_is_recognised_and_recorded(store, case):
    changes, opens = EARLIER_STORES[case]
    session = session_module.get_session()
    session.add(models.ScanType(id=7, name="NIGHTLY"))
    session.commit()
    session_module.close_session()
    engine = session_module.get_engine()
    run(engine, [f"DROP TABLE {RECORD}"] + changes)
    setattr(session_module, "__migrated", False)
    if not opens:
        assert_refused_unchanged(store, ["the store did not make"])
        return
    session = session_module.get_session()
    assert session.get(models.ScanType, 7).name == "NIGHTLY"
    assert set(record_of(engine)) == set(models.Base.metadata.tables)
    assert migrations_recorded(engine) == shipped_migrations()
    assert {"kpis", "final_pipeline_id"} <= {column["name"] for column in sa.inspect(engine).get_columns("project")}
    engine.dispose()


def test_a_store_of_the_previous_version_on_a_read_only_mount_opens_and_is_recorded_once_writable(
        tmp_path, point_core_store, caplog):
    with small_file_system(tmp_path / "mount", "8m") as folder:
        url = "sqlite:///" + str(folder / "core.db")
        point_core_store(url)
        session = session_module.get_session()
        session.add(models.ScanType(id=7, name="NIGHTLY"))
        session.commit()
        point_core_store(url)
        run(sa.create_engine(url), [f"DROP TABLE {RECORD}"])
        remount_read_only(folder)
        point_core_store(url)
        with caplog.at_level("INFO", logger="zorq_quorvel.store"):
            assert session_module.get_session().get(models.ScanType, 7).name == "NIGHTLY"
        assert "recognises the tables of its earlier version again on its next open" in caplog.text
        point_core_store(url)
        subprocess.run(["mount", "-o", "remount,rw", str(folder)], check=True, capture_output=True)
        session_module.get_session()
        assert set(record_of(session_module.get_engine())) == set(models.Base.metadata.tables)
        point_core_store(url)


KILLED_FIRST_OPEN = """
import os, signal, sys
import sqlalchemy

@sqlalchemy.event.listens_for(sqlalchemy.engine.Engine, "before_cursor_execute")
def die_at(connection, cursor, statement, parameters, context, executemany):
    if statement.lstrip().startswith(sys.argv[1]):
        os.kill(os.getpid(), signal.SIGKILL)

from zorq_quorvel.core.db.models import get_session
get_session()
"""


@pytest.mark.parametrize("kill_at", ["CREATE TABLE scan ", "INSERT INTO migration"])
def test_a_first_open_killed_half_way_completes_on_the_next_open(store, tmp_path, kill_at):
    env = dict(os.environ, ZORQ_QUORVEL_DSN=store.url, XDG_DATA_HOME=str(tmp_path / "data"))
    killed = subprocess.run([sys.executable, "-c", textwrap.dedent(KILLED_FIRST_OPEN), kill_at], env=env,
                            capture_output=True, text=True, timeout=300)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    engine = store.engine()
    tables = set(sa.inspect(engine).get_table_names())
    engine.dispose()
    # the tables and their record were made together, or not at all
    assert tables in (set(), set(models.Base.metadata.tables) | {RECORD}), tables
    session = session_module.get_session()
    session.add(models.ScanType(id=7, name="NIGHTLY"))
    session.commit()
    assert set(record_of(store.engine())) == set(models.Base.metadata.tables)
    assert migrations_recorded(store.engine()) == shipped_migrations()


@pytest.fixture
def engine_store_module(monkeypatch):
    """The engine store, pointed at a URL by the test (a function of the URL)."""
    from zorq_quorvel.engine.db import db

    def close():
        if hasattr(db._scoped_session, "remove"):
            db._scoped_session.remove()
        if db._engine is not None:
            db._engine.dispose()

    def point(url):
        close()
        for name, value in (("_dsn", url), ("_engine", None), ("_scoped_session", None), ("__migrated", False)):
            monkeypatch.setattr(db, name, value)
        return db

    yield point
    close()


@pytest.mark.parametrize("first", ["core", "engine"])
@pytest.mark.parametrize("earlier_version", [False, True], ids=["", "made by the previous version"])
def test_both_stores_share_one_database(store, engine_store_module, first, earlier_version):
    """A table one store recorded (config, migration) is the other's too."""
    from zorq_quorvel.engine.db import models as engine_models

    def open_both():
        engine_store = engine_store_module(store.url)
        setattr(session_module, "__migrated", False)
        for name in (first, "engine" if first == "core" else "core"):
            (session_module if name == "core" else engine_store).get_session()
        return engine_store

    engine_store = open_both()
    if earlier_version:  # both stores as the version before the record left them
        session_module.close_session()
        session_module.get_engine().dispose()
        engine_store.close_session()
        engine_store.get_engine().dispose()
        run(store.engine(), [f"DROP TABLE {RECORD}"])
        open_both()
    record = record_of(store.engine())
    assert set(record) == set(models.Base.metadata.tables) | set(engine_models.Base.metadata.tables)
    assert {record[name][0] for name in ("test_logs", "telemetry_event")} == {"engine store"}
    assert migrations_recorded(store.engine()) == sorted(shipped_migrations() + engine_migrations())
