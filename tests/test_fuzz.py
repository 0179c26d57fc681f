"""Randomised inputs (bounded, reproducible) for the parts that read outside
data natively: the condition checker, the histogram counting, the row hash
and the dataset builders. Each must agree with its plain reference or refuse
with the documented error, never crash or raise another kind of error."""
import collections
import hashlib
import warnings

import numpy as np
import pandas as pd
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from zorq_quorvel.core.calculation_handlers import default_histogram_handler as histogram  # noqa: E402
from zorq_quorvel.core.calculation_handlers import scale_range  # noqa: E402
from zorq_quorvel.core.datasets import utils  # noqa: E402
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder  # noqa: E402
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import DatasetError  # noqa: E402
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import check_condition  # noqa: E402

# the same examples on every run, no example database written into the tree
FUZZ = settings(max_examples=150, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# ---------------------------------------------------------------- condition checker

TOKENS = ["a", "b", "col_1", "`odd name`", "x.y", "a.b()", "__import__", "os", "@v", "lambda", "1", "-2.5",
          "1e3", "'s'", '"t"', "'", '"', "True", "None", "nan", "==", "!=", "<", "<=", ">", ">=", "=", "&", "|",
          "~", "and", "or", "not", "in", "not in", "is", "(", ")", "[", "]", "{", "}", ",", ":", ";", "+", "-",
          "*", "**", "/", "//", "%", "\\", "#", "\n", "\0", " ", "\t", "é", "日本"]
conditions = st.one_of(
    st.text(max_size=60),
    st.lists(st.sampled_from(TOKENS), max_size=25).map(" ".join),
    st.lists(st.sampled_from(TOKENS), max_size=25).map("".join),
)


@FUZZ
@given(conditions)
def test_condition_checker_accepts_or_refuses(condition):
    try:
        result = check_condition(condition)
    except ValueError:
        return
    assert result == condition


# ---------------------------------------------------------------- histogram


def reference(expected, new, number_of_bins=None, bucket_type="bins", is_categorical=False):
    combined = np.concatenate((expected, new))
    if number_of_bins is None:
        number_of_bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    if is_categorical:
        ce, cn, cc = collections.Counter(expected), collections.Counter(new), collections.Counter(combined)
        return ([ce[k] / len(expected) for k in cc] if len(expected) else [],
                [cn[k] / len(new) for k in cc] if len(new) else [])
    grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
    if bucket_type == "bins":
        low, high = np.min(combined), np.max(combined)
        if combined.dtype.kind in "iu":
            low, high = int(low), int(high)  # the range of integers is taken exactly
        edges = scale_range(grid, low, high)
        edges[-1] = high
    else:
        edges = np.stack([np.percentile(combined, g) for g in grid])
    return tuple([float(v) for v in np.histogram(s, edges)[0] / len(s)] if len(s) else [] for s in (expected, new))


numeric_dtypes = st.sampled_from([np.int8, np.int32, np.int64, np.uint8, np.uint32, np.float32, np.float64])


@st.composite
def numeric_pair(draw):
    dtype = draw(numeric_dtypes)
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    if info is not None:
        values = st.integers(max(int(info.min), -2**40), min(int(info.max), 2**40))
    else:
        values = st.floats(-2.0**40, 2.0**40, allow_nan=False, width=32 if dtype == np.float32 else 64)
    sample = st.lists(values, max_size=300).map(lambda v: np.array(v, dtype=dtype))
    expected, new = draw(sample), draw(sample)
    if draw(st.booleans()) and len(expected) > 2:
        expected = expected[::2]  # a strided view
    return expected, new


@FUZZ
@given(numeric_pair(), st.sampled_from(["bins", "quantiles"]), st.one_of(st.none(), st.integers(1, 40)))
def test_numeric_histogram_equals_numpy(pair, bucket_type, bins):
    expected, new = pair
    if len(expected) + len(new) == 0:
        assert histogram(expected, new) == ([], [])
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            want = reference(expected, new, bins, bucket_type)
        except ValueError:
            # numpy itself refuses the edges (older releases compute some
            # narrow-integer percentiles out of order): so must we
            with pytest.raises(ValueError):
                histogram(expected, new, number_of_bins=bins, bucket_type=bucket_type)
            return
    assert histogram(expected, new, number_of_bins=bins, bucket_type=bucket_type) == want


category_samples = st.one_of(
    st.lists(st.integers(-50, 50), max_size=200).map(lambda v: np.array(v, dtype=np.int64)),
    st.lists(st.integers(0, 3), max_size=200).map(lambda v: np.array(v, dtype=np.int8)),
    st.lists(st.sampled_from([0.0, -0.0, 1.5, 2.5, 1e300]), max_size=200).map(np.array),
    st.lists(st.booleans(), max_size=200).map(np.array),
    st.lists(st.sampled_from(["a", "b", "", "ünï", "a\0"]), max_size=200).map(lambda v: np.array(v, dtype=object)),
    st.lists(st.sampled_from(["a", "bb", "", "日本"]), max_size=200).map(lambda v: np.array(v, dtype=str)),
)


@FUZZ
@given(st.data())
def test_categorical_histogram_equals_counters(data):
    expected = data.draw(category_samples)
    # the second sample of the same kind of values
    new = data.draw(category_samples.filter(lambda s: s.dtype.kind == expected.dtype.kind or len(s) == 0))
    if len(expected) + len(new) == 0:
        return
    if len(new) == 0:
        new = expected[:0]
    as_category = data.draw(st.booleans()) and expected.dtype.kind in "iO" and new.dtype == expected.dtype
    if as_category:
        # counted as iterating the series hands out its values (pandas's own
        # factorisation decides which texts are one category)
        expected, new = pd.Series(expected, dtype="category"), pd.Series(new, dtype="category")
    assert histogram(expected, new, is_categorical=True) == reference(expected, new, is_categorical=True)


# ---------------------------------------------------------------- row hash

MASK = (1 << 128) - 1


def plain_frame_hash(frame):
    if len(frame) == 0:
        return 0

    def row_hash(row):
        return int(hashlib.md5("|".join(map(str, row.to_list())).encode("utf-8")).hexdigest(), 16)

    return int(frame.apply(row_hash, axis=1).sum()) & MASK


def column(kind, n):
    floats = st.floats(allow_nan=True, allow_infinity=True)
    return {
        "int": st.lists(st.integers(-2**63, 2**63 - 1), min_size=n, max_size=n).map(lambda v: np.array(v, np.int64)),
        "uint": st.lists(st.integers(0, 2**64 - 1), min_size=n, max_size=n).map(lambda v: np.array(v, np.uint64)),
        "float": st.lists(floats, min_size=n, max_size=n).map(lambda v: np.array(v, np.float64)),
        "float32": st.lists(st.floats(width=32), min_size=n, max_size=n).map(lambda v: np.array(v, np.float32)),
        "bool": st.lists(st.booleans(), min_size=n, max_size=n).map(np.array),
        "text": st.lists(st.text(max_size=8), min_size=n, max_size=n).map(lambda v: np.array(v, dtype=object)),
        "mixed": st.lists(st.one_of(st.none(), st.integers(), floats, st.text(max_size=4), st.booleans()),
                          min_size=n, max_size=n).map(lambda v: pd.Series(v, dtype=object)),
        "time": st.lists(st.integers(-2**62, 2**62), min_size=n, max_size=n).map(
            lambda v: np.array(v, dtype="datetime64[ns]")),
        "category": st.lists(st.sampled_from(["x", "y", "z|w"]), min_size=n, max_size=n).map(
            lambda v: pd.Series(v, dtype="category")),
    }[kind]


@st.composite
def frames(draw, max_rows=12):
    n = draw(st.integers(0, max_rows))
    kinds = draw(st.lists(st.sampled_from(["int", "uint", "float", "float32", "bool", "text", "mixed", "time",
                                           "category"]), min_size=1, max_size=5))
    return pd.DataFrame({f"c{i}_{kind}": draw(column(kind, n)) for i, kind in enumerate(kinds)})


@FUZZ
@given(frames())
def test_row_hash_equals_the_plain_computation(frame):
    assert utils.hash_pandas_df(frame) == plain_frame_hash(frame)


# ---------------------------------------------------------------- builders


@st.composite
def builder_inputs(draw):
    frame = draw(frames(max_rows=30))
    names = list(frame.columns) + ["absent"]
    label = draw(st.sampled_from(names))
    protected = draw(st.sampled_from(names))
    splits = draw(st.sampled_from([(0.8, 0.2, 0.0), (0.6, 0.2, 0.2), (1.0, 0.0, 0.0), (0.5, 0.5, 0.5)]))
    return frame, label, protected, splits


@FUZZ
@given(builder_inputs())
def test_simple_builder_builds_or_refuses_clearly(inputs):
    frame, label, _, splits = inputs
    try:
        SimpleDatasetBuilder.dataset(features=frame, label=label, train_valid_test_splits=splits, name="fuzz",
                                     register_creation=False)
    except (DatasetError, ValueError):
        pass


@FUZZ
@given(builder_inputs())
def test_bias_builder_builds_or_refuses_clearly(inputs):
    frame, label, protected, splits = inputs
    try:
        BiasDatasetBuilder.from_dataframe(frame, train_valid_test_splits=splits, target_feature=label,
                                          protected_feature=protected).build()
    except (DatasetError, ValueError):
        pass
