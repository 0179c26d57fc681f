"""Faults of the core store and how a running process comes through them: a
full disk, a read-only file or mount, a server restarted under the process, a
URL that points at nothing, a damaged SQLite file. Each fault is reported in
the store's words, and the call after it works."""
import logging
import os
import pathlib
import random
import re
import shlex
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest
import sqlalchemy as sa

from zorq_quorvel.core.db import models
from zorq_quorvel.core.db.models import session as session_module
from zorq_quorvel.core.db.models.scan import store_scan_results

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from store_conditions import (  # noqa: E402
    OwnPostgres,
    assert_in_store_words,
    fill_up,
    log_left_with_three_transactions,
    remount_read_only,
    run_fresh,
    run_without_override,
    small_file_system,
)

StoreError = session_module.StoreError


@pytest.fixture
def point_store(point_core_store):
    return point_core_store


def scan_names():
    return sorted(scan.name for scan in session_module.get_session().query(models.Scan))


def assert_store_words(error, *reason):
    assert_in_store_words(error, "The core store ", "ZORQ_QUORVEL_DSN", *reason)
    assert isinstance(error, sa.exc.OperationalError)


def big_segments(count):
    return [{"name": f"segment {n}", "business_rule": "x" * 4000} for n in range(count)]


# ------------------------------------------------------------ a full disk


def test_a_full_disk_fails_one_write_and_the_next_calls_work(tmp_path, point_store):
    with small_file_system(tmp_path / "small", "3m") as folder:
        point_store("sqlite:///" + str(folder / "core.db"))
        store_scan_results(session_module.get_session(), models.Scan(name="before"))
        filler = fill_up(folder)
        with pytest.raises(StoreError) as failed:
            store_scan_results(session_module.get_session(), models.Scan(name="too big"), segments=big_segments(400))
        assert_store_words(failed.value, "could not write", "disk holding it is full")
        # a write through the session by hand fails in a commit of its own
        registry = session_module.get_session()
        registry.add_all([models.Segment(name="by hand", business_rule="y" * 4000) for _ in range(400)])
        with pytest.raises(StoreError):
            registry.commit()
        # reads work at once, writes again once there is room
        assert scan_names() == ["before"]
        filler.unlink()
        store_scan_results(session_module.get_session(), models.Scan(name="after"), segments=big_segments(10))
        assert scan_names() == ["after", "before"]


# ------------------------------------------------------------ read-only stores

READ_ONLY_CHILD = """
    from zorq_quorvel.core.db.models import Scan, get_session, session
    from zorq_quorvel.core.db.models.scan import store_scan_results
    try:
        store_scan_results(get_session(), Scan(name="refused"))
        print("written")
    except session.StoreError as error:
        print(str(error))
    print(sorted(s.name for s in get_session().query(Scan)))
"""


def stored_store(point, url, *names):
    """Stores scans of the given names in the store at `url`, then points the
    store at it afresh, as a new process finds it."""
    point(url)
    session_module.get_session()
    for name in names:
        store_scan_results(session_module.get_session(), models.Scan(name=name))
    point(url)


def test_a_read_only_file_refuses_writes_and_reads_on(tmp_path, point_store):
    url = "sqlite:///" + str(tmp_path / "core.db")
    point_store(url)
    stored_store(point_store, url, "kept")
    os.chmod(tmp_path / "core.db", 0o444)
    written, listed = run_without_override(READ_ONLY_CHILD, {"ZORQ_QUORVEL_DSN": url}).strip().splitlines()
    assert "could not write: it is read-only" in written and "ZORQ_QUORVEL_DSN" in written and "INSERT" not in written
    assert listed == "['kept']"


def test_a_read_only_mount_refuses_writes_and_reads_on(tmp_path, point_store):
    with small_file_system(tmp_path / "mount", "8m") as folder:
        url = "sqlite:///" + str(folder / "core.db")
        point_store(url)
        stored_store(point_store, url, "kept")
        remount_read_only(folder)
        # a new process opens it (no lock file can be made there) and reads
        written, listed = run_fresh(READ_ONLY_CHILD, {"ZORQ_QUORVEL_DSN": url}).strip().splitlines()
        assert "could not write: it is read-only" in written and listed == "['kept']"
        # and so does this one, its failed write rolled back
        point_store(url)
        with pytest.raises(StoreError) as failed:
            store_scan_results(session_module.get_session(), models.Scan(name="refused"))
        assert_store_words(failed.value, "read-only")
        assert scan_names() == ["kept"]


def test_a_store_opened_on_a_read_only_mount_is_written_once_it_is_read_write(tmp_path, point_store):
    with small_file_system(tmp_path / "mount", "8m") as folder:
        url = "sqlite:///" + str(folder / "core.db")
        stored_store(point_store, url, "kept")
        remount_read_only(folder)
        point_store(url)  # this process opens it during the read-only spell
        assert scan_names() == ["kept"]
        with pytest.raises(StoreError) as failed:
            store_scan_results(session_module.get_session(), models.Scan(name="refused"))
        assert_store_words(failed.value, f"the file system holding {folder / 'core.db'} is mounted read-only",
                           "the next write tries again")
        subprocess.run(["mount", "-o", "remount,rw", str(folder)], check=True, capture_output=True)
        store_scan_results(session_module.get_session(), models.Scan(name="after"))
        assert scan_names() == ["after", "kept"]


LOG_INDEX_CHILD = """
    import gc, re, subprocess
    # no collection of its own: the refused call's traceback (which holds the
    # closed connection's statement) stays until the store lets it go
    gc.disable()
    from zorq_quorvel.core.db import models
    from zorq_quorvel.core.db.models import session
    from zorq_quorvel.core.db.models.scan import store_scan_results
    try:
        store_scan_results(session.get_session(), models.Scan(name="refused"))
    except session.StoreError as error:
        print(str(error))
        # what the message says to do, done while this process goes on
        subprocess.run(["bash", "-c", re.search(r"chmod u\\+w [^;]*", str(error)).group(0)], check=True)
    store_scan_results(session.get_session(), models.Scan(name="after"))
    print(sorted(s.name for s in session.get_session().query(models.Scan)))
"""


def test_a_read_only_log_index_is_named_and_the_same_process_writes_once_it_is_writable(tmp_path, point_store):
    path = tmp_path / "core.db"
    url = "sqlite:///" + str(path)
    stored_store(point_store, url, "kept")
    os.chmod(path, 0o444)
    # a process reading the read-only file makes its -wal and -shm read-only
    assert run_without_override(READ_ONLY_CHILD, {"ZORQ_QUORVEL_DSN": url}).strip().splitlines()[1] == "['kept']"
    os.chmod(path, 0o600)
    assert os.stat(f"{path}-shm").st_mode & 0o222 == 0
    said, listed = run_without_override(LOG_INDEX_CHILD, {"ZORQ_QUORVEL_DSN": url}).strip().splitlines()
    assert f"may not write {path}-shm" in said and "chmod u+w" in said and "never a -wal file" in said, said
    assert listed == "['after', 'kept']"


def test_a_folder_the_process_may_not_write_is_named(tmp_path, point_store):
    folder = tmp_path / "store"
    folder.mkdir()
    url = "sqlite:///" + str(folder / "core.db")
    stored_store(point_store, url, "kept")
    folder.chmod(0o555)
    try:
        said = run_without_override(READ_ONLY_CHILD.replace('print(sorted(s.name for s in get_session().query(Scan)))', ''),
                                    {"ZORQ_QUORVEL_DSN": url})
    finally:
        folder.chmod(0o755)
    assert f"it is read-only: this process may not make files in the folder {folder}" in said, said


# ------------------------------------------------------------ URLs that point at nothing


def bad_urls(postgres_url, tmp_path):
    missing_database = sa.engine.make_url(postgres_url).set(database="zq_no_such_database", password="secret")
    return {
        "refused port": ("postgresql+psycopg2://user:secret@127.0.0.1:1/store", "refused the connection"),
        "missing database": (missing_database.render_as_string(hide_password=False), "does not exist on the server"),
        "missing folder": ("sqlite:///" + str(tmp_path / "no" / "such" / "folder" / "core.db"), "does not exist"),
        "not a URL": ("notadsn", "is not a database URL"),
        "driver not installed": ("postgresql+zq_no_such_driver://user:secret@host/store", "SQLAlchemy knows no database"),
        "driver module missing": ("postgresql+pg8000://user:secret@host/store", "driver pg8000 is not installed"),
    }


@pytest.mark.parametrize("case", ["refused port", "missing database", "missing folder", "not a URL",
                                  "driver not installed", "driver module missing"])
def test_a_url_that_points_at_nothing_is_named_with_its_setting(case, postgres_url, tmp_path, point_store):
    url, reason = bad_urls(postgres_url, tmp_path)[case]
    point_store(url)
    for _ in range(2):  # the same words each time, never a half-set-up store
        with pytest.raises(StoreError) as failed:
            session_module.get_session().query(models.Scan).count()
        assert_store_words(failed.value, reason)
    if "://" in url:
        assert failed.value.store == sa.engine.make_url(url).render_as_string(hide_password=True)
    assert failed.value.setting == "ZORQ_QUORVEL_DSN"


# ------------------------------------------------------------ a server restarted under the process


@pytest.fixture
def own_postgres():
    # a folder of its own under the system's temporary folder, which the
    # server's user can reach
    server = OwnPostgres(tempfile.mkdtemp(prefix="zq-own-postgres-"))
    yield server
    server.remove()


def test_a_restarted_server_is_used_again_at_once(own_postgres, point_store):
    point_store(own_postgres.url)
    store_scan_results(session_module.get_session(), models.Scan(name="before"))
    registry = session_module.get_session()
    registry.query(models.Scan).count()  # the thread's session holds a connection in a transaction
    own_postgres.stop()
    for _ in range(3):  # each call while it is down says so in the store's words
        with pytest.raises(StoreError) as failed:
            scan_names()
        assert_store_words(failed.value)
    own_postgres.start()
    # the first call after the server's return works, and so do writes
    assert scan_names() == ["before"]
    store_scan_results(session_module.get_session(), models.Scan(name="after"))
    assert scan_names() == ["after", "before"]


def test_a_server_lost_in_the_middle_of_a_transaction(own_postgres, point_store):
    point_store(own_postgres.url)
    registry = session_module.get_session()
    store_scan_results(registry, models.Scan(name="before"))
    registry.add(models.Scan(name="pending"))
    registry.flush()
    own_postgres.stop()
    own_postgres.start()
    with pytest.raises(StoreError) as failed:
        registry.commit()
    assert_store_words(failed.value, "connection to the server was lost")
    assert scan_names() == ["before"]


# ------------------------------------------------------------ a damaged SQLite file


def damaged_copy(point, tmp_path, damage):
    """A store file with a project and scans, damaged by `damage(path)`."""
    path = tmp_path / "core.db"
    url = "sqlite:///" + str(path)
    stored_store(point, url, *[f"scan {n}" for n in range(200)])
    sqlite3.connect(path).execute("PRAGMA wal_checkpoint(TRUNCATE)").close()
    damage(path)
    return path, url


def garbage_in_the_middle(path):
    size = path.stat().st_size
    with open(path, "r+b") as handle:
        handle.seek(size // 2)
        handle.write(os.urandom(8192))


def cut_off(path):
    with open(path, "r+b") as handle:
        handle.truncate(path.stat().st_size // 2)


@pytest.mark.parametrize("damage", [garbage_in_the_middle, cut_off], ids=["garbage", "truncated"])
def test_a_damaged_file_is_refused_when_first_opened(damage, tmp_path, point_store):
    path, url = damaged_copy(point_store, tmp_path, damage)
    before = path.read_bytes()
    point_store(url)
    for _ in range(2):
        with pytest.raises(StoreError) as failed:
            store_scan_results(session_module.get_session(), models.Scan(name="written into damage"))
        assert_store_words(failed.value, f"refuses to open the database file {path}", "damaged", ".recover")
    assert path.read_bytes() == before


def test_the_advice_for_a_damaged_file_pastes_safely_into_a_shell(tmp_path, point_store):
    folder = tmp_path / "O'Brien $(touch pwned) \"x\""
    folder.mkdir()
    path, url = damaged_copy(point_store, folder, garbage_in_the_middle)
    point_store(url)
    with pytest.raises(StoreError) as failed:
        scan_names()
    command = re.search(r"\(sqlite3 (.*)\), move the damaged file aside", str(failed.value)).group(0)[1:]
    command = command[: command.rindex("), move")]
    assert command == f"sqlite3 {shlex.quote(str(path))} .recover | sqlite3 {shlex.quote(str(path) + '.recovered')}"
    # the command as a shell runs it, a stand-in for the sqlite3 program
    # noting the arguments each run gets
    programs = tmp_path / "programs"
    programs.mkdir()
    (programs / "sqlite3").write_text('#!/bin/sh\nprintf "%s|" "$@" > "$ZQ_ARGUMENTS/$$"\n')
    (programs / "sqlite3").chmod(0o755)
    noted = tmp_path / "arguments"
    noted.mkdir()
    env = dict(os.environ, PATH=f"{programs}:{os.environ['PATH']}", ZQ_ARGUMENTS=str(noted))
    done = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0 and not list(tmp_path.rglob("pwned")), done.stderr
    assert sorted(run.read_text() for run in noted.iterdir()) == sorted([f"{path}|.recover|", f"{path}.recovered|"])


def big_store(point, tmp_path, megabytes):
    """A store file of about `megabytes` MiB, most of it segments of 1000
    characters each, its log copied into the file."""
    path = tmp_path / "core.db"
    url = "sqlite:///" + str(path)
    stored_store(point, url, "kept")
    with sqlite3.connect(path) as filling:
        filling.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO segment (id, name, business_rule) SELECT 'segment-' || i, 'segment ' || i, replace(hex(zeroblob(500)), '0', 'x') FROM n",
            (megabytes * 1000,))
    closing = sqlite3.connect(path)
    closing.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    closing.close()
    return path, url


def destroy_middle_page(path):
    page_size = 4096
    with open(path, "r+b") as handle:
        handle.seek((path.stat().st_size // 2 // page_size) * page_size)
        handle.write(os.urandom(page_size))


def test_a_big_file_with_one_destroyed_page_is_refused_within_the_check_budget(tmp_path, point_store, monkeypatch, caplog):
    path, url = big_store(point_store, tmp_path, 100)
    assert path.stat().st_size > 100 << 20
    destroy_middle_page(path)
    damaged = path.read_bytes()
    point_store(url)
    with pytest.raises(StoreError) as failed:
        store_scan_results(session_module.get_session(), models.Scan(name="written into damage"))
    assert_store_words(failed.value, f"refuses to open the database file {path}", "it is damaged")
    assert path.read_bytes() == damaged
    # a budget too short for the whole file: the bounded checks, and the log says so
    monkeypatch.setenv("ZORQ_STORE_CHECK_SECONDS", "0.001")
    point_store(url)
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.store"):
        assert scan_names() == ["kept"]
    assert any("did not end within 0.001 s (the setting ZORQ_STORE_CHECK_SECONDS)" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("damaged", [True, False], ids=["damaged", "sound"])
def test_a_file_whose_check_did_not_end_is_checked_whole_before_the_first_write(damaged, tmp_path, point_store,
                                                                               monkeypatch):
    path, url = big_store(point_store, tmp_path, 8)
    if damaged:
        destroy_middle_page(path)
    before = path.read_bytes()
    monkeypatch.setenv("ZORQ_STORE_CHECK_SECONDS", "0.000001")  # the check at open cannot end
    point_store(url)
    assert scan_names() == ["kept"]  # reading works either way
    if not damaged:
        store_scan_results(session_module.get_session(), models.Scan(name="written"))
        assert scan_names() == ["kept", "written"]
        return
    # the first write, and every later one
    for said in [f"writes nothing into {path}: it is damaged", f"writes nothing more into {path}"]:
        with pytest.raises(StoreError) as failed:
            store_scan_results(session_module.get_session(), models.Scan(name="written into damage"))
        assert_store_words(failed.value, said, ".recover")
        session_module.get_session().rollback()
    session_module.close_session()
    session_module.get_engine().dispose()  # as at the end of the process: nothing checkpointed into the file
    assert path.read_bytes() == before


def test_the_check_of_a_file_read_from_the_disk_keeps_its_budget(tmp_path, point_store, monkeypatch, caplog):
    """SQLite's quick check reads every page in one step of its program: the
    budget holds however long those reads take (the file's pages are dropped
    from the page cache first)."""
    path, url = big_store(point_store, tmp_path, 60)
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(descriptor)
    monkeypatch.setenv("ZORQ_STORE_CHECK_SECONDS", "0.05")
    point_store(url)
    started = time.monotonic()
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.store"):
        session_module.get_engine()
    assert time.monotonic() - started < 0.5
    assert any("did not end within 0.05 s" in record.getMessage() for record in caplog.records)


@pytest.mark.parametrize("value", ["soon", "-1", "inf"])
def test_a_check_budget_that_is_no_number_of_seconds_is_named(value, tmp_path, point_store, monkeypatch):
    path, url = damaged_copy(point_store, tmp_path, lambda path: None)
    monkeypatch.setenv("ZORQ_STORE_CHECK_SECONDS", value)
    point_store(url)
    with pytest.raises(StoreError) as failed:
        scan_names()
    assert_store_words(failed.value, "the setting ZORQ_STORE_CHECK_SECONDS is", repr(value), "not a number of seconds")


FILLING_CHILD = """
    import sys
    from zorq_quorvel.core.db import models
    from zorq_quorvel.core.db.models import session
    from zorq_quorvel.core.db.models.scan import store_scan_results
    store_scan_results(session.get_session(), models.Scan(name="before"))
    with open(sys.argv[1] if len(sys.argv) > 1 else FILLER, "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(bytes(65536))
        except OSError:
            pass
    try:
        for n in range(50):
            segments = [{"name": f"segment {k}", "business_rule": "x" * 4000} for k in range(100)]
            store_scan_results(session.get_session(), models.Scan(name=f"big {n}"), segments=segments)
    except session.StoreError as error:
        print(str(error))
"""


def test_a_store_filled_to_a_full_disk_opens_in_the_next_process_once_space_is_freed(tmp_path, point_store):
    with small_file_system(tmp_path / "small", "3m") as folder:
        url = "sqlite:///" + str(folder / "core.db")
        filler = folder / "filler"
        said = run_fresh(FILLING_CHILD.replace("FILLER", repr(str(filler))), {"ZORQ_QUORVEL_DSN": url})
        assert "the disk holding it is full" in said
        # the process ended on the full disk: its log could not all be copied back
        assert (folder / "core.db-wal").stat().st_size > 0
        filler.unlink()
        point_store(url)
        assert "before" in scan_names()
        store_scan_results(session_module.get_session(), models.Scan(name="after"))
        assert "after" in scan_names()
        session_module._Session.remove()
        session_module._engine.dispose()
        checked = sqlite3.connect(folder / "core.db")
        assert checked.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        checked.close()


def test_nothing_more_is_written_once_a_statement_found_damage(tmp_path, point_store):
    path, url = damaged_copy(point_store, tmp_path, lambda path: None)
    point_store(url)
    assert len(scan_names()) == 200  # opened and checked while whole
    session_module._Session.remove()  # the engine stays; its connections go
    session_module._engine.dispose()
    with sqlite3.connect(path) as reader:
        page_size = reader.execute("PRAGMA page_size").fetchone()[0]
        root = reader.execute("SELECT rootpage FROM sqlite_master WHERE name = 'scan'").fetchone()[0]
    with open(path, "r+b") as handle:  # the first page of the scans' table
        handle.seek((root - 1) * page_size)
        handle.write(os.urandom(page_size))
    damaged = path.read_bytes()
    with pytest.raises(StoreError) as failed:
        scan_names()
    assert_store_words(failed.value, "is damaged, and nothing more is written into it")
    with pytest.raises(StoreError) as refused:
        store_scan_results(session_module.get_session(), models.Scan(name="written into damage"))
    assert_store_words(refused.value, "writes nothing more into " + str(path))
    assert path.read_bytes() == damaged


def test_the_check_of_a_whole_file_passes(tmp_path, point_store):
    path, url = damaged_copy(point_store, tmp_path, lambda path: None)
    point_store(url)
    assert len(scan_names()) == 200
    store_scan_results(session_module.get_session(), models.Scan(name="one more"))
    assert len(scan_names()) == 201


# ------------------------------------------------------------ a damaged write-ahead log


def stored_keys():
    return [key for (key,) in session_module.get_session().execute(
        sa.text("SELECT key FROM config WHERE key LIKE 'wal-%' ORDER BY key"))]


@pytest.mark.parametrize("state, replayed, said", [
    ("sound", 3, None),
    ("restarted", 3, None),
    ("damaged", 1, r"is damaged at frame (\d+) of \d+: SQLite replays its first (\d+) frames, not the \d+ after them "
                   r"\(\d+ bytes, 2 committed transactions\), which are not in the store"),
    ("header", 0, r"has a damaged header: SQLite replays none of its \d+ bytes"),
])
def test_a_write_ahead_log_damaged_in_the_middle_is_named_and_kept(state, replayed, said, tmp_path, point_store,
                                                                   recwarn):
    made, path = tmp_path / "made.db", tmp_path / "core.db"
    stored_store(point_store, "sqlite:///" + str(made), "one scan")
    point_store("sqlite://")  # its connections closed
    rows = log_left_with_three_transactions(made, path, state)
    damaged_log = pathlib.Path(str(path) + "-wal").read_bytes()
    point_store("sqlite:///" + str(path))
    # what SQLite replays, and the log as it was kept when it does not replay all
    assert stored_keys() == sorted(sum(rows[:replayed], []))
    copies = list(tmp_path.glob("core.db-wal.damaged-*"))
    warned = [str(w.message) for w in recwarn if "write-ahead log" in str(w.message)]
    if said is None:
        assert copies == [] and warned == []
        return
    (copy,) = copies
    assert copy.read_bytes() == damaged_log and (copy.stat().st_mode & 0o077) == 0
    (message,) = warned
    found = re.search(rf"The core store's write-ahead log {re.escape(str(path))}-wal " + said, message)
    assert found and f"A copy of the log is kept in {copy}" in message
    if state == "damaged":  # the first transaction's frames, then the damage
        assert int(found[1]) == int(found[2]) + 1
    store_scan_results(session_module.get_session(), models.Scan(name="after"))  # the store takes writes
    point_store("sqlite:///" + str(path))  # a later open has nothing more to say
    assert "after" in scan_names() and stored_keys() == sorted(sum(rows[:replayed], []))
    assert len([w for w in recwarn if "write-ahead log" in str(w.message)]) == 1


def damaged_log_in(folder, tmp_path, point_store):
    """A store file in `folder` whose log is damaged in the middle; its path
    and the rows written, by transaction."""
    made = tmp_path / "made.db"
    stored_store(point_store, "sqlite:///" + str(made), "one scan")
    point_store("sqlite://")
    path = folder / "core.db"
    return path, log_left_with_three_transactions(made, path, "damaged")


def test_a_damaged_log_that_cannot_be_copied_keeps_the_store_closed_until_it_can(tmp_path, point_store):
    with small_file_system(tmp_path / "small", "3m") as folder:
        path, rows = damaged_log_in(folder, tmp_path, point_store)
        damaged_log = pathlib.Path(str(path) + "-wal").read_bytes()
        filler = fill_up(folder)
        point_store("sqlite:///" + str(path))
        with pytest.raises(StoreError) as refused:
            scan_names()
        assert_store_words(refused.value, f"does not open the database file {path}: its write-ahead log {path}-wal is "
                           "damaged", "no copy of the log could be kept (No space left on device)")
        assert pathlib.Path(str(path) + "-wal").read_bytes() == damaged_log
        assert list(folder.glob("core.db-wal.damaged-*")) == []  # no partial copy left
        filler.unlink()
        with pytest.warns(UserWarning, match="A copy of the log is kept in"):
            assert stored_keys() == sorted(rows[0])


def test_a_damaged_log_on_a_read_only_mount_is_named_and_left_as_it_is(tmp_path, point_store):
    with small_file_system(tmp_path / "mount", "3m") as folder:
        path, rows = damaged_log_in(folder, tmp_path, point_store)
        damaged_log = pathlib.Path(str(path) + "-wal").read_bytes()
        remount_read_only(folder)
        point_store("sqlite:///" + str(path))
        # SQLite cannot read a log there without its index (-shm): the open fails as for a sound log
        with pytest.warns(UserWarning, match=r"damaged at frame .* The log stays as it is: the file is on a read-only "
                                             r"mount"), pytest.raises(StoreError, match="cannot be opened"):
            stored_keys()
        assert pathlib.Path(str(path) + "-wal").read_bytes() == damaged_log and len(rows) == 3


# ------------------------------------------------------------ SQLite's own integrity tools


def test_sqlite_integrity_tools_accept_a_new_store(session, store):
    if store.kind != "sqlite":
        pytest.skip("the check is SQLite's")
    connection = session.connection()
    assert connection.exec_driver_sql("PRAGMA foreign_key_check").fetchall() == []
    assert connection.exec_driver_sql("PRAGMA integrity_check").fetchall() == [("ok",)]


OLD_PROFILE_TABLE = """
CREATE TABLE datafeatureprofile (
    id INTEGER NOT NULL, hash VARCHAR, created TIMESTAMP, feature VARCHAR, condition VARCHAR, type INTEGER,
    distinct_values INTEGER, maximum_value FLOAT, minimum_value FLOAT, num_missing_values INTEGER,
    percentage_missing_values FLOAT, PRIMARY KEY (id), FOREIGN KEY(hash) REFERENCES data (hash))
"""


def test_a_stored_file_with_the_old_profile_key_is_migrated_with_its_rows(tmp_path, point_store):
    path = tmp_path / "core.db"
    url = "sqlite:///" + str(path)
    stored_store(point_store, url)
    with sqlite3.connect(path) as old:  # the table as stores made it until now
        old.execute("DROP TABLE datafeatureprofile")
        old.execute(OLD_PROFILE_TABLE)
        old.execute("INSERT INTO data (id, name, hash) VALUES ('d1', 'train', 'h1'), ('d2', 'copy', 'h1')")
        old.execute("INSERT INTO datafeatureprofile (id, hash, feature, distinct_values) VALUES (7, 'h1', 'age', 3)")
        old.execute("DELETE FROM migration WHERE name LIKE '0004_%'")
    with pytest.raises(sqlite3.OperationalError, match="foreign key mismatch"):
        sqlite3.connect(path).execute("PRAGMA foreign_key_check").fetchall()
    point_store(url)
    registry = session_module.get_session()
    profile = registry.query(models.DataFeatureProfile).one()
    assert (profile.id, profile.hash, profile.feature, profile.distinct_values) == (7, "h1", "age", 3)
    registry.add(models.DataFeatureProfile(hash="h1", feature="income"))
    registry.commit()
    session_module._engine.dispose()
    checked = sqlite3.connect(path)
    assert checked.execute("PRAGMA foreign_key_check").fetchall() == []
    assert checked.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert checked.execute("SELECT count(*) FROM datafeatureprofile").fetchone() == (2,)


# ------------------------------------------------------------ a kill during a migration

OPENING_CHILD = """
    import sys, time
    from zorq_quorvel.core.db.models import session
    print("ready", flush=True)
    started = time.monotonic()
    session.get_session()
    print(time.monotonic() - started, flush=True)
"""

OLD_PROFILE_ROWS = 400_000


@pytest.fixture(scope="module")
def old_layout_store(tmp_path_factory):
    """A store file of the older layout: the data-profile table with its key
    onto data(hash), many rows in it, its rebuild not applied yet."""
    path = tmp_path_factory.mktemp("old-layout") / "core.db"
    run_fresh("from zorq_quorvel.core.db.models import session; session.get_session()",
              {"ZORQ_QUORVEL_DSN": "sqlite:///" + str(path)})
    with sqlite3.connect(path) as old:
        old.execute("DROP TABLE datafeatureprofile")
        old.execute(OLD_PROFILE_TABLE)
        old.execute("INSERT INTO data (id, name, hash) VALUES ('d1', 'train', 'h1')")
        old.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO datafeatureprofile (id, hash, feature, distinct_values, maximum_value) "
            "SELECT i, 'h1', 'feature ' || i, i % 97, i * 0.5 FROM n", (OLD_PROFILE_ROWS,))
        old.execute("DELETE FROM migration WHERE name LIKE '0004_%'")
    closing = sqlite3.connect(path)
    closing.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    closing.close()
    return path


def copy_of(template, folder):
    folder.mkdir()
    path = folder / "core.db"
    path.write_bytes(template.read_bytes())
    return path


def start_opening(path):
    env = dict(os.environ, ZORQ_QUORVEL_DSN="sqlite:///" + str(path))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(OPENING_CHILD)], env=env,
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    return child


def assert_migrated_with_every_row(point, path):
    point("sqlite:///" + str(path))
    registry = session_module.get_session()
    assert registry.query(models.DataFeatureProfile).count() == OLD_PROFILE_ROWS
    assert registry.query(models.DataFeatureProfile).filter_by(id=OLD_PROFILE_ROWS).one().feature == (
        f"feature {OLD_PROFILE_ROWS}")
    names = {name for (name,) in registry.query(models.Migration.name)}
    assert any(name.startswith("0004_") for name in names)
    session_module._Session.remove()
    session_module._engine.dispose()
    checked = sqlite3.connect(path)
    assert checked.execute("PRAGMA foreign_key_check").fetchall() == []
    assert checked.execute("PRAGMA quick_check").fetchall() == [("ok",)]
    assert checked.execute("SELECT name FROM sqlite_master WHERE name LIKE 'zq_%'").fetchall() == []
    checked.close()


def test_a_kill_during_the_rebuild_of_a_table_leaves_a_store_that_opens(old_layout_store, tmp_path, point_store):
    # how long opening takes when nothing stops it: the rebuild of the table
    # is most of it
    opened = start_opening(copy_of(old_layout_store, tmp_path / "whole"))
    whole_seconds = float(opened.stdout.readline())
    assert opened.wait() == 0
    kills = 10
    for n in range(kills):
        path = copy_of(old_layout_store, tmp_path / f"killed-{n}")
        child = start_opening(path)
        # one kill at a random moment of each tenth of the opening
        time.sleep(whole_seconds * (n + random.random()) / kills)
        child.kill()
        child.wait()
        assert_migrated_with_every_row(point_store, path)


def test_a_store_an_earlier_kill_left_half_rebuilt_opens_with_every_row(old_layout_store, tmp_path, point_store):
    path = copy_of(old_layout_store, tmp_path / "left")
    with sqlite3.connect(path) as left:  # the table earlier releases committed on its own
        left.execute("CREATE TABLE zq_datafeatureprofile_rebuilt (id INTEGER NOT NULL, hash VARCHAR, PRIMARY KEY (id))")
    assert_migrated_with_every_row(point_store, path)
