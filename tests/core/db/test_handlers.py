import pytest
import sqlalchemy as sa

from zorq_quorvel.core import config as config_module
from zorq_quorvel.core.db import events, handlers
from zorq_quorvel.core.db.models import Contributor, Data, DataConfig, Project, User


class FakeDataset:
    def __init__(self, name, checksum="c1", target="income"):
        self.name = name
        self.id = "dataset-id"
        self.overall_checksum = checksum
        self.target_name = target


def test_get_or_create(session):
    created = handlers.get_or_create(session, Data, name="d", hash="h")
    assert created.id is None and created not in session
    session.add(created)
    session.commit()
    assert handlers.get_or_create(session, Data, name="d", hash="h") is created
    session.add(Data(name="d", hash="h"))
    session.commit()
    with pytest.raises(sa.exc.MultipleResultsFound):
        handlers.get_or_create(session, Data, name="d", hash="h")


def test_store_created_dataset(session, monkeypatch):
    records = []
    recorder = records.append
    events.register_handler(events.Events.DB_RECORD_CREATED, recorder)
    document = {"dataset": {"label": None}}
    monkeypatch.setattr(config_module, "get_function_config", lambda: None)
    monkeypatch.setattr(config_module, "get_config", lambda: document)
    try:
        handlers.store_created_dataset(FakeDataset(""))
        handlers.store_created_dataset(FakeDataset(""))
    finally:
        events.EVENT_HANDLERS[events.Events.DB_RECORD_CREATED].discard(recorder)
    (row,) = session.query(Data).all()
    assert row.name == "dataset-id" and row.hash == "c1"
    assert row.config.config_details == {"dataset": {"label": "income"}}
    # the replaced configuration stays without owner
    assert sorted(c.data_id is None for c in session.query(DataConfig)) == [False, True]
    assert records == [row, row]


class UserProject:
    def __init__(self, project_id):
        self.id = project_id
        self.run_validated = None


def test_validate_permissions_to_run_pipeline(session):
    demo = User.get_current_user(session)
    other = User(username="other")
    owned = Project(name="mine", owner=demo)
    shared = Project(name="shared", owner=other)
    read_only = Project(name="read only", owner=other)
    session.add_all([owned, shared, read_only,
                     Contributor(user=demo, project=shared), Contributor(user=demo, project=read_only, read_only=True)])
    session.commit()
    results = {}
    for project in (owned, shared, read_only):
        user_project = UserProject(project.id)
        handlers.validate_permissions_to_run_pipeline(user_project)
        results[project.name] = user_project.run_validated
    assert results == {"mine": True, "shared": 1, "read only": 0}
    unsaved = UserProject(None)
    handlers.validate_permissions_to_run_pipeline(unsaved)
    assert unsaved.run_validated is None
