import copy
import dataclasses
import json
import math

import numpy as np
import pytest

from zorq_quorvel.engine.db import serializer
from zorq_quorvel.engine.db.serializer import NumpyJsonEncoder, json_serializer, substitute_named_floats


@dataclasses.dataclass
class Point:
    x: float
    y: object


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"a": math.nan, "b": math.inf, "c": -math.inf, "d": 1.5}, {"a": "nan", "b": "inf", "c": "-inf", "d": 1.5}),
        ({"t": (1, math.nan, "x")}, {"t": [1, "nan", "x"]}),
        ([np.float64("nan"), np.float64(2.5)], ["nan", 2.5]),
        ({"i": np.int64(7), "f32": np.float32(0.5), "f16": np.float16(2)}, {"i": 7, "f32": 0.5, "f16": 2.0}),
        # special floats are written wherever a float is accepted
        ([np.float32("nan"), np.float16("-inf"), np.longdouble("inf")], ["nan", "-inf", "inf"]),
        (Point(math.nan, Point(np.float32("inf"), np.int32(3))), {"x": "nan", "y": {"x": "inf", "y": 3}}),
        ({"nested": [{"deep": [math.inf]}]}, {"nested": [{"deep": ["inf"]}]}),
        ({"s": "ü", "n": None, "b": True}, {"s": "ü", "n": None, "b": True}),
    ],
)
def test_values_written(value, expected):
    before = copy.deepcopy(value)
    text = json_serializer(value)
    assert json.loads(text) == expected
    # the caller's value is untouched, NaN floats and tuples included
    assert repr(value) == repr(before)


def test_text_form_is_the_standard_writer_default():
    assert json_serializer({"a": [1, 2.0], "ü": None}) == '{"a": [1, 2.0], "\\u00fc": null}'


@pytest.mark.parametrize("value", [{1, 2}, {"a": np.arange(3)}, [np.bool_(True)], object()])
def test_unsupported_values_raise_type_error(value):
    with pytest.raises(TypeError):
        json_serializer(value)


def test_special_float_key_is_refused_and_cycles_are_detected():
    with pytest.raises(ValueError):
        json_serializer({math.nan: 1})
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(ValueError, match="Circular reference"):
        json_serializer(cyclic)
    deep = current = []
    for _ in range(100000):
        current.append([])
        current = current[0]
    with pytest.raises(RecursionError):
        json_serializer(deep)


def test_substitute_returns_new_containers():
    value = {"a": [1.0, (2, math.nan)]}
    copied = substitute_named_floats(value)
    assert copied == {"a": [1.0, [2, "nan"]]}
    assert copied is not value and copied["a"] is not value["a"]
    assert serializer._walk_object_for_floats(math.inf) == "inf"


def test_encoder_default_handles_numpy_and_dataclasses():
    encoder = NumpyJsonEncoder()
    assert encoder.default(np.int8(3)) == 3 and type(encoder.default(np.int8(3))) is int
    assert encoder.default(np.float32(0.25)) == 0.25
    assert encoder.default(Point(1.0, 2)) == {"x": 1.0, "y": 2}
    with pytest.raises(TypeError):
        encoder.default({1})


def test_collector_state_is_restored():
    import gc

    json_serializer({"a": [1.0]})
    assert gc.isenabled()
    gc.disable()
    try:
        with pytest.raises(TypeError):
            json_serializer({"a": {1}})
        assert not gc.isenabled()
    finally:
        gc.enable()
    with pytest.raises(ValueError):
        json_serializer([[math.nan], {math.inf: 1}])
    assert gc.isenabled()
