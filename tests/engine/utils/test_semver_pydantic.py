import pydantic
import pytest
import semver

from zorq_quorvel.engine import utils
from zorq_quorvel.engine.utils.semver_pydantic import ZorqSemanticVersion


class Record(pydantic.BaseModel):
    version: ZorqSemanticVersion


def test_package_reexport():
    assert utils.ZorqSemanticVersion is ZorqSemanticVersion


@pytest.mark.parametrize("text", ["1.0.0", "2.3.4-rc.1+build.5"])
def test_texts_and_versions_are_accepted(text):
    record = Record(version=text)
    assert record.version == semver.Version.parse(text)
    given = semver.Version.parse(text)
    assert Record(version=given).version is given
    assert record.model_dump()["version"] == given
    assert record.model_dump(mode="json") == {"version": text}
    assert record.model_dump_json() == f'{{"version":"{text}"}}'
    assert Record.model_validate_json(record.model_dump_json()) == record


@pytest.mark.parametrize("value", ["1.0", "v1.0.0", 1, None, ["1.0.0"]])
def test_other_values_are_rejected(value):
    with pytest.raises(pydantic.ValidationError) as raised:
        Record(version=value)
    assert all(error["loc"][0] == "version" for error in raised.value.errors())
    if isinstance(value, str):
        assert "not valid SemVer string" in str(raised.value)


def test_json_schema_is_a_string():
    assert Record.model_json_schema()["properties"]["version"]["type"] == "string"
