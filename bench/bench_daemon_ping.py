"""1,000 ping/pong round trips through the daemon against a plain Python
pyzmq XPUB/SUB loop doing the same JSON decode, checks and encode, each in a
child process on free loopback ports. Prints the times and the ratio
reference / daemon (above 1: the daemon is faster)."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import zmq

ROUND_TRIPS = 1_000

# The reference: the daemon's request loop written in plain Python.
REFERENCE = textwrap.dedent("""
    import json, sys, zmq
    publish_port, subscribe_port = int(sys.argv[1]), int(sys.argv[2])
    context = zmq.Context()
    publisher = context.socket(zmq.XPUB)
    publisher.bind(f"tcp://127.0.0.1:{publish_port}")
    publisher.recv()
    subscriber = context.socket(zmq.SUB)
    subscriber.connect(f"tcp://127.0.0.1:{subscribe_port}")
    subscriber.setsockopt(zmq.SUBSCRIBE, b"")
    publisher.send_json({"type": "pong", "result": None})
    while True:
        sys.stdout.write("Waiting for message.\\r\\n")
        request = json.loads(subscriber.recv().decode("utf-8"))
        if not isinstance(request, dict) or not isinstance(request.get("action"), str):
            continue
        sys.stdout.write("Received Message '" + request["action"] + "'\\r\\n")
        if request["action"] == "exit":
            break
        if request["action"] == "ping":
            sys.stdout.write("Received Ping: " + str(request) + "\\r\\n")
            publisher.send_json({"type": "pong", "result": None})
""")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def measure(command_for_ports, environment):
    context = zmq.Context()
    requests = context.socket(zmq.XPUB)
    subscribe_port, publish_port = free_port(), free_port()
    requests.bind(f"tcp://127.0.0.1:{subscribe_port}")
    replies = context.socket(zmq.SUB)
    replies.setsockopt(zmq.SUBSCRIBE, b"")
    for sock in (requests, replies):
        sock.setsockopt(zmq.RCVTIMEO, 120_000)
    process = subprocess.Popen(command_for_ports(publish_port, subscribe_port), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=environment)
    try:
        replies.connect(f"tcp://127.0.0.1:{publish_port}")
        requests.recv()
        assert replies.recv_json()["type"] == "pong"
        ping = json.dumps({"action": "ping"}).encode()
        started = time.perf_counter()
        for _ in range(ROUND_TRIPS):
            requests.send(ping)
            assert replies.recv_json()["type"] == "pong"
        elapsed = time.perf_counter() - started
        requests.send(json.dumps({"action": "exit"}).encode())
        process.wait(60)
        return elapsed
    finally:
        if process.poll() is None:
            process.kill()
        requests.close(0)
        replies.close(0)
        context.term()


def measure_both(repeat=5):
    """The best times of the daemon and of the reference over `repeat` runs each."""
    home = tempfile.mkdtemp(prefix="zq-bench-daemon-")
    environment = dict(os.environ, ZORQ_DSN=f"sqlite:///{home}/engine.db", XDG_CONFIG_HOME=f"{home}/config",
                       XDG_DATA_HOME=f"{home}/data", ZORQ_TELEMETRY="0")

    def daemon(publish, subscribe):
        return [sys.executable, "-m", "zorq_quorvel.engine.daemons.full.daemon", "--publish-port", str(publish),
                "--subscribe-port", str(subscribe), "--root", home]

    def reference(publish, subscribe):
        return [sys.executable, "-c", REFERENCE, str(publish), str(subscribe)]

    daemon_times, reference_times = [], []
    for _ in range(repeat):
        daemon_times.append(measure(daemon, environment))
        reference_times.append(measure(reference, environment))
    return min(daemon_times), min(reference_times)


def run(best_of, report):
    ours, reference = measure_both()
    report(f"{ROUND_TRIPS} ping/pong round trips (vs a plain pyzmq loop)", ours, reference)


if __name__ == "__main__":
    ours, reference = measure_both()
    print(f"{ROUND_TRIPS} ping/pong round trips: daemon {ours:.3f} s, plain Python loop {reference:.3f} s, "
          f"ratio reference/daemon {reference / ours:.2f}")
