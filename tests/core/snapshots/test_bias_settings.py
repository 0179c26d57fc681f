"""What the bias scans refuse rather than answer wrongly: bias parameters that
name a column or a group the bias dataset does not hold, on a table of two
features, a protected column `group` (north/south) and a 0/1 target."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import snapshot_scans

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(0)
    rows = 600
    data = pd.DataFrame({"mean radius": rng.normal(size=rows), "b": rng.normal(size=rows)})
    data["group"] = np.where(np.arange(rows) % 2, "north", "south")
    data["y"] = ((data["mean radius"] + 0.8 * (data["group"] == "north") + rng.normal(size=rows)) > 0.4).astype(int)
    return data


@pytest.fixture
def dataset(table):
    return BiasDatasetBuilder.from_dataframe(table, target_feature="y", protected_feature="group").build()


@pytest.fixture
def project(session):
    return Project("bias settings")


def params(**changed):
    fields = dict(protected="group", privileged="north", unprivileged="south", positive_outcome_label=1,
                  negative_outcome_label=0)
    fields.update(changed)
    return BiasParams(**fields)


def snapshot_of(project, dataset, bias_params, name="bias"):
    return project.snapshots.create(name=name, dataset=dataset, model=Model(model_architecture=LogisticRegression()),
                                    bias_params=bias_params)


MISNAMED = [
    ({"privileged": "North"}, "bias_params.privileged 'North' is not a value of the protected column 'group' "
                              "(its values: 'south', 'north')"),
    ({"unprivileged": "west"}, "bias_params.unprivileged 'west' is not a value of the protected column 'group'"),
    ({"unprivileged": ["south", "west"]}, "bias_params.unprivileged 'west' is not a value"),
    ({"protected": "sex"}, "bias_params.protected is 'sex', no column of the dataset; the dataset's protected "
                           "column is 'group'"),
    ({"protected": "mean radius"}, "bias_params.protected is 'mean radius', a feature of the dataset, not its "
                                   "protected column 'group'"),
]


@pytest.mark.parametrize("changed, message", MISNAMED, ids=[next(iter(c)) + "-" + str(next(iter(c.values())))
                                                            for c, _ in MISNAMED])
def test_bias_params_naming_what_the_dataset_lacks_are_refused_at_the_snapshot(project, dataset, changed, message):
    with pytest.raises(ValueError) as refused:
        snapshot_of(project, dataset, params(**changed), name="misnamed")
    assert str(refused.value).startswith("Snapshot: " + message)
    assert project.snapshots.get_by_name("misnamed") is None


@pytest.mark.parametrize("changed, message", MISNAMED[:2] + MISNAMED[3:4],
                         ids=["privileged", "unprivileged", "protected"])
def test_the_bias_scans_refuse_parameters_changed_after_the_snapshot(project, dataset, changed, message):
    snapshot = snapshot_of(project, dataset, params())
    snapshot.bias_params = params(**changed)
    with pytest.raises(ValueError, match="^scan_bias_metrics\\(\\): " + message.replace("(", "\\(").replace(")", "\\)")):
        snapshot_scans.BiasMetricScan.scan(snapshot=snapshot)
    with pytest.raises(ValueError, match="^scan_bias_metrics_rca\\(\\): bias_params"):
        snapshot.scan_bias_metrics_rca()


def test_the_bias_metrics_need_both_groups(project, dataset):
    snapshot = snapshot_of(project, dataset, params(privileged=None))
    with pytest.raises(ValueError, match=r"^scan_bias_metrics\(\): bias_params.privileged is None; .* \(its values: "
                                         r"'south', 'north'\)"):
        snapshot.scan_bias_metrics(thresholds=None)


def test_sound_bias_params_scan_as_before(project, dataset):
    for sound in (params(), params(protected=None), params(privileged=["north"], unprivileged=("south",))):
        _, issues, _ = snapshot_of(project, dataset, sound).scan_bias_metrics(thresholds=None)
        assert "demographic_parity" in issues["metric"].tolist()


# ---------------------------------------------------------------- defaults and features the metrics cannot read

def test_the_bias_scan_runs_without_thresholds_at_the_default_help_and_guide_state(project, dataset):
    from pathlib import Path

    from zorq_quorvel.core.snapshots import Snapshot

    snapshot = snapshot_of(project, dataset, params())
    _, _, aggregates = snapshot.scan_bias_metrics()
    assert set(aggregates["threshold"]) == {(0.0, 0.1)}
    _, _, aggregates = snapshot.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.5)})
    by_metric = dict(zip(aggregates["metric"], aggregates["threshold"]))
    assert by_metric.pop("demographic_parity") == (0.0, 0.5) and set(by_metric.values()) == {(0.0, 0.1)}
    text = " ".join(Snapshot.scan_bias_metrics.__doc__.split())
    assert "None (or a metric left out): (0.0, 0.1) for every metric, the lower side ignored" in text
    assert "ratio metrics" not in text
    guide = " ".join((Path(__file__).parents[3] / "docs" / "guide" / "snapshots-and-scans.md").read_text().split())
    assert "`scan_bias_metrics(thresholds=None, metric_filter=None, ...)`" in guide
    assert "every metric is tested against (0.0, 0.1) with the lower side ignored" in guide


def test_individual_fairness_refuses_a_text_feature_naming_the_metric_and_column(project, table, caplog):
    from sklearn.compose import make_column_transformer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    from zorq_quorvel.core.metrics.bias import individual_fairness

    noted = table.assign(note=np.where(np.arange(len(table)) % 3, "kept", "moved"))
    data = BiasDatasetBuilder.from_dataframe(noted, target_feature="y", protected_feature="group").build()
    encoded = make_pipeline(make_column_transformer((OneHotEncoder(handle_unknown="ignore"), ["note"]),
                                                    remainder="passthrough"), LogisticRegression())
    snapshot = project.snapshots.create(name="noted", dataset=data, model=Model(model_architecture=encoded),
                                        bias_params=params())
    with pytest.raises(ValueError, match=r"^individual_fairness\(\): the feature column 'note' holds no numbers\. "
                                         r"The nearest-neighbour fairness metrics \(individual_fairness\) measure "
                                         r"distances between rows of numbers"):
        snapshot.scan_bias_metrics(metric_filter=["demographic_parity", "individual_fairness"])
    # at the defaults the metrics that can run do, and the warning names the column
    with caplog.at_level("WARNING"):
        _, issues, aggregates = snapshot.scan_bias_metrics()
    assert "individual_fairness" not in aggregates["metric"].tolist()
    assert "demographic_parity" in aggregates["metric"].tolist()
    assert "the feature columns 'note' (no numbers) do not hold" in caplog.text
    # the other metrics still run on such a dataset
    _, issues, _ = snapshot.scan_bias_metrics(metric_filter=["demographic_parity"])
    assert issues["metric"].tolist() == ["demographic_parity"]
    with pytest.raises(ValueError, match=r"^individual_fairness\(\): the data holds values of dtype <U5, not numbers"):
        individual_fairness(data=np.array([["north"], ["south"]] * 10), pred=np.zeros(20))
    # a frame of numbers with a missing value, plain or nullable, is refused as an array of them is
    for frame in (pd.DataFrame({"a": [1.0, np.nan] * 10, "b": range(20)}),
                  pd.DataFrame({"a": pd.array([1, None] * 10, dtype="Int64"), "b": range(20)}),
                  np.array([[1.0], [np.nan]] * 10)):
        with pytest.raises(ValueError, match=r"^individual_fairness\(\): the data holds missing values \(NaN\)\."):
            individual_fairness(data=frame, pred=np.zeros(20))


def test_equal_outcome_labels_are_refused_by_the_bias_scan(project, dataset):
    snapshot = snapshot_of(project, dataset, params(negative_outcome_label=1))
    with pytest.raises(ValueError, match=r"^scan_bias_metrics\(\): the bias_params.positive_outcome_label and "
                                         r"bias_params.negative_outcome_label are both 1"):
        snapshot.scan_bias_metrics()


def test_the_bias_root_cause_scan_takes_the_bias_scans_default(project):
    rng = np.random.default_rng(0)
    rows = 2000
    data = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows)})
    data["group"] = np.where(np.arange(rows) % 2, "north", "south")
    # the north rows are favoured where b > 0 only
    data["y"] = ((data["a"] + 1.5 * (data["group"] == "north") * (data["b"] > 0) + rng.normal(size=rows)) > 0.4)
    data["y"] = data["y"].astype(int)
    biased = BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="group").build()
    snapshot = snapshot_of(project, biased, params())
    _, issues, aggregates = snapshot.scan_bias_metrics_rca(metric_filter=["demographic_parity"])
    assert aggregates["threshold"].tolist() == [(0.0, 0.1)]
    assert len(issues) > 0 and (issues["metric_value"] > 0.1).all()
    from zorq_quorvel.core.snapshots import Snapshot

    text = " ".join(Snapshot.scan_bias_metrics_rca.__doc__.split())
    assert "None (or a metric left out): (0.0, 0.1) for every metric, the lower side ignored" in text
