"""help() of the Spark builders' one-call operations names every parameter
they take, and the errors they raise."""
import inspect

import pytest

from zorq_quorvel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder


@pytest.mark.parametrize("builder", [SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder])
@pytest.mark.parametrize("operation", ["dataset", "datasets"])
def test_help_names_every_parameter_and_error(builder, operation):
    function = getattr(builder, operation)
    text = function.__doc__
    assert [name for name in inspect.signature(function).parameters if name not in text] == []
    for heading in ("Parameters", "Raises", "TypeError", "DatasetError", 'configuration section "dataset"'):
        assert heading in text
