"""The categorical-data family."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.metrics.categorical_data import metrics as categorical
from zorq_quorvel.core.metrics.categorical_data.metrics import (CATEGORICAL_DATA_METRICS_REGISTRY,
                                                                CategoricalDataMetric, categorical_data_metric,
                                                                missing_categories, proxy_categorical_data_metric,
                                                                register_categorical_data_metric,
                                                                reset_metric_registry)


@pytest.fixture(autouse=True)
def clean_registry():
    yield
    reset_metric_registry()


@pytest.mark.parametrize("base, comparison, expected", [
    (list("ab"), list("abcd"), 2),
    (list("abc"), ["a"], 0),
    (["a"], [None, np.nan], 0),
    ([], [], 0),
])
def test_missing_categories(base, comparison, expected):
    result = missing_categories(pd.Series(base, dtype=object), pd.Series(comparison, dtype=object))
    assert result == CategoricalDataMetric("missing_categories", expected)


def pandas_missing_categories(base, comparison):
    known = set(base.astype("category").cat.categories)
    return len(set(comparison.astype("category").cat.categories) - known)


def fresh(text):
    """An equal str at its own address (longer than one character: those are
    shared), as text columns read from files hold them."""
    copy = "".join(list(text))
    assert copy is not text
    return copy


class Text(str):
    pass


@pytest.mark.parametrize("base, comparison", [
    (["a", "b"] * 3, ["a", "c", "d", "c"]),
    ([fresh("red"), fresh("blue"), fresh("red")], [fresh("red"), fresh("blue"), fresh("teal"), fresh("teal")]),
    (["a"], ["a", None, np.nan, "b", pd.NA]),
    ([None, "a"], ["b", "a"]),
    (["1", "2"], [1, "1", 2.0, "3"]),
    ([Text("a")], ["a", Text("b")]),
    ([], ["a", "b"]),
    (["a", "b"], []),
    ([], []),
])
def test_text_categories_equal_pandas_categories(base, comparison):
    base, comparison = pd.Series(base, dtype=object), pd.Series(comparison, dtype=object)
    assert missing_categories(base, comparison).value == pandas_missing_categories(base, comparison)
    # every other item, so the values are read through a strided view
    strided_base, strided_comparison = base.repeat(2).iloc[::2], comparison.repeat(2).iloc[::2]
    assert (missing_categories(strided_base, strided_comparison).value
            == pandas_missing_categories(strided_base, strided_comparison))


def test_declared_categories_count():
    comparison = pd.Series(["a"], dtype=pd.CategoricalDtype(["a", "z"]))
    assert missing_categories(pd.Series(["a"]), comparison).value == 1


@pytest.mark.parametrize("bad", [["a"], np.array(["a"]), pd.DataFrame({"a": [1]}), None])
def test_only_series(bad):
    message = "Both dataset and comparison_dataset must be of type pandas Series."
    with pytest.raises(TypeError, match=message):
        missing_categories(bad, pd.Series(["a"]))
    with pytest.raises(TypeError, match=message):
        missing_categories(pd.Series(["a"]), bad)


def test_dispatch_on_the_dataset_keyword():
    class Column(pd.Series):
        pass

    calls = []
    proxy_categorical_data_metric("check_missing_categories", pd.Series)(lambda **kw: calls.append(kw) or 42)
    proxy_categorical_data_metric("missing_categories", pd.Series)(lambda **kw: -1)
    try:
        base, comparison = pd.Series(["a"]), pd.Series(["a", "b"])
        assert missing_categories(dataset=base, comparison_dataset=comparison).value == 42
        assert list(calls[0]) == ["dataset", "comparison_dataset"]
        assert missing_categories(base, comparison).value == 1  # positional: the body
        assert missing_categories(dataset=Column(["a"]), comparison_dataset=comparison).value == 1
    finally:
        getattr(categorical, "__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY").clear()


def test_registry_and_a_reset_that_keeps_the_built_in():
    assert CATEGORICAL_DATA_METRICS_REGISTRY == [missing_categories]
    assert getattr(categorical, "__final_metric_counts") == {"CATEGORICAL_DATA_METRICS": 0}

    @categorical_data_metric
    def extra(dataset, comparison_dataset):
        return 3

    assert CATEGORICAL_DATA_METRICS_REGISTRY[-1] is extra
    register_categorical_data_metric(extra)
    assert len(CATEGORICAL_DATA_METRICS_REGISTRY) == 2
    reset_metric_registry()
    assert CATEGORICAL_DATA_METRICS_REGISTRY == [missing_categories]
    CATEGORICAL_DATA_METRICS_REGISTRY.clear()
    reset_metric_registry()  # a reset also brings back a removed built-in
    assert CATEGORICAL_DATA_METRICS_REGISTRY == [missing_categories]
