import inspect
import json

import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.config import zorq_config
from zorq_quorvel.core.db import events
from zorq_quorvel.spark.datasets import BiasSparkDataset, BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from zorq_quorvel.spark.datasets.builders.simple_dataset_builder import DatasetError


@pytest.fixture
def config(tmp_path):
    """Loads a configuration document for the length of the test."""
    managers = []

    def load(doc):
        path = tmp_path / "config.json"
        path.write_text(json.dumps(doc))
        manager = zorq_config(path)
        manager.__enter__()
        managers.append(manager)

    yield load
    for manager in reversed(managers):
        manager.__exit__(None, None, None)


@pytest.fixture
def created():
    """The datasets announced on the event bus during the test."""
    seen = []

    def handler(event, *args):
        if event == events.Events.DATASET_CREATED:
            seen.append(args[0])

    events.add_global_handler(handler)
    yield seen
    events.remove_global_handler(handler)


@pytest.fixture(scope="module")
def people(spark):
    rows = [(float(i), "f" if i % 2 else "m", i % 3, i % 2) for i in range(40)]
    return spark.createDataFrame(rows, "x double, sex string, grade int, y int")


def test_fresh_builder_and_adders():
    builder = BiasSparkDatasetBuilder()
    assert (builder.protected_name, builder.retain_protected_feature, builder.splits, builder.target_name) == (
        None, False, (), "")
    assert builder.add_protected_name("sex") is builder and builder.set_retain_protected_feature(True) is builder
    assert issubclass(BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder)
    assert list(inspect.signature(BiasSparkDatasetBuilder.dataset).parameters)[:3] == ["features", "label", "prediction"]


def test_from_spark_dataframe_configures_without_building(people):
    categorical = ["sex", "grade"]
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(
        people, target_feature="y", cat_features=categorical, cont_features=["x"], protected_feature="sex")
    assert isinstance(builder, BiasSparkDatasetBuilder) and builder.feature_data is people
    assert categorical == ["sex", "grade"] and builder.categorical_features == ["grade"]
    assert builder.feature_names == ["x", "sex", "grade"] and builder.splits == (0.6, 0.2, 0.2)
    assert (builder.protected_name, builder.retain_protected_feature) == ("sex", False)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(target_feature="label", protected_feature="race"),
         "Target feature label not present in dataframe. The columns are: 'x', 'sex', 'grade', 'y'."),
        (dict(), "No protected feature specified. You might want to use a SimpleDataset."),
        (dict(protected_feature="race"),
         "Protected feature race not present in dataframe. The columns are: 'x', 'sex', 'grade', 'y'."),
    ],
)
def test_from_spark_dataframe_refusals(people, arguments, message):
    with pytest.raises(DatasetError) as error:
        BiasSparkDatasetBuilder.from_spark_dataframe(people, **arguments)
    assert str(error.value) == message


def test_from_split_frames_checks_each_given_part(people):
    with pytest.raises(DatasetError, match="^Protected feature sex not present in validation dataframe.$"):
        BiasSparkDatasetBuilder.from_split_spark_dataframes(
            None, people.drop("sex"), people, target_feature="y", protected_feature="sex")
    builder = BiasSparkDatasetBuilder.from_split_spark_dataframes(
        people.limit(30), people.limit(10), None, target_feature="y", cat_features=["sex", "grade"],
        protected_feature="sex", retain_protected_feature=True)
    dataset = builder.build()
    assert isinstance(dataset, BiasSparkDataset) and dataset.number_of_samples == 40
    assert dataset.number_of_testing_samples == 0 and "sex" in dataset.feature_names


def test_build_splits_the_whole_frame_and_refuses_no_rows(spark, people):
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(
        people, target_feature="y", cat_features=["sex", "grade"], protected_feature="sex", splits=(0.5, 0.5, 0.0))
    dataset = builder.build()
    assert dataset.protected_name == "sex" and "sex" not in dataset.feature_names
    assert dataset.number_of_training_samples + dataset.number_of_validation_samples == 40
    assert dataset.number_of_testing_samples == 0 and len(dataset.overall_checksum) == 16
    empty = BiasSparkDatasetBuilder.from_spark_dataframe(people.limit(0), protected_feature="sex", cat_features=["sex"])
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        empty.build()


def test_dataset_reads_the_configuration_and_announces(config, created, people):
    config({"dataset": {"label": "y", "cat_col": ["sex", "grade"],
                        "bias_params": {"protected": "sex", "privileged": "m", "unprivileged": "f",
                                        "positive_outcome_label": 1, "negative_outcome_label": 0}}})
    dataset = BiasSparkDatasetBuilder.dataset(features=people)
    assert dataset.protected_name == "sex" and dataset.target_name == "y"
    assert dataset.number_of_testing_samples == 0 and created == [dataset]
    quiet = BiasSparkDatasetBuilder.datasets(training_features=people, register_creation=False)
    assert quiet.number_of_training_samples == 40 and created == [dataset]
    assert BiasSparkDatasetBuilder.bias_params().protected == "sex"


def test_dataset_refusals(people, created):
    with pytest.raises(DatasetError, match="^The prediction column cannot be the same as the target/label column$"):
        BiasSparkDatasetBuilder.dataset(features=people, label="y", prediction="y")
    with pytest.raises(DatasetError, match="^No protected feature specified"):
        BiasSparkDatasetBuilder.dataset(features=people, label="y")
    assert created == []


def test_bias_params_record():
    given = BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1,
                       negative_outcome_label=0)
    assert BiasSparkDatasetBuilder.bias_params(given) is given
    made = BiasSparkDatasetBuilder.bias_params()
    assert (made.protected, made.privileged, made.negative_outcome_label) == (None, None, None)


def test_roles_guessed_from_the_column_types(people):
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature="sex", splits=(1, 1, 0),
                                                           predicted_feature="grade")
    # few rows: the integer columns count as continuous, the text column as categorical
    assert builder.categorical_features == ["sex"] and builder.continuous_features == ["x", "grade"]
    assert builder.target_name == "y" and builder.target_categorical is False
    assert builder.splits == (0.5, 0.5, 0.0) and builder.prediction_name == "grade"
    dataset = builder.build()
    assert dataset.prediction_name == "grade" and not dataset.target_categorical
