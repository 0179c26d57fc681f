"""Every scan of a snapshot of Spark datasets holding text, category,
nullable (whole numbers, numbers, truth values and text with nulls) and
numeric features, against the same scan over the pandas twin: the same
issues, or the same refusal in the library's words. The twin holds the rows
in the table's own pandas dtypes (category, Int64, Float64, boolean,
string), as a pandas user holds such a table; the Spark frames hold them in
Spark's types (the category as text, the nullable kinds with nulls). A
second twin is built from the Spark frames' toPandas() frames, as a user who
collects the data holds it (truth values with nulls as objects, whole numbers
with nulls as floats)."""
import inspect
import pathlib
import re
import sys
import warnings

import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.models import PrecalculatedModel
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import snapshot_scans
from zorq_quorvel.spark.datasets import BiasSparkDataset, SimpleSparkDataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

from .issue_frames import assert_same_issues, plain
from .test_scans_on_spark import SCAN_CLASSES, SCAN_METHODS, SPARK_REFUSALS

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from mixed_table import mixed_frame  # noqa: E402

ROWS = 120
# the Spark type of each column: category becomes text, the nullable kinds their Spark kinds with null
SPARK_TYPES = dict(town="string", kind="string", visits="bigint", score="double", member="boolean", label="string",
                   height="double", group="string", target="bigint", pred="bigint")
CATEGORICAL = ["town", "kind", "member", "label"]
CONTINUOUS = ["visits", "score", "height"]
PARAMS = dict(protected="group", privileged="p", unprivileged="u", positive_outcome_label=1, negative_outcome_label=0)


def spark_frame(spark, frame):
    """The rows of `frame` as a Spark frame: category as text, every missing value a null."""
    records = [[None if value is pd.NA else (value.item() if hasattr(value, "item") else value) for value in row]
               for row in frame.astype(object).itertuples(index=False)]
    return spark.createDataFrame(records, ", ".join(f"`{name}` {SPARK_TYPES[name]}" for name in frame.columns))


def splits(frame):
    return frame.iloc[: ROWS // 2], frame.iloc[ROWS // 2: ROWS * 3 // 4], frame.iloc[ROWS * 3 // 4:]


def datasets_of(spark, kind, frame, name):
    """The pandas dataset of `kind` over the frame's splits, and the Spark
    dataset of that kind over the same rows."""
    parts = [part.reset_index(drop=True) for part in splits(frame.drop(columns=["pred"]))]
    on_spark = [spark_frame(spark, part) for part in parts]
    # the features in the frame's order, as the pandas builder lists them
    roles = dict(feature_names=[column for column in frame.columns if column not in ("target", "pred")],
                 categorical_features=CATEGORICAL + ["group"], continuous_features=CONTINUOUS, target_name="target",
                 name=name)
    if kind == "bias":
        pandas_dataset = BiasDatasetBuilder.from_split_dataframes(
            *parts, target_feature="target", protected_feature="group", cat_features=CATEGORICAL,
            cont_features=CONTINUOUS, dataset_name=name).set_categorical_target().build()
        return pandas_dataset, BiasSparkDataset(*on_spark, protected_name="group", **roles)
    pandas_dataset = SimpleDatasetBuilder.from_split_dataframes(
        *parts, target_feature="target", cat_features=CATEGORICAL + ["group"], cont_features=CONTINUOUS,
        dataset_name=name).set_categorical_target().build()
    return pandas_dataset, SimpleSparkDataset(*on_spark, **roles)


def collected_snapshot(spark):
    """The pandas snapshot of the bias kind built from the toPandas() frames
    of the Spark frames, with a PrecalculatedModel of the collected
    predictions."""
    def collected(frame, name):
        parts = [spark_frame(spark, part.reset_index(drop=True)).toPandas()
                 for part in splits(frame.drop(columns=["pred"]))]
        return BiasDatasetBuilder.from_split_dataframes(
            *parts, target_feature="target", protected_feature="group", cat_features=CATEGORICAL,
            cont_features=CONTINUOUS, dataset_name=name).set_categorical_target().build()

    base, comparison = mixed_frame(0, rows=ROWS), mixed_frame(1, shift=0.5, rows=ROWS)
    predictions = pd.concat([base, comparison]).drop(columns=["target"]).reset_index(drop=True)
    return Project("mixed table, collected").snapshots.create(
        name="collected", dataset=collected(base, "base"), comparison_dataset=collected(comparison, "comparison"),
        model=PrecalculatedModel(spark_frame(spark, predictions).toPandas(), "pred"),
        bias_params=BiasParams(**PARAMS))


def snapshots_of(spark, kind):
    """A snapshot of two Spark datasets of `kind` (with bias parameters for
    the bias kind) and a SparkPrecalculatedModel, and its pandas twin: the
    same rows in the mixed table's own dtypes and a PrecalculatedModel."""
    base, comparison = mixed_frame(0, rows=ROWS), mixed_frame(1, shift=0.5, rows=ROWS)
    (pandas_base, spark_base), (pandas_comparison, spark_comparison) = (
        datasets_of(spark, kind, frame, name) for frame, name in ((base, "base"), (comparison, "comparison")))
    predictions = pd.concat([base, comparison]).drop(columns=["target"]).reset_index(drop=True)
    params = {"bias_params": BiasParams(**PARAMS)} if kind == "bias" else {}
    project = Project(f"mixed table, {kind} datasets")
    on_pandas = project.snapshots.create(name="pandas", dataset=pandas_base, comparison_dataset=pandas_comparison,
                                         model=PrecalculatedModel(predictions, "pred"), **params)
    on_spark = project.snapshots.create(name="spark", dataset=spark_base, comparison_dataset=spark_comparison,
                                        model=SparkPrecalculatedModel(spark_frame(spark, predictions), "pred"),
                                        **params)
    return on_pandas, on_spark


@pytest.fixture(scope="module")
def twins(core_store, cluster_spark):
    """The pandas and Spark snapshots of a dataset kind, made once per kind;
    the kind "collected" pairs the twin of collected frames with the Spark
    snapshot of the bias kind."""
    made = {}

    def of(kind):
        if kind not in made:
            made[kind] = ((collected_snapshot(cluster_spark), of("bias")[1]) if kind == "collected"
                          else snapshots_of(cluster_spark, kind))
        return made[kind]

    return of


@pytest.fixture(scope="module")
def spark_outcomes(twins):
    """The outcome of a scan method on the Spark snapshot of a kind and the
    warnings it gave, run once for every twin compared with it."""
    seen = {}

    def of(kind, method):
        if (kind, method) not in seen:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                result = outcome(getattr(twins(kind)[1], method))
            seen[kind, method] = result, [str(w.message) for w in caught]
        return seen[kind, method]

    return of


# the scans a snapshot without bias parameters refuses on both back ends
BIAS_ONLY = {"scan_bias_metrics", "scan_demographic_leakage", "scan_bias_metrics_rca"}


def outcome(scan):
    """The scan's three frames, or the type and words of its refusal."""
    try:
        return scan()
    except Exception as error:  # the two sides must refuse alike
        return type(error), re.sub(r"<class '[\w.]+'>", "<class>", str(error))


@pytest.mark.parametrize("method", SCAN_METHODS)
@pytest.mark.parametrize("kind", ["bias", "simple"])
def test_scan_method_gives_the_pandas_issues(twins, spark_outcomes, kind, method):
    on_pandas = twins(kind)[0]
    spark_result, said = spark_outcomes(kind, method)
    assert not [text for text in said if "DRIVER_ROW_LIMIT" in text]  # every row fits the bound
    pandas_result = outcome(getattr(on_pandas, method))
    if kind == "simple" and method in BIAS_ONLY:
        assert isinstance(pandas_result[0], type) and spark_result == pandas_result
        return
    assert not isinstance(spark_result[0], type), spark_result
    assert not isinstance(pandas_result[0], type), pandas_result
    assert_same_issues(pandas_result, spark_result)


@pytest.mark.parametrize("method", SCAN_METHODS)
def test_a_twin_of_collected_frames_gives_the_spark_issues(twins, spark_outcomes, method):
    """The twin a user gets by collecting the Spark frames (toPandas()) holds
    the truth-value column as objects with None: the builders keep it a
    truth-value column, so its categories and conditions answer as Spark's."""
    collected = twins("collected")[0]
    assert str(collected.dataset.all_features["member"].dtype) == "boolean"
    spark_result, _ = spark_outcomes("bias", method)
    assert not isinstance(spark_result[0], type), spark_result
    assert_same_issues(outcome(getattr(collected, method)), spark_result)


@pytest.mark.parametrize("name", SCAN_CLASSES)
def test_scan_class_gives_the_pandas_issues(twins, name):
    on_pandas, on_spark = twins("bias")
    scan = getattr(snapshot_scans, name)
    # the per-feature metric scans take the features to scan (None: all)
    arguments = {"features": None} if "features" in inspect.signature(scan.execute).parameters else {}
    pandas_result, spark_result = (outcome(lambda: scan.scan(snapshot, **arguments)) for snapshot in (on_pandas, on_spark))
    assert not isinstance(spark_result[0], type), spark_result
    assert_same_issues(pandas_result, spark_result)


@pytest.mark.parametrize("method, error, message", SPARK_REFUSALS)
@pytest.mark.parametrize("kind", ["bias", "simple"])
def test_scans_without_a_spark_road_refuse_in_their_words(twins, kind, method, error, message):
    with pytest.raises(error, match=message):
        getattr(twins(kind)[1], method)()


@pytest.mark.parametrize("kind", ["bias", "simple"])
def test_data_profiles_describe_the_columns_as_the_twins_do(twins, kind):
    """The profiles that scan_data_changes turns into expectations: the same
    columns (a bias dataset's protected one last), kinds and counts."""
    def described(dataset):
        return [(p.feature, p.type, p.condition, int(p.distinct_values), int(p.missing_values),
                 plain(p.missing_values_percentage), plain(p.minimum), plain(p.maximum))
                for p in dataset.generate_data_profile().feature_profiles]

    on_pandas, on_spark = twins(kind)
    for side in ("dataset", "comparison_dataset"):
        assert described(getattr(on_spark, side)) == described(getattr(on_pandas, side))


def test_a_profile_grouped_by_a_column_is_refused_on_spark(twins):
    with pytest.raises(NotImplementedError, match="^Group By not implemented for Spark$"):
        twins("simple")[1].dataset.generate_data_profile(group_by="kind")


def test_fingerprints_against_another_snapshot_give_the_pandas_issues(twins):
    on_pandas, on_spark = twins("bias")
    project = Project("mixed table, fingerprints")
    others = [project.snapshots.create(name=f"{side.name} comparison", dataset=side.comparison_dataset, model=None)
              for side in (on_pandas, on_spark)]
    assert_same_issues(on_pandas.scan_fingerprints(others[0]), on_spark.scan_fingerprints(others[1]))
