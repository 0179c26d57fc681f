"""The bias pipelines' native paths against plain NumPy/pandas computations
giving the same results, timed in turn round after round (the best of each
side kept, so a loaded machine slows both alike; ratio = plain / native):

- protected-attribute inference: 1,000,000 rows with 100,000 keys, and with
  no key column (every row its own key), against pandas groupby, value
  counts and log sums giving the same classes;
- Hellinger distance with its 1000-shuffle null distribution: 1,000,000
  values against a 300,000-value segment, against NumPy shuffles of a boolean
  array (the same draws) with bincount, giving the same p-value from the
  same seed;
- repair: a repair run over 1,000,000 training rows in 20 segments against
  pandas masks, `default_rng(4).choice` and `concat` building the identical
  training frame.

`python bench/bench_bias_pipelines.py [ROWS] [CASE ...]` with CASE among
inference, hellinger, repair (all by default); ROUNDS rounds each (the
Hellinger case, about a minute a round, two)."""
import sys
import time

import numpy as np
import pandas as pd

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.pipelines import RepairResamplePipeline
from zorq_quorvel.core.pipelines.eda_pipeline import hellinger_distance
from zorq_quorvel.core.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.store import Store

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 1_000_000
ROUNDS = 5


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - start, result


def paired(native, plain, check, rounds=ROUNDS):
    """Best times of `native` and `plain`, called in turn round after round;
    each returns (seconds, result), and `check` compares the two results."""
    native_best = plain_best = float("inf")
    for _ in range(rounds):
        native_time, native_result = native()
        plain_time, plain_result = plain()
        check(native_result, plain_result)
        native_best, plain_best = min(native_best, native_time), min(plain_best, plain_time)
    return native_best, plain_best


def dataset_of(features, target, protected, empty_rest=True):
    columns = list(features.columns)
    empty = features.iloc[:0]
    return BiasPandasDataset(
        x_train=features, y_train=target, protected_train=protected,
        x_valid=empty, y_valid=target.iloc[:0], protected_valid=protected.iloc[:0],
        x_test=empty, y_test=target.iloc[:0], protected_test=protected.iloc[:0],
        col={"features_col": columns, "cat_col": [], "cont_col": columns}, target_name="y", protected_name="race",
    )


# ------------------------------------------------------------ inference

def inference_case(rows, keys):
    rng = np.random.default_rng(1)
    values = np.array(list("abcdefgh"))
    linked = values[rng.integers(0, len(values), rows)]
    table = {value: tuple(rng.uniform(0.05, 0.95, 2)) for value in values}
    frame = pd.DataFrame({"linked": linked, "key": rng.integers(0, keys, rows) if keys else np.arange(rows)})
    target = pd.Series(rng.integers(0, 2, rows))
    return frame, target, table


def inference_pipeline(frame, target, table, keyed):
    dataset = dataset_of(frame, target, pd.Series(np.zeros(len(frame), dtype=int)))
    step = ProtectedInferenceStep("race", "linked", table, "key" if keyed else None)
    pipeline = Pipeline(steps=[step], record_to_db=False)
    pipeline.store.dataset, pipeline.store.encoder = dataset, None
    pipeline.store.bias_params = BiasParams(protected="x", privileged=0, unprivileged=1, positive_outcome_label=1, negative_outcome_label=0)
    return pipeline


def native_inference(pipeline):
    pipeline.run()
    return pipeline.store.dataset.protected_training.to_numpy()


def plain_inference(frame, target, table, keyed):
    logs = pd.DataFrame({value: np.log(pair) for value, pair in table.items()}).T
    keys = frame["key"] if keyed else pd.Series(np.arange(len(frame)))
    counts = pd.DataFrame({"key": keys, "linked": frame["linked"]}).groupby(["key", "linked"], sort=False).size()
    linked = counts.index.get_level_values("linked")
    scores = pd.DataFrame(
        {"class0": logs[0].reindex(linked).to_numpy() * counts.to_numpy(), "class1": logs[1].reindex(linked).to_numpy() * counts.to_numpy()},
        index=counts.index.get_level_values("key"),
    ).groupby(level=0, sort=True).sum()
    classes = np.where(np.log(0.5) + scores["class0"] >= np.log(0.5) + scores["class1"], 0, 1)
    return pd.Series(classes, index=scores.index).reindex(keys).to_numpy()


# ------------------------------------------------------------ Hellinger

def plain_hellinger(whole, segment):
    codes, uniques = pd.factorize(np.concatenate([whole, segment]))
    first, second = codes[: len(whole)], codes[len(whole):]
    distinct = len(uniques)

    def distance(a_counts, a_total, b_counts, b_total):
        return np.sqrt(np.sum((np.sqrt(a_counts / a_total) - np.sqrt(b_counts / b_total)) ** 2)) / np.sqrt(2)

    parent_counts = np.bincount(first, minlength=distinct)
    observed = distance(parent_counts, len(first), np.bincount(second, minlength=distinct), len(second))
    selection = np.arange(len(first)) < len(second)
    null = np.empty(1000)
    for sample in range(1000):
        np.random.shuffle(selection)  # draws what the shuffle of a list of the same length draws
        null[sample] = distance(parent_counts, len(first), np.bincount(first[selection], minlength=distinct), len(second))
    return observed, np.mean(null >= observed)


# ------------------------------------------------------------ repair

def repair_case(rows, segments=20):
    rng = np.random.default_rng(2)
    features = pd.DataFrame({"f0": rng.normal(size=rows), "f1": rng.normal(size=rows), "f2": rng.integers(0, 9, rows).astype(float)})
    target = pd.Series(rng.integers(0, 2, rows))
    protected = pd.Series(rng.integers(0, 2, rows))
    segment = rng.integers(0, segments, rows)
    masks = {label: segment == label for label in range(segments)}
    return features, target, protected, masks


def repair_pipeline(features, target, protected, masks):
    store = Store()
    store.dataset = dataset_of(features, target, protected)
    store.bias_params = BiasParams(protected="race", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    store.segment_masks, store.all_segment_labels, store.biased_segment_labels = masks, list(masks), []
    return RepairResamplePipeline(store=store, record_to_db=False)


def native_repair(pipeline):
    pipeline.run()
    return pipeline.store.repaired_datasets[-1].features_training, pipeline.steps[0].feature_list


def plain_repair(features, target, protected, masks, order):
    x, y, p = features.to_numpy(), target.to_numpy(), protected.to_numpy()
    parts = []
    for label in order:
        mask = masks[label]
        rows, labels, groups = x[mask], y[mask], p[mask]
        rng = np.random.default_rng(4)
        chosen = []
        for outcome in (1, 0):
            unprivileged = np.flatnonzero((groups == 0) & (labels == outcome))
            privileged = np.flatnonzero((groups == 1) & (labels == outcome))
            low, high = sorted((len(unprivileged), len(privileged)))
            count = int(low * 0 + high * 1)
            if count > 0 and len(unprivileged) and len(privileged):
                unprivileged = rng.choice(unprivileged, size=count, replace=True)
                privileged = rng.choice(privileged, size=count, replace=True)
            chosen += [unprivileged, privileged]
        parts.append(pd.DataFrame(rows[np.concatenate(chosen).astype(np.intp)], columns=features.columns))
    return pd.concat(parts, ignore_index=True)


def inference_cases(rows, report):
    for keys, label in ((rows // 10, f"{rows // 10:,} keys"), (0, "no key column")):
        frame, target, table = inference_case(rows, keys)

        def check(native, plain):
            assert np.array_equal(native, plain), "inference classes differ"

        native, plain = paired(lambda: timed(native_inference, inference_pipeline(frame, target, table, bool(keys))),
                               lambda: timed(plain_inference, frame, target, table, bool(keys)), check)
        report(f"inference, {rows:,} rows, {label}", native, plain)


def hellinger_case(rows, report):
    rng = np.random.default_rng(3)
    whole, segment = rng.integers(0, 5, rows), rng.integers(0, 4, int(rows * 0.3))

    def seeded(function):
        np.random.seed(9)
        return timed(function, whole, segment)

    def check(native, plain):
        assert abs(native[0] - plain[0]) < 1e-12 and native[1] == plain[1], "Hellinger results differ"

    native, plain = paired(lambda: seeded(hellinger_distance), lambda: seeded(plain_hellinger), check, rounds=2)
    report(f"hellinger_distance, {rows:,} vs {len(segment):,} values", native, plain)


def repair_cases(rows, report):
    features, target, protected, masks = repair_case(rows)
    order = []

    def native():
        elapsed, (repaired, labels) = timed(native_repair, repair_pipeline(features, target, protected, masks))
        order[:] = labels
        return elapsed, repaired

    def check(native, plain):
        pd.testing.assert_frame_equal(native.reset_index(drop=True), plain, check_dtype=False)

    native_time, plain_time = paired(native, lambda: timed(plain_repair, features, target, protected, masks, order), check)
    report(f"repair, {rows:,} training rows in 20 segments", native_time, plain_time)


CASES = {"inference": inference_cases, "hellinger": hellinger_case, "repair": repair_cases}


def print_report(name, native, plain):
    print(f"{name}: native {native:.3f} s, plain {plain:.3f} s, ratio {plain / native:.2f}x", flush=True)


def run(best_of, report):
    """bench/run.py's entry: every case on 1,000,000 rows."""
    for case in CASES.values():
        case(ROWS, report)


def main():
    chosen = [name for name in sys.argv[1:] if not name.isdigit()] or list(CASES)
    for name in chosen:
        CASES[name](ROWS, print_report)


if __name__ == "__main__":
    main()
