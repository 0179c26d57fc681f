import contextlib
import os
import pathlib
import subprocess
import sys
import tempfile
import uuid

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]

# The per-user data folder of the stores points into a private temporary
# folder before any module of the package is loaded.
os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zq-user-data-")
os.environ.pop("ZORQ_QUORVEL_DSN", None)
# Spark's Python workers run this interpreter, which has the extension
# installed, whichever folder of tests starts the shared session first.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)


@pytest.fixture
def tmp_json(tmp_path):
    """Writes a JSON document to a temporary file and returns its path."""
    import json

    def write(doc, name="config.json"):
        p = tmp_path / name
        p.write_text(json.dumps(doc))
        return p

    return write


@pytest.fixture
def handler_registries(monkeypatch):
    """Fresh, empty calculation handler registries for the duration of a test:
    (histogram handlers by type, generic handlers by name and type)."""
    import collections

    from zorq_quorvel.core import calculation_handlers as ch

    hist = {}
    generic = collections.defaultdict(dict)
    monkeypatch.setattr(ch, "HISTOGRAM_CALCULATION_HANDLERS", hist)
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", generic)
    return hist, generic


@pytest.fixture
def accuracy_handlers():
    """The accuracy metrics' handler table, put back as it was once the test ends
    (the handlers other back ends registered, Spark's once it is imported, included)."""
    from zorq_quorvel.core.metrics.accuracy import metrics

    registry = getattr(metrics, "__ACCURACY_METRIC_HANDLER_REGISTRY")
    before = {name: dict(handlers) if isinstance(handlers, dict) else handlers for name, handlers in registry.items()}
    yield registry
    registry.clear()
    registry.update(before)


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


@pytest.fixture(scope="session")
def fresh_postgres_database():
    """Makes new, empty databases on a PostgreSQL server (a context manager
    taking the server's URL)."""
    return new_postgres_database


@contextlib.contextmanager
def new_postgres_database(server_url):
    """A new, empty database on the server; its URL. Dropped afterwards."""
    import sqlalchemy as sa

    name = "zq_" + uuid.uuid4().hex[:16]
    admin = sa.create_engine(server_url, isolation_level="AUTOCOMMIT")
    with admin.connect() as connection:
        connection.exec_driver_sql(f'CREATE DATABASE "{name}"')
    url = sa.engine.make_url(server_url).set(database=name).render_as_string(hide_password=False)
    try:
        yield url
    finally:
        with admin.connect() as connection:
            connection.exec_driver_sql(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.dispose()
