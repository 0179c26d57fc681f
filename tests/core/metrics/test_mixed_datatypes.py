"""The mixed-data-type checks."""
import datetime
import math
import uuid

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.metrics.mixed_datatypes as package
from zorq_quorvel.core.metrics.mixed_datatypes import metrics as module
from zorq_quorvel.core.metrics.mixed_datatypes.metrics import (
    DATE_FORMATS, MIXED_DATATYPES_METRICS_REGISTRY, MixedDatatypesMetric, check_mixed_capitalisation,
    check_mixed_numbers_characters, check_unique_emails, check_unique_integers, check_utf_8_encoding,
    check_valid_uuid, count_date_string_formats, different_separators_count, mixed_datatypes_metric,
    proportion_of_invalid_dates, proxy_mixed_datatypes_metric, register_mixed_datatypes_metric,
    reset_metric_registry)

CHECKS = ["proportion_of_invalid_dates", "count_date_string_formats", "check_mixed_numbers_characters",
          "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding", "check_valid_uuid",
          "check_unique_integers", "check_unique_emails"]


def column(*values):
    return pd.Series(list(values), dtype=object)


def value(check, *values):
    return check(column(*values)).value


@pytest.fixture(autouse=True)
def clean_registry():
    yield
    reset_metric_registry()


def test_registry_names_and_reset_restores_the_checks():
    assert [m.__name__ for m in MIXED_DATATYPES_METRICS_REGISTRY] == CHECKS
    assert getattr(module, "__final_metric_counts") == {"MIXED_DATATYPES_METRICS": 0}
    assert package.__all__[-2:] == ["proportion_of_invalid_dates", "count_date_string_formats"]
    record = MIXED_DATATYPES_METRICS_REGISTRY[1](column("2020-01-02"))
    assert record == MixedDatatypesMetric("count_date_string_formats", 1)

    @mixed_datatypes_metric
    def extra(dataset=None):
        return 0

    register_mixed_datatypes_metric(extra)
    assert len(MIXED_DATATYPES_METRICS_REGISTRY) == 10
    reset_metric_registry()
    assert [m.__name__ for m in MIXED_DATATYPES_METRICS_REGISTRY] == CHECKS
    MIXED_DATATYPES_METRICS_REGISTRY.clear()
    reset_metric_registry()
    assert [m.__name__ for m in MIXED_DATATYPES_METRICS_REGISTRY] == CHECKS


def python_formats(values):
    """The date-format count by the host's own strptime (entries that are not strings skipped)."""
    found = set()
    for v in values:
        if v is None or (isinstance(v, float) and math.isnan(v)):
            found.add("None")
            continue
        if not isinstance(v, str):
            continue
        for f in DATE_FORMATS:
            try:
                datetime.datetime.strptime(v, f)
                found.add(f)
                break
            except ValueError:
                pass
        else:
            found.add("NaT")
    return len(found)


@pytest.mark.parametrize("values, expected", [
    (["2020-01-02", "2020-02-03"], 1),
    (["2020-01-02", "02/01/2020", None, "xyz"], 4),
    (["12/25/2020"], 1),
    ([], 0),
])
def test_date_format_figures(values, expected):
    assert value(count_date_string_formats, *values) == expected


@pytest.mark.parametrize("text, fmt", [
    ("12/25/2020", "%m/%d/%Y"), ("01/02/20", "%d/%m/%y"), ("2020.3.4", "%Y.%m.%d"), ("March 5, 2021", "%B %d, %Y"),
    ("march   5,  2021", "%B %d, %Y"), ("5 Sep 1999", "%d %b %Y"), ("20200229", "%Y%m%d"), ("29-02-2021", None),
    ("0000-01-01", None), ("2020-1-2", "%Y-%m-%d"), ("2020-01-02x", None), ("31/04/2020", None),
    ("2020111", "%Y%m%d"), ("01/02/2020\n", None), ("1 May 2020", "%d %b %Y"), ("MAY 01, 2020", "%B %d, %Y"),
])
def test_each_entry_like_strptime(text, fmt):
    # the entry's own category: the format named, or "NaT"
    assert value(count_date_string_formats, text) == 1
    assert value(count_date_string_formats, text, "1999-12-31") == (1 if fmt == "%Y-%m-%d" else 2)
    assert python_formats([text, "1999-12-31"]) == (1 if fmt == "%Y-%m-%d" else 2)


def test_date_formats_against_strptime_on_random_text():
    rng = np.random.default_rng(7)
    alphabet = list("0123456789/-. ,") + ["Jan", "May", "March", "sep", "2020", "1999", "31", "12"]
    texts = ["".join(rng.choice(alphabet, size=rng.integers(1, 6))) for _ in range(3000)]
    for start in range(0, 3000, 25):
        chunk = texts[start:start + 25]
        assert value(count_date_string_formats, *chunk) == python_formats(chunk), chunk


def test_date_formats_skip_entries_that_are_not_strings():
    assert value(count_date_string_formats, 5, "2020-01-02") == 1
    assert value(count_date_string_formats, 5) == 0
    assert value(count_date_string_formats, np.nan, pd.NaT, "x") == 2
    assert value(count_date_string_formats, "２０２０-01-02", "2020-01-02") == python_formats(["２０２０-01-02"]) + 0
    # formats the kernel does not read are parsed by the host
    module.DATE_FORMATS.append("%H:%M")
    try:
        assert value(count_date_string_formats, "10:30", "2020-01-02") == 2
    finally:
        module.DATE_FORMATS.pop()


def test_invalid_dates():
    assert value(proportion_of_invalid_dates, "2020-01-02", None, "xyz", "2020-03-04") == 0.5
    assert math.isnan(proportion_of_invalid_dates(pd.Series([], dtype=object)).value)
    with pytest.raises(AttributeError):
        proportion_of_invalid_dates(None)


def test_numbers_and_characters():
    assert value(check_mixed_numbers_characters, "1", "2.5", "x", None) == 0.5
    assert check_mixed_numbers_characters(pd.Series([], dtype=object)).value == 0
    assert check_mixed_numbers_characters(None).value == 0


@pytest.mark.parametrize("values, expected", [
    (["ABC", "DEF"], 0), (["abc", "def"], 0), (["ABC", "def"], 1), (["123", "456"], 1), (["ÀB", "ÉÇ"], 0),
    (["ABC", 5, None], 0), (["ǅ"], 1),
])
def test_capitalisation(values, expected):
    assert value(check_mixed_capitalisation, *values) == expected
    as_pandas = column(*values).str
    assert expected == (0 if as_pandas.isupper().all() or as_pandas.islower().all() else 1)


def test_capitalisation_needs_strings():
    with pytest.raises(AttributeError):
        check_mixed_capitalisation(pd.Series([1, 2]))
    with pytest.raises(AttributeError):
        check_mixed_capitalisation(None)


def test_separators():
    hundred = ["ab"] * 94 + ["a-b"] * 6
    assert value(different_separators_count, *hundred) == 1
    assert value(different_separators_count, *(["ab"] * 95 + ["a-b"] * 5)) == 0
    assert value(different_separators_count, *(["a--b"] * 6 + ["ab"] * 94)) == 1
    assert value(different_separators_count, "a-b", "c_d", "e f") == 3
    assert value(different_separators_count, "a€b", "c€d", "éé") == 2
    assert different_separators_count(None).value == 0 and different_separators_count(column()).value == 0


def test_separators_skip_entries_that_are_not_strings():
    assert value(different_separators_count, "a-b", None, np.nan, "c-d") == 1
    assert value(different_separators_count, *(["a-b"] * 5 + [None] * 95)) == 0  # 5 of 100 rows
    with pytest.raises(AttributeError):
        different_separators_count(pd.Series([1.5, 2.5]))


@pytest.mark.parametrize("values, expected", [
    (["a", "b"], 1), (["a", 5], 0), (["a", None], 0), (["a", "\ud800"], 0), (["ü", "😀"], 1), ([], 1),
])
def test_utf8(values, expected):
    assert value(check_utf_8_encoding, *values) == expected


GOOD = "12345678-1234-5678-1234-567812345678"


@pytest.mark.parametrize("text", [
    GOOD, "{" + GOOD + "}", GOOD.replace("-", ""), "urn:uuid:" + GOOD, str(uuid.uuid1()), "+" + "a" * 31,
    " " + "0" * 31, "0x" + "f" * 30, "1_" + "2" * 30, "-" + "0" * 31, "-" + "1" * 31, "a" * 31, "g" * 32,
    GOOD.upper(), "{{" + GOOD + "}", "١" + "0" * 31,
])
def test_uuid_like_the_host(text):
    try:
        uuid.UUID(text, version=4)
        expected = 1
    except (ValueError, AttributeError, TypeError):
        expected = 0
    assert value(check_valid_uuid, text) == expected


def test_uuid_entries_that_are_not_text():
    assert value(check_valid_uuid, GOOD, None) == 0 and value(check_valid_uuid, GOOD, 5) == 0


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3], 1), (["1", "2"], 1), (["1", "1"], 0), ([1, 2.5], 0), ([1, None], 0), ([7, 7.0], 0),
    ([" 7 ", "8.000"], 1), (["1e3", "2_0"], 1), (["nan"], 0), (["inf"], 0), ([10**400], 0), ([True], 1),
    (["1.0000000000000000001"], 1), (["x"], 0), ([], 1), ([1, "1"], 1),
])
def test_unique_integers(values, expected):
    assert value(check_unique_integers, *values) == expected


@pytest.mark.parametrize("series, expected", [
    (pd.Series([1, 2, 3]), 1), (pd.Series([1.0, 2.0]), 1), (pd.Series([1.0, 1.5]), 0), (pd.Series([1, 1]), 0),
    (pd.Series([1.0, np.nan]), 0), (pd.Series([np.inf]), 0),
])
def test_unique_integers_numeric_columns(series, expected):
    assert check_unique_integers(series).value == expected


@pytest.mark.parametrize("values, expected", [
    (["a@b.com", "x.y+z@mail-host.co.uk"], 1), (["a@b.com", "a@b.com"], 0), (["a@bcom"], 0), (["a@b.com", None], 0),
    (["a@b.com\n"], 1), (["ä@b.com"], 0), (["a@b.c.", "@b.c"], 0), (["a@-.-"], 1), ([], 1),
])
def test_unique_emails(values, expected):
    assert value(check_unique_emails, *values) == expected
    if values:
        pattern = r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$"
        plain = column(*values)
        assert expected == int(all(plain.str.match(pattern, na=False)) and plain.is_unique)


def test_checks_without_a_column():
    for check in (count_date_string_formats, check_utf_8_encoding, check_valid_uuid, check_unique_integers,
                  check_unique_emails):
        with pytest.raises(AttributeError):
            check(None)


def test_dispatch_on_the_dataset_keyword():
    received = []
    proxy_mixed_datatypes_metric("count_date_formats", pd.Series)(lambda **kwargs: received.append(kwargs) or 99)
    proxy_mixed_datatypes_metric("count_date_string_formats", pd.Series)(lambda **kwargs: -1)
    try:
        data = column("2020-01-02")
        record = count_date_string_formats(dataset=data)
        assert record == MixedDatatypesMetric("count_date_string_formats", 99)
        assert list(received[0]) == ["dataset"]
        assert count_date_string_formats(data).value == 1
    finally:
        getattr(module, "__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY").clear()
