import os
import tempfile

_HOME = tempfile.mkdtemp(prefix="zq-test-logs-")
os.environ.setdefault("ZORQ_DSN", "sqlite:///" + os.path.join(_HOME, "default-engine.db"))
