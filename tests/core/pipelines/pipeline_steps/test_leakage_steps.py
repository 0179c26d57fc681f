"""The custom-measure leakage steps: the measure chosen per pair of column
kinds, the native partitioned pass against the measures called as given,
thresholds and group volumes, the rows and summaries left in the store."""
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core import measures
from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.pipeline_steps import (DemographicCustomMetricLeakageStep,
                                                        TargetCustomMetricLeakageStep)
from zorq_quorvel.core.pipelines.pipeline_steps import __all__ as package_all
from zorq_quorvel.core.pipelines.pipeline_steps.leakage_steps import AbstractCustomMetricLeakageStep, LeakageIssueParams
from zorq_quorvel.core.store import Store

FEATURES = ["num", "bin", "multi", "num2"]


def frames(rows, seed, target="binary"):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"num": rng.normal(size=rows), "bin": rng.integers(0, 2, rows),
                      "multi": rng.integers(0, 3, rows), "num2": rng.normal(size=rows)})
    if target == "binary":
        y = (x["num"] + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    elif target == "classes":
        y = pd.Series(rng.integers(0, 3, rows))
    else:
        y = x["num"] * 2 + rng.normal(scale=0.1, size=rows)
    protected = pd.Series(np.where(x["bin"] == 1, 1, rng.integers(0, 2, rows)), name="sex")
    return x, y.rename("y"), protected


def dataset(rows=200, seed=0, target="binary", training=True):
    x, y, p = frames(rows, seed, target)
    col = {"features_col": FEATURES, "cat_col": ["bin", "multi"], "cont_col": ["num", "num2"]}
    split = dict(x_train=x, y_train=y, protected_train=p) if training else dict(x_valid=x, y_valid=y, protected_valid=p)
    return BiasPandasDataset(**split, col=col, target_name="y", protected_name="sex",
                             target_categorical=target != "continuous")


def run(step, data, masks, **store_entries):
    store = Store()
    store.dataset = data
    store.segment_masks = masks
    for key, value in store_entries.items():
        setattr(store, key, value)
    pipeline = Pipeline(steps=[step], store=store, record_to_db=False)
    pipeline.run()
    return pipeline


def groups(rows):
    """Several groups: large, small, a single row, an empty one."""
    index = np.arange(rows)
    return {"even": index % 2 == 0, "first_ten": index < 10, "one": index == 3, "none": np.zeros(rows, bool),
            "all": np.ones(rows, bool)}


def as_given(measure):
    """The same measure behind another object, so the step calls it as given."""
    def call(x, y):
        return measure(x, y)
    call.__name__ = measure.__name__
    return call


GIVEN = {name: as_given(getattr(measures, default)) for name, default in
         [("cont_cont_measure", "pearsons"), ("cat_cat_measure", "cramersv"), ("cat_cont_measure", "rankbiserial"),
          ("binary_cont_measure", "pointbiserial")]}


@pytest.mark.parametrize("step_class", [TargetCustomMetricLeakageStep, DemographicCustomMetricLeakageStep])
@pytest.mark.parametrize("target", ["binary", "classes", "continuous"])
def test_native_pass_gives_the_values_of_the_measures_called_as_given(step_class, target):
    data = dataset(target=target)
    native = run(step_class(issue_threshold=0.5, group_threshold=5), data, groups(200))
    called = run(step_class(issue_threshold=0.5, group_threshold=5, **GIVEN), data, groups(200))
    key = "target_leakage_data" if step_class is TargetCustomMetricLeakageStep else "demographic_leakage_data"
    fast, plain = getattr(native.store, key), getattr(called.store, key)
    assert [row[:2] + row[3:] for row in fast] == [row[:2] + row[3:] for row in plain]
    for mine, theirs in zip(fast, plain):
        if math.isnan(theirs.issue_measure_value):
            assert math.isnan(mine.issue_measure_value)
        else:
            assert mine.issue_measure_value == pytest.approx(theirs.issue_measure_value, abs=1e-12)
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in native.get_aggregate_issues()] == \
        [(a.name, a.total_issues_tested, a.issues_found) for a in called.get_aggregate_issues()]
    assert [(i.segment, i.feature) for i in native.get_issues_output()] == \
        [(i.segment, i.feature) for i in called.get_issues_output()]


class Recording:
    def __init__(self, name):
        self.__name__ = name
        self.calls = []

    def __call__(self, x, y):
        self.calls.append((np.asarray(x), np.asarray(y)))
        return measures.Measure(self.__name__, 0.0)


# (step, target kind, feature) -> (measure used, compared variable first)
CHOICES = [
    (TargetCustomMetricLeakageStep, "continuous", "num", "cont_cont_measure", True),
    (TargetCustomMetricLeakageStep, "continuous", "bin", "binary_cont_measure", False),
    (TargetCustomMetricLeakageStep, "continuous", "multi", "cat_cont_measure", False),
    (TargetCustomMetricLeakageStep, "binary", "num", "binary_cont_measure", True),
    (TargetCustomMetricLeakageStep, "binary", "bin", "cat_cat_measure", False),
    (TargetCustomMetricLeakageStep, "classes", "num", "cat_cont_measure", True),
    (TargetCustomMetricLeakageStep, "classes", "multi", "cat_cat_measure", False),
    # the protected attribute is categorical whatever the target's kind
    (DemographicCustomMetricLeakageStep, "continuous", "num", "binary_cont_measure", True),
    (DemographicCustomMetricLeakageStep, "continuous", "bin", "cat_cat_measure", False),
    (DemographicCustomMetricLeakageStep, "continuous", "multi", "cat_cat_measure", False),
]


@pytest.mark.parametrize("step_class, target, feature, used, compared_first", CHOICES)
def test_measure_and_argument_order_follow_the_kinds_of_the_columns(step_class, target, feature, used,
                                                                     compared_first):
    data = dataset(rows=50, target=target)
    recorders = {name: Recording(name) for name in GIVEN}
    mask = np.arange(50) < 30
    run(step_class(**recorders, group_threshold=1), data, {"g": mask})
    position = FEATURES.index(feature)
    column = data.features_training.to_numpy()[mask, position]
    compared = (data.target_training if step_class is TargetCustomMetricLeakageStep
                else data.protected_training).to_numpy()[mask]
    expected = (compared, column) if compared_first else (column, compared)
    calls = recorders[used].calls
    assert any(np.array_equal(first, expected[0]) and np.array_equal(second, expected[1])
               for first, second in calls)


def fixed_by_size(values):
    """A measure whose value depends on the group size only."""
    def fixed(x, y):
        return measures.Measure("fixed", values[len(x)])
    return fixed


def one_feature_dataset(rows):
    x = pd.DataFrame({"num": np.arange(rows, dtype=float)})
    y = pd.Series(np.arange(rows, dtype=float) % 7, name="y")
    p = pd.Series(np.arange(rows) % 2, name="sex")
    return BiasPandasDataset(x_train=x, y_train=y, protected_train=p, target_name="y", protected_name="sex",
                             target_categorical=False,
                             col={"features_col": ["num"], "cat_col": [], "cont_col": ["num"]})


def test_thresholds_and_group_volumes():
    rows = 20
    index = np.arange(rows)
    masks = {"exact": index < 5, "large": (index >= 5) & (index < 11), "small": index >= 17,
             "at_bound": (index >= 11) & (index < 15), "nan": index == 15}
    step = TargetCustomMetricLeakageStep(cont_cont_measure=fixed_by_size({5: 0.95, 6: -0.95, 3: 0.99, 4: 0.9,
                                                                           1: float("nan")}),
                                         issue_threshold=0.9, group_threshold=5)
    pipeline = run(step, one_feature_dataset(rows), masks)
    rows_by_label = {row.segment_label: row for row in pipeline.store.target_leakage_data}
    outcome = {label: (row.issue_name, row.group_volume, row.group_volume_issue) for label, row in rows_by_label.items()}
    assert outcome == {
        "exact": ("target_leakage_issue", 5, "low_volume_group"),
        "large": ("target_leakage_issue", 6, "no_issue"),
        "small": ("target_leakage_issue", 3, "low_volume_group"),
        "at_bound": ("no_issue", 4, "low_volume_group"),
        "nan": ("no_issue", 1, "low_volume_group"),
    }
    # reported: leaking groups of at least the group threshold
    assert [(i.segment, i.feature, i.threshold, i.measure_value) for i in pipeline.get_issues_output()] == \
        [("exact", "num", (0.0, 0.9), 0.95), ("large", "num", (0.0, 0.9), -0.95)]
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.name, aggregate.threshold, aggregate.total_issues_tested, aggregate.issues_found) == \
        ("target_leakage_issue", (0, 0.9), 5, 2)
    assert aggregate.segments == {"exact", "large"}
    # the leaking rows, small group included, in the issue table and summary
    assert [row.segment_label for row in pipeline.store.target_leakage_issues] == ["exact", "large", "small"]
    assert pipeline.store.issues_summary == pipeline.store.target_leakage_issues
    assert step.issue_measure_used is step.cont_cont_measure
    assert pipeline.store.thresholds == [
        ("TargetLeakageStep", "group_threshold", 5), ("TargetLeakageStep", "issue_threshold", 0.9),
        ("TargetLeakageStep", "issue_metric", [step.cat_cat_measure, step.cat_cont_measure, step.binary_cont_measure,
                                               step.cont_cont_measure])]
    assert "Identify Data Leakage - Target leakage" in pipeline.store.tags


def test_summary_follows_earlier_rows_and_leaves_a_parent_list_alone():
    earlier = [LeakageIssueParams("old", "f", 1.0, "target_leakage_issue", 9, "no_issue")]
    parent = Store()
    parent.issues_summary = earlier
    store = Store(parent_store=parent)
    store.dataset = one_feature_dataset(10)
    store.segment_masks = {"g": np.ones(10, bool)}
    step = TargetCustomMetricLeakageStep(cont_cont_measure=fixed_by_size({10: 0.99}), group_threshold=1)
    Pipeline(steps=[step], store=store, record_to_db=False).run()
    assert [row.segment_label for row in store.issues_summary] == ["old", "g"]
    assert parent.issues_summary == earlier and len(earlier) == 1


def test_demographic_step_refuses_a_dataset_without_protected_attribute_after_recording_its_settings():
    frame = pd.DataFrame({"a": np.arange(10.0), "y": np.arange(10) % 2})
    simple = SimpleDatasetBuilder.dataset(features=frame, label="y")
    store = Store()
    store.dataset = simple
    store.segment_masks = {}
    pipeline = Pipeline(steps=[DemographicCustomMetricLeakageStep()], store=store, record_to_db=False)
    with pytest.raises(ValueError, match='^Unable to run "DemographicLeakageStep" analysis on pipeline dataset.$'):
        pipeline.run()
    assert [entry[:2] for entry in store.thresholds] == [("DemographicLeakageStep", "group_threshold"),
                                                         ("DemographicLeakageStep", "issue_threshold"),
                                                         ("DemographicLeakageStep", "issue_metric")]
    assert store.tags == ["Identify Data Leakage - Demographic leakage"]
    assert not hasattr(store, "issues_summary")


def test_no_groups_and_the_validation_split():
    data = dataset(rows=40, training=False)
    pipeline = run(DemographicCustomMetricLeakageStep(), data, {})
    assert (pipeline.store.demographic_leakage_data, pipeline.store.issues_summary) == ([], [])
    assert pipeline.get_aggregate_issues() == [] and pipeline.get_issues_output() == []
    every_row = run(DemographicCustomMetricLeakageStep(group_threshold=1), data, {"all": np.ones(40, bool)})
    assert [row.group_volume for row in every_row.store.demographic_leakage_data] == [40] * 4


def test_a_mask_of_another_length_is_refused():
    with pytest.raises(IndexError, match="The mask of group 'g' has 5 entries but the data has 200 rows."):
        run(TargetCustomMetricLeakageStep(), dataset(), {"g": np.ones(5, bool)})


def test_users_subclass_the_abstract_step():
    with pytest.raises(TypeError, match="abstract"):
        AbstractCustomMetricLeakageStep()

    class LengthLeakage(AbstractCustomMetricLeakageStep):
        def get_step_name(self):
            return super().get_step_name()

        def get_step_tag(self):
            return super().get_step_tag()

        def verify_dataset(self, pipeline):
            return super().verify_dataset(pipeline)

        def get_issue_name(self):
            return super().get_issue_name()

        def get_data(self, adataset):
            features = adataset.features_training.to_numpy()
            return features, features[:, 0] * 3.0

        def is_target_binary(self, dataset):
            return super().is_target_binary(dataset)

    data = dataset(target="continuous")
    step = LengthLeakage(issue_threshold=0.99, group_threshold=1)
    pipeline = run(step, data, {"all": np.ones(200, bool)})
    assert [(row.feature_name, row.issue_name) for row in pipeline.store.leakage_issues] == [("num", "leakage_issue")]
    assert pipeline.store.tags == ["Identify Data Leakage - Unknown leakage"]
    assert pipeline.store.thresholds[0][0] == "CustomMetricStep"
    assert package_all == ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]


@pytest.mark.parametrize("mask", [np.ones((100, 2), bool), np.bool_(True)])
def test_a_mask_that_is_no_row_selection_is_refused(mask):
    with pytest.raises(IndexError, match="The mask of group 'g' is not a one-dimensional array of rows."):
        run(TargetCustomMetricLeakageStep(), dataset(), {"g": mask})


def test_native_tables_of_text_categories_with_missing_values():
    x, y, p = frames(300, 4, "classes")
    x["multi"] = np.array(["red", "green", None, "blue"], dtype=object)[np.arange(300) % 4]
    x.loc[::7, "bin"] = np.nan
    col = {"features_col": FEATURES, "cat_col": ["bin", "multi"], "cont_col": ["num", "num2"]}
    data = BiasPandasDataset(x_train=x, y_train=y.astype(str), protected_train=p, col=col, target_name="y",
                             protected_name="sex", target_categorical=True)
    masks = groups(300)
    native = run(TargetCustomMetricLeakageStep(group_threshold=5), data, masks).store.target_leakage_data
    plain = run(TargetCustomMetricLeakageStep(group_threshold=5, **GIVEN), data, masks).store.target_leakage_data
    tables = [(mine, theirs) for mine, theirs in zip(native, plain) if mine.feature_name in ("bin", "multi")]
    assert len(tables) == 10
    for mine, theirs in tables:
        assert mine.issue_measure_value == pytest.approx(theirs.issue_measure_value, abs=1e-12, nan_ok=True)


@pytest.mark.parametrize("step_class", [TargetCustomMetricLeakageStep, DemographicCustomMetricLeakageStep])
@pytest.mark.parametrize("kept", [slice(0, 2), slice(0, 0)])
def test_feature_data_without_a_column_per_name_is_a_clear_error(step_class, kept):
    """get_data() is a hook: data of fewer columns than feature names never
    reaches the native correlations (which would read past the buffer)."""

    class FewerColumns(step_class):
        def get_data(self, adataset):
            features, second = super().get_data(adataset)
            return features[:, kept], second

    with pytest.raises(ValueError, match="not one column for each of its 4 feature names"):
        run(FewerColumns(group_threshold=1), dataset(), groups(200))
