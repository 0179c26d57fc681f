import json
import os
import sys

import pytest

from zorq_quorvel.engine.daemons import request_handlers as handlers


class FailingReports:
    """A telemetry object whose dashboard is out of reach."""

    user_id = session_id = "x"

    def get_session_key(self):
        raise ConnectionError("dashboard unreachable")

    def __bool__(self):
        return True


def scan(engine_parts, publisher, path, workspace=None, results=None, **options):
    scanner, repository, _ = engine_parts
    request = {"action": "scan", "path": {"file": path, "workspace": workspace}}
    results = {} if results is None else results
    handlers.handle_scan(action_json=request, code_scanner=scanner, recommender_repository=repository,
                         scan_results_dict=results, publisher_socket=publisher, **options)
    return results


@pytest.mark.parametrize("request_json", [{"action": "scan"}, {"action": "scan", "path": "f.py"},
                                          {"action": "scan", "path": {"workspace": "w"}},
                                          {"action": "scan", "path": {"file": None}}])
def test_scan_without_a_file(engine_parts, publisher, capsys, request_json):
    scanner, repository, _ = engine_parts
    handlers.handle_scan(request_json, scanner, repository, {}, publisher)
    assert publisher.sent == [{"type": "scan_failure", "result": "No file provided", "filename": None}]
    assert capsys.readouterr().out == ""


def test_scan_publishes_lineage_then_recommendations(engine_parts, publisher, workspace, capsys):
    results = scan(engine_parts, publisher, "pipeline.py")
    lineage, recommendations = publisher.sent
    assert list(lineage) == ["type", "result", "filename"] and lineage["type"] == "df_lineage"
    assert set(json.loads(lineage["result"])) >= {"objects", "edges"} and lineage["filename"] == "pipeline.py"
    assert list(recommendations) == ["type", "msg", "result", "filename"]
    assert recommendations["msg"] == "Scanned pipeline.py" and recommendations["result"]
    assert list(results) == ["pipeline.py"]
    lines = capsys.readouterr().out.split("\r\n")
    assert lines[:6] == [f"Workspace: {workspace}", "Scanning Python File: pipeline.py", "Completed scan.",
                         "Scan produced 3 objects.", "Getting recommendations from scan...",
                         f"Scan produced {len(recommendations['result'])} recommendations."]
    first = results["pipeline.py"]
    scan(engine_parts, publisher, "pipeline.py", results=results, produce_recommendations=False)
    assert results["pipeline.py"] is not first and publisher.sent[-1]["type"] == "df_lineage" and len(publisher.sent) == 3


def test_a_result_a_later_scan_replaces_is_freed_with_its_data(engine_parts, publisher, workspace):
    # a result's states link parents and children both ways: only the cycle
    # collector frees a replaced one, and the script's frames with it
    import gc
    import weakref

    results = scan(engine_parts, publisher, "pipeline.py", produce_recommendations=False)
    frames = [weakref.ref(state.value) for state in results["pipeline.py"].values if hasattr(state.value, "columns")]
    assert frames and all(frame() is not None for frame in frames)
    collecting = gc.isenabled()
    gc.disable()
    try:
        scan(engine_parts, publisher, "pipeline.py", results=results, produce_recommendations=False)
        assert all(frame() is None for frame in frames)
        kept = [weakref.ref(state.value) for state in results["pipeline.py"].values if hasattr(state.value, "columns")]
        # a scan of another file replaces nothing: the results kept stay whole
        (workspace / "other.py").write_text("x = 1\n")
        scan(engine_parts, publisher, "other.py", results=results, produce_recommendations=False)
        assert all(frame() is not None for frame in kept) and list(results) == ["pipeline.py", "other.py"]
    finally:
        if collecting:
            gc.enable()


def test_scan_refuses_files_it_cannot_or_may_not_run(engine_parts, publisher, workspace, tmp_path, capsys):
    marker = tmp_path / "ran.txt"
    (tmp_path / "outside.py").write_text(f"open({str(marker)!r}, 'w').write('ran')\n")
    results = {"missing.py": "earlier"}
    for path in ("missing.py", str(tmp_path / "outside.py")):
        scan(engine_parts, publisher, path, results=results)
    assert [(r["type"], r["filename"]) for r in publisher.sent] == [("scan_failure", "missing.py"),
                                                                   ("scan_failure", str(tmp_path / "outside.py"))]
    assert "outside the folder" in publisher.sent[1]["result"]
    assert not marker.exists() and results == {"missing.py": "earlier"}
    assert "Scan Exception: missing.py" in capsys.readouterr().out


@pytest.mark.parametrize("swapped", ["file", "folder"])
def test_a_file_swapped_for_a_link_after_the_check_is_not_run(engine_parts, publisher, workspace, tmp_path,
                                                               monkeypatch, swapped):
    """The path is changed into a symbolic link to a file outside the root
    between the root check and the run: what runs is the checked file."""
    from zorq_quorvel.engine.daemons import utils

    marker = tmp_path / "ran.txt"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "job.py").write_text(f"open({str(marker)!r}, 'w').write('ran')\n")
    inner = workspace / "pkg"
    inner.mkdir()
    (inner / "job.py").write_text("import pandas as pd\ninside = pd.DataFrame({'a': [1, 2]})\n")
    original = utils.chdir_project_workspace

    def swap_then_enter(filename, workspace_folder=None):
        if swapped == "file":
            (inner / "job.py").unlink()
            os.symlink(outside / "job.py", inner / "job.py")
        else:
            (inner / "job.py").unlink()
            inner.rmdir()
            os.symlink(outside, inner)
        return original(filename, workspace_folder)

    monkeypatch.setattr(utils, "chdir_project_workspace", swap_then_enter)
    results = scan(engine_parts, publisher, "pkg/job.py", produce_recommendations=False)
    assert not marker.exists()
    assert publisher.sent[0]["type"] == "df_lineage" and results["pkg/job.py"].list_dataframes() == ["inside"]


@pytest.mark.parametrize("kind", ["link-to-outside", "link-in-folder", "fifo", "folder", "missing"])
def test_reading_a_scan_file_follows_no_link_out_of_the_root(workspace, tmp_path, kind):
    from zorq_quorvel.engine.daemons import utils

    (tmp_path / "secret.py").write_text("print('outside')\n")
    if kind == "link-to-outside":
        os.symlink(tmp_path / "secret.py", workspace / "target.py")
        expected = PermissionError
    elif kind == "link-in-folder":
        os.symlink(tmp_path, workspace / "linked")
        os.symlink("linked/secret.py", workspace / "target.py")
        expected = PermissionError
    elif kind == "fifo":
        os.mkfifo(workspace / "target.py")
        expected = FileNotFoundError
    elif kind == "folder":
        (workspace / "target.py").mkdir()
        expected = FileNotFoundError
    else:
        expected = FileNotFoundError
    with pytest.raises(expected):
        utils.read_scan_file("target.py")


def test_reading_a_scan_file_decodes_it_as_source_and_caches_its_lines(workspace):
    import linecache

    from zorq_quorvel.engine.daemons import utils

    (workspace / "latin.py").write_bytes(b"# -*- coding: latin-1 -*-\r\nname = '\xe9'\r\n")
    text = utils.read_scan_file("latin.py")
    assert text == "# -*- coding: latin-1 -*-\nname = '\u00e9'\n"
    assert linecache.getlines(os.path.realpath(workspace / "latin.py")) == text.splitlines(True)


def test_scan_failure_of_the_user_file_restores_the_process(engine_parts, publisher, workspace):
    (workspace / "broken.py").write_text("import pandas as pd\nraise ValueError('bad data')\n")
    before_path, before_cwd = list(sys.path), os.getcwd()
    scan(engine_parts, publisher, "broken.py", telemetry=FailingReports())
    assert publisher.sent == [{"type": "scan_failure", "result": "bad data", "filename": "broken.py"}]
    assert sys.path == before_path and os.getcwd() == before_cwd


def test_a_file_that_exits_ends_its_scan_only(engine_parts, publisher, workspace):
    (workspace / "exits.py").write_text("import sys\nsys.exit(3)\n")
    before_path, before_cwd = list(sys.path), os.getcwd()
    results = scan(engine_parts, publisher, "exits.py")
    assert publisher.sent == [{"type": "scan_failure", "result": "3", "filename": "exits.py"}] and results == {}
    assert sys.path == before_path and os.getcwd() == before_cwd


def recommended(engine_parts, publisher, workspace, alias="z_score", line_no=4):
    results = scan(engine_parts, publisher, "pipeline.py")
    record = next(r for r in publisher.sent[1]["result"] if r["zorq_api"] == f"zorq.{alias}" and r["line_no"] == line_no)
    publisher.sent.clear()
    return results, record


def run_test(engine_parts, publisher, results, request, tests=None, telemetry=None):
    tests = {} if tests is None else tests
    handlers.handle_run_test(action_json=request, scan_results_dict=results, test_results_dict=tests,
                             rca_recommender=engine_parts[2], telemetry=telemetry, publisher_socket=publisher)
    return tests


def test_test_result_carries_a_bound_plan(engine_parts, publisher, workspace, engine_db, capsys):
    results, record = recommended(engine_parts, publisher, workspace)
    config = dict(record["content"], version="9.9.9")
    request = {"action": "test", "test_id": record["test_id"], "path": "pipeline.py", "line_no": 4, "test_config": config}
    tests = run_test(engine_parts, publisher, results, request)
    (reply,) = publisher.sent
    assert reply["type"] == "test_result" and reply["filename"] == "pipeline.py" and config["version"] == "2.0.0"
    result = reply["result"]
    assert list(result)[-1] == "test_id" and result["test_id"] == record["test_id"]
    assert result["result"]["issues"][0]["feature"] == "income"
    assert result["rca_config"]["rca"]["default_entrypoint"] == "outliers"
    assert tests == {record["test_id"]: result}
    out = capsys.readouterr().out
    assert f"Test started: {record['test_id']}\r\nUsing scan results for pipeline.py\r\n" in out
    assert out.endswith(f"Test finished: {record['test_id']}\r\n")


@pytest.mark.parametrize(
    "request_json, reply",
    [({"test_id": "t1", "path": "never.py", "line_no": 1, "test_config": {}},
      {"type": "test_failure", "result": "'never.py'", "test_id": "t1", "filename": "never.py"}),
     ({"path": "pipeline.py"}, {"type": "test_failure", "result": "'test_id'", "test_id": None, "filename": "pipeline.py"}),
     ({"test_id": "t2"}, {"type": "test_failure", "result": "'path'", "test_id": "t2", "filename": None}),
     ({"test_id": "t3", "path": "pipeline.py", "line_no": 1, "test_config": "not a map"},
      {"type": "test_failure", "test_id": "t3", "filename": "pipeline.py"})],
)
def test_test_failures_always_answer(engine_parts, publisher, workspace, request_json, reply, engine_db):
    results = {"pipeline.py": engine_parts[0].scan_code("x = 1\n")}
    tests = run_test(engine_parts, publisher, results, dict(request_json, action="test"), telemetry=FailingReports())
    (sent,) = publisher.sent
    assert {k: sent[k] for k in reply} == reply
    assert tests == {}  # a failed test keeps nothing


def test_the_test_result_map_stays_bounded(engine_parts, publisher, workspace, engine_db):
    results = {"pipeline.py": engine_parts[0].scan_code("x = 1\n")}
    tests = {"t-failed": {"an": "older success"}}
    tests.update({f"earlier-{number}": {"kept": number} for number in range(500)})
    run_test(engine_parts, publisher, results, {"test_id": "t-failed", "path": "never.py"}, tests)
    for number in range(50):  # failing requests with large unique ids
        run_test(engine_parts, publisher, results, {"test_id": f"{number:>20000}", "path": "never.py"}, tests)
    assert len(publisher.sent) == 51 and all(reply["type"] == "test_failure" for reply in publisher.sent)
    assert len(tests) == 64 and "t-failed" not in tests
    assert list(tests) == [f"earlier-{number}" for number in range(436, 500)]  # the newest are kept


def test_empty_scan_entry_gets_no_reply(engine_parts, publisher, capsys):
    tests = run_test(engine_parts, publisher, {"p.py": None}, {"test_id": "t", "path": "p.py"})
    handlers.handle_run_rca(action_json={"test_id": "t", "path": "p.py"}, scan_results_dict={"p.py": None},
                            publisher_socket=publisher, telemetry=None)
    assert publisher.sent == [] and tests == {}


def test_run_dsa_is_not_implemented(publisher):
    with pytest.raises(NotImplementedError):
        handlers.handle_run_dsa({}, {}, {}, publisher, None)
    assert publisher.sent == []


def test_rca_walks_the_plan_of_a_failed_test(engine_parts, publisher, workspace, engine_db, capsys):
    results, record = recommended(engine_parts, publisher, workspace)
    request = {"action": "test", "test_id": "t", "path": "pipeline.py", "line_no": 4, "test_config": dict(record["content"])}
    run_test(engine_parts, publisher, results, request)
    plan = publisher.sent.pop()["result"]["rca_config"]
    handlers.handle_run_rca(action_json={"test_id": "t", "path": "pipeline.py", "test_config": dict(record["content"]),
                                         "rca_config": plan},
                            scan_results_dict=results, publisher_socket=publisher, telemetry=None)
    (reply,) = publisher.sent
    assert reply["type"] == "rca_result" and reply["filename"] == "pipeline.py"
    outcome = reply["result"]
    assert list(outcome) == ["result", "state", "test_id", "interpretation"] and outcome["state"] == "completed"
    assert [key.split(" - ")[0] for key in outcome["result"]] == ["outliers"] * 3
    assert 'is at Dataset with variable names "scaled" (created on line 3)' in outcome["interpretation"]
    lines = [line for line in capsys.readouterr().out.split("\r\n") if line.startswith("RCA")]
    assert lines == ["RCA started on failed test : t", "RCA finished on failed test : t", "RCA published on failed test : t"]


@pytest.mark.parametrize("request_json, inner", [({"test_id": "t", "path": "never.py"}, ("'never.py'", "t", "never.py")),
                                                 ({"path": "p.py"}, ("'test_id'", None, "p.py")),
                                                 ({"test_id": "t", "path": "p.py", "test_config": {}, "rca_config": {}},
                                                  (None, "t", "p.py"))])
def test_rca_failures_always_answer(engine_parts, publisher, request_json, inner, capsys):
    handlers.handle_run_rca(action_json=request_json, scan_results_dict={"p.py": engine_parts[0].scan_code("x = 1\n")},
                            publisher_socket=publisher, telemetry=FailingReports())
    (reply,) = publisher.sent
    assert reply["type"] == "rca_failure" and "filename" not in reply
    details = reply["result"]
    assert details["state"] == "error" and (details["test_id"], details["filename"]) == inner[1:]
    if inner[0]:
        assert details["result"] == inner[0]
    assert "Error" in capsys.readouterr().err


def test_a_test_of_an_earlier_scan_of_the_file_names_both_scans(engine_parts, publisher, workspace, engine_db):
    results, earlier = recommended(engine_parts, publisher, workspace)
    scan(engine_parts, publisher, "pipeline.py", results=results)  # the file is scanned again
    latest = next(r for r in publisher.sent[1]["result"] if r["zorq_api"] == "zorq.z_score" and r["line_no"] == 4)
    publisher.sent.clear()
    request = {"action": "test", "path": "pipeline.py", "line_no": 4}
    tests = run_test(engine_parts, publisher, results, dict(request, test_id=earlier["test_id"],
                                                            test_config=dict(earlier["content"])))
    (refused,) = publisher.sent
    assert (refused["type"], refused["test_id"], refused["filename"]) == ("test_failure", earlier["test_id"],
                                                                          "pipeline.py")
    assert refused["result"].startswith(f"The test {earlier['test_id']} was recommended by scan ")
    assert "the file was scanned again since, and scan " in refused["result"] and tests == {}
    first, now = (int(part.split(" ", 1)[0]) for part in refused["result"].split(" scan ")[1:3])
    assert now > first
    # a walk of that test is answered the same way
    handlers.handle_run_rca(action_json=dict(request, test_id=earlier["test_id"], test_config=dict(earlier["content"]),
                                             rca_config={}),
                            scan_results_dict=results, publisher_socket=publisher, telemetry=None)
    walk = publisher.sent[-1]
    assert walk["type"] == "rca_failure" and walk["result"]["result"] == refused["result"]
    # a test the latest scan recommended runs; one sent with another file's path is refused
    publisher.sent.clear()
    run_test(engine_parts, publisher, results, dict(request, test_id=latest["test_id"],
                                                    test_config=dict(latest["content"])))
    assert publisher.sent[-1]["type"] == "test_result"
    (workspace / "other.py").write_text((workspace / "pipeline.py").read_text())
    scan(engine_parts, publisher, "other.py", results=results, produce_recommendations=False)
    run_test(engine_parts, publisher, results, dict(request, path="other.py", test_id=latest["test_id"],
                                                    test_config=dict(latest["content"])))
    assert publisher.sent[-1]["type"] == "test_failure"
    assert "not by a scan of other.py" in publisher.sent[-1]["result"]


def test_request_text_with_no_utf8_form_is_written_escaped(engine_parts, publisher, workspace, capsys):
    run_test(engine_parts, publisher, {}, {"action": "test", "test_id": "t\ud800", "path": "p\udcff.py"})
    (reply,) = publisher.sent
    assert reply["type"] == "test_failure" and reply["test_id"] == "t\ud800"
    assert "Test started: t\\ud800" in capsys.readouterr().out
