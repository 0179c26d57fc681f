"""Identifier and date-time predicates over collections of values."""
import datetime
import uuid

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.utils import feature_types_identifiers as ids

SHA256 = ["a" * 64, "b" * 64]
SHA512 = ["a" * 128, "b" * 128]


@pytest.mark.parametrize(
    "values, integer, identifier",
    [([], False, False), ([3, 1, 2], True, True), ([1, 2, 2], False, False), ([True, False], True, True),
     ([1, True], False, False), ([1, 2.5], False, False), ([0.5, 1.5], False, False),
     (pd.Series([5, 9], dtype="int64"), True, True), (np.array([1, 2], dtype="uint8"), False, False)],
)
def test_integer_ids(values, integer, identifier):
    assert ids.is_integer_id(values) is integer
    assert ids.is_id(values) is identifier


def test_uuids_and_digests():
    value = uuid.uuid4()
    assert ids.is_uuid(["{" + str(uuid.uuid4()).upper() + "}", uuid.uuid4().hex])
    assert not ids.is_uuid([uuid.uuid4().hex[:-1], uuid.uuid4().hex])
    assert ids.is_uuid([value, str(value)])
    assert ids.is_sha_256(SHA256) and not ids.is_sha_512(SHA256)
    assert not ids.is_sha_256([s.upper() for s in SHA256])
    assert ids.is_sha_256(["a" * 64 + "z"])
    assert ids.is_sha_512(SHA512) and ids.is_sha_256(SHA512) and ids.is_id(SHA512)
    assert ids._pattern_match([], None)


@pytest.mark.parametrize(
    "values, expected",
    [(["2024-01-02", "2024-01-02"], True), (["2024-01-02", "hello"], False), ([datetime.date(2024, 1, 2)], False),
     (pd.Series(["x", "y"]), True), (np.array(["2024-01-01"], dtype="datetime64[D]"), True),
     (np.array([1, 2]), False), ([], False)],
)
def test_datetimes(values, expected):
    assert ids.is_datetime(values) is expected


def test_guards_are_decorators():
    calls = []
    guarded = ids.check_collection_not_null(ids.check_all_elements_unique(lambda values: calls.append(values) or True))
    assert guarded([]) is False and guarded([1, 1]) is False and guarded([1, 2]) is True and calls == [[1, 2]]
    with pytest.raises(TypeError):
        ids.is_uuid(iter([1]))


@pytest.mark.parametrize("guard", ["check_collection_not_null", "check_all_elements_unique"])
def test_guards_pass_the_wrapped_result_on_unchanged(guard):
    counted = getattr(ids, guard)(len)
    assert counted([7, 8, 9]) == 3
    assert counted.__wrapped__ is len and counted.__name__ == "len"
