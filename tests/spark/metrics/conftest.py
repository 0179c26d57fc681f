import os
import sys

import pytest

# The Python workers that run the executor-side functions must import this
# interpreter's extension: set before the shared session starts its workers.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)


@pytest.fixture(autouse=True)
def ansi_off(spark):
    """Spark 4 turns ANSI mode on by default; the metrics run with it off."""
    spark.conf.set("spark.sql.ansi.enabled", "false")
    yield
    spark.conf.unset("spark.sql.ansi.enabled")
