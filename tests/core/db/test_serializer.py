import dataclasses
import json
import math

import numpy as np
import pytest

from zorq_quorvel.core.db.serializer import NumpyJsonEncoder, json_serializer, substitute_named_floats

NAN = float("nan")
INF = float("inf")


@dataclasses.dataclass
class Record:
    name: str
    value: float


@pytest.mark.parametrize(
    "value, stored",
    [
        (12, 12),
        (NAN, "nan"),
        ([1, 2, 3, NAN, -INF, INF], [1, 2, 3, "nan", "-inf", "inf"]),
        ([1, 2, 3, [NAN, NAN, 6], 4], [1, 2, 3, ["nan", "nan", 6], 4]),
        ({1: "a", 2: NAN, 3: "b"}, {"1": "a", "2": "nan", "3": "b"}),
        ({"results": [1, NAN, NAN, 9]}, {"results": [1, "nan", "nan", 9]}),
        ((1, 2, 3, NAN), [1, 2, 3, "nan"]),
        (np.float64("nan"), "nan"),
        (np.float64(1.5), 1.5),
        (np.int32(5), 5),
        (np.uint64(7), 7),
        (np.float32(0.5), 0.5),
        # values that would otherwise fail the write after the work is done
        (np.float32("nan"), "nan"),
        (np.float16("-inf"), "-inf"),
        (np.bool_(True), True),
        ({3, 1, 2}, [1, 2, 3]),
        ([Record("a", 1.0)], [{"name": "a", "value": 1.0}]),
        (Record("a", NAN), {"name": "a", "value": "nan"}),
    ],
)
def test_stored_text(value, stored):
    assert json.loads(json_serializer(value)) == stored


def test_caller_value_unchanged():
    value = {"a": (1, NAN), "b": [NAN]}
    json_serializer(value)
    assert isinstance(value["a"], tuple) and math.isnan(value["a"][1]) and math.isnan(value["b"][0])
    copy = substitute_named_floats(value)
    assert copy == {"a": [1, "nan"], "b": ["nan"]}


def test_unstorable_values_fail_with_type_error():
    with pytest.raises(TypeError):
        json_serializer({"a": np.arange(3)})
    with pytest.raises(TypeError):
        json_serializer(object())


def test_encoder_default_hooks():
    encoder = NumpyJsonEncoder()
    assert encoder.default(np.int8(3)) == 3 and type(encoder.default(np.int8(3))) is int
    assert encoder.default(np.float32(2.5)) == 2.5
    assert encoder.default(Record("x", 1.0)) == {"name": "x", "value": 1.0}
    with pytest.raises(TypeError):
        encoder.default(object())


def test_json_columns_round_trip(session):
    """Every JSON column of the store is written through the serializer; the
    replacement strings come back as strings."""
    from zorq_quorvel.core.db.models import Config

    Config.set(session, "odd", {"x": [NAN, np.float32("inf"), np.bool_(False), {1}, Record("r", NAN)]})
    session.expire_all()
    assert Config.get(session, "odd") == {"x": ["nan", "inf", False, [1], {"name": "r", "value": "nan"}]}
