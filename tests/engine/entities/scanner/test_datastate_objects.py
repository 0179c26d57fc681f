"""Concrete data state kinds: feature names, data frames and lengths."""
import importlib.util
import json
import subprocess
import sys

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
    try:
        state = state_of(spark.createDataFrame(pd.DataFrame({"a": [1, 2]})))
        assert state.features == ["a"] and len(state) == 2 and state.is_lazy
    finally:
        spark.stop()


# ---------------------------------------------------------------- optional libraries, imported when the user does

def run_fresh(code):
    """Runs `code` in a new interpreter and returns the JSON document it printed last."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


OPTIONAL = ("polars", "pyspark", "tensorflow")
SCAN_POLARS = """
import json, logging, sys
logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
{before}
from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner
from zorq_quorvel.engine.entities.scanner import DataStateFactory
listed_before = [t.__name__ for t in DataStateFactory.registered_types()]
scanner = DebuggerCodeScanner()
text = '''import polars as pl
import pandas as pd
frame = pl.DataFrame({{"a": [1, 2, 3], "b": ["x", "y", "z"]}})
wider = frame.with_columns((pl.col("a") * 2).alias("c"))
lazy = wider.lazy().filter(pl.col("a") > 1)
back = wider.to_pandas()
'''
states = scanner.scan_code(text).values
print(json.dumps({{
    "listed_before": listed_before,
    "states": sorted([type(s).__name__, s.line_no, sorted(s.names), sorted(n for p in s.parent for n in p.names)]
                     for s in states),
    "listed_after": [t.__name__ for t in DataStateFactory.registered_types()],
}}))
"""


def test_importing_the_scanner_imports_no_optional_library():
    loaded = run_fresh(
        "import json, sys\n"
        "from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner\n"
        "from zorq_quorvel.engine.entities.scanner import DataStateFactory\n"
        "states = DebuggerCodeScanner().scan_code('import pandas as pd\\nframe = pd.DataFrame({\"a\": [1]})\\n"
        "copy = frame.copy()\\n').values\n"
        "DataStateFactory.in_registry(states[0].value)\n"
        f"print(json.dumps([len(states)] + [name for name in {OPTIONAL!r} if name in sys.modules]))\n")
    assert loaded == [2]


@pytest.mark.parametrize("before", ["", "import polars"], ids=["imported by the script", "imported first"])
def test_a_scanned_script_records_its_polars_frames(before):
    pytest.importorskip("polars")
    seen = run_fresh(SCAN_POLARS.format(before=before))
    assert seen["states"] == [
        ["DataframeState", 6, ["back"], ["wider"]],
        ["PolarsDataFrameState", 3, ["frame"], []],
        ["PolarsDataFrameState", 4, ["wider"], ["frame"]],
        ["PolarsLazyDataFrameState", 5, ["lazy"], ["wider"]],
    ]
    # a scanner built before the script imports polars lists a stand-in for the
    # types still to come, and the polars types once polars is imported
    late = "DeferredDataTypes" if any(importlib.util.find_spec(name) for name in OPTIONAL[1:]) else None
    polars_types = ["Series", "DataFrame", "LazyFrame"]
    assert seen["listed_after"] == ["DataFrame", "Series", "ndarray"] + polars_types + [late] * bool(late)
    if before:
        assert seen["listed_before"] == seen["listed_after"]
    else:
        assert seen["listed_before"] == ["DataFrame", "Series", "ndarray", "DeferredDataTypes"]


def test_module_variables_import_their_library_when_read():
    pytest.importorskip("polars")
    seen = run_fresh(
        "import json, sys\n"
        "from zorq_quorvel.engine.entities.scanner import datastate_objects as kinds\n"
        "loaded = 'polars' in sys.modules\n"
        "from zorq_quorvel.engine.entities.scanner.datastate_objects import PolarsLazyDataFrameState\n"
        "import polars\n"
        "print(json.dumps([loaded, kinds.pl is polars, PolarsLazyDataFrameState.__name__,\n"
        "                  kinds.DataStateFactory.registry[polars.LazyFrame] is PolarsLazyDataFrameState,\n"
        "                  hasattr(kinds, 'NoSuchKind'), kinds.tf is None or kinds.tf.__name__]))\n")
    assert seen[:5] == [False, True, "PolarsLazyDataFrameState", True, False]


def test_a_replaced_registry_gets_no_late_registrations():
    """A registry a caller put in place of the factory's gets no late entries;
    the kinds register into the factory's own once it is back."""
    pytest.importorskip("polars")
    seen = run_fresh(
        "import json\n"
        "from zorq_quorvel.engine.entities.scanner import DataStateFactory\n"
        "own = DataStateFactory.registry\n"
        "DataStateFactory.registry = {}\n"
        "import polars\n"
        "during = [DataStateFactory.registered_types(), DataStateFactory.in_registry(polars.DataFrame())]\n"
        "DataStateFactory.registry = own\n"
        "state = DataStateFactory.create_datastate(line_no=1, value=polars.DataFrame({'a': [1]}))\n"
        "print(json.dumps(during + [type(state).__name__, len(own)]))\n")
    assert seen == [[], False, "PolarsDataFrameState", 6]
