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
