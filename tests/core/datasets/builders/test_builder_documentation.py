"""Both builders' `dataset` say what they build, each parameter with the
default the call really uses, what they refuse and what they return."""
import inspect

import pytest

from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder


@pytest.mark.parametrize("builder, returns", [(SimpleDatasetBuilder, "SimpleDataset"),
                                              (BiasDatasetBuilder, "BiasDataset")])
def test_dataset_docstring_names_its_parameters_defaults_refusals_and_result(builder, returns):
    entry = builder.dataset
    doc = inspect.getdoc(entry)
    assert doc, f"{builder.__name__}.dataset has no docstring"
    summary = doc.split("\n\n")[0]
    assert summary.startswith("Build a") and len(summary) > 80, summary
    parameters = list(inspect.signature(entry).parameters.values())
    assert len(parameters) >= 14
    for parameter in parameters:
        shown = parameter.name
        if parameter.default is not parameter.empty:
            shown += f"={parameter.default!r}"
        assert f"\n    {shown}\n" in doc, f"{builder.__name__}.dataset: {shown} not documented"
    for section in ("Parameters", "Raises", "Returns"):
        assert f"\n{section}\n" in doc
    raises = doc.split("\nRaises\n")[1].split("\nReturns\n")[0]
    for refused in ("DatasetError", "TypeError", "cat_col", "cont_col", "id_col", "date_col", "missing values"):
        assert refused in raises, refused
    assert f"\n    {returns}\n" in doc.split("\nReturns\n")[1]


def test_the_bias_builder_documents_its_protected_column():
    doc = inspect.getdoc(BiasDatasetBuilder.dataset)
    raises = doc.split("\nRaises\n")[1]
    assert "bias_params" in raises
