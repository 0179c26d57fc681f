"""The checks of a scan's arguments hold on every road to it: the snapshot's
method, the scan class's scan and execute, the pipeline; and a snapshot read
back from the store, which holds no dataset, says so and how to attach one."""
import pytest
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import snapshot_scans

sqlite_only = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


@pytest.fixture
def table():
    frame = load_breast_cancer(as_frame=True).frame
    return frame[list(frame.columns[:4]) + ["target"]]


def dataset(table):
    return SimpleDatasetBuilder.dataset(features=table, label="target")


@pytest.fixture
def snapshot(session, table):
    fitted = LogisticRegression(max_iter=5000).fit(table.drop(columns="target"), table["target"])
    return Project("roads").snapshots.create(name="s", dataset=dataset(table), comparison_dataset=dataset(table),
                                             model=Model(model_fitted=fitted))


def test_the_drift_pipeline_refuses_a_feature_of_no_column(table):
    with pytest.raises(ValueError, match=r"^IdentifyFeatureDriftPipeline\(\): features names a column that the "
                                         r"dataset does not hold: 'nope'\. The dataset's features and target are: "
                                         r"'mean radius',"):
        IdentifyFeatureDriftPipeline(datasets=[dataset(table), dataset(table)], features=["mean radius", "nope"])
    IdentifyFeatureDriftPipeline(datasets=[dataset(table), dataset(table)], features=["mean radius"])


EXECUTES = [
    ("OutlierScan", {}), ("MissingDataScan", {}), ("DatasetDuplicateRowScan", {}),
    ("MissingUnknownFeatureCategoryScan", {}), ("DistributionChangeMetricScan", {}),
    ("CategoricalDataMetricsScan", {}), ("MixedDatatypesMetricScan", {}), ("DriftMetricScan", {}),
]


@sqlite_only
@pytest.mark.parametrize("scan_class, arguments", EXECUTES, ids=[name for name, _ in EXECUTES])
def test_execute_refuses_a_feature_of_no_column(snapshot, scan_class, arguments):
    scan = getattr(snapshot_scans, scan_class)
    with pytest.raises(ValueError, match=rf"^{scan_class}\.execute\(\): features names a column that the dataset "
                                         r"does not hold: 'nope'\."):
        scan.execute(snapshot=snapshot, features=["nope"], **arguments)


BAD_THRESHOLDS = [("ab", "'ab'"), (0.2, "0.2"), ((0.1,), r"\(0\.1,\)"), (("a", "b"), r"\('a', 'b'\)"),
                  (None, "None")]


@sqlite_only
@pytest.mark.parametrize("scan, name", [("scan_drift_metrics", "psi"), ("scan_target_drift_metrics", "psi"),
                                        ("scan_distribution_change", "levenes_test"),
                                        ("scan_concept_drift_metrics", "kl_divergence"),
                                        ("scan_accuracy_metrics", "accuracy")])
@pytest.mark.parametrize("interval, shown", BAD_THRESHOLDS)
def test_a_threshold_that_is_no_pair_of_numbers_is_refused(snapshot, scan, name, interval, shown):
    with pytest.raises(ValueError, match=rf"^thresholds: the entry for '{name}' is {shown}, not a \(lower, upper\) "
                                         r"pair of numbers"):
        getattr(snapshot, scan)(thresholds={name: interval})


@sqlite_only
def test_pairs_of_any_numbers_pass(snapshot):
    import numpy as np

    _, issues, _ = snapshot.scan_drift_metrics(thresholds={"psi": [0, 1], "jensen_shannon": (np.float32(0), 1)})
    assert len(issues) == 0


@sqlite_only
@pytest.mark.parametrize("scan", ["scan_missing_data", "scan_outliers", "scan_drift_metrics", "scan_sparsity",
                                  "scan_distribution_change", "scan_duplicate_rows", "scan_data_issues"])
def test_a_snapshot_read_back_says_it_holds_no_dataset(snapshot, table, scan):
    reloaded = Project("roads").snapshots.get_by_id(snapshot.id)
    assert reloaded.dataset is None
    with pytest.raises(ValueError, match=rf"^{scan}\(\): the snapshot 's' holds no dataset\. A snapshot read back "
                                         r"from the store .* attach the dataset first \(snapshot\.dataset = "):
        getattr(reloaded, scan)()
    # given its datasets, it scans
    reloaded.dataset, reloaded.comparison_dataset = dataset(table), dataset(table)
    segments, _, _ = getattr(reloaded, scan)()
    assert len(segments) >= 1


@sqlite_only
@pytest.mark.parametrize("scan_class", ["OutlierScan", "MissingDataScan", "DriftMetricScan"])
def test_a_scan_class_refuses_a_snapshot_read_back(snapshot, scan_class):
    reloaded = Project("roads").snapshots.get_by_id(snapshot.id)
    with pytest.raises(ValueError, match=rf"^{scan_class}\.scan\(\): the snapshot 's' holds no dataset\."):
        getattr(snapshot_scans, scan_class).scan(reloaded)


# a keyword of no parameter, as a user mistypes it, and the parameter meant
MISSPELT = [("OutlierScan", "treshold", "threshold"), ("MissingDataScan", "treshold", "threshold"),
            ("SparsityScan", "treshold", "threshold"), ("DatasetDuplicateRowScan", "featurs", "features"),
            ("TargetLeakageScan", "leakage_treshold", "leakage_threshold"),
            ("MissingUnknownFeatureCategoryScan", "featurs", "features"),
            ("AccuracyMetricScan", "treshold", "thresholds")]


def unused_keyword_warnings(caught):
    return [str(warning.message) for warning in caught if "nothing uses" in str(warning.message)]


@sqlite_only
@pytest.mark.parametrize("road", ["scan", "execute"])
@pytest.mark.parametrize("scan_class, typed, meant", MISSPELT, ids=[name for name, _, _ in MISSPELT])
def test_a_misspelt_keyword_is_named_with_the_one_meant(snapshot, scan_class, typed, meant, road):
    scan = getattr(snapshot_scans, scan_class)
    with pytest.warns(UserWarning) as caught:
        if road == "scan":
            scan.scan(snapshot, **{typed: 0.1})
        else:
            scan.execute(snapshot=snapshot, **{typed: 0.1})
    messages = unused_keyword_warnings(caught)
    assert len(messages) == 1
    assert messages[0].startswith(f"{scan_class}.{road}() ignored a keyword argument that nothing uses: "
                                  f"'{typed}' (did you mean '{meant}'?); the keywords it reads are: ")


@sqlite_only
def test_every_unused_keyword_is_named_in_one_warning(snapshot):
    with pytest.warns(UserWarning) as caught:
        snapshot_scans.OutlierScan.scan(snapshot, treshold=0.1, zzz=1)
    assert unused_keyword_warnings(caught) == [
        "OutlierScan.scan() ignored keyword arguments that nothing uses: 'treshold' (did you mean 'threshold'?), "
        "'zzz'; the keywords it reads are: features, snapshot, threshold."]


@sqlite_only
@pytest.mark.parametrize("call", [
    lambda snapshot: snapshot.scan_outliers(threshold=0.1),
    lambda snapshot: snapshot.scan_missing_data(),
    lambda snapshot: snapshot.scan_distribution_change(features=["mean radius"]),
    lambda snapshot: snapshot.scan_drift_metrics_rca(minimum_segment_size=50, split_on_features=["mean radius"]),
    lambda snapshot: snapshot_scans.OutlierScan.scan(snapshot, threshold=2.0, features=None),
    lambda snapshot: snapshot_scans.DriftMetricScan.scan(snapshot, number_of_bins=5),
], ids=["method", "defaults", "shared arguments", "pipeline with a tree keyword", "class", "measure keyword"])
def test_keywords_that_something_reads_are_not_warned_about(snapshot, call, recwarn):
    call(snapshot)
    assert unused_keyword_warnings(recwarn) == []


def test_the_drift_pipeline_names_misspelt_keywords(table):
    with pytest.warns(UserWarning) as caught:
        pipeline = IdentifyFeatureDriftPipeline(datasets=(dataset(table), dataset(table)), featurs=["mean radius"],
                                                treshold_lower=0.1)
    [message] = unused_keyword_warnings(caught)
    assert message.startswith("IdentifyFeatureDriftPipeline() ignored keyword arguments that nothing uses: 'featurs' "
                              "(did you mean 'features'?), 'treshold_lower' (did you mean 'threshold_lower'?); ")
    # still accepted, and the pipeline runs at its defaults
    pipeline.run()


@pytest.mark.parametrize("given, named", [
    ({"treshold_lower": 1}, "'treshold_lower' (did you mean 'threshold_lower'?)"),
    ({"number_of_bin": 5}, "'number_of_bin' (did you mean 'number_of_bins'?)"),
    # a keyword of the base pipeline does not reach it: the measures get it
    ({"record_to_db": False, "number_of_bins": 5}, "'record_to_db'"),
])
def test_the_target_drift_pipeline_names_keywords_no_measure_reads(table, given, named):
    from zorq_quorvel.core.pipelines.identify_drift_pipeline import IdentifyTargetDriftPipeline

    with pytest.warns(UserWarning) as caught:
        pipeline = IdentifyTargetDriftPipeline(datasets=(dataset(table), dataset(table)), **given)
    [message] = unused_keyword_warnings(caught)
    assert message.startswith(f"IdentifyTargetDriftPipeline() ignored a keyword argument that nothing uses: {named}; ")
    pipeline.run()


def test_a_drift_pipeline_reads_its_measures_keywords(table, recwarn):
    from zorq_quorvel.core.pipelines.identify_drift_pipeline import IdentifyTargetDriftPipeline

    IdentifyTargetDriftPipeline(datasets=(dataset(table), dataset(table)), number_of_bins=5).run()
    assert unused_keyword_warnings(recwarn) == []


def lookup_pipelines(table, snapshot):
    from zorq_quorvel.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
    from zorq_quorvel.core.pipelines.identify_drift_pipeline import IdentifyTargetDriftPipeline
    from zorq_quorvel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA

    pair = (dataset(table), dataset(table))
    return [
        (lambda lookup: IdentifyFeatureDriftPipeline(datasets=pair, threshold_lookup=lookup), "psi"),
        (lambda lookup: IdentifyTargetDriftPipeline(datasets=pair, threshold_lookup=lookup), "psi"),
        (lambda lookup: IdentifyConceptDriftPipeline(datasets=pair, threshold_lookup=lookup), "earth_mover_distance"),
        # the segment search step keeps the lookup beside its metrics
        (lambda lookup: IdentifyAccuracyMetricIssuesRCA(dataset=pair[0], model=snapshot.model, threshold_lookup=lookup),
         "accuracy"),
    ]


@sqlite_only
@pytest.mark.parametrize("position", range(4), ids=["feature drift", "target drift", "concept drift", "accuracy rca"])
def test_a_threshold_lookup_of_no_measure_is_refused(table, snapshot, position):
    construct, measure = lookup_pipelines(table, snapshot)[position]
    for lookup in ({"nope": (0.0, 1.0)}, {measure: (0.0, 0.2), "nope": (0.0, 1.0)}):
        with pytest.raises(ValueError, match=r"\(\): threshold_lookup names 'nope', which is no measure of the "
                                             rf"pipeline\. The measures it tests are: .*'{measure}'"):
            construct(lookup)
    construct({measure: (0.0, 0.2)})


UNKNOWN_COLUMN_ARGUMENTS = [
    ("orderings", {"orderings": [("nope", "mean radius")]}),
    ("orderings", {"orderings": [("mean radius", "mean texture"), ("mean area", "nope", "a note")]}),
    ("filter_ids", {"filter_ids": ["nope"]}),
    ("orderings", {"orderings": [("nope", "mean radius")], "filter_ids": ["nope"]}),
]


def data_issue_roads(snapshot, table):
    from zorq_quorvel.core.pipelines.data_issues_pipeline import (IdentifySoloDatasetIssuesPipeline,
                                                                   TestDataOrderingIssues, TestMissingIDIssues)

    solo = Project("roads").snapshots.create(name="solo", dataset=dataset(table), model=snapshot.model)
    return {
        "scan_data_issues": lambda **given: solo.scan_data_issues(**given),
        # both datasets: the comparison does not read them, but a column of none is still a mistake
        "scan_data_issues ": lambda **given: snapshot.scan_data_issues(**given),
        "IdentifySoloDatasetIssuesPipeline": lambda **given: IdentifySoloDatasetIssuesPipeline(
            adataset=dataset(table), **given),
        "TestDataOrderingIssues": lambda orderings=None, **_: TestDataOrderingIssues(
            adataset=dataset(table), orderings=orderings),
        "TestMissingIDIssues": lambda filter_ids=None, **_: TestMissingIDIssues(
            adataset=dataset(table), filter_ids=filter_ids),
    }


@sqlite_only
@pytest.mark.parametrize("parameter, given", UNKNOWN_COLUMN_ARGUMENTS)
def test_data_issue_names_of_no_column_are_refused_on_every_road(snapshot, table, parameter, given):
    for road, call in data_issue_roads(snapshot, table).items():
        if road == "TestDataOrderingIssues" and "orderings" not in given:
            continue
        if road == "TestMissingIDIssues" and "filter_ids" not in given:
            continue
        # orderings are checked first; the identifier step reads only filter_ids
        shown = "filter_ids" if road == "TestMissingIDIssues" else parameter
        with pytest.raises(ValueError, match=rf"^{road.strip()}\(\): {shown} names a column that the dataset does "
                                             r"not hold: 'nope'\. The dataset's columns are: 'mean radius', "):
            call(**given)


@sqlite_only
def test_data_issue_names_of_columns_pass(snapshot, table):
    for call in data_issue_roads(snapshot, table).values():
        call(orderings=[("mean radius", "mean area")], filter_ids=["target"])
