import pytest


def test_anomaly_detection_package_exports_the_test_and_interpreter_classes():
    namespace = {}
    exec("from zorq_quorvel.engine.anomaly_detection import *", namespace)
    names = sorted(name for name in namespace if name != "__builtins__")
    assert names == [
        "BaseInterpreter", "BaseTest", "CorrelationInterpreter", "CorrelationTest", "DateRangeInterpreter",
        "DateRangeTest", "IsolationForestTest", "MahalanobisTest", "NumericRangeInterpreter", "PositiveValueTest",
        "UnivariateThresholdInterpreter", "ZScoreTest",
    ]
    from zorq_quorvel.engine.anomaly_detection.core.base_interpreter import BaseInterpreter

    assert namespace["BaseInterpreter"] is BaseInterpreter


def test_rules_engine_package_exports_four_post_processing_functions():
    from zorq_quorvel.engine.anomaly_detection.detectors import rules_engine

    assert rules_engine.__all__ == [
        "consolidate_broader_rules", "is_antecedent_broader", "is_consequent_broader", "is_rule_broader",
    ]


@pytest.mark.parametrize(
    "statement",
    [
        "from zorq_quorvel.engine.anomaly_detection import RuleEngine",
        "from zorq_quorvel.engine.anomaly_detection.detectors.rules_engine import clean_rules",
    ],
)
def test_names_not_on_the_surface_are_not_importable_from_it(statement):
    with pytest.raises(ImportError):
        exec(statement, {})


@pytest.mark.parametrize(
    "first, second",
    [
        ("zorq_quorvel.engine.anomaly_detection.core.wrapper_classes", "zorq_quorvel.engine.anomaly_detection.detectors"),
        ("zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_helpers",
         "zorq_quorvel.engine.anomaly_detection.core.wrapper_classes"),
        ("zorq_quorvel.engine.anomaly_detection", "zorq_quorvel.engine.anomaly_detection.core.wrapper_classes"),
    ],
)
def test_import_orders_work_in_a_fresh_interpreter(first, second):
    import subprocess
    import sys

    code = f"import importlib; importlib.import_module({first!r}); importlib.import_module({second!r})"
    subprocess.run([sys.executable, "-c", code], check=True)
