"""Spark's Python workers run the interpreter of the caller once the Spark
back end is imported, unless the caller chose one (PYSPARK_PYTHON)."""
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
