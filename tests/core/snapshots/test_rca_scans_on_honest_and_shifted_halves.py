"""The root-cause scans judge every segment against what its size can show:
on two random halves of one table of arrests (numbers, a count, yes/no and
categorical columns) they report at most a couple of issues, where a segment
tree alone flags dozens of small segments; on a copy shifted as data drifts
(age +10, the count of checks doubled, 40% of one yes/no column flipped, the
target flipped for one group) they find the shifted features' segments."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.projects import Project

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)

ROWS = 800
# the shifted features and one left alone; every column is split on
SEARCHED = ["age", "checks", "employed", "colour"]
SHIFTED = {"age", "checks", "employed"}


def arrests(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    colour = rng.choice(["Black", "White"], rows, p=[0.25, 0.75])
    employed = rng.choice(["Yes", "No"], rows, p=[0.78, 0.22])
    citizen = rng.choice(["Yes", "No"], rows, p=[0.86, 0.14])
    checks = rng.poisson(1.6, rows)
    logit = 2.0 - 0.4 * checks + 0.7 * (employed == "Yes") + 0.5 * (citizen == "Yes") - 0.4 * (colour == "Black")
    released = np.where(rng.random(rows) < 1 / (1 + np.exp(-logit)), "Yes", "No")
    return pd.DataFrame({"released": released, "colour": colour, "year": rng.integers(1997, 2003, rows),
                         "age": np.clip(np.round(rng.gamma(4.0, 6.0, rows) + 12), 12, 66),
                         "sex": rng.choice(["Male", "Female"], rows, p=[0.92, 0.08]), "employed": employed,
                         "citizen": citizen, "checks": checks})


def halves(frame, seed):
    order = np.random.default_rng(seed).permutation(len(frame))
    half = len(frame) // 2
    return frame.iloc[order[:half]].reset_index(drop=True), frame.iloc[order[half:]].reset_index(drop=True)


def shifted(frame):
    rng = np.random.default_rng(7)
    moved = frame.copy()
    moved["age"] = moved["age"] + 10
    moved["checks"] = moved["checks"] * 2
    flipped = rng.random(len(moved)) < 0.4
    moved.loc[flipped, "employed"] = np.where(moved.loc[flipped, "employed"] == "Yes", "No", "Yes")
    group = moved["colour"] == "Black"
    moved.loc[group, "released"] = np.where(moved.loc[group, "released"] == "Yes", "No", "Yes")
    return moved


@pytest.fixture
def project(session):
    return Project("honest halves")


def snapshot_of(project, base, comparison, model=None):
    def built(frame, name):
        return SimpleDatasetBuilder.dataset(features=frame, label="released", name=name)

    return project.snapshots.create(name="halves", dataset=built(base, "base"),
                                    comparison_dataset=built(comparison, "comparison"), model=model)


def scanned(snapshot, scan):
    options = {"features": SEARCHED} if scan in ("scan_drift_metrics_rca", "scan_concept_drift_metrics_rca") else {}
    return getattr(snapshot, scan)(**options)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("scan", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca",
                                  "scan_concept_drift_metrics_rca"])
def test_honest_halves_stay_quiet(session, project, scan, seed):
    snapshot = snapshot_of(project, *halves(arrests(), seed))
    segments, issues, _ = scanned(snapshot, scan)
    # the trees still list their segments; what a segment's rows cannot show
    # is no issue
    assert len(segments) > 10
    assert len(issues) <= 2, issues[["feature", "measure", "measure_value", "segment"]].to_string()


def rules_of(segments, issues):
    rules = dict(zip(segments["name"], segments["business_rule"]))
    return [rules[name] for name in issues["segment"]]


def test_the_shifted_features_segments_are_found(session, project):
    base, comparison = halves(arrests(), 1)
    snapshot = snapshot_of(project, base, shifted(comparison))
    _, issues, _ = scanned(snapshot, "scan_drift_metrics_rca")
    assert set(issues["feature"]) == SHIFTED
    _, issues, _ = scanned(snapshot, "scan_target_drift_metrics_rca")
    assert len(issues) > 0 and set(issues["feature"]) == {"released"}
    segments, issues, _ = scanned(snapshot, "scan_concept_drift_metrics_rca")
    # the flipped group is a segment of its own under some measure
    assert any('`colour` == "Black"' in rule for rule in rules_of(segments, issues))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_the_metric_root_causes_do_not_cry_wolf_on_an_honest_model(session, project, seed):
    frame = arrests(seed=seed)
    dataset = SimpleDatasetBuilder.dataset(features=frame, label="released", name="arrests")
    snapshot = project.snapshots.create(name="model", dataset=dataset, model=DefaultLogisticRegression())
    segments, issues, _ = snapshot.scan_accuracy_metrics_rca()
    assert len(segments) > 1 and len(issues) <= 2
    # citizenship plays a part in the outcome, not in how the model errs
    biased = BiasDatasetBuilder.from_dataframe(frame, target_feature="released", protected_feature="citizen").build()
    params = BiasParams(protected="citizen", privileged="Yes", unprivileged="No", positive_outcome_label=1,
                        negative_outcome_label=0)
    snapshot = project.snapshots.create(name="bias", dataset=biased, model=DefaultLogisticRegression(),
                                        bias_params=params)
    # the nearest-neighbour metrics measure distances between rows of numbers
    segments, issues, _ = snapshot.scan_bias_metrics_rca(
        metric_filter=["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"])
    assert len(segments) > 1 and len(issues) <= 2
