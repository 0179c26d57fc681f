import datetime
import logging
import os
import sys
import uuid

import pytest

from zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLMProvider
from zorq_quorvel.engine.daemons import utils
from zorq_quorvel.engine.telemetry import Event, Telemetry


@pytest.mark.parametrize("text, written", [("hello", "hello\r\n"), ("", "\r\n")])
def test_output_ends_lines_with_carriage_return_and_line_feed(capsys, text, written):
    utils.output(text)
    assert capsys.readouterr().out == written


def test_pong_and_language_model_status(publisher, monkeypatch):
    class Model:
        name = 'Fake running ("m")'

    utils.publish_pong_message(publisher)
    monkeypatch.delenv("ZORQ_LLM_ENABLED", raising=False)
    utils.publish_llm_info(publisher)
    monkeypatch.setattr(LLMProvider, "_instance", Model())
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "1")
    utils.publish_llm_info(publisher)
    assert publisher.sent == [{"type": "pong", "result": None}, {"type": "llm_enabled", "llm_enabled": None},
                              {"type": "llm_enabled", "llm_enabled": 'Fake running ("m")'}]


def test_test_logs(publisher, engine_db):
    utils.publish_logs({}, publisher)
    assert publisher.sent == [{"type": "test_logs", "result": []}]
    with pytest.raises(TypeError, match="get\\(\\) got unexpected keyword argument 'bogus'"):
        utils.publish_logs({"bogus": 1}, publisher)
    assert len(publisher.sent) == 1


@pytest.mark.parametrize("payload, value", [({"path": {"file": "f.py"}}, "f.py"), ({"path": "f.py"}, None), ({}, None),
                                            ({"path": {"workspace": "w"}}, None), ({"path": {"file": None}}, None)])
def test_value_from_json(payload, value):
    assert utils.get_value_from_json(payload, "path", "file") == value


def test_workspace_switch_chooses_and_restores(workspace, tmp_path):
    inner = workspace / "pkg"
    inner.mkdir()
    (inner / "job.py").write_text("")
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    before_path, before_cwd = list(sys.path), os.getcwd()
    cases = [(str(inner / "job.py"), str(workspace), str(workspace)),
             (str(inner / "job.py"), str(outside), str(inner)),
             (str(inner / "job.py"), str(workspace / "missing"), str(inner)),
             (str(tmp_path / "nowhere" / "job.py"), None, before_cwd),
             (str(inner / "job.py"), str(tmp_path), str(inner))]  # a workspace outside the scan root is ignored
    for filename, folder, chosen in cases:
        with utils.chdir_project_workspace(filename, folder):
            assert os.getcwd() == chosen and sys.path[-1] == chosen
        assert sys.path == before_path and os.getcwd() == before_cwd
    with pytest.raises(RuntimeError):
        with utils.chdir_project_workspace(str(inner / "job.py"), str(workspace)):
            raise RuntimeError("user code failed")
    assert sys.path == before_path and os.getcwd() == before_cwd


def test_scan_root_check(workspace, tmp_path, monkeypatch):
    (tmp_path / "outside.py").write_text("")
    os.symlink(tmp_path / "outside.py", workspace / "link.py")
    utils.check_scan_root(str(workspace / "pipeline.py"))
    for path in (str(tmp_path / "outside.py"), str(workspace / "link.py"), str(workspace / ".." / "outside.py")):
        with pytest.raises(PermissionError):
            utils.check_scan_root(path)
    monkeypatch.setattr(utils, "SCAN_ROOT", str(tmp_path))
    utils.check_scan_root(str(tmp_path / "outside.py"))


def test_recommendations_of_a_scan(workspace, engine_parts):
    scanner, repository, _ = engine_parts
    result = utils.scan_file(scanner, str(workspace / "pipeline.py"))
    records = utils.generate_recommendations(repository, result)
    assert records and [r["rank"] for r in records] == sorted(r["rank"] for r in records)
    assert len({r["test_id"] for r in records}) == len(records)
    assert list(records[0]) == ["zorq_api", "description", "code_line", "line_no", "test_id", "content", "rank"]
    # the inner step "scaled" (parent raw, child X) gets no records
    assert {r["line_no"] for r in records} == {2, 4}
    z_score = next(r for r in records if r["zorq_api"] == "zorq.z_score")
    assert z_score["test_id"].startswith("z_score__") and "version" not in z_score["content"]
    assert z_score["code_line"].startswith("Line ")
    again = utils.generate_recommendations(repository, result)
    assert {r["test_id"] for r in again}.isdisjoint(r["test_id"] for r in records)
    assert utils.generate_recommendations(repository, scanner.scan_code("")) == []


def test_recommender_classes():
    classes = utils.get_all_recommenders()
    assert [c.__name__ for c in classes] == ["DistributionChangesTestRecommender", "GenericDatasetTestRecommender",
                                            "MixedDatatypesTestRecommender", "ModelTestRecommender",
                                            "UnivariateTestRecommender", "CategoricalDataTestRecommender"]


@pytest.fixture
def telemetry(engine_db):
    return Telemetry(zorq_token="running-token", session_id=uuid.UUID(int=9), user_id=uuid.UUID(int=8))


def cache_event(telemetry, label, microsecond=0):
    stamp = datetime.datetime(2024, 2, 3, 4, 5, 6, microsecond, tzinfo=datetime.timezone.utc)
    event = Event(event_type="scan", label=label, user_id=uuid.UUID(int=1), session_id=uuid.UUID(int=2), timestamp=stamp,
                  zorq_token="old-token")
    telemetry.save_or_cache_telemetry(event)
    return str(event.event_id)


def test_cached_events_are_sent_once_as_delivered_events(dashboard, telemetry, caplog):
    ids = [cache_event(telemetry, "a"), cache_event(telemetry, "b", 5)]
    with caplog.at_level(logging.DEBUG):
        utils.send_stored_telemetry_to_dashboard(telemetry)
    (sent,) = dashboard.bodies("/api/activities")
    assert sent == [{"userIndentifier": str(uuid.UUID(int=1)), "timestamp": "2024-02-03T04:05:06+00:00",
                     "sessionID": str(uuid.UUID(int=2)), "accessToken": "running-token", "eventType": "scan",
                     "label": "a", "eventID": ids[0]},
                    {"userIndentifier": str(uuid.UUID(int=1)), "timestamp": "2024-02-03T04:05:06.000005+00:00",
                     "sessionID": str(uuid.UUID(int=2)), "accessToken": "running-token", "eventType": "scan",
                     "label": "b", "eventID": ids[1]}]
    assert telemetry.select_all() == []
    assert "tok-123" not in caplog.text and "running-token" not in caplog.text and "pw-Secret" not in caplog.text
    utils.send_stored_telemetry_to_dashboard(telemetry)
    assert len(dashboard.requests) == 2


@pytest.mark.parametrize("setup", ["empty", "no key", "switched off", "rejected"])
def test_flush_keeps_events_or_sends_nothing(dashboard, telemetry, monkeypatch, setup):
    if setup != "empty":
        cache_event(telemetry, "a")
    if setup == "no key":
        dashboard.reply("/api/login", (403, ""))
    if setup == "switched off":
        monkeypatch.setenv("ZORQ_TELEMETRY", "0")
    if setup == "rejected":
        dashboard.reply("/api/activities", (500, ""))
    utils.send_stored_telemetry_to_dashboard(telemetry)
    assert len(dashboard.bodies("/api/activities")) == (1 if setup == "rejected" else 0)
    assert len(telemetry.select_all()) == (0 if setup == "empty" else 1)
    if setup in ("empty", "switched off"):
        assert dashboard.requests == []


def test_flush_never_fails(telemetry, monkeypatch):
    monkeypatch.setattr(telemetry, "claim_cached", lambda: None)
    utils.send_stored_telemetry_to_dashboard(telemetry)


def test_error_report(dashboard, telemetry, monkeypatch):
    reply = utils.log_error_to_dashboard(telemetry, "KeyError: 'x'", "test", "z_score")
    assert reply.status_code == 200
    assert dashboard.bodies("/api/daemon_errors") == [{"userId": str(uuid.UUID(int=8)), "sessionId": str(uuid.UUID(int=9)),
                                                       "errorMessage": "KeyError: 'x'", "eventType": "test",
                                                       "label": "z_score"}]
    assert dashboard.requests[-1]["headers"]["Authorization"] == "Bearer tok-123"
    monkeypatch.setenv("ZORQ_TELEMETRY", "0")
    assert utils.log_error_to_dashboard(telemetry, "E: x", "scan", "") is None
    assert len(dashboard.requests) == 2


CACHING_PROCESS = """
import datetime, sys, time, uuid
from zorq_quorvel.engine.telemetry.metrics import Event
from zorq_quorvel.engine.telemetry.telemetry import Telemetry

telemetry = Telemetry(zorq_token="t", session_id=uuid.UUID(int=2), user_id=uuid.UUID(int=1))
for number in range(int(sys.argv[1])):
    telemetry.save_or_cache_telemetry(Event(
        event_type="scan", label=f"event-{number}", user_id=uuid.UUID(int=1), session_id=uuid.UUID(int=2),
        timestamp=datetime.datetime.now(datetime.timezone.utc), zorq_token="t"))
    time.sleep(0.01)
"""


def test_events_cached_while_a_flush_runs_are_kept_for_the_next(dashboard, telemetry, engine_db, tmp_path):
    """One process caches an event every 10 ms while this one flushes every
    0.1 s (the dashboard taking 0.05 s to answer, so events arrive between a
    flush's read and its delete): every event reaches the dashboard exactly
    once."""
    import subprocess
    import time

    original = dashboard.server.RequestHandlerClass.do_POST

    def slow_post(handler):
        time.sleep(0.05)
        original(handler)

    dashboard.server.RequestHandlerClass.do_POST = slow_post
    engine_db.get_session().close()  # the store is made and migrated before the writer starts
    count = 150
    writer = subprocess.Popen([sys.executable, "-c", CACHING_PROCESS, str(count)],
                              env=dict(os.environ, ZORQ_DSN=engine_db._dsn), stderr=subprocess.PIPE)
    flushes = 0
    while writer.poll() is None:
        utils.send_stored_telemetry_to_dashboard(telemetry)
        flushes += 1
        time.sleep(0.1)
    assert writer.returncode == 0, writer.stderr.read()
    utils.send_stored_telemetry_to_dashboard(telemetry)
    sent = [record["label"] for body in dashboard.bodies("/api/activities") for record in body]
    assert flushes >= 5 and sorted(sent) == sorted(f"event-{number}" for number in range(count))
    assert telemetry.select_all() == []
