import os
import subprocess
import sys
import textwrap
import threading

import pytest
import sqlalchemy as sa

from zorq_quorvel.core.db import migrate as migrate_module
from zorq_quorvel.core.db.models import session as session_module


def run_fresh(code, env_changes):
    """Runs `code` in a new interpreter with the environment changed."""
    env = dict(os.environ)
    env.pop("ZORQ_QUORVEL_DSN", None)
    env.update(env_changes)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.rstrip("\n").split("\n")


LOAD = """
    import os
    from zorq_quorvel.core.db.models import session as s
    print(s.get_dsn())
    print(s.USER_DATA_DIR)
    print(os.path.isdir(s.USER_DATA_DIR))
    try:
        s.get_engine()
        print(s.get_engine().dialect.name, "connect_args" in repr(s.get_engine().url))
    except Exception as error:
        print("engine error", type(error).__name__)
"""


def test_default_url_is_a_file_in_the_user_data_folder(tmp_path):
    dsn, folder, exists, *_ = run_fresh(LOAD, {"XDG_DATA_HOME": str(tmp_path)})
    assert folder.startswith(str(tmp_path))
    assert exists == "True"
    assert dsn == "sqlite:///" + os.path.join(folder, "zorq_quorvel_core.db")


def test_url_from_environment_creates_no_folder(tmp_path, postgres_url):
    dsn, folder, exists, engine = run_fresh(LOAD, {"XDG_DATA_HOME": str(tmp_path), "ZORQ_QUORVEL_DSN": postgres_url})
    assert dsn == postgres_url
    assert exists == "False"
    assert engine.startswith("postgresql")


def test_empty_url_creates_the_folder_and_fails_on_first_engine(tmp_path):
    dsn, folder, exists, engine = run_fresh(LOAD, {"XDG_DATA_HOME": str(tmp_path), "ZORQ_QUORVEL_DSN": ""})
    assert dsn == ""
    assert exists == "True"
    assert engine == "engine error StoreError"


def test_same_registry_and_one_migration(store, monkeypatch):
    calls = []
    real = migrate_module.migrate
    monkeypatch.setattr(migrate_module, "migrate", lambda engine, registry: calls.append(1) or real(engine, registry))
    first = session_module.get_session()
    assert session_module.get_session() is first is session_module.get_session_factory()
    assert calls == [1]
    assert first.get_bind().url.render_as_string(hide_password=False) == store.url


def test_concurrent_first_calls_migrate_once(store, monkeypatch):
    calls = []
    real = migrate_module.migrate
    monkeypatch.setattr(migrate_module, "migrate", lambda engine, registry: calls.append(1) or real(engine, registry))
    barrier = threading.Barrier(8)
    results, errors = [], []

    def first_call():
        try:
            barrier.wait()
            registry = session_module.get_session()
            results.append((registry, session_module.get_engine()))
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=first_call) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert calls == [1]
    assert len({id(registry) for registry, _ in results}) == 1
    assert len({id(engine) for _, engine in results}) == 1


def test_sessions_are_per_thread(session):
    seen = []
    thread = threading.Thread(target=lambda: seen.append(session_module.get_session()()))
    thread.start()
    thread.join()
    assert seen[0] is not session()


def test_shortuuid_sql_function_on_sqlite_only(session, store):
    with session_module.get_engine().connect() as connection:
        if store.kind == "sqlite":
            first = connection.exec_driver_sql("select shortuuid()").scalar()
            second = connection.exec_driver_sql("select shortuuid()").scalar()
            assert isinstance(first, str) and len(first) == 22 and first != second
        else:
            with pytest.raises(sa.exc.ProgrammingError):
                connection.exec_driver_sql("select shortuuid()")


def test_engine_uses_url_replaced_before_first_use(store, tmp_path):
    other = tmp_path / "other.db"
    session_module._dsn = "sqlite:///" + str(other)
    session_module.get_session()
    assert other.exists()


def test_failed_migration_is_retried(store, monkeypatch):
    real = migrate_module.migrate

    def broken(engine, registry):
        raise RuntimeError("The disk is full.")

    monkeypatch.setattr(migrate_module, "migrate", broken)
    with pytest.raises(RuntimeError):
        session_module.get_session()
    assert getattr(session_module, "__migrated") is False
    monkeypatch.setattr(migrate_module, "migrate", real)
    registry = session_module.get_session()
    assert getattr(session_module, "__migrated") is True
    assert "config" in sa.inspect(registry.get_bind()).get_table_names()


def test_close_session_as_first_operation(store):
    session_module.close_session()
    assert getattr(session_module, "__migrated") is True
    registry = session_module.get_session()
    assert not registry().in_transaction()


OWNER_ONLY = """
    import os, stat
    from zorq_quorvel.core import projects
    from zorq_quorvel.core.db.models import session as s
    os.umask(0o022)
    projects.open("private")
    with s.get_engine().connect() as connection:
        print(connection.exec_driver_sql("PRAGMA journal_mode").scalar())
        connection.exec_driver_sql("SELECT count(*) FROM users").all()
        for suffix in ("", "-wal", "-shm", "-journal", ".lock"):
            path = s.SQLITE_DB_PATH + suffix
            if os.path.exists(path):
                print(suffix or "db", oct(stat.S_IMODE(os.stat(path).st_mode)))
"""


def test_default_store_files_are_owner_only_and_write_ahead_logged(tmp_path):
    """The default store holds the users table with password digests."""
    mode, *files = run_fresh(OWNER_ONLY, {"XDG_DATA_HOME": str(tmp_path)})
    assert mode == "wal"
    modes = dict(line.split() for line in files)
    assert {"db", "-wal", "-shm"} <= set(modes)
    assert set(modes.values()) == {"0o600"}


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_sqlite_connections_wait_for_a_busy_store(session, store):
    engine = session_module.get_engine()
    with engine.connect() as connection:
        assert connection.exec_driver_sql("PRAGMA busy_timeout").scalar() == 60000
