import datetime
import time

import pytest
import sqlalchemy as sa

import zorq_quorvel.core.db.models as models
from zorq_quorvel.core.db.models import (
    ChartSubmission,
    Config,
    Contributor,
    Data,
    DataConfig,
    DataFeatureProfile,
    Issue,
    IssueAggregate,
    Metric,
    Migration,
    Model,
    Project,
    Scan,
    ScanConfig,
    ScanStatus,
    ScanType,
    SchemaVersion,
    Segment,
    Snapshot,
    User,
)
from zorq_quorvel.core.db.models.scan import SCAN_TYPE_MAP
from zorq_quorvel.core.snapshot_stage import SnapshotStage, SnapshotStatus

ALL = [
    "Base", "ChartSubmission", "DataFeatureProfile", "Config", "Contributor", "Data", "DataConfig", "Issue",
    "IssueAggregate", "Metric", "Migration", "Model", "Project", "Scan", "ScanStatus", "ScanConfig", "ScanType",
    "SchemaVersion", "Segment", "Snapshot", "User", "get_engine", "get_session", "get_session_factory",
]


def test_facade_names_and_tables():
    namespace = {}
    exec("from zorq_quorvel.core.db.models import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)
    assert models.__all__ == ALL
    # the template's table joins them once its module is imported (the module table test imports every module)
    assert set(models.Base.metadata.tables) - {"template"} == {
        "chartsubmission", "datafeatureprofile", "config", "contributor", "data", "dataconfig", "model", "migration",
        "project", "scan", "scantype", "metric", "issue", "issueaggregate", "segment", "scanconfig",
        "schema_version", "snapshot", "users",
    }
    for cls in (Scan, Issue, Data, Project, User):
        assert isinstance(cls, type(models.Base)) and issubclass(cls, models.Base)


def test_importing_the_bus_subscribes_the_handlers():
    from zorq_quorvel.core.db import events, handlers

    before = {event: len(events.EVENT_HANDLERS[event]) for event in events.Events}
    handlers.register_db_handlers()
    assert {event: len(events.EVENT_HANDLERS[event]) for event in events.Events} == before
    assert handlers.record_distributions in events.EVENT_HANDLERS[events.Events.SNAPSHOT_CREATED]
    assert handlers.push_content_to_dashboard in events.EVENT_HANDLERS[events.Events.SUMMARY_CREATED]


def columns(engine, table):
    return [c["name"] for c in sa.inspect(engine).get_columns(table)]


def test_schema_of_a_new_store(session, store):
    engine = session.get_bind()
    assert columns(engine, "chartsubmission") == ["id", "hash", "created", "summary"]
    assert columns(engine, "datafeatureprofile") == [
        "id", "hash", "created", "feature", "condition", "type", "distinct_values", "maximum_value",
        "minimum_value", "num_missing_values", "percentage_missing_values",
    ]
    assert columns(engine, "users") == ["id", "username", "password", "full_name", "is_active", "roles", "created", "modified"]
    assert columns(engine, "segment")[-2:] == ["parent_id", "metric_tag"]
    # a profile's hash refers to the data rows of that hash: a key in the mapping on
    # every store, written into no table (a key onto the non-unique data.hash is
    # refused by PostgreSQL and stops SQLite's integrity tools)
    assert [key.target_fullname for key in DataFeatureProfile.__table__.c.hash.foreign_keys] == ["data.hash"]
    assert sa.inspect(engine).get_foreign_keys("datafeatureprofile") == []


def test_a_profile_table_stored_without_the_key_stays_in_use(session, store):
    """A store file whose profile table was made before the key existed reads
    and writes its profiles as before."""
    if store.kind != "sqlite":
        pytest.skip("the profile table is made again on SQLite files only")
    engine = session.get_bind()
    session.close()
    # the table as it was made before: the same columns, no key
    old_table = sa.schema.CreateTable(DataFeatureProfile.__table__, include_foreign_key_constraints=[])
    with engine.begin() as connection:
        connection.exec_driver_sql("DROP TABLE datafeatureprofile")
        connection.execute(old_table)
        connection.exec_driver_sql("INSERT INTO datafeatureprofile (hash, feature) VALUES ('h1', 'old')")
    assert sa.inspect(engine).get_foreign_keys("datafeatureprofile") == []
    session.add_all([Data(name="d", hash="h1"), DataFeatureProfile(hash="h1", feature="new")])
    session.commit()
    assert [p.feature for p in session.query(Data).one().feature_profiles] == ["old", "new"]


def test_template_time_stamps(store):
    from zorq_quorvel.core.db.models.__template__ import Template

    engine = store.engine()
    models.Base.metadata.create_all(engine, tables=[Template.__table__])
    with sa.orm.Session(engine) as s:
        row = Template(name="a")
        assert row.created is None
        s.add(row)
        s.commit()
        assert row.modified is None
        assert abs(row.created - datetime.datetime.utcnow()) < datetime.timedelta(seconds=30)
        created = row.created
        row.name = "b"
        s.commit()
        assert row.modified is not None and row.created == created
    engine.dispose()
    models.Base.metadata.remove(Template.__table__)


def test_template_table_only_after_explicit_import():
    import subprocess
    import sys

    code = (
        "import zorq_quorvel.core.db.events\n"
        "from zorq_quorvel.core.db.models import Base\n"
        "print('template' in Base.metadata.tables, len(Base.metadata.tables))\n"
        "import zorq_quorvel.core.db.models.__template__\n"
        "print('template' in Base.metadata.tables)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "19", "True"]


# ---------------------------------------------------------------- configuration


def test_config_get_set_and_text(session):
    assert Config.get(session, "missing") is None
    assert session.get(Config, "missing") is None
    Config.set(session, "k", {"a": [1, 2]})
    Config.set(session, "k", "second")
    assert session.query(Config).filter_by(key="k").count() == 1
    assert Config.get(session, "k") == "second"
    Config.set(session, "none", None)
    assert Config.get(session, "none") is None and session.get(Config, "none") is not None
    assert Config.get_current_project_id(session) is None
    Config.set(session, Config.CURRENT_PROJECT, 7)
    assert Config.get_current_project_id(session) == 7
    row = session.get(Config, "uuid")
    assert str(row) == f"<ZORQ:Config uuid={row.value}>"
    assert (Config.CURRENT_PROJECT, Config.UUID, Config.TELEMETRY_ENABLED) == ("current-project", "uuid", "telemetry-enabled")


def test_config_set_commits_pending_work(session):
    session.add(Model(architecture="x", label="y"))
    Config.set(session, "k", 1)
    session.rollback()
    assert session.query(Model).count() == 1


# ---------------------------------------------------------------- data, contributors, chart tables


def test_data_config_and_profiles(session):
    data = Data(name="d", hash="h1")
    assert data.config is None and Data.summary is None
    config = DataConfig(config_details={"dataset": {"label": "y"}})
    data.config = config
    assert config.data is data
    twin = Data(name="other", hash="h1")
    session.add_all([data, twin, DataFeatureProfile(hash="h1", feature="a"), DataFeatureProfile(hash="nowhere", feature="b")])
    session.commit()
    assert len(data.id) == 22 and config.data_id == data.id
    assert [p.feature for p in data.feature_profiles] == ["a"] == [p.feature for p in twin.feature_profiles]
    data.summary = {"x": 1}
    session.expire_all()
    assert session.get(Data, data.id).config.config_details == {"dataset": {"label": "y"}}


def test_replaced_data_config_stays_without_owner(session):
    data = Data(name="d", hash="h")
    data.config = DataConfig(config_details={"n": 1})
    session.add(data)
    session.commit()
    data.config = DataConfig(config_details={"n": 2})
    session.commit()
    rows = sorted((r.config_details["n"], r.data_id) for r in session.query(DataConfig))
    assert rows == [(1, None), (2, data.id)]


def test_contributor(session):
    user = User.get_current_user(session)
    project = Project(name="p", owner=user)
    contributor = Contributor(user=user, project=project)
    session.add(contributor)
    session.commit()
    assert contributor.read_only is False and isinstance(contributor.id, int)
    assert user.users == [contributor] and project.contributors == [contributor]
    assert Contributor().__json__() == ("id", "user_id", "project_id", "read_only")
    assert Contributor().__json__() is contributor.__json__()


def test_chart_table_defaults(session):
    before = datetime.datetime.now()
    profile = DataFeatureProfile(hash="h", feature="f")
    summary = ChartSubmission(hash="h", summary={"a": [["x"], [1]]})
    session.add_all([profile, summary])
    session.commit()
    assert profile.num_missing_values == 0 and profile.percentage_missing_values == 0.0 and profile.condition is None
    assert before - datetime.timedelta(seconds=1) <= profile.created <= datetime.datetime.now()
    assert summary.id is not None and summary.summary == {"a": [["x"], [1]]}


def test_one_summary_per_hash(session):
    session.add(ChartSubmission(hash="same"))
    session.commit()
    session.add(ChartSubmission(hash="same"))
    with pytest.raises(sa.exc.IntegrityError):
        session.commit()
    session.rollback()


# ---------------------------------------------------------------- migration tables


def test_migration_tables(session):
    session.add(Migration(name="x.sql"))
    session.commit()
    row = session.get(Migration, "x.sql")
    assert abs(row.date - datetime.datetime.utcnow()) < datetime.timedelta(seconds=30)
    session.expunge(row)
    session.add(Migration(name="x.sql"))
    with pytest.raises(sa.exc.IntegrityError):
        session.commit()
    session.rollback()
    assert repr(SchemaVersion(version=3)) == "<ZORQ:Schema version 3>"


# ---------------------------------------------------------------- users, projects, models, snapshots, scans


def test_current_user(session):
    session.add(User(username="someone"))
    session.commit()
    demo = User.get_current_user(session)
    assert demo.username == "demo" and demo.is_active is True and demo.password is None
    assert User.get_current_user(session) is demo
    assert session.query(User).filter_by(username="demo").count() == 1
    assert repr(demo) == f'<User [{demo.id}] demo "None">'
    assert User.lookup("demo") is demo and User.lookup("nobody") is None
    assert User.identify(demo.id) is demo and User.identify(999) is None
    assert demo.identity == demo.id
    assert User().__json__() == ("id", "username", "full_name", "is_active", "roles")


def test_current_user_never_commits_callers_half_built_rows(session):
    half_built = Model(architecture="half")
    session.add(half_built)
    user = User.get_current_user(session)
    assert user.id is not None
    session.rollback()
    assert session.query(Model).count() == 0


@pytest.mark.parametrize("roles, names", [("admin,viewer", ["admin", "viewer"]), ("admin, viewer", ["admin", " viewer"]), ("", [""]), (None, [])])
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_password_never_stored_in_clear(session):
    user = User(username="u", password="s3cret")
    session.add(user)
    session.commit()
    stored = session.execute(sa.text("select password from users where username = 'u'")).scalar()
    assert "s3cret" not in stored and stored.startswith("pbkdf2_sha256$")
    assert user.check_password("s3cret") and not user.check_password("wrong")
    # a stored digest copied to another row stays the same digest
    copy = User(username="v", password=stored)
    assert copy.password == stored and copy.check_password("s3cret")
    # text that only starts like a digest is hashed like any password
    lookalike = User(username="w", password="pbkdf2_sha256$1$short")
    assert lookalike.password != "pbkdf2_sha256$1$short" and lookalike.check_password("pbkdf2_sha256$1$short")


class UserProject:
    def __init__(self, name, criteria=None):
        self.name = name
        self._selection_criteria = criteria


def test_project_rows(session):
    first = Project.to_db(session, UserProject("p"))
    second = Project.to_db(session, UserProject("q", "age > 3"))
    assert first is not second and first.id is None and first.owner_id is None
    session.add_all([first, second])
    session.commit()
    demo = User.get_current_user(session)
    assert first.owner_id == demo.id and first.deleted is False and first.selection_criteria is None
    assert first.modified is None
    first.name = "renamed"
    session.commit()
    assert first.modified is not None
    assert sorted(p.name for p in demo.projects) == ["q", "renamed"]
    assert first.__json__() == ("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted")


def test_snapshot_rows(session):
    project = Project(name="p")
    model = Model(architecture="tree", label="m")
    base = Data(name="d", hash="h")
    older = Snapshot(name="s1", project=project, model=model, data=base, stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL)
    session.add(older)
    session.commit()
    time.sleep(0.01)
    newer = Snapshot(name="s2", project=project, data=base, comparison_data=Data(name="c", hash="g"), stage="PRODUCTION")
    session.add(newer)
    session.commit()
    assert older.id != newer.id and older.comparison_data_id is None and older.comparison_data is None
    assert session.execute(sa.text("select stage from snapshot where name = 's1'")).scalar() == "PRE_PRODUCTION"
    session.expire_all()
    assert session.get(Snapshot, older.id).stage is SnapshotStage.PRE_PRODUCTION
    assert [s.name for s in project.snapshots] == ["s1", "s2"]
    assert Snapshot().__json__()[-3:] == ("status", "significant_features", "meta")
    assert not hasattr(Data, "snapshots")


def test_scan_rows(session):
    snapshot = Snapshot(name="s")
    kind = ScanType(name="ACCURACY METRICS")
    start = datetime.datetime(2024, 1, 1, 10, 0, 0)
    scan = Scan(name="Scan 1", snapshot=snapshot, type=kind, start_time=start, status=ScanStatus.STARTED)
    assert scan.duration == 0
    top = Segment(name="all", business_rule="all", volume_percent_total=1.0, metric_tag="::", scan=scan)
    child = Segment(name="c", business_rule="a > 1", volume_percent_total=0.25, metric_tag=":a:b:", parent=top, scan=scan)
    assert repr(child) == "<Segment None: None a > 1 0.25>"
    Issue(scan=scan, segment=child, issue="accuracy", metric_value=0.2, lower_threshold=0.5, upper_threshold=1.0)
    IssueAggregate(scan=scan, issue_name="accuracy_below_threshold", feature_count=1.0, params=["f"])
    Metric(scan=scan, name="accuracy", value=0.2)
    scan.config = ScanConfig(config={"t": [0.5, 1.0]})
    session.add(scan)
    session.commit()
    assert scan.modified is None and scan.created is not None
    scan.end_time = datetime.datetime(2024, 1, 1, 10, 1, 30, 500000)
    scan.status = ScanStatus.COMPLETED
    session.commit()
    assert scan.modified is not None and scan.duration == 90.5
    assert session.execute(sa.text("select status from scan")).scalar() == "COMPLETED"
    session.expire_all()
    scan = session.get(Scan, scan.id)
    assert scan.type.name == "ACCURACY METRICS" and scan.config.config == {"t": [0.5, 1.0]}
    assert [s.name for s in scan.segments if s.parent is None] == ["all"]
    top = next(s for s in scan.segments if s.name == "all")
    assert [c.name for c in top.children] == ["c"] and top.parent_id is None
    assert scan.issues[0].segment.name == "c" and scan.issuesaggregate[0].params == ["f"] and scan.metrics[0].value == 0.2
    assert snapshot.scans == [scan]
    assert len(SCAN_TYPE_MAP) == 11 and "SPARSITY" not in SCAN_TYPE_MAP and SCAN_TYPE_MAP["DATA ISSUES"] == "Data"
    # ABANDONED is only ever shown, for a started scan whose process has gone
    assert [m.value for m in ScanStatus] == ["started", "completed", "failed", "abandoned"]


def test_bulk_scan_results_in_one_transaction(session):
    import numpy as np
    import shortuuid

    from zorq_quorvel.core.db.models.scan import store_scan_results

    scan = Scan(name="Scan 1", status=ScanStatus.COMPLETED)
    segments = [{"name": "all", "business_rule": "all", "volume": np.int64(20), "volume_percent_total": 1.0, "metric_tag": "::"},
                {"name": "old", "business_rule": "age > 40", "volume": 5.0, "volume_percent_total": np.float32(0.25)}]
    issues = [{"issue": "accuracy", "metric_value": np.float64(0.2), "lower_threshold": 0.5, "upper_threshold": 1.0, "segment": "old"},
              {"issue": "accuracy", "metric_value": float("nan"), "segment": "nowhere"}]
    aggregates = [{"issue_name": "accuracy_below_threshold", "issues_found_count": 2.0, "params": ["age", float("nan")]}]
    metrics = [{"name": "accuracy", "value": 0.2}]
    given = dict(segments[0])
    store_scan_results(session, scan, segments=segments, issues=issues, aggregates=aggregates, metrics=metrics, config={"t": (0.5, 1.0)})
    assert segments[0] == given  # the caller's mappings are not changed
    session.expire_all()
    scan = session.query(Scan).one()
    assert sorted(s.name for s in scan.segments) == ["all", "old"]
    keys = [s.id for s in scan.segments] + [i.id for i in scan.issues]
    assert len(set(keys)) == 4 and all(len(k) == 22 and set(k) <= set(shortuuid.get_alphabet()) for k in keys)
    linked = {i.segment.name if i.segment else None for i in scan.issues}
    assert linked == {"old", None}
    assert scan.issuesaggregate[0].params == ["age", "nan"]
    assert scan.metrics[0].value == 0.2 and scan.config.config == {"t": [0.5, 1.0]}


def test_bulk_scan_results_write_nothing_on_error(session):
    from zorq_quorvel.core.db.models.scan import store_scan_results

    with pytest.raises(ValueError, match="The table issue has no column 'no_such_column'."):
        store_scan_results(session, Scan(name="bad"), segments=[{"name": "a"}], issues=[{"no_such_column": 1}])
    assert not session.new
    with pytest.raises(sa.exc.StatementError):
        store_scan_results(session, Scan(name="bad"), segments=[{"name": "a", "volume": "not a number"}])
    session.rollback()
    assert session.query(Segment).count() == 0 and session.query(Scan).count() == 0


def test_concurrent_first_current_user_creates_one(session, store):
    import threading

    from zorq_quorvel.core.db.models import get_session

    barrier = threading.Barrier(8)
    found, errors = [], []

    def ask():
        try:
            barrier.wait()
            found.append(User.get_current_user(get_session()).id)
        except Exception as error:  # reported below
            errors.append(error)
        finally:
            get_session().remove()

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and len(set(found)) == 1
    assert session.query(User).filter_by(username="demo").count() == 1
