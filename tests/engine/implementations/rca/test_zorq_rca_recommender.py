import datetime
import json
import uuid

import pandas as pd
import pytest

from zorq_quorvel.engine.entities.results import EntityTestResult
from zorq_quorvel.engine.implementations import rca as rca_package
from zorq_quorvel.engine.implementations.rca import ZorqRCARecommender
from zorq_quorvel.engine.interfaces import rca as rca_interfaces
from zorq_quorvel.engine.interfaces.rca import AbstractRCARecommender
from zorq_quorvel.engine.rca import RCAConfigTestPool

PLAN = {"test_name": "probe", "test_version": "1.0.0",
        "rca_config": {"tests": {"nodes": {"a": ["t1"]}, "config": {"a": {"t1": {"rule": "base", "k": 1}}},
                                 "config_overrides": {"a": {"t1": {"rule": "rule_logic", "k": "threshold"}}}},
                       "rca": {"graph": [["a", "T"]], "default_entrypoint": "a"}}}

ISSUES = pd.DataFrame({"name": ["n"], "feature": ["f"]})


def result(name="probe", issues=ISSUES, **params):
    tables = None if issues is None else (pd.DataFrame(), issues, pd.DataFrame())
    return EntityTestResult(run_id=uuid.uuid4(), test_started=datetime.datetime(2024, 1, 1), test_name=name,
                            test_params=params, result=tables)


@pytest.fixture
def recommender():
    return ZorqRCARecommender(RCAConfigTestPool(json.dumps([PLAN])))


def test_exports():
    assert rca_package.__all__ == ["ZorqLineageRCARunner", "ZorqRCARecommender"]
    assert rca_interfaces.__all__ == ["AbstractRCARecommender", "AbstractRCARunner"]
    assert isinstance(ZorqRCARecommender(RCAConfigTestPool("[]")), AbstractRCARecommender)


@pytest.mark.parametrize("found", [result(issues=None), result(issues=pd.DataFrame()), result(issues="no frame"),
                                   result(name="other"), result(name="Probe")])
def test_no_plan_without_issues_or_pool_entry(recommender, found):
    assert recommender.recommend(found) is None


def test_plan_is_a_bound_copy_and_the_pool_never_changes(recommender):
    first = recommender.recommend(result(rule_logic="a > 1", threshold=5))
    assert first.tests.config["a"]["t1"] == {"rule": "a > 1", "k": 5}
    second = recommender.recommend(result(rule_logic="b < 2"))
    assert second is not first and second.tests.config["a"]["t1"] == {"rule": "b < 2", "k": 1}
    assert first.tests.config["a"]["t1"] == {"rule": "a > 1", "k": 5}
    assert recommender.rca_config_pool["probe"].rca_config.tests.config["a"]["t1"] == {"rule": "base", "k": 1}


def test_default_pool_is_the_shipped_one():
    assert "z_score" in ZorqRCARecommender().rca_config_pool
