"""Adding feature profiles one by one to a data profile, as a producer does
(one profile per feature and segment): add_feature_profile against the plain
list-membership form of the same duplicate test (`profile in list`, which asks
the profiles' own equality once per entry). Both build the same list.

Then a pandas dataset's `histogram` of a continuous column and its
`generate_data_profile`, read natively, against the pandas path of the same
dataset (a subclass whose to_dataframe and get_feature_profile call the
inherited ones, which sends every column through pandas: the converted frame,
value_counts, the values as lists). The data are those of
bench_spark_backend.py (x continuous, k 50 codes, y 0/1). Rounds interleave
the two sides, the best of each kept; both give the same result.
ZQ_DATAPROFILE_ROWS: comma-separated row counts (default 1000000);
ZQ_DATAPROFILE_ROUNDS: rounds (default 3).
"""
import os

import numpy as np
import pandas as pd

ROWS = [int(n) for n in os.environ.get("ZQ_DATAPROFILE_ROWS", "1000000").split(",")]
ROUNDS = int(os.environ.get("ZQ_DATAPROFILE_ROUNDS", "3"))


def timed(fn):
    import time

    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def dataset_pair(rows):
    from zorq_quorvel.core.datasets.pandas import SimplePandasDataset

    class PandasPath(SimplePandasDataset):
        def to_dataframe(self):
            return super().to_dataframe()

        def get_feature_profile(self, *args, **kwargs):
            return super().get_feature_profile(*args, **kwargs)

    ids = np.arange(rows, dtype=np.int64)
    frame = pd.DataFrame({"x": ((ids * 7919) % 1000003) / 1000.0, "k": ids % 50})
    target = pd.Series((ids // 3) % 2, name="y")
    roles = dict(feature_names=["x", "k"], continuous_features=["x"], categorical_features=["k"], target_name="y")
    return (SimplePandasDataset(x_train=frame, y_train=target, **roles),
            PandasPath(x_train=frame, y_train=target, **roles))


def profile_fields(profile):
    return [repr(vars(feature)) for feature in profile.feature_profiles]


def run_dataset(report):
    for rows in ROWS:
        native, pandas_path = dataset_pair(rows)
        for name, call, compare in (("histogram", lambda ds: ds.histogram("x"), lambda result: result),
                                    ("generate_data_profile", lambda ds: ds.generate_data_profile(), profile_fields)):
            ours_times, reference_times = [], []
            for _ in range(ROUNDS):
                took, ours = timed(lambda: call(native))
                ours_times.append(took)
                took, reference = timed(lambda: call(pandas_path))
                reference_times.append(took)
                assert compare(ours) == compare(reference), name
            report(f"dataset {name}, {rows:,} rows (vs the pandas path)", min(ours_times), min(reference_times))


def run(best_of, report):
    from zorq_quorvel.core.datasets.dataprofile import DataProfile, FeatureDataProfile

    for n in (1_000, 3_000):
        profiles = [
            FeatureDataProfile(feature=f"feature_{i % 50}", condition=None if i < 50 else f"group == {i // 50}")
            for i in range(n)
        ]

        def ours():
            d = DataProfile(name="bench")
            for p in profiles:
                d.add_feature_profile(p)
            return d.feature_profiles

        def plain():
            out = []
            for p in profiles:
                if p in out:
                    raise ValueError(f'A profile for "{p.feature}" already exists.')
                out.append(p)
            return out

        assert ours() == plain()
        report(f"add_feature_profile, {n:,} profiles", best_of(ours, repeat=3), best_of(plain, repeat=1))

    run_dataset(report)


if __name__ == "__main__":
    import sys

    sys.path.insert(0, os.path.dirname(__file__))
    from run import best_of, report

    run(best_of, report)
