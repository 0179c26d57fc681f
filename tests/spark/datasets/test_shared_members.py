"""The members the abstract, pandas and Spark datasets share are declared once:
each back end's member has the interface's signature and documentation,
written in that back end's terms for the type parameters T (a table) and S
(one column's values), except where the back end declares a signature or a
documentation of its own (the tables below)."""
import inspect
import re
from typing import Any, List, Optional, Tuple, Union

import pandas as pd
import pytest

from zorq_quorvel.core.datasets import abstract_dataset
from zorq_quorvel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from zorq_quorvel.core.datasets.dataprofile import FeatureDataProfile, FeatureType
from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from zorq_quorvel.spark.datasets import SimpleSparkDataset
from zorq_quorvel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

T, S = abstract_dataset.T, abstract_dataset.S

# How each back end writes T and S: as annotation objects and as text inside
# a string annotation such as "AbstractDataset[T, S]".
TYPE_ARGUMENTS = {
    "pandas": ((pd.DataFrame, pd.Series), ("pd.DataFrame", "pd.Series")),
    "spark": (("DataFrame", "DataFrame"), ("DataFrame", "DataFrame")),
}

# Members only the concrete datasets define, not the back ends' mixins.
CONCRETE_ONLY = {"filter", "compare_feature", "cache_predictions", "get_predictions_cache"}


def parameters(*entries):
    """Parameters after the receiver: (name,), (name, annotation) or (name, annotation, default)."""
    made = []
    for name, *rest in entries:
        annotation = rest[0] if rest else inspect.Parameter.empty
        default = rest[1] if len(rest) > 1 else inspect.Parameter.empty
        made.append(inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=annotation,
                                      default=default))
    return made


def signature(*entries, ret=inspect.Signature.empty):
    return inspect.Signature(parameters(*entries), return_annotation=ret)


SEGMENT = ("dataset_segment", DatasetSegment, DatasetSegment.ALL)
MASK = ("mask", str, "")

# The back ends' own signatures, declared beside the shared ones.
SIGNATURE_OVERRIDES = {
    ("pandas", "get_feature_profile"): signature(
        ("afeature", str), ("feature_vals", List[Any]), ("atype", FeatureType), ("condition", Optional[str], None)),
    ("pandas", "get_segment_data"): signature(("name", str), SEGMENT, MASK),
    ("spark", "is_numerical"): signature(("afeature", str), ret=Optional[bool]),
    ("spark", "get_feature_profile"): signature(
        ("feature", str), ("feature_vals",), ("atype", FeatureType), ret=FeatureDataProfile),
    ("spark", "median"): signature(("name", str), SEGMENT, MASK, ret=Any),
    ("spark", "quantiles"): signature(("name", str), ("quantile_vals", List[float]), SEGMENT, MASK, ret=List[Any]),
    ("spark", "feature_combined_std"): signature(
        ("other_dataset", "AbstractDataset[DataFrame, DataFrame]"), ("name", str), SEGMENT, MASK,
        ret=Optional[float]),
    # the interface's `mask`, and `condition` by keyword
    ("spark", "get_metric_calculation_params"): inspect.Signature(
        parameters(("mask", str, "")) + [inspect.Parameter("condition", inspect.Parameter.KEYWORD_ONLY,
                                                           annotation=Optional[str], default=None)],
        return_annotation=Tuple),
}
DOC_OVERRIDES = {
    ("pandas", "generate_data_profile"):
        "Create a data profile for the dataset\n\n        Args:\n            group_by (str): Optional field to "
        "group the profile by.\n        ",
}


def in_terms_of(annotation, back_end):
    """An annotation of the interface as the back end writes it."""
    (table, column), texts = TYPE_ARGUMENTS[back_end]
    if annotation is T:
        return table
    if annotation is S:
        return column
    if annotation == Union[T, S]:
        return table if table == column else Union[table, column]  # Union[X, X] is X
    if isinstance(annotation, str):
        return re.sub(r"\b[TS]\b", lambda word: texts["TS".index(word.group())], annotation)
    return annotation


def interface_signature(function, back_end):
    """The interface's signature after the receiver, in the back end's terms."""
    declared = inspect.signature(function)
    return declared.replace(
        parameters=[p.replace(annotation=in_terms_of(p.annotation, back_end))
                    for p in list(declared.parameters.values())[1:]],
        return_annotation=in_terms_of(declared.return_annotation, back_end))


def interface_doc(doc, back_end):
    """The interface's documentation as the back end words it: the column
    type named after the rows ("... over all rows as a pd.Series, ...")."""
    if doc is None:
        return None
    column_text = TYPE_ARGUMENTS[back_end][1][1]
    return re.sub(r"( rows)(,)", rf"\1 as a {column_text}\2", doc)


def receiverless(function):
    declared = inspect.signature(function)
    return declared.replace(parameters=list(declared.parameters.values())[1:])


@pytest.fixture(scope="module")
def datasets(spark):
    """One small dataset of each back end: some members are memoised per
    instance and show their signature on an instance only."""
    features = pd.DataFrame({"age": [30.0, 41.5, 18.0], "city": ["a", "b", "a"]})
    target = pd.Series([0, 1, 0], name="y")
    roles = dict(feature_names=["age", "city"], categorical_features=["city"], continuous_features=["age"])
    on_pandas = SimplePandasDataset(x_train=features, y_train=target, x_valid=features, y_valid=target,
                                    x_test=features, y_test=target, target_name="y", **roles)
    rows = spark.createDataFrame(features.assign(y=target))
    on_spark = SimpleSparkDataset(training_data=rows, validation_data=rows, testing_data=rows, target_name="y",
                                  **roles)
    return {"pandas": (BasePandasDatasetMixin, on_pandas), "spark": (BaseSparkDatasetMixin, on_spark)}


def shared_members():
    return [name for name in vars(AbstractDataset)
            if not name.startswith("_") and name in vars(BasePandasDatasetMixin) and name in vars(BaseSparkDatasetMixin)]


def test_the_back_ends_implement_every_member_but_the_concrete_datasets_own():
    members = [name for name in vars(AbstractDataset) if not name.startswith("_")]
    assert shared_members() == [name for name in members if name not in CONCRETE_ONLY]


@pytest.mark.parametrize("back_end", ["pandas", "spark"])
def test_every_shared_member_is_the_interface_declaration_or_a_declared_override(datasets, back_end):
    mixin, instance = datasets[back_end]
    differences, overridden = {}, set()
    for name in shared_members():
        declared = vars(AbstractDataset)[name]
        if isinstance(declared, property):
            bound = vars(mixin)[name]
            assert isinstance(bound, property), name
            pairs = [(interface_signature(declared.fget, back_end), receiverless(bound.fget))]
            docs = (interface_doc(declared.fget.__doc__, back_end), bound.fget.__doc__)
            if declared.fset is not None:
                assert bound.fset is not None, name
                pairs.append((interface_signature(declared.fset, back_end), receiverless(bound.fset)))
        else:
            bound = getattr(instance, name)
            expected = SIGNATURE_OVERRIDES.get((back_end, name))
            pairs = [(expected or interface_signature(declared, back_end), inspect.signature(bound))]
            docs = (DOC_OVERRIDES.get((back_end, name), interface_doc(declared.__doc__, back_end)), bound.__doc__)
            if (back_end, name) in SIGNATURE_OVERRIDES or (back_end, name) in DOC_OVERRIDES:
                overridden.add(name)
                # an override that no longer differs from the shared declaration is stale
                assert (inspect.signature(bound), bound.__doc__) != (
                    interface_signature(declared, back_end), interface_doc(declared.__doc__, back_end)), name
        for wanted, found in pairs + [docs]:
            if wanted != found:
                differences[name] = (str(wanted), str(found))
    assert differences == {}
    assert overridden == {name for end, name in list(SIGNATURE_OVERRIDES) + list(DOC_OVERRIDES) if end == back_end}


# ---------------------------------------------------------------- recommender datasets

def recommender_members():
    from zorq_quorvel.core.datasets.abstract_recommender_dataset import AbstractRecommenderDataset

    return AbstractRecommenderDataset, [name for name in vars(AbstractRecommenderDataset) if not name.startswith("_")]


@pytest.mark.parametrize("back_end", ["pandas", "spark"])
def test_recommender_members_are_the_interface_declarations_in_each_back_ends_terms(spark, back_end):
    from zorq_quorvel.core.datasets import abstract_recommender_dataset as interface_module
    from zorq_quorvel.core.datasets.abstract_recommender_dataset import RecommenderDataSegment
    from zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
    from zorq_quorvel.spark.datasets import SparkRecommenderDataset

    recommender = {"pandas": PandasRecommenderDataset, "spark": SparkRecommenderDataset}[back_end]
    table, column = {"pandas": (pd.DataFrame, pd.Series),
                     "spark": (SparkRecommenderDataset.__orig_bases__[0].__args__)}[back_end]
    interface, members = recommender_members()
    differences = {}
    for name in members:
        declared, bound = vars(interface)[name], vars(recommender)[name]
        declared, bound = (declared.fget, bound.fget) if isinstance(declared, property) else (declared, bound)
        wanted = inspect.signature(declared)
        wanted = wanted.replace(
            return_annotation={interface_module.T: table, interface_module.S: column}.get(
                wanted.return_annotation, wanted.return_annotation))
        if (wanted, declared.__doc__) != (inspect.signature(bound), bound.__doc__):
            differences[name] = (str(wanted), declared.__doc__, str(inspect.signature(bound)), bound.__doc__)
    assert differences == {}
    assert inspect.signature(vars(recommender)["checksum"].fget).return_annotation == dict[RecommenderDataSegment, str]
