import os
import tempfile

import pytest

# The per-user folders and the default store point into a private temporary
# folder before the store module is first imported.
_HOME = tempfile.mkdtemp(prefix="zq-engine-store-")
os.environ["XDG_DATA_HOME"] = os.path.join(_HOME, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_HOME, "config")
os.environ["ZORQ_DSN"] = "sqlite:///" + os.path.join(_HOME, "default-engine.db")


@pytest.fixture(params=["sqlite", "postgresql"])
def engine_url(request, tmp_path):
    """The URL of a fresh database of each kind: a new SQLite file, a new
    database of the private PostgreSQL server."""
    if request.param == "sqlite":
        yield f"sqlite:///{tmp_path / 'engine.db'}"
        return
    new_database = request.getfixturevalue("fresh_postgres_database")
    with new_database(request.getfixturevalue("postgres_url")) as url:
        yield url


@pytest.fixture
def engine_store(engine_url, point_engine_store):
    """The engine store module pointed at a fresh database, in its imported state."""
    return point_engine_store(engine_url)


@pytest.fixture
def bare_store(engine_url):
    """A session factory on a fresh database (no tables yet)."""
    from sqlalchemy import create_engine
    from sqlalchemy.orm import scoped_session, sessionmaker

    from zorq_quorvel.engine.db.serializer import json_serializer

    engine = create_engine(engine_url, json_serializer=json_serializer)
    registry = scoped_session(sessionmaker(bind=engine))
    yield engine, registry
    registry.remove()
    engine.dispose()
