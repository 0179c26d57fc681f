import os
import tempfile

import pytest

# The per-user folders and the default store point into a private temporary
# folder before the store module is first imported.
_HOME = tempfile.mkdtemp(prefix="zq-engine-store-")
os.environ["XDG_DATA_HOME"] = os.path.join(_HOME, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_HOME, "config")
os.environ["ZORQ_DSN"] = "sqlite:///" + os.path.join(_HOME, "default-engine.db")


@pytest.fixture
def engine_store(tmp_path, monkeypatch):
    """The engine store module pointed at a new SQLite file, in its imported state."""
    from zorq_quorvel.engine.db import db

    path = tmp_path / "engine.db"
    monkeypatch.setattr(db, "_dsn", f"sqlite:///{path}")
    monkeypatch.setattr(db, "_engine", None)
    monkeypatch.setattr(db, "_scoped_session", None)
    monkeypatch.setattr(db, "__migrated", False)
    yield db
    if hasattr(db._scoped_session, "remove"):
        db._scoped_session.remove()
    if db._engine is not None:
        db._engine.dispose()


@pytest.fixture
def sqlite_session(tmp_path):
    """A session factory on a fresh SQLite file with the store's tables."""
    from sqlalchemy import create_engine
    from sqlalchemy.orm import scoped_session, sessionmaker

    from zorq_quorvel.engine.db.serializer import json_serializer

    engine = create_engine(f"sqlite:///{tmp_path / 'plain.db'}", json_serializer=json_serializer)
    registry = scoped_session(sessionmaker(bind=engine))
    yield engine, registry
    registry.remove()
    engine.dispose()
