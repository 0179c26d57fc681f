import abc
import sys
import types
import typing

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets import abstract_timeseries_dataset as atd
from zorq_quorvel.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from zorq_quorvel.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset

MESSAGE = "'data' must be timeseries data with timeseries index"


@pytest.fixture
def series():
    return pd.Series([1.0, 2.5, 3.0, 2.0], index=pd.date_range("2024-01-01", periods=4, freq="D"))


def test_interface():
    assert type(AbstractTimeseriesDataset) is abc.ABCMeta
    assert AbstractTimeseriesDataset.__orig_bases__ == (abc.ABC, typing.Generic[atd.V])
    assert atd.V.__name__ == "S"
    assert sorted(AbstractTimeseriesDataset.__abstractmethods__) == sorted(
        ["data", "predictions", "overall_checksum", "id", "name"])
    with pytest.raises(TypeError, match="abstract"):
        AbstractTimeseriesDataset()
    assert issubclass(PandasTimeSeriesDataset, AbstractTimeseriesDataset)
    assert PandasTimeSeriesDataset.__bases__ == (AbstractTimeseriesDataset,)
    frame_or_series = typing.Union[pd.DataFrame, pd.Series]
    results = {name: typing.get_type_hints(PandasTimeSeriesDataset.__dict__[name].fget).get("return")
               for name in ("data", "predictions", "overall_checksum", "id", "name")}
    assert results == {"data": frame_or_series, "predictions": frame_or_series, "overall_checksum": str,
                       "id": str, "name": str}


def test_series_dataset(series, frame_hash):
    preds = series * 0.9
    ds = PandasTimeSeriesDataset(series, "sales", preds)
    assert ds.data is series and ds.predictions is preds and ds.name == "sales"
    assert ds.overall_checksum == frame_hash(series.to_frame())
    assert isinstance(ds.overall_checksum, int)
    assert ds.id == "ts_" + str(abs(hash("sales")))
    assert bool(ds) and ds == ds and ds != PandasTimeSeriesDataset(series, "sales")


def test_defaults_and_generated_values_ignore_data(series, frame_hash):
    ds = PandasTimeSeriesDataset(series, "x")
    assert ds.predictions is None
    shuffled = pd.Series(series.values[::-1], index=pd.date_range("2030-01-01", periods=4, freq="h"))
    other = PandasTimeSeriesDataset(shuffled, "x", predictions=series)
    assert (other.id, other.overall_checksum) == (ds.id, ds.overall_checksum)
    changed = PandasTimeSeriesDataset(series + 1, "x")
    assert changed.id == ds.id and changed.overall_checksum != ds.overall_checksum


@pytest.mark.parametrize(
    "index",
    [
        pd.RangeIndex(4),
        pd.Index(["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04"]),
        pd.period_range("2024-01", periods=4, freq="M"),
    ],
)
def test_non_datetime_index_rejected(index):
    with pytest.raises(ValueError) as exc:
        PandasTimeSeriesDataset(pd.Series([1, 2, 3, 4], index=index), "x")
    assert str(exc.value) == MESSAGE


def test_inputs_without_datetime_index():
    with pytest.raises(AttributeError):
        PandasTimeSeriesDataset(None, "x")
    with pytest.raises(AttributeError):
        PandasTimeSeriesDataset(np.arange(3), "x")
    with pytest.raises(ValueError, match="timeseries index"):
        PandasTimeSeriesDataset([1, 2, 3], "x")


def test_timezone_aware_and_multi_column_frame(frame_hash):
    idx = pd.date_range("2024-01-01", periods=3, freq="D", tz="UTC")
    frame = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]}, index=idx)
    ds = PandasTimeSeriesDataset(frame, "f")
    assert ds.overall_checksum == frame_hash(frame)
    assert ds.overall_checksum != PandasTimeSeriesDataset(frame[["a"]], "f").overall_checksum


def test_empty_series(frame_hash):
    ds = PandasTimeSeriesDataset(pd.Series([], dtype=float, index=pd.DatetimeIndex([])), "e")
    assert ds.overall_checksum == 0


@pytest.mark.parametrize("given, generated", [("", True), (None, True), ("abc", False)])
def test_dataset_id(series, frame_hash, given, generated):
    ds = PandasTimeSeriesDataset(series, "n", dataset_id=given)
    assert ds.id == ("ts_" + str(abs(hash("n"))) if generated else given)


@pytest.mark.parametrize("given, computed", [("", True), (0, True), (None, True), ("deadbeef", False), (7, False)])
def test_given_checksum(series, frame_hash, given, computed):
    ds = PandasTimeSeriesDataset(series, "n", overall_checksum=given)
    assert ds.overall_checksum == (frame_hash(series.to_frame()) if computed else given)


def test_name_handling(series, frame_hash):
    assert PandasTimeSeriesDataset(series, None).id == "ts_" + str(abs(hash(None)))
    with pytest.raises(TypeError):
        PandasTimeSeriesDataset(series, ["unhashable"])
    assert PandasTimeSeriesDataset(series, ["unhashable"], dataset_id="given").id == "given"


def test_given_checksum_skips_hashing(series, monkeypatch):
    def explode(df):
        raise AssertionError("hashed")

    fake = types.ModuleType("zorq_quorvel.core.datasets.utils")
    fake.hash_pandas_df = explode
    monkeypatch.setitem(sys.modules, fake.__name__, fake)
    assert PandasTimeSeriesDataset(series, "n", overall_checksum="c").overall_checksum == "c"
