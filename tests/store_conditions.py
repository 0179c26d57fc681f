"""Conditions a store meets in the field, made for real by the tests: a small
file system that fills up, a mount made read-only, a process that may not
write a file, and a PostgreSQL server of the test's own that stops and starts
again under a running process."""
import contextlib
import glob
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
POSTGRES_SCRIPT = REPO / "scripts" / "postgres.sh"


def needs_root(what):
    if os.geteuid() != 0:
        pytest.skip(f"{what} is made by the test only where it runs as root")


@contextlib.contextmanager
def small_file_system(folder, size="4m"):
    """A tmpfs of `size` mounted at `folder` for the block; unmounted after."""
    needs_root("a small file system")
    folder.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("this machine refuses to mount a file system: " + done.stderr.strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def assert_in_store_words(error, opening, setting, *reason):
    """The message of a store fault opens with the store's name, names the
    setting that chooses the store and says why, and holds neither the
    statement nor a password ("secret" in the tests' URLs)."""
    text = str(error)
    assert text.startswith(opening) and setting in text, text
    for part in reason:
        assert part in text, text
    for raw in ("[SQL", "INSERT INTO", "[parameters", "secret"):
        assert raw not in text, text


def remount_read_only(folder):
    subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True, capture_output=True)


def fill_up(folder):
    """Writes a file into `folder` until its file system is full; its path."""
    filler = folder / "filler"
    block = b"\0" * 65536
    with open(filler, "wb", buffering=0) as handle:
        try:
            while True:
                handle.write(block)
        except OSError:
            pass
    return filler


def run_without_override(code, env_changes):
    """Runs `code` in a new interpreter that file permissions bind, as a root
    process without its override of them, or as the user running the tests."""
    env = dict(os.environ)
    env.pop("ZORQ_QUORVEL_DSN", None)
    env.pop("ZORQ_DSN", None)
    env.update(env_changes)
    command = [sys.executable, "-c", textwrap.dedent(code)]
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv is needed to run a root process that file permissions bind")
        caps = "-dac_override,-dac_read_search"
        command = ["setpriv", f"--bounding-set={caps}", f"--inh-caps={caps}"] + command
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def run_fresh(code, env_changes):
    """Runs `code` in a new interpreter with the environment changed; its output."""
    env = dict(os.environ)
    env.pop("ZORQ_QUORVEL_DSN", None)
    env.pop("ZORQ_DSN", None)
    env.update(env_changes)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def server_environment():
    """The environment for the server's programs: without a preloaded
    library of the interpreter under test (the sanitizer runtime)."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class OwnPostgres:
    """A PostgreSQL server of the test's own, which it may stop and start."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        started = subprocess.run(["bash", str(POSTGRES_SCRIPT), "start", str(self.folder)], capture_output=True, text=True,
                                 env=server_environment())
        if started.returncode != 0:
            pytest.fail("PostgreSQL could not be started:\n" + started.stderr, pytrace=False)
        self.url = started.stdout.strip().splitlines()[-1]
        self.port = (self.folder / "port").read_text().strip()
        bindirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
        self.pg_ctl = os.path.join(bindirs[-1], "pg_ctl") if bindirs else shutil.which("pg_ctl")

    def _pg_ctl(self, *arguments):
        command = [self.pg_ctl, "-D", str(self.folder / "data"), *arguments]
        if os.geteuid() == 0:
            command = ["runuser", "-u", "postgres", "--"] + command
        subprocess.run(command, check=True, capture_output=True, env=server_environment())

    def stop(self):
        self._pg_ctl("-m", "fast", "-w", "stop")

    def start(self):
        options = f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1 -c fsync=off"
        self._pg_ctl("-l", str(self.folder / "server.log"), "-w", "-t", "60", "-o", options, "start")

    def processes(self):
        """The server's process ids: the postmaster and its children."""
        postmaster = int((self.folder / "data" / "postmaster.pid").read_text().split()[0])
        children = []
        for stat in glob.glob("/proc/[0-9]*/stat"):
            try:
                text = pathlib.Path(stat).read_text()
            except OSError:
                continue  # ended meanwhile
            if int(text[text.rindex(")") + 2:].split()[1]) == postmaster:
                children.append(int(stat.split("/")[2]))
        return [postmaster] + children

    @contextlib.contextmanager
    def paused(self):
        """The server stopped (SIGSTOP, not ended) for the block: its kernel
        still takes connections and bytes, it answers none."""
        import signal

        stopped = self.processes()
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        try:
            yield
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)

    def remove(self):
        subprocess.run(["bash", str(POSTGRES_SCRIPT), "stop", str(self.folder)], capture_output=True, env=server_environment())


def database_dump(url):
    """Everything a database holds, to compare before and after a store
    refused it: for an SQLite file its bytes, those of its write-ahead log
    (none and an empty one alike) and its `.dump`; for PostgreSQL the text of
    pg_dump (the schema, the rows, the types, the sequences' positions)."""
    import sqlite3

    import sqlalchemy as sa

    parsed = sa.engine.make_url(url)
    if parsed.get_backend_name() == "sqlite":
        path = pathlib.Path(parsed.database)
        log = path.with_name(path.name + "-wal")
        state = {"bytes": path.read_bytes(), "log": log.read_bytes() if log.exists() else b""}
        connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            state["dump"] = "\n".join(connection.iterdump())
        finally:
            connection.close()
        return state
    bindirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
    pg_dump = os.path.join(bindirs[-1], "pg_dump") if bindirs else shutil.which("pg_dump")
    plain = parsed.set(drivername="postgresql").render_as_string(hide_password=False)
    done = subprocess.run([pg_dump, "--no-owner", "--no-privileges", "--dbname", plain], capture_output=True, text=True,
                          env=server_environment())
    assert done.returncode == 0, done.stderr
    # the key of pg_dump's \restrict guard is new on every run
    return {"dump": "\n".join(line for line in done.stdout.splitlines() if not line.startswith(("\\restrict", "\\unrestrict")))}


class FreezingProxy:
    """A loopback TCP proxy to a server that forwards both ways until it is
    frozen: then it takes every byte and passes none on, as a network path
    that hangs (the sender's kernel sees each byte acknowledged)."""

    def __init__(self, port):
        self.target = ("127.0.0.1", int(port))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.flowing = threading.Event()
        self.flowing.set()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            for source, target in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(source, target), daemon=True).start()

    def _pipe(self, source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                self.flowing.wait()
                target.sendall(data)
        except OSError:
            pass
        finally:
            for end in (source, target):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    @contextlib.contextmanager
    def frozen(self):
        self.flowing.clear()
        try:
            yield
        finally:
            self.flowing.set()

    def close(self):
        self.listener.close()
        self.flowing.set()


def log_left_with_three_transactions(store_file, copy_to, state):
    """Three transactions of rows "wal-T-N" in the config table of the SQLite
    store `store_file`, left in its write-ahead log: the file and its log are
    copied to `copy_to` (a database path) before anything checkpoints them,
    as a process killed then leaves them. `state`: "sound"; "restarted", the
    log begun afresh after a checkpoint, frames of its earlier run left
    behind the new ones; "damaged", the page of the first frame of the second
    transaction overwritten; "header", a salt of the log's header overwritten.
    The rows written, by transaction."""
    import sqlite3

    connection = sqlite3.connect(store_file, isolation_level=None)
    assert connection.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    connection.execute("PRAGMA wal_autocheckpoint = 0")
    log = pathlib.Path(str(store_file) + "-wal")
    if state == "restarted":
        connection.execute("CREATE TABLE padding (text TEXT)")
        connection.execute("INSERT INTO padding VALUES (?)", ("x" * 60_000,))
        assert connection.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()[0] == 0
    rows, ends = [], []
    for transaction in range(3):
        keys = [f"wal-{transaction}-{n}" for n in range(30)]
        connection.execute("BEGIN")
        connection.executemany("INSERT INTO config (key, value) VALUES (?, ?)", [(k, '"' + "v" * 200 + '"') for k in keys])
        connection.execute("COMMIT")
        rows.append(keys)
        ends.append(log.stat().st_size if state != "restarted" else None)
    if state == "restarted":  # its checkpoint sequence counts the restarts
        assert int.from_bytes(log.read_bytes()[12:16], "big") >= 1
    shutil.copyfile(store_file, copy_to)
    shutil.copyfile(log, str(copy_to) + "-wal")
    connection.close()
    if state == "damaged":
        with open(str(copy_to) + "-wal", "r+b") as handle:
            handle.seek(8)
            page_size = int.from_bytes(handle.read(4), "big")
            assert (ends[1] - ends[0]) // (24 + page_size) >= 2  # the second transaction spans frames
            handle.seek(ends[0] + 24 + 100)
            handle.write(os.urandom(200))
    if state == "header":
        with open(str(copy_to) + "-wal", "r+b") as handle:
            handle.seek(16)
            salt = handle.read(1)
            handle.seek(16)
            handle.write(bytes([salt[0] ^ 0xFF]))
    return rows
