import pytest

# A pipeline whose X inherits an outlier that the "scaled" step makes.
PIPELINE = """import pandas as pd
raw = pd.DataFrame({"age": [20, 30, 40, 50, 60] * 8, "income": [1.0, 2.0, 1.5, 2.5, 1.2] * 8})
scaled = raw.assign(income=raw["income"].where(raw.index != 39, 95.0))
X = scaled[["income"]]
"""


class Publisher:
    """Collects the replies published through it."""

    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(obj)


@pytest.fixture
def publisher():
    return Publisher()


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    """A project folder, the working directory (and so the scan root), with
    the pipeline file."""
    from zorq_quorvel.engine.daemons import utils

    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "pipeline.py").write_text(PIPELINE)
    monkeypatch.chdir(folder)
    monkeypatch.setattr(utils, "SCAN_ROOT", None)
    return folder


@pytest.fixture(scope="session")
def engine_parts():
    """The daemon's long-lived components: scanner, recommender repository
    and root-cause recommender."""
    from zorq_quorvel.engine.daemons.utils import get_all_recommenders
    from zorq_quorvel.engine.implementations.rca import ZorqRCARecommender
    from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner
    from zorq_quorvel.engine.implementations.test_recommenders import RecommenderRepository
    from zorq_quorvel.engine.test_pool import ConfigTestPool

    repository = RecommenderRepository(recommenders=get_all_recommenders(), test_pool_config=ConfigTestPool())
    return DebuggerCodeScanner(), repository, ZorqRCARecommender()
