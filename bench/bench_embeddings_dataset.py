"""Building the per-row embedding vectors against a row-wise pandas pass."""
import numpy as np
import pandas as pd

from zorq_quorvel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset


def run(best_of, report):
    rng = np.random.default_rng(0)
    n, k = 50_000, 16
    frame = pd.DataFrame(rng.random((n, k)), columns=[f"d{i}" for i in range(k)])
    frame.insert(0, "item_id", np.arange(n))
    dims = [c for c in frame.columns if c != "item_id"]

    def reference():
        data = pd.DataFrame()
        data["item_id"] = frame["item_id"]
        data["embedding"] = frame[dims].agg(np.array, axis=1)
        return data

    report("PandasEmbeddingsDataset(), 50000 x 16",
           best_of(lambda: PandasEmbeddingsDataset(frame)),
           best_of(reference, repeat=2))
