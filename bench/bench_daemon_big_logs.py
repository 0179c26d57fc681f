"""How fast the daemon answers pings while it builds and sends a big
"get_logs" reply, beside its idle pings, in one run.

The engine store is filled with LOGS test logs (about 9 MB of reply), the
daemon started on free loopback ports as the editor extension starts it.
Pings are sent on a fixed schedule, one every PING_EVERY seconds whether or
not the previous pong came, first while the daemon is idle, then while it
serves GET_LOGS "get_logs" requests one after another (the next sent when the
previous reply arrived). Each pong is matched with its ping by order (the
loop answers pings in the order they came); a reply's kind is read from its
first bytes, so this side never spends the pongs' time decoding megabytes. Prints p50 / p99 / max of the
ping round trips idle and during the replies, the ratio of the two p99s,
and the time of one reply.

    python bench/bench_daemon_big_logs.py [logs]
"""
import datetime
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

import zmq

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from bench_daemon_latency import Daemon, describe  # noqa: E402

LOGS = 12_000
PING_EVERY = 0.005  # seconds
IDLE_SECONDS = 2.0
GET_LOGS = 5

FILL = """
import datetime, sys, uuid
import sqlalchemy
from zorq_quorvel.engine.db import db
from zorq_quorvel.engine.db.models.model_test import ModelTestLogs
session = db.get_session()
started = datetime.datetime(2024, 1, 2, 3, 4, 5)
rows = [{"run_id": uuid.UUID(int=number).bytes, "test_name": "z_score", "test_params": {"number": number},
         "test_started": started, "test_finished": started, "project": "p",
         "result": {"issues": [{"row": number, "value": 1.5, "column": "income", "segment": "income > 3.5"}] * 9}}
        for number in range(int(sys.argv[1]))]
session.execute(sqlalchemy.insert(ModelTestLogs), rows)
session.commit()
"""


def pinged(daemon, seconds=None, get_logs=0):
    """Ping round trips on the fixed schedule: for `seconds`, or until
    `get_logs` replies (each asked when the previous came) have arrived.
    Returns the round trips and the reply times."""
    poller = zmq.Poller()
    poller.register(daemon.replies, zmq.POLLIN)
    sent, trips, replies = [], [], []
    started = time.perf_counter()
    next_ping = started
    asked = None
    if get_logs:
        asked = time.perf_counter()
        daemon.send({"action": "get_logs", "query_args": {}})
    while True:
        now = time.perf_counter()
        if (seconds is not None and now - started >= seconds) or (get_logs and len(replies) == get_logs):
            break
        if now >= next_ping:
            daemon.send({"action": "ping"})
            sent.append(now)
            next_ping += PING_EVERY
        timeout = max(0.0, next_ping - time.perf_counter())
        if not poller.poll(timeout * 1000):
            continue
        while daemon.replies.poll(0):
            # the kind read from the reply's start: decoding megabytes here
            # would hold up the pongs behind it on this side
            reply = daemon.replies.recv()
            arrived = time.perf_counter()
            if reply.startswith(b'{"type": "pong"'):
                trips.append(arrived - sent[len(trips)])
            else:
                assert reply.startswith(b'{"type": "test_logs"'), reply[:200]
                replies.append(arrived - asked)
                if len(replies) < get_logs:
                    asked = time.perf_counter()
                    daemon.send({"action": "get_logs", "query_args": {}})
    # the pongs still on their way
    deadline = time.perf_counter() + 5
    while len(trips) < len(sent) and time.perf_counter() < deadline:
        if daemon.replies.poll(100):
            if daemon.replies.recv().startswith(b'{"type": "pong"'):
                trips.append(time.perf_counter() - sent[len(trips)])
    return trips, replies


def measure(logs=LOGS):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zq-bench-daemon-logs-"))
    try:
        environment = dict(os.environ, ZORQ_DSN=f"sqlite:///{folder}/engine.db", ZORQ_TELEMETRY="0")
        subprocess.run([sys.executable, "-c", FILL, str(logs)], env=environment, check=True)
        daemon = Daemon(folder)
        try:
            pinged(daemon, get_logs=1)  # warm-up: the store opened, first allocations
            idle, _ = pinged(daemon, seconds=IDLE_SECONDS)
            loaded, replies = pinged(daemon, get_logs=GET_LOGS)
        finally:
            daemon.close()
        return idle, loaded, replies
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    logs = int(sys.argv[1]) if len(sys.argv) > 1 else LOGS
    idle, loaded, replies = measure(logs)
    print(describe("idle", idle))
    print(describe(f"during {len(replies)} get_logs of {logs:,} logs", loaded))
    idle_p99 = sorted(idle)[int(0.99 * (len(idle) - 1))]
    loaded_p99 = sorted(loaded)[int(0.99 * (len(loaded) - 1))]
    print(f"p99 during the replies / idle p99: {loaded_p99 / idle_p99:.1f}")
    print(f"one reply: {sum(replies) / len(replies):.2f} s")


if __name__ == "__main__":
    main()
