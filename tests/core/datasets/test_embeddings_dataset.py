import abc
import types
import typing

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets import abstract_embeddings_dataset as aed
from zorq_quorvel.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset, EmbeddingsDatasetBackend
from zorq_quorvel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset

MEMBERS = ["backend", "checksum", "id", "name", "item_identifier", "items", "number_of_items", "embedding_values",
           "embedding_values_for"]


@pytest.fixture
def frame():
    return pd.DataFrame({"b": [1.0, 2.0, 3.0], "item_id": [10, 11, 10], "a": [0.5, 0.25, 0.125], "c": [7, 8, 9]},
                        index=[5, 6, 7])


def test_backend_enum_and_interface():
    assert [(m.name, m.value) for m in EmbeddingsDatasetBackend] == [("PANDAS", 0), ("SPARK", 1), ("POLARS", 2)]
    assert type(AbstractEmbeddingsDataset) is abc.ABCMeta
    assert AbstractEmbeddingsDataset.__orig_bases__ == (typing.Generic[aed.T, aed.V],)
    assert sorted(AbstractEmbeddingsDataset.__abstractmethods__) == sorted(MEMBERS)
    with pytest.raises(TypeError, match="abstract"):
        AbstractEmbeddingsDataset()
    partial = types.new_class("Partial", (AbstractEmbeddingsDataset,),
                              exec_body=lambda ns: ns.update({n: property(lambda s: 1) for n in MEMBERS[:-1]}))
    with pytest.raises(TypeError, match="embedding_values_for"):
        partial()
    full = types.new_class("Full", (partial,), exec_body=lambda ns: ns.update(embedding_values_for=lambda s, i: i))
    assert full().embedding_values_for(3) == 3
    # the declared bodies do nothing, so an implementation may call up to them
    assert AbstractEmbeddingsDataset.checksum.fget(full()) is None


def test_pandas_class_binds_frame_and_array():
    assert PandasEmbeddingsDataset.__orig_bases__ == (AbstractEmbeddingsDataset[pd.DataFrame, np.ndarray],)
    results = {name: typing.get_type_hints(PandasEmbeddingsDataset.__dict__[name].fget).get("return")
               for name in MEMBERS[:-1]}
    assert results == {"backend": EmbeddingsDatasetBackend, "checksum": str, "id": str, "name": str,
                       "item_identifier": str, "items": pd.DataFrame, "number_of_items": int,
                       "embedding_values": pd.DataFrame}


def test_data_layout(frame):
    ds = PandasEmbeddingsDataset(frame)
    data = ds.embedding_values
    assert data is ds.data
    assert list(data.columns) == ["item_id", "embedding"]
    assert list(data.index) == [5, 6, 7] and data["item_id"].dtype == frame["item_id"].dtype
    assert data["embedding"].dtype == object
    for (_, row), vec in zip(frame.iterrows(), data["embedding"]):
        assert isinstance(vec, np.ndarray) and vec.ndim == 1
        np.testing.assert_array_equal(vec, [row["b"], row["a"], row["c"]])
    # rows do not share memory
    data["embedding"].iloc[0][0] = -1.0
    assert data["embedding"].iloc[1][0] == 2.0


def test_vectors_match_row_wise_numpy_arrays():
    frame = pd.DataFrame({"item_id": ["x", "y"], "n": [1, 2], "flag": [True, False], "f": [0.5, 1.5]})
    ds = PandasEmbeddingsDataset(frame)
    expected = frame[["n", "flag", "f"]].agg(np.array, axis=1)
    for got, want in zip(ds.data["embedding"], expected):
        assert got.dtype == want.dtype and got.tolist() == want.tolist()


def test_members(frame):
    ds = PandasEmbeddingsDataset(frame, name="emb", item_col="item_id")
    assert ds.backend is EmbeddingsDatasetBackend.PANDAS
    assert (ds.name, ds.item_identifier, ds.number_of_items) == ("emb", "item_id", 3)
    items = ds.items
    assert isinstance(items, pd.DataFrame) and list(items.columns) == ["item_id"]
    assert items["item_id"].tolist() == [10, 11, 10]


@pytest.mark.parametrize("name, expected", [(None, "anonymous"), ("", ""), ("mine", "mine")])
def test_name(frame, name, expected):
    ds = PandasEmbeddingsDataset(frame, name=name)
    assert ds.name == expected
    assert ds._PandasEmbeddingsDataset__dataset_name == expected


def test_lookup_returns_first_stored_vector(frame):
    ds = PandasEmbeddingsDataset(frame)
    vec = ds.embedding_values_for(10)
    assert vec is ds.data["embedding"].iloc[0]
    np.testing.assert_array_equal(ds.embedding_values_for(11), [2.0, 0.25, 8])


def test_lookup_missing_item(frame):
    ds = PandasEmbeddingsDataset(frame)
    with pytest.raises(ValueError) as exc:
        ds.embedding_values_for(42)
    assert str(exc.value) == 'No item with id "42" in the dataset.'
    assert isinstance(exc.value.__cause__, IndexError)


def test_missing_item_column_fails_with_key_error(frame):
    with pytest.raises(KeyError):
        PandasEmbeddingsDataset(frame, item_col="nope")


def test_checksum_and_id(frame, frame_hash):
    ds = PandasEmbeddingsDataset(frame)
    expected = frame_hash(ds.data)
    assert ds.checksum == str(expected)
    assert ds.id == "dataset_" + str(expected)[:8]
    # rows, index, item column name and dataset name do not enter it
    other = frame.iloc[::-1].rename(columns={"item_id": "key"}).set_axis([1, 2, 3])
    twin = PandasEmbeddingsDataset(other, name="other", item_col="key")
    assert (twin.checksum, twin.id) == (ds.checksum, ds.id)
    # the checksum follows changes made through the stored frame
    ds.embedding_values.loc[5, "item_id"] = 99
    assert ds.checksum != twin.checksum


def test_empty_dataset(frame_hash):
    ds = PandasEmbeddingsDataset(pd.DataFrame({"item_id": [], "a": []}))
    assert ds.number_of_items == 0 and ds.checksum == "0" and ds.id == "dataset_0"
    with pytest.raises(ValueError, match="No item with id"):
        ds.embedding_values_for(1)
