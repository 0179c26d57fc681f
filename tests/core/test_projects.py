"""Projects: opening, listing, identity, changes and KPIs, through the store."""
import json

import pytest

from zorq_quorvel.core import projects
from zorq_quorvel.core.db import events
from zorq_quorvel.core.db.models import Project as ProjectRecord
from zorq_quorvel.core.projects import Project


@pytest.fixture
def recorded():
    """The events raised during a test, in order."""
    seen = []

    def record(event, *arguments):
        seen.append((event, arguments))

    events.GLOBAL_HANDLERS.add(record)
    try:
        yield seen
    finally:
        events.GLOBAL_HANDLERS.discard(record)


def kinds(seen):
    return [event for event, _ in seen if event != events.Events.DB_RECORD_CREATED]


def test_open_creates_once_and_returns_the_stored_project(session, recorded):
    created = projects.open("credit")
    assert created.id is not None
    assert session.get(ProjectRecord, created.id).name == "credit"
    recorded.clear()
    again = projects.open("credit")
    assert again.id == created.id and again is not created
    assert kinds(recorded) == []
    assert session.query(ProjectRecord).filter_by(name="credit").count() == 1


def test_open_without_creating_an_unknown_name(session):
    with pytest.raises(FileNotFoundError) as raised:
        projects.open("nowhere", create_if_missing=False)
    assert str(raised.value) == "No existing project 'nowhere'"
    assert session.query(ProjectRecord).count() == 0


def test_listing_keeps_one_project_per_name_and_leaves_deleted_ones_out(session):
    first = Project("shared")
    Project("shared")
    gone = Project("gone")
    session.get(ProjectRecord, gone.id).deleted = True
    session.commit()
    listed = projects.get_all_projects()
    assert [project.name for project in listed] == ["shared"]
    assert listed[0].id == first.id
    assert projects.open("shared").id == first.id
    with pytest.raises(FileNotFoundError):
        projects.open("gone", create_if_missing=False)


def test_identity_and_display(session):
    one, other = Project("same", _id="a"), Project("same", _id="b")
    assert one == other and hash(one) == hash(other) == hash("same")
    assert one != "same"
    assert repr(Project("p", _id="k")) == '<ZORQ:Project [k] "p">'
    html = Project("<b>bold</b>", _id="k")._repr_html_()
    assert html == "\n<h3>&lt;b&gt;bold&lt;/b&gt;</h3>\n<p>Project ID: k</p>\n"


def test_changing_name_or_criteria_rewrites_the_record(session, recorded):
    project = Project("before", selection_criteria="all")
    recorded.clear()
    project.name = "before"
    project.selection_criteria = "all"
    assert kinds(recorded) == []
    project.selection_criteria = "recent"
    project.name = "after"
    assert kinds(recorded) == [events.Events.PROJECT_UPDATED] * 2
    session.expire_all()
    row = session.get(ProjectRecord, project.id)
    assert (row.name, row.selection_criteria) == ("after", "recent")


def test_a_failing_update_rolls_back_and_leaves_nothing_pending(session):
    project = Project("kept")
    stranger = Project("unknown", _id="no-such-key")
    with pytest.raises(ValueError, match="No stored project has the key 'no-such-key'"):
        stranger.name = "renamed"
    assert not session.dirty and not session.new
    assert session.get(ProjectRecord, project.id).name == "kept"


def test_kpis_start_with_the_defaults_in_order(session):
    project = Project("k", _id="k1")
    written = json.loads(project.get_kpis())
    assert list(written) == [
        "nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis",
        "debias_pipeline_kpis", "percentage_fn_privileged", "percentage_fn_unprivileged",
        "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain",
        "decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
        "percentage_capture_additional_good_customers"]
    assert project.get_kpis().startswith('{\n  "nr_issues_found": 0,')
    given = {"nr_issues_found": 3}
    assert Project("k", _id="k1", _kpis=given).kpis is given and given["nr_pipelines_run"] == 0
    assert Project("k", _id="k1", _kpis={}).kpis["nr_issues_found"] == 0
    assert project.get_kpis_dataframe().shape == (0, 0)


class FinalPipeline:
    def __init__(self):
        self.assigned = 0

    def assign_final(self):
        self.assigned += 1


def test_kpis_are_folded_stored_and_read_back(session, recorded):
    project = Project("kpi")
    pipeline = FinalPipeline()
    data = {"percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.2,
            "diff_priv_unpriv_due_mislabel": 0.3, "additional_good_customers_potential_gain": 4}
    debias = {"decrease_in_diff_priv_unpriv_due_mislabel": 0.5, "decrease_in_nr_customers_mislabeled_due_bias": 6,
              "percentage_capture_additional_good_customers": 0.7}
    recorded.clear()
    returned = project.update_kpis(types_pipeline_run=["data", "data", "debias"], nr_pipelines_run=2,
                                   nr_issues_found=0, nr_issues_tested=5, data_pipeline_kpis=data,
                                   debias_pipeline_kpis=debias, pipeline_object=pipeline)
    assert returned is None
    assert kinds(recorded) == [events.Events.PROJECT_KPIS_UPDATED]
    kpis = project.kpis
    assert sorted(kpis["types_pipeline_run"]) == ["data", "debias"]
    assert (kpis["nr_pipelines_run"], kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (2, 0, 5)
    assert kpis["diff_priv_unpriv_due_mislabel"] == 0.3 and kpis["percentage_capture_additional_good_customers"] == 0.7
    assert pipeline.assigned == 1
    frame = project.get_kpis_dataframe()
    assert list(frame.index) == [0, 1] and frame.loc[0, "percentage_fn_privileged"] == 0.1
    assert not session.dirty
    session.expire_all()
    stored = json.loads(session.get(ProjectRecord, project.id).kpis)
    assert stored == json.loads(json.dumps(kpis))
    reopened = projects.open("kpi")
    assert reopened.kpis == stored and reopened.kpis["nr_issues_tested"] == 5


def test_kpis_without_arguments_are_stored_and_announced(session, recorded):
    project = Project("plain")
    recorded.clear()
    assert project.update_kpis() is None
    # the store's own record announcement is dispatched inside the KPI event's
    assert [event for event, _ in recorded] == [events.Events.DB_RECORD_CREATED, events.Events.PROJECT_KPIS_UPDATED]
    assert recorded[1][1] == (project, project.kpis)
    session.expire_all()
    assert json.loads(session.get(ProjectRecord, project.id).kpis)["nr_issues_found"] == 0
    assert Project.from_record(session.get(ProjectRecord, project.id)).kpis == project.kpis


def test_a_second_project_of_a_name_shares_the_stored_record(session):
    first = Project("same-name")
    second = Project("same-name")
    assert second.id == first.id
    assert session.query(ProjectRecord).filter_by(name="same-name").count() == 1
    other = Project("other-name")
    with pytest.raises(ValueError, match="Another project is named 'same-name' already"):
        other.name = "same-name"
    session.expire_all()
    assert session.get(ProjectRecord, other.id).name == "other-name"


def test_kpis_without_a_pipeline_object_fail_before_the_headlines(session):
    project = Project("k", _id="k1")
    with pytest.raises(AttributeError):
        project.update_kpis(debias_pipeline_kpis={"decrease_in_diff_priv_unpriv_due_mislabel": 1})
    assert project.kpis["debias_pipeline_kpis"] and project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0


def test_rebuilding_raises_no_event(session, recorded):
    record = ProjectRecord(name="r", selection_criteria="c")
    session.add(record)
    session.commit()
    rebuilt = Project.from_record(record)
    assert (rebuilt.id, rebuilt.selection_criteria) == (record.id, "c")
    assert Project.from_json({"name": "j", "id": "i"}).id == "i"
    assert kinds(recorded) == []
    with pytest.raises(KeyError):
        Project.from_json({"name": "j"})
