import itertools
import os
import logging
import sys

import pytest
import sqlalchemy as sa
from sqlalchemy import orm

from zorq_quorvel.core.db import migrate as migrate_module
from zorq_quorvel.core.db import models
from zorq_quorvel.core.db.migrate import (
    MigrationVersionError,
    apply_migrations_in_folder,
    get_available_migrations,
    split_sql_statements,
)
from zorq_quorvel.core.db.models import session as session_module
from zorq_quorvel.core.utils import _get_sample_data_path


def shipped_migrations():
    return sorted(p.name for p in _get_sample_data_path("db/migrations").glob("*.sql") if not p.name.endswith(".webapi.sql"))


def test_new_store_is_created_and_files_only_recorded(session, store):
    engine = session_module.get_engine()
    tables = set(sa.inspect(engine).get_table_names())
    assert set(models.Base.metadata.tables) <= tables
    identifier = models.Config.get(session, models.Config.UUID)
    assert len(identifier) == 36 and identifier.count("-") == 4
    assert sorted(n for (n,) in session.query(models.Migration.name)) == shipped_migrations()
    assert session.query(models.SchemaVersion).count() == 0


def test_identifier_kept_and_nothing_rerun(session, store):
    identifier = models.Config.get(session, models.Config.UUID)
    recorded = session.query(models.Migration).count()
    session_module.close_session()
    setattr(session_module, "__migrated", False)
    registry = session_module.get_session()
    assert models.Config.get(registry, models.Config.UUID) == identifier
    assert registry.query(models.Migration).count() == recorded


def write(folder, files):
    folder.mkdir(exist_ok=True)
    for name, text in files.items():
        (folder / name).write_text(text, encoding="utf-8")
    return folder


def marker_table(session, statement_tag):
    return f"CREATE TABLE mark_{statement_tag} (id INTEGER)"


def tables_of(session):
    return set(sa.inspect(session.connection()).get_table_names())


def test_existing_store_runs_missing_files_from_given_folder(session, tmp_path):
    folder = write(
        tmp_path / "m",
        {
            "002_second.sql": "CREATE TABLE mark_two (id INTEGER);\nINSERT INTO mark_two VALUES (2);\n",
            "001_first.sql": "CREATE TABLE mark_one (note TEXT);\nINSERT INTO mark_one VALUES ('a;b -- c');\n",
            "003_only.webapi.sql": "CREATE TABLE mark_web (id INTEGER);",
        },
    )
    apply_migrations_in_folder(session, folder)
    assert {"mark_one", "mark_two"} <= tables_of(session)
    assert "mark_web" not in tables_of(session)
    assert session.execute(sa.text("select note from mark_one")).scalar() == "a;b -- c"
    names = {n for (n,) in session.query(models.Migration.name)}
    assert {"001_first.sql", "002_second.sql"} <= names and "003_only.webapi.sql" not in names
    # a second run changes nothing
    apply_migrations_in_folder(session, folder)
    assert session.execute(sa.text("select count(*) from mark_two")).scalar() == 1


def test_web_api_mode_runs_web_files(session, tmp_path, monkeypatch, caplog):
    folder = write(tmp_path / "m", {"005_x.sql": "CREATE TABLE mark_plain (id INTEGER);", "005_x.webapi.sql": "CREATE TABLE mark_web (id INTEGER);"})
    monkeypatch.setitem(sys.modules, "zorq_web_api", object())
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.db.migrate"):
        apply_migrations_in_folder(session, folder)
    assert {"mark_plain", "mark_web"} <= tables_of(session)
    assert [r.getMessage() for r in caplog.records] == ["Applying 005_x.sql", "Applying 005_x.webapi.sql"]


def test_legacy_store_runs_files_above_its_version(session, tmp_path):
    session.add(models.SchemaVersion(version=3))
    session.commit()
    files = {f"version{n}.sql": f"CREATE TABLE mark_v{n} (id INTEGER);" for n in range(1, 5)}
    files["010_later.sql"] = "CREATE TABLE mark_later (id INTEGER);"
    apply_migrations_in_folder(session, write(tmp_path / "m", files))
    made = tables_of(session)
    assert {"mark_v4", "mark_later"} <= made
    assert not {"mark_v1", "mark_v2", "mark_v3"} & made
    recorded = {n for (n,) in session.query(models.Migration.name)}
    assert {"version4.sql", "010_later.sql"} <= recorded and "version1.sql" not in recorded


def test_existing_store_with_empty_migration_table_is_upgraded(store):
    """A store of its own that has tables but no recorded migration (its first
    open was killed after its tables were made) is not a new install: its
    files run."""
    session_module.get_session()
    session_module.close_session()
    engine = session_module.get_engine()
    with engine.begin() as connection:
        connection.exec_driver_sql("DROP INDEX ux_chartsubmission_hash")
        connection.exec_driver_sql("DELETE FROM migration")
        connection.exec_driver_sql("INSERT INTO chartsubmission (id, hash) VALUES (1, 'h'), (2, 'h'), (3, 'g')")
    engine.dispose()
    setattr(session_module, "__migrated", False)
    registry = session_module.get_session()
    # the shipped migration removed the duplicate summary and made the hash unique
    rows = registry.execute(sa.text("select id, hash from chartsubmission order by id")).all()
    assert [tuple(r) for r in rows] == [(1, "h"), (3, "g")]
    assert sorted(n for (n,) in registry.query(models.Migration.name)) == shipped_migrations()
    with pytest.raises(sa.exc.IntegrityError):
        registry.execute(sa.text("insert into chartsubmission (id, hash) values (4, 'g')"))
    registry.rollback()


def test_failing_statement_keeps_earlier_files(session, tmp_path):
    folder = write(tmp_path / "m", {
        "1_ok.sql": "CREATE TABLE mark_ok (id INTEGER);",
        "2_bad.sql": "CREATE TABLE mark_bad (id INTEGER); INSERT INTO mark_bad VALUES (1); DROP TABLE mark_ok; "
                     "NOT SQL AT ALL;",
    })
    with pytest.raises(sa.exc.DBAPIError):
        apply_migrations_in_folder(session, folder)
    session.rollback()
    recorded = {n for (n,) in session.query(models.Migration.name)}
    assert "1_ok.sql" in recorded and "2_bad.sql" not in recorded
    # the failed file is one transaction, its tables made and dropped included
    assert "mark_ok" in tables_of(session) and "mark_bad" not in tables_of(session)


def block_session_class(engine, failing_commit):
    """A session maker whose sessions, used as a block, commit when the block
    ends cleanly and roll back when it fails (as `with Session.begin()` does),
    and whose commit number `failing_commit` fails as a full disk would; with
    the list of what each block's __exit__ received."""
    exits = []
    commits = itertools.count(1)

    class BlockSession(orm.Session):
        def commit(self):
            if next(commits) == failing_commit:
                raise OSError("No space left on the device.")
            super().commit()

        def __exit__(self, kind, error, traceback):
            exits.append(error)
            if error is None:
                self.commit()
            else:
                self.rollback()
            self.close()

    return orm.sessionmaker(bind=engine, class_=BlockSession), exits


@pytest.mark.parametrize("failing_commit", [None, 3])
def test_migrate_leaves_its_session_block_with_the_real_outcome(database, failing_commit):
    """The third commit records the first migration file: when it fails, the
    session's block sees that failure and rolls the record back, instead of
    committing half a run as a clean exit would."""
    engine = database.engine()
    session_class, exits = block_session_class(engine, failing_commit)
    if failing_commit is None:
        migrate_module.migrate(engine, session_class)
        assert exits == [None]
        expected = shipped_migrations()
    else:
        with pytest.raises(OSError, match="No space left") as raised:
            migrate_module.migrate(engine, session_class)
        assert exits == [raised.value]
        expected = []
    with engine.connect() as connection:
        assert sorted(name for (name,) in connection.exec_driver_sql("SELECT name FROM migration")) == expected
    engine.dispose()


def test_available_migrations_order_and_versions(tmp_path):
    folder = write(tmp_path / "m", {"v12_fix3.sql": "", "007_a.sql": "", "7_b.webapi.sql": "", "7_b.sql": "", "notes.txt": ""})
    found = get_available_migrations(folder)
    assert [(m.name, m.version, m.webapi) for m in found] == [
        ("007_a.sql", 7, False),
        ("7_b.sql", 7, False),
        ("7_b.webapi.sql", 7, True),
        ("v12_fix3.sql", 12, False),
    ]
    assert get_available_migrations(tmp_path / "missing") == []


def test_name_without_digits_stops_before_anything_runs(session, tmp_path):
    folder = write(tmp_path / "m", {"1_ok.sql": "CREATE TABLE mark_ok (id INTEGER);", "fix.sql": ""})
    with pytest.raises(MigrationVersionError, match="No matching version found for fix.sql"):
        apply_migrations_in_folder(session, folder)
    assert "mark_ok" not in tables_of(session)
    # a bad file name is a bad value, as in the engine store
    assert issubclass(MigrationVersionError, ValueError)
    with pytest.raises(ValueError):
        apply_migrations_in_folder(session, folder)


@pytest.mark.parametrize(
    "script, statements",
    [
        ("SELECT 1;\n", ["SELECT 1"]),
        ("INSERT INTO t VALUES ('a;b');SELECT 2", ["INSERT INTO t VALUES ('a;b')", "SELECT 2"]),
        ("INSERT INTO t VALUES ('it''s; fine')", ["INSERT INTO t VALUES ('it''s; fine')"]),
        ('SELECT "odd;name" FROM t', ['SELECT "odd;name" FROM t']),
        ("-- note; here\nSELECT 1; /* a; b */ ;", ["-- note; here\nSELECT 1"]),
        ("CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql;", ["CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql"]),
        ("   ;\n;", []),
    ],
)
def test_statement_splitting(script, statements):
    assert [s.strip() for s in split_sql_statements(script)] == statements


NEW_INDEXES = ["ux_users_username", "ux_scantype_name", "ux_project_name", "ux_model_architecture_label",
               "ux_data_name_hash"]

# What the code before unique natural keys could leave: the same user,
# project, scan type, model and dataset stored more than once, each copy
# referred to by other rows.
OLD_STORE_ROWS = [
    "INSERT INTO users (id, username) VALUES (1, 'demo'), (2, 'demo'), (3, 'other')",
    "INSERT INTO project (id, name, owner_id, created, deleted) VALUES "
    "('p-late', 'p', 2, '2024-01-02 00:00:00', false), ('p-first', 'p', 1, '2024-01-01 00:00:00', false), "
    "('p-last', 'p', 2, '2024-01-03 00:00:00', false), ('q', 'q', 3, '2024-01-01 00:00:00', false), "
    "('p-gone', 'p', 1, '2023-01-01 00:00:00', true)",
    "INSERT INTO scantype (id, name) VALUES (1, 'ACCURACY METRICS'), (2, 'ACCURACY METRICS'), (3, 'SPARSITY')",
    "INSERT INTO model (id, architecture, label, created) VALUES "
    "('m-late', 'LR', 'x', '2024-01-02 00:00:00'), ('m-first', 'LR', 'x', '2024-01-01 00:00:00'), "
    "('n-first', 'LR', NULL, '2024-01-01 00:00:00'), ('n-late', 'LR', NULL, '2024-01-05 00:00:00')",
    "INSERT INTO data (id, name, hash) VALUES ('d1', 'base', 'h'), ('d2', 'base', 'h'), "
    "('d3', 'comparison', 'h2'), ('d4', 'comparison', 'h2'), ('d5', 'comparison', 'other')",
    "INSERT INTO dataconfig (id, data_id) VALUES ('c2', 'd2'), ('c3', 'd3'), ('c4', 'd4')",
    "INSERT INTO snapshot (id, name, project_id, model_id, data_id, comparison_data_id) VALUES "
    "('s1', 'a', 'p-last', 'm-late', 'd2', 'd4'), ('s2', 'b', 'p-first', 'n-late', 'd1', 'd5')",
    "INSERT INTO scan (id, name, snapshot_id, scantype_id) VALUES ('x1', 'Scan 1', 's1', 2)",
    "INSERT INTO contributor (id, user_id, project_id, read_only) VALUES (1, 2, 'p-late', false)",
]


def rows(connection, sql):
    return [tuple(row) for row in connection.exec_driver_sql(sql).all()]


def test_a_store_with_duplicates_is_repaired_by_the_migration(store):
    from zorq_quorvel.core import projects

    session_module.get_session()
    session_module.close_session()
    engine = session_module.get_engine()
    # back to the schema the earlier code made, holding its duplicates
    with engine.begin() as connection:
        for index in NEW_INDEXES:
            connection.exec_driver_sql(f"DROP INDEX {index}")
        connection.exec_driver_sql("ALTER TABLE project DROP COLUMN kpis")
        connection.exec_driver_sql("ALTER TABLE project DROP COLUMN final_pipeline_id")
        connection.exec_driver_sql("DELETE FROM migration WHERE name IN ('0002_natural_keys.sql', '0003_project_kpis.sql')")
        for statement in OLD_STORE_ROWS:
            connection.exec_driver_sql(statement)
    engine.dispose()
    setattr(session_module, "__migrated", False)
    registry = session_module.get_session()
    assert sorted(n for (n,) in registry.query(models.Migration.name)) == shipped_migrations()
    with engine.connect() as connection:
        assert rows(connection, "SELECT id, username FROM users ORDER BY id") == [(1, "demo"), (3, "other")]
        assert rows(connection, "SELECT id, owner_id FROM project ORDER BY id") == [
            ("p-first", 1), ("p-gone", 1), ("q", 3)]
        assert rows(connection, "SELECT id, name FROM scantype ORDER BY id") == [(1, "ACCURACY METRICS"), (3, "SPARSITY")]
        assert rows(connection, "SELECT id FROM model ORDER BY id") == [("m-first",), ("n-first",)]
        assert rows(connection, "SELECT id FROM data ORDER BY id") == [("d1",), ("d3",), ("d5",)]
        assert rows(connection, "SELECT id, data_id FROM dataconfig ORDER BY id") == [("c2", "d1"), ("c3", "d3")]
        assert rows(connection, "SELECT id, project_id, model_id, data_id, comparison_data_id FROM snapshot ORDER BY id") == [
            ("s1", "p-first", "m-first", "d1", "d3"), ("s2", "p-first", "n-first", "d1", "d5")]
        assert rows(connection, "SELECT scantype_id FROM scan") == [(1,)]
        assert rows(connection, "SELECT user_id, project_id FROM contributor") == [(1, "p-first")]
    # the keys stay single from now on, and every look-up finds its one row
    for statement in ["INSERT INTO users (id, username) VALUES (9, 'demo')",
                      "INSERT INTO project (id, name, deleted) VALUES ('again', 'p', false)",
                      "INSERT INTO scantype (id, name) VALUES (9, 'SPARSITY')",
                      "INSERT INTO model (id, architecture, label) VALUES ('again', 'LR', NULL)",
                      "INSERT INTO data (id, name, hash) VALUES ('again', 'base', 'h')"]:
        with pytest.raises(sa.exc.IntegrityError):
            with engine.begin() as connection:
                connection.exec_driver_sql(statement)
    with engine.begin() as connection:  # a deleted project frees its name
        connection.exec_driver_sql("INSERT INTO project (id, name, deleted) VALUES ('gone-too', 'p', true)")
    assert projects.open("p").id == "p-first"
    assert registry.get(models.Project, "p-first").kpis is None


# ------------------------------------------------------------ tables of other programs

# An application's own tables that share a name with one of the store's,
# holding what migration 0002 would take for duplicates.
FOREIGN_TABLES = {
    "users": ["CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR, email VARCHAR)",
              "INSERT INTO users VALUES (1, 'ann', 'a@example.com'), (2, 'ann', 'b@example.com'), (3, 'bob', NULL)"],
    "project": ["CREATE TABLE project (id VARCHAR PRIMARY KEY, name VARCHAR, budget INTEGER)",
                "INSERT INTO project VALUES ('a', 'x', 1), ('b', 'x', 2), ('c', 'x', 3)"],
    "data": ["CREATE TABLE data (id VARCHAR PRIMARY KEY, name VARCHAR, hash VARCHAR, payload TEXT)",
             "INSERT INTO data VALUES ('a', 'n', 'h', 'one'), ('b', 'n', 'h', 'two')"],
    # the store's own columns but one: still not the store's table
    "model": ["CREATE TABLE model (id VARCHAR PRIMARY KEY, architecture VARCHAR, label VARCHAR)",
              "INSERT INTO model VALUES ('a', 'LR', 'x'), ('b', 'LR', 'x')"],
    "scantype": ["CREATE TABLE scantype (id INTEGER PRIMARY KEY, name VARCHAR, owner VARCHAR)",
                 "INSERT INTO scantype VALUES (1, 'nightly', 'ann'), (2, 'nightly', 'bob')"],
}


def database_state(engine, kind):
    """Every table with its rows, its indexes and, for SQLite, the file's bytes."""
    inspector = sa.inspect(engine)
    with engine.connect() as connection:
        state = {name: (sorted(map(tuple, connection.exec_driver_sql(f'SELECT * FROM "{name}"').all())),
                        sorted(index["name"] for index in inspector.get_indexes(name)))
                 for name in inspector.get_table_names()}
    engine.dispose()
    if kind == "sqlite":
        path = engine.url.database
        state["file bytes"] = open(path, "rb").read()
        state["companion files"] = [suffix for suffix in ("-wal", "-shm") if os.path.exists(path + suffix)]
    return state


@pytest.mark.parametrize("table", sorted(FOREIGN_TABLES))
def test_a_database_holding_a_table_of_another_program_is_refused_unchanged(store, table):
    engine = store.engine()
    with engine.begin() as connection:
        for statement in FOREIGN_TABLES[table]:
            connection.exec_driver_sql(statement)
        connection.exec_driver_sql("CREATE TABLE invoices (id INTEGER PRIMARY KEY, total INTEGER)")
    before = database_state(engine, store.kind)
    for _ in range(2):  # refused again on the next call, and still nothing changed
        with pytest.raises(session_module.StoreError) as refused:
            session_module.get_session()
        message = str(refused.value)
        assert f"a table named like the store's that the store did not make: {table} (" in message, message
        assert "nothing in the database was changed" in message and "set ZORQ_QUORVEL_DSN to another URL" in message
        assert refused.value.setting == "ZORQ_QUORVEL_DSN"
        assert database_state(engine, store.kind) == before


def test_every_table_of_another_program_is_named(store):
    engine = store.engine()
    with engine.begin() as connection:
        for table in ("users", "scantype"):
            for statement in FOREIGN_TABLES[table]:
                connection.exec_driver_sql(statement)
    engine.dispose()
    with pytest.raises(session_module.StoreError, match=r"tables named like the store's that the store did not make: "
                                                        r"users \(it has the column email, which the store's table has "
                                                        r"not; it lacks the store's columns created, full_name, .*\) and "
                                                        r"scantype \(it has the column owner, which"):
        session_module.get_session()


# ------------------------------------------------------------ a statement refused mid-file

KEEP_USERS = {
    "sqlite": ["CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'users are kept here'); END"],
    "postgresql": ["CREATE FUNCTION keep_users() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN RAISE EXCEPTION 'users are kept here'; END $$",
                   "CREATE TRIGGER keep_users BEFORE DELETE ON users FOR EACH ROW EXECUTE FUNCTION keep_users()"],
}


def test_a_statement_refused_mid_file_is_a_store_error_naming_the_file(store):
    session_module.get_session()
    session_module.close_session()
    engine = session_module.get_engine()
    with engine.begin() as connection:  # an older store, whose duplicate user 0002 removes
        for index in NEW_INDEXES:
            connection.exec_driver_sql(f"DROP INDEX {index}")
        connection.exec_driver_sql("DELETE FROM migration WHERE name IN ('0002_natural_keys.sql', '0003_project_kpis.sql')")
        connection.exec_driver_sql("INSERT INTO users (id, username) VALUES (1, 'demo'), (2, 'demo')")
        for statement in KEEP_USERS[store.kind]:
            connection.exec_driver_sql(statement)
    engine.dispose()
    setattr(session_module, "__migrated", False)
    with pytest.raises(session_module.StoreError) as refused:
        session_module.get_session()
    message = str(refused.value)
    assert message.startswith("The core store could not apply its migration file 0002_natural_keys.sql: the database "
                              "refused one of its statements"), message
    assert "(The database said: users are kept here" in message and refused.value.store in message
    assert "DELETE" not in message and "SQL" not in message and refused.value.statement is None
    with engine.connect() as connection:  # the file rolled back whole; the next one did not run
        assert rows(connection, "SELECT id FROM users ORDER BY id") == [(1,), (2,)]
        assert {name for (name,) in connection.exec_driver_sql("SELECT name FROM migration")} == {
            "0001_chartsubmission_unique_hash.sql", "0004_profile_hash_key_in_mapping_only.sqlite.sql"}
    with engine.begin() as connection:
        connection.exec_driver_sql("DROP TRIGGER keep_users" + (" ON users" if store.kind == "postgresql" else ""))
    engine.dispose()
    # the next open runs the file again, and the ones after it
    registry = session_module.get_session()
    assert registry.execute(sa.text("SELECT id FROM users")).all() == [(1,)]
    assert sorted(n for (n,) in registry.query(models.Migration.name)) == shipped_migrations()
