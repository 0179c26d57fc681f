"""What the scans of a Spark snapshot ask of Spark. The accuracy scan's
metrics share one pass over the joined rows, so the Spark jobs it starts do
not grow with the metrics it is asked for (a caller's own Spark handler of a
metric still answers); the drift scan, which reads no predictions, does not
look up the model's, and reads every row of each dataset in a fixed number of
jobs however many splits it has."""
import warnings

import pandas as pd
import pytest
from pyspark.sql import functions as F

from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

# validation: 3 of 4 positives and 4 of 6 negatives predicted right
LABELS = [1, 1, 1, 1, 0, 0, 0, 0, 0, 0]
PREDICTED = [1, 1, 1, 0, 0, 0, 0, 0, 1, 1]
EXPECTED = {"accuracy": 0.7, "true_pos_rate": 0.75, "true_neg_rate": 4 / 6}
ALL_METRICS = list(EXPECTED)
# every value below the lower bound, so that each metric is reported with its value
THRESHOLDS = {name: (0.99, 1.0) for name in ALL_METRICS}


@pytest.fixture(scope="module")
def snapshot(core_store, spark):
    rows = pd.DataFrame({"x": [float(value) for value in range(20)], "y": [1, 0] * 5 + LABELS,
                         "p": [1, 0] * 5 + PREDICTED})
    training, validation = rows.iloc[:10], rows.iloc[10:]
    dataset = SimpleSparkDataset(training_data=spark.createDataFrame(training.drop(columns="p")),
                                 validation_data=spark.createDataFrame(validation.drop(columns="p")),
                                 feature_names=["x"], continuous_features=["x"], target_name="y", name="rows")
    model = SparkPrecalculatedModel(spark.createDataFrame(rows.drop(columns="y")), "p")
    made = Project("accuracy on spark").snapshots.create(name="spark", dataset=dataset, model=model)
    made.scan_accuracy_metrics(thresholds=THRESHOLDS)  # the model's stored rows are cached by the first scan
    return made


def scanned(snapshot, spark, metrics):
    """The metric values the scan reports, and the Spark jobs it started."""
    tracker = spark.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    result = snapshot.scan_accuracy_metrics(thresholds={name: THRESHOLDS[name] for name in metrics},
                                            metric_filter=metrics)
    jobs = len(set(tracker.getJobIdsForGroup(None)) - before)
    issues = result[1]
    return dict(zip(issues["metric"], issues["metric_value"])), jobs


def test_the_metrics_share_one_pass(snapshot, spark):
    one_values, one_jobs = scanned(snapshot, spark, ["accuracy"])
    all_values, all_jobs = scanned(snapshot, spark, ALL_METRICS)
    assert one_values == pytest.approx({"accuracy": 0.7})
    assert all_values == pytest.approx(EXPECTED)
    assert one_jobs >= 1 and all_jobs == one_jobs


def test_a_callers_own_spark_handler_still_answers(snapshot, spark, accuracy_handlers):
    from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame
    from pyspark.sql.dataframe import DataFrame as BaseFrame

    from zorq_quorvel.core.metrics.accuracy import proxy_accuracy_metric

    def quarter(pred, label, positive_outcome_label, data, **_):
        return 0.25

    for frame_class in (ClassicFrame, BaseFrame):
        proxy_accuracy_metric("true_pos_rate", frame_class)(quarter)
    values, _ = scanned(snapshot, spark, ALL_METRICS)
    assert values == pytest.approx({**EXPECTED, "true_pos_rate": 0.25})


def test_the_drift_scan_does_not_look_up_the_models_predictions(core_store, spark):
    rows = pd.DataFrame({"x": [float(value % 7) for value in range(40)], "y": [1, 0] * 20})
    datasets = [SimpleSparkDataset(training_data=spark.createDataFrame(rows.iloc[half::2]), feature_names=["x"],
                                   continuous_features=["x"], target_name="y", name=f"half {half}")
                for half in (0, 1)]

    @F.udf("int")
    def unreadable(value):
        raise RuntimeError("the model's stored rows were read")

    stored = spark.createDataFrame(rows[["x"]]).withColumn("p", unreadable("x"))
    snapshot = Project("drift on spark").snapshots.create(name="spark", dataset=datasets[0],
                                                          comparison_dataset=datasets[1],
                                                          model=SparkPrecalculatedModel(stored, "p"))
    assert snapshot.scan_drift_metrics(features=["x"]) is not None


# the most Spark jobs of a drift scan of one dataset pair (each of its three
# queries may run as two jobs under adaptive query execution, and the row
# counts of the small-sample check one more)
DRIFT_JOBS = 8


def drift_rows(spark, splits):
    """A dataset of 60 rows in `splits` equal splits, of the rows' number x."""
    rows = pd.DataFrame({"x": [float(value) for value in range(60)], "y": [1, 0] * 30})
    size = len(rows) // splits
    frames = [spark.createDataFrame(rows.iloc[start:start + size]) for start in range(0, len(rows), size)]
    keywords = dict(zip(["training_data", "validation_data", "testing_data"], frames))
    return SimpleSparkDataset(feature_names=["x"], continuous_features=["x"], target_name="y",
                              name=f"{splits} splits", **keywords)


def drift_jobs(spark, dataset):
    comparison = drift_rows(spark, 1)
    snapshot = Project("drift jobs").snapshots.create(name="spark", dataset=dataset, comparison_dataset=comparison,
                                                         model=None)
    tracker = spark.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        snapshot.scan_drift_metrics(features=["x"])
    assert not [w for w in caught if "DRIVER_ROW_LIMIT" in str(w.message)]  # every row, no sample
    return len(set(tracker.getJobIdsForGroup(None)) - before)


def test_the_drift_scan_reads_every_split_in_the_same_jobs(core_store, spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", 8)  # every split is cut
    one, three = drift_rows(spark, 1), drift_rows(spark, 3)
    # a fixed few: the summaries, the counts and the rows of the statistic's
    # candidate buckets (none where the counts settle it), however many splits
    assert drift_jobs(spark, three) <= DRIFT_JOBS and drift_jobs(spark, one) <= DRIFT_JOBS
    assert [len(frame) for frame in three._rows_on_driver(None)["frames"]] == [8, 8, 8]


@pytest.mark.parametrize("rows, kept, sampled", [
    (None, [8, 8, 8], True),        # the road's bound per split
    (0, [20, 20, 20], False),       # every row, whatever the bound
    (30, [10, 10, 10], True),       # the user's sample: each split its share
    (100, [20, 20, 20], False),     # a sample larger than the rows is every row
])
def test_the_rows_brought_over_are_those_asked_for(spark, monkeypatch, rows, kept, sampled):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", 8)
    dataset = drift_rows(spark, 3)
    record = dataset._rows_on_driver(None, rows=rows)
    assert [len(frame) for frame in record["frames"]] == kept and record["sampled"] == sampled
    # each bound is kept apart: the bound's rows are not handed to a call asking for every row
    assert [len(frame) for frame in dataset._rows_on_driver(None)["frames"]] == [8, 8, 8]
    assert [len(frame) for frame in dataset._rows_on_driver(None, rows=0)["frames"]] == [20, 20, 20]
    for wrong in (-1, True, 2.5, "10"):
        with pytest.raises(ValueError, match="^rows must be None"):
            dataset._rows_on_driver(None, rows=wrong)


def test_a_cut_split_keeps_its_rows_when_the_predictions_are_looked_up(spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", 8)
    rows = pd.DataFrame({"x": [float(value) for value in range(60)], "p": [0, 1, 1] * 20})
    model = SparkPrecalculatedModel(spark.createDataFrame(rows).repartition(3), "p")
    plain = drift_rows(spark, 3)._rows_on_driver(None)
    predicted = drift_rows(spark, 3)._rows_on_driver(model)
    for alone, joined in zip(plain["frames"], predicted["frames"]):
        assert sorted(joined["x"]) == sorted(alone["x"]) and len(alone) == 8
    assert sorted(predicted["predictions"]["x"]) == sorted(pd.concat(plain["frames"])["x"])
    assert set(predicted["predictions"].columns) == {"x", "y", "p"}


def started_jobs(spark, call):
    tracker = spark.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    result = call()
    return result, len(set(tracker.getJobIdsForGroup(None)) - before)


def test_a_split_not_given_is_known_empty_without_a_spark_job(spark):
    dataset = drift_rows(spark, 1)
    counts, jobs = started_jobs(spark, lambda: (dataset.number_of_validation_samples,
                                                dataset.number_of_testing_samples))
    assert counts == (0, 0) and jobs == 0
    assert [len(frame) for frame in dataset._rows_on_driver(None)["frames"]] == [60, 0, 0]


def shifted_rows(spark, shift, as_text=False):
    """Two splits of 30 rows: x = row number + shift (as text where asked)."""
    rows = pd.DataFrame({"x": [float(value + shift) for value in range(60)], "y": [1, 0] * 30})
    if as_text:
        rows["x"] = rows["x"].map(str)
    frames = [spark.createDataFrame(rows.iloc[start:start + 30]) for start in (0, 30)]
    return rows, SimpleSparkDataset(training_data=frames[0], validation_data=frames[1], feature_names=["x"],
                                    continuous_features=[] if as_text else ["x"],
                                    categorical_features=["x"] if as_text else [], target_name="y",
                                    name=f"shift {shift}")


@pytest.mark.parametrize("limit", [1000, 8])
@pytest.mark.parametrize("as_text", [False, True], ids=["same columns", "columns of another kind"])
def test_two_datasets_brought_over_together_keep_their_own_rows(spark, monkeypatch, limit, as_text):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", limit)
    (base_rows, base), (other_rows, other) = shifted_rows(spark, 0), shifted_rows(spark, 1000, as_text)
    base._rows_on_driver_with((other,), None)
    _, jobs = started_jobs(spark, lambda: (base._rows_on_driver(None), other._rows_on_driver(None)))
    assert jobs == 0  # both answer from what was brought over
    for rows, dataset in ((base_rows, base), (other_rows, other)):
        record = dataset._rows_on_driver(None)
        assert record["sampled"] == (limit < 30)
        for start, frame in zip((0, 30), record["frames"]):
            split = rows.iloc[start:start + 30].reset_index(drop=True)
            assert len(frame) == min(limit, 30) and list(frame.columns) == ["x", "y"]
            assert set(frame["x"]) <= set(split["x"])
            if limit >= 30:
                pd.testing.assert_frame_equal(frame.sort_values("x", ignore_index=True),
                                              split.sort_values("x", ignore_index=True))
        assert len(record["frames"][2]) == 0


def test_two_datasets_of_the_same_columns_come_over_in_the_jobs_of_one(spark):
    (_, alone), (_, base), (_, other) = shifted_rows(spark, 0), shifted_rows(spark, 1), shifted_rows(spark, 2)
    for dataset in (alone, base, other):  # their counts known, so that only the transfers are counted
        dataset.number_of_training_samples, dataset.number_of_validation_samples
    _, one = started_jobs(spark, lambda: alone._rows_on_driver(None))
    _, two = started_jobs(spark, lambda: base._rows_on_driver_with((other,), None))
    assert two == one >= 1
