"""Fixtures of the core store: every store test runs on a fresh SQLite file
and on a fresh database of a private local PostgreSQL server."""
import pytest
import sqlalchemy as sa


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
    new_database = request.getfixturevalue("fresh_postgres_database")
    with new_database(request.getfixturevalue("postgres_url")) as url:
        yield StoreDatabase("postgresql", url)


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
def point_core_store():
    """Points the core store at a URL, as a process that starts with it finds
    it (a function of the URL); the store is restored afterwards."""
    from zorq_quorvel.core.db.models import session as session_module

    saved = session_module._dsn
    yield lambda url: reset_session_module(session_module, url)
    reset_session_module(session_module, saved)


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
