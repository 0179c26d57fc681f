"""Builders of scanner states shared by the scanner record and result tests."""
import pandas as pd
import pytest


def _frame_state(names=(), frame=None, stack=("main",), **fields):
    # imported here: importing the engine sets the root log level, which the
    # other engine tests see only when they import it themselves
    from zorq_quorvel.engine.entities.scanner import DataframeState

    frame = pd.DataFrame({"a": [1, 2, 3]}) if frame is None else frame
    return DataframeState(line_no=fields.pop("line_no", 1), value=frame, names=set(names), func_stack=stack, **fields)


def _link(child, parent):
    child.parent.add(parent)
    parent.children.add(child)


@pytest.fixture
def frame_state():
    """A data-frame state (a three-row frame unless given) with the given names, stack and fields."""
    return _frame_state


@pytest.fixture
def link():
    """Links a child state to a parent state, both ways."""
    return _link


class _Dashboard:
    """A loopback stand-in of the dashboard service: replies scripted per
    path (a status and a body, the last one repeating), requests recorded
    with the status they were answered with."""

    def __init__(self):
        import http.server
        import threading

        self.requests = []
        self.replies = {}
        self.lock = threading.Lock()  # requests may come at once
        dashboard = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length)
                with dashboard.lock:
                    queue = dashboard.replies.get(self.path) or [(200, b"{}")]
                    status, payload = queue.pop(0) if len(queue) > 1 else queue[0]
                    dashboard.requests.append({"path": self.path, "headers": dict(self.headers), "body": body,
                                               "status": status})
                self.send_response(status)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def reply(self, path, *replies):
        """Scripts the replies of a path: each a (status, body) pair, body as
        bytes, text or a JSON value."""
        import json

        def encoded(body):
            if isinstance(body, bytes):
                return body
            return body.encode() if isinstance(body, str) else json.dumps(body).encode()

        self.replies[path] = [(status, encoded(body)) for status, body in replies]

    def bodies(self, path):
        import json

        return [json.loads(r["body"]) for r in self.requests if r["path"] == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def dashboard(monkeypatch):
    """A loopback dashboard service, configured through the environment; the
    login answers the token "tok-123" unless scripted otherwise."""
    service = _Dashboard()
    service.reply("/api/login", (200, {"accessToken": "tok-123"}))
    monkeypatch.setenv("DASHBOARD_BASE_URL", service.url)
    monkeypatch.setenv("DASHBOARD_LOGIN_EMAIL", "engine@example.test")
    monkeypatch.setenv("DASHBOARD_LOGIN_PASSWORD", "pw-Secret#2024")
    monkeypatch.delenv("ZORQ_TELEMETRY", raising=False)
    yield service
    service.close()


def close_engine_store(db):
    if hasattr(db._scoped_session, "remove"):
        db._scoped_session.remove()
    if db._engine is not None:
        db._engine.dispose()


@pytest.fixture
def point_engine_store(monkeypatch):
    """Points the engine store at a URL, as a process that starts with it
    finds it (a function of the URL); the store is restored afterwards."""
    from zorq_quorvel.engine.db import db

    def point(url):
        close_engine_store(db)
        monkeypatch.setattr(db, "_dsn", url)
        monkeypatch.setattr(db, "_engine", None)
        monkeypatch.setattr(db, "_scoped_session", None)
        monkeypatch.setattr(db, "__migrated", False)
        return db

    yield point
    close_engine_store(db)


@pytest.fixture
def engine_db(tmp_path, point_engine_store):
    """The engine store pointed at a new SQLite file for the test."""
    return point_engine_store(f"sqlite:///{tmp_path / 'engine.db'}")
