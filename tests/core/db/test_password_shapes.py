"""No run of a store's password shows anywhere, whatever the password holds
and however the URL or DSN carries it: both stores, every text a caller, a
log or a traceback can show (the error, its repr, its chain, its `store`, the
driver's error), for URLs that parse, URLs that do not (a bad port, an
unknown driver) and keyword DSNs."""
import json
import logging
import traceback
import urllib.parse

import pytest

from zorq_quorvel.core.db.models import session as core_session
from zorq_quorvel.engine.db import db as engine_db_module

PASSWORDS = {
    "space": "open sesame",
    "query marks": "Qx7?pw#9z",
    "quotes": "Qx7'pw\"9z",
    "brackets and backtick": "Qx7<pw>9`z",
    "tab": "Qx7\tpw9zk",
    "separators": "Qx7;pw&9,z)w}q",
    "backslash space": "Qx7\\ pw9zk",
    "unicode": "pässwörd✓9",
    "percent": "Qx7%pw%9zk",
}


def keyword_value(password):
    """The password as a keyword DSN's unquoted value: spaces, quotes and
    backslashes escaped with a backslash."""
    return "".join("\\" + c if c.isspace() or c in "'\\" else c for c in password)


FORMS = {
    "url": "postgresql+psycopg2://app:{pw}@127.0.0.1:1/db",
    "encoded url": "postgresql+psycopg2://app:{encoded}@127.0.0.1:1/db",
    "bad port": "postgresql+psycopg2://app:{pw}@127.0.0.1:54x32/db",
    "unknown driver": "postgresql+nodriver://app:{pw}@127.0.0.1:1/db",
    "query string": "postgresql+psycopg2://app@127.0.0.1:1/db?sslmode=disable&password={pw}",
    "keyword DSN": "host=127.0.0.1 port=1 password={keyword} dbname=db",
    "quoted keyword DSN": "host=127.0.0.1 port=1 password='{quoted}' dbname=db",
}


def store_url(form, password):
    return FORMS[form].format(pw=password, encoded=urllib.parse.quote(password, safe=""),
                              keyword=keyword_value(password),
                              quoted=password.replace("\\", "\\\\").replace("'", "\\'"))


def runs(password, length=6):
    """Every run of `length` characters of the password in each form a text
    may carry it: as it is, and quoted by repr and by JSON."""
    forms = {password, repr(password)[1:-1], json.dumps(password)[1:-1], json.dumps(password, ensure_ascii=False)[1:-1]}
    found = set()
    for form in forms:
        size = min(length, len(form))
        found.update(form[at:at + size] for at in range(len(form) - size + 1))
    return found


def shown_texts(error):
    texts = [str(error), repr(error), "".join(traceback.format_exception(error)), str(getattr(error, "store", "")),
             str(getattr(error, "orig", "")), repr(error.args)]
    return "\n".join(texts)


@pytest.fixture
def point_engine(monkeypatch):
    def point(url):
        monkeypatch.setattr(engine_db_module, "_dsn", url)
        monkeypatch.setattr(engine_db_module, "_engine", None)
        monkeypatch.setattr(engine_db_module, "_scoped_session", None)
        monkeypatch.setattr(engine_db_module, "__migrated", False)
    return point


def open_core():
    core_session.get_session().query(core_session.StoreError).count()  # never reached


def open_engine():
    engine_db_module.get_session()


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("shape", list(PASSWORDS))
@pytest.mark.parametrize("store", ["core", "engine"])
def test_no_run_of_the_password_shows(store, shape, form, point_core_store, point_engine, caplog):
    # a password of this case alone: the stores remember the passwords of the
    # URLs they were given, which must not hide a miss of another case
    password = PASSWORDS[shape] + f"{list(FORMS).index(form)}{store[0]}K"
    url = store_url(form, password)
    caplog.set_level(logging.DEBUG)
    if store == "core":
        point_core_store(url)
        opening, error_class, setting = open_core, core_session.StoreError, "ZORQ_QUORVEL_DSN"
    else:
        point_engine(url)
        opening, error_class, setting = open_engine, engine_db_module.StoreError, "ZORQ_DSN"
    with pytest.raises(error_class) as failed:
        opening()
    assert failed.value.setting == setting
    shown = shown_texts(failed.value) + "\n" + caplog.text
    leaked = sorted(run for run in runs(password) if run in shown)
    assert not leaked, (leaked, shown)


@pytest.mark.parametrize("store", ["core", "engine"])
def test_an_unencoded_at_in_the_password_is_refused_by_both_stores(store, point_core_store, point_engine):
    url = "postgresql+psycopg2://app:Qx7@pw@9zk@127.0.0.1:1/db"
    if store == "core":
        point_core_store(url)
        opening, error_class = open_core, core_session.StoreError
    else:
        point_engine(url)
        opening, error_class = open_engine, engine_db_module.StoreError
    with pytest.raises(error_class) as failed:
        opening()
    assert 'more than one "@" before its host' in str(failed.value)
    shown = shown_texts(failed.value)
    assert "could not translate host name" not in shown
    for piece in ("Qx7@pw", "pw@9zk", "9zk@127"):
        assert piece not in shown, shown
