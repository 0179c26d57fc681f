import socket

import pytest
import requests

from zorq_quorvel.engine.client import http_client
from zorq_quorvel.engine.client.http_client import (
    login_to_dashboard,
    send_error_to_dashboard,
    send_user_telemetry_to_dashboard,
)


def test_login_posts_the_account_and_returns_the_token(dashboard):
    assert login_to_dashboard() == "tok-123"
    (request,) = dashboard.requests
    assert request["path"] == "/api/login" and "Authorization" not in request["headers"]
    assert dashboard.bodies("/api/login") == [{"email": "engine@example.test", "password": "pw-Secret#2024"}]


@pytest.mark.parametrize("status, body", [(201, {"accessToken": "t"}), (200, "<html>no</html>"), (200, b""), (500, "{}")])
def test_login_without_a_token(dashboard, status, body):
    dashboard.reply("/api/login", (status, body))
    assert login_to_dashboard() is None


def test_login_reply_without_token_is_an_error(dashboard):
    dashboard.reply("/api/login", (200, {}))
    with pytest.raises(KeyError):
        login_to_dashboard()


@pytest.mark.parametrize("unset", ["DASHBOARD_BASE_URL", "DASHBOARD_LOGIN_EMAIL", "DASHBOARD_LOGIN_PASSWORD"])
def test_nothing_is_sent_without_the_whole_configuration(dashboard, monkeypatch, unset):
    monkeypatch.delenv(unset)
    assert login_to_dashboard() is None
    assert send_error_to_dashboard(error_data={"a": 1}, session_key="k") is None
    with pytest.raises(ValueError):
        send_user_telemetry_to_dashboard(metrics={"a": 1}, session_key="k")
    assert dashboard.requests == []


@pytest.mark.parametrize("url", ["http://example.test", "ftp://127.0.0.1:1", "http://10.0.0.1:8080", "not an address"])
def test_only_https_or_loopback_http_is_used(dashboard, monkeypatch, url):
    monkeypatch.setenv("DASHBOARD_BASE_URL", url)
    assert http_client.dashboard_base_url() is None
    assert login_to_dashboard() is None


@pytest.mark.parametrize("url", ["https://dash.example.test", "http://localhost:9", "http://[::1]:9", "http://127.0.0.2:9/"])
def test_accepted_addresses(monkeypatch, dashboard, url):
    monkeypatch.setenv("DASHBOARD_BASE_URL", url)
    assert http_client.dashboard_base_url() == url.rstrip("/")


@pytest.mark.parametrize("metrics", [{"eventType": "scan"}, [{"eventType": "scan"}, {"eventType": "test"}]])
@pytest.mark.parametrize("status", [200, 201])
def test_activity_upload_sends_the_records_unchanged(dashboard, metrics, status):
    dashboard.reply("/api/activities", (status, {"ok": True}))
    reply = send_user_telemetry_to_dashboard(metrics=metrics, session_key="tok-9")
    assert reply.status_code == status
    (request,) = dashboard.requests
    assert request["headers"]["Authorization"] == "Bearer tok-9"
    assert dashboard.bodies("/api/activities") == [metrics]


@pytest.mark.parametrize("status", [401, 204, 500])
def test_activity_upload_raises_outside_200_and_201(dashboard, status):
    dashboard.reply("/api/activities", (status, b""))
    with pytest.raises(requests.exceptions.HTTPError) as raised:
        send_user_telemetry_to_dashboard(metrics={}, session_key="k")
    assert raised.value.response.status_code == status


def test_error_upload_returns_the_reply_whatever_its_status(dashboard):
    dashboard.reply("/api/daemon_errors", (500, "broken"))
    reply = send_error_to_dashboard(error_data={"errorMessage": "E"}, session_key="k")
    assert reply.status_code == 500
    assert dashboard.bodies("/api/daemon_errors") == [{"errorMessage": "E"}]
    assert dashboard.requests[0]["headers"]["Authorization"] == "Bearer k"


def test_no_upload_without_a_key(dashboard):
    assert send_error_to_dashboard(error_data={}, session_key=None) is None
    with pytest.raises(ValueError):
        send_user_telemetry_to_dashboard(metrics={}, session_key=None)
    assert dashboard.requests == []


def test_unreachable_service_raises_the_transport_error(dashboard, monkeypatch):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    monkeypatch.setenv("DASHBOARD_BASE_URL", f"http://127.0.0.1:{port}")
    for call in (lambda: login_to_dashboard(), lambda: send_error_to_dashboard(error_data={}, session_key="k"),
                 lambda: send_user_telemetry_to_dashboard(metrics={}, session_key="k")):
        with pytest.raises(requests.exceptions.ConnectionError):
            call()


def test_settings():
    assert http_client.HTTP_OK == 200 and http_client.SUCCESSFUL_RESPONSE_CODES == {200, 201}
    assert http_client.TIMEOUT == 5
    assert __import__("zorq_quorvel.engine.client", fromlist=["x"]).__all__ == ["send_user_telemetry_to_dashboard"]
