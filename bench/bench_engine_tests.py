"""The in-process tests of the engine against the plain pandas computation of
the same values, on 1,000,000 rows x 50 columns: the z-score test against a
mean/std/compare loop, and the data-pattern test (a rule that 1% of the rows
break) against query + iterrows + str. Both sides are timed in turn, round
after round, the best of each kept (a loaded machine slows both alike)."""
import numpy as np
import pandas as pd

ROWS = 1_000_000
COLUMNS = 50


class _State:
    """A captured frame as the tests read it (a new copy on every access)."""

    def __init__(self, frame):
        self.value = frame

    @property
    def dataframe(self):
        return self.value.copy()


def make_frame():
    rng = np.random.default_rng(3)
    columns = {f"c{index}": rng.standard_t(3, size=ROWS) for index in range(COLUMNS - 2)}
    columns["n"] = rng.integers(0, 1000, size=ROWS)
    columns["guard"] = np.where(rng.random(ROWS) < 0.01, -1, 1)
    return pd.DataFrame(columns)


def reference_zscore(frame, threshold=3.0):
    found = {}
    for label in frame.columns:
        column = frame[label]
        z = (column - column.mean()) / column.std()
        found[label] = column[z.abs() > threshold].tolist()
    return found


def reference_logic(frame, rule):
    return [str(pair) for pair in frame.query(f"not ({rule})").iterrows()]


def paired(best_of, ours, reference, rounds):
    ours_best = reference_best = float("inf")
    for _ in range(rounds):
        ours_best = min(ours_best, best_of(ours, repeat=1))
        reference_best = min(reference_best, best_of(reference, repeat=1))
    return ours_best, reference_best


def run(best_of, report):
    from zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic import PandasLogicTest
    from zorq_quorvel.engine.implementations.zorq_tests.python.univariate import ZScore

    frame = make_frame()
    state = _State(frame)
    ours, reference = paired(best_of, lambda: ZScore()(dataset=state), lambda: reference_zscore(frame), 3)
    report("z-score test, 1,000,000 x 50 (vs mean/std/compare loop)", ours, reference)
    rule = "guard > 0"
    _, issues, _ = PandasLogicTest()(dataset=state, rule_logic=rule)
    assert list(issues["record"]) == reference_logic(frame, rule), "data-pattern records differ"
    ours, reference = paired(best_of, lambda: PandasLogicTest()(dataset=state, rule_logic=rule),
                             lambda: reference_logic(frame, rule), 3)
    report("data-pattern test, 1% rows break (vs query + iterrows + str)", ours, reference)
