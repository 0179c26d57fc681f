"""Fixtures of the core store: every store test runs on a fresh SQLite file
and on a fresh database of a private local PostgreSQL server."""
import os
import pathlib
import subprocess
import tempfile
import uuid

import pytest
import sqlalchemy as sa

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def postgres_url():
    """The URL of a PostgreSQL server: the one the test command started, or
    one started here. A run that cannot have one fails."""
    url = os.environ.get("ZQ_TEST_POSTGRES_URL")
    if url:
        yield url
        return
    folder = tempfile.mkdtemp(prefix="zq-postgres-")
    script = REPO / "scripts" / "postgres.sh"
    started = subprocess.run(["bash", str(script), "start", folder], capture_output=True, text=True)
    if started.returncode != 0:
        pytest.fail("PostgreSQL could not be started for the store tests:\n" + started.stderr, pytrace=False)
    try:
        yield started.stdout.strip().splitlines()[-1]
    finally:
        subprocess.run(["bash", str(script), "stop", folder], capture_output=True)


class StoreDatabase:
    """One fresh database: its URL and dialect name."""

    def __init__(self, kind, url):
        self.kind = kind
        self.url = url

    def engine(self):
        return sa.create_engine(self.url)


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_path):
    """A fresh, empty database of each kind (not yet used by the store)."""
    if request.param == "sqlite":
        yield StoreDatabase("sqlite", "sqlite:///" + str(tmp_path / "core.db"))
        return
    server_url = request.getfixturevalue("postgres_url")
    name = "zq_" + uuid.uuid4().hex[:16]
    admin = sa.create_engine(server_url, isolation_level="AUTOCOMMIT")
    with admin.connect() as connection:
        connection.exec_driver_sql(f'CREATE DATABASE "{name}"')
    url = sa.engine.make_url(server_url).set(database=name).render_as_string(hide_password=False)
    try:
        yield StoreDatabase("postgresql", url)
    finally:
        with admin.connect() as connection:
            connection.exec_driver_sql(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.dispose()


def reset_session_module(session_module, url):
    registry = session_module._Session
    if registry is not None:
        registry.remove()
    if session_module._engine is not None:
        session_module._engine.dispose()
    session_module._dsn = url
    session_module._engine = None
    session_module._Session = None
    setattr(session_module, "__migrated", False)


@pytest.fixture
def store(database):
    """The core store pointed at a fresh database; yields the database."""
    from zorq_quorvel.core.db.models import session as session_module

    saved = session_module._dsn
    reset_session_module(session_module, database.url)
    try:
        yield database
    finally:
        reset_session_module(session_module, saved)


@pytest.fixture
def session(store):
    """The calling thread's session of a fresh, migrated store."""
    from zorq_quorvel.core.db.models import get_session

    return get_session()
