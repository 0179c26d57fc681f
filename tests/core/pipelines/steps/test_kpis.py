import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.metrics.accuracy import true_pos_rate
from zorq_quorvel.core.metrics.bias import equal_opportunity
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.pipelines import DataPipeline, DebiasPipeline
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.step import Step
from zorq_quorvel.core.pipelines.steps import DataPipelineKPIsStep, DebiasPipelineKPIsStep


def kpi_dataset(kit, **counts):
    return kit.build_dataset(kit.split_frames(30, 1), kit.kpi_validation(**counts), kit.split_frames(10, 2))


def data_pipeline(kit, params, model=None, **counts):
    model = model or kit.ScoreModel()
    return DataPipeline(
        dataset=kpi_dataset(kit, **counts), bias_params=params, model=model, steps=[DataPipelineKPIsStep()], record_to_db=False
    )


@pytest.mark.parametrize(
    "counts, expected",
    [
        ({}, (10.0, 30.0, 20.0, 6.0, 6.0)),
        # the unprivileged group is missed less often: the gap figures are clamped
        ({"priv_missed": 60, "unpriv_missed": 10}, (30.0, 10.0, 0.0, 0.0, 0.0)),
    ],
)
def test_data_pipeline_indicators(kit, params, counts, expected):
    pipeline = data_pipeline(kit, params, **counts)
    pipeline.run()
    kpis = pipeline.store.kpis
    names = (
        "percentage_fn_privileged",
        "percentage_fn_unprivileged",
        "diff_priv_unpriv_due_mislabel",
        "nr_customers_mislabeled_due_bias",
        "additional_good_customers_potential_gain",
    )
    assert tuple(kpis[name] for name in names) == pytest.approx(expected)
    assert kpis["nr_pipelines_run"] == 1 and kpis["types_pipeline_run"] == ["data pipeline"]
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0


def test_group_without_positives_gives_nan_that_is_not_clamped(kit, params):
    pipeline = data_pipeline(kit, params, unpriv_pos=0, unpriv_missed=0)
    pipeline.run()
    kpis = pipeline.store.kpis
    assert kpis["percentage_fn_privileged"] == pytest.approx(10.0)
    for name in ("percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias"):
        assert math.isnan(kpis[name])


def test_unfitted_model_is_fitted_once_and_missing_dataset_is_logged(kit, params, caplog):
    model = kit.ScoreModel(fitted=False)
    pipeline = data_pipeline(kit, params, model=model)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert model.fits == 1 and "Fitting model on the baseline pipeline dataset" in caplog.text

    class NoDataset(Pipeline):
        pass

    bare = NoDataset(steps=[DataPipelineKPIsStep()], record_to_db=False)
    bare.store.kpis, bare.store.tags = {}, ["a", "a"]
    with caplog.at_level(logging.ERROR):
        bare.run()
    assert bare.store.kpis == {"nr_pipelines_run": 1, "types_pipeline_run": ["a"]}
    assert "There is no dataset available for the baseline pipeline" in caplog.text


class IdentifyStandIn(Pipeline):
    """Leaves what an identify phase leaves for the indicator step."""

    def __init__(self, issues=((1, 2), (3,)), labels=(0, 1, 2), repaired=None):
        self.found, self.labels, self.repaired = issues, labels, repaired
        super().__init__(steps=[self.Publish(self)], record_to_db=False)

    class Publish(Step):
        def __init__(self, owner):
            self.owner = owner

        def execute(self, log, pipeline, **kwargs):
            store = pipeline.store
            store.issues_summary = pd.DataFrame({"issue": ["a"] * len(self.owner.found), "segments": list(self.owner.found)})
            store.nr_issues_tested = 6
            store.all_segment_labels = list(self.owner.labels)
            if self.owner.repaired is not None:
                store.repaired_datasets.append(self.owner.repaired)


def test_debias_indicators_compare_with_the_baseline_and_keep_it(kit, params):
    data = data_pipeline(kit, params)
    data.run()
    baseline = dict(data.store.kpis)
    # the repaired dataset halves the unprivileged misses: 15 of 100
    repaired = kpi_dataset(kit, unpriv_missed=15)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyStandIn(repaired=repaired), record_to_db=False)
    debias.run()
    kpis = debias.get_kpis()
    assert kpis["nr_issues_found"] == 3 and kpis["nr_issues_tested"] == 18 and kpis["nr_pipelines_run"] == 0
    assert set(kpis["types_pipeline_run"]) == {"data pipeline", "debias pipeline"}
    assert kpis["diff_priv_unpriv_due_mislabel"] == pytest.approx(5.0)
    assert kpis["nr_customers_mislabeled_due_bias"] == pytest.approx(0.75)
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(75.0)
    assert kpis["decrease_in_nr_customers_mislabeled_due_bias"] == pytest.approx(87.5)
    assert kpis["percentage_capture_additional_good_customers"] == pytest.approx(87.5)
    # the data pipeline's map still holds the baseline, so a second run compares alike
    assert data.store.kpis == baseline
    debias.run()
    assert debias.get_kpis()["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(75.0)


def test_debias_indicators_on_the_unrepaired_data_with_zero_baseline(kit, params):
    data = data_pipeline(kit, params, priv_missed=60, unpriv_missed=10)
    data.run()
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyStandIn(issues=()), record_to_db=False)
    debias.run()
    kpis = debias.get_kpis()
    assert kpis["nr_issues_found"] == 0
    assert kpis["diff_priv_unpriv_due_mislabel"] == 0
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0


def test_debias_indicator_step_does_nothing_without_an_issue_summary(kit, params):
    data = data_pipeline(kit, params)
    data.run()
    debias = DebiasPipeline(data_pipeline=data, steps=[DebiasPipelineKPIsStep()], record_to_db=False)
    debias.run()
    assert debias.get_kpis() == {}


def test_fairness_figures_agree_with_fairlearn():
    fairlearn_metrics = pytest.importorskip("fairlearn.metrics")
    from sklearn.datasets import load_diabetes
    from sklearn.linear_model import LogisticRegression

    frame = load_diabetes(as_frame=True).frame
    target = (frame["target"] > frame["target"].median()).astype(int)
    sex = (frame["sex"] > 0).map({True: "b", False: "a"})
    features = frame.drop(columns=["target", "sex"])
    cut = 300
    parts = {}
    for split, rows in (("train", slice(0, cut)), ("valid", slice(cut, None)), ("test", slice(cut, cut))):
        parts[f"x_{split}"] = features.iloc[rows].reset_index(drop=True)
        parts[f"y_{split}"] = target.iloc[rows].reset_index(drop=True)
        parts[f"protected_{split}"] = sex.iloc[rows].reset_index(drop=True)
    names = list(features.columns)
    dataset = BiasPandasDataset(
        **parts, col={"features_col": names, "cat_col": [], "cont_col": names}, target_name="target", protected_name="sex"
    )
    params = BiasParams(protected="sex", privileged="b", unprivileged="a", positive_outcome_label=1, negative_outcome_label=0)
    model = Model(model_architecture=LogisticRegression(max_iter=1000))
    pipeline = DataPipeline(
        dataset=dataset, bias_params=params, model=model, metrics=[true_pos_rate, equal_opportunity], name="d", record_to_db=False
    )
    pipeline.run()

    y_true = dataset.target_validation.to_numpy()
    y_pred = model.predict(dataset.features_validation)
    groups = dataset.protected_validation.to_numpy()
    frame = fairlearn_metrics.MetricFrame(
        metrics={"tpr": fairlearn_metrics.true_positive_rate, "fnr": fairlearn_metrics.false_negative_rate},
        y_true=y_true,
        y_pred=y_pred,
        sensitive_features=groups,
    )
    per_group = pipeline.get_protected_metrics()["d"][0]["true_pos_rate"]
    assert per_group[1] == pytest.approx(frame.by_group.loc["b", "tpr"])
    assert per_group[3] == pytest.approx(frame.by_group.loc["a", "tpr"])
    kpis = pipeline.store.kpis
    assert kpis["percentage_fn_privileged"] == pytest.approx(100 * frame.by_group.loc["b", "fnr"])
    assert kpis["percentage_fn_unprivileged"] == pytest.approx(100 * frame.by_group.loc["a", "fnr"])
    difference = pipeline.get_diff_metrics()["d"][0]["equal_opportunity"]
    assert abs(difference) == pytest.approx(frame.difference()["tpr"])
