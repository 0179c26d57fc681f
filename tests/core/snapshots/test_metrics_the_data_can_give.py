"""At their defaults the metric scans run what the data can give and say what
they leave out: the nearest-neighbour fairness metrics need rows of numbers
(the bundled sample has text features), the true-positive and true-negative
rates need two outcome labels of the target (a penguins-like species target
has three). A metric the caller asks for by name is refused in words that
name the columns or the labels; a rate with no value is never tested as a
pass."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import make_column_selector, make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.tree import DecisionTreeClassifier

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.utils import load_sample

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)

TEXT_COLUMNS = ["workclass", "education", "marital_status", "occupation", "relationship", "race", "native_region"]


@pytest.fixture(scope="module")
def adult():
    return load_sample("adult")


def encoded_logistic_regression():
    return make_pipeline(
        make_column_transformer((OneHotEncoder(handle_unknown="ignore"), make_column_selector(dtype_include=object)),
                                (StandardScaler(), make_column_selector(dtype_include="number"))),
        LogisticRegression(max_iter=500))


@pytest.fixture
def census_snapshot(session, adult):
    dataset = BiasDatasetBuilder.from_dataframe(adult, target_feature="income", protected_feature="sex").build()
    params = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=1,
                        negative_outcome_label=0)
    return Project("census defaults").snapshots.create(name="census", dataset=dataset,
                                                       model=Model(encoded_logistic_regression()), bias_params=params)


def text_columns_named(text):
    return all(repr(column) + " (no numbers)" in text for column in TEXT_COLUMNS)


@pytest.mark.parametrize("scan", ["scan_bias_metrics", "scan_bias_metrics_rca"])
def test_the_bias_scans_at_their_defaults_run_on_the_bundled_sample(census_snapshot, caplog, scan):
    with caplog.at_level(logging.WARNING):
        _, _, aggregates = getattr(census_snapshot, scan)()
    measured = {metric for metric in aggregates["metric"]}
    assert measured and not measured & {"individual_fairness", "individual_fairness_cf"}
    assert {"demographic_parity", "equal_opportunity"} <= measured
    warnings = [record.getMessage() for record in caplog.records if "nearest-neighbour" in record.getMessage()]
    assert len(warnings) == 1 and text_columns_named(warnings[0])


def test_the_bias_root_cause_scan_asked_for_individual_fairness_names_the_text_columns(census_snapshot):
    with pytest.raises(ValueError, match=r"^scan_bias_metrics_rca\(\): individual_fairness and "
                                         r"individual_fairness_cf measure distances") as refused:
        census_snapshot.scan_bias_metrics_rca(metric_filter=["individual_fairness"])
    assert text_columns_named(str(refused.value))


def test_a_numeric_table_keeps_the_nearest_neighbour_metrics_at_the_defaults(session, caplog):
    rng = np.random.default_rng(1)
    data = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400), "group": np.arange(400) % 2})
    data["y"] = (data["a"] + 0.4 * data["group"] + rng.normal(size=400) > 0).astype(int)
    dataset = BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="group").build()
    params = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    snapshot = Project("numeric defaults").snapshots.create(name="numbers", dataset=dataset,
                                                            model=Model(LogisticRegression()), bias_params=params)
    with caplog.at_level(logging.WARNING):
        _, _, aggregates = snapshot.scan_bias_metrics()
    assert "individual_fairness" in aggregates["metric"].tolist()
    assert "nearest-neighbour" not in caplog.text


# ---------------------------------------------------------------- a target of three classes

@pytest.fixture
def species_snapshot(session):
    rng = np.random.default_rng(0)
    rows = 344
    data = pd.DataFrame({"bill_length": rng.normal(44, 5, rows), "flipper_length": rng.normal(200, 14, rows)})
    data["species"] = np.where(data["bill_length"] > 46, "Gentoo",
                               np.where(data["flipper_length"] > 200, "Adelie", "Chinstrap"))
    dataset = SimpleDatasetBuilder.dataset(features=data, label="species", name="penguins")
    return Project("three classes").snapshots.create(
        name="species", dataset=dataset, model=Model(DecisionTreeClassifier(max_depth=3, random_state=0)))


def test_the_accuracy_scan_says_the_rates_need_two_labels_and_what_runs_on_any_target(species_snapshot):
    with pytest.raises(ValueError) as refused:
        species_snapshot.scan_accuracy_metrics()
    message = str(refused.value)
    assert "the positive_outcome_label 1 is not a value of the target 'species' " \
           "(its values: 'Adelie', 'Chinstrap', 'Gentoo')" in message
    assert "need two outcome labels, a positive and a negative class of the target" in message
    assert "the target has 3 classes" in message
    assert "accuracy runs on any target: metric_filter=['accuracy']" in message
    _, _, aggregates = species_snapshot.scan_accuracy_metrics(metric_filter=["accuracy"])
    assert aggregates["metric"].tolist() == ["accuracy"]


@pytest.mark.parametrize("thresholds", [None, {"true_pos_rate": (0.99, 1), "true_neg_rate": (0.99, 1)}])
def test_the_accuracy_root_cause_scan_leaves_out_a_rate_without_its_label(species_snapshot, caplog, thresholds):
    with caplog.at_level(logging.WARNING):
        _, _, aggregates = species_snapshot.scan_accuracy_metrics_rca(thresholds=thresholds)
    # tested as a pass before: once each, never flagged
    assert set(aggregates["metric"]) == {"accuracy"}
    warnings = [record.getMessage() for record in caplog.records if "left out of the search" in record.getMessage()]
    assert len(warnings) == 1
    assert warnings[0].startswith("scan_accuracy_metrics_rca(): true_pos_rate and true_neg_rate left out")
    assert "the positive_outcome_class 1 is not a value of the target 'species'" in warnings[0]


def test_the_accuracy_root_cause_scan_asked_for_a_rate_without_its_label_refuses(species_snapshot):
    with pytest.raises(ValueError, match=r"^scan_accuracy_metrics_rca\(\): the negative_outcome_class 0 is not a "
                                         r"value of the target 'species'"):
        species_snapshot.scan_accuracy_metrics_rca(metric_filter=["true_neg_rate"])
    # labels the target holds give every rate its value
    _, _, aggregates = species_snapshot.scan_accuracy_metrics_rca(positive_outcome_class="Gentoo",
                                                                  negative_outcome_class="Adelie")
    assert set(aggregates["metric"]) == {"accuracy", "true_pos_rate", "true_neg_rate"}
