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
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import DatasetError
from zorq_quorvel.core.db.models import Scan
from zorq_quorvel.core.models import DefaultLogisticRegression, DefaultRandomForestClassifier, Model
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


# ---------------------------------------------------------------- what the default model cannot fit

def with_missing(table, column, dtype, missing):
    """The table with every seventh value of `column` missing, held as `dtype`."""
    holed = table.copy()
    holed[column] = holed[column].astype(dtype)
    holed.loc[holed.index[::7], column] = missing
    return holed


@pytest.mark.parametrize(
    "dtype, missing",
    [("float64", np.nan), ("Float64", pd.NA), ("Int64", pd.NA), ("object", None)],
    ids=["nan", "Float64-NA", "Int64-NA", "None"],
)
def test_missing_values_for_the_logistic_regression_name_the_column(project, cancer, dtype, missing):
    table = cancer.copy()
    table["count"] = np.arange(len(table)) % 9
    holed = with_missing(table, "count", dtype, missing)
    snapshot = snapshot_of(project, holed, DefaultLogisticRegression())
    with pytest.raises(ValueError) as refused:
        snapshot.scan_accuracy_metrics()
    message = str(refused.value)
    training = snapshot.dataset.features_training["count"].isna().sum()
    assert message.startswith("DefaultLogisticRegression cannot fit on rows with missing values (NaN, None or "
                              f"pd.NA): the feature 'count' holds {training}. Impute them"), message
    assert "fillna" in message and "dropna(subset=['count'])" in message and "Input X" not in message


@pytest.mark.parametrize("rows", [1, 2])
def test_a_dataset_of_one_or_two_rows_gives_the_counts_the_split_and_the_fit_need(project, cancer, rows):
    tiny = cancer[cancer["target"] == 1].head(rows)
    if rows == 1:
        with pytest.raises(DatasetError) as refused:
            SimpleDatasetBuilder.dataset(features=tiny, label="target")
        assert str(refused.value).startswith(
            "The dataset has 1 row, too few for its train_valid_test_splits (0.8, 0.2, 0.0), which need at least 2 "
            "rows to place a row in each split they draw.")
        return
    snapshot = snapshot_of(project, tiny, DefaultLogisticRegression())
    with pytest.raises(ValueError) as refused:
        snapshot.scan_accuracy_metrics(metric_filter=["accuracy"])
    assert str(refused.value).startswith("DefaultLogisticRegression needs rows of at least 2 classes to fit, but the "
                                         "1 row it was given holds only the class 1. A snapshot fits its model on "
                                         "the dataset's training split")


def test_a_model_fitted_on_other_columns_names_them_against_the_datasets(project, cancer):
    features = cancer.drop(columns="target")
    renamed = features.rename(columns={"mean area": "area"})
    model = Model(model_fitted=LogisticRegression(max_iter=5000).fit(renamed, cancer["target"]), model_label="mine")
    with pytest.raises(ValueError) as refused:
        snapshot_of(project, cancer, model).scan_accuracy_metrics()
    assert str(refused.value) == (
        "The model 'mine' was fitted on the columns 'mean radius', 'mean texture', 'mean perimeter', 'area' and "
        "'mean smoothness' but is given the dataset's features 'mean radius', 'mean texture', 'mean perimeter', "
        "'mean area' and 'mean smoothness'; the dataset lacks 'area', and the model never saw 'mean area'. Fit the "
        "model on the dataset's feature columns (or build the dataset from the columns the model was fitted on).")
    # the same columns in another order are put in the fitted order; an array of as many columns is named
    reordered = Model(model_fitted=LogisticRegression(max_iter=5000).fit(features[features.columns[::-1]],
                                                                          cancer["target"]))
    assert list(reordered.predict(features)) == list(reordered.model_fitted.predict(features[features.columns[::-1]]))
    unnamed = Model(model_fitted=LogisticRegression(max_iter=5000).fit(features.to_numpy()[:, :3], cancer["target"]),
                    model_label="narrow")
    with pytest.raises(ValueError, match=r"^The model 'narrow' was fitted on 3 columns but is given rows of 5\."):
        unnamed.predict(features)


# ---------------------------------------------------------------- predictions in labels the target does not hold

class Words:
    """A model of its own that answers "yes" and "no" where the target holds 1 and 0."""

    def __init__(self, fitted, yes="yes", no="no"):
        self.fitted, self.yes, self.no = fitted, yes, no

    def predict(self, features):
        return np.where(self.fitted.predict(features) == 1, self.yes, self.no)


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics", "scan_accuracy_metrics_rca"])
def test_predictions_sharing_no_label_with_the_target_are_refused_naming_both(project, cancer, scan):
    model = Model(model_fitted=Words(classifier(cancer)), model_label="words")
    with pytest.raises(ValueError) as refused:
        getattr(snapshot_of(project, cancer, model), scan)()
    assert str(refused.value).startswith(
        "The predictions of the model 'words' share no label with the target 'target': they hold ")
    assert "'yes'" in str(refused.value) and "'no'" in str(refused.value)
    assert "the target 'target' holds 1 and 0, so every prediction would be scored wrong" in str(refused.value)


def test_predictions_of_the_dataset_in_other_labels_are_refused_and_shared_labels_are_scored(project, cancer):
    as_text = cancer.assign(prediction=np.where(cancer["target"] == 1, "benign", "malignant"))
    dataset = SimpleDatasetBuilder.dataset(features=as_text, label="target", prediction="prediction")
    snapshot = project.snapshots.create(name="text predictions", dataset=dataset, model=None)
    with pytest.raises(ValueError, match=r"^The dataset's predictions share no label with the target 'target': they "
                                         r"hold '\w+' and '\w+', the target 'target' holds"):
        snapshot.scan_accuracy_metrics()
    # floats equal to the labels, and a model answering a single label of the target, are judged as they are
    as_floats = cancer.assign(prediction=cancer["target"].astype(float))
    dataset = SimpleDatasetBuilder.dataset(features=as_floats, label="target", prediction="prediction")
    _, issues, aggregates = project.snapshots.create(name="floats", dataset=dataset, model=None).scan_accuracy_metrics()
    assert issues.empty and list(aggregates["total_issues_tested"]) == [1, 1, 1]
    always_no = Model(model_fitted=Words(classifier(cancer), yes=0, no=0))
    _, issues, _ = snapshot_of(project, cancer, always_no).scan_accuracy_metrics(metric_filter=["accuracy"])
    assert issues["metric"].tolist() == ["accuracy"] and issues["metric_value"].iloc[0] < 0.5


# ---------------------------------------------------------------- outcome labels the metrics use

def test_only_the_labels_the_asked_rates_use_are_checked(project, cancer):
    model = Model(model_fitted=classifier(cancer))
    positives = cancer[cancer["target"] == 1]
    snapshot = snapshot_of(project, positives, model)
    # the rate of a batch of positives only, which has no negative label to find
    _, issues, aggregates = snapshot.scan_accuracy_metrics(thresholds={"true_pos_rate": (1.0, 1.0)},
                                                           metric_filter=["true_pos_rate"])
    assert aggregates["metric"].unique().tolist() == ["true_pos_rate"]
    predicted = model.predict(snapshot.dataset.features_validation)
    assert issues["metric_value"].tolist() == pytest.approx([float(np.mean(predicted == 1))])
    with pytest.raises(ValueError, match=r"the negative_outcome_label 0 is not a value of the target 'target' "
                                         r"\(its values: 1\), and true_neg_rate counts outcomes by it"):
        snapshot.scan_accuracy_metrics(metric_filter=["true_neg_rate"])


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics", "scan_accuracy_metrics_rca"])
def test_equal_positive_and_negative_labels_are_refused(project, cancer, scan):
    snapshot = snapshot_of(project, cancer, Model(model_fitted=classifier(cancer)))
    labels = ({"positive_outcome_label": 1, "negative_outcome_label": 1} if scan == "scan_accuracy_metrics"
              else {"positive_outcome_class": 1, "negative_outcome_class": 1})
    named = "positive_outcome_label and negative_outcome_label" if scan == "scan_accuracy_metrics" else \
        "positive_outcome_class and negative_outcome_class"
    with pytest.raises(ValueError, match=rf"^{scan}\(\): the {named} are both 1; they must name two different "
                                         r"classes of the target\.$"):
        getattr(snapshot, scan)(**labels)
    # accuracy alone counts no outcome by label
    _, issues, _ = getattr(snapshot, scan)(metric_filter=["accuracy"], **labels)
