"""Many writers on one fresh core store: 8 processes of 4 threads each open
the same project, take snapshots of the same datasets and model and scan
them, all at once. Every natural key is stored once, every scan ends
completed, and no writer sees an error."""
import json
import os
import subprocess
import sys

import sqlalchemy as sa

PROCESSES = 8
THREADS = 4

WRITER = """
import json, sys, threading, traceback
import numpy as np
import pandas as pd
from zorq_quorvel.core import projects
from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression

process_number, threads = int(sys.argv[1]), int(sys.argv[2])
errors, snapshots = [], []
barrier = threading.Barrier(threads)


def frame(seed, shift=0.0, rows=120):
    rng = np.random.RandomState(seed)
    data = pd.DataFrame({"a": rng.normal(shift, 1, rows), "b": rng.normal(size=rows)})
    data["y"] = (data["a"] + 0.5 * rng.normal(size=rows) > shift).astype(int)
    return data


def work(thread_number):
    try:
        base = SimpleDatasetBuilder.dataset(features=frame(0), label="y", name="base")
        comparison = SimpleDatasetBuilder.dataset(features=frame(1, 0.5), label="y", name="comparison")
        barrier.wait()
        project = projects.open("shared")
        snapshot = project.snapshots.create(name=f"s{process_number}-{thread_number}", dataset=base,
                                            model=DefaultLogisticRegression(model_label="shared-model"),
                                            comparison_dataset=comparison)
        snapshot.scan_accuracy_metrics()
        snapshot.scan_drift_metrics(drift_measures=["psi"])
        snapshots.append(snapshot.id)
    except Exception:
        errors.append(traceback.format_exc())


workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
print(json.dumps({"errors": errors, "snapshots": snapshots}))
"""


def counts(connection, sql):
    return [tuple(row) for row in connection.exec_driver_sql(sql).all()]


def test_processes_and_threads_share_one_record_per_key(database, tmp_path):
    environment = dict(os.environ, ZORQ_QUORVEL_DSN=database.url, XDG_DATA_HOME=str(tmp_path / "data"),
                       ZORQ_DSN="sqlite:///" + str(tmp_path / "engine.db"))
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(number), str(THREADS)], env=environment,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for number in range(PROCESSES)]
    reports = []
    try:
        for writer in writers:
            out, err = writer.communicate(timeout=600)
            assert writer.returncode == 0, err
            reports.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        # a writer that hangs (threads waiting on each other) is not left behind
        for writer in writers:
            if writer.poll() is None:
                writer.kill()
                writer.communicate()
    errors = [error for report in reports for error in report["errors"]]
    assert errors == []
    snapshot_ids = [key for report in reports for key in report["snapshots"]]
    assert len(set(snapshot_ids)) == PROCESSES * THREADS

    engine = database.engine()
    with engine.connect() as connection:
        assert counts(connection, "SELECT username, count(*) FROM users GROUP BY username") == [("demo", 1)]
        assert counts(connection, "SELECT name, count(*) FROM project GROUP BY name") == [("shared", 1)]
        assert sorted(counts(connection, "SELECT name, count(*) FROM data GROUP BY name, hash")) == [
            ("base", 1), ("comparison", 1)]
        assert counts(connection, "SELECT architecture, label, count(*) FROM model GROUP BY architecture, label") == [
            ("LogisticRegression", "shared-model", 1)]
        assert sorted(counts(connection, "SELECT name, count(*) FROM scantype GROUP BY name")) == [
            ("ACCURACY METRICS", 1), ("DRIFT METRICS", 1)]
        assert counts(connection, "SELECT count(*) FROM snapshot") == [(PROCESSES * THREADS,)]
        assert counts(connection, "SELECT count(DISTINCT project_id), count(DISTINCT data_id), "
                                  "count(DISTINCT comparison_data_id), count(DISTINCT model_id) FROM snapshot") == [
            (1, 1, 1, 1)]
        assert counts(connection, "SELECT status, count(*) FROM scan GROUP BY status") == [
            ("COMPLETED", 2 * PROCESSES * THREADS)]
        assert counts(connection, "SELECT count(*) FROM scan WHERE end_time IS NULL") == [(0,)]
        assert counts(connection, "SELECT count(*) FROM (SELECT hash FROM chartsubmission GROUP BY hash "
                                  "HAVING count(*) > 1) AS repeated") == [(0,)]
    engine.dispose()
