"""The mixed table of the scans' tests: text, category, nullable whole
numbers, numbers, truth values and text (about a tenth missing), numbers
without holes, a protected group, a 0/1 target and a model's predictions
`pred`."""
import numpy as np
import pandas as pd


def mixed_frame(seed, shift=0.0, rows=150):
    rng = np.random.default_rng(seed)

    def holes(values, dtype):
        series = pd.Series(pd.array(values, dtype=dtype))
        series[rng.random(rows) < 0.1] = pd.NA
        return series

    frame = pd.DataFrame({
        "town": rng.choice(["north", "south", "east"], rows),
        "kind": pd.Categorical(rng.choice(["a", "b", "c", "d"], rows)),
        "visits": holes(rng.poisson(3, rows), "Int64"),
        "score": holes(rng.normal(size=rows) + shift, "Float64"),
        "member": holes(rng.random(rows) < 0.4, "boolean"),
        "label": holes(rng.choice(["x", "y"], rows), "string"),
        "height": rng.normal(170, 10, rows),
        "group": rng.choice(["p", "u"], rows),
    })
    frame["target"] = (rng.random(rows) < 0.4).astype(int)
    frame["pred"] = np.where(rng.random(rows) < 0.8, frame["target"], 1 - frame["target"])
    return frame
