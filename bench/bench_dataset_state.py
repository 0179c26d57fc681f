"""The pandas dataset's hot paths against another build of the package: a
repeated filter_count and get_segment_data (answered by the per-instance
memo), a new condition built clause by clause (the segment trees' row
selection: the mask of the condition before the last clause is the dataset's,
one comparison more), and get_segment_data of a new condition.

The reference is another build's interpreter (a venv with that build
installed), named by ZQ_REFERENCE_PYTHON or as the first argument:

    ZQ_REFERENCE_PYTHON=/path/to/other/.venv/bin/python python bench/run.py dataset_state
    python bench/bench_dataset_state.py /path/to/other/.venv/bin/python

Each round runs the measurement in a new process of the reference, then of
this interpreter, so both see the machine in the same state; the best time of
every round is kept per build, and the ratio is reference / ours."""
import json
import os
import subprocess
import sys
import timeit

ROUNDS = 5
ROWS = 100_000

OPERATIONS = [
    "filter_count, repeated condition",
    "filter_count, repeated condition by keyword",
    "get_segment_data, repeated call",
    "get_segment_data, repeated call by keyword",
    "filter_count, new clause on a known condition",
    "get_segment_data, new clause on a known condition",
]


def measure():
    """The best time per call of every operation in this interpreter, in
    seconds, by name."""
    import numpy as np
    import pandas as pd
    from zorq_quorvel.core.datasets.abstract_dataset import DatasetSegment
    from zorq_quorvel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    from run import best_of

    rng = np.random.default_rng(3)
    x = pd.DataFrame({"age": rng.integers(18, 90, ROWS).astype(float), "job": rng.choice(["clerk", "nurse", "pilot"], ROWS),
                      "score": rng.normal(0, 1, ROWS)})
    y = pd.Series(rng.integers(0, 2, ROWS), name="y")
    data = SimplePandasDataset(x_train=x, y_train=y, x_valid=x, y_valid=y, feature_names=list(x.columns),
                               categorical_features=["job"], continuous_features=["age", "score"], target_name="y")
    validation = DatasetSegment.VALIDATION
    known = "`job` == 'clerk'"
    condition = known + " and `age` > 40.0"
    data.filter_count(condition, validation)
    data.get_segment_data("score", validation, condition)
    data.filter_count(condition, dataset_segment=validation)
    data.get_segment_data(name="score", mask=condition, dataset_segment=validation)

    fresh = iter(range(10**9))

    def new_clause_count():
        return data.filter_count(f"{known} and `score` <= {next(fresh) * 1e-6}", validation)

    def new_clause_data():
        return data.get_segment_data("score", validation, f"{known} and `score` > {next(fresh) * 1e-6}")

    # the repeated calls are timed as statements written as a caller writes
    # them (the method looked up on the dataset, then called), with no Python
    # function around them, so the figure is the call's own cost
    names = {"data": data, "condition": condition, "validation": validation}

    def statement(text, number=20000):
        return min(timeit.repeat(text, globals=names, number=number, repeat=5)) / number

    return {
        OPERATIONS[0]: statement("data.filter_count(condition, validation)"),
        OPERATIONS[1]: statement("data.filter_count(condition, dataset_segment=validation)"),
        OPERATIONS[2]: statement("data.get_segment_data('score', validation, condition)"),
        OPERATIONS[3]: statement("data.get_segment_data(name='score', mask=condition, dataset_segment=validation)"),
        OPERATIONS[4]: best_of(new_clause_count, number=50),
        OPERATIONS[5]: best_of(new_clause_data, number=50),
    }


def _measured_by(python):
    out = subprocess.run([python, os.path.abspath(__file__), "--measure"], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def compare(reference_python):
    reference = {name: float("inf") for name in OPERATIONS}
    ours = dict(reference)
    for _ in range(ROUNDS):
        for times, python in ((reference, reference_python), (ours, sys.executable)):
            for name, seconds in _measured_by(python).items():
                times[name] = min(times[name], seconds)
    for name in OPERATIONS:
        # in microseconds: the repeated calls take well under one
        print(f"{name:<52} ours {ours[name] * 1e6:9.3f} us   reference {reference[name] * 1e6:9.3f} us   "
              f"ratio {reference[name] / ours[name]:7.2f}x", flush=True)


def run(best_of, report):
    reference_python = os.environ.get("ZQ_REFERENCE_PYTHON")
    if not reference_python:
        print("bench_dataset_state: set ZQ_REFERENCE_PYTHON to the interpreter of the build to compare with")
        return
    compare(reference_python)


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        print(json.dumps(measure()))
    else:
        compare(sys.argv[1] if len(sys.argv) > 1 else os.environ["ZQ_REFERENCE_PYTHON"])
