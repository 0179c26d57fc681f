import logging
import sys
import types

import pytest
import sqlalchemy

from zorq_quorvel.engine.db import migrate as migrate_module
from zorq_quorvel.engine.db.migrate import (
    MigrationVersionError, apply_migrations_in_folder, get_applied_migrations, get_available_migrations, migrate)
from zorq_quorvel.engine.db.models import Base, Config, Migration as MigrationRow, SchemaVersion
from zorq_quorvel.engine.utils.get_sample_data_path import _get_sample_data_path

SHIPPED = ["0001_engine_store.sql", "0002_telemetry_event_claims.sql"]


def write(folder, name, text="SELECT 1;"):
    folder.mkdir(exist_ok=True)
    (folder / name).write_text(text)


@pytest.fixture
def existing_store(bare_store):
    """The engine and a session of a store whose tables exist already, with no migration recorded."""
    engine, registry = bare_store
    Base.metadata.create_all(bind=engine)
    return engine, registry()


def recorded(session):
    return sorted(name for (name,) in session.query(MigrationRow.name).all())


def test_listing_order_and_versions(tmp_path):
    for name in ["10_b.sql", "9_a.sql", "007_x2_3.sql", "9_a.webapi.sql", "notes.txt"]:
        write(tmp_path, name)
    found = get_available_migrations(tmp_path)
    assert [(m.name, m.version, m.webapi) for m in found] == [
        ("007_x2_3.sql", 7, False), ("9_a.sql", 9, False), ("9_a.webapi.sql", 9, True), ("10_b.sql", 10, False)]
    assert get_available_migrations(tmp_path / "missing") == []
    write(tmp_path, "nodigits.sql")
    with pytest.raises(MigrationVersionError, match="No matching version found for nodigits.sql"):
        get_available_migrations(tmp_path)
    assert issubclass(MigrationVersionError, ValueError)


def test_package_migrations_folder_holds_the_shipped_files():
    folder = _get_sample_data_path("engine/db/migrations")
    assert folder.is_dir()
    assert [m.name for m in get_available_migrations(folder)] == SHIPPED


def test_new_database_records_without_running(bare_store, caplog):
    engine, registry = bare_store
    with caplog.at_level(logging.INFO):
        migrate(engine, registry)
    session = registry()
    assert recorded(session) == SHIPPED
    identity = Config.get(session, Config.UUID)
    assert len(identity) == 36 and identity[14] == "1"
    assert "Applying" not in caplog.text
    migrate(engine, registry)  # a rerun changes nothing
    assert Config.get(registry(), Config.UUID) == identity
    assert recorded(registry()) == SHIPPED


def table_shapes(engine):
    inspector = sqlalchemy.inspect(engine)
    return {
        name: [(c["name"], str(c["type"]), c["nullable"], c["primary_key"]) for c in inspector.get_columns(name)]
        for name in inspector.get_table_names()
    }


def test_shipped_files_make_the_schema_of_the_table_classes(tmp_path):
    """A database upgraded by the files equals one made new from the table classes."""
    new = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'new.db'}")
    Base.metadata.create_all(bind=new)
    upgraded = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'upgraded.db'}")
    folder = _get_sample_data_path("engine/db/migrations")
    with upgraded.begin() as connection:
        for migration in get_available_migrations(folder):
            for statement in (folder / migration.name).read_text().split(";"):
                if statement.strip():
                    connection.execute(sqlalchemy.text(statement))
    assert table_shapes(upgraded) == table_shapes(new)


def test_existing_database_runs_missing_files_in_order(existing_store, tmp_path):
    _, session = existing_store
    folder = tmp_path / "m"
    write(folder, "1_base.sql", "CREATE TABLE IF NOT EXISTS extra (n INTEGER);")
    write(folder, "3_more.sql", "INSERT INTO extra VALUES (3);\n")
    write(folder, "2_add.sql", "INSERT INTO extra VALUES (2);  \n  ;  ")
    session.add(MigrationRow(name="1_base.sql"))
    session.commit()
    session.execute(sqlalchemy.text("CREATE TABLE extra (n INTEGER)"))
    apply_migrations_in_folder(session, folder)
    assert [n for (n,) in session.execute(sqlalchemy.text("SELECT n FROM extra"))] == [2, 3]
    assert recorded(session) == ["1_base.sql", "2_add.sql", "3_more.sql"]
    apply_migrations_in_folder(session, folder)  # nothing left to run
    assert [n for (n,) in session.execute(sqlalchemy.text("SELECT n FROM extra"))] == [2, 3]


def test_folder_alone_is_treated_as_existing(existing_store, tmp_path):
    engine, session = existing_store
    folder = tmp_path / "m"
    write(folder, "5_first.sql", "CREATE TABLE made_by_file (n INTEGER);")
    apply_migrations_in_folder(session, folder)
    assert "made_by_file" in sqlalchemy.inspect(engine).get_table_names()


def test_failed_file_is_retried(existing_store, tmp_path):
    _, session = existing_store
    session.add(MigrationRow(name="0_seed.sql"))
    session.commit()
    session.execute(sqlalchemy.text("CREATE TABLE t (n INTEGER)"))
    folder = tmp_path / "m"
    write(folder, "1_ok.sql", "INSERT INTO t VALUES (1);")
    write(folder, "2_bad.sql", "INSERT INTO t VALUES (2); INSERT INTO nowhere VALUES (1);")
    with pytest.raises(sqlalchemy.exc.DBAPIError):
        apply_migrations_in_folder(session, folder)
    session.rollback()
    assert recorded(session) == ["0_seed.sql", "1_ok.sql"]
    assert [n for (n,) in session.execute(sqlalchemy.text("SELECT n FROM t"))] == [1]
    write(folder, "2_bad.sql", "INSERT INTO t VALUES (2);")
    apply_migrations_in_folder(session, folder)
    assert recorded(session) == ["0_seed.sql", "1_ok.sql", "2_bad.sql"]
    assert [n for (n,) in session.execute(sqlalchemy.text("SELECT n FROM t"))] == [1, 2]


def test_legacy_numbering_and_web_api_files(existing_store, tmp_path, monkeypatch, caplog):
    _, session = existing_store
    session.add(SchemaVersion(version=5))
    session.add(MigrationRow(name="0_seed.sql"))
    session.commit()
    session.execute(sqlalchemy.text("CREATE TABLE t (n INTEGER)"))
    folder = tmp_path / "m"
    for number in (3, 5, 6):
        write(folder, f"version{number}.sql", f"INSERT INTO t VALUES ({number});")
    write(folder, "7_x.webapi.sql", "INSERT INTO t VALUES (7);")
    available = get_available_migrations(folder)
    assert get_applied_migrations(session, available, False) == {"version3.sql", "version5.sql", "0_seed.sql"}
    apply_migrations_in_folder(session, folder)
    assert [n for (n,) in session.execute(sqlalchemy.text("SELECT n FROM t"))] == [6]
    assert recorded(session) == ["0_seed.sql", "version6.sql"]
    monkeypatch.setitem(sys.modules, "zorq_web_api", types.ModuleType("zorq_web_api"))
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.engine.db.migrate"):
        apply_migrations_in_folder(session, folder)
    assert [n for (n,) in session.execute(sqlalchemy.text("SELECT n FROM t"))] == [6, 7]
    assert "Applying 7_x.webapi.sql" in caplog.text


def test_bad_file_name_fails_after_identity(bare_store, tmp_path, monkeypatch):
    engine, registry = bare_store
    folder = tmp_path / "m"
    write(folder, "nodigits.sql")
    monkeypatch.setattr(migrate_module, "_get_sample_data_path", lambda name: folder)
    with pytest.raises(MigrationVersionError, match="No matching version found for nodigits.sql"):
        migrate(engine, registry)
    assert Config.get(registry(), Config.UUID) is not None


@pytest.mark.parametrize("existing_table, runs", [(None, False), ("config", True), ("test_logs", True)])
def test_new_only_when_no_store_table_existed(bare_store, tmp_path, monkeypatch, existing_table, runs):
    """A database is new only when none of the store's tables existed before
    they were created; otherwise the files run. The table that exists is one
    the store made (the rest of its tables dropped since)."""
    engine, registry = bare_store
    if existing_table:
        migrate(engine, registry)
        registry.remove()
        with engine.begin() as connection:
            for name in Base.metadata.tables:
                if name != existing_table:
                    connection.exec_driver_sql(f"DROP TABLE {name}")
    folder = tmp_path / "m"
    write(folder, "1_marker.sql", "CREATE TABLE marker (n INTEGER);")
    monkeypatch.setattr(migrate_module, "_get_sample_data_path", lambda name: folder)
    migrate(engine, registry)
    assert ("marker" in sqlalchemy.inspect(engine).get_table_names()) is runs
    assert recorded(registry()) == ["1_marker.sql"]


def test_a_store_of_the_first_schema_is_upgraded_with_its_cached_events(bare_store):
    """A store an older version made (the first file's tables, its cached
    telemetry without ids or claims) takes the later files and keeps its rows."""
    engine, registry = bare_store
    Base.metadata.create_all(bind=engine)
    with engine.begin() as connection:
        for column in ("event_id", "claim", "claimed_at"):
            connection.execute(sqlalchemy.text(f"ALTER TABLE telemetry_event DROP COLUMN {column}"))
        connection.execute(sqlalchemy.text("INSERT INTO migration (name) VALUES (:name)"), {"name": SHIPPED[0]})
        connection.execute(sqlalchemy.text(
            "INSERT INTO telemetry_event (user_id, session_id, timestamp, event_type, label, zorq_token) "
            "VALUES (:user, :session, :stamp, 'scan', 'old', '')"),
            {"user": bytes(16), "session": bytes(16), "stamp": "2024-01-02 03:04:05"})  # as text: no adapter of the driver
    migrate(engine, registry)
    assert recorded(registry()) == SHIPPED
    with engine.connect() as connection:
        rows = connection.execute(sqlalchemy.text("SELECT label, event_id, claim, claimed_at FROM telemetry_event")).all()
    assert [tuple(row) for row in rows] == [("old", None, None, None)]
