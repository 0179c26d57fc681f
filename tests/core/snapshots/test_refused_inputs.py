"""What a snapshot and its scans refuse rather than answer wrongly, on
scikit-learn's breast-cancer table and models fitted by hand: a regressor
where class labels are scored, outcome labels the target does not hold, a
feature name of no column, objects of the wrong kind; and what they answer
where the input is sound after all (a text target, a date-time column)."""
import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.db.models import Scan
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import snapshot_scans

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


@pytest.fixture(scope="module")
def cancer():
    """Five features of the breast-cancer table and its target, shuffled."""
    table = load_breast_cancer(as_frame=True).frame.sample(frac=1, random_state=1).reset_index(drop=True)
    return table[list(table.columns[:5]) + ["target"]]


@pytest.fixture
def project(session):
    return Project("refusals")


def snapshot_of(project, table, model=None, comparison=None):
    return project.snapshots.create(name="s", dataset=SimpleDatasetBuilder.dataset(features=table, label="target"),
                                    model=model, comparison_dataset=comparison)


def classifier(table):
    return LogisticRegression(max_iter=5000).fit(table.drop(columns="target"), table["target"])


# ---------------------------------------------------------------- a regressor scored as a classifier

class Probabilities:
    """A model of its own whose predict answers probabilities, not labels."""

    model_label = "probabilities"

    def __init__(self, fitted):
        self.fitted = fitted

    def predict(self, features):
        return self.fitted.predict_proba(features)[:, 1]


@pytest.mark.parametrize(
    "wrapped, named",
    [
        (lambda X, y: Model(model_fitted=LinearRegression().fit(X, y)), "LinearRegression"),
        (lambda X, y: Model(model_architecture=Ridge()), "Ridge"),
        (lambda X, y: Model(model_fitted=make_pipeline(StandardScaler(), LinearRegression()).fit(X, y)), "Pipeline"),
    ],
    ids=["fitted", "to be fitted", "pipeline"],
)
@pytest.mark.parametrize("scan", ["scan_accuracy_metrics", "scan_accuracy_metrics_rca"])
def test_a_regressor_is_refused_by_name_where_class_labels_are_scored(project, cancer, wrapped, named, scan):
    model = wrapped(cancer.drop(columns="target"), cancer["target"])
    snapshot = snapshot_of(project, cancer, model)
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)()
    assert str(refused.value).startswith(f"{scan}(): the model {model.model_label!r} wraps {named}, a regressor")


def test_predictions_that_are_no_class_labels_are_refused_by_name(project, cancer):
    fitted = LogisticRegression(max_iter=5000).fit(cancer.drop(columns="target"), cancer["target"])
    model = Model(model_fitted=Probabilities(fitted))
    with pytest.raises(ValueError, match=rf"^The predictions of the model {model.model_label!r} are not class labels"):
        snapshot_of(project, cancer, model).scan_accuracy_metrics()


def test_a_classifier_is_scored_as_before(project, cancer):
    snapshot = snapshot_of(project, cancer, Model(model_fitted=classifier(cancer)))
    _, issues, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (0.99, 1.0)})
    assert issues["metric"].tolist() == ["accuracy"] and 0.85 < issues["metric_value"].iloc[0] < 0.99


# ---------------------------------------------------------------- a target of text labels

@pytest.fixture(scope="module")
def named_classes(cancer):
    table = cancer.copy()
    table["target"] = np.where(table["target"] == 1, "benign", "malignant")
    return table


ALL_BELOW = {"accuracy": (0.99, 1.0), "true_pos_rate": (0.99, 1.0), "true_neg_rate": (0.99, 1.0)}


@pytest.mark.parametrize(
    "labels, refused",
    [({}, "positive_outcome_label 1 is not a value of the target 'target' (its values: 'benign', 'malignant')"),
     ({"positive_outcome_label": "benign"}, "negative_outcome_label 0 is not a value"),
     ({"positive_outcome_label": "benign", "negative_outcome_label": "healthy"}, "negative_outcome_label 'healthy'")],
)
def test_outcome_labels_the_target_does_not_hold_are_refused(project, named_classes, labels, refused):
    snapshot = snapshot_of(project, named_classes, Model(model_fitted=classifier(named_classes)))
    with pytest.raises(ValueError) as error:
        snapshot.scan_accuracy_metrics(thresholds=ALL_BELOW, **labels)
    assert refused in str(error.value)
    # accuracy alone needs no outcome labels
    _, issues, _ = snapshot.scan_accuracy_metrics(thresholds=ALL_BELOW, metric_filter=["accuracy"], **labels)
    assert issues["metric"].tolist() == ["accuracy"]


def test_the_labels_the_caller_names_give_every_rate(project, cancer, named_classes):
    numbers = snapshot_of(project, cancer, Model(model_fitted=classifier(cancer)))
    texts = snapshot_of(project, named_classes, Model(model_fitted=classifier(named_classes)))
    _, by_number, _ = numbers.scan_accuracy_metrics(thresholds=ALL_BELOW)
    _, by_text, _ = texts.scan_accuracy_metrics(thresholds=ALL_BELOW, positive_outcome_label="benign",
                                                negative_outcome_label="malignant")
    assert by_text["metric"].tolist() == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert by_text["metric_value"].tolist() == pytest.approx(by_number["metric_value"].tolist())


def test_target_leakage_on_text_labels_finds_the_leak_of_the_numbers(project, cancer):
    leaking = cancer.copy()
    leaking["leak"] = leaking["target"] + np.random.default_rng(0).normal(0, 0.05, len(leaking))
    named = leaking.assign(target=np.where(leaking["target"] == 1, "benign", "malignant"))
    _, by_number, _ = snapshot_of(project, leaking).scan_target_leakage()
    _, by_text, _ = snapshot_of(project, named).scan_target_leakage()
    assert by_number["feature"].tolist() == by_text["feature"].tolist() == ["leak"]
    assert abs(by_text["measure_value"].iloc[0]) == pytest.approx(abs(by_number["measure_value"].iloc[0]), abs=1e-6)


# ---------------------------------------------------------------- a date-time feature not declared

@pytest.mark.parametrize("zone", [None, "UTC"], ids=["naive", "time-zone"])
def test_a_date_time_feature_not_declared_is_left_to_the_dates(project, cancer, zone):
    table = cancer.copy()
    table["seen"] = pd.date_range("2020-01-01", periods=len(table), freq="D", tz=zone)
    snapshot = snapshot_of(project, table, Model(model_architecture=LogisticRegression(max_iter=5000)))
    _, issues, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (0.99, 1.0)})
    assert issues["metric"].tolist() == ["accuracy"]
    _, leaks, _ = snapshot.scan_target_leakage()
    assert "seen" not in leaks["feature"].tolist()


# ---------------------------------------------------------------- feature names of no column

UNKNOWN_FEATURE_SCANS = [
    ("scan_outliers", {"features": ["nope"]}, "features"),
    ("scan_missing_data", {"features": ["nope"]}, "features"),
    ("scan_duplicate_rows", {"features": ["nope"]}, "features"),
    ("unknown_missing_categories_scan", {"features": ["nope"]}, "features"),
    ("scan_distribution_change", {"features": ["nope"]}, "features"),
    ("scan_categorical_data_metrics", {"features": ["nope"]}, "features"),
    ("scan_mixed_datatypes", {"features": ["nope"]}, "features"),
    ("scan_drift_metrics", {"features": ["nope"]}, "features"),
    ("scan_drift_metrics_rca", {"features": ["nope"]}, "features"),
    ("scan_concept_drift_metrics_rca", {"features": ["nope"]}, "features"),
    ("scan_accuracy_metrics_rca", {"rca_search_features": ["nope"]}, "rca_search_features"),
    ("scan_data_issues", {"duplicate_features_subset": ["nope"]}, "duplicate_features_subset"),
    ("scan_data_issues", {"range_feature_filter": ["nope"]}, "range_feature_filter"),
]


@pytest.mark.parametrize("scan, arguments, parameter", UNKNOWN_FEATURE_SCANS,
                         ids=[f"{scan}-{parameter}" for scan, _, parameter in UNKNOWN_FEATURE_SCANS])
def test_a_feature_name_of_no_column_is_refused_by_every_scan(project, cancer, scan, arguments, parameter):
    snapshot = snapshot_of(project, cancer, Model(model_fitted=classifier(cancer)),
                           SimpleDatasetBuilder.dataset(features=cancer, label="target"))
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(**arguments)
    assert str(refused.value) == (
        f"{scan}(): {parameter} names a column that the dataset does not hold: 'nope'. The dataset's features and "
        "target are: 'mean radius', 'mean texture', 'mean perimeter', 'mean area', 'mean smoothness', 'target'.")


DIRECT_SCANS = ["OutlierScan", "MissingDataScan", "DatasetDuplicateRowScan", "MissingUnknownFeatureCategoryScan",
                "DistributionChangeMetricScan", "CategoricalDataMetricsScan", "MixedDatatypesMetricScan",
                "DriftMetricScan"]


@pytest.mark.parametrize("scan_class", DIRECT_SCANS)
def test_a_scan_class_called_directly_refuses_a_feature_name_of_no_column(session, project, cancer, scan_class):
    snapshot = snapshot_of(project, cancer, comparison=SimpleDatasetBuilder.dataset(features=cancer, label="target"))
    scan = getattr(snapshot_scans, scan_class)
    with pytest.raises(ValueError) as refused:
        scan.scan(snapshot, features=["nope"])
    assert str(refused.value).startswith(
        f"{scan_class}.scan(): features names a column that the dataset does not hold: 'nope'. The dataset's "
        "features and target are: 'mean radius',")
    # refused before the scan is recorded
    session.expire_all()
    assert session.query(Scan).filter_by(snapshot_id=snapshot.id).count() == 0


def test_known_feature_names_pass_the_check(project, cancer):
    snapshot = snapshot_of(project, cancer)
    _, _, aggregates = snapshot.scan_missing_data(features=["mean radius", "target"])
    assert len(aggregates) == 1


# ---------------------------------------------------------------- objects of the wrong kind

def test_a_snapshot_refuses_parts_of_the_wrong_kind(project, cancer):
    dataset = SimpleDatasetBuilder.dataset(features=cancer, label="target")
    cases = [
        ({"dataset": cancer, "model": None}, r"^The argument dataset must be a dataset .*, not DataFrame\.$"),
        ({"dataset": dataset, "model": None, "comparison_dataset": cancer},
         r"^The argument comparison_dataset must be a dataset .*, not DataFrame\.$"),
        ({"dataset": dataset, "model": LogisticRegression()},
         r"^The argument model must be a model wrapper .*, not LogisticRegression\. Wrap the estimator: "
         r"Model\(model_architecture=estimator\)"),
        ({"dataset": dataset, "model": "model"}, r"not str\."),
    ]
    for arguments, message in cases:
        with pytest.raises(TypeError, match=message):
            project.snapshots.create(name="wrong", **arguments)
    assert project.snapshots.get_by_name("wrong") is None


def test_scans_refuse_a_snapshot_of_the_wrong_kind_and_say_why_in_plain_words(project, cancer):
    snapshot = snapshot_of(project, cancer)
    with pytest.raises(TypeError, match=r"^scan_data_changes\(\): snapshot must be a Snapshot .*, not DataFrame\.$"):
        snapshot.scan_data_changes(snapshot=cancer)
    with pytest.raises(TypeError, match=r"^scan_fingerprints\(\): other must be a Snapshot .*, not str\.$"):
        snapshot.scan_fingerprints(other="snapshot")
    with pytest.raises(ValueError) as refused:
        snapshot.scan_leakage()
    assert "  " not in str(refused.value) and "does not contain an appropriate dataset" in str(refused.value)
