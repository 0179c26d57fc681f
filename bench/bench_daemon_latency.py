"""How fast the daemon answers a ping while it scans, and how fast a fresh
daemon answers its first light requests, each beside how fast it answers a
ping when idle, in one run.

The daemon runs as a child process on free loopback ports, as the editor
extension starts it. Each round first sends pings one after another to the
idle daemon (each sent when the previous pong arrived, a few milliseconds
apart), then asks for a scan of bench/pipelines/churn_pipeline.py (pandas
joins and group-bys, scikit-learn model selection, run under the tracer)
and keeps sending pings the same way until the scan's two replies have
arrived. Rounds alternate idle and loaded sampling so both see the same
machine. Prints p50 / p99 / max of the ping round trip idle and under load,
and the ratio loaded p99 / idle p99.

Then FRESH_DAEMONS daemons are started one after another. Each is sent a
ping the moment the extension sees its subscription (before the daemon's
join pong, while its start-up -- opening the engine store, starting its
worker process -- is still under way); the round trip of that first ping
is timed to its own pong (the second pong: the first is the join's). Then
it is sent the three light requests -- ping, get_logs with no filter,
get_llm_status -- round after round (each sent when the previous reply
arrived), the first round being the daemon's first requests of those kinds
(whatever they load on first use is in their time). Prints p50 / p99 / max
of the first pings (the figure a fresh daemon must keep under 50 ms), of
those round trips and of the first round alone, and the ratio fresh-daemon
p99 / idle p99.

    python bench/bench_daemon_latency.py [rounds]
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import zmq

PIPELINE = pathlib.Path(__file__).parent / "pipelines" / "churn_pipeline.py"
IDLE_PINGS = 150  # per round
PAUSE = 0.004  # between a pong and the next ping, seconds
ROUNDS = 3
FRESH_DAEMONS = 5
FRESH_ROUNDS = 20  # rounds of the three light requests per fresh daemon
LIGHT_REQUESTS = [({"action": "ping"}, "pong"), ({"action": "get_logs", "query_args": {}}, "test_logs"),
                  ({"action": "get_llm_status"}, "llm_enabled")]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Daemon:
    """A daemon child process and the extension's two sockets."""

    def __init__(self, folder, first_ping=None):
        self.context = zmq.Context()
        self.requests = self.context.socket(zmq.XPUB)
        subscribe_port, publish_port = free_port(), free_port()
        self.requests.bind(f"tcp://127.0.0.1:{subscribe_port}")
        self.replies = self.context.socket(zmq.SUB)
        self.replies.setsockopt(zmq.SUBSCRIBE, b"")
        for sock in (self.requests, self.replies):
            sock.setsockopt(zmq.RCVTIMEO, 600_000)
        environment = dict(os.environ, ZORQ_DSN=f"sqlite:///{folder}/engine.db", XDG_CONFIG_HOME=f"{folder}/config",
                           XDG_DATA_HOME=f"{folder}/data", ZORQ_TELEMETRY="0",
                           ZORQ_QUORVEL_DSN=f"sqlite:///{folder}/core.db")
        command = [sys.executable, "-m", "zorq_quorvel.engine.daemons.full.daemon", "--publish-port",
                   str(publish_port), "--subscribe-port", str(subscribe_port), "--root", str(folder)]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=environment, cwd=folder)
        self.replies.connect(f"tcp://127.0.0.1:{publish_port}")
        self.requests.recv()  # the daemon's subscription
        if first_ping is None:
            assert self.replies.recv_json()["type"] == "pong"
            return
        started = time.perf_counter()
        self.send({"action": "ping"})
        assert [self.replies.recv_json()["type"] for _ in range(2)] == ["pong", "pong"]  # the join's, then its own
        first_ping.append(time.perf_counter() - started)

    def send(self, request):
        self.requests.send(json.dumps(request).encode())

    def ping(self):
        """One ping's round trip in seconds, and the other replies that came before its pong."""
        return self.ask({"action": "ping"}, "pong")

    def ask(self, request, answer):
        """One request's round trip in seconds until the reply of type `answer`,
        and the other replies that came before it."""
        others = []
        started = time.perf_counter()
        self.send(request)
        while True:
            reply = self.replies.recv_json()
            if reply["type"] == answer:
                return time.perf_counter() - started, others
            others.append(reply)

    def close(self):
        try:
            self.send({"action": "exit"})
            self.process.wait(120)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait(30)
            self.requests.close(0)
            self.replies.close(0)
            self.context.term()


def idle_round(daemon, samples):
    for _ in range(IDLE_PINGS):
        samples.append(daemon.ping()[0])
        time.sleep(PAUSE)


def loaded_round(daemon, samples, scan_path):
    """Pings while one scan runs; the scan's time in seconds."""
    started = time.perf_counter()
    daemon.send({"action": "scan", "path": {"file": scan_path}})
    answered = []
    while len(answered) < 2:
        elapsed, others = daemon.ping()  # sent while the scan had not answered yet
        answered += others
        samples.append(elapsed)
        time.sleep(PAUSE)
    assert [r["type"] for r in answered] == ["df_lineage", "recommendations"], [r["type"] for r in answered]
    return time.perf_counter() - started


def fresh_daemon_round(folder, samples, first, first_pings):
    """The first ping of one daemon started for the round, sent as it
    subscribes, then its light requests."""
    daemon = Daemon(folder, first_pings)
    try:
        for round_number in range(FRESH_ROUNDS):
            for request, answer in LIGHT_REQUESTS:
                elapsed, others = daemon.ask(request, answer)
                assert not others, [r["type"] for r in others]
                samples.append(elapsed)
                if round_number == 0:
                    first.append(elapsed)
                time.sleep(PAUSE)
    finally:
        daemon.close()


def measure_fresh(daemons=FRESH_DAEMONS):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zq-bench-daemon-fresh-"))
    try:
        samples, first, first_pings = [], [], []
        for _ in range(daemons):
            fresh_daemon_round(folder, samples, first, first_pings)
        return samples, first, first_pings
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def figures(values):
    return percentile(values, 0.5), percentile(values, 0.99), max(values)


def measure(rounds=ROUNDS):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zq-bench-daemon-latency-"))
    try:
        scan_path = str(folder / PIPELINE.name)
        shutil.copy(PIPELINE, scan_path)
        daemon = Daemon(folder)
        idle, loaded, scans = [], [], []
        try:
            idle_round(daemon, [])  # warm-up: imports and first allocations
            for _ in range(rounds):
                idle_round(daemon, idle)
                scans.append(loaded_round(daemon, loaded, scan_path))
        finally:
            daemon.close()
        return idle, loaded, scans
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def describe(name, values):
    p50, p99, top = figures(values)
    return f"{name}: {len(values)} pings, p50 {p50 * 1e3:.2f} ms, p99 {p99 * 1e3:.2f} ms, max {top * 1e3:.2f} ms"


def describe_fresh(samples, first, first_pings):
    daemons = len(first) // len(LIGHT_REQUESTS)
    return [describe(f"fresh daemons ({daemons}), the first ping, sent as each subscribes", first_pings),
            describe(f"fresh daemons ({daemons}), light requests from the first on", samples).replace(
                "pings", "requests"),
            describe("fresh daemons, their first ping, get_logs and get_llm_status", first).replace("pings", "requests")]


def run(best_of, report):
    idle, loaded, scans = measure()
    print(describe("idle", idle))
    print(describe(f"while scanning ({len(scans)} scans, {min(scans):.2f}-{max(scans):.2f} s each)", loaded))
    report("ping p99 under scan load (reference: idle p99)", figures(loaded)[1], figures(idle)[1])
    samples, first, first_pings = measure_fresh()
    print("\n".join(describe_fresh(samples, first, first_pings)))
    report("fresh daemon first-ping p99 (reference: idle ping p99)", figures(first_pings)[1], figures(idle)[1])
    report("fresh daemon light-request p99 (reference: idle ping p99)", figures(samples)[1], figures(idle)[1])


if __name__ == "__main__":
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else ROUNDS
    idle, loaded, scans = measure(rounds)
    print(describe("idle", idle))
    print(describe(f"while scanning ({len(scans)} scans, {min(scans):.2f}-{max(scans):.2f} s each)", loaded))
    print(f"p99 under scan load / idle p99: {figures(loaded)[1] / figures(idle)[1]:.1f}")
    samples, first, first_pings = measure_fresh()
    print("\n".join(describe_fresh(samples, first, first_pings)))
    print(f"fresh-daemon first-ping p99: {figures(first_pings)[1] * 1e3:.2f} ms (bound: 50 ms); "
          f"/ idle ping p99: {figures(first_pings)[1] / figures(idle)[1]:.1f}")
    print(f"fresh-daemon light-request p99 / idle ping p99: {figures(samples)[1] / figures(idle)[1]:.1f}")
