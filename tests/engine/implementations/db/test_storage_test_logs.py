"""The test-log storage on the engine store."""
import datetime
import uuid

import pandas as pd
import pytest
from sqlalchemy import create_engine
from sqlalchemy.orm import scoped_session, sessionmaker

from zorq_quorvel.engine.db.models.base import Base
from zorq_quorvel.engine.db.serializer import json_serializer
from zorq_quorvel.engine.entities.results.entity_test_result import EntityTestResult
from zorq_quorvel.engine.implementations.db import SQLiteStorageTestLogs
from zorq_quorvel.engine.interfaces.db import StorageTestLogs

UTC = datetime.timezone.utc


@pytest.fixture
def session(tmp_path):
    """A session on a private engine with the package's tables and serializer."""
    engine = create_engine(f"sqlite:///{tmp_path / 'logs.db'}", json_serializer=json_serializer)
    Base.metadata.create_all(engine)
    registry = scoped_session(sessionmaker(bind=engine))
    yield registry()
    registry.remove()
    engine.dispose()


def result_of(name="z_score", started=datetime.datetime(2024, 1, 2, 3, 4, 5), project=None, result=None):
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params={"threshold": 2.5},
                            test_started=started, test_finished=started, result=result, project=project)


def test_store_writes_the_documented_row(session):
    segments = pd.DataFrame([{"name": "global", "mask": [True], "number_of_samples": 1}])
    summary = pd.DataFrame([{"name": "z", "issues_found": 0, "threshold": float("nan")}])
    logged = result_of(result=(segments, pd.DataFrame(), summary))
    storage = SQLiteStorageTestLogs(db_session=session)
    assert isinstance(storage, StorageTestLogs)
    storage.store(logged)
    (row,) = storage.get()
    assert row.run_id == logged.run_id.bytes and row.test_params == {"threshold": 2.5}
    assert row.result == {"segments": [{"name": "global", "number_of_samples": 1}], "issues": [],
                          "issue_summary": [{"name": "z", "issues_found": 0, "threshold": None}]}
    assert list(row.result) == ["segments", "issues", "issue_summary"]


@pytest.mark.parametrize("result, document", [(None, None), ((pd.DataFrame(), pd.DataFrame(), None),
                                                             {"segments": [], "issues": [], "issue_summary": {}})])
def test_result_documents(session, result, document):
    frame = pd.DataFrame({"mask": []})
    if result is not None:
        result = (frame,) + result[1:]
    storage = SQLiteStorageTestLogs(session)
    storage.store(result_of(result=result))
    assert storage.get()[0].result == document


def test_lists_and_refusals(session):
    storage = SQLiteStorageTestLogs(session)
    storage.store([])
    storage.store([result_of("a"), result_of("b")])
    assert sorted(row.test_name for row in storage.get()) == ["a", "b"]
    with pytest.raises(ValueError, match="'EntityTestResult' required as input, 'int' provided"):
        storage.store(3)
    assert len(storage.get("ignored")) == 2


def test_filters(session):
    storage = SQLiteStorageTestLogs(session)
    early, late = datetime.datetime(2024, 1, 1), datetime.datetime(2024, 6, 1)
    storage.store([result_of("a", early, "p"), result_of("b", late), result_of("c", late, "p")])
    names = lambda **filters: sorted(row.test_name for row in storage.get(**filters))
    assert names(test_name="a") == ["a"]
    assert names(test_name_in=["a", "c"]) == ["a", "c"]
    assert names(test_started_ge=early, test_started_lt=late) == ["a"]
    assert names(project=None) == ["b"]
    assert names(test_started_between=(early, late)) == ["a", "b", "c"]
    assert names(test_name_in=[]) == []


@pytest.mark.parametrize("name", ["name", "test_name_like", "in", "_run_id", "test__name", "test_name_", "tést_name",
                                  "test name", ""])
def test_unknown_filter_names(session, name):
    with pytest.raises(TypeError, match=f"get\\(\\) got unexpected keyword argument '{name}'"):
        SQLiteStorageTestLogs(session).get(**{name: 1})


@pytest.mark.parametrize("name, message", [
    # one letter-underscore pair per repeat: a backtracking matcher recursed once per pair until the stack ran out
    ("a" + "_a" * 30000, "a filter name of 60001 characters; .* at most 128 characters long"),
    ("test_name" * 20, "a filter name of 180 characters"),
    ("test_\ud800", "unexpected keyword argument 'test_\\\\ud800'"),  # a lone surrogate, written escaped
])
def test_filter_names_that_are_no_column_are_refused_in_one_pass(session, name, message):
    with pytest.raises(TypeError, match=message):
        SQLiteStorageTestLogs(session).get(**{name: 1})
    assert SQLiteStorageTestLogs(session).get(test_name="a") == []


def test_failed_commit_leaves_the_session_usable(session):
    storage = SQLiteStorageTestLogs(session)
    stored = result_of("a")
    storage.store(stored)
    twin = result_of("b")
    twin.run_id = stored.run_id
    with pytest.raises(Exception):
        storage.store(twin)
    storage.store(result_of("c"))
    assert sorted(row.test_name for row in storage.get()) == ["a", "c"]


def test_default_session_is_the_engine_store(tmp_path, monkeypatch):
    from zorq_quorvel.engine.db import db

    monkeypatch.setattr(db, "_dsn", f"sqlite:///{tmp_path / 'engine.db'}")
    monkeypatch.setattr(db, "_engine", None)
    monkeypatch.setattr(db, "_scoped_session", None)
    monkeypatch.setattr(db, "__migrated", False)
    try:
        storage = SQLiteStorageTestLogs()
        assert storage.db_session is db.get_session()
        storage.store(result_of("a"))
        assert storage.get(test_name="a")[0].to_json()["test_name"] == "a"
    finally:
        db._scoped_session.remove()
        db._engine.dispose()


@pytest.mark.parametrize("filters, words", [
    ({"test_name": ["x"]}, "got a list for the filter 'test_name': it takes one value"),
    ({"test_name": {"a": 1}}, "got a dict for the filter 'test_name': it takes one value"),
    ({"test_started_ge": [1, 2]}, "got a list for the filter 'test_started_ge'"),
    ({"result": {"issues": []}}, "got a dict for the filter 'result'"),
    ({"test_name_in": "abc"}, "got a str for the filter 'test_name_in': it takes a list of values"),
    ({"test_name_in": [["a"]]}, "got a list of 1 items for the filter 'test_name_in'"),
    ({"test_name_in": {"a": 1}}, "got a dict for the filter 'test_name_in'"),
    ({"test_started_between": [1]}, "got a list of 1 items for the filter 'test_started_between': it takes a list "
                                    "of two values"),
    ({"test_started_between": [1, {"x": 2}]}, "got a list of 2 items for the filter 'test_started_between'"),
])
def test_a_filter_value_of_a_type_its_operator_cannot_take_is_refused_before_the_query(session, filters, words):
    storage = SQLiteStorageTestLogs(session)
    storage.store(result_of("a"))
    with pytest.raises(TypeError) as refused:
        storage.get(**filters)
    text = str(refused.value)
    assert words in text and "[SQL" not in text and "SELECT" not in text
    assert [row.test_name for row in storage.get(test_name="a")] == ["a"]  # the session goes on
