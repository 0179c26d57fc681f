import json
import math

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.issues.issues import IssueAggregate
from zorq_quorvel.core.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from zorq_quorvel.core.metrics.bias import equal_opportunity
from zorq_quorvel.core.pipelines.steps import ProtectedStatsStep

from .conftest import BiasTestPipeline

PARAMS = BiasParams(protected="sex", privileged=1, unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)


def fixed_measure(name, value, calls=None):
    def measure(x, y):
        if calls is not None:
            calls.append((name, len(x)))
        return Measure(name, value(x, y) if callable(value) else value)

    measure.__name__ = name
    return measure


def build(cells_per_segment, features=None):
    """Rows of several segments from their four cell counts (priv_pos, priv_neg, unpriv_pos, unpriv_neg)."""
    sex, label, segment = [], [], []
    for index, cells in enumerate(cells_per_segment):
        for (s, l), count in zip(((1, 1), (1, 0), (0, 1), (0, 0)), cells):
            sex += [s] * count
            label += [l] * count
            segment += [index] * count
    n = len(sex)
    rng = np.random.default_rng(3)
    x = pd.DataFrame({"age": rng.normal(40, 10, n), "city": rng.integers(0, 3, n)})
    col = {"features_col": ["age", "city"], "cat_col": ["city"], "cont_col": ["age"]}
    dataset = BiasPandasDataset(
        x_train=x, y_train=pd.Series(label, name="label"), protected_train=pd.Series(sex, name="sex"),
        x_valid=x.iloc[:0], y_valid=pd.Series([], dtype=int, name="label"), protected_valid=pd.Series([], dtype=int, name="sex"),
        x_test=x.iloc[:0], y_test=pd.Series([], dtype=int, name="label"), protected_test=pd.Series([], dtype=int, name="sex"),
        col=col, target_name="label", protected_name="sex", name="stats",
    )
    segment = np.array(segment)
    masks = {f"s{index}": segment == index for index in range(len(cells_per_segment))}
    return dataset, masks


def run(cells_per_segment, step=None, bias_metrics=None, **store):
    dataset, masks = build(cells_per_segment)
    pipe = BiasTestPipeline(name="source")
    pipe.store.dataset = dataset
    pipe.store.bias_params = PARAMS
    pipe.store.segment_masks = masks
    pipe.store.segment_business_rules = {label: f"rule of {label}" for label in masks}
    pipe.store.segment_bias_metrics = bias_metrics if bias_metrics is not None else {label: 0.0 for label in masks}
    for key, value in store.items():
        setattr(pipe.store, key, value)
    (step or ProtectedStatsStep(group_threshold=10)).execute(pipe.log, pipe)
    return pipe


def aggregates(pipe):
    return {a.name: a for a in pipe.aggregate_issues[:7]}


def issues_of(pipe, name):
    return [(i.segment, i.feature) for i in pipe.issues if i.name == name]


def test_defaults_thresholds_and_fixed_aggregates():
    step = ProtectedStatsStep()
    assert (step.low_priv_sample_threshold, step.proxy_threshold, step.group_threshold) == (0.8, 0.5, 1000)
    assert step.continuous_continuous_measure is pearsons and step.categorical_categorical_measure is cramersv
    assert step.binary_continuous_measure is pointbiserial and step.categorical_continuous_measure is rankbiserial
    assert pipelines.ProtectedStatsStep is ProtectedStatsStep
    pipe = run([(10, 10, 10, 10)])
    assert [r[1] for r in pipe.store.thresholds] == [
        "group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
        "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold",
    ]
    fixed = pipe.aggregate_issues[:7]
    assert [a.name for a in fixed] == [
        "missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample",
        "low_volume_group", "limited_features_issue",
    ]
    assert fixed[0].threshold == (0.0, 0.0) and fixed[5].threshold == (10, math.inf)
    assert pipe.store.nr_issues_tested == 6
    assert [s.name for s in pipe.segments] == ["s0"] and pipe.segments[0].business_rule == "rule of s0"


def test_missing_sample_cell_touches_only_its_aggregate():
    pipe = run([(10, 10, 0, 10)])
    row = pipe.store.sampling_dataframe_clean.iloc[0]
    assert (row["sample_issue1"], row["sample_issue2"], row["sample_issue3"]) == ("missing_sample",) * 3
    assert issues_of(pipe, "missing_sample") == [("s0", None)]
    agg = aggregates(pipe)
    assert (agg["missing_sample"].issues_found, agg["missing_sample"].total_issues_tested) == (1, 1)
    for name in ("low_unpriv_sample", "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample"):
        assert agg[name].total_issues_tested == 0
    summary = pipe.store.issues_summary
    assert summary[summary.issue == "missing_sample"]["segments"].tolist() == [["s0"]]


@pytest.mark.parametrize(
    "cells, low, skew, counted",
    [
        # privileged share 45/50 = 0.9: low unprivileged sample, a test on low_priv too
        ((20, 25, 2, 3), "low_unpriv_sample", "no_issue", {"low_unpriv_sample": (1, 1), "low_priv_sample": (0, 1)}),
        ((2, 3, 20, 25), "low_priv_sample", "no_issue", {"low_priv_sample": (1, 1), "low_unpriv_sample": (0, 1)}),
        # unprivileged rate 0.8 against 0.2: skewed_priv_sample, skewed_unpriv untouched
        ((4, 16, 16, 4), "no_issue", "skewed_priv_sample", {"skewed_priv_sample": (1, 1), "skewed_unpriv_sample": (0, 0)}),
        ((16, 4, 4, 16), "no_issue", "skewed_unpriv_sample", {"skewed_unpriv_sample": (1, 1), "skewed_priv_sample": (0, 0)}),
        ((10, 10, 10, 10), "no_issue", "no_issue", {"skewed_unpriv_sample": (0, 1), "skewed_priv_sample": (0, 1)}),
    ],
)
def test_sample_size_and_skew(cells, low, skew, counted):
    pipe = run([cells])
    row = pipe.store.sampling_dataframe_clean.iloc[0]
    assert (row["sample_issue2"], row["sample_issue3"]) == (low, skew)
    agg = aggregates(pipe)
    for name, (found, tested) in counted.items():
        assert (agg[name].issues_found, agg[name].total_issues_tested) == (found, tested)
    final = pipe.store.issues_dataframe_final
    for finding in (low, skew):
        if finding != "no_issue":
            # both skew kinds reach the issue table and the summary
            assert finding in set(final["issue"])
            assert finding in set(pipe.store.issues_summary["issue"])


def test_volume_threshold_and_clean_tables():
    pipe = run([(3, 3, 2, 2), (3, 3, 2, 1)])  # 10 rows and 9 rows
    assert issues_of(pipe, "low_volume_group") == [("s1", None)]
    for entry in ("sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean"):
        assert set(getattr(pipe.store, entry)["segment"]) == {"s0"}
    final = pipe.store.issues_dataframe_final
    assert ("s0", "no_volume_issue") in set(zip(final.segment, final.issue))
    assert ("s1", "low_volume_group") in set(zip(final.segment, final.issue))
    summary = pipe.store.issues_summary
    assert summary[summary.issue == "low_volume_group"]["segments"].tolist() == [["s1"]]
    assert "no_volume_issue" not in set(summary.issue)
    assert not any("s1" in segments for issue, segments in zip(summary.issue, summary.segments) if issue != "low_volume_group")
    assert json.loads(pipe.store.issues__summary_json)[0].keys() == {"issue", "features", "segments"}
    assert set(json.loads(pipe.store.sampling_json)) == {"columns", "index", "data"}


def test_proxy_and_correlation_by_measure_and_boundaries():
    calls = []
    at_threshold = fixed_measure("edge", 0.5, calls)
    strong = fixed_measure("strong", -0.7, calls)
    # correlation: unprivileged minus privileged, by group size: the groups have 20 and 12 rows
    by_size = fixed_measure("by_size", lambda x, y: 0.2 if len(x) == 12 else 0.0, calls)
    measure_dict = {"proxy": {"age": at_threshold, "city": strong}, "correlation": {"age": by_size, "city": by_size}}
    pipe = run([(10, 10, 6, 6)], measure_dict=measure_dict)
    proxy = pipe.store.proxy_dataframe_clean.set_index("feature_name")
    assert proxy.loc["age", "proxy_issue"] == "no_issue" and proxy.loc["city", "proxy_issue"] == "proxy_issue"
    assert proxy.loc["city", "correlation"] == -0.7
    corr = pipe.store.corr_dataframe_clean
    assert list(corr["correlation_issue"]) == ["correlation_issue"] * 2
    assert issues_of(pipe, "proxy_issue") == [("s0", "city")]
    per_measure = pipe.aggregate_issues[7:]
    assert [(a.name, a.measure) for a in per_measure] == [
        ("proxy_issue", at_threshold), ("proxy_issue", strong), ("correlation_issue", by_size)
    ]
    assert per_measure[2].issues_found == 2 and per_measure[0].threshold == (0.0, 1.0)
    final = pipe.store.issues_dataframe_final
    proxy_row = final[final.issue == "proxy_issue"].iloc[0]
    assert proxy_row["features"] == ["city"]
    corr_row = final[final.issue == "correlation_issue"].iloc[0]
    assert corr_row["features"] == ["age", "city"] or corr_row["features"] == ["city", "age"]
    summary = pipe.store.issues_summary
    assert sorted(summary[summary.issue == "correlation_issue"]["features"]) == ["age", "city"]


def test_correlation_difference_that_is_not_a_number_is_no_issue():
    nan_measure = fixed_measure("nan_measure", math.nan)
    pipe = run([(10, 10, 10, 10)], measure_dict={"proxy": {}, "correlation": {"age": nan_measure, "city": nan_measure}})
    corr = pipe.store.corr_dataframe_clean
    assert list(corr["correlation_issue"]) == ["no_issue", "no_issue"]
    aggregate = pipe.aggregate_issues[-1]
    assert (aggregate.name, aggregate.issues_found, aggregate.total_issues_tested) == ("correlation_issue", 0, 2)


def test_default_measure_selection():
    pipe = run([(10, 10, 10, 10)])
    names = [(a.name, a.measure.__name__) for a in pipe.aggregate_issues[7:]]
    # age is continuous and the protected column has two values; city is categorical
    assert names[:2] == [("proxy_issue", "pointbiserial"), ("proxy_issue", "cramersv")]
    # the target is categorical: city by cramersv, age by pointbiserial (two target values)
    assert sorted(n for _, n in names[2:]) == ["cramersv", "pointbiserial"]


def test_limited_features_and_empty_metrics():
    pipe = run([(10, 10, 10, 10), (10, 10, 10, 10), (10, 10, 10, 10)], bias_metrics={"s0": 0.2, "s1": 0.21, "s2": math.nan})
    assert [i.segment for i in pipe.issues if i.name == "limited_features_issue"] == ["s1"]
    issue = next(i for i in pipe.issues if i.name == "limited_features_issue")
    assert issue.metric is equal_opportunity and issue.metric_value == 0.21
    agg = aggregates(pipe)["limited_features_issue"]
    assert (agg.issues_found, agg.total_issues_tested, agg.metric) == (1, 3, equal_opportunity)
    final = pipe.store.issues_dataframe_final
    assert ("s1", "limited_features_issue") in set(zip(final.segment, final.issue))

    empty = run([(10, 10, 10, 10)], bias_metrics={})
    assert "limited_features_issue" not in set(empty.store.issues_dataframe_final["issue"])


def test_errors_propagate_after_the_threshold_records():
    pipe = BiasTestPipeline()
    with pytest.raises(AttributeError):
        ProtectedStatsStep().execute(pipe.log, pipe)
    assert len(pipe.store.thresholds) == 8
    with pytest.raises(KeyError):
        run([(10, 10, 10, 10)], measure_dict={"proxy": {}})
