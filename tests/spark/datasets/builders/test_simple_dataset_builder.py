import json
import re

import pytest

from zorq_quorvel.core.config import zorq_config
from zorq_quorvel.core.datasets.builders import simple_dataset_builder as pandas_builders
from zorq_quorvel.core.db import events
from zorq_quorvel.spark.datasets import SimpleSparkDataset, SimpleSparkDatasetBuilder, builders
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
def rows(spark):
    """40 rows: a float, a text, a small integer, a prediction and an integer target."""
    data = [(float(i), "ab"[i % 2], i % 3, float(i % 2), i % 2) for i in range(40)]
    return spark.createDataFrame(data, "x double, city string, grade int, p double, y int")


def named_builder(*names):
    return SimpleSparkDatasetBuilder().add_feature_names(list(names))


def test_package_exports_and_error_kind():
    assert builders.__all__ == ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
    assert issubclass(DatasetError, Exception) and not issubclass(DatasetError, pandas_builders.DatasetError)
    assert not issubclass(pandas_builders.DatasetError, DatasetError)


def test_fresh_builder_and_reset_keeps_the_seed():
    builder = SimpleSparkDatasetBuilder()
    assert (builder.feature_data, builder.name, builder.target_name, builder.prediction_name) == (None, "", "", None)
    assert builder.splits == () and builder.target_categorical is True and not hasattr(builder, "random_seed")
    assert builder.add_train_test_valid_splits() is builder
    assert builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 2
    builder.add_name("n").add_feature_names(["a"]).add_categorical_features(["a"]).set_continuous_target()
    builder.reset()
    assert builder.splits == () and builder.random_seed == 2 and builder.name == "" and builder.feature_names == []
    assert builder.categorical_features == [] and builder.target_categorical is True


@pytest.mark.parametrize(
    "weights, stored",
    [
        ((3, 1, 1), (0.6, 0.2, 0.2)),
        ((0.7, 0.2, 0.1), (0.7000000000000001, 0.20000000000000004, 0.10000000000000002)),
        ((1, 0, 0), (1, 0, 0)),
        ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0)),
    ],
)
def test_split_weights_are_normalised_exactly(weights, stored):
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits(weights, 7)
    assert builder.splits == stored and builder.random_seed == 7


@pytest.mark.parametrize("weights, said", [
    ((0.0, 0.2, 0.1), "give the training split no rows"),
    ((0.6, -0.1, 0.5), "give the validation split a share of -0.1"),
])
def test_weights_that_place_no_usable_rows_are_refused_as_on_pandas(weights, said):
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits((3, 1, 1), 5)
    with pytest.raises(DatasetError, match=rf"^train_valid_test_splits {re.escape(repr(weights))} {re.escape(said)}"):
        builder.add_train_test_valid_splits(weights, 9)
    assert builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 5


def test_zero_weights_leave_the_splits_alone():
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits((3, 1, 1), 5)
    with pytest.raises(ZeroDivisionError):
        builder.add_train_test_valid_splits((0, 0, 0), 9)
    assert builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 5


def test_main_roles_split_the_predictors_and_id_date_only_take_names():
    builder = named_builder("a", "b", "c").add_categorical_features(["a"])
    assert builder.categorical_features == ["a"] and sorted(builder.continuous_features) == ["b", "c"]
    builder = named_builder("a", "b", "c").add_continuous_features(["a"])
    assert builder.continuous_features == ["a"] and sorted(builder.categorical_features) == ["b", "c"]
    held = builder.categorical_features
    builder.add_id_features(["c"])
    assert builder.categorical_features == ["b"] and builder.id_features == ["c"]
    builder.add_categorical_features(["a"])
    assert builder.continuous_features == ["b"] and builder.categorical_features is held
    assert named_builder("a").add_continuous_features(["a", "a"]).continuous_features == ["a"]
    assert named_builder("a").add_categorical_features(["a", "a"]).categorical_features == ["a", "a"]


def test_role_adders_refuse_unknown_names_and_change_nothing():
    builder = named_builder("a", "b").add_categorical_features(["a"])
    with pytest.raises(DatasetError, match=r"^The features \{'z'\} are not in the set$"):
        builder.add_continuous_features(["a", "z"])
    assert builder.categorical_features == ["a"] and builder.continuous_features == ["b"]
    with pytest.raises(DatasetError, match="are not in the set$") as refused:
        SimpleSparkDatasetBuilder().add_date_features(["d", "e"])
    assert "'d'" in str(refused.value) and "'e'" in str(refused.value)


def test_build_counts_only_given_parts_and_stops_at_the_first_with_rows(spark, rows):
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        SimpleSparkDatasetBuilder().build()
    empty = rows.limit(0)
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        (named_builder("x").add_feature_training_data(empty).add_feature_validation_data(empty)
         .add_feature_test_data(empty).build())
    names = ["x", "city", "grade", "p"]
    only_validation = (named_builder(*names).add_target_name("y").add_categorical_features(["city"])
                       .add_feature_validation_data(rows).add_name("v").build())
    assert isinstance(only_validation, SimpleSparkDataset)
    assert only_validation.number_of_validation_samples == 40 and only_validation.number_of_training_samples == 0
    assert only_validation.name == "v"


def test_build_splits_the_whole_frame_over_separate_parts(rows):
    names = ["x", "city", "grade", "p"]
    builder = (named_builder(*names).add_target_name("y").add_categorical_features(["city"])
               .add_feature_training_data(rows.limit(1)).add_feature_data(rows)
               .add_train_test_valid_splits((0.5, 0.5, 0.0), 3))
    dataset = builder.build()
    assert dataset.number_of_training_samples + dataset.number_of_validation_samples == 40
    assert builder.training_data is not None and dataset.number_of_testing_samples == 0
    with pytest.raises(ValueError):
        builder.add_train_test_valid_splits((0.5, 0.5)).build()


def test_from_spark_dataframe_guesses_roles_and_keeps_prediction_as_feature(rows):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(rows, target_feature="y", prediction_feature="p",
                                                            dataset_name="d")
    assert builder.feature_names == ["x", "city", "grade", "p"] and builder.target_name == "y"
    assert builder.prediction_name == "p" and builder.name == "d" and builder.splits == (0.6, 0.2, 0.2)
    # 40 rows: integer columns are continuous (2/40 is not below 0.001), text is categorical
    assert builder.categorical_features == ["city"] and builder.target_categorical is False
    cat = ["city", "y"]
    listed = SimpleSparkDatasetBuilder.from_spark_dataframe(rows, cat_features=cat, cont_features=["x"],
                                                           id_features=[])
    assert listed.target_name == "y" and listed.target_categorical is True and cat == ["city", "y"]
    assert listed.categorical_features == ["city"]
    # the columns there are, as the pandas builder names them
    with pytest.raises(DatasetError, match=r"^Target feature z not present in dataframe\. The columns are: 'x', "
                                           r"'city', 'grade', 'p', 'y'\.$"):
        SimpleSparkDatasetBuilder.from_spark_dataframe(rows, target_feature="z")


def test_from_split_frames_checks_parts_and_fills_missing_ones(spark, rows):
    train, valid = rows.limit(30), rows.limit(10)
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(train, valid, target_feature="y",
                                                                   prediction_feature="p", cont_features=["x", "grade"])
    # the prediction column stays a feature (the dataset needs every other column) and is not categorical
    assert builder.feature_names == ["x", "city", "grade", "p"] and builder.continuous_features.count("p") == 1
    assert builder.categorical_features == ["city"] and builder.test_data.count() == 0
    dataset = builder.build()
    assert dataset.prediction_name == "p" and dataset.number_of_training_samples == 30
    other = spark.createDataFrame([(1.0,)], "w double")
    with pytest.raises(DatasetError, match="^Validation dataframe contains columns not in training dataframe$"):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(train, other)
    with pytest.raises(DatasetError, match="^Duplicate columns in testing dataframe.$"):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(train, testing=rows.select("x", "x"))
    with pytest.raises(DatasetError, match=r"^Target feature  not present in dataframe\. The columns are: 'x', "
                                           r"'city', 'grade', 'p', 'y'\.$"):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(train, target_feature="")
    with pytest.raises(ValueError):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(train, target_feature="y", prediction_feature="q")


def test_convert_date_columns(spark):
    frame = spark.createDataFrame([("2024-01-02", "03/02/2024")], "d string, e string")
    same = SimpleSparkDatasetBuilder.convert_date_columns(frame, ["d"])
    assert same is frame and SimpleSparkDatasetBuilder.convert_date_columns(frame, None, True) is frame
    converted = SimpleSparkDatasetBuilder.convert_date_columns(frame, ["e", "missing"], True, "dd/MM/yyyy")
    assert converted.columns == ["d", "e"] and dict(converted.dtypes)["e"] == "timestamp"
    assert str(converted.first()["e"].date()) == "2024-02-03"


def test_dataset_reads_the_configuration_and_announces(config, created, rows):
    config({"dataset": {"label": "y", "cat_col": ["city"]}})
    dataset = SimpleSparkDatasetBuilder.dataset(features=rows)
    assert dataset.target_name == "y" and dataset.number_of_testing_samples == 0 and created == [dataset]
    quiet = SimpleSparkDatasetBuilder.datasets(training_features=rows, prediction="p", register_creation=False)
    assert quiet.target_name == "y" and quiet.prediction_name == "p" and created == [dataset]


def test_unknown_configuration_extras_are_refused(config, rows):
    config({"dataset": {"label": "y", "extras": {"not_a_parameter": 1}}})
    with pytest.raises(TypeError):
        SimpleSparkDatasetBuilder.dataset(features=rows)


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda rows: SimpleSparkDatasetBuilder.dataset(features=rows, target=rows, label="y", prediction="y"),
         DatasetError, "The prediction column cannot be the same as the target/label column"),
        (lambda rows: SimpleSparkDatasetBuilder.dataset(features=rows, target=rows),
         ValueError, "For a spark dataset the target should be in the same dataframe as the features"),
        (lambda rows: SimpleSparkDatasetBuilder.datasets(training_features=rows, validation_target=rows,
                                                         training_target=rows),
         ValueError, "For a spark dataset the training target should be in the same dataframe as the features"),
        (lambda rows: SimpleSparkDatasetBuilder.datasets(training_features=rows, testing_target=rows),
         ValueError, "For a spark dataset the testing target should be in the same dataframe as the features"),
    ],
)
def test_entry_point_refusals(rows, created, call, kind, message):
    with pytest.raises(kind) as refused:
        call(rows)
    assert type(refused.value) is kind and str(refused.value) == message and created == []


@pytest.mark.parametrize("entry", ["dataset", "datasets"])
@pytest.mark.parametrize("keyword", ["cat_col", "cont_col", "id_col", "date_col"])
def test_a_role_list_naming_no_column_is_refused_with_the_columns(rows, entry, keyword):
    frames = {"features": rows} if entry == "dataset" else {"training_features": rows}
    with pytest.raises(DatasetError) as refused:
        getattr(SimpleSparkDatasetBuilder, entry)(label="y", **frames, **{keyword: ["x", "cty"]})
    assert str(refused.value) == (f"{keyword} names a column that the data does not have: 'cty'. "
                                  "The columns are: 'x', 'city', 'grade', 'p', 'y'.")


def test_naming_a_continuous_column_leaves_the_other_columns_their_types(rows):
    guessed = SimpleSparkDatasetBuilder.dataset(features=rows, label="y")
    named = SimpleSparkDatasetBuilder.dataset(features=rows, label="y", cont_col=["x"])
    assert list(guessed.categorical_features) == list(named.categorical_features) == ["city"]
    assert set(named.continuous_features) == set(guessed.continuous_features) == {"x", "grade", "p"}


def test_the_role_adders_read_an_iterator_once_and_name_few_unknown_names():
    builder = named_builder("a", "b", "c")
    builder.add_categorical_features(iter(["a"])).add_continuous_features(iter(["b"])).add_id_features(iter(["c"]))
    assert list(builder.categorical_features) == ["a"] and list(builder.continuous_features) == ["b"]
    assert list(builder.id_features) == ["c"]
    with pytest.raises(DatasetError, match=r"and 11990 more \(12000 in all\)") as refused:
        builder.add_date_features([f"z{i}" for i in range(12000)])
    assert len(str(refused.value)) < 1000
