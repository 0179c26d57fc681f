import subprocess
import sys

import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.core.base_interpreter import BaseInterpreter as AbstractInterpreter
from zorq_quorvel.engine.anomaly_detection.core.base_test import BaseTest
from zorq_quorvel.engine.anomaly_detection.interpreters import interpreters as module


class MinimalTest(BaseTest):
    def run_test(self, data):
        return {}

    def get_relevant_columns(self, data):
        return []


@pytest.mark.parametrize("kind", ["anomaly", "regularity"])
def test_known_kinds(kind):
    assert MinimalTest(kind).test_type == kind


@pytest.mark.parametrize("kind", ["Anomaly", "anomaly ", "", None, 1])
def test_unknown_kinds(kind):
    with pytest.raises(ValueError, match="^test_type must be either 'anomaly' or 'regularity'$"):
        MinimalTest(kind)


def test_abstract_classes_refuse_incomplete_subclasses():
    class OnlyRun(BaseTest):
        def run_test(self, data):
            return {}

    class OnlyColumns(BaseTest):
        def get_relevant_columns(self, data):
            return []

    for cls in (BaseTest, OnlyRun, OnlyColumns, AbstractInterpreter):
        with pytest.raises(TypeError):
            cls("anomaly") if cls is not AbstractInterpreter else cls()


def test_concrete_base_interpreter():
    first, second = module.BaseInterpreter(), module.BaseInterpreter()
    assert first.data is None and first.results == {}
    first.results["x"] = 1
    assert second.results == {}
    frame = pd.DataFrame({"a": [1]})
    assert module.BaseInterpreter(frame).data is frame


FACADE_DETECTORS = ["CorrelationTest", "DateRangeTest", "DominantTypeTest", "IQRTest", "IsolationForestFeatureDetector",
                    "IsolationForestTest", "MADTest", "MahalanobisFeatureDetector", "MahalanobisTest", "MedianMADTest",
                    "PositiveValueTest", "TypeCheckTest", "ZScoreTest", "clean_rules", "consolidate_broader_rules",
                    "is_antecedent_broader", "is_consequent_broader", "is_rule_broader", "prune_redundant_rules"]
FACADE_INTERPRETERS = ["CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
                       "NumericRangeInterpreter", "RuleInterpreter", "TypeDominanceInterpreter",
                       "UnivariateThresholdInterpreter"]


def test_facades():
    from zorq_quorvel.engine.anomaly_detection import detectors, interpreters
    from zorq_quorvel.engine.anomaly_detection.detectors import univariate_tests
    from zorq_quorvel.engine.anomaly_detection.detectors.rules_engine import rules_helpers

    assert detectors.__all__ == FACADE_DETECTORS and interpreters.__all__ == FACADE_INTERPRETERS
    assert detectors.ZScoreTest is univariate_tests.ZScoreTest and detectors.clean_rules is rules_helpers.clean_rules
    assert interpreters.RuleInterpreter is module.RuleInterpreter
    assert not hasattr(detectors, "MissingValuesTest") and hasattr(univariate_tests, "MissingValuesTest")
    assert not hasattr(interpreters, "MissingValuesInterpreter") and not hasattr(interpreters, "BaseInterpreter")
    with pytest.raises(ImportError):
        exec("from zorq_quorvel.engine.anomaly_detection.detectors import MissingValuesTest", {})


@pytest.mark.parametrize("order", [
    ["interpreters", "detectors"],
    ["detectors", "interpreters"],
    ["detectors.univariate_tests", "core", ""],
    ["interpreters.interpreters", "core.rule_utils"],
])
def test_import_orders(order):
    lines = ["import importlib"] + [
        f"importlib.import_module('zorq_quorvel.engine.anomaly_detection{'.' + name if name else ''}')" for name in order
    ] + ["from zorq_quorvel.engine.anomaly_detection.detectors import ZScoreTest",
         "from zorq_quorvel.engine.anomaly_detection.interpreters import RuleInterpreter"]
    subprocess.run([sys.executable, "-c", "; ".join(lines)], check=True)
