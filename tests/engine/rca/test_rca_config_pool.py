import json

import pydantic
import pytest

from zorq_quorvel.engine import rca
from zorq_quorvel.engine.rca import RCAConfigTestPool
from zorq_quorvel.engine.test_pool import ConfigTestPool


def entry(name, node="a", test="t1", value=1):
    return {"test_name": name, "test_version": "1.0.0",
            "rca_config": {"tests": {"nodes": {node: [test]}, "config": {node: {test: {"p": value}}}},
                           "rca": {"graph": [[node, "T"]], "default_entrypoint": node}}}


def test_package_exports_the_pool():
    assert rca.__all__ == ["RCAConfigTestPool"]


def test_folder_pool_keeps_every_entry_and_looks_up_the_last(tmp_path):
    (tmp_path / "one.json").write_text(json.dumps([entry("x", value=1), entry("y")]))
    (tmp_path / "two.json").write_text(json.dumps([]))
    (tmp_path / "notes.txt").write_text(json.dumps([entry("ignored")]))
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "deep.json").write_text(json.dumps([entry("deep")]))
    (tmp_path / "three.json").write_text(json.dumps([entry("x", value=3)]))
    pool = RCAConfigTestPool(tmp_path)
    assert len(pool) == 2 and len(pool.cfgs) == 3
    assert "x" in pool and "ignored" not in pool and "deep" not in pool and "X" not in pool
    last = [e for e in pool.cfgs if e.test_name == "x"][-1]
    assert pool["x"] is last
    with pytest.raises(KeyError, match="X"):
        pool["X"]


def test_lookups_hand_out_the_stored_entry(tmp_path):
    pool = RCAConfigTestPool(json.dumps([entry("x")]))
    pool["x"].rca_config.tests.config["a"]["t1"]["p"] = 99
    assert pool["x"].rca_config.tests.config["a"]["t1"]["p"] == 99


@pytest.mark.parametrize("source", ["[]", "/no/such/folder"])
def test_empty_pools(tmp_path, source):
    pool = RCAConfigTestPool(tmp_path / "missing") if source.startswith("/") else RCAConfigTestPool(source)
    assert len(pool) == 0 and "x" not in pool


@pytest.mark.parametrize("text", ["not json", '{"test_name": "x"}', json.dumps([{**entry("x"), "test_version": "one"}]),
                                  json.dumps([entry("x", node="T")]), "config.json"])
def test_invalid_documents_fail_validation(text):
    with pytest.raises(pydantic.ValidationError):
        RCAConfigTestPool(text)


def test_invalid_file_stops_loading(tmp_path):
    (tmp_path / "bad.json").write_text("[{]")
    with pytest.raises(pydantic.ValidationError):
        RCAConfigTestPool(tmp_path)


def test_shipped_plans_name_only_tests_of_the_test_pool():
    pool = RCAConfigTestPool()
    aliases = {config.alias for config in ConfigTestPool().list_all_configs}
    assert {"z_score", "pandas_logic_test"} <= aliases
    assert len(pool) >= 1
    for plan_entry in pool.cfgs:
        assert plan_entry.test_name in aliases
        for tests in plan_entry.rca_config.tests.nodes.values():
            assert set(tests) <= aliases, plan_entry.test_name
