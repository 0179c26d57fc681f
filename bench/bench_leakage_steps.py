"""The target leakage step with the built-in measures (one partition of the
rows, correlations computed natively over the columns' buffers) against a
plain pandas computation of the same values: per group, the group's rows
selected once and `DataFrame.corrwith` of the features against the target.
1,000,000 rows x 20 continuous features x 50 groups, continuous target
(Pearson) and two-valued target (point-biserial). The benchmark checks that
both give the same values. The step with the same measures called as given
(one call per group and feature) is reported beside them. Categorical
features against a categorical target (Cramér's V) are measured against the
measure called as given (a pandas crosstab per group and feature)."""
import sys

import numpy as np
import pandas as pd

from zorq_quorvel.core import measures
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.pipeline_steps import TargetCustomMetricLeakageStep
from zorq_quorvel.core.store import Store

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 1_000_000
FEATURES, GROUPS = 20, 50


def case(binary_target):
    rng = np.random.default_rng(0)
    features = pd.DataFrame(rng.normal(size=(ROWS, FEATURES)), columns=[f"f{i}" for i in range(FEATURES)])
    target = features["f0"] * 0.5 + rng.normal(size=ROWS)
    if binary_target:
        target = (target > 0).astype(int)
    target = target.rename("y")
    protected = pd.Series(rng.integers(0, 2, ROWS), name="sex")
    columns = list(features.columns)
    dataset = BiasPandasDataset(x_train=features, y_train=target, protected_train=protected, target_name="y",
                                protected_name="sex", target_categorical=binary_target,
                                col={"features_col": columns, "cat_col": [], "cont_col": columns})
    labels = rng.integers(0, GROUPS, ROWS)
    masks = {group: labels == group for group in range(GROUPS)}
    return dataset, features, target, masks


def categorical_case(continuous_target=False):
    rng = np.random.default_rng(1)
    features = pd.DataFrame(rng.integers(0, 5, size=(ROWS, FEATURES)), columns=[f"c{i}" for i in range(FEATURES)])
    target = ((features["c0"] + rng.integers(0, 3, ROWS)) % 4).rename("y")
    if continuous_target:
        target = (target + rng.normal(size=ROWS)).rename("y")
    protected = pd.Series(rng.integers(0, 2, ROWS), name="sex")
    columns = list(features.columns)
    dataset = BiasPandasDataset(x_train=features, y_train=target, protected_train=protected, target_name="y",
                                protected_name="sex", target_categorical=not continuous_target,
                                col={"features_col": columns, "cat_col": columns, "cont_col": []})
    labels = rng.integers(0, GROUPS, ROWS)
    return dataset, {group: labels == group for group in range(GROUPS)}


def step_values(dataset, masks, **measure_arguments):
    store = Store()
    store.dataset = dataset
    store.segment_masks = masks
    Pipeline(steps=[TargetCustomMetricLeakageStep(**measure_arguments)], store=store, record_to_db=False).run()
    return np.array([row.issue_measure_value for row in store.target_leakage_data])


def plain_values(features, target, masks):
    values = []
    for mask in masks.values():
        rows = features[mask]
        values.extend(rows.corrwith(target[mask]).to_numpy())
    return np.array(values)


def as_given(measure):
    def call(x, y):
        return measure(x, y)
    return call


def run(best_of, report):
    for binary_target, label in ((False, "pearsons"), (True, "pointbiserial")):
        dataset, features, target, masks = case(binary_target)
        ours = step_values(dataset, masks)
        plain = plain_values(features, target, masks)
        assert np.allclose(ours, plain, atol=1e-10), "the step and the plain computation differ"
        ours_time = best_of(lambda: step_values(dataset, masks), repeat=3)
        plain_time = best_of(lambda: plain_values(features, target, masks), repeat=3)
        report(f"target leakage, {label}, {ROWS:,} x {FEATURES} x {GROUPS} groups", ours_time, plain_time)
        given = {"cont_cont_measure": as_given(measures.pearsons),
                 "binary_cont_measure": as_given(measures.pointbiserial)}
        given_time = best_of(lambda: step_values(dataset, masks, **given), repeat=1)
        report(f"  measures called as given, {label}", ours_time, given_time, "(ratio = called / native)")
    dataset, masks = categorical_case()
    given = {"cat_cat_measure": as_given(measures.cramersv)}
    ours, called = step_values(dataset, masks), step_values(dataset, masks, **given)
    assert np.allclose(ours, called, atol=1e-10), "the native tables and the measure differ"
    ours_time = best_of(lambda: step_values(dataset, masks), repeat=3)
    called_time = best_of(lambda: step_values(dataset, masks, **given), repeat=1)
    report(f"target leakage, cramersv, {ROWS:,} x {FEATURES} x {GROUPS} groups", ours_time, called_time,
           "(reference: the measure called as given)")
    dataset, masks = categorical_case(continuous_target=True)
    given = {"cat_cont_measure": as_given(measures.rankbiserial)}
    ours, called = step_values(dataset, masks), step_values(dataset, masks, **given)
    assert np.allclose(ours, called, atol=1e-10), "the native ranks and the measure differ"
    ours_time = best_of(lambda: step_values(dataset, masks), repeat=3)
    called_time = best_of(lambda: step_values(dataset, masks, **given), repeat=1)
    report(f"target leakage, rankbiserial, {ROWS:,} x {FEATURES} x {GROUPS} groups", ours_time, called_time,
           "(reference: the measure called as given)")


if __name__ == "__main__":
    import pathlib
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from run import best_of, report
    run(best_of, report)
