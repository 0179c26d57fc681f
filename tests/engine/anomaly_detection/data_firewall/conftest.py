import textwrap

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def write_config(tmp_path):
    """Writes a YAML document to a temporary file and returns its path as text."""

    def write(text, name="firewall.yaml"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text))
        return str(path)

    return write


@pytest.fixture
def sample_frame():
    """200 rows: two correlated numeric columns with two high outliers in a,
    an integer column, a text column of mixed types and a date column with
    one date far from the others."""
    rng = np.random.default_rng(0)
    a = rng.normal(50, 5, 200)
    a[3], a[7] = 120.0, 95.0
    frame = pd.DataFrame(
        {
            "a": a,
            "b": a * 2 + rng.normal(0, 0.1, 200),
            "k": rng.integers(0, 10, 200),
            "t": ["x"] * 150 + [1] * 50,
            "d": pd.to_datetime("2020-01-01") + pd.to_timedelta(rng.integers(0, 100, 200), unit="D"),
        }
    )
    frame.loc[5, "d"] = pd.Timestamp("2010-01-01 13:45")
    return frame
