import pytest

# The master of the scan tests: two executors, each a process of its own with
# one core and 1 GB, so that what they run is pickled and shipped as on a cluster.
CLUSTER_MASTER = "local-cluster[2,1,1024]"


def start_session(master):
    """A Spark session on `master`, bound to the loopback interface, no web
    interface, few shuffle partitions."""
    from pyspark.sql import SparkSession

    builder = (
        SparkSession.builder.master(master)
        .appName("zorq-quorvel-tests")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.sql.session.timeZone", "UTC")
    )
    if master.startswith("local-cluster"):
        builder = builder.config("spark.executor.memory", "512m")
    session = builder.getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    return session


class Sessions:
    """The one Spark session of the test process (a JVM holds one Spark
    context): asking for another master stops the running session and starts
    one on that master."""

    def __init__(self):
        self.session = None
        self.master = None

    def of(self, master):
        from pyspark.sql import SparkSession

        if self.session is not None and self.session.sparkContext._jsc is None:
            self.session = self.master = None  # a test stopped it
        if self.session is not None and self.master == master:
            return self.session
        # a session some other test left running (of another master, or
        # without these settings) is stopped too: the context settings above
        # take effect only in a context of our own
        running = self.session or SparkSession.getActiveSession()
        if running is not None:
            running.stop()
        self.session, self.master = start_session(master), master
        return self.session

    def stop(self):
        if self.session is not None:
            self.session.stop()
        self.session = self.master = None


class SessionOf:
    """The Spark session of one master as a fixture hands it out: each use
    reaches the running session of that master, started again when a test
    of another master ran in between (frames made before then are gone)."""

    def __init__(self, sessions, master):
        self._sessions = sessions
        self._master = master

    def __getattr__(self, name):
        return getattr(self._sessions.of(self._master), name)


@pytest.fixture(scope="session")
def spark_sessions():
    sessions = Sessions()
    yield sessions
    sessions.stop()


@pytest.fixture(scope="session")
def spark(spark_sessions):
    """One local Spark session for the whole run: two cores."""
    return SessionOf(spark_sessions, "local[2]")


@pytest.fixture(scope="session")
def cluster_spark(spark_sessions):
    """A session whose two executors are processes of their own, started once
    for the tests that ask for it (the scans over Spark datasets)."""
    return SessionOf(spark_sessions, CLUSTER_MASTER)


@pytest.fixture(scope="session")
def frame(spark):
    """A one-column Spark frame of the given values (None is a missing value)."""

    def make(values, name="x", kind="double"):
        if kind == "double":
            values = [None if value is None else float(value) for value in values]
        quoted = name.replace("`", "``")
        return spark.createDataFrame([(value,) for value in values], f"`{quoted}` {kind}")

    return make


@pytest.fixture(scope="module")
def core_store(tmp_path_factory):
    """The core store on a fresh SQLite file for one module's snapshots."""
    from zorq_quorvel.core.db.models import session as session_module

    def point(url):
        if session_module._Session is not None:
            session_module._Session.remove()
        if session_module._engine is not None:
            session_module._engine.dispose()
        session_module._dsn, session_module._engine, session_module._Session = url, None, None
        setattr(session_module, "__migrated", False)

    saved = session_module._dsn
    point("sqlite:///" + str(tmp_path_factory.mktemp("store") / "core.db"))
    yield
    point(saved)
