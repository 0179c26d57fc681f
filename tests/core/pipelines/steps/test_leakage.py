import math
import re

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.pipelines.steps import DemographicLeakageStep, TargetLeakageStep


def leaky_dataset(n=40):
    """`copy` follows the target exactly, `mirror` its opposite, `noise` is
    unrelated, `flat` is constant; the protected value follows the target."""
    rng = np.random.default_rng(5)
    target = np.tile([0, 1], n // 2)
    x = pd.DataFrame(
        {
            "copy": target * 2.0 + 1.0,
            "mirror": -3.0 * target,
            "noise": rng.random(n),
            "flat": np.ones(n),
        }
    )
    protected = pd.Series(np.where(target == 1, 1, 0))
    empty = x.iloc[:0]
    return BiasPandasDataset(
        x_train=x,
        y_train=pd.Series(target),
        protected_train=protected,
        x_valid=empty,
        y_valid=pd.Series([], dtype=int),
        protected_valid=pd.Series([], dtype=int),
        x_test=empty,
        y_test=pd.Series([], dtype=int),
        protected_test=pd.Series([], dtype=int),
        col={"features_col": list(x.columns), "cat_col": [], "cont_col": list(x.columns)},
        target_name="label",
        protected_name="group",
    )


@pytest.fixture
def leak_pipeline(pipeline):
    dataset = leaky_dataset()
    pipeline.store.dataset = dataset
    pipeline.store.bias_params = BiasParams(
        protected="group", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0
    )
    everything = np.ones(40, dtype=bool)
    half = np.arange(40) < 20
    pipeline.store.segment_masks = {"all": everything, "half": half}
    return pipeline


def test_rows_issues_and_aggregate(leak_pipeline):
    step = TargetLeakageStep(group_threshold=20)
    step.execute(leak_pipeline.log, leak_pipeline)
    store = leak_pipeline.store
    rows = {(row[0], row[1]): row for row in store.target_leakage_data}
    assert len(store.target_leakage_data) == 8
    assert rows[("all", "copy")][2:] == (pytest.approx(1.0), "target_leakage_issue", 40, "no_issue")
    assert rows[("all", "mirror")][2] == pytest.approx(-1.0) and rows[("all", "mirror")][3] == "target_leakage_issue"
    assert math.isnan(rows[("all", "flat")][2]) and rows[("all", "flat")][3] == "no_issue"
    # exactly group_threshold rows: low volume, yet reported
    assert rows[("half", "copy")][4:] == (20, "low_volume_group")
    issues = leak_pipeline.get_issues_output()
    assert [(issue.segment, issue.feature) for issue in issues] == [("all", "copy"), ("all", "mirror"), ("half", "copy"), ("half", "mirror")]
    assert issues[1].measure_value == pytest.approx(-1.0) and issues[0].threshold == (0.0, 0.9)
    assert issues[0].measure is np.corrcoef
    [aggregate] = leak_pipeline.get_aggregate_issues()
    assert aggregate.total_issues_tested == 8 and aggregate.issues_found == 4
    assert aggregate.features == {"copy", "mirror"} and aggregate.segments == {"all", "half"}
    assert store.target_leakage_issues == [row for row in store.target_leakage_data if row[3] == "target_leakage_issue"]
    assert store.thresholds == [
        ("TargetLeakageStep", "group_threshold", 20),
        ("TargetLeakageStep", "issue_threshold", 0.9),
        ("TargetLeakageStep", "issue_metric", np.corrcoef),
    ]
    assert store.tags == ["Identify Data Leakage - Target leakage"]


def test_values_equal_numpy_correlations(leak_pipeline):
    TargetLeakageStep().execute(leak_pipeline.log, leak_pipeline)
    dataset = leak_pipeline.store.dataset
    for label, feature, value, *_ in leak_pipeline.store.target_leakage_data:
        mask = leak_pipeline.store.segment_masks[label]
        column = dataset.features_training[feature].to_numpy()[mask]
        with np.errstate(invalid="ignore", divide="ignore"):
            expected = np.corrcoef(column, dataset.target_training.to_numpy()[mask])[0][1]
        assert value == pytest.approx(expected, nan_ok=True, abs=1e-12)


def test_small_segments_are_recorded_but_not_reported(leak_pipeline):
    TargetLeakageStep().execute(leak_pipeline.log, leak_pipeline)
    assert leak_pipeline.get_issues_output() == []
    assert {row[5] for row in leak_pipeline.store.target_leakage_data} == {"low_volume_group"}
    assert leak_pipeline.get_aggregate_issues()[0].total_issues_tested == 8


def test_threshold_equal_to_the_value_is_no_issue(leak_pipeline):
    TargetLeakageStep(issue_threshold=1.0, group_threshold=1).execute(leak_pipeline.log, leak_pipeline)
    assert leak_pipeline.store.target_leakage_issues == []


def test_a_metric_of_the_caller_is_called_per_pair(leak_pipeline):
    calls = []

    def first_values(a, b):
        calls.append(len(a))
        return [[0.0, float(a[0])], [0.0, 0.0]]

    TargetLeakageStep(issue_metric=first_values, issue_threshold=0.9, group_threshold=1).execute(leak_pipeline.log, leak_pipeline)
    assert calls == [40] * 4 + [20] * 4
    # the first row's `copy` and `flat` values are 1.0, its `noise` value below 0.9
    assert [row[:3] for row in leak_pipeline.store.target_leakage_issues] == [
        ("all", "copy", 1.0),
        ("all", "flat", 1.0),
        ("half", "copy", 1.0),
        ("half", "flat", 1.0),
    ]


def test_demographic_step_joins_both_issue_lists(leak_pipeline):
    TargetLeakageStep(group_threshold=20).execute(leak_pipeline.log, leak_pipeline)
    DemographicLeakageStep(group_threshold=20).execute(leak_pipeline.log, leak_pipeline)
    store = leak_pipeline.store
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert {row[3] for row in store.demographic_leakage_issues} == {"demographic_leakage_issue"}
    assert [aggregate.name for aggregate in leak_pipeline.get_aggregate_issues()] == [
        "target_leakage_issue",
        "demographic_leakage_issue",
    ]


def test_demographic_step_without_target_issues_fails_after_storing_its_rows(leak_pipeline):
    with pytest.raises(AttributeError, match="target_leakage_issues"):
        DemographicLeakageStep(group_threshold=20).execute(leak_pipeline.log, leak_pipeline)
    assert leak_pipeline.store.demographic_leakage_data and leak_pipeline.get_aggregate_issues() == []


class _FewerColumns(BiasPandasDataset):
    """A dataset whose feature data lacks the last of its feature names."""

    @property
    def features_training(self):
        return super().features_training.iloc[:, :-1]


@pytest.mark.parametrize("step_class", [TargetLeakageStep, DemographicLeakageStep])
@pytest.mark.parametrize("metric", [np.corrcoef, None])
def test_feature_data_without_a_column_per_name_is_a_clear_error(leak_pipeline, step_class, metric):
    dataset = leak_pipeline.store.dataset
    dataset.__class__ = _FewerColumns
    assert dataset.features_training.shape[1] == len(dataset.feature_names) - 1
    step = step_class() if metric is not None else step_class(issue_metric=lambda x, y: [[None, 0.5]])
    with pytest.raises(ValueError, match="not one column for each of its 4 feature names"):
        step.execute(leak_pipeline.log, leak_pipeline)


def with_text(dataset, feature=False, protected=False):
    """The leaky dataset with `noise` (and/or the protected value) as text."""
    x = dataset.features_training.copy()
    if feature:
        x["noise"] = np.where(x["noise"] > 0.5, "high", "low")
    group = dataset.protected_training
    if protected:
        group = pd.Series(np.where(group == 1, "Male", "Female"), name="group")
    empty = x.iloc[:0]
    return BiasPandasDataset(
        x_train=x, y_train=dataset.target_training, protected_train=group,
        x_valid=empty, y_valid=pd.Series([], dtype=int), protected_valid=pd.Series([], dtype=object),
        x_test=empty, y_test=pd.Series([], dtype=int), protected_test=pd.Series([], dtype=object),
        col={"features_col": list(x.columns), "cat_col": [], "cont_col": list(x.columns)},
        target_name="label", protected_name="group",
    )


@pytest.mark.parametrize(
    "step_class, feature, protected, expected",
    [
        (TargetLeakageStep, True, False, ["the features? 'noise' holds text"]),
        (TargetLeakageStep, False, True, None),  # the target step does not read the protected value
        (DemographicLeakageStep, False, True, ["protected attribute 'group'", "but 'group' holds text",
                                               "bias parameters then name the protected attribute's codes"]),
        (DemographicLeakageStep, True, True, ["'noise' holds text and 'group' holds text"]),
    ],
)
def test_default_correlation_names_the_columns_that_hold_text(leak_pipeline, step_class, feature, protected,
                                                              expected):
    leak_pipeline.store.dataset = with_text(leak_pipeline.store.dataset, feature=feature, protected=protected)
    leak_pipeline.store.target_leakage_issues = []
    step = step_class(group_threshold=20)
    if expected is None:
        step.execute(leak_pipeline.log, leak_pipeline)
        assert len(leak_pipeline.store.target_leakage_data) == 8
        return
    with pytest.raises(ValueError, match="correlates every feature with") as raised:
        step.execute(leak_pipeline.log, leak_pipeline)
    for part in expected:
        assert re.search(part, str(raised.value)), (part, str(raised.value))
    # a metric of the caller may take text: it is called as it is
    seen = []
    step_class(issue_metric=lambda x, y: seen.append(x.dtype) or [[1, 0.0]], group_threshold=20).execute(
        leak_pipeline.log, leak_pipeline)
    assert len(seen) == 8
