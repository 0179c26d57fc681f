"""The daemon as the editor extension sees it: a child process on free
loopback ports, played with a real XPUB on its subscribe port and a SUB on
its publish port."""
import datetime
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import uuid

import pytest
import zmq

PIPELINE = """import pandas as pd
raw = pd.DataFrame({"age": [20, 30, 40, 50, 60] * 8, "income": [1.0, 2.0, 1.5, 2.5, 1.2] * 8})
scaled = raw.assign(income=raw["income"].where(raw.index != 39, 95.0))
X = scaled[["income"]]
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Peer:
    """The extension's side: requests out on an XPUB, replies in on a SUB."""

    def __init__(self, folder, environment, arguments=(), publish_port=None, launcher=()):
        self.folder = folder
        self.context = zmq.Context()
        self.requests = self.context.socket(zmq.XPUB)
        self.subscribe_port = free_port()
        self.requests.bind(f"tcp://127.0.0.1:{self.subscribe_port}")
        self.publish_port = publish_port or free_port()
        self.stdout_path, self.stderr_path = folder / "stdout.txt", folder / "stderr.txt"
        env = dict(os.environ, PYTHONUNBUFFERED="1", **environment)
        command = [*launcher, sys.executable, "-m", "zorq_quorvel.engine.daemons.full.daemon", "--publish-port",
                   str(self.publish_port), "--subscribe-port", str(self.subscribe_port), *arguments]
        with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err, env=env, cwd=folder)
        self.replies = self.context.socket(zmq.SUB)
        self.replies.setsockopt(zmq.SUBSCRIBE, b"")
        self.replies.setsockopt(zmq.RCVTIMEO, 120_000)
        self.requests.setsockopt(zmq.RCVTIMEO, 120_000)

    def join(self):
        self.replies.connect(f"tcp://127.0.0.1:{self.publish_port}")
        assert self.requests.recv()[0] == 1  # the daemon's subscription
        return self.replies.recv_json()

    def send(self, request):
        self.requests.send(request if isinstance(request, bytes) else json.dumps(request).encode())

    def ask(self, request, count=1):
        self.send(request)
        return [self.replies.recv_json() for _ in range(count)]

    def stdout(self):
        return self.stdout_path.read_bytes().decode()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)
        self.requests.close(0)
        self.replies.close(0)
        self.context.term()


@pytest.fixture
def peer_factory(tmp_path):
    peers = []

    def start(environment=None, arguments=(), publish_port=None, launcher=()):
        folder = tmp_path / f"run{len(peers)}"
        folder.mkdir()
        (folder / "pipeline.py").write_text(PIPELINE)
        env = {"ZORQ_DSN": f"sqlite:///{tmp_path / 'engine.db'}", "XDG_CONFIG_HOME": str(tmp_path / "config"),
               "XDG_DATA_HOME": str(tmp_path / "data"), "ZORQ_TOKEN": "user-token-77"}
        env.update(environment or {})
        peer = Peer(folder, env, arguments, publish_port, launcher)
        peers.append(peer)
        return peer

    yield start
    for peer in peers:
        peer.close()


def dashboard_environment(dashboard):
    return {"DASHBOARD_BASE_URL": dashboard.url, "DASHBOARD_LOGIN_EMAIL": "engine@example.test",
            "DASHBOARD_LOGIN_PASSWORD": "pw-Secret#2024"}


def test_a_session_of_the_extension(peer_factory, dashboard):
    peer = peer_factory(dashboard_environment(dashboard), arguments=("--bogus", "1"))
    assert peer.join() == {"type": "pong", "result": None}
    assert dashboard.requests == []  # nothing cached: no login at start
    assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]

    # malformed requests and unknown actions keep their line on standard output and get a failure reply
    malformed = [peer.ask(request)[0] for request in ([1, 2], 3, "text", {"no": "action"}, {"action": 5},
                                                     {"action": "PING"})]
    assert [f["result"] for f in malformed] == ["JSON message expected to be a dictionary"] * 3 + [
        "Expecting string action name in the message"] * 2 + ["Unknown action: PING"]
    # requests the loop cannot serve are answered and the loop goes on
    failures = [peer.ask(raw)[0] for raw in (b"{not json", b"\xff\xfe", b" " * (16 * 1024 * 1024 + 1),
                                             {"action": "run_dsa"}, {"action": "get_logs"},
                                             {"action": "get_logs", "query_args": {"bogus": 1}})]
    assert [f["type"] for f in failures + malformed] == ["request_failure"] * 12
    assert "16 MiB" in failures[2]["result"] and failures[3]["result"].startswith("NotImplementedError")
    assert "query_args" in failures[4]["result"] and "bogus" in failures[5]["result"]
    assert peer.ask({"action": "get_logs", "query_args": {}}) == [{"type": "test_logs", "result": []}]
    assert peer.ask({"action": "get_llm_status"}) == [{"type": "llm_enabled", "llm_enabled": None}]

    lineage, recommendations = peer.ask({"action": "scan", "path": {"file": "pipeline.py"}}, 2)
    assert (lineage["type"], recommendations["type"]) == ("df_lineage", "recommendations")
    record = next(r for r in recommendations["result"] if r["zorq_api"] == "zorq.z_score" and r["line_no"] == 4)
    (tested,) = peer.ask({"action": "test", "test_id": record["test_id"], "path": "pipeline.py", "line_no": 4,
                          "test_config": record["content"]})
    assert tested["type"] == "test_result" and tested["result"]["rca_config"] is not None
    (walked,) = peer.ask({"action": "rca", "test_id": record["test_id"], "path": "pipeline.py",
                          "test_config": record["content"], "rca_config": tested["result"]["rca_config"]})
    assert walked["type"] == "rca_result" and "scaled" in walked["result"]["interpretation"]
    (logs,) = peer.ask({"action": "get_logs", "query_args": {"test_name": "z_score"}})
    assert len(logs["result"]) == 1 and logs["result"][0]["test_name"] == "z_score"
    (refused,) = peer.ask({"action": "scan", "path": {"file": "/etc/hostname"}})
    assert refused["type"] == "scan_failure" and refused["filename"] == "/etc/hostname"

    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0
    lines = peer.stdout().split("\r\n")
    assert lines[:4] == [f"Waiting for subscribers to join on port {peer.publish_port}",
                         f"Listening on port {peer.subscribe_port}", "ZORQ Code Inspector Waiting.", "Waiting for message."]
    assert "Received Ping: {'action': 'ping'}" in lines
    assert lines.count('{"error": "JSON message expected to be a dictionary"}') == 3
    assert lines.count('{"error": "Expecting string action name in the message"}') == 2
    assert "Unknown action: PING" in lines and lines[-3:] == ["Received Message 'exit'", "BYE!", ""]

    events = [body["eventType"] for body in dashboard.bodies("/api/activities")]
    assert events == ["scan", "test"]
    assert all(body["accessToken"] == "user-token-77" for body in dashboard.bodies("/api/activities"))
    written = peer.stdout() + peer.stderr_path.read_text()
    for secret in ("user-token-77", "tok-123", "pw-Secret#2024"):
        assert secret not in written


@pytest.mark.parametrize(
    "body, answer",
    [(b'{"action": "\\ud800"}', "Unknown action: \ud800"),  # a lone surrogate
     (b'{"action": "scan\\udcff", "path": {"file": "pipeline.py"}}', "Unknown action: scan\udcff"),
     (b"[" * 10_000, "RecursionError: "),  # nested too deep to decode
     (b'{"a": ' * 10_000 + b"1" + b"}" * 10_000, "RecursionError: "),
     (b'{"action": "frobnicate"}', "Unknown action: frobnicate"),
     (b'{"foo": 1}', "Expecting string action name in the message"),
     (b'{"action": null}', "Expecting string action name in the message"),
     (b'{"action": "get_logs"}', 'The "get_logs" request has no "query_args"'),
     (b'{"action": "get_logs", "query_args": [1]}', "TypeError: "),
     (b'{"action": "get_logs", "query_args": {"\\ud800": 1}}', ""),
     (b'{"action": "get_logs", "query_args": {"test_name": ["x"]}}',
      "TypeError: get() got a list for the filter 'test_name': it takes one value, a text, a number"),
     (b'{"action": "get_logs", "query_args": {"test_name_in": {"x": 1}}}',
      "TypeError: get() got a dict for the filter 'test_name_in': it takes a list of values"),
     (b'{"action": "ping", "x": "\\ud800"}', None),
     # bodies that are no object
     (b"null", "JSON message expected to be a dictionary"),
     (b'"ping"', "JSON message expected to be a dictionary"),
     # a filter name whose regular-expression check recursed off the loop's stack
     (json.dumps({"action": "get_logs", "query_args": {"a" + "_a" * 30000: 1}}).encode(),
      "TypeError: get() got a filter name of 60001 characters"),
     # long requests holding text with no UTF-8 form: the field is named
     (b'{"action": "test", "test_id": "t\\ud800", "path": "pipeline.py", "line_no": 4, "test_config": {}}',
      "The request was not served: its field test_id is not valid text"),
     (b'{"action": "scan", "path": {"file": "pipe\\udcffline.py"}}',
      "The request was not served: its field path.file is not valid text"),
     (b'{"action": "scan", "path": {"file": "pipeline.py", "workspace": "\\ud800"}}',
      "The request was not served: its field path.workspace is not valid text"),
     (b'{"action": "rca", "test_id": "t", "path": "p.py", "test_config": {"params": [1, {"\\udfff": 2}]}}',
      "The request was not served: a key of its field test_config.params[1] is not valid text")],
    ids=["surrogate", "surrogate-in-known-action", "nested-arrays", "nested-objects", "unknown", "no-action",
         "null-action", "logs-without-query", "logs-bad-query", "logs-surrogate-key", "logs-list-value",
         "logs-dict-for-in", "ping-with-surrogate",
         "null-body", "text-body", "logs-long-filter-name", "test-id-surrogate", "scan-file-surrogate",
         "scan-workspace-surrogate", "rca-key-surrogate"],
)
def test_no_request_ends_the_loop(daemon_peer, body, answer):
    (reply,) = daemon_peer.ask(body)
    if answer is None:
        assert reply == {"type": "pong", "result": None}
    else:
        assert reply["type"] == "request_failure" and reply["result"].startswith(answer), reply
    assert daemon_peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
    assert daemon_peer.process.poll() is None


def test_the_loop_writes_request_text_it_cannot_encode_escaped(daemon_peer):
    daemon_peer.ask(b'{"action": "\\ud800"}')
    daemon_peer.ask({"action": "ping"})
    lines = daemon_peer.stdout().split("\r\n")
    assert "Received Message '\\ud800'" in lines and "Unknown action: \\ud800" in lines


# The mark of the file outside the daemon's root: if its text reached a reply
# or the daemon's output, the file was read.
OUTSIDE_MARK = "outside-the-root-4f1c"


@pytest.fixture
def outside_file(daemon_peer):
    """A script beside the daemon's root (its working directory) that leaves a
    file behind when it runs, and a link in the root that names it."""
    outside = daemon_peer.folder.parent
    marker = outside / "ran.txt"
    (outside / "secret.py").write_text(f"open({str(marker)!r}, 'w').write('ran')  # {OUTSIDE_MARK}\n")
    link = daemon_peer.folder / "link.py"
    if not link.is_symlink():
        os.symlink(outside / "secret.py", link)
    yield outside / "secret.py"
    assert not marker.exists()


@pytest.mark.parametrize(
    "path, refusal",
    [("**/../../secret.py", "outside"),  # a pattern whose parent steps climb out of the root
     ("../**/secret.py", "outside"),
     ("**/*.py", "missing"),  # a pattern is a file name, never expanded: no file bears it
     ("../secret.py", "outside"),
     ("{outside}", "outside"),  # the file's absolute path
     ("link.py", "outside")],  # a link in the root to the file outside
    ids=["pattern-climbing-out", "pattern-above-the-root", "pattern-not-expanded", "parent-step", "absolute",
         "link-out"],
)
def test_a_scan_outside_the_root_is_refused_and_reads_nothing_there(daemon_peer, outside_file, path, refusal):
    path = path.format(outside=outside_file)
    (reply,) = daemon_peer.ask({"action": "scan", "path": {"file": path}})
    assert reply["type"] == "scan_failure" and reply["filename"] == path, reply
    if refusal == "outside":
        root = os.path.realpath(daemon_peer.folder)
        assert reply["result"].endswith(f"lies outside the folder the daemon scans ({root})."), reply
    else:
        assert reply["result"].endswith(f"No file to scan at {path}."), reply
    assert OUTSIDE_MARK not in json.dumps(reply) and OUTSIDE_MARK not in daemon_peer.stdout()
    # the daemon goes on serving, and the file in its root still scans
    lineage, _ = daemon_peer.ask({"action": "scan", "path": {"file": "pipeline.py"}}, 2)
    assert lineage["type"] == "df_lineage" and lineage["filename"] == "pipeline.py"


@pytest.mark.parametrize("action", ["test", "rca"])
def test_a_test_or_walk_names_its_file_only_as_a_scan_held(daemon_peer, outside_file, action):
    """The path of a test or a root-cause walk picks a scan the daemon holds;
    a path of no scan (here one climbing out of the root) is refused, nothing opened."""
    path = "**/../../secret.py"
    (reply,) = daemon_peer.ask({"action": action, "test_id": "t-1", "path": path, "line_no": 1, "test_config": {},
                                "rca_config": {}})
    details = reply["result"] if action == "rca" else reply  # a walk's failure carries its details in its result
    assert reply["type"] == f"{action}_failure" and details["filename"] == path, reply
    assert repr(path) in (details["result"] if action == "rca" else reply["result"]), reply
    assert OUTSIDE_MARK not in daemon_peer.stdout()


class ScriptedSubscriber:
    """Hands the loop the given request bodies, one per receive."""

    def __init__(self, bodies):
        self.bodies = list(bodies)

    def recv(self):
        return self.bodies.pop(0)


def test_a_request_whose_serving_exits_is_answered(monkeypatch, publisher):
    import io

    from zorq_quorvel.engine.daemons.full import daemon

    class ExitingOutput(io.StringIO):
        def write(self, text):
            if "leave" in text:
                raise SystemExit(3)
            return super().write(text)

    monkeypatch.setattr(sys, "stdout", ExitingOutput())
    bodies = [b'{"action": "ping", "leave": 1}', b'{"action": "ping"}', b'{"action": "exit"}']
    daemon.driver(asubscriber_socket=ScriptedSubscriber(bodies), apublisher_socket=publisher, acode_scanner=None,
                  arecommender_repository=None, arca_recommender=None, telemetry=None)
    pong = {"type": "pong", "result": None}
    assert publisher.sent == [pong, {"type": "request_failure", "result": "SystemExit: 3"}, pong]


@pytest.mark.parametrize("callers, serving", [(0.005, 0.001), (0.0002, 0.0002)], ids=["default", "shorter"])
def test_the_loop_hands_the_interpreter_over_quickly_and_leaves_the_callers_setting(publisher, callers, serving):
    """The loop waits for the interpreter after each socket call of a ping;
    with a lane building a big reply in Python code each wait lasts the
    interpreter's switch interval, so pings queue up at the default 5 ms.
    The loop shortens it while it runs (a caller's shorter one is kept) and
    sets the caller's again as it ends."""
    from zorq_quorvel.engine.daemons.full import daemon

    seen = []

    class Subscriber(ScriptedSubscriber):
        def recv(self):
            seen.append(sys.getswitchinterval())
            return super().recv()

    before = sys.getswitchinterval()
    sys.setswitchinterval(callers)
    try:
        daemon.driver(asubscriber_socket=Subscriber([b'{"action": "ping"}', b'{"action": "exit"}']),
                      apublisher_socket=publisher, acode_scanner=None, arecommender_repository=None,
                      arca_recommender=None, telemetry=None)
        after = sys.getswitchinterval()
    finally:
        sys.setswitchinterval(before)
    assert seen == [pytest.approx(serving, abs=1e-5)] * 2  # the interval is kept in whole microseconds
    assert after == pytest.approx(callers, abs=1e-5)
    assert publisher.sent == [{"type": "pong", "result": None}] * 2


def test_overlapping_loops_leave_the_callers_setting_when_the_last_one_ends():
    """Two loops in threads of one process, the second starting while the
    first runs and ending after it: the shortened interval holds until the
    second ends, and the caller's comes back then (not the first loop's
    shortened one, which the second found when it started)."""
    import threading

    from zorq_quorvel.engine.daemons.full import daemon

    class Replies:
        def send_json(self, obj, flags=0, **kwargs):
            pass

    first_serving, second_serving, first_ended = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    class Gated(ScriptedSubscriber):
        def __init__(self, bodies, served, wait_for, name):
            super().__init__(bodies)
            self.served, self.wait_for, self.name = served, wait_for, name

        def recv(self):
            if len(self.bodies) == 1:  # the exit: once the other loop got where it must
                self.served.set()
                assert self.wait_for.wait(30)
                seen[self.name] = sys.getswitchinterval()
            return super().recv()

    def run(subscriber, done=None):
        try:
            daemon.driver(asubscriber_socket=subscriber, apublisher_socket=Replies(), acode_scanner=None,
                          arecommender_repository=None, arca_recommender=None, telemetry=None)
        finally:
            if done is not None:
                done.set()

    before = sys.getswitchinterval()
    sys.setswitchinterval(0.005)
    try:
        first = threading.Thread(target=run, args=(Gated([b'{"action": "ping"}', b'{"action": "exit"}'], first_serving,
                                                         second_serving, "first"), first_ended))
        first.start()
        assert first_serving.wait(30)
        second = threading.Thread(target=run, args=(Gated([b'{"action": "ping"}', b'{"action": "exit"}'], second_serving,
                                                          first_ended, "second"),))
        second.start()
        first.join(30)
        second.join(30)
        after = sys.getswitchinterval()
    finally:
        sys.setswitchinterval(before)
    # the second loop still runs when the first ends: the short interval holds
    assert seen == {"first": pytest.approx(0.001, abs=1e-5), "second": pytest.approx(0.001, abs=1e-5)}
    assert after == pytest.approx(0.005, abs=1e-5)


@pytest.fixture(scope="module")
def daemon_peer(tmp_path_factory):
    """One daemon shared by the tests of hostile requests, which each leave it serving."""
    tmp_path = tmp_path_factory.mktemp("hostile")
    folder = tmp_path / "run"
    folder.mkdir()
    (folder / "pipeline.py").write_text(PIPELINE)
    env = {"ZORQ_DSN": f"sqlite:///{tmp_path / 'engine.db'}", "XDG_CONFIG_HOME": str(tmp_path / "config"),
           "XDG_DATA_HOME": str(tmp_path / "data"), "ZORQ_TELEMETRY": "0"}
    peer = Peer(folder, env)
    try:
        assert peer.join() == {"type": "pong", "result": None}
        peer.replies.setsockopt(zmq.RCVTIMEO, 60_000)  # a daemon that died answers nothing
        yield peer
        peer.send({"action": "exit"})
        assert peer.process.wait(60) == 0
    finally:
        peer.close()


def test_cached_events_are_sent_at_start(peer_factory, dashboard, tmp_path, engine_db, monkeypatch):
    from zorq_quorvel.engine.telemetry import Event, Telemetry

    monkeypatch.setattr(engine_db, "_dsn", f"sqlite:///{tmp_path / 'engine.db'}")
    stamp = datetime.datetime(2024, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)
    cached = Event(event_type="scan", label="", user_id=uuid.UUID(int=1), session_id=uuid.UUID(int=2), timestamp=stamp,
                   zorq_token="old")
    Telemetry("", uuid.UUID(int=2), uuid.UUID(int=1)).save_or_cache_telemetry(cached)
    engine_db.get_session().close()
    peer = peer_factory(dashboard_environment(dashboard))
    peer.join()
    # sent by the store lane while the loop already answers
    assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
    deadline = time.monotonic() + 60
    while not dashboard.bodies("/api/activities"):
        assert time.monotonic() < deadline, "the cached events were never sent"
        time.sleep(0.05)
    assert dashboard.bodies("/api/activities") == [[{
        "userIndentifier": str(uuid.UUID(int=1)), "timestamp": "2024-02-03T04:05:06+00:00",
        "sessionID": str(uuid.UUID(int=2)), "accessToken": "user-token-77", "eventType": "scan", "label": "",
        "eventID": str(cached.event_id)}]]
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0


@pytest.mark.parametrize("switched_off", [False, True])
def test_busy_publish_port_ends_the_start_with_a_report(peer_factory, dashboard, switched_off):
    busy = zmq.Context.instance().socket(zmq.PUB)
    port = free_port()
    busy.bind(f"tcp://127.0.0.1:{port}")
    try:
        environment = dashboard_environment(dashboard)
        if switched_off:
            environment["ZORQ_TELEMETRY"] = "0"
        peer = peer_factory(environment, publish_port=port)
        assert peer.process.wait(60) != 0
    finally:
        busy.close(0)
    first = peer.stdout().split("\r\n")[0]
    assert first.startswith("ZMQ Error ") and first.endswith(f" raised while trying to bind to port {port}")
    reports = dashboard.bodies("/api/daemon_errors")
    if switched_off:
        assert dashboard.requests == []
    else:
        assert [(r["eventType"], r["label"]) for r in reports] == [("main", "")]
        assert reports[0]["errorMessage"].startswith("ZMQError: ")


def test_bad_port_is_a_usage_error(tmp_path):
    done = subprocess.run([sys.executable, "-m", "zorq_quorvel.engine.daemons.full.daemon", "--publish-port", "many"],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 2 and "usage:" in done.stderr and done.stdout == ""


def test_importing_the_daemon_runs_nothing():
    code = "import zorq_quorvel.engine.daemons.full.daemon as d; print(callable(d.main), callable(d.driver))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "True True"


# A pipeline that holds its scan until the test creates the file "release"
# (after writing "started"): the scan is in flight for as long as the test wants.
GATED = """import pathlib, time
folder = pathlib.Path({folder!r})
(folder / "started").write_text("")
while not (folder / "release").exists():
    time.sleep(0.01)
import pandas as pd
raw = pd.DataFrame({{"income": [1.0, 2.0, 1.5, 2.5, 1.2] * 8}})
X = raw[["income"]]
"""


def gated_scan(peer):
    (peer.folder / "gated.py").write_text(GATED.format(folder=str(peer.folder)))
    peer.send({"action": "scan", "path": {"file": "gated.py"}})
    wait_for(peer.folder / "started")


def wait_for(path, seconds=120):
    deadline = time.monotonic() + seconds
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} never appeared"
        time.sleep(0.01)


def worker_processes(folder):
    """The daemon's worker processes still alive for the daemon started in `folder`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            line = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"--worker-pipes" in line and str(folder).encode() in line:
            found.append(int(entry.name))
    return found


def ended(pid):
    """Whether the process has ended with all its threads, its files closed
    (a zombie whose other threads are gone, or no process)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X") and len(os.listdir(f"/proc/{pid}/task")) <= 1
    except OSError:
        return True


def test_the_loop_answers_while_a_scan_runs_and_long_replies_keep_their_order(peer_factory):
    peer = peer_factory({"ZORQ_TELEMETRY": "0"})
    peer.join()
    gated_scan(peer)
    peer.send({"action": "scan", "path": {"file": "pipeline.py"}})
    # a test of the file being scanned, asked before the scan has answered
    peer.send({"action": "test", "test_id": "t-1", "path": "gated.py", "line_no": 8,
               "test_config": {"name": "z_score", "alias": "z_score", "zorq_api": "zorq.z_score",
                               "description": "", "test_type": "data", "params": {}}})
    # the scan holds until "release": these are answered before it, by the loop
    assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
    assert peer.ask({"action": "get_llm_status"}) == [{"type": "llm_enabled", "llm_enabled": None}]
    assert peer.ask({"action": "get_logs", "query_args": {}}) == [{"type": "test_logs", "result": []}]
    assert peer.ask(b"[1]")[0]["type"] == "request_failure"
    (peer.folder / "release").write_text("")
    lineage, recommendations, *second, tested = (peer.replies.recv_json() for _ in range(5))
    assert [lineage["type"], recommendations["type"]] == ["df_lineage", "recommendations"]
    assert lineage["filename"] == recommendations["filename"] == "gated.py"
    assert [(r["type"], r["filename"]) for r in second] == [("df_lineage", "pipeline.py"),
                                                             ("recommendations", "pipeline.py")]
    # the test ran after the scan: it found the scan's result (a failure would
    # name the missing file, not the test's configuration)
    assert tested["type"] in ("test_result", "test_failure") and tested.get("test_id", "t-1") == "t-1"
    assert "gated.py" not in str(tested.get("result"))
    assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0
    assert peer.stdout().split("\r\n")[-2:] == ["BYE!", ""]


def test_waiting_long_requests_are_bounded(peer_factory):
    peer = peer_factory({"ZORQ_TELEMETRY": "0"})
    peer.join()
    gated_scan(peer)  # being served: it does not count as waiting
    for _ in range(33):
        peer.send({"action": "run_dsa"})
    refused, pong = peer.ask({"action": "ping"}, 2)
    assert refused["type"] == "request_failure" and "32" in refused["result"]
    assert pong == {"type": "pong", "result": None}
    (peer.folder / "release").write_text("")
    later = [peer.replies.recv_json() for _ in range(2 + 32)]
    assert [r["type"] for r in later[:2]] == ["df_lineage", "recommendations"]
    assert all(r == {"type": "request_failure", "result": "NotImplementedError: "} for r in later[2:])
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0


@pytest.mark.parametrize("ending", ["os.kill(os.getpid(), signal.SIGKILL)", "os.abort()"])
def test_a_worker_that_dies_is_answered_and_replaced(peer_factory, ending):
    peer = peer_factory({"ZORQ_TELEMETRY": "0"})
    peer.join()
    (peer.folder / "dies.py").write_text(f"import os, signal\n{ending}\n")
    (failure,) = peer.ask({"action": "scan", "path": {"file": "dies.py"}})
    assert failure["type"] == "request_failure"
    assert failure["result"].startswith("The worker process ended while serving this request (exit status -")
    assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
    # a new worker serves the next request; the results of the old one are gone with it
    lineage, recommendations = peer.ask({"action": "scan", "path": {"file": "pipeline.py"}}, 2)
    assert (lineage["type"], recommendations["type"]) == ("df_lineage", "recommendations")
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0
    assert worker_processes(peer.folder) == []


def test_a_worker_that_ended_while_idle_is_replaced_before_the_next_request(peer_factory):
    peer = peer_factory({"ZORQ_TELEMETRY": "0"})
    peer.join()
    deadline = time.monotonic() + 60
    while not worker_processes(peer.folder):  # started by the lane thread once the loop answers
        assert time.monotonic() < deadline, "no worker process was started"
        time.sleep(0.05)
    (worker,) = worker_processes(peer.folder)
    (peer.folder / "later.py").write_text(
        "import os, threading, time\n"
        "threading.Thread(target=lambda: (time.sleep(0.5), os._exit(3)), daemon=True).start()\n")
    assert [r["type"] for r in peer.ask({"action": "scan", "path": {"file": "later.py"}}, 2)] == [
        "df_lineage", "recommendations"]
    deadline = time.monotonic() + 60
    while not ended(worker):  # its pipes closed
        assert time.monotonic() < deadline
        time.sleep(0.05)
    lineage, recommendations = peer.ask({"action": "scan", "path": {"file": "pipeline.py"}}, 2)
    assert (lineage["type"], recommendations["type"]) == ("df_lineage", "recommendations")
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0


@pytest.mark.parametrize("body", [
    "while True:\n    time.sleep(0.01)\n",
    # swallows the interruption: the worker is killed after the grace period
    "while True:\n    try:\n        time.sleep(0.01)\n    except KeyboardInterrupt:\n        pass\n"],
    ids=["interruptible", "swallows-the-interrupt"])
def test_exit_with_work_in_flight(peer_factory, body):
    peer = peer_factory({"ZORQ_TELEMETRY": "0"})
    peer.join()
    (peer.folder / "endless.py").write_text(f"import pathlib, time\npathlib.Path('started').write_text('')\n{body}")
    peer.send({"action": "scan", "path": {"file": "endless.py"}})
    peer.send({"action": "scan", "path": {"file": "pipeline.py"}})  # waits behind it
    wait_for(peer.folder / "started")
    assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
    peer.send({"action": "exit"})
    assert peer.process.wait(120) == 0
    assert peer.stdout().split("\r\n")[-2:] == ["BYE!", ""]
    assert worker_processes(peer.folder) == []


def test_the_driver_stops_its_worker_thread_with_work_in_flight(engine_parts, publisher, workspace):
    """The loop in this process (the components given to it serve the long
    requests on its worker thread): "exit" while a scan runs and another
    waits interrupts the one and answers the other, and no thread is left."""
    import threading

    from zorq_quorvel.engine.daemons.full import daemon

    (workspace / "endless.py").write_text(
        "import pathlib, time\npathlib.Path('started').write_text('')\nwhile True:\n    time.sleep(0.01)\n")

    class Subscriber:
        def __init__(self):
            self.bodies = [{"action": "scan", "path": {"file": "endless.py"}},
                           {"action": "scan", "path": {"file": "pipeline.py"}}, {"action": "ping"}, "exit"]

        def recv(self):
            body = self.bodies.pop(0)
            if body == "exit":
                wait_for(workspace / "started")
                body = {"action": "exit"}
            return json.dumps(body).encode()

    scanner, repository, rca = engine_parts
    before = set(threading.enumerate())
    daemon.driver(asubscriber_socket=Subscriber(), apublisher_socket=publisher, acode_scanner=scanner,
                  arecommender_repository=repository, arca_recommender=rca, telemetry=None)
    assert set(threading.enumerate()) <= before
    pong = {"type": "pong", "result": None}
    assert publisher.sent == [pong, pong,
                              {"type": "request_failure", "result": "The daemon stopped while this request was running."},
                              {"type": "request_failure", "result": "The daemon stopped before this request was served."}]


# The editor: starts the daemon (the rest of its command line), writes the
# daemon's PID beside it and waits to be ended.
EDITOR = """import pathlib, subprocess, sys, time
daemon = subprocess.Popen(sys.argv[1:])
pathlib.Path("daemon.pid").write_text(str(daemon.pid))
time.sleep(3600)
"""


def test_the_daemon_and_its_worker_end_with_the_editor_that_started_them(peer_factory):
    peer = peer_factory({"ZORQ_TELEMETRY": "0"}, launcher=(sys.executable, "-c", EDITOR))
    peer.join()
    daemon = int((peer.folder / "daemon.pid").read_text())
    try:
        gated_scan(peer)  # the worker is in the middle of a scan
        (worker,) = worker_processes(peer.folder)
        assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
        peer.process.kill()  # the editor, as the system ends it
        peer.process.wait(30)
        deadline = time.monotonic() + 60
        while not (ended(daemon) and ended(worker)):
            assert time.monotonic() < deadline, "the daemon outlived its editor"
            time.sleep(0.05)
        assert "The process that started the daemon has ended; the daemon ends with it." in peer.stdout()
    finally:
        for pid in [daemon, *worker_processes(peer.folder)]:
            if not ended(pid):
                os.kill(pid, signal.SIGKILL)


def test_the_language_model_status_is_answered_off_the_loop_when_models_are_switched_on(peer_factory):
    """Switched on with no model configured, the first status loads the
    language-model integrations (seconds): a ping sent after it is answered
    first, and every status request gets its reply."""
    peer = peer_factory({"ZORQ_TELEMETRY": "0", "ZORQ_LLM_ENABLED": "1", "OPENAI_API_KEY": "", "GOOGLE_API_KEY": ""})
    peer.join()
    peer.send({"action": "get_llm_status"})
    peer.send({"action": "get_llm_status"})
    peer.send({"action": "ping"})
    replies = [peer.replies.recv_json() for _ in range(3)]
    # no key is set: the local Ollama model where its integration is installed
    # (its server is not contacted to decide), else none
    import importlib.util

    model = 'Local Ollama running ("llama3.1")' if importlib.util.find_spec("langchain_ollama") else None
    status = {"type": "llm_enabled", "llm_enabled": model}
    assert replies == [{"type": "pong", "result": None}] + [status] * 2
    assert peer.ask({"action": "get_llm_status"}) == [status]
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0


def test_with_models_switched_off_the_status_loads_no_language_model_module():
    code = ("import sys\n"
            "from zorq_quorvel.engine.daemons import utils\n"
            "class Publisher:\n"
            "    def send_json(self, obj, flags=0, **kwargs):\n"
            "        print(obj)\n"
            "utils.publish_llm_info(Publisher())\n"
            "print(sorted(m for m in sys.modules if 'llm' in m or m.startswith(('langchain', 'niapy'))))")
    environment = {key: value for key, value in os.environ.items() if key != "ZORQ_LLM_ENABLED"}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=environment)
    assert done.stdout.splitlines() == ["{'type': 'llm_enabled', 'llm_enabled': None}", "[]"], done.stderr[-2000:]


# ------------------------------------------------------------------ nothing holds the loop


class SilentServer:
    """A TCP port that accepts connections and never answers (a store server
    that hangs), until closed."""

    def __init__(self):
        import threading

        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.accepted:
            connection.close()


@pytest.fixture
def silent_server():
    server = SilentServer()
    yield server
    server.close()


def test_a_store_server_that_never_answers_holds_no_answer_of_the_loop(peer_factory, silent_server):
    """Opening the engine store is the daemon's slowest start-up step; here it
    never ends. The join's pong and every ping still come at once, a get_logs
    waits on its own, and exit ends the daemon without it."""
    dsn = f"postgresql://zq@127.0.0.1:{silent_server.port}/engine"
    peer = peer_factory({"ZORQ_TELEMETRY": "0", "ZORQ_DSN": dsn})
    peer.replies.setsockopt(zmq.RCVTIMEO, 5_000)  # an answer the store holds would come after 10 s or never
    assert peer.join() == {"type": "pong", "result": None}
    deadline = time.monotonic() + 60
    while not silent_server.accepted:  # the store is being opened, and hangs
        assert time.monotonic() < deadline, "the store was never opened"
        time.sleep(0.05)
    assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
    peer.send({"action": "get_logs", "query_args": {}})
    peer.send({"action": "get_logs", "query_args": {"test_name": "z_score"}})
    assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
    assert peer.ask({"action": "get_llm_status"}) == [{"type": "llm_enabled", "llm_enabled": None}]
    assert peer.process.poll() is None
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0
    assert "The engine store did not answer in time; the daemon ends without its answer." in peer.stdout()


def test_after_the_store_server_left_a_connect_unanswered_the_next_requests_fail_at_once(peer_factory, silent_server,
                                                                                         dashboard):
    """Telemetry on, its events cached in a store whose server never answers:
    the first request that needs the store waits one connect time-out, the
    next ones are refused at once in the store's words."""
    dsn = f"postgresql://zq@127.0.0.1:{silent_server.port}/engine"
    dashboard.reply("/api/activities", (500, ""))  # every event goes to the cache, that is the store
    peer = peer_factory({"ZORQ_DSN": dsn, "ZORQ_STORE_CONNECT_TIMEOUT": "2", **dashboard_environment(dashboard)})
    assert peer.join() == {"type": "pong", "result": None}
    answers = []
    for _ in range(3):
        started = time.monotonic()
        (logs,) = peer.ask({"action": "get_logs", "query_args": {}})
        answers.append((time.monotonic() - started, logs))
    assert all(logs["type"] == "request_failure" for _, logs in answers), answers
    assert "did not answer within the connect time-out of 2 s" in answers[0][1]["result"]
    for waited, logs in answers[1:]:
        assert waited < 1.0 and "each connect fails at once" in logs["result"], (waited, logs)
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0


def test_a_big_get_logs_is_answered_off_the_loop_with_every_log(peer_factory, engine_db, tmp_path):
    import sqlalchemy

    from zorq_quorvel.engine.db.models.model_test import ModelTestLogs

    session = engine_db.get_session()
    started = datetime.datetime(2024, 1, 2, 3, 4, 5)
    rows = [{"run_id": uuid.UUID(int=number).bytes, "test_name": "z_score", "test_params": {"number": number},
             "test_started": started, "test_finished": started, "project": "p",
             "result": {"issues": [{"row": number, "value": 1.5, "column": "income"}] * 5}}
            for number in range(10_000)]
    session.execute(sqlalchemy.insert(ModelTestLogs), rows)
    session.commit()
    session.close()
    peer = peer_factory({"ZORQ_TELEMETRY": "0"})
    peer.join()
    for _ in range(2):  # the first is served once the store is open, the second finds it open
        peer.send({"action": "get_logs", "query_args": {}})
        peer.send({"action": "ping"})
        pong, logs = peer.replies.recv_json(), peer.replies.recv_json()
        assert pong == {"type": "pong", "result": None}  # the ping sent after the logs is answered first
        assert logs["type"] == "test_logs" and len(logs["result"]) == 10_000
        assert {log["test_params"]["number"] for log in logs["result"]} == set(range(10_000))
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0


# A launcher as an editor's may use: it starts the daemon detached (setsid)
# from a shell, writes the daemon's process identifier and exits a second later.
DETACHING_SHELL = 'setsid "$@" & echo $! > daemon.pid; sleep 1'


@pytest.mark.parametrize("given", [True, False], ids=["parent-pid", "request-socket"])
def test_a_daemon_started_detached_lives_while_its_editor_does(peer_factory, given):
    """Started through a shell that exits, the daemon lives on; it ends with
    the editor given as --parent-pid, else when the editor's request socket
    closes (as it does when the editor ends)."""
    editor = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"])
    arguments = ("--parent-pid", str(editor.pid)) if given else ()
    peer = peer_factory({"ZORQ_TELEMETRY": "0"}, arguments=arguments, launcher=("sh", "-c", DETACHING_SHELL, "sh"))
    try:
        peer.join()
        daemon = int((peer.folder / "daemon.pid").read_text())
        assert peer.process.wait(60) == 0  # the shell that started it has ended
        time.sleep(1.0)  # five looks of the watch
        assert peer.ask({"action": "ping"}) == [{"type": "pong", "result": None}]
        assert not ended(daemon)
        if given:
            editor.kill()
            editor.wait(30)
            deadline = time.monotonic() + 60
            while not ended(daemon):
                assert time.monotonic() < deadline, "the daemon outlived the editor given as --parent-pid"
                time.sleep(0.05)
            assert "The editor process given as --parent-pid has ended; the daemon ends with it." in peer.stdout()
        else:
            peer.requests.close(0)  # the editor's end of the requests, as its end closes it
            deadline = time.monotonic() + 60
            while not ended(daemon):
                assert time.monotonic() < deadline, "the daemon outlived the editor's request socket"
                time.sleep(0.05)
            assert "The editor's request socket has closed; the daemon ends with it." in peer.stdout()
    finally:
        editor.kill()
        editor.wait(30)
        pid_file = peer.folder / "daemon.pid"
        if pid_file.exists():
            daemon = int(pid_file.read_text())
            for pid in [daemon, *worker_processes(peer.folder)]:
                if not ended(pid):
                    os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("value, words", [("1", "a number above 1"), ("-7", "a number above 1"),
                                          ("9" * 30, "a number above 1"), ("999999999", "no such process is running")])
def test_a_parent_pid_that_names_no_editor_is_refused(tmp_path, value, words):
    done = subprocess.run([sys.executable, "-m", "zorq_quorvel.engine.daemons.full.daemon", "--parent-pid", value],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path,
                          env=dict(os.environ, ZORQ_TELEMETRY="0"))
    assert done.returncode != 0 and "--parent-pid" in done.stderr and words in done.stderr


def test_no_password_of_the_engine_store_reaches_a_reply_or_a_line(peer_factory):
    secret = "S3cret-dsn"
    peer = peer_factory({"ZORQ_DSN": f"postgresql+psycopg2://zq:{secret}@127.0.0.1:1/engine?password={secret}",
                         "ZORQ_TELEMETRY": "0"})
    assert peer.join() == {"type": "pong", "result": None}
    (logs,) = peer.ask({"action": "get_logs", "query_args": {}})
    assert logs["type"] == "request_failure" and logs["result"].startswith("StoreError: The engine store could not connect")
    assert "zq:***@127.0.0.1:1/engine?password=***" in logs["result"]
    # a request's own text holding a URL's password is echoed masked
    (unknown,) = peer.ask({"action": f"postgresql://al:{secret}@db.example/x"})
    assert unknown == {"type": "request_failure", "result": "Unknown action: postgresql://al:***@db.example/x"}
    # and in the other forms a text carries a password
    for action, masked in [("postgresql://app:it's-42@db/prod", "postgresql://app:***@db/prod"),
                           ("postgresql://app:my hunter22@db/prod", "postgresql://app:***@db/prod"),
                           ("'postgresql://app:q`<hunter22>@db/prod'", "'postgresql://app:***@db/prod'"),
                           ('{"b": "{\\"password\\": \\"hunter22\\"}"}', '{"b": "{\\"password\\": \\"***\\"}"}'),
                           ("password => 'hunter22'", "password => '***'"),
                           ("--password hunter22", "--password ***"), ("<password>it's-42</password>", "<password>***</password>")]:
        assert peer.ask({"action": action}) == [{"type": "request_failure", "result": "Unknown action: " + masked}]
    lineage, recommendations = peer.ask({"action": "scan", "path": {"file": "pipeline.py"}}, 2)
    record = next(r for r in recommendations["result"] if r["zorq_api"] == "zorq.z_score" and r["line_no"] == 4)
    (tested,) = peer.ask({"action": "test", "test_id": record["test_id"], "path": "pipeline.py", "line_no": 4,
                          "test_config": record["content"]})
    replies = [logs, unknown, lineage, recommendations, tested]
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0
    shown = json.dumps(replies) + peer.stdout() + peer.stderr_path.read_text()
    assert secret not in shown and "hunter22" not in shown and "it's-42" not in shown
    if tested["type"] == "test_failure":
        assert "The engine store could not" in tested["result"]


@pytest.mark.parametrize("dsn, password", [
    ("postgresql://app:open sesame@127.0.0.1:1/db", "open sesame"),
    ("postgresql+psycopg2://app:Qx7?pw#<9`z>@127.0.0.1:54x32/db", "Qx7?pw#<9`z>"),
], ids=["space", "bad port"])
def test_a_password_the_url_rules_once_missed_reaches_no_reply(peer_factory, dsn, password):
    peer = peer_factory({"ZORQ_DSN": dsn, "ZORQ_TELEMETRY": "0"})
    assert peer.join() == {"type": "pong", "result": None}
    (logs,) = peer.ask({"action": "get_logs", "query_args": {}})
    assert logs["type"] == "request_failure" and "The engine store" in logs["result"] and "***" in logs["result"]
    peer.send({"action": "exit"})
    assert peer.process.wait(60) == 0
    shown = json.dumps(logs) + logs["result"] + peer.stdout() + peer.stderr_path.read_text()
    runs = {password[at:at + 5] for at in range(len(password) - 4)}
    assert not [run for run in runs if run in shown], shown
