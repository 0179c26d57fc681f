"""The engine store takes as its own only the tables it made, listed in its
record (the table zorq_store_tables): tables of its names the record does not
list are refused unchanged whatever their columns, a store of an earlier
version opens and is recorded, and a first open killed half-way completes on
the next one."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest
import sqlalchemy

from zorq_quorvel.engine.db.models import Base, Config
from zorq_quorvel.engine.utils.get_sample_data_path import _get_sample_data_path

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from store_conditions import database_dump  # noqa: E402

RECORD = "zorq_store_tables"

CONFIG_OF_OUR_COLUMNS = ['CREATE TABLE config ("key" VARCHAR PRIMARY KEY, value TEXT)',
                         "INSERT INTO config VALUES ('theme', '\"dark\"'), ('uuid', '\"not-yours\"')"]

# An application's own database, and what the refusal names.
FOREIGN_DATABASES = {
    "a config table of the store's columns": (CONFIG_OF_OUR_COLUMNS, ["config (the store's columns, but not in the store's record"]),
    "a migration table recording the store's file": (
        ["CREATE TABLE migration (name VARCHAR PRIMARY KEY, date TIMESTAMP)",
         "INSERT INTO migration VALUES ('0001_engine_store.sql', NULL)",
         "CREATE TABLE test_logs (run_id VARCHAR PRIMARY KEY, test_name VARCHAR, outcome VARCHAR)",
         "INSERT INTO test_logs VALUES ('r1', 'nightly', 'pass')"] + CONFIG_OF_OUR_COLUMNS,
        ["migration (the store's columns", "test_logs (it has the column outcome", "config (the store's columns"]),
}


def shipped_migrations():
    return sorted(p.name for p in _get_sample_data_path("engine/db/migrations").glob("*.sql"))


def run(url, statements):
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as connection:
        for statement in statements:
            connection.exec_driver_sql(statement)
    engine.dispose()


def record_of(url):
    engine = sqlalchemy.create_engine(url)
    with engine.connect() as connection:
        rows = connection.exec_driver_sql(f"SELECT name, store, store_id FROM {RECORD}").all()
    engine.dispose()
    return {name: (store, store_id) for name, store, store_id in rows}


def migrations_recorded(url):
    engine = sqlalchemy.create_engine(url)
    with engine.connect() as connection:
        recorded = sorted(name for (name,) in connection.exec_driver_sql("SELECT name FROM migration"))
    engine.dispose()
    return recorded


@pytest.mark.parametrize("case", sorted(FOREIGN_DATABASES))
def test_tables_the_store_did_not_make_are_refused_whatever_their_columns(engine_store, engine_url, case):
    statements, fragments = FOREIGN_DATABASES[case]
    run(engine_url, statements)
    before = database_dump(engine_url)
    for _ in range(2):
        with pytest.raises(engine_store.StoreError) as refused:
            engine_store.get_session()
        message = str(refused.value)
        assert "named like the store's that the store did not make: " in message, message
        assert "nothing in the database was changed" in message and "set ZORQ_DSN to another URL" in message, message
        for fragment in fragments:
            assert fragment in message, message
        assert database_dump(engine_url) == before


@pytest.mark.parametrize("drop_record", [False, True], ids=["made by this version", "made by the previous version"])
def test_a_store_of_its_own_opens_and_keeps_its_record(engine_store, engine_url, drop_record):
    session = engine_store.get_session()
    Config.set(session, "theme", "dark")
    identifier = Config.get(session, Config.UUID)
    record = record_of(engine_url)
    assert set(record) == set(Base.metadata.tables)
    assert {store for store, _ in record.values()} == {"engine store"}
    assert len({store_id for _, store_id in record.values()}) == 1
    engine_store.close_session()
    engine_store.get_engine().dispose()
    if drop_record:  # the layout of the version before the record
        run(engine_url, [f"DROP TABLE {RECORD}"])
    setattr(engine_store, "__migrated", False)
    session = engine_store.get_session()
    assert (Config.get(session, "theme"), Config.get(session, Config.UUID)) == ("dark", identifier)
    assert set(record_of(engine_url)) == set(Base.metadata.tables)
    if not drop_record:
        assert record_of(engine_url) == record


KILLED_FIRST_OPEN = """
import os, signal, sys
import sqlalchemy

@sqlalchemy.event.listens_for(sqlalchemy.engine.Engine, "before_cursor_execute")
def die_at(connection, cursor, statement, parameters, context, executemany):
    if statement.lstrip().startswith(sys.argv[1]):
        os.kill(os.getpid(), signal.SIGKILL)

from zorq_quorvel.engine.db import db
db.get_session()
"""


@pytest.mark.parametrize("kill_at", ["CREATE TABLE test_logs", "INSERT INTO migration"])
def test_a_first_open_killed_half_way_completes_on_the_next_open(engine_store, engine_url, tmp_path, kill_at):
    env = dict(os.environ, ZORQ_DSN=engine_url, XDG_DATA_HOME=str(tmp_path / "data"))
    killed = subprocess.run([sys.executable, "-c", textwrap.dedent(KILLED_FIRST_OPEN), kill_at], env=env,
                            capture_output=True, text=True, timeout=300)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    engine = sqlalchemy.create_engine(engine_url)
    tables = set(sqlalchemy.inspect(engine).get_table_names())
    engine.dispose()
    # the tables and their record were made together, or not at all
    assert tables in (set(), set(Base.metadata.tables) | {RECORD}), tables
    session = engine_store.get_session()
    Config.set(session, "theme", "dark")
    assert Config.get(session, Config.UUID)
    assert set(record_of(engine_url)) == set(Base.metadata.tables)
    assert migrations_recorded(engine_url) == shipped_migrations()
