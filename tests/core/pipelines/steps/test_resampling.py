import logging
import pickle

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.pipelines.steps import (
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
    resample_group,
)

from .conftest import BiasTestPipeline, make_dataset


def group(unpriv_pos, priv_pos, unpriv_neg=0, priv_neg=0, extra=()):
    rows = [("F", 1)] * unpriv_pos + [("M", 1)] * priv_pos + [("F", 0)] * unpriv_neg + [("M", 0)] * priv_neg + list(extra)
    protected = np.array([p for p, _ in rows], dtype=object)
    label = np.array([l for _, l in rows])
    data = np.arange(len(rows) * 2, dtype=float).reshape(len(rows), 2)
    return data, label, protected


@pytest.mark.parametrize("ratio, expected", [(1, 10), (0, 3), (0.5, 6), (0.25, 4), (2, 17)])
def test_target_counts_between_the_groups(ratio, expected):
    data, label, protected = group(3, 10)
    rows, labels, prot, positions = resample_group(data, label, protected, 1, 0, "M", "F", ratio, 7)
    assert len(positions[0]) == len(positions[1]) == expected
    assert list(prot) == ["F"] * expected + ["M"] * expected
    assert set(positions[0]) <= {0, 1, 2} and set(positions[1]) <= set(range(3, 13))
    np.testing.assert_array_equal(rows, data[np.concatenate(positions)])


def test_labels_kept_whole_and_draw_order():
    data, label, protected = group(3, 10, 0, 4)
    rows, labels, prot, positions = resample_group(data, label, protected, 1, 0, ["M"], ["F"], -1, 3)
    np.testing.assert_array_equal(positions[0], [0, 1, 2])
    np.testing.assert_array_equal(positions[1], np.arange(3, 13))
    # negative label: no unprivileged rows, kept whole too
    np.testing.assert_array_equal(positions[3], np.arange(13, 17))
    assert len(rows) == 17

    # a positive group without rows: the negative label's draws are the fresh generator's first
    data, label, protected = group(0, 5, 2, 6)
    *_, positions = resample_group(data, label, protected, 1, 0, "M", "F", 1, 11)
    rng = np.random.default_rng(seed=11)
    np.testing.assert_array_equal(positions[2], rng.choice(np.array([5, 6]), size=6, replace=True))
    np.testing.assert_array_equal(positions[3], rng.choice(np.arange(7, 13), size=6, replace=True))
    np.testing.assert_array_equal(positions[1], np.arange(5))


def test_seed_reproduces_and_outsiders_are_left_out():
    data, label, protected = group(2, 5, 3, 1, extra=[("X", 1), ("F", 2)])
    first = resample_group(data, label, protected, 1, 0, "M", "F", 1, 5)
    second = resample_group(data, label, protected, 1, 0, "M", "F", 1, 5)
    for a, b in zip(first[:3], second[:3]):
        np.testing.assert_array_equal(a, b)
    assert "X" not in set(first[2]) and 2 not in set(first[1])
    # a value in both sets appears in two blocks
    both = resample_group(data, label, protected, 1, 0, ["M", "F"], "F", -5, 5)
    assert len(both[0]) == len(data) - 2 + 2 + 3
    empty = resample_group(data[:0], label[:0], protected[:0], 1, 0, "M", "F", 1, 5)
    assert empty[0].shape == (0, 2)


def test_make_repaired_dataset_takes_the_test_protected_values_first(dataset):
    before = list(dataset.history)
    x, y, p = dataset.features_testing, dataset.target_testing, dataset.protected_testing
    repaired = make_repaired_dataset(
        dataset, dataset.features_training, dataset.target_training, dataset.protected_training,
        dataset.features_validation, dataset.target_validation, dataset.protected_validation,
        x, p, y, dataset.col, "fixed",
    )
    assert list(repaired.protected_testing) == list(p) and list(repaired.target_testing) == list(y)
    assert repaired.protected_name == "sex" and repaired.name == "fixed"
    assert dataset.history == before and repaired.history[:-1] == before
    with pytest.raises(ValueError, match="col must not be None"):
        make_repaired_dataset(dataset, x, y, p, x, y, p, x, p, y, None, None)


@pytest.fixture
def repair(pipeline, dataset):
    n = dataset.number_of_training_samples
    pipeline.store.segment_masks = {
        "a": np.arange(n) < 20,
        "b": np.arange(n) >= 15,
        "c": np.arange(n) % 2 == 0,
    }
    pipeline.store.all_segment_labels = ["a", "b", "c"]
    pipeline.store.biased_segment_labels = ["b"]
    pipeline.store.repaired_datasets = []
    return pipeline


def test_biased_step_repairs_the_flagged_segments(repair, caplog):
    step = ResampleBiasedSegmentsStep()
    with caplog.at_level(logging.INFO):
        step.execute(repair.log, repair)
    store = repair.store
    assert "Biased Segments = ['b']" in caplog.text
    assert store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1)]
    assert store.tags == ["Repair - Resample biased groups"]
    assert step.feature_list == ["b"] and list(store.resampling_indx) == ["b"]
    (repaired,) = store.repaired_datasets
    assert repaired.name == "ResampleBiasedSegmentsStep"
    assert list(repaired.features_training.columns) == ["age", "income", "city"]
    assert repaired.target_training.name == "label" and repaired.protected_name == "sex"
    pd.testing.assert_frame_equal(
        repaired.features_validation.reset_index(drop=True), repair.store.dataset.features_validation.reset_index(drop=True)
    )
    positions = store.resampling_indx["b"]
    assert repaired.number_of_training_samples == sum(len(p) for p in positions)
    # a second run reuses the resolved labels
    store.biased_segment_labels = ["a"]
    step.execute(repair.log, repair)
    assert len(store.repaired_datasets) == 2 and list(store.resampling_indx) == ["b"] and len(store.thresholds) == 2


def test_unbiased_and_listed_steps(repair):
    repair.store.all_segment_labels = ["a", "a", "b", "c"]
    ResampleUnbiasedSegmentsStep(ratio_resample=0).execute(repair.log, repair)
    assert sorted(repair.store.resampling_indx) == ["a", "c"]
    ResampleBiasedSegmentsStep(feature_list=["c"]).execute(repair.log, repair)
    assert list(repair.store.resampling_indx) == ["c"]
    assert [d.name for d in repair.store.repaired_datasets] == ["ResampleUnbiasedSegmentsStep", "ResampleBiasedSegmentsStep"]


def test_shared_rows_appear_in_both_blocks(repair):
    ResampleBiasedSegmentsStep(ratio_resample=-5, feature_list=["a", "b"]).execute(repair.log, repair)
    repaired = repair.store.repaired_datasets[-1]
    # nothing drawn: each segment's grouped rows are kept, so rows 15 to 19 appear twice
    a, b = repair.store.resampling_indx["a"], repair.store.resampling_indx["b"]
    assert repaired.number_of_training_samples == sum(map(len, a)) + sum(map(len, b))


@pytest.mark.parametrize(
    "step, missing, message",
    [
        (ResampleBiasedSegmentsStep(), "biased_segment_labels",
         "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step ResampleBiasedSegmentsStep"),
        (ResampleUnbiasedSegmentsStep(), "all_segment_labels",
         "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep"),
    ],
)
def test_missing_labels_are_logged(pipeline, caplog, step, missing, message):
    pipeline.store.repaired_datasets = []
    step.execute(pipeline.log, pipeline)
    assert any(r.getMessage().startswith(message) for r in caplog.records if r.levelno == logging.ERROR)
    assert pipeline.store.repaired_datasets == [] and len(pipeline.store.thresholds) == 1


def test_missing_masks_are_logged_then_nothing_collected_fails(pipeline, caplog):
    pipeline.store.repaired_datasets = []
    with pytest.raises(ValueError):
        ResampleBiasedSegmentsStep(feature_list=["a", "b"]).execute(pipeline.log, pipeline)
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 2 and errors[0].startswith(
        "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask"
        "                    to define it in pipeline.store.segment_masks[seg]"
    )
    assert pipeline.store.repaired_datasets == []


def test_custom_step_skips_masks_of_another_length(pipeline, caplog):
    n = pipeline.store.dataset.number_of_training_samples
    pipeline.store.resampling_indx = "earlier"
    parent_list = []
    pipeline.store.repaired_datasets = parent_list
    bad = ResampleCustomSegmentsStep(segment_masks={"m2": np.ones(n - 1, bool), "m3": np.ones(n + 1, bool)})
    bad.execute(pipeline.log, pipeline)
    assert pipeline.store.resampling_indx == "earlier" and parent_list == []
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Length of mask for segment is shorter than the length of the training dataset"] * 2
    ResampleCustomSegmentsStep(segment_masks={"m1": np.ones(n, bool), "m2": np.ones(n - 1, bool)}).execute(pipeline.log, pipeline)
    assert list(pipeline.store.resampling_indx) == ["m1"] and len(parent_list) == 1
    assert list(parent_list[0].features_training.columns) == ["age", "income", "city"]
    assert pipeline.store.tags[-1] == "Repair - Resample user-defined groups"


def test_validation_rows_are_used_without_training_rows(bias_params):
    dataset = make_dataset((0, 30, 10))
    parent = BiasTestPipeline(name="data")
    parent.store.repaired_datasets = []
    pipe = BiasTestPipeline(name="repair", inherit_store=parent.store)
    pipe.store.dataset = dataset
    pipe.store.bias_params = bias_params
    ResampleCustomSegmentsStep(segment_masks={"all": np.ones(30, bool)}).execute(pipe.log, pipe)
    (repaired,) = parent.store.repaired_datasets
    assert repaired.number_of_validation_samples == 30 and repaired.number_of_training_samples > 0


def test_a_pipeline_without_seed_fails(repair):
    del repair.random_seed
    with pytest.raises(AttributeError):
        ResampleBiasedSegmentsStep().execute(repair.log, repair)
    assert pipelines.ResampleCustomSegmentsStep is ResampleCustomSegmentsStep and pipelines.resample_group is resample_group


# ---------------------------------------------------------------- the repaired dataset against a plain computation

def _split(n, seed, features, label, protected):
    rng = np.random.default_rng(seed)
    return features(rng, n), pd.Series(label(rng, n), name="label"), pd.Series(protected(rng, n), name="sex")


def _floats(rng, n):
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.integers(0, 4, n).astype(float)})
    x.loc[x.index % 7 == 3, "b"] = np.nan
    return x


def _mixed(rng, n):
    return pd.DataFrame({"a": rng.normal(size=n), "c": rng.integers(0, 4, n)})


def _ints(rng, n):
    return pd.DataFrame({"a": rng.integers(0, 9, n), "c": rng.integers(0, 4, n)})


def _ints_as_floats(rng, n):
    return _ints(rng, n).astype(float)


def _int_labels(rng, n):
    return rng.integers(0, 2, n)


def _float_labels(rng, n):
    return rng.integers(0, 2, n).astype(float)


def _int_groups(rng, n):
    return rng.integers(0, 3, n)


def _text_groups(rng, n):
    return np.where(rng.random(n) < 0.5, "F", "M").astype(object)


def _plain_order(y, p, masks, params, ratio, seed):
    """The rows the repair draws, computed with NumPy alone."""
    order = []
    for mask in masks.values():
        rows = np.flatnonzero(mask)
        labels, groups = y[rows], p[rows]
        rng = np.random.default_rng(seed)
        for outcome in (params.positive_outcome_label, params.negative_outcome_label):
            unprivileged = np.flatnonzero(np.isin(groups, params.unprivileged) & (labels == outcome))
            privileged = np.flatnonzero(np.isin(groups, params.privileged) & (labels == outcome))
            low, high = sorted((len(unprivileged), len(privileged)))
            count = int(low * (1 - ratio) + high * ratio)
            if count > 0 and len(unprivileged) and len(privileged):
                unprivileged = rng.choice(unprivileged, size=count, replace=True)
                privileged = rng.choice(privileged, size=count, replace=True)
            order += [rows[unprivileged], rows[privileged]]
    return np.concatenate(order).astype(np.intp)


@pytest.mark.parametrize(
    "training, validation, groups",
    [
        # one float dtype with NaN values, integer labels and groups (and a group in neither set)
        ((_floats, _int_labels, _int_groups), (_floats, _int_labels, _int_groups), (1, 2)),
        # float labels and a list of privileged groups
        ((_floats, _float_labels, _int_groups), (_floats, _float_labels, _int_groups), ([1, 2], 0)),
        # text groups: NumPy tests them
        ((_floats, _int_labels, _text_groups), (_floats, _int_labels, _text_groups), ("M", "F")),
        # mixed dtypes: the training rows become one float array, as before
        ((_mixed, _int_labels, _int_groups), (_mixed, _int_labels, _int_groups), (1, 0)),
        # validation features and labels of other dtypes than the training ones
        ((_ints, _int_labels, _int_groups), (_ints_as_floats, _float_labels, _int_groups), (1, 0)),
        # no validation rows
        ((_ints, _int_labels, _int_groups), None, (1, 0)),
    ],
)
def test_repaired_dataset_equals_a_plain_computation(training, validation, groups):
    from zorq_quorvel.core.biasparams import BiasParams
    from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

    x, y, p = _split(300, 1, *training)
    xv, yv, pv = _split(40, 2, *validation) if validation else (x.iloc[:0], y.iloc[:0], p.iloc[:0])
    xt, yt, pt = _split(30, 3, *training)
    columns = list(x.columns)
    col = {"features_col": columns, "cat_col": [], "cont_col": columns}
    parent = BiasPandasDataset(x_train=x, y_train=y, protected_train=p, x_valid=xv, y_valid=yv, protected_valid=pv,
                               x_test=xt, y_test=yt, protected_test=pt, col=col, target_name="label",
                               protected_name="sex", name="parent")
    params = BiasParams(protected="sex", privileged=groups[0], unprivileged=groups[1],
                        positive_outcome_label=1, negative_outcome_label=0)
    # and a segment without rows
    masks = {"low": np.arange(300) < 120, "none": np.zeros(300, bool), "odd": np.arange(300) % 2 == 1}
    pipe = BiasTestPipeline(name="repair")
    pipe.store.dataset, pipe.store.bias_params, pipe.store.repaired_datasets = parent, params, []
    ResampleCustomSegmentsStep(ratio_resample=0.5, segment_masks=masks).execute(pipe.log, pipe)
    (repaired,) = pipe.store.repaired_datasets
    assert parent.__dict__["_checksum"] == {}  # the parent is hashed only when the history is read

    order = _plain_order(y.to_numpy(), p.to_numpy(), masks, params, 0.5, pipe.random_seed)
    expected = BiasPandasDataset(
        x_train=pd.DataFrame(x.to_numpy()[order], columns=columns), y_train=pd.Series(y.to_numpy()[order], name="label"),
        protected_train=pd.Series(p.to_numpy()[order], name="sex"), x_valid=xv, y_valid=yv, protected_valid=pv,
        x_test=xt, y_test=yt, protected_test=pt, col=col, protected_name="sex", history=parent.history,
        name="ResampleCustomSegmentsStep",
    )
    for part in ("features", "target", "protected"):
        for split in ("training", "validation", "testing"):
            got, want = getattr(repaired, f"{part}_{split}"), getattr(expected, f"{part}_{split}")
            if part == "features":
                pd.testing.assert_frame_equal(got, want, check_column_type=False)
            else:
                pd.testing.assert_series_equal(got, want)
    # a copy or a pickle takes the parent's checksums, not the parent
    restored = pickle.loads(pickle.dumps(repaired))
    assert parent.__dict__["_checksum"] != {} and "_history_sources" not in restored.__dict__
    assert restored.history[:-1] == parent.history
    history = repaired.history
    assert history[:-1] == parent.history and history[-1][1:] == expected.history[-1][1:]
    assert repaired.checksum == expected.checksum and repaired.overall_checksum == expected.overall_checksum
