import datetime
import json
import uuid

import pytest

from zorq_quorvel.engine.telemetry import Event, Metric

UTC = datetime.timezone.utc


def event(**fields):
    base = dict(event_type="scan", label="", user_id=uuid.UUID(int=1), session_id=uuid.UUID(int=2),
                timestamp=datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=UTC), zorq_token="tok")
    base.update(fields)
    return Event(**base)


def test_dashboard_record_keys_and_forms():
    record = event(event_id=uuid.UUID(int=3)).to_json_dict()
    assert list(record) == ["userIndentifier", "timestamp", "sessionID", "accessToken", "eventType", "label", "eventID"]
    assert record == {"userIndentifier": "00000000-0000-0000-0000-000000000001",
                      "timestamp": "2024-05-06T07:08:09+00:00", "sessionID": "00000000-0000-0000-0000-000000000002",
                      "accessToken": "tok", "eventType": "scan", "label": "", "eventID": "00000000-0000-0000-0000-000000000003"}
    assert event(timestamp=datetime.datetime(2024, 5, 6, 7, 8, 9, 120, tzinfo=UTC)).to_json_dict()["timestamp"] == \
        "2024-05-06T07:08:09.000120+00:00"


def test_json_text_and_field_map():
    accented = event(label="caf\u00e9")
    assert accented.to_json() == json.dumps(accented.to_json_dict())
    assert "caf\\u00e9" in event(label="caf\u00e9").to_json()
    fields = event().to_dict()
    assert fields["zorq_token"] == "tok" and fields["user_id"] == uuid.UUID(int=1)
    assert isinstance(event(), Metric) and event() == event() and event() != event(label="x")


def test_cache_row_keeps_identifier_bytes_and_no_token():
    row = event().to_model()
    assert row.user_id == bytes(15) + b"\x01" and row.session_id.hex() == "00000000000000000000000000000002"
    assert row.zorq_token == "" and row.event_type == "scan" and row.timestamp == event().timestamp


def test_each_event_has_an_id_of_its_own_that_its_cache_row_keeps():
    first, second = event(), event()
    assert first.event_id != second.event_id and first == second  # the id takes no part in equality
    assert first.to_model().event_id == str(first.event_id) and first.to_dict().keys() == second.to_dict().keys()
