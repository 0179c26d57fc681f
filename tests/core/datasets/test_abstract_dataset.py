import abc
import inspect
import numbers
import types
import typing
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import pytest

from zorq_quorvel.core.datasets import abstract_dataset, bias_dataset, simple_dataset
from zorq_quorvel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from zorq_quorvel.core.datasets.backend import DataBackend
from zorq_quorvel.core.datasets.bias_dataset import BiasDataset
from zorq_quorvel.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from zorq_quorvel.core.datasets.simple_dataset import SimpleDataset

T, S = abstract_dataset.T, abstract_dataset.S

SPLITS = ("training", "validation", "testing")

# read-only properties of the interface, in declaration order
PROPERTIES = [
    "data_backend", "overall_checksum", "checksum", "history", "id", "name",
    "number_of_features", "number_of_id_features", "number_of_date_features", "number_of_samples",
    "number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples",
    "all_features", "features", "id_features", "date_features",
    "features_training", "id_features_training", "date_features_training", "target_training",
    "features_validation", "id_features_validation", "date_features_validation", "target_validation",
    "features_testing", "id_features_testing", "date_features_testing", "target_testing", "target",
    "prediction_name", "has_predictions", "prediction", "prediction_training", "prediction_validation",
    "prediction_testing", "target_categorical", "prediction_categorical",
    "categorical_features", "continuous_features", "target_name", "all_feature_names", "feature_names",
    "id_feature_names", "date_feature_names",
]
SETTABLE = ["categorical_features", "continuous_features"]
METHODS = [
    "feature", "feature_training", "feature_validation", "feature_testing",
    "filter", "filter_count",
    "is_target_categorical", "is_numerical", "is_categorical_feature", "is_continuous_feature",
    "is_target_continuous", "is_id_feature", "is_date_feature", "get_restricted_features",
    "get_feature_profile", "generate_data_profile", "histogram", "get_feature_categories",
    "get_segment_data", "all_identical", "median", "mean", "quantiles", "feature_min", "feature_max",
    "feature_combined_std", "compare_feature",
    "check_column_ordering_violations", "check_duplicate_row_violations", "check_missing_ids",
    "get_metric_calculation_params", "cache_predictions",
]
BIAS_PROPERTIES = ["protected_name", "protected_training", "protected_validation", "protected_testing", "protected"]
BIAS_METHODS = ["get_protected_metric_calculation_params"]


def concrete(base, skip=(), extra=None):
    """A subclass of `base` overriding every member of the interface except `skip`."""
    props = PROPERTIES + (BIAS_PROPERTIES if issubclass(base, BiasDataset) else [])
    methods = METHODS + (BIAS_METHODS if issubclass(base, BiasDataset) else [])
    ns = {}
    for n in props:
        if n in skip:
            continue
        if n in SETTABLE:
            ns[n] = property(lambda self, n=n: self.__dict__.get(n, ()), lambda self, v, n=n: self.__dict__.__setitem__(n, tuple(v)))
        else:
            ns[n] = property(lambda self, n=n: "value of " + n)
    for n in methods:
        if n not in skip:
            ns[n] = lambda self, *a, _n=n, **k: ("called", _n, a, k)
    ns.update(extra or {})
    return type("Concrete" + base.__name__, (base,), ns)


def test_declaration():
    assert abstract_dataset.__doc__ == "Define Abstract Dataset class"
    assert type(AbstractDataset) is abc.ABCMeta
    assert AbstractDataset.__orig_bases__ == (typing.Generic[T, S],)
    assert AbstractDataset.__bases__ == (typing.Generic,)
    assert AbstractDataset.__parameters__ == (T, S)
    assert AbstractDataset.__doc__.strip() == "Abstract dataset class" and AbstractDataset.__doc__ != "Abstract dataset class"
    assert isinstance(T, typing.TypeVar) and T.__name__ == "T" and S.__name__ == "S"
    assert T.__bound__ is None and T.__constraints__ == () and not T.__covariant__ and not T.__contravariant__
    assert "__init__" not in vars(AbstractDataset)


def test_abstract_members_are_exactly_the_interface():
    assert set(AbstractDataset.__abstractmethods__) == set(PROPERTIES) | set(METHODS)
    assert len(PROPERTIES) == 45 and len(METHODS) == 32
    members = [n for n in vars(AbstractDataset) if not n.startswith("_") and n != "get_predictions_cache"]
    assert members == PROPERTIES[:38] + ["categorical_features", "continuous_features"] + PROPERTIES[40:] + METHODS
    for n in PROPERTIES:
        prop = vars(AbstractDataset)[n]
        assert isinstance(prop, property) and prop.fget.__isabstractmethod__
        assert prop.fget.__name__ == n and prop.fget.__qualname__ == "AbstractDataset." + n
        assert (prop.fset is not None) == (n in SETTABLE)
    for n in SETTABLE:
        fset = vars(AbstractDataset)[n].fset
        assert fset.__isabstractmethod__
        assert fset.__annotations__ == {"value": Sequence[str]}
    assert not getattr(AbstractDataset.get_predictions_cache, "__isabstractmethod__", False)


def test_subclass_overriding_everything_is_instantiable():
    ds = concrete(AbstractDataset)()
    assert ds.median("x") == ("called", "median", ("x",), {})
    assert ds.get_predictions_cache() is None
    ds.categorical_features = ["a", "b"]
    assert ds.categorical_features == ("a", "b")
    assert isinstance(ds, AbstractDataset)


def test_any_missing_member_blocks_instantiation():
    for n in PROPERTIES + METHODS:
        cls = concrete(AbstractDataset, skip={n})
        with pytest.raises(TypeError, match=r"Can't instantiate abstract class ConcreteAbstractDataset.*\b%s\b" % n):
            cls()


def test_abstract_classes_themselves_cannot_be_instantiated():
    for cls in (AbstractDataset, SimpleDataset, BiasDataset, PredictionCache):
        with pytest.raises(TypeError, match="abstract"):
            cls()


def test_declared_bodies_return_none():
    # what a subclass reaches through super(): the declared bodies answer None
    ds = concrete(AbstractDataset)()
    assert AbstractDataset.data_backend.fget(ds) is None
    assert AbstractDataset.median(ds, "x") is None
    assert AbstractDataset.cache_predictions(ds, None, "p", "") is None
    assert AbstractDataset.categorical_features.fset(ds, ["a"]) is None
    assert AbstractDataset.get_predictions_cache(ds) is None
    assert BiasDataset.protected.fget(ds) is None
    assert PredictionCache.get_target(ds) is None


SEG = inspect.Parameter("dataset_segment", inspect.Parameter.POSITIONAL_OR_KEYWORD,
                        default=DatasetSegment.ALL, annotation=DatasetSegment)


def sig(*params, ret=inspect.Signature.empty):
    ps = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for p in params:
        if isinstance(p, inspect.Parameter):
            ps.append(p)
            continue
        name, ann, *default = p
        ps.append(inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=ann,
                                    default=default[0] if default else inspect.Parameter.empty))
    return inspect.Signature(ps, return_annotation=ret)


NAME, MASK = ("name", str), ("mask", str, "")
IDS = Optional[Tuple[str, ...]]


@pytest.mark.parametrize(
    "member, expected",
    [
        ("feature_validation", sig(NAME, MASK, ret=S)),
        ("filter", sig(("condition", str), SEG, ret="AbstractDataset[T,S]")),
        ("filter_count", sig(("condition", str), SEG, ret=int)),
        ("is_numerical", sig(("afeature", str), ret=bool)),
        ("is_target_continuous", sig(ret=bool)),
        ("get_restricted_features", sig(ret=Tuple[str, ...])),
        ("get_feature_profile", sig(("afeature", str), ("feature_vals", List[Any]), ("atype", FeatureType), ret=FeatureDataProfile)),
        ("generate_data_profile", sig(("group_by", Optional[str], None), ret=DataProfile)),
        ("histogram", sig(("feature_name", str), ("bins", int, 15))),
        ("get_feature_categories", sig(NAME, SEG, MASK, ret=Tuple[Any, ...])),
        ("get_segment_data", sig(NAME, SEG, MASK, ret=Union[T, S])),
        ("all_identical", sig(NAME, SEG, MASK, ret=bool)),
        ("median", sig(NAME, SEG, MASK, ret=numbers.Number)),
        ("quantiles", sig(NAME, ("quantile_vals", List[float]), SEG, MASK, ret=List[numbers.Number])),
        ("feature_max", sig(NAME, SEG, MASK, ret=Any)),
        ("feature_combined_std", sig(("other_dataset", "AbstractDataset[T, S]"), NAME, SEG, MASK, ret=float)),
        ("compare_feature", sig(("other_dataset", "AbstractDataset[T, S]"), ("afeature", str), ret=bool)),
        ("check_column_ordering_violations", sig(("gt_feature", str), ("lt_feature", str), ("ids", IDS, None), ret=Iterable)),
        ("check_duplicate_row_violations", sig(("duplicate_features_subset", IDS, None), ("ids", IDS, None), ret=Iterable)),
        ("check_missing_ids", sig(("id_feature", str), ("primary_ids", Optional[List[str]], None), ret=Iterable)),
        ("get_metric_calculation_params", sig(MASK, ret=Tuple)),
        ("cache_predictions", sig(("predictions", T), ("prediction_name", str), ("condition", str), ret=None)),
        ("get_predictions_cache", sig(ret=Optional[PredictionCache[T, S]])),
    ],
)
def test_method_signatures(member, expected):
    assert inspect.signature(getattr(AbstractDataset, member)) == expected


@pytest.mark.parametrize(
    "member, ret",
    [
        ("data_backend", DataBackend),
        ("overall_checksum", str),
        ("checksum", Dict[str, str]),
        ("history", List[Tuple[str, str, dict]]),
        ("number_of_samples", int),
        ("all_features", T),
        ("target_testing", S),
        ("prediction_name", Optional[str]),
        ("has_predictions", bool),
        ("categorical_features", Tuple[str, ...]),
        ("target_name", str),
    ],
)
def test_property_return_annotations(member, ret):
    assert vars(AbstractDataset)[member].fget.__annotations__ == {"return": ret}


def test_documented_members():
    documented = {"target_name", "all_feature_names", "feature_names", "id_feature_names", "date_feature_names",
                  "categorical_features", "continuous_features",
                  "feature", "feature_training", "feature_validation", "feature_testing"}
    for n in PROPERTIES + METHODS + ["get_predictions_cache"]:
        member = vars(AbstractDataset)[n]
        doc = (member.fget if isinstance(member, property) else member).__doc__
        assert bool(doc) == (n in documented), n


def test_generic_subscription():
    import pandas as pd

    alias = AbstractDataset[pd.DataFrame, pd.Series]
    assert typing.get_origin(alias) is AbstractDataset
    assert typing.get_args(alias) == (pd.DataFrame, pd.Series)
    with pytest.raises(TypeError):
        AbstractDataset[int]


# ---------------------------------------------------------------- prediction cache

CACHE_METHODS = ["get_data", "get_target", "get_protected", "get_predicted"]


def test_prediction_cache_declaration():
    assert type(PredictionCache) is abc.ABCMeta
    assert PredictionCache.__orig_bases__ == (typing.Generic[T, S],)
    assert list(n for n in vars(PredictionCache) if not n.startswith("_")) == CACHE_METHODS
    assert set(PredictionCache.__abstractmethods__) == set(CACHE_METHODS)
    assert inspect.signature(PredictionCache.get_data) == sig(("condition", str), ret=T)
    assert inspect.signature(PredictionCache.get_target) == sig(("condition", str, ""), ret=Union[S, str])
    assert inspect.signature(PredictionCache.get_predicted) == sig(("condition", str, ""), ret=Union[S, str])
    assert inspect.signature(PredictionCache.get_protected) == sig(("condition", str, ""), ret=Optional[Union[S, str]])


@pytest.mark.parametrize("missing", [None] + CACHE_METHODS)
def test_prediction_cache_subclass(missing):
    ns = {n: (lambda self, condition="": condition) for n in CACHE_METHODS if n != missing}
    cls = types.new_class("Cache", (PredictionCache[list, list],), exec_body=lambda body: body.update(ns))
    if missing is None:
        assert cls().get_data("a > 1") == "a > 1"
        assert isinstance(cls(), PredictionCache)
    else:
        with pytest.raises(TypeError, match=missing):
            cls()


# ---------------------------------------------------------------- simple and bias kinds


def test_simple_and_bias_declarations():
    assert SimpleDataset.__doc__ == "Abstract simple dataset class"
    assert BiasDataset.__doc__ == "Abstract bias dataset class"
    assert SimpleDataset.__orig_bases__ == (AbstractDataset[simple_dataset.T, simple_dataset.S],)
    assert BiasDataset.__orig_bases__ == (SimpleDataset[bias_dataset.T, bias_dataset.S],)
    assert BiasDataset.__mro__[1:4] == (SimpleDataset, AbstractDataset, typing.Generic)
    assert bias_dataset.T is not simple_dataset.T and bias_dataset.T.__name__ == "T"
    assert {n for n in vars(SimpleDataset) if not n.startswith("_")} == set()
    assert SimpleDataset.__abstractmethods__ == AbstractDataset.__abstractmethods__
    assert set(BiasDataset.__abstractmethods__) == set(AbstractDataset.__abstractmethods__) | set(BIAS_PROPERTIES + BIAS_METHODS)
    assert [n for n in vars(BiasDataset) if not n.startswith("_")] == BIAS_PROPERTIES + BIAS_METHODS
    for n in BIAS_PROPERTIES:
        prop = vars(BiasDataset)[n]
        assert isinstance(prop, property) and prop.fset is None and prop.fget.__doc__ is None
        assert prop.fget.__annotations__ == {"return": str if n == "protected_name" else bias_dataset.S}
    assert inspect.signature(BiasDataset.get_protected_metric_calculation_params) == sig(("mask", str, ""), ret=Any)


def test_kind_instances():
    simple = concrete(SimpleDataset)()
    bias = concrete(BiasDataset)()
    assert isinstance(bias, BiasDataset) and isinstance(bias, SimpleDataset) and isinstance(bias, AbstractDataset)
    assert isinstance(simple, SimpleDataset) and not isinstance(simple, BiasDataset)
    assert bias.get_protected_metric_calculation_params() == ("called", "get_protected_metric_calculation_params", (), {})


@pytest.mark.parametrize("missing", BIAS_PROPERTIES + BIAS_METHODS + ["median", "categorical_features"])
def test_bias_subclass_missing_member(missing):
    with pytest.raises(TypeError, match=missing):
        concrete(BiasDataset, skip={missing})()


def test_kinds_subscript_and_derive_from_subscripted_forms():
    import pandas as pd

    class PandasLike(concrete(SimpleDataset), SimpleDataset[pd.DataFrame, pd.Series]):
        pass

    class BiasLike(concrete(BiasDataset), BiasDataset[pd.DataFrame, pd.Series]):
        pass

    assert typing.get_args(BiasDataset[pd.DataFrame, pd.Series]) == (pd.DataFrame, pd.Series)
    assert isinstance(BiasLike(), SimpleDataset) and not isinstance(PandasLike(), BiasDataset)


def test_type_variables_pickle_by_module():
    import pickle

    for module in (abstract_dataset, simple_dataset, bias_dataset):
        for tv in (module.T, module.S):
            assert tv.__module__ == module.__name__
            assert pickle.loads(pickle.dumps(tv)) is tv
    assert pickle.loads(pickle.dumps(AbstractDataset)) is AbstractDataset
    assert pickle.loads(pickle.dumps(BiasDataset)) is BiasDataset
