"""What creating a snapshot of Spark datasets stores for charts, against a
snapshot of pandas datasets of the same rows: the data profile (one
aggregate row a dataset reaches the driver) and the histogram summary,
whose entry for a categorical column holds every category with its count
as the pandas summary does, so that the driver receives one row a category
of the categorical columns and a few rows a numeric column. A text column
of a distinct value a row declared an identifier has no summary entry and
costs the driver nothing per row."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.spark.datasets import SimpleSparkDataset

from .issue_frames import DriverCounts

ROWS = 2000
CODES = 5
# the numeric columns' share of what reaches the driver (their range, their
# distinct values up to the encoded-category limit, their bins) and the
# profile's aggregate row, for the two datasets of a snapshot
NUMERIC_ALLOWANCE = 2 * (2 * 120 + 1)


def tables():
    """Base and comparison: "user" a distinct text a row (the comparison's
    shifted by a third of the rows), "code" five texts, "x" numbers, "y" 0/1."""
    rng = np.random.default_rng(5)
    return [pd.DataFrame({"user": [f"u{i + shift}" for i in range(ROWS)],
                          "code": rng.choice([f"c{k}" for k in range(CODES)], ROWS),
                          "x": rng.normal(size=ROWS),
                          "y": rng.integers(0, 2, ROWS)}) for shift in (0, ROWS // 3)]


def stored_profile(dataset):
    from zorq_quorvel.core.db.models import DataFeatureProfile, get_session

    rows = get_session().query(DataFeatureProfile).filter_by(hash=dataset.overall_checksum).all()
    return sorted((row.feature, row.type, row.distinct_values, row.minimum_value, row.maximum_value,
                   row.num_missing_values, row.percentage_missing_values) for row in rows)


def category_entries(summary, names):
    """The summary's entries of the named columns, each as {label: count}."""
    return {name: dict(zip(*summary[name])) for name in names if name in summary}


@pytest.mark.parametrize("user_role", ["categorical", "id"])
def test_snapshot_summaries_match_pandas_and_stay_bounded(core_store, spark, monkeypatch, user_role):
    from zorq_quorvel.core.charting import generate_summary_histograms
    from zorq_quorvel.core.projects import Project

    categorical = ["code"] + (["user"] if user_role == "categorical" else [])
    roles = dict(feature_names=["user", "code", "x"], categorical_features=categorical, continuous_features=["x"],
                 id_features=["user"] if user_role == "id" else [], target_name="y")
    shift = {"categorical": 0, "id": 7 * ROWS}[user_role]  # new content, so that nothing is stored yet
    pandas_datasets, spark_datasets = [], []
    for name, frame in zip(("base", "comparison"), tables()):
        frame = frame.assign(user=[f"u{int(text[1:]) + shift}" for text in frame["user"]])
        half = ROWS // 2
        train, valid = frame.iloc[:half], frame.iloc[half:]
        pandas_datasets.append(SimplePandasDataset(x_train=train[roles["feature_names"]], y_train=train["y"],
                                                   x_valid=valid[roles["feature_names"]], y_valid=valid["y"],
                                                   name=name, **roles))
        spark_datasets.append(SimpleSparkDataset(training_data=spark.createDataFrame(train),
                                                 validation_data=spark.createDataFrame(valid), name=name, **roles))
    project = Project(f"snapshot summaries, user {user_role}")
    project.snapshots.create(name="pandas", dataset=pandas_datasets[0], comparison_dataset=pandas_datasets[1],
                             model=None, generate_data_profiles=True)
    counted = DriverCounts(monkeypatch)
    project.snapshots.create(name="spark", dataset=spark_datasets[0], comparison_dataset=spark_datasets[1],
                             model=None, generate_data_profiles=True)
    reached = counted.values
    monkeypatch.undo()

    categories = 0
    for on_pandas, on_spark in zip(pandas_datasets, spark_datasets):
        assert stored_profile(on_spark) == stored_profile(on_pandas)
        # the stored summaries are read back, nothing is computed again
        pandas_summary, spark_summary = generate_summary_histograms(on_pandas), generate_summary_histograms(on_spark)
        assert list(spark_summary) == list(pandas_summary)
        assert category_entries(spark_summary, categorical) == category_entries(pandas_summary, categorical)
        categories += sum(len(entry) for entry in category_entries(spark_summary, categorical).values())
    assert ("user" in spark_summary) == (user_role == "categorical")
    assert categories == 2 * CODES + (2 * ROWS if user_role == "categorical" else 0)
    assert categories <= reached <= categories + NUMERIC_ALLOWANCE


def typed_twins(spark, shift, columns):
    """A pandas dataset and its Spark twin of the same 120 rows (80 train, 40
    validate), of `columns` among: "text" (None among its values, counts in
    another order than the first rows), "real" (NaN among reals, bins whose
    labels need pandas' own lowest edge), "whole" (six whole numbers with
    holes: Int64 on pandas, NaN in a double on Spark, a bin a value), "wide"
    (120 distinct integers: more than a bin a value takes, so 15 bins),
    "flag" (truth values) and "_at" (text, named as a helper column might be);
    target "y". `shift` makes new
    content."""
    rng = np.random.default_rng(11 + shift)
    rows = 120
    whole = rng.integers(0, 6, rows).astype(float)
    whole[[4, 17]] = np.nan
    real = rng.normal(size=rows) * 3.3 + shift
    real[[2, 9, 30]] = np.nan
    text = ["zeta", "alpha", None] + list(rng.choice(["alpha", "mid", "omega", None], rows - 3, p=[.5, .3, .1, .1]))
    full = pd.DataFrame({"text": text, "real": real, "whole": whole,
                         "wide": rng.permutation(rows) * 7 + shift, "flag": rng.random(rows) < 0.3,
                         "_at": rng.choice(["q", "r"], rows), "y": rng.integers(0, 2, rows)})
    roles = dict(feature_names=columns, categorical_features=[c for c in columns if c in ("text", "flag", "_at")],
                 continuous_features=[c for c in columns if c in ("real", "whole", "wide")], target_name="y")
    on_pandas = full.assign(whole=pd.array([None if np.isnan(v) else int(v) for v in whole], dtype="Int64"))
    train, valid = on_pandas.iloc[:80], on_pandas.iloc[80:]
    pandas_dataset = SimplePandasDataset(x_train=train[columns], y_train=train["y"], x_valid=valid[columns],
                                         y_valid=valid["y"], name=f"typed {shift}", **roles)
    spark_dataset = SimpleSparkDataset(training_data=spark.createDataFrame(full.iloc[:80][columns + ["y"]]),
                                       validation_data=spark.createDataFrame(full.iloc[80:][columns + ["y"]]),
                                       name=f"typed {shift}", **roles)
    return pandas_dataset, spark_dataset


def test_stored_spark_summary_is_the_pandas_document(core_store, spark):
    """Entry for entry, labels, their order and counts: categories in the
    order of their first row, bins labelled by pandas' own cut."""
    from zorq_quorvel.core.charting import generate_summary_histograms
    from zorq_quorvel.core.projects import Project

    columns = ["text", "real", "whole", "wide", "flag", "_at"]
    base, comparison = typed_twins(spark, 0, columns), typed_twins(spark, 1, columns)
    project = Project("typed summaries")
    for kind, side in (("pandas", 0), ("spark", 1)):
        project.snapshots.create(name=kind, dataset=base[side], comparison_dataset=comparison[side], model=None)
    for on_pandas, on_spark in (base, comparison):
        stored_pandas, stored_spark = generate_summary_histograms(on_pandas), generate_summary_histograms(on_spark)
        assert list(stored_spark) == list(stored_pandas) == columns + ["y"]
        assert {name: [list(part) for part in entry] for name, entry in stored_spark.items()} == stored_pandas
    # the text column's categories by first row, not by count; a bin a whole
    # value, and bins for many values
    assert stored_spark["text"][0][:2] == ["zeta", "alpha"]
    assert stored_spark["whole"][0] == ["0", "1", "2", "3", "4", "5"] and len(stored_spark["wide"][0]) == 15


def test_spark_summary_jobs_do_not_grow_with_columns(core_store, spark):
    from zorq_quorvel.core.projects import Project

    from .issue_frames import counted_run

    project = Project("summary jobs")
    jobs = []
    # both hold a text column and a whole-valued column of a wide range
    # ("wide"), whose distinct values a sketch screens
    for shift, columns in ((10, ["text", "wide"]), (20, ["text", "real", "whole", "wide", "flag", "_at"])):
        base, comparison = typed_twins(spark, shift, columns)[1], typed_twins(spark, shift + 1, columns)[1]
        for dataset in (base, comparison):  # the frames' row counts and checksums are not the summary's
            dataset.overall_checksum
        _, _, started = counted_run(spark, lambda: project.snapshots.create(
            name=f"spark {shift}", dataset=base, comparison_dataset=comparison, model=None))
        jobs.append(started)
    assert jobs[0] == jobs[1], jobs


def test_spark_bins_follow_pandas_edges(core_store, spark):
    """The bins of pandas.cut(include_lowest=True) at their edges: values equal
    to an inner edge (in the bin that edge closes), both end values, -0.0
    beside 0.0 (an inner edge in "signed"), bins found in Spark for reals and
    for whole numbers of many values ("counts"), bins of the values counted
    one by one for whole numbers of few ("codes" and "sparse", a bin a value;
    "spread", 151 values in 15 bins)."""
    from zorq_quorvel.core.charting import generate_summary_histograms
    from zorq_quorvel.core.projects import Project

    rows = 600

    def cycle(values):
        return [values[i % len(values)] for i in range(rows)]

    counts = list(range(rows))
    counts[-1] = rows  # 0..598 and 600: the edges 0, 40, ..., 600 exact
    frame = pd.DataFrame({
        "edges": cycle([0.0, -0.0, 15.0, 0.5, 7.25, np.nan] + [float(k) for k in range(1, 15)]),
        "signed": cycle([-7.0, -0.0, 0.0, -1.0, 1.0, 8.0, 3.5, -6.0]),
        "codes": cycle([0, 3, 4, 9]),
        "spread": cycle(list(range(151))),
        "sparse": cycle([0, 1000, 5000]),
        "counts": counts,
        "y": cycle([0, 1, 1]),
    })
    columns = [name for name in frame.columns if name != "y"]
    roles = dict(feature_names=columns, categorical_features=[], continuous_features=columns, target_name="y")
    train, valid = frame.iloc[:400], frame.iloc[400:]
    on_pandas = SimplePandasDataset(x_train=train[columns], y_train=train["y"], x_valid=valid[columns],
                                    y_valid=valid["y"], name="edges", **roles)
    on_spark = SimpleSparkDataset(training_data=spark.createDataFrame(train), validation_data=spark.createDataFrame(valid),
                                  name="edges", **roles)
    project = Project("summary edges")
    for kind, dataset in (("pandas", on_pandas), ("spark", on_spark)):
        project.snapshots.create(name=kind, dataset=dataset, model=None)
    stored_pandas, stored_spark = generate_summary_histograms(on_pandas), generate_summary_histograms(on_spark)
    assert {name: [list(part) for part in entry] for name, entry in stored_spark.items()} == stored_pandas
    # the edges the values sit on: 1.0 closes the first bin (with 0.0, -0.0 and 0.5), 15.0 (the
    # top) is in the last; -0.0 and 0.0 share the bin that 0 closes
    assert stored_spark["edges"][1][0] == 4 * rows // 20 and len(stored_spark["edges"][1]) == 15
    assert stored_spark["signed"][1][6] == 2 * rows // 8
    assert len(stored_spark["codes"][0]) == 4 and len(stored_spark["sparse"][0]) == 3
    assert len(stored_spark["spread"][0]) == len(stored_spark["counts"][0]) == 15


def test_whole_numbers_past_double_precision_are_counted_exactly(core_store, spark):
    """Long columns whose values a double cannot tell apart (from 2**53 on,
    and their negatives): counted value by value, each distinct long is a
    bin of its own as on pandas, whose int64 column counts them exactly;
    beside small values ("mixed") and past a wide range the screen
    estimates ("top")."""
    from zorq_quorvel.core.charting import generate_summary_histograms
    from zorq_quorvel.core.projects import Project

    big = 2 ** 53
    columns = {
        "pair": [big, big + 1],
        "negative": [-big - 1, -big, -big + 1, -2 ** 63],
        "mixed": [0, 1, 2 ** 60, 2 ** 60 + 1, 2 ** 60 + 2],
        "top": [2 ** 63 - 1, 2 ** 63 - 2, 7],
    }
    rows = 60

    frame = pd.DataFrame({name: np.array([values[i % len(values)] for i in range(rows)], dtype=np.int64)
                          for name, values in columns.items()})
    frame["y"] = [i % 2 for i in range(rows)]
    # a text column beside them: its categories keep their order and counts
    frame["text"] = [["b", "a", "c"][i % 3] for i in range(rows)]
    numbers = list(columns)
    names = numbers + ["text"]
    roles = dict(feature_names=names, categorical_features=["text"], continuous_features=numbers, target_name="y")
    train, valid = frame.iloc[:40], frame.iloc[40:]
    on_pandas = SimplePandasDataset(x_train=train[names], y_train=train["y"], x_valid=valid[names],
                                    y_valid=valid["y"], name="past doubles", **roles)
    on_spark = SimpleSparkDataset(training_data=spark.createDataFrame(train),
                                  validation_data=spark.createDataFrame(valid), name="past doubles", **roles)
    project = Project("summary past doubles")
    for kind, dataset in (("pandas", on_pandas), ("spark", on_spark)):
        project.snapshots.create(name=kind, dataset=dataset, model=None)
    stored_pandas, stored_spark = generate_summary_histograms(on_pandas), generate_summary_histograms(on_spark)
    assert {name: [list(part) for part in entry] for name, entry in stored_spark.items()} == stored_pandas
    assert [len(stored_spark[name][0]) for name in numbers] == [len(values) for values in columns.values()]
    assert stored_spark["text"] == [["b", "a", "c"], [20, 20, 20]]
