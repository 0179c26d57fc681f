import datetime
import math
import uuid

import pytest
import sqlalchemy

from zorq_quorvel.engine.db import models
from zorq_quorvel.engine.db.models import Base, Config, Migration, ModelTestLogs, SchemaVersion, TelemetryEvent


@pytest.fixture
def session(bare_store):
    engine, registry = bare_store
    Base.metadata.create_all(bind=engine)
    return registry()


def test_package_and_tables():
    assert models.__all__ == ["Base", "Config", "Migration", "ModelTestLogs", "SchemaVersion", "TelemetryEvent"]
    assert sorted(Base.metadata.tables) == ["config", "migration", "schema_version", "telemetry_event", "test_logs"]
    assert [c.name for c in TelemetryEvent.__table__.primary_key] == ["user_id", "session_id", "timestamp"]
    # portable types: BLOB on SQLite, BYTEA on PostgreSQL
    from sqlalchemy.dialects import postgresql, sqlite

    for column in (ModelTestLogs.__table__.c.run_id, TelemetryEvent.__table__.c.user_id,
                   TelemetryEvent.__table__.c.session_id):
        assert isinstance(column.type, sqlalchemy.LargeBinary)
        assert column.type.compile(dialect=sqlite.dialect()) == "BLOB"
        assert column.type.compile(dialect=postgresql.dialect()) == "BYTEA"
    assert Config.__doc__ == "Persistent user configuration lives in this database"
    from zorq_quorvel.core.db import events  # noqa: F401  (the core store's base is another one)


def test_config_access(session):
    assert Config.get(session, "missing") is None
    assert Config.get_current_project_id(session) is None
    Config.set(session, Config.CURRENT_PROJECT, 12)
    assert Config.get_current_project_id(session) == 12
    Config.set(session, "k", {"a": [1, math.nan]})
    Config.set(session, "k", {"b": 2})
    assert session.query(Config).filter(Config.key == "k").count() == 1
    assert Config.get(session, "k") == {"b": 2}
    Config.set(session, "none", None)
    assert Config.get(session, "none") is None
    row = session.get(Config, "k")
    assert str(row) == "<ZORQ:Config k={'b': 2}>"
    assert repr(SchemaVersion(version=3)) == "<ZORQ:Schema version 3>"
    assert (Config.CURRENT_PROJECT, Config.UUID, Config.TELEMETRY_ENABLED) == (
        "current-project", "uuid", "telemetry-enabled")


def test_nan_is_read_back_as_text(session):
    Config.set(session, "f", [math.nan, math.inf])
    session.expire_all()
    assert Config.get(session, "f") == ["nan", "inf"]


def test_defaults_on_insert(session):
    given = uuid.uuid4().bytes
    session.add_all([ModelTestLogs(test_name="a"), ModelTestLogs(test_name="b"), ModelTestLogs(run_id=given)])
    session.add_all([Migration(name="one"), Migration(name="two", date=datetime.datetime(2020, 1, 2))])
    session.commit()
    ids = [row.run_id for row in session.query(ModelTestLogs).all()]
    assert len(set(ids)) == 3 and all(len(i) == 16 for i in ids) and given in ids
    one, two = session.get(Migration, "one"), session.get(Migration, "two")
    assert abs(one.date.replace(tzinfo=datetime.timezone.utc) - datetime.datetime.now(datetime.timezone.utc)) \
        < datetime.timedelta(minutes=1)
    assert two.date == datetime.datetime(2020, 1, 2)


def test_json_forms(session):
    started = datetime.datetime(2024, 5, 6, 7, 8, 9)
    log = ModelTestLogs(run_id=bytes(16), test_name="t", test_params={"x": 1}, test_started=started,
                        test_finished=started, result={"r": math.nan}, project="p", pipeline="q")
    session.add(log)
    session.commit()
    session.expire_all()
    entry = session.get(ModelTestLogs, bytes(16)).to_json()
    assert list(entry) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "result",
                           "project", "pipeline"]
    assert entry["run_id"] == "zzzz"
    assert entry["test_started"] == "2024-05-06T07:08:09"
    assert entry["result"] == {"r": "nan"}
    event = TelemetryEvent(user_id=bytes(16), session_id=uuid.UUID(int=1).bytes, timestamp=started,
                           event_type="scan", label="", zorq_token="secret")
    as_json = event.to_json()
    assert list(as_json) == ["userIndentifier", "sessionID", "eventType", "label", "timestamp", "accessToken"]
    assert as_json["userIndentifier"] == "zzzz" and as_json["accessToken"] == "secret"
    with pytest.raises(AttributeError):
        ModelTestLogs(run_id=bytes(16)).to_json()


def test_duplicate_telemetry_event_is_refused(session):
    started = datetime.datetime(2024, 5, 6)
    for _ in range(2):
        session.add(TelemetryEvent(user_id=b"u" * 16, session_id=b"s" * 16, timestamp=started))
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        session.commit()
