import sys
import dataclasses
import typing

import pandas as pd
import pytest

from zorq_quorvel.core.issues import DataIssue, DataIssueBuilder
from zorq_quorvel.core.issues import data_issues

needs_pep604 = pytest.mark.skipif(sys.version_info < (3, 10), reason="X | Y annotations evaluate from Python 3.10")


def test_data_issue_record_shape():
    issue = DataIssue("unknown_category", "color", 3.5, "all")
    assert (issue.value, issue.segment) == (3.5, "all")
    assert [f.name for f in dataclasses.fields(DataIssue)] == ["name", "feature", "value", "segment"]
    assert repr(issue) == "DataIssue(name='unknown_category', feature='color', value=3.5, segment='all')"
    assert list(pd.DataFrame([issue]).columns) == ["name", "feature", "value", "segment"]
    assert DataIssue.__module__ == "zorq_quorvel.core.issues.data_issues"
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.value = 1
    with pytest.raises(TypeError):
        DataIssue("a", "b", "c")


@needs_pep604
def test_annotations_resolve():
    assert typing.get_type_hints(DataIssue) == {"name": str, "feature": str, "value": str | float, "segment": str}
    assert typing.get_type_hints(DataIssueBuilder.build) == {"return": DataIssue}
    assert typing.get_type_hints(DataIssueBuilder.add_value) == {"value": str | float}


def test_data_issue_equality_and_hash():
    a = DataIssue("n", None, "col", "all")
    b = DataIssue(name="n", feature=None, value="col", segment="all")
    assert a == b and len({a, b}) == 1
    assert a != DataIssue("n", None, "col", "other")


def test_builder_fresh_build_is_all_none():
    issue = DataIssueBuilder().build()
    assert dataclasses.astuple(issue) == (None, None, None, None)


def test_builder_chain_build_twice_and_reset():
    b = DataIssueBuilder()
    assert b.add_issue_name("missing_feature").add_feature_name(None).add_value("age").add_segment("all") is b
    first, second = b.build(), b.build()
    assert first == second and first is not second
    assert first == DataIssue("missing_feature", None, "age", "all")
    b.add_value("height")
    assert b.build().value == "height" and first.value == "age"
    b.reset()
    assert (b.issue_name, b.feature_name, b.segment, b.value) == (None,) * 4


def test_builder_parameter_names():
    b = data_issues.DataIssueBuilder()
    b.add_issue_name(issue_name="n").add_feature_name(issue_name="f")
    b.add_segment(asegment_name="s").add_value(value=1)
    assert b.build() == DataIssue("n", "f", 1, "s")
