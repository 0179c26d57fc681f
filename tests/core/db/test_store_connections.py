"""The core store's connections to a database server: no password in any
text the store shows, bounded waits on a server that accepts and never
answers or a statement that never ends, the first call after a restart,
a server or network path that goes silent under a held connection, and a
scan whose finishing write failed while the server was down."""
import collections
import enum
import logging
import pathlib
import socket
import sys
import tempfile
import time
import traceback
import types

import numpy as np
import psycopg2
import pytest
import sqlalchemy as sa

from zorq_quorvel.core.db import handlers, models
from zorq_quorvel.core.db.models import session as session_module
from zorq_quorvel.core.db.models.scan import store_scan_results

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from store_conditions import FreezingProxy, OwnPostgres, fill_up, small_file_system  # noqa: E402

StoreError = session_module.StoreError

PASSWORD = "S3cret-pw"


@pytest.fixture
def point_store(point_core_store):
    return point_core_store


@pytest.fixture
def own_postgres():
    server = OwnPostgres(tempfile.mkdtemp(prefix="zq-own-postgres-"))
    yield server
    server.remove()


def shown_text(error):
    """All that a caller, a log or a traceback can show of the error."""
    return "".join(traceback.format_exception(error)) + "\n" + str(error.store) + "\n" + str(error.orig)


def scan_names():
    return sorted(scan.name for scan in session_module.get_session().query(models.Scan))


# ------------------------------------------------------------ passwords


def leaking_urls(postgres_url):
    missing_database = sa.engine.make_url(postgres_url).set(database="zq_no_such_database", password=PASSWORD)
    return {
        "in the URL": ("postgresql+psycopg2://al:S3cret-pw@127.0.0.1:1/store", [PASSWORD], "refused the connection"),
        "in the query string": ("postgresql+psycopg2://al@127.0.0.1:1/store?sslmode=disable&password=S3cret-pw",
                                [PASSWORD], "refused the connection"),
        "keyword DSN": ("host=127.0.0.1 port=1 password=S3cret-pw dbname=store", [PASSWORD], "is not a database URL"),
        "quoted keyword DSN": ("host=127.0.0.1 password='S3cret pw\\'s' dbname=store", ["S3cret pw", "pw\\'s"],
                               "is not a database URL"),
        "unencoded @": ("postgresql+psycopg2://al:S3c@ret-pw@127.0.0.1:1/store", ["S3c@ret", "ret-pw"],
                        'more than one "@" before its host'),
        "bad port": ("postgresql+psycopg2://al:S3cret-pw@127.0.0.1:54x2/store", [PASSWORD], "its port is not a number"),
        "server's own refusal": (missing_database.render_as_string(hide_password=False), [PASSWORD],
                                 "does not exist on the server"),
    }


@pytest.mark.parametrize("case", ["in the URL", "in the query string", "keyword DSN", "quoted keyword DSN",
                                  "unencoded @", "bad port", "server's own refusal"])
def test_no_password_shows_in_the_error_its_store_or_its_chain(case, postgres_url, point_store):
    url, passwords, reason = leaking_urls(postgres_url)[case]
    point_store(url)
    for _ in range(2):  # the same words each time
        with pytest.raises(StoreError) as failed:
            session_module.get_session().query(models.Scan).count()
        error = failed.value
        assert str(error).startswith("The core store ") and reason in str(error), str(error)
        assert error.setting == "ZORQ_QUORVEL_DSN" and "***" in error.store
        shown = shown_text(error)
        for password in passwords:
            assert password not in shown, shown


# ------------------------------------------------------------ a server that never answers


@pytest.fixture
def silent_server():
    """A loopback port that accepts connections and never answers on them."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    try:
        yield listener.getsockname()[1]
    finally:
        listener.close()


@pytest.mark.parametrize("setting, bound", [("2", 2.0), ("3.5", 4.0)])
def test_a_server_that_never_answers_fails_within_the_connect_time_out(setting, bound, silent_server, point_store,
                                                                        monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_CONNECT_TIMEOUT", setting)
    point_store(f"postgresql+psycopg2://al:{PASSWORD}@127.0.0.1:{silent_server}/store")
    started = time.monotonic()
    with pytest.raises(StoreError) as failed:
        scan_names()
    waited = time.monotonic() - started
    assert bound - 0.5 <= waited <= bound + 3, waited
    text = str(failed.value)
    assert text.startswith("The core store could not connect: the server did not answer within the connect time-out")
    assert "ZORQ_STORE_CONNECT_TIMEOUT" in text and "ZORQ_QUORVEL_DSN" in text
    assert PASSWORD not in shown_text(failed.value)


@pytest.mark.parametrize("store", ["core", "engine"])
def test_after_a_connect_the_server_never_answered_the_next_ones_fail_at_once(store, silent_server, point_store,
                                                                             monkeypatch):
    from zorq_quorvel.engine.db import db as engine_db

    monkeypatch.setenv("ZORQ_STORE_CONNECT_TIMEOUT", "2")
    url = f"postgresql+psycopg2://al:{PASSWORD}@127.0.0.1:{silent_server}/store"
    if store == "core":
        point_store(url)
        opening, error_class = scan_names, StoreError
    else:
        for name, value in [("_dsn", url), ("_engine", None), ("_scoped_session", None), ("__migrated", False)]:
            monkeypatch.setattr(engine_db, name, value)
        opening, error_class = engine_db.get_session, engine_db.StoreError
    started = time.monotonic()
    with pytest.raises(error_class, match="did not answer within the connect time-out"):
        opening()
    assert time.monotonic() - started >= 1.5
    for _ in range(3):  # each later request in the hold fails at once, in the store's words
        started = time.monotonic()
        with pytest.raises(error_class) as failed:
            opening()
        assert time.monotonic() - started < 0.5
        text = str(failed.value)
        assert "did not answer within the connect time-out" in text and "each connect fails at once" in text
        assert "30" in text and PASSWORD not in shown_text(failed.value) and "***" in failed.value.store


@pytest.mark.parametrize("setting, value", [("ZORQ_STORE_CONNECT_TIMEOUT", "soon"), ("ZORQ_STORE_CONNECT_TIMEOUT", "0"),
                                            ("ZORQ_STORE_STATEMENT_TIMEOUT", "-1"), ("ZORQ_STORE_REQUEST_TIMEOUT", "soon"),
                                            ("ZORQ_STORE_REQUEST_TIMEOUT", "2147484"),
                                            # past what the drivers take
                                            ("ZORQ_STORE_CONNECT_TIMEOUT", "1e300"), ("ZORQ_STORE_CONNECT_TIMEOUT", "3e9"),
                                            ("ZORQ_STORE_CONNECT_TIMEOUT", "2147483648"),
                                            ("ZORQ_STORE_STATEMENT_TIMEOUT", "2147484"),
                                            ("ZORQ_STORE_STATEMENT_TIMEOUT", "1e300")])
def test_a_malformed_time_bound_is_named(setting, value, point_store, monkeypatch):
    monkeypatch.setenv(setting, value)
    point_store("postgresql+psycopg2://al@127.0.0.1:1/store")
    with pytest.raises(StoreError) as failed:
        scan_names()
    assert "a setting of its time bounds is malformed or out of range" in str(failed.value)
    assert f"{setting} must be" in str(failed.value) and repr(value) in str(failed.value)
    longest = "2147483647" if setting == "ZORQ_STORE_CONNECT_TIMEOUT" else "2147483.647"
    assert f"seconds up to {longest}" in str(failed.value) or f"from 0 (no bound) to {longest}" in str(failed.value)


def test_the_longest_time_bounds_the_drivers_take_are_kept(postgres_url, point_store, monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_CONNECT_TIMEOUT", "2147483647")
    monkeypatch.setenv("ZORQ_STORE_STATEMENT_TIMEOUT", "2147483.647")
    point_store(postgres_url)
    assert scan_names() == []
    with session_module.get_engine().connect() as connection:
        assert connection.exec_driver_sql("SHOW statement_timeout").scalar() == "2147483647ms"


# ------------------------------------------------------------ several hosts


@pytest.fixture
def silent_servers():
    """Three loopback ports that accept connections and never answer."""
    listeners = []
    for _ in range(3):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listeners.append(listener)
    try:
        yield [listener.getsockname()[1] for listener in listeners]
    finally:
        for listener in listeners:
            listener.close()


def several_hosts_url(ports, password=PASSWORD, database="store", user="al"):
    hosts = "&".join(f"host=127.0.0.1:{port}" for port in ports)
    return f"postgresql+psycopg2://{user}:{password}@/{database}?{hosts}"


def test_several_hosts_that_never_answer_fail_within_one_connect_time_out(silent_servers, point_store, monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_CONNECT_TIMEOUT", "2")
    point_store(several_hosts_url(silent_servers))
    started = time.monotonic()
    with pytest.raises(StoreError) as failed:
        scan_names()
    waited = time.monotonic() - started
    assert waited <= 2.9, waited  # one time-out for the whole connect, not one per host
    assert "the server did not answer within the connect time-out of 2 s" in str(failed.value)
    assert PASSWORD not in shown_text(failed.value)
    started = time.monotonic()  # and the hosts are not waited on again for the next request
    with pytest.raises(StoreError, match="each connect fails at once"):
        scan_names()
    assert time.monotonic() - started < 0.5


def test_a_host_that_never_answers_leaves_time_for_the_next(silent_servers, postgres_url, point_store, monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_CONNECT_TIMEOUT", "4")
    server = sa.engine.make_url(postgres_url)
    url = several_hosts_url([silent_servers[0], server.port], password=server.password or "", database=server.database,
                            user=server.username)
    point_store(url)
    engine = session_module.get_engine()
    started = time.monotonic()
    with engine.connect() as connection:  # the silent host's share of the bound, then the server
        assert connection.exec_driver_sql("SELECT 1").scalar() == 1
    assert 1.5 <= time.monotonic() - started <= 3.9


def waiting_connections(listener):
    """Takes the connections waiting on a silent listener: how many there were."""
    listener.setblocking(False)
    count = 0
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            return count
        connection.close()
        count += 1


def test_two_silent_hosts_leave_the_live_one_time_and_an_open_walks_them_once(postgres_url, fresh_postgres_database,
                                                                              point_store, monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_CONNECT_TIMEOUT", "4")
    silent = [socket.create_server(("127.0.0.1", 0), backlog=64) for _ in range(2)]
    try:
        with fresh_postgres_database(postgres_url) as database_url:
            server = sa.engine.make_url(database_url)
            ports = [listener.getsockname()[1] for listener in silent] + [server.port]
            point_store(several_hosts_url(ports, password=server.password or "", database=server.database,
                                          user=server.username))
            started = time.monotonic()
            with session_module.get_engine().connect() as connection:  # each silent host for its share, then the live one
                assert connection.exec_driver_sql("SELECT 1").scalar() == 1
            assert 2.0 <= time.monotonic() - started <= 3.9
            assert scan_names() == []  # the open's own connections go to the host that answered
            engine = session_module.get_engine()
            started = time.monotonic()
            with engine.connect() as one, engine.connect() as other:
                assert one.exec_driver_sql("SELECT 1").scalar() == other.exec_driver_sql("SELECT 2").scalar() - 1
            assert time.monotonic() - started < 1.0
            # one walk over the hosts in all: each silent host was asked once
            assert [waiting_connections(listener) for listener in silent] == [1, 1]
            session_module.get_session().remove()
            engine.dispose()
    finally:
        for listener in silent:
            listener.close()


# ------------------------------------------------------------ a server shutting down


@pytest.fixture
def shutting_down_server():
    """A loopback port that answers every connection as a PostgreSQL server
    does while it shuts down: FATAL 57P03, "the database system is shutting
    down"."""
    import struct
    import threading

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    fields = b"SFATAL\0VFATAL\0C57P03\0Mthe database system is shutting down\0\0"
    refusal = b"E" + struct.pack("!I", len(fields) + 4) + fields

    def answer(connection):
        with connection:
            while True:
                head = connection.recv(8, socket.MSG_WAITALL)
                if len(head) < 8:
                    return
                length, code = struct.unpack("!II", head)
                connection.recv(length - 8, socket.MSG_WAITALL) if length > 8 else None
                if code in (80877103, 80877104):  # encryption requests: none here
                    connection.sendall(b"N")
                    continue
                connection.sendall(refusal)
                return

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=answer, args=(connection,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    try:
        yield listener.getsockname()[1]
    finally:
        listener.close()


def test_a_server_shutting_down_is_named(shutting_down_server, point_store):
    point_store(f"postgresql+psycopg2://al:{PASSWORD}@127.0.0.1:{shutting_down_server}/store")
    with pytest.raises(StoreError) as failed:
        scan_names()
    assert "could not connect: the database server is shutting down" in str(failed.value), str(failed.value)
    assert "the database reported an error" not in str(failed.value)


def test_a_statement_held_up_ends_at_the_statement_time_out(own_postgres, point_store, monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_STATEMENT_TIMEOUT", "1.5")
    point_store(own_postgres.url)
    store_scan_results(session_module.get_session(), models.Scan(name="kept"))
    url = sa.engine.make_url(own_postgres.url).set(drivername="postgresql")
    holder = psycopg2.connect(url.render_as_string(hide_password=False))
    try:
        holder.cursor().execute("LOCK TABLE scan IN ACCESS EXCLUSIVE MODE")
        started = time.monotonic()
        with pytest.raises(StoreError) as failed:
            scan_names()
        waited = time.monotonic() - started
        assert 1.0 <= waited <= 5, waited
        text = str(failed.value)
        assert "statement time-out of 1.5 s (the setting ZORQ_STORE_STATEMENT_TIMEOUT)" in text, text
    finally:
        holder.rollback()
        holder.close()
    assert scan_names() == ["kept"]


def test_a_url_of_its_own_options_keeps_them_beside_the_time_out(postgres_url, point_store, monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_STATEMENT_TIMEOUT", "7")
    url = sa.engine.make_url(postgres_url).update_query_dict({"options": "-c lock_timeout=3000"})
    point_store(url.render_as_string(hide_password=False))
    session = session_module.get_session()
    shown = {name: session.execute(sa.text(f"SHOW {name}")).scalar() for name in ("statement_timeout", "lock_timeout")}
    assert shown == {"statement_timeout": "7s", "lock_timeout": "3s"}


# ------------------------------------------------------------ a server restarted under the process


def last_read(registry):
    registry.query(models.Scan).count()


def last_write(registry):
    store_scan_results(registry, models.Scan(name="written"))


def last_read_of_objects(registry):
    [scan.name for scan in registry.query(models.Scan)]


@pytest.mark.parametrize("last_call", [last_read, last_write, last_read_of_objects])
def test_the_first_call_after_a_restart_works_whatever_the_call_before(last_call, own_postgres, point_store):
    point_store(own_postgres.url)
    store_scan_results(session_module.get_session(), models.Scan(name="before"))
    last_call(session_module.get_session())
    own_postgres.stop()
    own_postgres.start()
    # no call while the server was down: the session still holds what it held
    assert "before" in scan_names()
    store_scan_results(session_module.get_session(), models.Scan(name="after"))
    assert "after" in scan_names()


def test_a_session_whose_server_stayed_keeps_its_transaction(own_postgres, point_store):
    point_store(own_postgres.url)
    store_scan_results(session_module.get_session(), models.Scan(name="kept"))
    registry = session_module.get_session()
    (scan,) = registry.query(models.Scan).all()
    transaction = registry().get_transaction()
    # the next calls of the thread find the connection alive: nothing is rolled back or expired
    for _ in range(3):
        assert session_module.get_session()().get_transaction() is transaction
    assert not sa.inspect(scan).expired_attributes and scan.name == "kept"


# ------------------------------------------------------------ a server that goes silent under a held connection


@pytest.fixture
def silent_route(own_postgres):
    """The URL of the test's own server, straight or through a proxy, and a
    context manager that silences it: the server stopped (SIGSTOP of its
    processes) or the proxy's path frozen."""
    proxies = []

    def route(silence):
        if silence == "server stopped":
            return own_postgres.url, own_postgres.paused
        proxy = FreezingProxy(own_postgres.port)
        proxies.append(proxy)
        return sa.engine.make_url(own_postgres.url).set(host="127.0.0.1", port=proxy.port).render_as_string(
            hide_password=False), proxy.frozen

    yield route
    for proxy in proxies:
        proxy.close()


def held_statement(registry):
    return lambda: registry.query(models.Scan).count()


def next_call(registry):
    return scan_names  # its look at the held connection is the first request


def idle_in_the_pool(registry):
    registry.remove()  # the connection goes back to the pool; the next call's checkout pings it
    return scan_names


@pytest.mark.parametrize("silence, held", [
    ("server stopped", held_statement), ("server stopped", next_call), ("server stopped", idle_in_the_pool),
    ("path frozen", held_statement), ("path frozen", idle_in_the_pool),
], ids=["stopped-statement", "stopped-next-call", "stopped-pooled", "frozen-statement", "frozen-pooled"])
def test_a_request_to_a_server_gone_silent_ends_at_the_request_time_out(silence, held, silent_route, point_store,
                                                                       monkeypatch):
    monkeypatch.setenv("ZORQ_STORE_REQUEST_TIMEOUT", "1.5")
    monkeypatch.setenv("ZORQ_STORE_CONNECT_TIMEOUT", "2")
    url, silenced = silent_route(silence)
    point_store(url)
    store_scan_results(session_module.get_session(), models.Scan(name="kept"))
    registry = session_module.get_session()
    assert [scan.name for scan in registry.query(models.Scan)] == ["kept"]  # the session holds its connection
    call = held(registry)
    with silenced():
        started = time.monotonic()
        with pytest.raises(StoreError) as failed:
            call()
        waited = time.monotonic() - started
    assert 1.2 <= waited <= 3.5, waited  # one request time-out: no connect waited on after it
    text = str(failed.value)
    assert text.startswith("The core store could not read: the server did not answer within the request time-out "
                           "of 1.5 s"), text
    assert "(the setting ZORQ_STORE_REQUEST_TIMEOUT" in text and "the next call connects again" in text
    assert "each connect fails at once" not in text and PASSWORD not in shown_text(failed.value)
    assert failed.value.connection_invalidated
    assert scan_names() == ["kept"]  # the next call connects again, the server answering
    store_scan_results(session_module.get_session(), models.Scan(name="after"))
    assert scan_names() == ["after", "kept"]


@pytest.mark.parametrize("setting, milliseconds", [("", 150000), ("0", None), ("4.5", 4500)],
                         ids=["default", "no bound", "set"])
def test_the_request_time_out_defaults_to_the_statement_and_connect_time_outs(setting, milliseconds, postgres_url,
                                                                              point_store, monkeypatch):
    """The TCP user time-out follows the request time-out (bytes of a request
    left unacknowledged that long end the connection), and keep-alives watch
    idle connections."""
    monkeypatch.setenv("ZORQ_STORE_STATEMENT_TIMEOUT", "140")
    monkeypatch.setenv("ZORQ_STORE_CONNECT_TIMEOUT", "10")
    monkeypatch.setenv("ZORQ_STORE_REQUEST_TIMEOUT", setting)
    point_store(postgres_url)
    with session_module.get_engine().connect() as connection:
        driver_connection = connection.connection.dbapi_connection
        dsn = driver_connection.get_dsn_parameters()
        bounded = type(driver_connection).__name__ == "BoundedConnection"
    assert (dsn["keepalives"], dsn["keepalives_idle"], dsn["keepalives_interval"], dsn["keepalives_count"]) == \
        ("1", "30", "10", "3")
    assert dsn.get("tcp_user_timeout", "0") == str(milliseconds or 0) and bounded == (milliseconds is not None)


# ------------------------------------------------------------ a scan that could not be marked failed

ScanResult = collections.namedtuple("ScanResult", ["segments", "issues", "aggregate_issues", "metrics"])
Kind = enum.Enum("Kind", {"SPARSITY": "SPARSITY"})


def started_scan():
    """A stored snapshot with a scan STARTED for it: the scan's reference and id."""
    session = session_module.get_session()
    snapshot = models.Snapshot(name="snap")
    session.add(snapshot)
    session.commit()
    reference = {}
    handlers.scan_started(types.SimpleNamespace(id=snapshot.id), reference, Kind.SPARSITY)
    return reference, reference["scan"].id


def test_a_scan_whose_write_failed_is_marked_failed_once_the_server_is_back(own_postgres, point_store, caplog):
    point_store(own_postgres.url)
    began = time.monotonic()
    reference, scan_id = started_scan()
    own_postgres.stop()
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.db.handlers"):
        with pytest.raises(StoreError):
            handlers.scan_execution_finished(None, reference["scan"], ScanResult([], [], [], {}), None)
        assert "marked failed as soon as the store takes writes again" in caplog.text
        time.sleep(1)
        back = time.monotonic()
        own_postgres.start()
        # the same process, its next call
        statuses = {scan.id: scan.status for scan in session_module.get_session().query(models.Scan)}
    assert statuses == {scan_id: models.ScanStatus.FAILED}
    failed = session_module.get_session().get(models.Scan, scan_id)
    assert failed.end_time is not None and "The core store could not" in failed.log
    # the scan ended when it failed, not when the server came back
    assert (failed.end_time - failed.start_time).total_seconds() < back - began
    assert "is marked failed now that the store takes writes again" in caplog.text


def test_a_scan_whose_write_filled_the_disk_is_marked_failed_once_space_is_freed(tmp_path, point_store, caplog):
    from zorq_quorvel.core.issues import Segment

    with small_file_system(tmp_path / "small", "3m") as folder:
        point_store("sqlite:///" + str(folder / "core.db"))
        reference, scan_id = started_scan()
        filler = fill_up(folder)
        segments = [Segment(name=f"segment {n}", business_rule="x" * 4000, mask=np.ones(4, bool), tags=set(),
                            total_number_of_samples=4) for n in range(400)]
        with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.db.handlers"):
            with pytest.raises(StoreError):
                handlers.scan_execution_finished(None, reference["scan"], ScanResult(segments, [], [], {}), None)
            assert "marked failed as soon as the store takes writes again" in caplog.text
            # while the disk stays full the scan is listed as it is stored
            assert [scan.status for scan in session_module.get_session().query(models.Scan)] == [models.ScanStatus.STARTED]
            filler.unlink()
            statuses = [scan.status for scan in session_module.get_session().query(models.Scan)]
        assert statuses == [models.ScanStatus.FAILED]
        assert session_module.get_session().get(models.Scan, scan_id).end_time is not None


def test_a_deferred_mark_leaves_a_scan_that_finished_meanwhile(own_postgres, point_store):
    point_store(own_postgres.url)
    reference, scan_id = started_scan()
    own_postgres.stop()
    with pytest.raises(StoreError):
        handlers.scan_execution_finished(None, reference["scan"], ScanResult([], [], [], {}), None)
    own_postgres.start()
    # another process completed it before this one took the store again
    raw = sa.create_engine(own_postgres.url)
    with raw.begin() as connection:
        connection.execute(sa.text("UPDATE scan SET status = 'COMPLETED' WHERE id = :id"), {"id": scan_id})
    raw.dispose()
    assert session_module.get_session().get(models.Scan, scan_id).status is models.ScanStatus.COMPLETED
