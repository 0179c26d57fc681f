import pytest


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run: two cores, bound to the
    loopback interface, no web interface, few shuffle partitions."""
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("zorq-quorvel-tests")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="session")
def frame(spark):
    """A one-column Spark frame of the given values (None is a missing value)."""

    def make(values, name="x", kind="double"):
        if kind == "double":
            values = [None if value is None else float(value) for value in values]
        quoted = name.replace("`", "``")
        return spark.createDataFrame([(value,) for value in values], f"`{quoted}` {kind}")

    return make
