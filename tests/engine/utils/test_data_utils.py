"""Column utilities: distinct column names and the categorical / numeric split."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.utils.data_utils import guess_num_cat_col, unique_cols_for_dataframe


@pytest.mark.parametrize(
    "columns, expected",
    [
        (["a", "b", "a"], ["a_0", "b", "a_1"]),
        (["a", "a", "a"], ["a_0", "a_1", "a_2"]),
        (["a", "b"], ["a", "b"]),
        ([], []),
        ([0, 1], ["0", "1"]),
        # the suffixed a_1 meets the column a_1: the later one is extended
        (["a", "a", "a_1"], ["a_0", "a_1", "a_1_1"]),
        # 1 and "1" share a text form: names stay distinct
        ([1, "1"], ["1", "1_1"]),
    ],
)
def test_unique_column_names(columns, expected):
    frame = pd.DataFrame([[0] * len(columns)], columns=columns) if columns else pd.DataFrame()
    names = unique_cols_for_dataframe(frame)
    assert names == expected and len(set(names)) == len(names)
    assert list(frame.columns) == columns


def test_guess_on_frames():
    frame = pd.DataFrame({"constant": np.ones(2000, dtype="int64"), "values": np.arange(2000, dtype="float64")})
    assert guess_num_cat_col(frame) == (["constant"], ["values"])
    categorical, numeric = guess_num_cat_col(frame.iloc[:1000])
    assert categorical == [] and sorted(numeric) == ["constant", "values"]
    text = pd.DataFrame({"t": ["x"] * 2000, "u": [str(i) for i in range(2000)]})
    assert guess_num_cat_col(text) == (["t"], [])


def test_guess_on_arrays_and_other_data():
    array = np.column_stack([np.ones(3000), np.arange(3000.0)])
    assert guess_num_cat_col(array, ["c", "v"]) == (["c"], ["v"])
    with pytest.raises(ValueError, match="No name columns specified."):
        guess_num_cat_col(array)
    for data in ([1, 2], pd.Series([1, 2]), None):
        assert guess_num_cat_col(data) == ([], [])
    with pytest.raises(ZeroDivisionError):
        guess_num_cat_col(pd.DataFrame({"a": pd.Series([], dtype=float)}))
