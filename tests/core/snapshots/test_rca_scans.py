"""The snapshot's five root-cause scans run their pipelines end to end on a
core store in a temporary SQLite file: planted faults are found, faultless
and identical data report nothing, and the scans are recorded."""
import re

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.db.models import Scan, ScanStatus
from zorq_quorvel.core.projects import Project

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def frame(rows=3000, seed=0, wrong_in_segment=True, shift=0.0, flipped=False):
    """age, region, x; y = x > 0; predictions wrong only where region is 'r3'
    and age is above 60; `shift` moves x in region 'r1'; `flipped` reverses
    the relation of y to x in region 'r1'."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"age": rng.integers(18, 90, rows).astype(float),
                         "region": rng.choice(["r1", "r2", "r3", "r4"], rows), "x": rng.normal(size=rows)})
    data["x"] = data["x"] + np.where(data["region"] == "r1", shift, 0.0)
    relation = data["x"] > 0
    if flipped:
        relation = np.where(data["region"] == "r1", ~relation, relation)
    data["y"] = np.asarray(relation).astype(int)
    planted = (data["region"] == "r3") & (data["age"] > 60)
    data["pred"] = np.where(planted & wrong_in_segment, 1 - data["y"], data["y"])
    return data


def dataset(data, **kwargs):
    return SimpleDatasetBuilder.dataset(features=data, label="y", prediction="pred", **kwargs)


@pytest.fixture
def project(session):
    return Project("root causes")


def stored(session, snapshot):
    session.expire_all()
    return session.query(Scan).filter_by(snapshot_id=snapshot.id).order_by(Scan.name).all()


def test_accuracy_root_cause_finds_the_planted_segment_and_nothing_for_a_faultless_model(session, project):
    faulty = project.snapshots.create(name="faulty", dataset=dataset(frame()), model=None)
    segments, issues, aggregates = faulty.scan_accuracy_metrics_rca(metric_filter=["accuracy"])
    assert len(issues) > 0 and set(issues["name"]) == {"accuracy_RCA_below_threshold"}
    rules = dict(zip(segments["name"], segments["business_rule"]))
    for rule in (rules[name] for name in issues["segment"]):
        assert re.search(r'`region`\s+==\s+"r3"', rule) and re.search(r"`age` > 6\d", rule)
    assert list(aggregates["issues_found"]) == [len(issues)]
    (scan,) = stored(session, faulty)
    assert (scan.status, scan.type.name) == (ScanStatus.COMPLETED, "ACCURACY METRICS RCA")
    assert len(scan.issues) == len(issues)
    clean = project.snapshots.create(name="clean", dataset=dataset(frame(wrong_in_segment=False)), model=None)
    _, issues, aggregates = clean.scan_accuracy_metrics_rca(metric_filter=["accuracy"])
    assert len(issues) == 0 and list(aggregates["issues_found"]) == [0]


def test_bias_root_cause_runs_on_a_bias_dataset(session, project):
    data = frame(rows=1200)
    data["sex"] = np.where(np.arange(len(data)) % 2, "m", "f")
    biased = BiasDatasetBuilder.from_dataframe(data, target_feature="y", prediction_feature="pred",
                                               protected_feature="sex").build()
    snapshot = project.snapshots.create(name="bias", dataset=biased, model=None,
                                        bias_params=BiasParams(protected="sex", privileged="m", unprivileged="f",
                                                               positive_outcome_label=1, negative_outcome_label=0))
    _, _, aggregates = snapshot.scan_bias_metrics_rca(metric_filter=["demographic_parity"])
    assert list(aggregates["name"]) == ["demographic_parity_RCA_above_threshold"]
    (scan,) = stored(session, snapshot)
    assert (scan.status, scan.type.name) == (ScanStatus.COMPLETED, "BIAS METRICS RCA")


@pytest.mark.parametrize("operation, options", [
    ("scan_drift_metrics_rca", {"features": ["x", "age"]}),
    ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics_rca", {"features": ["x"]}),
])
def test_drift_root_causes_on_identical_data_report_no_issue(session, project, operation, options):
    data = frame(rows=1500, seed=5)
    snapshot = project.snapshots.create(name="same", dataset=dataset(data), model=None,
                                        comparison_dataset=dataset(data.copy()))
    _, issues, aggregates = getattr(snapshot, operation)(**options)
    assert len(issues) == 0 and len(aggregates) > 0 and set(aggregates["issues_found"]) == {0}
    (scan,) = stored(session, snapshot)
    assert scan.status == ScanStatus.COMPLETED


def test_the_p_value_measure_flags_only_segments_whose_samples_differ(session, project):
    base = frame(rows=1500, seed=5)
    same = project.snapshots.create(name="same", dataset=dataset(base), model=None,
                                    comparison_dataset=dataset(base.copy()))
    _, issues, aggregates = same.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov"], features=["x"])
    assert len(issues) == 0
    assert [(a["name"], tuple(a["threshold"])) for a in aggregates.to_dict("records")] == [
        ("feature_drift_RCA_below_threshold", (0.05, 1.0))]
    shifted = project.snapshots.create(name="shifted", dataset=dataset(base), model=None,
                                       comparison_dataset=dataset(frame(rows=1500, seed=6, shift=2.0)))
    segments, issues, _ = shifted.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov"], features=["x"])
    assert len(issues) > 0 and (issues["measure_value"] < 0.05).all()
    _, issues, _ = shifted.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov"], features=["x"],
                                                  thresholds={"kolmogorov_smirnov": (0.0, 0.2)})
    # an interval of the caller's is searched as given, with the scan's flags
    assert len(issues) > 0 and (issues["measure_value"] > 0.2).all()
    assert all(tuple(threshold) == (0.0, 0.2) for threshold in issues["threshold"])


def covers_region_r1(segments, issues, base):
    """Whether an issue's segment is region r1 (with at most a cut of age)
    holding at least 90% of the base rows of r1."""
    rows = dict(zip(segments["name"], zip(segments["business_rule"], segments["number_of_samples"])))
    wanted = 0.9 * (base["region"] == "r1").sum()
    return any(re.search(r'`region`\s+==\s+"r1"', rows[name][0]) and " and " not in
               re.sub(r'`age` [<>=]+ [\d.]+ and ', "", rows[name][0]) and rows[name][1] >= wanted
               for name in issues["segment"])


def test_shifted_and_flipped_segments_are_reported(session, project):
    base = frame(rows=2000, seed=7)
    shifted = project.snapshots.create(name="shifted", dataset=dataset(base), model=None,
                                       comparison_dataset=dataset(frame(rows=2000, seed=8, shift=3.0)))
    segments, issues, _ = shifted.scan_drift_metrics_rca(drift_measures=["psi"], features=["x"],
                                                         find_most_granular=True)
    assert covers_region_r1(segments, issues, base)
    flipped = project.snapshots.create(name="flipped", dataset=dataset(base), model=None,
                                       comparison_dataset=dataset(frame(rows=2000, seed=8, flipped=True)))
    segments, issues, aggregates = flipped.scan_concept_drift_metrics_rca(
        features=["x"], concept_drift_measures=["jensen_shannon_distance"], find_most_granular=True)
    assert covers_region_r1(segments, issues, base)
    assert [s.status for s in stored(session, flipped)] == [ScanStatus.COMPLETED]


def test_drift_root_causes_do_not_depend_on_the_thread_limit(session, project):
    # every measure's trees over the same columns (the later ones reading the
    # split counts the first one made at a node) give the same frames on one
    # thread as on several
    import zorq_quorvel

    base = frame(rows=1500, seed=3)
    shifted = frame(rows=1500, seed=4, shift=1.5)
    snapshot = project.snapshots.create(name="threads", dataset=dataset(base), model=None,
                                        comparison_dataset=dataset(shifted))
    results = []
    try:
        for limit in (1, 3):
            zorq_quorvel.set_thread_limit(limit)
            results.append(snapshot.scan_drift_metrics_rca(features=["x", "age"]))
    finally:
        zorq_quorvel.set_thread_limit(None)
    assert len(results[0][0]) > 1
    for one_thread, several in zip(*results):
        pd.testing.assert_frame_equal(one_thread, several, check_exact=True)


def test_drift_segments_select_the_rows_of_their_rules_where_the_split_column_has_missing_values(session, project):
    # the children of a split on `age` hold the rows of `age <= v` and
    # `age > v`: a missing age is in neither, on every level of the trees
    from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import query_eval

    def aged(seed, shift):
        rng = np.random.default_rng(seed)
        data = pd.DataFrame({"age": rng.integers(18, 90, 3000).astype(float),
                             "region": rng.choice(["r1", "r2", "r3"], 3000), "x": rng.normal(size=3000)})
        data.loc[rng.random(3000) < 0.2, "age"] = np.nan
        data["x"] += np.where(data["age"] > 50, shift, 0.0)
        data["y"] = (data["x"] > 0).astype(int)
        data["pred"] = data["y"]
        return data

    snapshot = project.snapshots.create(name="missing ages", dataset=dataset(aged(1, 0.0)), model=None,
                                        comparison_dataset=dataset(aged(2, 3.0)))
    segments, _, _ = snapshot.scan_drift_metrics_rca(features=["x"], find_most_granular=True)
    features = snapshot.dataset.features
    split_on_age = 0
    for rule, mask, rows in zip(segments["raw_business_rule"], segments["mask"], segments["number_of_samples"]):
        if not rule:
            continue
        selected = np.asarray(query_eval(features, rule), dtype=bool)
        assert selected.sum() == rows and (selected == np.asarray(mask, dtype=bool)).all(), rule
        split_on_age += "`age` >" in rule
    assert split_on_age > 3


def test_drift_trees_split_each_child_where_its_own_rows_say(session, project):
    # every level of the trees counts its nodes' own rows: a column of both
    # zeros (-0.0 beside 0.0) scored, split on categories, few whole numbers
    # and a column of missing values (whose splits leave those rows out of
    # both children); the segments and their rows are those the search
    # finds counting every node over its rows, kept in the file beside
    from pathlib import Path

    rng = np.random.default_rng(3)
    rows = 900

    def table(shift):
        data = pd.DataFrame({"c": rng.choice(["a", "b", "c", "d"], rows), "w": rng.integers(0, 6, rows).astype(float),
                             "z": rng.integers(-2, 3, rows) * 1.0, "v": rng.normal(size=rows).round(1),
                             "y": rng.integers(0, 2, rows)})
        data.loc[rng.random(rows) < 0.5, "z"] *= -1.0
        data.loc[rng.random(rows) < 0.05, "v"] = np.nan
        moved = (data["c"] != "a") & (data["w"] > 1)
        data.loc[moved, "v"] += shift
        data.loc[moved & (rng.random(rows) < shift / 3), "c"] = "d"
        return data

    base, comparison = table(0.0), table(1.5)
    snapshot = project.snapshots.create(name="children", dataset=SimpleDatasetBuilder.dataset(features=base, label="y"),
                                        model=None,
                                        comparison_dataset=SimpleDatasetBuilder.dataset(features=comparison, label="y"))
    segments, _, _ = snapshot.scan_drift_metrics_rca(features=["z"])
    expected = [line.split("\t") for line in
                (Path(__file__).parent / "drift_segments_counted_from_rows.txt").read_text().splitlines()]
    assert [[str(rows), rule] for rows, rule in zip(segments["number_of_samples"], segments["raw_business_rule"])] == expected
