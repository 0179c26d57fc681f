"""A snapshot types each column once. The builders' guess types a numeric
column categorical only below one distinct value per 1000 rows, so the
bundled 5,000-row sample types its 0/1 `income` target categorical and the
1,200-row comparison sample types it continuous; the snapshot gives the
comparison the base's kinds and says which columns it retyped, and the
build of the comparison says that it typed a two-valued target continuous."""
import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets import SimpleDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.utils import load_sample

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def build(frame, name, **roles):
    return SimpleDatasetBuilder.dataset(features=frame, label="income", name=name, **roles)


def test_the_build_names_a_two_valued_numeric_target_typed_continuous(session, caplog):
    with caplog.at_level(logging.WARNING):
        comparison = build(load_sample("adult_comparison"), "comparison")
    assert not comparison.target_categorical
    assert ("The numeric target 'income' has two distinct values and is typed continuous" in caplog.text
            and "the data has 1200 rows. Pass cat_col=['income'] to type it categorical" in caplog.text)
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        named = build(load_sample("adult_comparison"), "comparison", cat_col=["income"])
    assert named.target_categorical and "typed continuous" not in caplog.text


def test_the_comparison_takes_the_base_typing_and_the_category_scan_compares_the_target(session, caplog):
    base, comparison = build(load_sample("adult"), "base"), build(load_sample("adult_comparison"), "comparison")
    assert base.target_categorical and not comparison.target_categorical
    with caplog.at_level(logging.WARNING):
        snapshot = Project("one typing").snapshots.create(name="census", dataset=base, comparison_dataset=comparison,
                                                          model=DefaultLogisticRegression())
    assert comparison.target_categorical
    retyped = [record.getMessage() for record in caplog.records if "types columns differently" in record.getMessage()]
    assert len(retyped) == 1 and "'income' (the target) categorical (continuous in the comparison)" in retyped[0]
    caplog.clear()
    with caplog.at_level(logging.INFO):
        _, issues, _ = snapshot.unknown_missing_categories_scan()
    assert "not compared" not in caplog.text
    assert not issues["error_overview"].astype(str).str.contains("not compared").any()


def test_features_typed_two_ways_take_the_base_kind(session, caplog):
    rng = np.random.default_rng(3)

    def table(rows):
        return pd.DataFrame({"rooms": rng.integers(1, 4, rows), "area": rng.normal(80, 20, rows),
                             "income": rng.integers(0, 2, rows)})

    base, comparison = build(table(4000), "large"), build(table(500), "small")
    assert "rooms" in base.categorical_features and "rooms" in comparison.continuous_features
    with caplog.at_level(logging.WARNING):
        Project("one typing").snapshots.create(name="rooms", dataset=base, comparison_dataset=comparison,
                                               model=DefaultLogisticRegression())
    assert comparison.categorical_features == base.categorical_features
    assert comparison.continuous_features == base.continuous_features
    assert "'rooms' categorical (continuous in the comparison)" in caplog.text
    # datasets typed alike are left as they are, without a word
    caplog.clear()
    alike = build(table(500), "alike", cat_col=["rooms", "income"])
    also = build(table(500), "also", cat_col=["rooms", "income"])
    with caplog.at_level(logging.WARNING):
        Project("one typing").snapshots.create(name="alike", dataset=alike, comparison_dataset=also,
                                               model=DefaultLogisticRegression())
    assert "types columns differently" not in caplog.text
