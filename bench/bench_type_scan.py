"""DominantTypeTest and TypeCheckTest (native class scan) against the plain
pandas computation of the same results -- apply(type).value_counts() for the
dominant class, map(type).mode() and apply(type).unique() for the type check
-- on 1,000,000 rows x 20 mixed object columns."""
import numpy as np
import pandas as pd

ROWS = 1_000_000
COLUMNS = 20


def make_frame():
    rng = np.random.default_rng(11)
    pool = np.array([1, 2.5, "text", True, None, 7, "other", 3.25], dtype=object)
    columns = {}
    for index in range(COLUMNS):
        weights = rng.dirichlet(np.ones(len(pool)) * (index + 1))
        columns[f"c{index}"] = pd.Series(pool[rng.choice(len(pool), size=ROWS, p=weights)], dtype=object)
    return pd.DataFrame(columns)


def reference(frame):
    out = {}
    for label in frame.columns:
        values = frame[label].dropna()
        classes = values.apply(type)
        counts = classes.value_counts()
        dominant = counts.idxmax().__name__
        primary = values.map(type).mode()[0].__name__
        unique = [cls.__name__ for cls in classes.unique()]
        share = (classes != type(values.iloc[0])).sum() / len(values)
        out[label] = (dominant, counts.max(), primary, unique, share, pd.api.types.infer_dtype(frame[label], skipna=True))
    return out


def run(best_of, report):
    from zorq_quorvel.engine.anomaly_detection.detectors import DominantTypeTest, TypeCheckTest

    frame = make_frame()
    dominant, check = DominantTypeTest(), TypeCheckTest()

    def ours():
        return dominant.run_test(frame), check.run_test(frame)

    first, second = ours()
    expected = reference(frame)
    for label, (name, count, primary, unique, share, _) in expected.items():
        assert (first[label]["dominant_type"], first[label]["dominant_type_count"]) == (name, count)
        assert (second[label]["primary_type"], second[label]["unique_types"]) == (primary, unique)
        assert second[label]["mixed_percentage"] == share
    report("dominant type + type check, 1M rows x 20 object columns",
           best_of(ours, repeat=3), best_of(lambda: reference(frame), repeat=3))
