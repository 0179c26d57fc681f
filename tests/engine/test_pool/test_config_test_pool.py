"""The test pool: loading, grouping, listing without duplicates and the shipped files."""
import json

import pydantic
import pytest

from zorq_quorvel.engine.entities.test_config.entity_test import Category
from zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings import ZORQ_TEST_MAPPING
from zorq_quorvel.engine.test_pool import ConfigTestPool
from zorq_quorvel.engine.test_pool import config_test_pool as pool_module

ENTRY = {"name": "scan_duplicate_rows", "category": "general", "parameters": {"dataset": None},
         "number_of_datasets_required": 1, "number_of_models_required": 0, "description": "d",
         "feature_type": ["numerical"], "version": "1.0.0", "active": False}


@pytest.fixture
def pool_folder(tmp_path, monkeypatch):
    folder = tmp_path / "config"
    folder.mkdir()
    monkeypatch.setattr(pool_module, "__file__", str(tmp_path / "config_test_pool.py"))

    def write(name, document):
        (folder / name).write_text(json.dumps(document))

    return write


def test_empty_folder_gives_every_category_empty(pool_folder):
    pool = ConfigTestPool()
    assert list(pool.lookup_dict) == list(Category) and all(v == [] for v in pool.lookup_dict.values())
    assert pool.list_all_configs == []


def test_grouping_duplicates_and_defaults(pool_folder):
    other = dict(ENTRY, description="other", category="model")
    pool_folder("a.json", {"tests": [ENTRY, other], "extra": 1})
    pool_folder("b.json", {"tests": [ENTRY]})
    pool = ConfigTestPool()
    general = pool.lookup_dict[Category.GENERAL]
    assert len(general) == 2 and general[0].alias == "scan_duplicate_rows" and not general[0].active
    assert pool.lookup_dict[Category.MODEL][0].description == "other"
    assert len(pool.list_all_configs) == 2
    first = pool.lookup_dict
    pool_folder("c.json", {"tests": [dict(ENTRY, description="late")]})
    assert pool.lookup_dict is first and len(first[Category.GENERAL]) == 2


@pytest.mark.parametrize("document, error", [({"tests": [ENTRY, dict(ENTRY, version="1.0")]}, pydantic.ValidationError),
                                             ([ENTRY], TypeError), ({"entries": []}, KeyError)])
def test_a_bad_file_leaves_the_pool_empty(pool_folder, document, error):
    pool_folder("good.json", {"tests": [ENTRY]})
    pool_folder("z_bad.json", document)
    pool = ConfigTestPool()
    with pytest.raises(error):
        pool.lookup_dict
    with pytest.raises(error):
        pool.lookup_dict
    assert pool._lookup_dict == {}


def test_shipped_pool_is_runnable():
    pool = ConfigTestPool()
    configs = [config for configs in pool.lookup_dict.values() for config in configs]
    assert configs
    for config in configs:
        if config.category in (Category.UNIVARIATE, Category.DATA_PATTERNS):
            assert config.alias in ZORQ_TEST_MAPPING
        elif config.category == Category.GREAT_EXPECTATIONS:
            assert config.alias.startswith("expect_")
        else:
            assert config.name.startswith("scan_") or config.name == "unknown_missing_categories_scan"
        if config.category == Category.MIXED_DATATYPES:
            assert isinstance(config.parameters["metric_filter"], list)
    assert {"z_score", "pandas_logic_test"} <= {config.alias for config in configs}
