"""The firewall configuration: safe loading, validation against the class
registry and the step allow-list, and creation of tests and interpreters."""
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.data_firewall.config_parser import ConfigParser
from zorq_quorvel.engine.anomaly_detection.detectors import ZScoreTest
from zorq_quorvel.engine.anomaly_detection.detectors.univariate_tests import MissingValuesTest
from zorq_quorvel.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    UnivariateThresholdInterpreter,
)

DETECTORS = "zorq_quorvel.engine.anomaly_detection.detectors"
INTERPRETERS = "zorq_quorvel.engine.anomaly_detection.interpreters.interpreters"


def test_empty_document_creates_nothing(write_config):
    parser = ConfigParser(write_config("{}\n"))
    assert parser.config == {}
    assert parser.initialize_tests() == {}
    assert parser.initialize_interpreters(pd.DataFrame()) == {}
    assert parser.get_test_interpreter_mapping() == {}


def test_document_is_kept_as_loaded(write_config):
    parser = ConfigParser(write_config("tests:\n  - name: IQRTest\nother: yes\nflag: on\nnumber: 1e3\n"))
    assert parser.config == {"tests": [{"name": "IQRTest"}], "other": True, "flag": True, "number": "1e3"}


@pytest.mark.parametrize(
    "tag",
    [
        "!!python/object/apply:os.system ['touch {marker}']",
        "!!python/object/new:subprocess.Popen [['touch', '{marker}']]",
        "!!python/name:os.system",
    ],
)
def test_tags_that_build_objects_fail_and_run_nothing(write_config, tmp_path, tag):
    import yaml

    marker = tmp_path / "marker"
    path = write_config("tests:\n  - name: " + tag.format(marker=marker) + "\n")
    with pytest.raises(yaml.YAMLError):
        ConfigParser(path)
    assert not marker.exists()


@pytest.mark.parametrize(
    "document, message",
    [
        ("tests:\n  - name: os\n", "Test class 'os' not found. Please ensure it is correctly defined."),
        ("tests:\n  - name: __class__\n", "Test class '__class__' not found."),
        ("tests:\n  - name: zscoretest\n", "Test class 'zscoretest' not found."),
        ("tests:\n  - name: clean_rules\n", "Test class 'clean_rules' not found."),
        ("tests:\n  - name: BaseTest\n", "Test class 'BaseTest' not found."),
        ("interpreters:\n  - name: ZScoreTest\n", "Interpreter class 'ZScoreTest' not found."),
        ("interpreters:\n  - name: logger\n", "Interpreter class 'logger' not found."),
        # only the first wrong name, and tests before interpreters
        ("tests:\n  - name: A\n  - name: B\ninterpreters:\n  - name: C\n", "Test class 'A' not found."),
    ],
)
def test_names_outside_the_registry_fail_validation(write_config, document, message):
    with pytest.raises(ValueError, match=message) as raised:
        ConfigParser(write_config(document))
    assert isinstance(raised.value.__cause__, ImportError)


@pytest.mark.parametrize(
    "key",
    ["__init__", "__class__", "run_all_from_config", "create_data_guardian", "_get_relevant_results",
     "_identify_numerical_features", "not_a_method"],
)
def test_recommendation_keys_outside_the_step_methods_fail(write_config, key):
    with pytest.raises(ValueError) as raised:
        ConfigParser(write_config(f"recommendations:\n  {key}: {{}}\n"))
    assert str(raised.value) == (
        f"Recommendation function '{key}' not found in DataFirewall class. Please ensure it is correctly defined."
    )
    assert raised.value.__cause__ is None


@pytest.mark.parametrize(
    "document, error",
    [
        ("", AttributeError),  # an empty document is null
        ("- 1\n", AttributeError),
        ("tests:\n", TypeError),
        ("interpreters:\n", TypeError),
        ("recommendations:\n", AttributeError),
        ("tests:\n  - IQRTest\n", TypeError),
        ("tests:\n  - parameters: {}\n", KeyError),
        ("tests:\n  - name: 5\n", TypeError),  # a name that is not text is not "not found"
        ("tests: [\n", Exception),
    ],
)
def test_malformed_documents_fail_with_the_natural_error(write_config, document, error):
    with pytest.raises(error):
        ConfigParser(write_config(document))


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        ConfigParser(str(tmp_path / "absent.yaml"))


def test_class_lookup_goes_through_the_sub_scopes():
    parser = ConfigParser.__new__(ConfigParser)
    assert parser._import_class(DETECTORS, "MissingValuesTest") is MissingValuesTest
    assert parser._import_class(DETECTORS, "ZScoreTest") is ZScoreTest
    assert parser._import_class(INTERPRETERS, "CorrelationInterpreter") is CorrelationInterpreter
    with pytest.raises(ImportError) as raised:
        parser._import_class(INTERPRETERS, "MissingValuesTest")
    assert str(raised.value) == (
        f"Class 'MissingValuesTest' not found in module '{INTERPRETERS}' or its submodules."
    )
    with pytest.raises(ImportError):
        parser._import_class("os", "system")


def test_tests_are_built_with_their_parameters(write_config):
    parser = ConfigParser(
        write_config(
            """
            tests:
              - name: ZScoreTest
                parameters: {threshold: 2.0}
              - name: MissingValuesTest
              - name: ZScoreTest
                parameters: {threshold: 4.0}
            """
        )
    )
    tests = parser.initialize_tests()
    assert list(tests) == ["ZScoreTest", "MissingValuesTest"]
    assert isinstance(tests["ZScoreTest"], ZScoreTest) and tests["ZScoreTest"].threshold == 4.0
    assert parser.initialize_tests()["ZScoreTest"] is not tests["ZScoreTest"]


@pytest.mark.parametrize(
    "entry, error",
    [
        ("{name: MahalanobisTest}", TypeError),  # its required data is not supplied
        ("{name: PositiveValueTest, parameters: {pattern_threshold: 2}}", ValueError),
        ("{name: ZScoreTest, parameters: {nope: 1}}", TypeError),
        ("{name: ZScoreTest, parameters: [1]}", TypeError),
    ],
)
def test_construction_errors_surface_at_creation(write_config, entry, error):
    parser = ConfigParser(write_config(f"tests:\n  - {entry}\n"))
    with pytest.raises(error):
        parser.initialize_tests()


def test_interpreters_and_mapping(write_config):
    parser = ConfigParser(
        write_config(
            """
            interpreters:
              - name: UnivariateThresholdInterpreter
                test: ZScoreTest
                tests: [IQRTest]
                parameters: {version: "9"}
              - name: CorrelationInterpreter
                tests: [CorrelationTest, IQRTest]
              - name: NumericRangeInterpreter
            """
        )
    )
    frame = pd.DataFrame({"a": [1, 2, 3]})
    interpreters = parser.initialize_interpreters(frame)
    assert list(interpreters) == ["UnivariateThresholdInterpreter", "CorrelationInterpreter", "NumericRangeInterpreter"]
    assert isinstance(interpreters["UnivariateThresholdInterpreter"], UnivariateThresholdInterpreter)
    assert interpreters["UnivariateThresholdInterpreter"].total_data_points == 3
    assert interpreters["UnivariateThresholdInterpreter"].version == "2.0.0"
    assert parser.get_test_interpreter_mapping() == {
        "ZScoreTest": "UnivariateThresholdInterpreter",
        "CorrelationTest": "CorrelationInterpreter",
        "IQRTest": "CorrelationInterpreter",
    }


def nested_aliases(levels):
    """A few hundred bytes whose aliases, expanded, stand for 10 ** levels numbers."""
    lines = ["a0: &a0 [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]"]
    for level in range(1, levels):
        previous = f"*a{level - 1}"
        lines.append(f"a{level}: &a{level} [{', '.join([previous] * 10)}]")
    lines.append(f"tests:\n  - name: ZScoreTest\n    parameters: {{threshold: *a{levels - 1}}}")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "document",
    [nested_aliases(8), nested_aliases(10), "base: &b {name: IQRTest}\ntests:\n  - *b\n",
     "tests:\n  - name: &n ZScoreTest\n  - name: *n\n"],
    ids=["10^8", "10^10", "mapping", "scalar"],
)
def test_documents_with_aliases_are_refused_before_any_value_is_built(write_config, monkeypatch, document):
    import yaml

    def no_values(*args, **kwargs):
        raise AssertionError("a value was built")

    monkeypatch.setattr(yaml, "safe_load", no_values)
    assert len(document) < 1000
    with pytest.raises(ValueError, match=r"uses the YAML alias '\*\w+' \(line \d+\); aliases are not accepted"):
        ConfigParser(write_config(document))


def test_anchors_without_aliases_load(write_config):
    parser = ConfigParser(write_config("tests:\n  - &first {name: IQRTest}\n"))
    assert parser.config == {"tests": [{"name": "IQRTest"}]}
