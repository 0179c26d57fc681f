"""Frame hashing: the native row hash must equal the plain computation
(row-wise apply, str() of every value of the row series, "|"-joined, MD5,
summed modulo 2**128) on every kind of value a frame can hold."""
import datetime
import decimal
import hashlib
import json
import sys

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel
from zorq_quorvel.core.datasets import utils

MASK = (1 << 128) - 1


def plain_row_hash(row):
    text = "|".join(map(str, row.to_list()))
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def plain_frame_hash(df):
    if len(df) == 0:
        return 0
    return int(df.apply(plain_row_hash, axis=1).sum()) & MASK


FLOATS = [0.0, -0.0, 1.0, -1.0, 0.1, 1 / 3, 2.5, 123456789.0, 1e15, 9999999999999998.0, 1e16, 1.5e16,
          1e17, 1e22, 1e100, 1.7976931348623157e308, 1e-4, 0.00012345, 9.99e-5, 1e-5, 5e-324,
          2.2250738585072014e-308, 123.456, -7.25e-9, float("nan"), float("inf"), float("-inf"),
          0.30000000000000004, 100.0, 1234567890123456.7]
with np.errstate(over="ignore"):
    FLOATS32 = np.array(FLOATS, dtype=np.float32)  # the largest values become inf
BIG_INTS = [0, -1, 1, 2**31, -2**63, 2**63 - 1, 2**63, 2**64, -(2**70), 10**30]


def frames():
    n = len(FLOATS)
    ints = (BIG_INTS * 3)[:n]
    strings = (["", "a", "a|b", "ünï©ødé", "日本語", "emoji 😀", "nan", "None", " spaced ", "1.0"] * 3)[:n]
    bools = [i % 2 == 0 for i in range(n)]
    times = pd.to_datetime(
        ["2021-03-04 05:06:07", "1970-01-01", "1969-12-31 23:59:59.999999999", None, "2000-02-29 12:00:00.000001",
         "1677-09-22", "2262-04-11 23:47:16.854775807", "1999-12-31 23:59:59.5"] * 4, format="ISO8601")[:n]
    yield "floats", pd.DataFrame({"f": FLOATS})
    yield "float32", pd.DataFrame({"f": FLOATS32})
    yield "float16 and int8", pd.DataFrame({"h": np.arange(n, dtype=np.float16) / 3,
                                            "b": np.arange(n, dtype=np.int8)})
    yield "float32 and int8", pd.DataFrame({"f": FLOATS32,
                                            "i": np.arange(n, dtype=np.int8)})
    yield "int64", pd.DataFrame({"i": np.array([x for x in ints if -2**63 <= x < 2**63] * n, dtype=np.int64)[:n]})
    yield "uint64", pd.DataFrame({"u": np.array([0, 1, 2**63, 2**64 - 1] * n, dtype=np.uint64)[:n]})
    yield "int and float upcast", pd.DataFrame({"i": np.arange(n) * 10**15, "f": FLOATS})
    yield "int and uint", pd.DataFrame({"i": np.arange(n), "u": np.arange(n, dtype=np.uint64)})
    yield "bools", pd.DataFrame({"b": bools, "c": bools[::-1]})
    yield "bool and int", pd.DataFrame({"b": bools, "i": np.arange(n)})
    yield "big python ints", pd.DataFrame({"o": pd.Series(ints, dtype=object)})
    yield "strings", pd.DataFrame({"s": strings, "t": strings[::-1]})
    yield "mixed objects", pd.DataFrame({
        "o": pd.Series([None, 1, 2.5, "x", True, False, (1, 2), [1], {"a": 1}, decimal.Decimal("1.10"),
                        np.float64(0.1), np.int64(7), np.nan, pd.NA, pd.NaT, b"bytes",
                        datetime.date(2020, 1, 2), complex(1, 2), 10**40, float("-inf"),
                        np.float32(0.1), "", "|", None, 0, -0.0, 1e16, 1e-5, 2**63, frozenset()], dtype=object),
        "f": FLOATS})
    yield "everything", pd.DataFrame({"f": FLOATS, "i": np.arange(n), "s": strings, "b": bools, "t": times})
    yield "datetimes", pd.DataFrame({"t": times})
    yield "datetimes and floats", pd.DataFrame({"t": times, "f": FLOATS})
    yield "datetime seconds", pd.DataFrame({"t": times.astype("datetime64[s]")})
    yield "tz-aware", pd.DataFrame({"t": times.tz_localize("UTC"), "f": FLOATS})
    yield "timedeltas", pd.DataFrame({"d": pd.to_timedelta(np.arange(n), unit="h") - pd.Timedelta("1s")})
    yield "categorical int", pd.DataFrame({"c": pd.Categorical([1, 2, None] * 10)})
    yield "categorical int no missing", pd.DataFrame({"c": pd.Categorical([1, 2, 3] * 10)})
    yield "categoricals and floats", pd.DataFrame({
        "c": pd.Categorical([1, 2, None] * 10), "d": pd.Categorical(["x", "y", "z"] * 10), "f": FLOATS})
    yield "categorical strings", pd.DataFrame({"c": pd.Categorical(["x", None, "z"] * 10)})
    yield "nullable Int64", pd.DataFrame({"i": pd.array([1, None, -3] * 10, dtype="Int64")})
    yield "nullable Int64 and Float64", pd.DataFrame({
        "i": pd.array([1, None, -3] * 10, dtype="Int64"), "f": pd.array([0.5, 2.0, None] * 10, dtype="Float64")})
    yield "nullable and numpy", pd.DataFrame({
        "i": pd.array([1, None, 2**40] * 10, dtype="Int64"), "f": FLOATS, "s": strings})
    yield "nullable boolean", pd.DataFrame({"b": pd.array([True, None, False] * 10, dtype="boolean")})
    yield "string dtype", pd.DataFrame({"s": pd.array(strings[:-1] + [None], dtype="string")})
    yield "string dtype and int", pd.DataFrame({"s": pd.array(strings[:-1] + [None], dtype="string"),
                                                "i": np.arange(n)})
    yield "complex", pd.DataFrame({"c": np.arange(n) + 1j, "f": FLOATS})
    yield "periods", pd.DataFrame({"p": pd.period_range("2020-01", periods=n, freq="M")})
    yield "intervals", pd.DataFrame({"p": pd.interval_range(0, n)})
    yield "duplicate column labels", pd.DataFrame([[1, "a", 2.5]] * 5, columns=["x", "x", "x"])
    yield "index labels ignored", pd.DataFrame({"f": FLOATS, "s": strings}, index=np.arange(n) * 7 + 100)


@pytest.mark.parametrize("name,df", list(frames()), ids=[name for name, _ in frames()])
def test_frame_hash_equals_plain_computation(name, df):
    assert utils.hash_pandas_df(df) == plain_frame_hash(df)


@pytest.mark.parametrize("value", FLOATS + [float(2**53), 2.0**-1074, 4.35, 1e16 - 2, 123e-20])
def test_float_text_is_the_interpreters_str(value):
    # one float per frame: the row text is exactly str(value)
    df = pd.DataFrame({"f": [value]})
    expected = int(hashlib.md5(str(value).encode()).hexdigest(), 16)
    assert utils.hash_pandas_df(df) == expected


def test_random_floats_match_str():
    rng = np.random.default_rng(5)
    values = np.concatenate([
        rng.standard_normal(2000) * 10.0 ** rng.integers(-30, 30, 2000),
        rng.integers(-10**6, 10**6, 500).astype(float),
        np.frombuffer(rng.bytes(8 * 2000), dtype=np.float64),  # any bit pattern
    ])
    df = pd.DataFrame({"a": values, "b": values[::-1]})
    assert utils.hash_pandas_df(df) == plain_frame_hash(df)


def test_many_rows_across_threads():
    rng = np.random.default_rng(1)
    n = 50_000
    df = pd.DataFrame({
        "f": rng.standard_normal(n), "i": rng.integers(-10**12, 10**12, n),
        "s": rng.choice(["a", "bb", "ccc", "ü"], n), "b": rng.random(n) > 0.5,
    })
    assert utils.hash_pandas_df(df) == plain_frame_hash(df)


def test_rows_hash_without_regard_to_order_but_with_multiplicity():
    df = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    shuffled = df.iloc[[2, 0, 1]]
    repeated = pd.concat([df, df.iloc[[0]]])
    assert utils.hash_pandas_df(df) == utils.hash_pandas_df(shuffled)
    assert utils.hash_pandas_df(repeated) != utils.hash_pandas_df(df)
    assert utils.hash_pandas_df(repeated) == (utils.hash_pandas_df(df) + plain_row_hash(df.iloc[0])) & MASK


def test_column_order_matters_and_names_do_not():
    df = pd.DataFrame({"a": [1, 2], "b": [3, 2]})
    assert utils.hash_pandas_df(df[["b", "a"]]) != utils.hash_pandas_df(df)
    assert utils.hash_pandas_df(df.rename(columns={"a": "z"})) == utils.hash_pandas_df(df)


def test_separator_inside_values_is_not_escaped():
    left = pd.DataFrame({"a": ["a|b"], "b": ["c"]})
    right = pd.DataFrame({"a": ["a"], "b": ["b|c"]})
    assert utils.hash_pandas_df(left) == utils.hash_pandas_df(right)


def test_sum_wraps_modulo_2_128():
    # enough rows that the plain sum of digests exceeds 2**128
    df = pd.DataFrame({"i": np.arange(5000)})
    raw = sum(plain_row_hash(r) for _, r in df.iterrows())
    assert raw > MASK
    assert utils.hash_pandas_df(df) == raw & MASK


@pytest.mark.parametrize("df", [pd.DataFrame(), pd.DataFrame({"a": []}), pd.DataFrame({"a": [], "b": []})])
def test_frame_without_rows_hashes_to_zero(df):
    assert utils.hash_pandas_df(df) == 0


def test_rows_without_columns():
    df = pd.DataFrame(index=range(3))
    assert utils.hash_pandas_df(df) == plain_frame_hash(df)


def test_one_row_frame_equals_its_row_hash():
    df = pd.DataFrame({"a": [1.5], "b": ["x"], "c": [None]})
    assert utils.hash_pandas_df(df) == utils.hash_columns(df.iloc[0]) == plain_row_hash(df.iloc[0])


def test_hash_columns_on_row_series():
    row = pd.Series([1, "a|b", float("nan"), None, pd.Timestamp("2020-01-01")], dtype=object)
    assert utils.hash_columns(row) == plain_row_hash(row)


def test_frame_hash_uses_the_row_hash_bound_on_the_module(monkeypatch):
    df = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    seen = []

    def row_hash(row):
        seen.append(row.to_list())
        return 5

    monkeypatch.setattr(utils, "hash_columns", row_hash)
    assert utils.hash_pandas_df(df) == 15
    assert seen == [[1, "x"], [2, "y"], [3, "z"]]
    monkeypatch.undo()
    assert utils.hash_pandas_df(df) == plain_frame_hash(df)


def test_unencodable_text_fails_as_the_plain_computation():
    df = pd.DataFrame({"s": ["ok", "\ud800"]})
    with pytest.raises(UnicodeEncodeError):
        plain_frame_hash(df)
    with pytest.raises(UnicodeEncodeError):
        utils.hash_pandas_df(df)


def test_value_whose_str_fails_propagates():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    df = pd.DataFrame({"o": pd.Series([1, Bad()], dtype=object)})
    with pytest.raises(RuntimeError, match="no text"):
        utils.hash_pandas_df(df)


def test_subclass_str_override_is_honoured():
    class Loud(str):
        def __str__(self):
            return self.upper()

    class Half(float):
        def __str__(self):
            return "half"

    df = pd.DataFrame({"o": pd.Series([Loud("abc"), Half(0.5), 3], dtype=object)})
    assert utils.hash_pandas_df(df) == plain_frame_hash(df)


# ---------------------------------------------------------------- PdEncoder and str_index


def test_pd_encoder_timestamps_and_nat():
    doc = {"t": pd.Timestamp("2020-01-02 03:04:05"), "n": pd.NaT, "x": 1}
    assert json.loads(json.dumps(doc, cls=utils.PdEncoder)) == {"t": "2020-01-02 03:04:05", "n": "NaT", "x": 1}
    assert issubclass(utils.PdEncoder, json.JSONEncoder)


def test_pd_encoder_rejects_other_objects():
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps({"s": {1, 2}}, cls=utils.PdEncoder)


@pytest.mark.parametrize("index,use_int_bins,expected", [
    (pd.Interval(0.0, 10.0), True, "5"),
    (pd.Interval(0.0, 10.0), False, "0.0"),
    (pd.Interval(1.23456, 2.0), False, "1.23"),
    (pd.Interval(0, 3), True, "2"),          # 1.5 rounds to the even neighbour
    (pd.Interval(0, 5), True, "2"),          # 2.5 likewise
    (pd.Interval(0, 5), 0, "0"),
    (7.5, True, "7.5"),
    ("label", False, "label"),
])
def test_str_index(index, use_int_bins, expected):
    assert utils.str_index(index, use_int_bins) == expected


def odd_stride_frames():
    # rows 12 bytes apart: a float64 view over a buffer that is not a whole number of values per row
    buffer = np.arange(40, dtype=np.uint8)
    odd = np.ndarray((3,), dtype=np.float64, buffer=buffer, strides=(12,))
    yield "odd stride", pd.Series(odd, copy=False).to_frame("f")
    # a field of a structured array: rows as far apart as the whole record
    records = np.array([(1.5, 7, 1), (2.5, -3, 0), (-0.25, 11, 1)], dtype=[("f", "f8"), ("i", "i8"), ("b", "?")])
    yield "structured fields", pd.DataFrame({name: pd.Series(records[name], copy=False) for name in ("f", "i", "b")},
                                            copy=False)
    stamps = np.array([(np.datetime64("2021-03-04T05:06:07", "ns"), 1)], dtype=[("t", "M8[ns]"), ("k", "i4")])
    yield "structured time stamps", pd.Series(stamps["t"], copy=False).to_frame("t")


@pytest.mark.parametrize("name, df", list(odd_stride_frames()), ids=[name for name, _ in odd_stride_frames()])
def test_columns_whose_rows_are_not_whole_values_apart(name, df):
    assert utils.hash_pandas_df(df) == plain_frame_hash(df)


class _Longer(pd.DataFrame):
    """A frame whose len() claims far more rows than its columns hold."""

    @property
    def _constructor(self):
        return _Longer

    def __len__(self):
        return super().__len__() + 100_000


@pytest.mark.parametrize(
    "columns",
    [{"f": [1.5, 2.5, 3.5]}, {"i": [1, 2, 3], "u": np.array([1, 2, 3], dtype=np.uint64)},
     {"b": [True, False, True], "d": pd.to_datetime(["2021-01-01", "2021-01-02", "2021-01-03"])},
     {"f": [1.5, 2.5, 3.5], "s": ["x", "y", "z"]}],
)
def test_hash_reads_the_rows_the_columns_hold_not_what_len_claims(columns):
    plain = pd.DataFrame(columns)
    longer = _Longer(columns)
    assert len(longer) > len(plain.index)
    assert utils.hash_pandas_df(longer) == utils.hash_pandas_df(plain) == plain_frame_hash(plain)


@pytest.mark.parametrize("order", ["C", "F"])
def test_columns_of_a_two_dimensional_array_hash_as_their_values(order):
    """A frame made from a row-major array holds its columns at a stride; the
    hash reads them in place and gives what the plain computation gives."""
    values = np.asarray(np.arange(300, dtype=float).reshape(60, 5) / 7 - 20, order=order)
    df = pd.DataFrame(values, columns=list("abcde"))
    assert utils.hash_pandas_df(df) == plain_frame_hash(df) == utils.hash_pandas_df(df.copy())
    rows = df.iloc[10:40]
    assert utils.hash_pandas_df(rows) == plain_frame_hash(rows)


def side_by_side_frames(rows):
    """Frames of every kind the hash reads natively whose rows differ widely in
    length, so that rows hashed side by side end at different blocks: floats
    of every magnitude (fixed and exponent forms), integers of both
    signednesses, booleans, time stamps, text from empty to hundreds of bytes,
    boxed mixtures and extension types."""
    rng = np.random.default_rng(rows)
    floats = rng.standard_normal(rows) * 10.0 ** rng.integers(-12, 24, rows)
    floats[rng.random(rows) < 0.05] = np.nan
    short = rng.random(rows) < 0.2
    floats[short] = np.round(floats[short], 2)  # short texts among the long ones
    words = np.array(["", "a", "ü" * 40, "x|y" * 30, "日本" * 70, "😀", "None"], dtype=object)
    text = words[rng.integers(0, len(words), rows)]
    yield "floats", pd.DataFrame({"f": floats, "g": rng.standard_normal(rows), "h": np.round(floats, 3)})
    yield "numbers", pd.DataFrame({"f": floats, "i": rng.integers(-2**40, 2**40, rows)})
    yield "integers", pd.DataFrame({"i": rng.integers(-2**63, 2**63 - 1, rows, dtype=np.int64),
                                    "u": rng.integers(0, 2**64 - 1, rows, dtype=np.uint64)})
    yield "times and booleans", pd.DataFrame({"t": rng.integers(-2**62, 2**62, rows).astype("datetime64[ns]"),
                                              "b": rng.random(rows) > 0.5})
    yield "everything", pd.DataFrame({
        "f": floats, "i": rng.integers(-10**12, 10**12, rows), "s": text, "b": rng.random(rows) > 0.5,
        "t": pd.to_datetime(rng.integers(0, 2 * 10**18, rows)),
        "c": pd.Categorical(rng.choice(["low", "mid", "hígh"], rows)),
        "o": pd.Series(rng.integers(0, 100, rows), dtype=object).where(rng.random(rows) > 0.2, None),
        "n": pd.array(np.where(rng.random(rows) > 0.3, rng.integers(-5, 5, rows), 0), dtype="Int64"),
    })


@pytest.mark.parametrize("rows", [15, 16, 17, 49, 1001])
def test_rows_hashed_side_by_side_equal_the_plain_computation(rows):
    for name, df in side_by_side_frames(rows):
        assert utils.hash_pandas_df(df) == plain_frame_hash(df), name


def test_rows_hashed_side_by_side_on_any_number_of_threads():
    # enough values for the hash to split the rows among threads, in ranges
    # that are not whole groups of rows hashed together
    frames = list(side_by_side_frames(33_001))
    try:
        zorq_quorvel.set_thread_limit(1)
        alone = [utils.hash_pandas_df(df) for _, df in frames]
        for threads in (3, 8):
            zorq_quorvel.set_thread_limit(threads)
            assert [utils.hash_pandas_df(df) for _, df in frames] == alone, threads
    finally:
        zorq_quorvel.set_thread_limit(None)
