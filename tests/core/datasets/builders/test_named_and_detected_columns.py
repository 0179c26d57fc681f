"""What the builders make of the columns a caller names and of those they
do not: a name of no column is refused with the columns there are, naming
some columns leaves the types of the others as they were, a date-time column
is a date without being named, a target with missing values is refused, and
the pandas and Spark builders take their role keywords from one list."""
import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import DatasetError
from zorq_quorvel.core.utils import load_sample


@pytest.fixture(scope="module")
def cancer():
    """Five features of scikit-learn's breast-cancer table and its target, shuffled."""
    table = load_breast_cancer(as_frame=True).frame.sample(frac=1, random_state=1).reset_index(drop=True)
    table = table[list(table.columns[:5]) + ["target"]]
    table["group"] = np.arange(len(table)) % 2
    return table


def bias_params(protected="group"):
    return BiasParams(protected=protected, privileged=1, unprivileged=0, positive_outcome_label=1,
                      negative_outcome_label=0)


# ---------------------------------------------------------------- names of no column

def build_one(builder, table, roles):
    if builder is BiasDatasetBuilder:
        roles = {"bias_params": bias_params(), **roles}
    return builder.dataset(features=table, label="target", **roles)


def build_split(builder, table, roles):
    if builder is BiasDatasetBuilder:
        roles = {"bias_params": bias_params(), **roles}
    return builder.datasets(training_features=table[:400], validation_features=table[400:], label="target", **roles)


@pytest.mark.parametrize("build", [build_one, build_split], ids=["dataset", "datasets"])
@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
@pytest.mark.parametrize(
    "roles, keyword, unknown",
    [
        ({"cont_col": ["mean radiuss"]}, "cont_col", "'mean radiuss'"),
        ({"cat_col": ["nope"]}, "cat_col", "'nope'"),
        ({"date_col": ["seen"]}, "date_col", "'seen'"),
        ({"id_col": ["key"]}, "id_col", "'key'"),
        ({"cont_col": ["mean radius", "radius", "area"]}, "cont_col", "'radius', 'area'"),
    ],
)
def test_a_role_list_naming_no_column_is_refused_with_the_columns(cancer, build, builder, roles, keyword, unknown):
    with pytest.raises(DatasetError) as refused:
        build(builder, cancer, roles)
    message = str(refused.value)
    assert message.startswith(f"{keyword} names ") and unknown in message
    assert "The columns are: 'mean radius', 'mean texture'" in message and "'target'" in message


def test_a_protected_column_of_no_column_is_refused_with_the_columns(cancer):
    with pytest.raises(DatasetError, match=r"^bias_params.protected names a column .*: 'sex'\. The columns are: "):
        BiasDatasetBuilder.dataset(features=cancer, label="target", bias_params=bias_params("sex"))


@pytest.mark.parametrize("constructor", ["from_dataframe", "from_split_dataframes"])
def test_the_constructors_refuse_a_continuous_name_of_no_feature(cancer, constructor):
    frames = {"x": cancer} if constructor == "from_dataframe" else {"training": cancer}
    with pytest.raises(DatasetError, match=r"^The features \{'mean radiuss'\} are not in the set$"):
        getattr(SimpleDatasetBuilder, constructor)(**frames, target_feature="target", cont_features=["mean radiuss"])


def test_names_of_columns_pass_and_keep_their_roles(cancer):
    built = SimpleDatasetBuilder.dataset(features=cancer, label="target", cont_col=["mean radius", "group"])
    assert "mean radius" in built.continuous_features and "group" in built.continuous_features


# ---------------------------------------------------------------- the types of the columns not named

@pytest.fixture(scope="module")
def adult():
    """The package's adult sample, repeated until the guess types its small-range numbers categorical."""
    return pd.concat([load_sample("adult")] * 40, ignore_index=True)


def test_naming_the_continuous_columns_the_warning_advises_changes_no_other_column(adult, caplog):
    guessed = SimpleDatasetBuilder.dataset(features=adult, label="income")
    advised = ["age", "education_num", "hours_per_week"]
    assert set(advised) <= set(guessed.categorical_features)
    assert "cont_col=['age', 'education_num', 'hours_per_week']" in caplog.text
    named = SimpleDatasetBuilder.dataset(features=adult, label="income", cont_col=advised)
    assert "capital_gain" in guessed.continuous_features and "capital_gain" in named.continuous_features
    assert set(named.categorical_features) == set(guessed.categorical_features) - set(advised)
    assert set(named.continuous_features) == set(guessed.continuous_features) | set(advised)


def test_naming_a_categorical_column_leaves_the_text_columns_categorical(adult):
    guessed = SimpleDatasetBuilder.dataset(features=adult, label="income")
    named = SimpleDatasetBuilder.dataset(features=adult, label="income", cat_col=["capital_gain"])
    assert set(named.categorical_features) == set(guessed.categorical_features) | {"capital_gain"}
    assert "workclass" in named.categorical_features and "workclass" not in named.continuous_features


# ---------------------------------------------------------------- long and one-pass role lists

@pytest.mark.parametrize("keyword", ["cat_col", "cont_col", "id_col"])
def test_many_unknown_names_are_refused_fast_with_the_first_few_and_a_count(cancer, keyword):
    import time

    names = [f"nope {i}" for i in range(20000)]
    started = time.perf_counter()
    with pytest.raises(DatasetError) as refused:
        SimpleDatasetBuilder.dataset(features=cancer, label="target", **{keyword: names})
    assert time.perf_counter() - started < 2.0  # a check quadratic in the names took seconds here
    message = str(refused.value)
    assert "'nope 0', 'nope 1'" in message and "and 19990 more (20000 in all)" in message
    assert len(message) < 1000


@pytest.mark.parametrize("build", [build_one, build_split], ids=["dataset", "datasets"])
@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_a_role_list_given_as_an_iterator_is_read_once(cancer, build, builder):
    table = cancer.copy()
    table["grade"] = np.arange(len(table)) % 3
    built = build(builder, table, {"cat_col": iter(["grade"]), "cont_col": (name for name in ["mean radius"])})
    assert "grade" in built.categorical_features and "mean radius" in built.continuous_features


def test_the_builders_role_adders_read_an_iterator_once():
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b", "c"])
    builder.add_categorical_features(iter(["a"])).add_continuous_features(iter(["b"]))
    assert "a" in builder.categorical_features and "b" in builder.continuous_features
    with pytest.raises(DatasetError, match=r"and 11990 more \(12000 in all\)"):
        builder.add_id_features([f"z{i}" for i in range(12000)])


# ---------------------------------------------------------------- nullable and unsigned numbers

@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_nullable_and_unsigned_numbers_are_typed_as_their_plain_counterparts(builder):
    rows = 600
    values = np.random.default_rng(2).normal(size=rows)
    table = pd.DataFrame({
        "float64": values, "Float64": pd.Series(values, dtype="Float64"),
        "int64": np.arange(rows), "Int64": pd.Series(np.arange(rows), dtype="Int64"),
        "UInt16": pd.Series(np.arange(rows), dtype="UInt16"), "uint32": np.arange(rows).astype("uint32"),
        "uint64": np.arange(rows).astype("uint64"),
        "int8": (np.arange(rows) % 5).astype("int8"), "Int8": pd.Series(np.arange(rows) % 5, dtype="Int8"),
        "UInt8": pd.Series(np.arange(rows) % 5, dtype="UInt8"), "boolean": pd.Series(np.arange(rows) % 2 == 0,
                                                                                      dtype="boolean"),
        "group": np.arange(rows) % 2, "target": np.arange(rows) % 2,
    })
    table.loc[::50, "Float64"] = pd.NA
    table.loc[::50, "Int64"] = pd.NA
    built = build_one(builder, table, {})
    assert {"float64", "Float64", "int64", "Int64", "UInt16", "uint32", "uint64"} <= set(built.continuous_features)
    assert {"int8", "Int8", "UInt8", "boolean"} <= set(built.categorical_features)


def test_the_build_names_the_numeric_columns_the_ratio_rule_made_categorical(caplog):
    rows = 3000
    table = pd.DataFrame({
        "Int64": pd.Series(np.arange(rows) % 2, dtype="Int64"), "uint32": (np.arange(rows) % 2).astype("uint32"),
        "Float64": pd.Series(np.arange(rows) % 2 / 2, dtype="Float64"), "spread": np.arange(rows) * 1.5,
        "target": np.arange(rows) % 2,
    })
    built = SimpleDatasetBuilder.dataset(features=table, label="target")
    assert {"Int64", "uint32", "Float64"} <= set(built.categorical_features)
    assert "spread" in built.continuous_features
    (warning,) = [record.getMessage() for record in caplog.records if "typed categorical" in record.getMessage()]
    assert "'Int64' (2 distinct values)" in warning and "'uint32' (2 distinct values)" in warning
    assert "cont_col=['Int64', 'uint32', 'Float64']" in warning


# ---------------------------------------------------------------- free text

def notes_table(rows=2000):
    rng = np.random.default_rng(7)
    return pd.DataFrame({"x": rng.normal(size=rows), "city": rng.choice(["north", "south", "east"], rows),
                         "note": [f"customer {i} called about order {rng.integers(10**6)}" for i in range(rows)],
                         "target": np.arange(rows) % 2})


def free_text_warnings(caplog):
    return [record.getMessage() for record in caplog.records if "one distinct value per row" in record.getMessage()]


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_a_text_column_with_a_value_per_row_is_named_at_build(builder, caplog):
    built = build_one(builder, notes_table().assign(group=np.arange(2000) % 2), {})
    (warning,) = free_text_warnings(caplog)
    assert "'note' (2000 distinct values in 2000 rows)" in warning and "id_col=['note']" in warning
    assert "'city'" not in warning
    assert "note" in built.categorical_features  # typed as before; the warning says how to leave it out


@pytest.mark.parametrize("roles", [{"id_col": ["note"]}, {"cat_col": ["note"]}], ids=["id_col", "cat_col"])
def test_a_text_column_the_caller_named_is_not_warned_about(roles, caplog):
    built = SimpleDatasetBuilder.dataset(features=notes_table(), label="target", **roles)
    assert free_text_warnings(caplog) == []
    assert ("note" in built.feature_names) == ("cat_col" in roles)


# ---------------------------------------------------------------- date-time columns not named

@pytest.mark.parametrize("zone", [None, "Europe/Amsterdam"], ids=["naive", "time-zone"])
@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_a_date_time_column_not_named_is_a_date(cancer, builder, zone, caplog):
    table = cancer.copy()
    table["seen"] = pd.date_range("2020-01-01", periods=len(table), freq="D", tz=zone)
    built = build_one(builder, table, {})
    declared = build_one(builder, table, {"date_col": ["seen"]})
    assert "seen" not in built.feature_names and list(built.date_features.columns) == ["seen"]
    assert built.feature_names == declared.feature_names
    assert "seen" not in built.categorical_features + built.continuous_features
    assert list(built.features_training.columns) == list(declared.features_training.columns)
    assert "taken as date features" in caplog.text and "['seen']" in caplog.text


def test_a_date_time_column_named_in_another_role_keeps_that_role(cancer):
    table = cancer.copy()
    table["seen"] = pd.date_range("2020-01-01", periods=len(table), freq="D")
    built = SimpleDatasetBuilder.dataset(features=table, label="target", id_col=["seen"])
    assert built.id_features.columns.tolist() == ["seen"] and built.date_features.empty


# ---------------------------------------------------------------- missing target values

@pytest.mark.parametrize(
    "build",
    [
        lambda table: SimpleDatasetBuilder.dataset(features=table, label="target"),
        lambda table: SimpleDatasetBuilder.datasets(training_features=table[:400], validation_features=table[400:],
                                                    label="target"),
        lambda table: BiasDatasetBuilder.dataset(features=table, label="target", bias_params=bias_params()),
        lambda table: SimpleDatasetBuilder.from_dataframe(table, target_feature="target").build(),
    ],
    ids=["dataset", "datasets", "bias dataset", "from_dataframe"],
)
def test_a_target_with_missing_values_is_refused_with_their_count(cancer, build):
    table = cancer.copy()
    table.loc[[3, 10, 450], "target"] = np.nan
    with pytest.raises(DatasetError, match=r"^The target column 'target' has 3 missing values among its 569 rows"):
        build(table)


# ---------------------------------------------------------------- one list of keywords

def role_parameters(function, names):
    parameters = inspect.signature(function).parameters
    return [(name, parameters[name].default, str(parameters[name].annotation)) for name in names]


def test_the_pandas_and_spark_builders_share_their_role_keywords():
    pytest.importorskip("pyspark")
    from zorq_quorvel.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

    constructor_roles = ["target_feature", "prediction_feature", "cat_features", "cont_features", "id_features",
                         "date_features"]
    entry_roles = ["label", "prediction", "cat_col", "cont_col", "id_col", "date_col"]
    pandas_roles = role_parameters(SimpleDatasetBuilder.from_dataframe, constructor_roles)
    assert role_parameters(SimpleSparkDatasetBuilder.from_spark_dataframe, constructor_roles) == pandas_roles
    assert role_parameters(SimpleSparkDatasetBuilder.from_split_spark_dataframes, constructor_roles) == pandas_roles
    for entry in ("dataset", "datasets"):
        pandas_entry = role_parameters(getattr(SimpleDatasetBuilder, entry), entry_roles)
        assert role_parameters(getattr(SimpleSparkDatasetBuilder, entry), entry_roles) == pandas_entry
        assert all(default is None for _, default, _ in pandas_entry)
