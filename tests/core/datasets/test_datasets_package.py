import importlib
import subprocess
import sys

import pytest

import zorq_quorvel
import zorq_quorvel.core.datasets as datasets
import zorq_quorvel.core.datasets.pandas as pandas_datasets

# (name, defining module) in the order of the package's __all__
DATASETS_EXPORTS = [
    ("AbstractDataset", "abstract_dataset"),
    ("AbstractEmbeddingsDataset", "abstract_embeddings_dataset"),
    ("AbstractRecommenderDataset", "abstract_recommender_dataset"),
    ("SimpleDataset", "simple_dataset"),
    ("BiasDataset", "bias_dataset"),
    ("SimpleDatasetBuilder", "builders"),
    ("BiasDatasetBuilder", "builders"),
    ("calculate_conditional_probs", "utils"),
    ("DataBackend", "backend"),
    ("PredictionCache", "abstract_dataset"),
    ("DatasetSegment", "abstract_dataset"),
    ("AbstractTimeseriesDataset", "abstract_timeseries_dataset"),
]
PANDAS_EXPORTS = [
    ("SimplePandasDataset", "simple_pandas_dataset"),
    ("BiasPandasDataset", "bias_pandas_dataset"),
    ("PandasRecommenderDataset", "base_pandas_recommender_dataset"),
    ("PandasEmbeddingsDataset", "pandas_embeddings_dataset"),
    ("PandasTimeSeriesDataset", "timeseries_dataset"),
]


def test_package_is_native_and_undocumented():
    assert "zorq_quorvel.core.datasets" in zorq_quorvel._MODULES
    assert datasets.__doc__ is None
    assert pandas_datasets.__doc__ is None
    assert hasattr(datasets, "__path__") and hasattr(pandas_datasets, "__path__")


@pytest.mark.parametrize(
    "package, exports", [(datasets, DATASETS_EXPORTS), (pandas_datasets, PANDAS_EXPORTS)], ids=["datasets", "pandas"]
)
def test_all_lists_the_exports_in_order(package, exports):
    assert package.__all__ == [n for n, _ in exports]


@pytest.mark.parametrize(
    "package, exports", [(datasets, DATASETS_EXPORTS), (pandas_datasets, PANDAS_EXPORTS)], ids=["datasets", "pandas"]
)
def test_exports_are_the_defining_modules_objects(package, exports):
    for name, mod in exports:
        module = importlib.import_module(package.__name__ + "." + mod)
        assert getattr(package, name) is getattr(module, name)


@pytest.mark.parametrize("package", ["zorq_quorvel.core.datasets", "zorq_quorvel.core.datasets.pandas"])
def test_star_import_binds_exactly_all(package):
    ns = {}
    exec("from %s import *" % package, ns)
    names = set(ns) - {"__builtins__"}
    assert names == set(importlib.import_module(package).__all__)


def test_other_utilities_are_not_reexported():
    assert not hasattr(datasets, "calculate_histogram_bin_breakpoints")
    assert not hasattr(datasets, "FeatureDataProfile")
    assert not hasattr(pandas_datasets, "BasePandasDatasetMixin")
    assert not hasattr(pandas_datasets, "query_eval")


def test_fresh_interpreter_imports_the_package():
    # the package's own imports run in a clean process (no earlier test has
    # loaded a submodule for it)
    code = (
        "import zorq_quorvel.core.datasets as d, sys\n"
        "assert d.AbstractDataset.__module__ == 'zorq_quorvel.core.datasets.abstract_dataset'\n"
        "assert 'zorq_quorvel.core.datasets.backend' in sys.modules\n"
        "print(','.join(d.__all__))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="/")
    assert out.stdout.strip().split(",") == datasets.__all__


def test_pandas_kinds_derive_from_the_subscripted_interfaces():
    import pandas as pd

    from zorq_quorvel.core.datasets import AbstractDataset, BiasDataset, SimpleDataset
    from zorq_quorvel.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset

    assert SimpleDataset[pd.DataFrame, pd.Series] in SimplePandasDataset.__orig_bases__
    assert BiasDataset[pd.DataFrame, pd.Series] in BiasPandasDataset.__orig_bases__
    assert issubclass(BiasPandasDataset, SimpleDataset) and issubclass(BiasPandasDataset, AbstractDataset)
    assert not issubclass(SimplePandasDataset, BiasDataset)
    assert not SimplePandasDataset.__abstractmethods__ and not BiasPandasDataset.__abstractmethods__
