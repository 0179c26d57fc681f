"""The recommender repository and the recommenders of each test category."""
import copy
import logging
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.engine.entities.test_config.entity_test import Category, EntityTest
from zorq_quorvel.engine.implementations import test_recommenders as package
from zorq_quorvel.engine.implementations.test_recommenders import (
    CategoricalDataTestRecommender, DistributionChangesTestRecommender, GenericDatasetTestRecommender,
    MixedDatatypesTestRecommender, ModelTestRecommender, RecommenderRepository, UnivariateTestRecommender)
from zorq_quorvel.engine.interfaces.test_recommenders import BaseTestRecommender
from zorq_quorvel.engine.test_pool import ConfigTestPool


class FakePool:
    """A pool over given configurations, grouped as the real pool groups them."""

    def __init__(self, *configs):
        self.lookup_dict = {category: [c for c in configs if c.category == category] for category in Category}


def config(name="t", category="general", datasets=1, models=0, parameters=None, condition=None, **fields):
    entry = {"name": name, "category": category, "parameters": {"dataset": None} if parameters is None else parameters,
             "number_of_datasets_required": datasets, "number_of_models_required": models, "description": "d",
             "feature_type": fields.pop("feature_type", ["numerical"]), "version": "1.0.0", "active": True,
             "condition": condition, **fields}
    return EntityTest.model_validate(entry)


def cond(features=0, ids=0):
    return {"number_of_datasets_required": 1, "number_of_models_required": 0,
            "minimum_number_of_dataset_features": features, "minimum_number_of_dataset_id_features": ids}


def binding(state):
    return {"names": list(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


def snapshot(pool):
    return [c.model_dump_json() for configs in pool.lookup_dict.values() for c in configs]


# ---------------------------------------------------------------- framework


def test_package_exports_the_registry_in_order():
    assert package.__all__ == ["DistributionChangesTestRecommender", "GenericDatasetTestRecommender",
                               "MixedDatatypesTestRecommender", "ModelTestRecommender", "RecommenderRepository",
                               "UnivariateTestRecommender", "CategoricalDataTestRecommender"]


def test_repository_dispatches_by_state_type(states):
    seen = []

    class Recording(BaseTestRecommender):
        input_state_type = type(states.frame())

        def recommend(self, state, target_state=None):
            seen.append((self.logger.name, target_state))
            return ["a", "b"]

    class Second(Recording):
        def recommend(self, state, target_state=None):
            return ["c"]

    repository = RecommenderRepository(recommenders=[Recording, Second, ModelTestRecommender], test_pool_config=FakePool())
    assert repository.recommend(states.frame(), target_state="t") == ["a", "b", "c"]
    assert seen == [("zorq_quorvel.engine.implementations.test_recommenders.recommender_repository", "t")]
    assert RecommenderRepository([], FakePool()).recommend(states.frame()) == []
    assert repository.recommend(None) == []
    own = GenericDatasetTestRecommender(FakePool())
    assert own.logger.name == "zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender"
    assert own.logger.level == logging.INFO


def test_shipped_pool_through_every_recommender(states):
    frame = pd.DataFrame({"id": range(50), "x": np.arange(50) * 1.5, "email": [f"u{i}@x.org" for i in range(50)]})
    parent = states.frame(frame.copy(), names=("raw",))
    child = states.link(states.frame(frame, names=("df",), line_no=4), parent)
    pool = ConfigTestPool()
    before = snapshot(pool)
    recommenders = [getattr(package, name) for name in package.__all__ if name != "RecommenderRepository"]
    repository = RecommenderRepository(recommenders=recommenders, test_pool_config=pool)
    first, second = repository.recommend(child), repository.recommend(child)
    assert first == second and all(a is not b for a, b in zip(first, second))
    aliases = {c.alias for c in first}
    assert {"z_score", "scan_distribution_change", "email_addresses", "distinct_values"} <= aliases
    assert all(c.parameters.get("dataset") == child.object_id for c in first)
    first[0].parameters["dataset"] = -1
    assert snapshot(pool) == before


# ---------------------------------------------------------------- generic and univariate


def test_generic_requirements(states):
    pool = FakePool(config("plain"), config("two", datasets=2), config("model", models=1),
                    config("wide", condition=cond(features=3)), config("ids", condition=cond(ids=3)),
                    config("unbound", parameters={"other": 1}, metadata={"k": 1}))
    recommender = GenericDatasetTestRecommender(pool)
    narrow = states.frame(pd.DataFrame({"a": [1.0, 2.0], "b": [1.5, 2.5]}))
    assert recommender.recommend(None) == []
    names = sorted(c.name for c in recommender.recommend(narrow))
    assert names == ["plain", "unbound"]
    with_id = states.frame(pd.DataFrame({"user_id": [1, 2], "a": [1, 1], "b": [1, 1]}))
    by_name = {c.name: c for c in recommender.recommend(with_id)}
    assert sorted(by_name) == ["ids", "plain", "unbound", "wide"]
    assert by_name["ids"].parameters["features"] == ["user_id"]
    assert by_name["plain"].metadata == {"parameters": {"dataset": binding(with_id)}}
    assert by_name["unbound"].metadata == {"k": 1} and by_name["unbound"].parameters == {"other": 1}
    twin = FakePool(config("plain"), config("plain"))
    assert len(GenericDatasetTestRecommender(twin).recommend(narrow)) == 1


@pytest.mark.parametrize("frame, expected", [(pd.DataFrame({"s": ["a"], "d": pd.to_datetime(["2024-01-01"])}), 0),
                                             (pd.DataFrame({"s": ["a"], "n": [1]}), 1),
                                             (pd.DataFrame({"flag": [True]}), 1), (pd.DataFrame(), 0)])
def test_univariate_needs_a_numeric_column(states, frame, expected):
    pool = FakePool(config("z_score", "univariate", parameters={"threshold": 2.0}), config("two", "univariate", datasets=2))
    recommended = UnivariateTestRecommender(pool).recommend(states.frame(frame))
    assert len(recommended) == expected
    if expected:
        assert recommended[0].parameters == {"threshold": 2.0, "dataset": recommended[0].parameters["dataset"]}
    assert UnivariateTestRecommender(pool).recommend(None) == []


# ---------------------------------------------------------------- model


def test_model_bindings(states):
    train, labels = states.frame(names=("X",)), states.frame(names=("y",))
    v1, l1, v2, l2 = (states.frame(names=(n,)) for n in ("Xv1", "yv1", "Xv2", "yv2"))
    model = states.model(LogisticRegression(), train, labels, [v1, v2], [l1, l2])
    pool = FakePool(config("one", "model", 1, 1), config("two", "model", 2, 1, metadata={"keep": True}),
                    config("none", "model", 1, 0), config("zero", "model", 0, 1), config("g", "general", 1, 1))
    recommended = ModelTestRecommender(pool).recommend(model)
    assert [c.name for c in recommended] == ["one", "one", "two", "two"]
    assert [c.parameters["dataset"] for c in recommended[:2]] == [v1.object_id, v2.object_id]
    assert recommended[2].parameters["comparison_dataset_label"] == l1.object_id
    assert recommended[3].parameters["dataset"] == train.object_id and recommended[3].metadata["keep"]
    assert recommended[3].metadata["parameters"]["model"] == binding(model)
    assert ModelTestRecommender(pool).recommend(states.frame()) == []
    no_labels = states.model(LogisticRegression(), train, None, [v1], [l1])
    assert [c.name for c in ModelTestRecommender(pool).recommend(no_labels)] == ["one"]
    assert ModelTestRecommender(pool).recommend(states.model(LogisticRegression(), train, labels)) == []


# ---------------------------------------------------------------- lineage recommenders


def test_distribution_cover_over_the_lineage(states):
    a = states.frame(pd.DataFrame({"x": [1.0, 2.0]}), names=("a",))
    b = states.link(states.frame(pd.DataFrame({"x": [1.0, 2.0], "y": [3.0, 4.0]}), names=("b",)), a)
    c = states.link(states.frame(pd.DataFrame({"x": [1.0, 2.0], "y": [3.0, 4.0]}), names=("c",)), b)
    pool = FakePool(config("scan_distribution_change", "distribution_differences", 2, metadata={"old": 1}),
                    config("unbound", "distribution_differences", 2, parameters={}))
    recommended = DistributionChangesTestRecommender(pool).recommend(c)
    bound = [r for r in recommended if r.name != "unbound"]
    assert [r.parameters["comparison_dataset"] for r in bound] == [a.object_id, b.object_id]
    assert [sorted(r.parameters["features"]) for r in bound] == [["x"], ["x", "y"]]
    assert bound[0].metadata == {"parameters": {"dataset": binding(c), "comparison_dataset": binding(a)}}
    assert [r.parameters for r in recommended if r.name == "unbound"] == [{}, {}]


def test_distribution_descends_a_deep_lineage(states):
    frame = pd.DataFrame({"x": [1.0]})
    oldest = current = states.frame(frame)
    for _ in range(3000):
        current = states.link(states.frame(frame), current)
    recommender = DistributionChangesTestRecommender(FakePool(config("d", "distribution_differences", 2)))
    (recommended,) = recommender.recommend(current)
    assert recommended.parameters["comparison_dataset"] == oldest.object_id


def test_categorical_compares_with_sharing_parents(states):
    categories = pd.DataFrame({"c": ["a", "b"] * 50})
    first, second = states.frame(categories.copy()), states.frame(categories.copy())
    unrelated = states.frame(pd.DataFrame({"n": range(100)}))
    child = states.link(states.frame(categories), first, second, unrelated)
    pool = FakePool(config("u1", "categorical_data", 2), config("u2", "categorical_data", 2))
    recommended = CategoricalDataTestRecommender(pool).recommend(child)
    assert [r.name for r in recommended] == ["u1", "u1", "u2", "u2"]
    assert {r.parameters["comparison_dataset"] for r in recommended} == {first.object_id, second.object_id}
    assert CategoricalDataTestRecommender(pool).recommend(states.frame(categories)) == []


# ---------------------------------------------------------------- mixed data types


def mixed(alias, metrics, feature_type=("categorical",)):
    return config("scan_mixed_datatypes", "mixed_datatypes", alias=alias,
                  parameters={"dataset": None, "features": [], "metric_filter": list(metrics)},
                  feature_type=list(feature_type))


MIXED_POOL = FakePool(mixed("dates", [], ["datetime"]), mixed("dates2", ["x"], ["datetime"]),
                      mixed("uuid", ["check_valid_uuid"]), mixed("uuid2", ["check_valid_uuid"]),
                      mixed("both", ["check_mixed_numbers_characters", "check_unique_integers"]),
                      mixed("case", ["check_mixed_capitalisation"]), mixed("sep", ["different_separators_count"]),
                      mixed("enc", ["check_utf_8_encoding"]), mixed("mail", ["check_unique_emails"]))


def features_by_alias(recommended):
    found = {}
    for r in recommended:
        found.setdefault(r.alias, []).append(r.parameters["features"])
    return found


def test_mixed_detectors(states):
    frame = pd.DataFrame({
        "when": ["2024-01-02", "word", "2024-03-04"], "uid": [str(uuid.uuid4()).upper(), uuid.uuid4().hex, "{" + str(uuid.uuid4()) + "}"],
        "num": ["1", "2.5", "3"], "upper": ["AB", "CD", "EF"], "sep": ["a b", "c,d", "e-f"],
        "mail": ["a@b.org", "c@d.org", "e@f.org"], "ints": pd.Series([1, 2, 3], dtype=object), "dup": [1, 1, 2],
    })
    found = features_by_alias(MixedDatatypesTestRecommender(MIXED_POOL).recommend(states.frame(frame)))
    # pandas reads integers as epoch times, so the object column of integers converts too
    assert found["dates"] == [["when", "ints"]] and found["dates2"] == [["when", "ints"]]
    assert found["uuid"] == [["uid"]] and "uuid2" not in found
    assert found["both"] == [["num", "ints"], ["when", "uid", "num", "upper", "sep", "mail", "ints"]]
    assert found["case"] == [["upper", "sep", "mail"]]
    assert found["sep"] == [["sep", "mail"]]
    assert found["enc"] == [["when", "uid", "num", "upper", "sep", "mail", "ints"]]
    assert found["mail"] == [["mail"]]


def test_mixed_sample_and_empty_frames(states):
    recommender = MixedDatatypesTestRecommender(MIXED_POOL)
    large = states.frame(pd.DataFrame({"n": range(5000)}))
    first, second = recommender._get_sample(large), recommender._get_sample(large)
    assert len(first) == 1000 and first.index.equals(second.index)
    small = pd.DataFrame({"n": range(999)})
    assert recommender._get_sample(states.frame(small)).index.equals(small.index)
    assert recommender.recommend(states.frame(pd.DataFrame())) == []


def test_mixed_candidate_without_metric_list_fails(states):
    pool = FakePool(config("m", "mixed_datatypes", parameters={"dataset": None}))
    with pytest.raises(KeyError):
        MixedDatatypesTestRecommender(pool).recommend(states.frame(pd.DataFrame({"n": [1, 2]})))
