"""The check of an SQLite store file when the core store first opens it in a
process, against SQLite's own quick check of the whole file (which reads every
page: its cost grows with the file). The quick check runs in full while it
ends within its time budget (ZORQ_STORE_CHECK_SECONDS, 2 s by default), so
every size here gets it (ratio about 1); with the budget at 0 a file gets the
bounded checks only (its header against its size and free pages, the schema,
the first and last row of each table), whose cost stays flat as the file
grows. The files are read from the page cache; read from a disk the quick
check takes longer, and the budget bounds it: from 176 MiB up, each size is
measured again with its pages dropped from the page cache before every run
(posix_fadvise DONTNEED), the first open against the quick check read the
same way.

A store whose write-ahead log holds committed transactions (a process ended
before its checkpoint) has its log read once at open as well, to find
committed frames SQLite would not replay: that open is measured against
SQLite opening the same file and log on its own (its replay of the log, then
the quick check), so the ratio is what reading the log adds."""
import os
import shutil
import sqlite3
import tempfile
import time


def make_store_file(path, rows):
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA journal_mode=WAL")
    connection.execute("CREATE TABLE issue (id TEXT PRIMARY KEY, scan_id TEXT, feature TEXT, value TEXT)")
    connection.execute("CREATE INDEX ix_issue_scan ON issue (scan_id)")
    batch = 50_000
    for start in range(0, rows, batch):
        connection.executemany(
            "INSERT INTO issue VALUES (?, ?, ?, ?)",
            [(f"{n:022d}", f"scan {n // 10_000}", f"feature {n % 40}", "x" * 120) for n in range(start, min(rows, start + batch))],
        )
        connection.commit()
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()


def store_with_log(path, log_mebibytes):
    """A store file whose write-ahead log holds `log_mebibytes` MiB of
    committed transactions, left as a process ended before its checkpoint."""
    make_store_file(path, 50_000)
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA wal_autocheckpoint = 0")
    number = 0
    while not os.path.exists(path + "-wal") or os.path.getsize(path + "-wal") < log_mebibytes << 20:
        connection.executemany("INSERT INTO issue VALUES (?, ?, ?, ?)",
                               [(f"log {number + n:018d}", "scan log", "feature", "y" * 400) for n in range(5_000)])
        connection.commit()
        number += 5_000
    shutil.copyfile(path, path + ".kept")
    shutil.copyfile(path + "-wal", path + ".kept-wal")
    connection.close()
    os.replace(path + ".kept", path)
    os.replace(path + ".kept-wal", path + "-wal")


def drop_from_page_cache(path):
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(descriptor)


def cold_times(step, path, repeat=3):
    """The times of `step`, each run after the file's pages were dropped."""
    times = []
    for _ in range(repeat):
        drop_from_page_cache(path)
        started = time.perf_counter()
        step()
        times.append(time.perf_counter() - started)
    return times


def first_open_of(session_module, path):
    """The core store's first open of the file in a process (its check)."""
    def first_open():
        session_module._dsn = "sqlite:///" + path
        session_module._engine = None
        session_module.get_engine().dispose()

    return first_open


def run(best_of, report):
    from zorq_quorvel.core.db.models import session as session_module

    saved = session_module._dsn
    with tempfile.TemporaryDirectory(prefix="zq-bench-open-") as folder:
        for rows in (50_000, 200_000, 800_000, 2_500_000, 4_500_000):
            path = os.path.join(folder, f"store-{rows}.db")
            make_store_file(path, rows)

            first_open = first_open_of(session_module, path)

            def quick_check():
                connection = sqlite3.connect(path)
                connection.execute("PRAGMA quick_check").fetchall()
                connection.close()

            size = os.path.getsize(path) >> 20
            reference = best_of(quick_check, repeat=3)
            report(f"store first-open check, {size} MiB file", best_of(first_open, repeat=3), reference,
                   "(reference: PRAGMA quick_check of the whole file)")
            if rows >= 800_000:
                opens, checks = cold_times(first_open, path), cold_times(quick_check, path)
                report(f"store first-open check, {size} MiB file read from the disk", min(opens), min(checks),
                       f"(first open {min(opens):.2f}-{max(opens):.2f} s; reference: the quick check read from the disk, "
                       f"{min(checks):.2f}-{max(checks):.2f} s)")
            if rows == 2_500_000:
                os.environ["ZORQ_STORE_CHECK_SECONDS"] = "0"
                try:
                    report(f"store first-open check, {size} MiB file, ZORQ_STORE_CHECK_SECONDS=0 (bounded checks)",
                           best_of(first_open, repeat=3), reference, "(reference: PRAGMA quick_check of the whole file)")
                finally:
                    del os.environ["ZORQ_STORE_CHECK_SECONDS"]
            os.remove(path)
        for log_mebibytes in (64, 256):
            path = os.path.join(folder, f"store-log-{log_mebibytes}.db")
            store_with_log(path, log_mebibytes)

            first_open_with_log = first_open_of(session_module, path)

            def sqlite_open_with_log():
                connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
                connection.execute("PRAGMA quick_check").fetchall()
                connection.close()

            report(f"store first-open check, {log_mebibytes} MiB write-ahead log", best_of(first_open_with_log, repeat=3),
                   best_of(sqlite_open_with_log, repeat=3),
                   "(reference: SQLite's replay of the log and its quick check of the file)")
            assert os.path.getsize(path + "-wal") >= log_mebibytes << 20  # no open checkpointed it
            for leftover in (path, path + "-wal", path + "-shm"):
                if os.path.exists(leftover):
                    os.remove(leftover)
    session_module._dsn = saved
    session_module._engine = None
