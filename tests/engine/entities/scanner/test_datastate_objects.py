"""Concrete data state kinds: feature names, data frames and lengths."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.entities.scanner import DataStateFactory, DataStateType
from zorq_quorvel.engine.entities.scanner import datastate_objects as kinds


def state_of(value):
    return DataStateFactory.create_datastate(line_no=1, value=value)


@pytest.mark.parametrize(
    "series, feature, column",
    [(pd.Series([1, 2]), "0", "0"), (pd.Series([1, 2], name=0), "0", "0"), (pd.Series([1, 2], name=""), "0", ""),
     (pd.Series([1, 2], name="s"), "s", "s")],
)
def test_pandas_series(series, feature, column):
    state = state_of(series)
    assert state.features == [feature] and list(state.dataframe.columns) == [column] and len(state) == 2


def test_pandas_frame_with_repeated_columns():
    frame = pd.DataFrame([[1, 2, 3]], columns=["a", "b", "a"])
    state = state_of(frame)
    assert state.features == ["a_0", "b", "a_1"] and list(state.dataframe.columns) == ["a_0", "b", "a_1"]
    assert list(frame.columns) == ["a", "b", "a"] and state.dataframe is not frame and not state.is_lazy


def test_numpy_arrays_follow_the_role():
    vector = state_of(np.arange(10))
    assert vector.features == ["ndarray_generic_col1"] and vector.dataframe.shape == (10, 1) and len(vector) == 10
    table = state_of(np.zeros((5, 3)))
    assert table.features == ["ndarray_generic_col1", "ndarray_generic_col2", "ndarray_generic_col3"]
    table.datastate_type = DataStateType.DATASET
    assert table.features[0] == "ndarray_dataset_col1"
    structured = state_of(np.array([(1, 2.0)], dtype=[("x", int), ("y", float)]))
    assert structured.features == ["x", "y"]


def test_polars_kinds():
    pl = pytest.importorskip("polars")
    frame = state_of(pl.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}))
    assert type(frame).__name__ == "PolarsDataFrameState" and frame.features == ["a", "b"] and len(frame) == 3
    assert list(frame.dataframe.columns) == ["a", "b"] and not frame.is_lazy
    series = state_of(pl.Series("s", [1, 2]))
    assert series.features == ["s"] and list(series.dataframe.columns) == ["s"]
    lazy = state_of(pl.DataFrame({"a": [1, 2]}).lazy().with_columns((pl.col("a") * 2).alias("b")))
    assert type(lazy).__name__ == "PolarsLazyDataFrameState" and lazy.is_lazy
    assert lazy.features == ["a", "b"] and len(lazy) == 2 and lazy.dataframe["b"].tolist() == [2, 4]


def test_optional_libraries_follow_their_imports():
    assert kinds.pyspark_available == hasattr(kinds, "SparkDataFrameState")
    assert (kinds.tf is not None and kinds.tf_data is not None) == hasattr(kinds, "TensorflowTensorState")


def test_tensorflow_kinds():
    tf = pytest.importorskip("tensorflow")
    tensor = state_of(tf.constant([[1.0, 2.0]] * 4))
    assert tensor.features == ["tensor_generic_col0", "tensor_generic_col1"] and len(tensor) == 4
    assert state_of(tf.constant([1.0, 2.0])).features == ["tensor_generic_col1"]
    pairs = state_of(tf.data.Dataset.from_tensor_slices((np.zeros((3, 2)), np.zeros(3))))
    assert pairs.features == ["tensorflow_dataset_generic_col1"]


def test_spark_kind():
    pytest.importorskip("pyspark")
    from pyspark.sql import SparkSession

    spark = SparkSession.builder.master("local[1]").getOrCreate()
    state = state_of(spark.createDataFrame(pd.DataFrame({"a": [1, 2]})))
    assert state.features == ["a"] and len(state) == 2 and state.is_lazy
