import json
import logging

import pytest

from zorq_quorvel.engine.entities.rca_config import RCAConfig, ZorqTestContext
from zorq_quorvel.engine.implementations.rca import ZorqLineageRCARunner
from zorq_quorvel.engine.implementations.rca.zorq_rca_runner import (
    InvalidRCAContextError,
    UnknownRCAEntryPointError,
    UnknownTestError,
)
from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner
from zorq_quorvel.engine.interfaces.rca import AbstractRCARunner
from zorq_quorvel.engine.rca import RCAConfigTestPool
from zorq_quorvel.engine.test_pool import ConfigTestPool

LOGGER = "zorq_quorvel.engine.implementations.rca.zorq_rca_runner"

# The outlier is made by the "scaled" step: the walk from X climbs to scaled
# and stops there, since raw shows no issue.
PIPELINE = """import pandas as pd
raw = pd.DataFrame({"age": [20, 30, 40, 50, 60] * 8, "income": [1.0, 2.0, 1.5, 2.5, 1.2] * 8})
scaled = raw.assign(income=raw["income"].where(raw.index != 39, 95.0))
X = scaled[["income"]]
"""


@pytest.fixture(scope="module")
def scan():
    return DebuggerCodeScanner().scan_code(PIPELINE)


def state(scan, name):
    return next(s for s in scan.values if s.names == {name})


def z_score_on(scan, name):
    test = next(c for c in ConfigTestPool().list_all_configs if c.alias == "z_score").model_copy(deep=True)
    test.parameters["dataset"] = state(scan, name).object_id
    return ZorqTestContext.from_test(test_config=test, scan_results=scan)


def test_walk_climbs_the_lineage_while_the_issue_shows(scan, caplog):
    context = z_score_on(scan, "X")
    plan = RCAConfigTestPool()["z_score"].rca_config
    with caplog.at_level(logging.INFO, logger=LOGGER):
        results = ZorqLineageRCARunner.run(rca_config=plan, test_context=context, code_scanner_result=scan)
    visited = [(node, ctx.dataset.name) for node, ctx in results.results]
    assert visited == [("outliers", "X"), ("outliers", "scaled"), ("outliers", "raw")]
    found = [len(r.result[1]) for r in results.results.values()]
    assert found == [1, 1, 0]
    assert [c.dataset.name for c in context.parent_contexts] == ["scaled"]
    assert 'Found no issues at test node "outliers"' in caplog.text
    assert all(r.rca_config is None for r in results.results.values())
    assert results.interpret().endswith(
        "Root cause of issue {'z score outlier'} for feature \"income\" is at "
        'Dataset with variable names "scaled" (created on line 3)')


def plan(nodes, edges, entry="a"):
    return RCAConfig.model_validate({"tests": {"nodes": nodes, "config": {k: {} for k in nodes}},
                                     "rca": {"graph": edges, "default_entrypoint": entry}})


def test_depth_first_order_and_repeated_pairs(scan):
    context = z_score_on(scan, "raw")
    walk = plan({"a": ["z_score"], "b": ["z_score"], "c": ["z_score"]}, [["a", "b"], ["a", "c"], ["c", "b"], ["b", "T"]])
    results = ZorqLineageRCARunner.run(rca_config=walk, test_context=context, code_scanner_result=scan)
    assert [node for node, _ in results.results] == ["a", "c", "b"]
    assert context.parent_contexts == set()


@pytest.mark.parametrize(
    "walk, entry, error, message",
    [(plan({"a": ["z_score"]}, [["a", "T"]]), "zz", UnknownRCAEntryPointError,
      'The entry point "zz" provided in the contextis not present in the RCA graph.'),
     (plan({"a": ["z_score", "no_such_test"]}, [["a", "T"]]), None, UnknownTestError, "Unable to find test 'no_such_test'")],
)
def test_walk_errors(scan, walk, entry, error, message):
    context = z_score_on(scan, "raw")
    context.entrypoint = entry
    with pytest.raises(error) as raised:
        ZorqLineageRCARunner.run(rca_config=walk, test_context=context, code_scanner_result=scan)
    assert str(raised.value) == message and isinstance(raised.value, Exception)


def test_error_messages_and_interface():
    assert str(InvalidRCAContextError("n")) == "No valid context for node n."
    assert issubclass(ZorqLineageRCARunner, AbstractRCARunner)
    with pytest.raises(TypeError):
        AbstractRCARunner()
