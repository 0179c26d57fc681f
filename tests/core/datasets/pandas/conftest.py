"""The pandas dataset mixin behind the simple dataset interface, with the
three members that the concrete classes add of their own: the stand-in that
the tests of the shared members and of the conditions build datasets with."""
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.abstract_dataset import DatasetSegment
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from zorq_quorvel.core.datasets.simple_dataset import SimpleDataset


class PandasDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def compare_feature(self, other_dataset, afeature):
        return False

    def filter(self, condition, dataset_segment=DatasetSegment.ALL):
        return self

    def cache_predictions(self, predictions, prediction_name, condition):
        return None


@pytest.fixture
def pandas_dataset():
    """The class of the stand-in dataset."""
    return PandasDataset
