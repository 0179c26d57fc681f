"""The check of an SQLite store file when the core store first opens it in a
process, against SQLite's own quick check of the whole file (which reads every
page: its cost grows with the file). Files up to 64 MiB get the quick check
itself (ratio about 1); a larger file gets the bounded checks (its header
against its size and free pages, the schema, the first and last row of each
table), whose cost stays flat as the file grows."""
import os
import sqlite3
import tempfile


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


def run(best_of, report):
    from zorq_quorvel.core.db.models import session as session_module

    saved = session_module._dsn
    with tempfile.TemporaryDirectory(prefix="zq-bench-open-") as folder:
        for rows in (200_000, 2_500_000):
            path = os.path.join(folder, f"store-{rows}.db")
            make_store_file(path, rows)

            def first_open():
                session_module._dsn = "sqlite:///" + path
                session_module._engine = None
                session_module.get_engine().dispose()

            def quick_check():
                connection = sqlite3.connect(path)
                connection.execute("PRAGMA quick_check").fetchall()
                connection.close()

            size = os.path.getsize(path) >> 20
            report(f"store first-open check, {size} MiB file", best_of(first_open, repeat=3),
                   best_of(quick_check, repeat=3), "(reference: PRAGMA quick_check of the whole file)")
    session_module._dsn = saved
    session_module._engine = None
