import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.pipelines import InferProtectedDataPipeline
from zorq_quorvel.core.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.steps import CalculateMetricsStep


def inference_dataset(linked, keys=None, sizes=(3, 2, 1)):
    """Rows split training/validation/testing by `sizes`; `linked` and `keys`
    are per-row values over all rows in that order."""
    parts, start = {}, 0
    n = sum(sizes)
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"score": rng.random(n), "linked": linked})
    if keys is not None:
        frame["key"] = keys
    target = pd.Series(np.arange(n) % 2)
    for split, size in zip(("train", "valid", "test"), sizes):
        rows = slice(start, start + size)
        parts[f"x_{split}"] = frame.iloc[rows].reset_index(drop=True)
        parts[f"y_{split}"] = target.iloc[rows].reset_index(drop=True)
        parts[f"protected_{split}"] = pd.Series(["x"] * size, dtype=object)
        start += size
    names = list(frame.columns)
    return BiasPandasDataset(
        **parts, col={"features_col": names, "cat_col": names[1:], "cont_col": ["score"]}, target_name="y", protected_name="race"
    )


def protected_values(dataset):
    return list(dataset._protected_train) + list(dataset._protected_valid) + list(dataset._protected_test)


def run_step(dataset, table, encoder=None, **arguments):
    pipeline = Pipeline(steps=[ProtectedInferenceStep("race", "linked", table, **arguments)], record_to_db=False)
    pipeline.store.dataset = dataset
    pipeline.store.encoder = encoder
    pipeline.store.bias_params = BiasParams(protected="old", privileged="a", unprivileged="b", positive_outcome_label=1, negative_outcome_label=0)
    pipeline.run()
    return pipeline


def plain_classes(linked, keys, table, prior0=0.5, prior1=0.5):
    """groupby, value counts in order of appearance, log sums."""
    frame = pd.DataFrame({"key": keys, "linked": linked})
    classes = {}
    for key, rows in frame.groupby("key", sort=True):
        counts = rows["linked"].value_counts(sort=False)
        score0, score1 = np.log(prior0), np.log(prior1)
        for value, count in counts.items():
            score0 += np.log(table[value][0]) * count
            score1 += np.log(table[value][1]) * count
        classes[key] = 0 if score0 >= score1 else 1
    return [classes[key] for key in keys]


@pytest.mark.parametrize("entry, expected", [((0.3, 0.3), 0), ((0.2, 0.6), 1)])
def test_single_row_classes(entry, expected):
    dataset = inference_dataset(["v"], sizes=(1, 0, 0))
    run_step(dataset, {"v": entry})
    assert protected_values(dataset) == [expected]


def test_rows_without_key_are_their_own_keys_and_the_record_is_replaced(caplog):
    linked = ["u", "v", "u", "v", "v", "u"]
    table = {"u": (0.9, 0.1), "v": (0.1, 0.9)}
    dataset = inference_dataset(linked)
    train_series = dataset.protected_training
    with caplog.at_level(logging.INFO):
        pipeline = run_step(dataset, table, privileged_class=1)
    assert protected_values(dataset) == [0, 1, 0, 1, 1, 0]
    assert dataset.protected_training is train_series and type(train_series[0]) is int
    assert list(dataset.protected) == [0, 1, 0, 1, 1, 0]
    params = pipeline.store.bias_params
    assert (params.protected, params.privileged, params.unprivileged) == ("race", 1, 0)
    assert (params.positive_outcome_label, params.negative_outcome_label) == (1, 0)
    assert 'Infering protected feature "race" using feature "linked"' in caplog.text
    assert "[5]" in caplog.text  # the testing keys: the last row's position


def test_key_groups_share_one_class_across_splits():
    keys = [7, 3, 7, 3, 7, 9]
    linked = ["u", "v", "v", "v", "v", "u"]
    table = {"u": (0.9, 0.1), "v": (0.2, 0.8)}
    dataset = inference_dataset(linked, keys)
    run_step(dataset, table, feature_key="key")
    assert protected_values(dataset) == plain_classes(linked, keys, table)
    assert protected_values(dataset) == [1, 1, 1, 1, 1, 0]


KEY_KINDS = {
    "none": None,
    "dense integers": lambda rng, n: rng.integers(0, 60, n),
    "wide integers": lambda rng, n: rng.integers(-30, 30, n) * 10**15,
    "text": lambda rng, n: np.array([f"k{value}" for value in rng.integers(0, 60, n)], dtype=object),
}
LINKED_KINDS = {
    "text": (lambda rng, n: rng.choice(list("abcde"), n), list("abcde")),
    # equal texts held by distinct objects
    "distinct text objects": (lambda rng, n: np.array(["".join(["v", c]) for c in rng.choice(list("abcde"), n)], dtype=object),
                              ["va", "vb", "vc", "vd", "ve"]),
    # text of a subclass of str, and mixed kinds: pandas groups them
    "numpy text": (lambda rng, n: np.array([np.str_(c) for c in rng.choice(list("abcde"), n)], dtype=object), list("abcde")),
    "mixed": (lambda rng, n: np.array([[1, "a", 2.5, "b", 3][i] for i in rng.integers(0, 5, n)], dtype=object), [1, "a", 2.5, "b", 3]),
    "integers": (lambda rng, n: rng.integers(0, 5, n), list(range(5))),
}


@pytest.mark.parametrize("key_kind", list(KEY_KINDS))
@pytest.mark.parametrize("linked_kind", list(LINKED_KINDS))
def test_classes_equal_a_grouped_computation_on_interleaved_keys(key_kind, linked_kind):
    rng = np.random.default_rng(8)
    n = 3000
    keys = KEY_KINDS[key_kind](rng, n) if KEY_KINDS[key_kind] else np.arange(n)
    make_linked, values = LINKED_KINDS[linked_kind]
    linked = make_linked(rng, n)
    table = {value: tuple(rng.uniform(0.05, 0.95, 2)) for value in values}
    dataset = inference_dataset(linked, keys, sizes=(1500, 1000, 500))
    run_step(dataset, table, feature_key=None if key_kind == "none" else "key", class0_prior=0.4, class1_prior=0.6)
    assert protected_values(dataset) == plain_classes(linked, keys, table, 0.4, 0.6)


@pytest.mark.parametrize(
    "prior0, prior1, expected",
    [(0.5, 0.0, [0, 0, 0]), (0.0, 0.5, [1, 1, 1]), (0.0, 0.0, [0, 0, 0])],
)
def test_zero_priors(prior0, prior1, expected):
    dataset = inference_dataset(["u", "v", "u"], sizes=(3, 0, 0))
    run_step(dataset, {"u": (0.9, 0.1), "v": (0.1, 0.9)}, class0_prior=prior0, class1_prior=prior1)
    assert protected_values(dataset) == expected


@pytest.mark.parametrize("privileged, unprivileged", [(0, 1), (1, 0), (2, 0)])
def test_unprivileged_class(privileged, unprivileged):
    assert ProtectedInferenceStep(privileged_class=privileged).unprivileged_class == unprivileged


def test_encoded_linked_values_are_decoded_before_the_lookup():
    encoder = LabelEncoder().fit(["paris", "rome"])
    linked = encoder.transform(["paris", "rome", "rome"])
    table = {"paris": (0.9, 0.1), "rome": (0.1, 0.9)}
    dataset = inference_dataset(linked, sizes=(3, 0, 0))
    run_step(dataset, table, encoder={"linked": encoder})
    assert protected_values(dataset) == [0, 1, 1]
    with pytest.raises(KeyError):
        run_step(inference_dataset(linked, sizes=(3, 0, 0)), table, encoder={"other": encoder})


def test_a_value_missing_from_the_table_changes_nothing():
    dataset = inference_dataset(["u", "v", "w", "u", "u", "u"])
    with pytest.raises(KeyError, match="'w'"):
        pipeline = Pipeline(steps=[ProtectedInferenceStep("race", "linked", {"u": (0.5, 0.4), "v": (0.5, 0.4)})], record_to_db=False)
        pipeline.store.dataset, pipeline.store.encoder = dataset, None
        pipeline.store.bias_params = params = BiasParams(
            protected="old", privileged="a", unprivileged="b", positive_outcome_label=1, negative_outcome_label=0
        )
        pipeline.run()
    assert protected_values(dataset) == ["x"] * 6 and pipeline.store.bias_params is params


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({}, "infer_feature must be specified."),
        ({"infer_feature": "race"}, "linked_feature must be specified."),
        ({"infer_feature": "race", "linked_feature": "linked"}, r"feature_prob_lookup \(linked likelihoods\) must be specified."),
    ],
)
def test_pipeline_arguments_are_required(arguments, message):
    with pytest.raises(ValueError, match=message):
        InferProtectedDataPipeline(**arguments)


def test_pipeline_infers_first_and_measures_with_the_new_record(kit):
    splits = []
    for x, y, p in (kit.split_frames(n, seed) for n, seed in ((60, 1), (30, 2), (10, 3))):
        x["linked"] = (x["age"] > 50).astype(int)
        splits.append((x, y, pd.Series("unknown", index=p.index, name=p.name, dtype=object)))
    train, valid, test = splits
    columns = {"features_col": ["score", "age", "city", "linked"], "cat_col": ["city", "linked"], "cont_col": ["score", "age"]}
    dataset = kit.build_dataset(train, valid, test, col=columns)
    given = BiasParams(protected="sex", privileged="A", unprivileged="B", positive_outcome_label=1, negative_outcome_label=0)
    pipeline = InferProtectedDataPipeline(
        dataset=dataset, bias_params=given, model=kit.ScoreModel(), infer_feature="inferred", linked_feature="linked",
        feature_prob_lookup={1: (0.8, 0.2), 0: (0.3, 0.7)}, name="infer", record_to_db=False,
    )
    pipeline.run()
    pipeline.run()
    assert isinstance(pipeline.steps[0], ProtectedInferenceStep)
    assert sum(isinstance(step, ProtectedInferenceStep) for step in pipeline.steps) == 1
    expected = np.where(dataset.feature("age").to_numpy() > 50, 0, 1)
    assert list(dataset.protected) == list(expected)
    params = pipeline.store.bias_params
    assert (params.protected, params.privileged, params.unprivileged) == ("inferred", 0, 1)
    metric_step = next(step for step in pipeline.steps if isinstance(step, CalculateMetricsStep))
    assert metric_step.bias_params is params
    [[_, privileged, _, unprivileged]] = [list(entry.values())[0] for entry in pipeline.get_protected_metrics()["infer"]]
    assert not np.isnan(privileged) and not np.isnan(unprivileged)
    assert pipeline.store.feature_lookup_probs == {1: (0.8, 0.2), 0: (0.3, 0.7)}


def test_given_steps_run_without_inference(kit, params):
    steps = [CalculateMetricsStep()]
    pipeline = InferProtectedDataPipeline(
        dataset=kit.random_dataset(), bias_params=params, infer_feature="i", linked_feature="city", feature_prob_lookup={0: (1, 1)},
        steps=steps, record_to_db=False,
    )
    pipeline.init_steps()
    assert pipeline.steps is steps and len(steps) == 1
