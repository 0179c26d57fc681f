"""Segment conditions of the pandas datasets on a large frame: the checked,
cached mask of a dataset and query_eval against plain pandas evaluation, and a
cached segment count against recounting with pandas each time; and on a wide
frame (300 columns whose names hold spaces), a new condition's mask against
the frame's own eval (the check of the names the evaluator reads reads the
frame's columns once, not on each condition)."""
import numpy as np
import pandas as pd

from zorq_quorvel.core.datasets.abstract_dataset import DatasetSegment
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, query_eval

N = 1_000_000
CONDITION = "`age` > 42.5 and `job` == 'clerk' and `score` <= -0.25"
WIDE_COLUMNS = 300
LEGACY = '"age" > 42.5 and "job" == "clerk" and "score" <= -0.25'


class _Dataset(BasePandasDatasetMixin):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


def _frame():
    rng = np.random.default_rng(7)
    return pd.DataFrame(
        {
            "age": rng.integers(18, 90, N),
            "job": rng.choice(["clerk", "nurse", "pilot"], N),
            "score": rng.normal(0, 1, N),
        }
    )


def run(best_of, report):
    x = _frame()
    y = pd.Series(np.arange(N) % 2, name="y")
    data = _Dataset(x_train=x.iloc[:10], x_valid=x, y_valid=y, feature_names=list(x.columns),
                    categorical_features=["job"], continuous_features=["age", "score"], target_name="y")

    def fresh_mask():
        # a new condition text each time, so nothing is served from the cache
        fresh_mask.k += 1
        return data.get_eval(DatasetSegment.VALIDATION, f"{CONDITION} and `age` != {-fresh_mask.k}")

    fresh_mask.k = 0

    def reference_mask():
        reference_mask.k += 1
        return x.eval(f"{CONDITION} and `age` != {-reference_mask.k}")

    reference_mask.k = 0
    report("get_eval, new condition (check + one pandas pass)", best_of(fresh_mask), best_of(reference_mask))
    report("query_eval, quoted column form", best_of(lambda: query_eval(x, LEGACY)),
           best_of(lambda: x.eval(CONDITION).to_numpy()))
    data.filter_count(CONDITION, DatasetSegment.VALIDATION)
    report("filter_count, repeated condition (memoised)",
           best_of(lambda: data.filter_count(CONDITION, DatasetSegment.VALIDATION), number=100),
           best_of(lambda: int(x.eval(CONDITION).sum()), number=3))

    wide = pd.DataFrame(np.random.default_rng(3).normal(size=(2_000, WIDE_COLUMNS)),
                        columns=[f"col {i}" for i in range(WIDE_COLUMNS)])
    wide_data = _Dataset(x_train=wide, y_train=pd.Series(np.arange(len(wide)) % 2, name="y"),
                         feature_names=list(wide.columns), categorical_features=[],
                         continuous_features=list(wide.columns), target_name="y")

    def wide_mask():
        # "<" is left to the evaluator; a new text each time
        wide_mask.k += 1
        return wide_data.get_eval(DatasetSegment.TRAINING, f"`col 1` < {wide_mask.k / 1e6}")

    def wide_reference():
        wide_reference.k += 1
        return wide.eval(f"`col 1` < {wide_reference.k / 1e6}")

    wide_mask.k = wide_reference.k = 0
    report(f"get_eval, new condition, {WIDE_COLUMNS} spaced column names", best_of(wide_mask, number=10),
           best_of(wide_reference, number=10))
