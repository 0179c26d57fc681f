import sys
import dataclasses
import json
import typing

import pytest

import zorq_quorvel.core.biasparams as biasparams
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.config import DataclassEnhancedJSONEncoder

needs_pep604 = pytest.mark.skipif(sys.version_info < (3, 10), reason="X | Y annotations evaluate from Python 3.10")

FIELDS = ["protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"]
VALUES = ("sex", "Male", "Female", 1, 0)


def test_record_shape():
    assert dataclasses.is_dataclass(BiasParams)
    fields = dataclasses.fields(BiasParams)
    assert [f.name for f in fields] == FIELDS
    assert [f.type for f in fields] == ["str | None", "Any | None", "Any | None", "Any", "Any"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    assert BiasParams.__bases__ == (object,)
    assert BiasParams.__module__ == "zorq_quorvel.core.biasparams"
    assert BiasParams.__doc__.startswith("BiasParams(protected")
    assert [n for n in vars(biasparams) if not n.startswith("__")] == ["Any", "BiasParams"]
    assert biasparams.Any is typing.Any


@needs_pep604
def test_annotations_resolve():
    hints = typing.get_type_hints(BiasParams)
    assert hints == {
        "protected": typing.Optional[str],
        "privileged": typing.Optional[typing.Any],
        "unprivileged": typing.Optional[typing.Any],
        "positive_outcome_label": typing.Any,
        "negative_outcome_label": typing.Any,
    }
    assert typing.get_type_hints(BiasParams.__init__) == {**hints, "return": type(None)}


def test_construction_repr_and_conversion():
    by_pos = BiasParams(*VALUES)
    by_kw = BiasParams(**dict(zip(FIELDS, VALUES)))
    assert by_pos == by_kw
    assert repr(by_pos) == (
        "BiasParams(protected='sex', privileged='Male', unprivileged='Female', "
        "positive_outcome_label=1, negative_outcome_label=0)")
    assert dataclasses.asdict(by_pos) == dict(zip(FIELDS, VALUES))
    assert list(json.loads(json.dumps(by_pos, cls=DataclassEnhancedJSONEncoder))) == FIELDS
    # nothing is validated: None and any other value are accepted
    anything = BiasParams(None, None, None, None, [1, 2])
    assert anything.negative_outcome_label == [1, 2]


@pytest.mark.parametrize(
    "args, kwargs",
    [(VALUES[:4], {}), (VALUES, {"extra": 1}), ((), {}), (VALUES + (5,), {})],
    ids=["four", "sixth-keyword", "none", "six-positional"],
)
def test_wrong_arguments_fail(args, kwargs):
    with pytest.raises(TypeError):
        BiasParams(*args, **kwargs)


def test_mutable_equality_without_hash():
    a, b = BiasParams(*VALUES), BiasParams(*VALUES)
    assert a == b
    b.privileged = "Female"
    assert a != b
    assert a != dict(zip(FIELDS, VALUES))
    assert (a == 5) is False
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)
    with pytest.raises(TypeError):
        a < b  # no ordering


def test_equal_to_a_record_built_from_a_section(tmp_json):
    from zorq_quorvel.core.config import load_config, use_config_section_for_missing_args, clear_config

    load_config(tmp_json({"bias": {"bias_params": dict(zip(FIELDS, VALUES))}}))
    try:
        @use_config_section_for_missing_args("bias")
        def f(bias_params):
            return bias_params

        assert f() == BiasParams(*VALUES)
    finally:
        clear_config()

