import pytest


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
