import uuid

import numpy as np
import pandas as pd
import pytest


class StandInState:
    """A data state with the fields the data differential reads."""

    def __init__(self, frame, lazy=False, name=None, line_no=1):
        self.value = frame
        self.names = {name} if name else set()
        self.parent = set()
        self.is_lazy = lazy
        self.state_id = uuid.uuid4()
        self.state_name = name
        self.line_no = line_no
        self.reads = 0

    @property
    def dataframe(self):
        self.reads += 1
        return self.value.copy()


@pytest.fixture
def state():
    return StandInState


@pytest.fixture
def frames():
    """A parent frame and a child whose column a is shifted and scaled."""
    rng = np.random.default_rng(7)
    parent = pd.DataFrame(
        {"a": rng.normal(10, 1, 300), "b": rng.normal(5, 2, 300), "target": rng.integers(0, 2, 300)}
    )
    child = parent.copy()
    child["a"] = child["a"] * 3 + 2
    return child, parent
