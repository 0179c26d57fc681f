import json

import pytest

from zorq_quorvel.core.config import zorq_config


@pytest.fixture
def config(tmp_path):
    """Loads a configuration document for the length of the test."""
    stack = []

    def load(doc):
        p = tmp_path / "config.json"
        p.write_text(json.dumps(doc))
        cm = zorq_config(p)
        cm.__enter__()
        stack.append(cm)

    yield load
    for cm in reversed(stack):
        cm.__exit__(None, None, None)
