import os
import tempfile

import pytest

# The per-user data folder of the stores points into a private temporary
# folder before any module of the package is loaded.
os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zq-user-data-")
os.environ.pop("ZORQ_QUORVEL_DSN", None)


@pytest.fixture
def tmp_json(tmp_path):
    """Writes a JSON document to a temporary file and returns its path."""
    import json

    def write(doc, name="config.json"):
        p = tmp_path / name
        p.write_text(json.dumps(doc))
        return p

    return write


@pytest.fixture
def handler_registries(monkeypatch):
    """Fresh, empty calculation handler registries for the duration of a test:
    (histogram handlers by type, generic handlers by name and type)."""
    import collections

    from zorq_quorvel.core import calculation_handlers as ch

    hist = {}
    generic = collections.defaultdict(dict)
    monkeypatch.setattr(ch, "HISTOGRAM_CALCULATION_HANDLERS", hist)
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", generic)
    return hist, generic
