"""Spark's Python workers run the interpreter of the caller once the Spark
back end is imported, unless the caller chose one (PYSPARK_PYTHON), and the
Spark datasets' queries share one daemon of them."""
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("pyspark")

SCRIPT = textwrap.dedent(
    """
    import sys
    import zorq_quorvel.spark  # noqa: F401  (the back end, imported before the session as users do)
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[1]")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").getOrCreate())
    try:
        versions = spark.sparkContext.parallelize([0], 1).map(lambda _: __import__("sys").executable).collect()
        print(versions[0])
    finally:
        spark.stop()
    """
)


def run_with_decoy_python(tmp_path, extra_env=None):
    # "python3" on PATH is not a usable interpreter: a worker started from it fails
    decoy = tmp_path / "bin"
    decoy.mkdir()
    (decoy / "python3").write_text("#!/bin/sh\necho 'not the caller interpreter' >&2\nexit 3\n")
    (decoy / "python3").chmod(0o755)
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYSPARK_")}
    env["PATH"] = f"{decoy}{os.pathsep}{env['PATH']}"
    env.update(extra_env or {})
    return subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=300)


def test_workers_run_the_callers_interpreter(tmp_path):
    done = run_with_decoy_python(tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == sys.executable


def test_an_interpreter_the_caller_chose_is_kept(tmp_path):
    # the caller's own choice wins: here it names the decoy, so the task fails
    done = run_with_decoy_python(tmp_path, {"PYSPARK_PYTHON": str(tmp_path / "bin" / "python3")})
    assert done.returncode != 0


SHARED_SCRIPT = textwrap.dedent(
    """
    import os, subprocess, sys, tempfile, warnings
    os.environ["ZORQ_QUORVEL_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(), "core.db")
    import zorq_quorvel.spark  # noqa: F401
    from pyspark.sql import SparkSession
    from zorq_quorvel.core.projects import Project
    from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset

    spark = (SparkSession.builder.master("local[1]")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.sql.shuffle.partitions", "1").config("spark.ui.enabled", "false").getOrCreate())
    try:
        def rows(shift):
            return spark.range(400).selectExpr(f"cast(id % 7 as double) + {shift} as a",
                                               "element_at(array('u', 'v'), cast(id % 2 as int) + 1) as c",
                                               "cast(id * 11 % 3 = 0 as int) as y")
        roles = dict(feature_names=["a", "c"], categorical_features=["c"], continuous_features=["a"],
                     target_name="y")
        # the comparison's validation and test splits left out: empty frames of ours
        base = SimpleSparkDataset(training_data=rows(0), validation_data=rows(0), name="base", **roles)
        comparison = SimpleSparkDataset(training_data=rows(1), name="comparison", **roles)
        assert comparison._validation_data.count() == 0
        base_spark_dataset.DRIVER_ROW_LIMIT = 100  # the search's levels counted on the executors
        snapshot = Project("workers").snapshots.create(name="s", dataset=base, comparison_dataset=comparison,
                                                       model=None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            snapshot.scan_drift_metrics()
            snapshot.scan_target_drift_metrics_rca()
        jvm = spark.sparkContext._gateway.jvm.ProcessHandle.current().pid()
        listed = subprocess.run(["ps", "-eo", "ppid,args"], capture_output=True, text=True).stdout.splitlines()
        print(sum(1 for line in listed if line.split(None, 1)[0] == str(jvm) and "pyspark.daemon" in line))
    finally:
        spark.stop()
    """
)


def test_the_datasets_queries_share_one_daemon_of_workers():
    """An empty split of ours, the drift counts and the root-cause search's
    level counts run in the Python workers of one daemon: Spark starts a
    daemon per set of the workers' settings, half a second each."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYSPARK_")}
    done = subprocess.run([sys.executable, "-c", SHARED_SCRIPT], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == "1"
