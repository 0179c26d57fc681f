"""The issue frames of two runs of a scan side by side: equal once what
names a run (ids, times) is left out and the rows are in a fixed order."""
import warnings

import numpy as np
import pandas as pd

from zorq_quorvel.core.datasets.pandas import BiasPandasDataset
from zorq_quorvel.spark.datasets import BiasSparkDataset


def plain(value):
    """A cell as text, its numbers (alone or in a tuple) as floats to 9
    significant digits: NumPy and Python numbers of one value read alike."""
    if isinstance(value, tuple):
        return "(" + ", ".join(plain(item) for item in value) + ")"
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        return format(float(value), ".9g")
    return str(value)


def comparable(issues):
    """The issue frame without what names a run (ids, times), in a fixed row order."""
    kept = issues.drop(columns=[c for c in issues.columns if c in ("id", "scan_id", "created_at", "timestamp")])
    kept = kept.map(plain)
    return kept.sort_values(list(kept.columns)).reset_index(drop=True)


def assert_same_issues(pandas_result, spark_result):
    pandas_issues, spark_issues = pandas_result[1], spark_result[1]
    pd.testing.assert_frame_equal(comparable(spark_issues), comparable(pandas_issues))
    assert len(spark_result[0]) == len(pandas_result[0])
    pd.testing.assert_frame_equal(comparable(spark_result[2]), comparable(pandas_result[2]))


def counted_run(session, call):
    """`call()`'s result, the texts of its UserWarnings and the number of
    Spark jobs it started."""
    tracker = session.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    jobs = len(set(tracker.getJobIdsForGroup(None)) - before)
    return result, [str(w.message) for w in caught if issubclass(w.category, UserWarning)], jobs


def scan_rows(session, scan, columns, **arguments):
    """A scan's run, `scan(**arguments)`: its issues as sorted rows of the
    issue frame's `columns`, the texts of its UserWarnings and the number of
    Spark jobs it started."""
    (_, issues, _), said, jobs = counted_run(session, lambda: scan(**arguments))
    return sorted(zip(*(issues[column] for column in columns))), said, jobs


def scanned(session, snapshot, scan, **arguments):
    """The scan's issues as (feature, measure, value) rows, its warnings and its Spark jobs."""
    return scan_rows(session, getattr(snapshot, scan), ["feature", "measure", "measure_value"], **arguments)


def twin_snapshots(name, pandas_datasets, spark_datasets):
    """A snapshot of pandas datasets and one of Spark datasets of the same rows,
    each of a (base, comparison) pair, in a new project."""
    from zorq_quorvel.core.projects import Project

    project = Project(name)
    return tuple(project.snapshots.create(name=kind, dataset=pair[0], comparison_dataset=pair[1], model=None)
                 for kind, pair in (("pandas", pandas_datasets), ("spark", spark_datasets)))


class DriverCounts:
    """What Spark hands the driver while it is on, through every collect() and
    toPandas() of a Spark frame (a toPandas() that collects counted once):
    `rows`, their rows, and `values`, the rows and the items of every list in
    them (a collected set of a column's values counts each value)."""

    def __init__(self, monkeypatch):
        from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame

        self.rows = self.values = self.depth = 0
        for name in ("collect", "toPandas"):
            monkeypatch.setattr(ClassicFrame, name, self.counting(getattr(ClassicFrame, name)))

    @staticmethod
    def size(value):
        from pyspark.sql import Row

        if isinstance(value, Row):
            return sum(DriverCounts.size(item) for item in value)
        if isinstance(value, (list, tuple, np.ndarray)):
            return len(value) + sum(DriverCounts.size(item) for item in value)
        return 0

    def counting(self, method):
        def counted(frame, *args, **kwargs):
            self.depth += 1
            try:
                result = method(frame, *args, **kwargs)
            finally:
                self.depth -= 1
            if self.depth == 0:
                self.rows += len(result)
                if isinstance(result, pd.DataFrame):
                    self.values += len(result) + sum(self.size(cell) for cell in result.to_numpy().ravel())
                else:
                    self.values += sum(1 + self.size(row) for row in result)
            return result

        return counted


def bias_twins(spark, frame, target, target_categorical, features, categories, training_rows, partitions=None):
    """A pandas bias dataset and its Spark twin of the same rows, the
    protected attribute `group`: the first `training_rows` rows train, the
    others validate; `categories` the categorical ones among `features`; the
    Spark frames of `partitions` partitions where given (an empty test split
    of as many too, so that the dataset's rows are held in as many)."""
    categories = [name for name in categories if name in features]
    numbers = [name for name in features if name not in categories]
    roles = dict(target_name=target, target_categorical=target_categorical, protected_name="group")
    train, valid = frame.iloc[:training_rows], frame.iloc[training_rows:]
    on_pandas = BiasPandasDataset(x_train=train[features], y_train=train[target], protected_train=train["group"],
                                  x_valid=valid[features], y_valid=valid[target], protected_valid=valid["group"],
                                  col={"features_col": features, "cat_col": categories, "cont_col": numbers},
                                  name="pandas", **roles)
    columns = [*features, target, "group"]

    def spark_frame(rows):
        made = spark.createDataFrame(rows[columns])
        return made if partitions is None else made.coalesce(partitions)

    testing = {} if partitions is None else {"testing_data": spark_frame(valid).where("false")}
    on_spark = BiasSparkDataset(training_data=spark_frame(train), validation_data=spark_frame(valid), **testing,
                                feature_names=features + ["group"], categorical_features=categories + ["group"],
                                continuous_features=numbers, name="spark", **roles)
    return on_pandas, on_spark
