"""Texts the engine store keeps (test logs, cached telemetry events) are
stored with their passwords hidden."""
import ast
import itertools
import datetime
import json
import uuid

import pytest

from zorq_quorvel.engine.db.models.model_test import ModelTestLogs
from zorq_quorvel.engine.db.models.telemetry_event import TelemetryEvent
from zorq_quorvel.engine.telemetry.metrics import Event
from zorq_quorvel.engine.telemetry.telemetry import Telemetry

LEAKY = "lost postgresql://app:topsecret1@db/x"
MASKED = "lost postgresql://app:***@db/x"


def read_all(engine_db, table):
    session = engine_db.get_session()
    rows = session.query(table).all()
    session.close()
    return rows


def test_a_test_log_keeps_no_password_in_its_texts_or_its_json(engine_db):
    session = engine_db.get_session()
    now = datetime.datetime(2024, 1, 2, 3, 4, 5)
    session.add(ModelTestLogs(test_name="z_score", test_started=now, test_finished=now, project=LEAKY,
                              test_params={"dsn": LEAKY, "columns": ("a", "b")},
                              result={"issues": [{"error": LEAKY, "row": 3}], "note": (1, LEAKY)}))
    session.commit()
    session.close()
    (row,) = read_all(engine_db, ModelTestLogs)
    assert row.project == MASKED and row.test_params == {"dsn": MASKED, "columns": ["a", "b"]}
    assert row.result == {"issues": [{"error": MASKED, "row": 3}], "note": [1, MASKED]}
    # a value with nothing to hide is kept as given, not copied
    params = {"columns": ("a", "b"), "threshold": 0.5}
    assert ModelTestLogs(test_name="z_score", test_params=params).test_params is params


def test_a_cached_telemetry_event_keeps_no_password(engine_db):
    telemetry = Telemetry(zorq_token="user-token-77", session_id=uuid.UUID(int=2), user_id=uuid.UUID(int=1))
    event = Event(event_type="error", label=LEAKY, user_id=uuid.UUID(int=1), session_id=uuid.UUID(int=2),
                  timestamp=datetime.datetime.now(datetime.timezone.utc), zorq_token="user-token-77")
    telemetry.save_or_cache_telemetry(event)
    (row,) = read_all(engine_db, TelemetryEvent)
    assert row.label == MASKED


def test_keys_that_mask_alike_stay_apart_and_secrets_keys_hide_their_values(engine_db):
    params = {"password=a": 1, "password=b": 2, "postgresql://app:a@db/x": 3, "db_password": "hunter22",
              "user_secret": 5, "pwd": None, "secret_set": True, "secret": {"k": [1.5, "x", None]}}
    session = engine_db.get_session()
    session.add(ModelTestLogs(test_name="z_score", test_params=params))
    session.commit()
    session.close()
    (row,) = read_all(engine_db, ModelTestLogs)
    assert row.test_params == {"password=a": 1, "password=b": 2, "postgresql://app:a@db/x": 3, "db_password": "***",
                               "user_secret": "***", "pwd": None, "secret_set": True,
                               "secret": {"k": ["***", "***", None]}}


def nested(depth, leaf):
    for _ in range(depth):
        leaf = {"a": leaf, "n": depth}
    return leaf


# Values of many shapes, each holding secrets (SECRET and its kin) where only
# a value carries them.
SECRET = "hunter22"
SHAPES = {
    "flat": {"password": SECRET, "user": "al", "age": 40},
    "numbers": {"user_secret": 5, "client_secret": -1.5e3, "pwd": 0, "age": 40, "ratio": 0.5},
    "booleans and null": {"password": None, "secret": True, "passwd": False, "ok": None},
    "nested objects": {"a": {"b": {"db_password": SECRET + " x,}", "port": 5432}}, "c": {"d": {}}},
    "arrays": {"secret": [1, SECRET, {"k": 3.5, "pwd": SECRET}, [None, True]], "after": ["kept", 2]},
    "array at the top": [{"password": SECRET}, {"password": SECRET + "b"}, "password=" + SECRET, 7, []],
    "keys that look like secrets": {"password=a": 1, "password=b": 2, "pwd": SECRET, "secret=": "kept",
                                    "postgresql://u:p@h/d": "v", "--password": SECRET, SECRET: "a key"},
    "JSON inside a JSON string": {"b": json.dumps({"password": SECRET, "n": 5,
                                                   "inner": json.dumps({"secret": 7, "pwd": [SECRET]})})},
    "texts that carry secrets": {"dsn": f"host=h password={SECRET} dbname=d", "url": f"postgresql://app:{SECRET}'s@db/p",
                                 "cmd": f"--password {SECRET}", "xml": f"<password>{SECRET}</password>",
                                 "perl": f"password => '{SECRET}'"},
    "quotes and escapes": {"password": SECRET + '"b\\c\'d', "note": f'password: "{SECRET}", ok', "q": "\\\"'"},
    "unicode": {"passphrase": SECRET + "pässwörd✓", "名前": "値", "ключ": {"pwd": SECRET}},
    "empty": {"password": "", "secret": [], "x": {}, "": ""},
    # a value never runs on past the text it stands in, nor splits an escape
    "stray quotes and option-like keys": {"k": "x password='", "password": SECRET, "--secret": 98, "a": ">pwd='",
                                          "x": ",<password>--\\", "y": "é<password>" + SECRET, "z": ["--pwd", "é" + SECRET]},
    "deep": nested(40, {"password": SECRET, "secret": [[[SECRET]]]}),
}

WRITERS = {
    "json": (json.dumps, json.loads),
    "json indented": (lambda value: json.dumps(value, indent=2), json.loads),
    "json compact": (lambda value: json.dumps(value, separators=(",", ":")), json.loads),
    "json unicode": (lambda value: json.dumps(value, ensure_ascii=False), json.loads),
    "python repr": (repr, ast.literal_eval),
}


def masked_text(text):
    return ModelTestLogs(test_name=text).test_name


def parsed_literal(text):
    try:
        return json.loads(text)
    except ValueError:
        return ast.literal_eval(text)


def key_paths(value, path=()):
    """Every key and list position of a value, as the paths to them; a text
    that holds JSON or a repr contributes its own paths."""
    found = {path}
    if isinstance(value, dict):
        for key, item in value.items():
            found |= key_paths(item, path + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            found |= key_paths(item, path + (index,))
    elif isinstance(value, str) and value.startswith(("{", "[")):
        try:
            found |= key_paths(parsed_literal(value), path + ("<text>",))
        except (ValueError, SyntaxError):
            found.add(path + ("<no literal>",))
    return found


def no_secret_in_values(value):
    if isinstance(value, dict):
        return all(no_secret_in_values(item) for item in value.values())
    if isinstance(value, list):
        return all(no_secret_in_values(item) for item in value)
    return SECRET not in str(value)


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_masked_json_text_still_parses_with_its_keys_and_no_secret(shape, writer):
    """The text road (a stored text holding JSON or a repr) and the value road
    (a JSON column) hide the same things and keep every key and position."""
    write, read = WRITERS[writer]
    value = SHAPES[shape]
    parsed = read(masked_text(write(value)))
    assert key_paths(parsed) == key_paths(value)
    assert no_secret_in_values(parsed), parsed
    stored = ModelTestLogs(test_params=value).test_params
    assert key_paths(stored) == key_paths(value) and no_secret_in_values(stored)
    if writer != "python repr":
        assert parsed == stored


# An attacker's table: a stray quote, backslash or secret's name in one text,
# then a secret under a key of the family (written as JSON or a repr, inside
# JSON or repr texts up to three deep): the masked text still parses with
# every key, and no secret survives.
STRAYS = ["password='", 'password="', "password=\\", "password='\\", "secret: '", "--password", "--password '",
          "<password>", "pwd=`", "password => '", "x'y", 'a"b', "\\'", "'", '"', "{", "password=", "password='a",
          "passwd='\\\"", "it's \"q\" \\", "password=x,", "token='", 'api_key: "']
SECRET_KEYS = ["pwd", "passwd", "secret", "token", "api_key", "db_password", "apiKey", "client-secret", "accessToken",
               "AWS_SECRET_ACCESS_KEY"]
SECRET_VALUES = [SECRET, SECRET + "'", SECRET + '"x', SECRET + "\\", "'" + SECRET, SECRET + "\\\"'", [SECRET, 5, None],
                 {"k": SECRET, "n": 1.5}, 12345, json.dumps({"a": SECRET}), repr({"a": SECRET, "b": "it's"}), True]
TEXT_WRITERS = {"j": json.dumps, "r": repr, "i": lambda value: json.dumps(value, indent=2),
                "u": lambda value: json.dumps(value, ensure_ascii=False)}


@pytest.mark.parametrize("outer", ["j", "r", "i"])
@pytest.mark.parametrize("chain", ["", "j", "r", "jj", "rr", "jjj", "rrj", "rrr", "jr", "rjr"])
def test_a_stray_quote_before_a_secret_leaks_nothing_and_breaks_nothing(chain, outer):
    # JSON and reprs nested in each other two or more deep may lose the
    # shape of the innermost text (what cannot be read is hidden), never
    # the secret
    keeps_shape = chain in ("", "j", "r") or len(set(chain)) == 1 or chain == "rrj"
    broken, leaked = [], []
    for stray, key, secret in itertools.product(STRAYS, SECRET_KEYS, SECRET_VALUES):
        value = {"x": stray, key: secret, "after": "kept"}
        for depth, writer in enumerate(chain):
            value = {"b": TEXT_WRITERS[writer](value), "n": depth}
        masked = masked_text(TEXT_WRITERS[outer](value))
        try:
            if key_paths(parsed_literal(masked)) != key_paths(value) and keeps_shape:
                broken.append((stray, key, masked))
        except (ValueError, SyntaxError):  # the outer text never breaks
            broken.append((stray, key, masked))
        if (SECRET if secret != 12345 else "12345") in masked:
            leaked.append((stray, key, masked))
    assert not broken and not leaked, (broken[:3], leaked[:3])


@pytest.mark.parametrize("text", [
    # unterminated quotes: no literal to keep, the secret still hidden
    "password='hunter22", 'password="hunter22 and more', '{"pwd": "hunter22', "{'secret': 'hunter22",
    '{"b": "{\\"pwd\\": \\"hunter22', "x='a', password='hunter22, y='b'", "token: 'hunter22",
    # a stray quote, then the secret in running text
    "note: it's password=hunter22 ok", 'say "hi" --password hunter22', "a='b' pwd=hunter22",
])
def test_unterminated_quotes_in_running_text_hide_the_secret(text):
    assert SECRET not in masked_text(text)


def test_a_long_text_of_stray_quotes_and_secrets_is_masked_whole():
    # two megabytes of entries, each a stray quote and a numbered secret's
    # key, at two depths
    entries = {f"k{index}": {"x": "password='" if index % 2 else 'a"b\\', f"pwd{index}": SECRET + str(index)}
               for index in range(4000)}
    value = {"b": json.dumps(entries), "plain": entries}
    text = "[" + ",".join([json.dumps(value)] * 4) + "]"
    masked = masked_text(text)
    assert masked.count(SECRET) == 0
    changed = key_paths(json.loads(masked)) ^ key_paths(json.loads(text))
    assert len(changed) == 0, sorted(changed, key=str)[:5]
