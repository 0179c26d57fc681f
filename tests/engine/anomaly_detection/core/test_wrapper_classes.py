import copy
import logging
import pickle
import re
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from niaarm import Dataset, Feature, Rule

from zorq_quorvel.engine.anomaly_detection.core import wrapper_classes
from zorq_quorvel.engine.anomaly_detection.core.wrapper_classes import (
    MultiFractionRuleEngine,
    RuleEngine,
    _estimate_coverage,
    _rule_coverage_counts,
    filter_complete_coverage_attributes,
    simplify_rule,
)

LOGGER = "zorq_quorvel.engine.anomaly_detection.core.wrapper_classes"


@pytest.fixture
def frame():
    rng = np.random.default_rng(7)
    size = 600
    base = rng.normal(size=size)
    return pd.DataFrame(
        {
            "x": base,
            "y": base * 3 + rng.normal(size=size) * 0.05,
            "z": rng.uniform(0, 10, size),
            "kind": rng.choice(["red", "blue", "green"], size),
        }
    )


# ------------------------------------------------------------ construction


def test_default_construction():
    data = pd.DataFrame({"a": [1, 2]})
    engine = RuleEngine(data)
    assert engine.dataframe is data
    assert engine.metrics == RuleEngine.METRIC_PRESETS["custom"]
    assert list(engine.algorithm_params.items()) == [
        ("population_size", 40), ("differential_weight", 0.5), ("crossover_probability", 0.9), ("max_iters", 15),
        ("lam", 40), ("mu", 30), ("k", 10), ("c_r", 0.85), ("c_a", 1.2),
    ]
    assert engine.rules is None and engine.expectations is None and engine.exception_rules == []
    assert engine.cat_col_mappings == {} and not hasattr(engine, "metrics_mode")
    assert engine.min_support == 0 and engine.logger.name == LOGGER
    assert all(abs(sum(preset.values()) - 1.0) < 1e-12 for preset in RuleEngine.METRIC_PRESETS.values())


@pytest.mark.parametrize(
    "metrics, mode, expected",
    [
        (None, None, {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}),
        ({"support": 2, "confidence": 2}, None, {"support": 0.5, "confidence": 0.5}),
        ({"support": 0, "confidence": 0}, "", {"support": 0, "confidence": 0}),
        ({"support": 2}, "custom", RuleEngine.METRIC_PRESETS["custom"]),
        (None, "balanced", RuleEngine.METRIC_PRESETS["balanced"]),
    ],
)
def test_metric_weights(metrics, mode, expected):
    engine = RuleEngine(pd.DataFrame({"a": [1]}), metrics=metrics, metrics_mode=mode)
    assert engine.metrics == expected
    assert list(engine.metrics) == list(expected)


def test_unknown_preset_and_copies_of_caller_maps():
    with pytest.raises(ValueError, match="^Unknown metrics_mode 'nope'$"):
        RuleEngine(pd.DataFrame(), metrics_mode="nope")
    params = {"lam": 5}
    metrics = {"support": 1.0}
    engine = RuleEngine(pd.DataFrame(), algorithm_params=params, metrics=metrics, metrics_mode=None)
    params["lam"] = 9
    metrics["support"] = 3
    assert engine.algorithm_params == {"lam": 5} and engine.metrics == {"support": 1.0}
    assert "population_size" in RuleEngine(pd.DataFrame(), algorithm_params={}).algorithm_params


def test_algorithm_mapping_names_real_niapy_classes():
    import niapy.algorithms.basic as basic

    mapping = wrapper_classes.algorithm_mapping
    assert len(mapping) == 53
    assert all(getattr(basic, name) is cls for name, cls in mapping.items())
    assert list(mapping)[0] == "ArtificialBeeColonyAlgorithm" and list(mapping)[-1] == "ClonalSelectionAlgorithm"


# ------------------------------------------------------------ time prediction


@pytest.mark.parametrize(
    "params, expected",
    [
        ({}, 0.1),
        ({"num_samples": 100000, "num_features": 30, "max_iters": 50}, 6.659159625074514),
        ({"mu": 30, "max_iters": 15, "lam": 40, "k": 10, "c_r": 0.85, "c_a": 1.2}, 0.1),
        (
            {"mu": 30, "max_iters": 15, "lam": 40, "k": 10, "c_r": 0.85, "c_a": 1.2, "num_samples": 20000,
             "num_features": 20},
            1.0397963892022828,
        ),
    ],
)
def test_predict_execution_time(params, expected):
    engine = RuleEngine(pd.DataFrame())
    engine.intercept = 100.0
    assert engine.predict_execution_time(params) == pytest.approx(expected, rel=1e-12)
    assert engine.intercept == -4.591155824247615


def test_larger_mu_lowers_the_prediction_and_text_fails():
    engine = RuleEngine(pd.DataFrame())
    base = {"num_samples": 10**6, "num_features": 30, "max_iters": 50}
    assert engine.predict_execution_time({**base, "mu": 100}) < engine.predict_execution_time(base)
    with pytest.raises(TypeError):
        engine.predict_execution_time({"mu": "x"})


# ------------------------------------------------------------ categorical encoding


def test_auto_categorize():
    data = pd.DataFrame(
        {
            "text": ["a", "b", "a", "c"],
            "one_and_missing": [1.0, np.nan, 1.0, 1.0],
            "two_and_missing": [1.0, 2.0, np.nan, 1.0],
            "constant": [5, 5, 5, 5],
            "flag": [True, False, True, False],
            "binary": [0, 1, 0, 1],
        }
    )
    result = RuleEngine(data).auto_categorize(data)
    assert result is data
    kinds = {name: str(dtype) for name, dtype in data.dtypes.items()}
    assert kinds == {
        "text": "category", "one_and_missing": "category", "two_and_missing": "float64", "constant": "int64",
        "flag": "bool", "binary": "category",
    }


def test_remap_categorical_columns_and_rules():
    size = 10000
    data = pd.DataFrame(
        {
            "code": np.tile(np.array([3, 1, 3, 2], dtype="int64"), size // 4),
            "small": np.tile(np.array([1, 2], dtype="int8"), size // 2),
            "unsigned": np.tile(np.array([1, 2], dtype="uint32"), size // 2),
            "real": np.tile([0.5, 1.5], size // 2),
            "wide": np.arange(size, dtype="int64"),
        }
    )
    engine = RuleEngine(data)
    engine.cat_col_mappings["stale"] = {}
    result = engine.remap_categorical_columns(data)
    assert engine.cat_col_mappings == {"code": {"3": 3, "1": 1, "2": 2}}
    assert list(engine.cat_col_mappings["code"]) == ["3", "1", "2"]
    assert str(result["code"].dtype) == "string" and result["code"].iloc[0] == "3"
    assert str(data["code"].dtype) == "int64"
    assert [str(result[name].dtype) for name in ["small", "unsigned", "real", "wide"]] == [
        "int8", "uint32", "float64", "int64",
    ]
    coded = Feature("code", "cat", categories=["3", "2"])
    text = Feature("colour", "cat", categories=["red"])
    numeric = Feature("real", "float", 0.5, 1.0)
    rule = Rule([coded, numeric], [text])
    engine.remap_rules([rule])
    assert coded.categories == [3, 2] and text.categories == ["red"] and (numeric.min_val, numeric.max_val) == (0.5, 1.0)
    engine.remap_rules([])
    with pytest.raises(KeyError):
        engine.remap_rules([Rule([Feature("code", "cat", categories=["9"])], [])])


@pytest.mark.parametrize("rows", [0, 1000])
def test_remap_converts_nothing_on_short_frames(rows):
    data = pd.DataFrame({"code": np.zeros(rows, dtype="int64")})
    engine = RuleEngine(data)
    engine.cat_col_mappings["stale"] = {}
    result = engine.remap_categorical_columns(data)
    assert engine.cat_col_mappings == {}
    assert result is not data and str(result["code"].dtype) == "int64" and len(result) == rows


# ------------------------------------------------------------ coverage and simplification


def coverage_reference(rules, transactions):
    counts = []
    for rule in rules:
        mask = pd.Series(True, index=transactions.index)
        for item in list(rule.antecedent) + list(rule.consequent):
            column = transactions[item.name]
            if item.dtype == "cat" and isinstance(item.categories, list):
                mask &= column.isin(item.categories)
            else:
                mask &= column.between(item.min_val, item.max_val)
        counts.append(int(mask.sum()))
    return counts


def test_rule_coverage_counts_equal_the_pandas_masks():
    rng = np.random.default_rng(11)
    size = 5000
    transactions = pd.DataFrame(
        {
            "a": rng.normal(size=size),
            "b": np.where(rng.random(size) < 0.1, np.nan, rng.uniform(0, 5, size)),
            "c": rng.choice(["p", "q", "r", None], size),
            "d": rng.integers(0, 4, size),
            "e": rng.choice([1.0, 2.0, np.nan], size),
        }
    )
    rules = []
    for _ in range(60):
        items = []
        for name in rng.choice(list("abcde"), rng.integers(0, 4), replace=False):
            if name in "ab":
                low = float(rng.uniform(-1, 2))
                items.append(Feature(name, "float", low, low + float(rng.uniform(0, 3))))
            elif name == "c":
                items.append(Feature(name, "cat", categories=list(rng.choice(["p", "q", "r", "s"], 2))))
            elif name == "d":
                items.append(Feature(name, "cat", categories=[int(value) for value in rng.choice(4, 2)]))
            else:
                items.append(Feature(name, "cat", categories=[1.0, np.nan]))
        split = len(items) // 2
        rules.append(types.SimpleNamespace(antecedent=items[:split], consequent=items[split:]))
    # Bounds that meet the column's extremes exactly count as covered.
    rules.append(types.SimpleNamespace(antecedent=[Feature("d", "int", 0, 3)], consequent=[]))
    counts = _rule_coverage_counts(rules, transactions)
    assert counts.tolist() == coverage_reference(rules, transactions)
    assert counts[-1] == size


def test_filter_complete_coverage_attributes():
    dataset = Dataset(pd.DataFrame({"v": list(range(1, 10)), "w": [1, 2] * 4 + [3], "t": ["a", "b", "c"] * 3}))
    full = Feature("v", "int", 1, 9)
    partial = Feature("w", "int", 1, 1)
    kept = filter_complete_coverage_attributes([full, partial], dataset)
    assert [str(item) for item in kept] == [str(partial)] and kept[0] is not partial
    assert len(filter_complete_coverage_attributes([Feature("v", "int", 2, 9), partial], dataset)) == 2
    lone = filter_complete_coverage_attributes([full], dataset)
    assert len(lone) == 1 and lone[0] is not full
    assert filter_complete_coverage_attributes([], dataset) == []
    every_text = Feature("t", "cat", categories=["a", "b", "c"])
    assert filter_complete_coverage_attributes([every_text, full], dataset) == []
    not_a_list = Feature("v", "cat", 1, 9, categories=("a",))
    assert filter_complete_coverage_attributes([not_a_list, partial], dataset) == [partial]


def test_missing_values_never_hold_and_simplify_builds_a_new_rule():
    dataset = Dataset(pd.DataFrame({"v": [1.0, 2.0, np.nan], "w": [1, 2, 3], "u": [5, 6, 7]}))
    rule = Rule([Feature("v", "float", 0, 9), Feature("w", "int", 1, 3)], [Feature("u", "int", 5, 6)], fitness=0.7)
    before = copy.deepcopy(rule.antecedent)
    simplified = simplify_rule(dataset=dataset, arule=rule)
    assert simplified is not rule and simplified.fitness == 0.7
    assert [item.name for item in simplified.antecedent] == ["v"]
    assert [item.name for item in simplified.consequent] == ["u"]
    assert rule.antecedent == before
    assert simplified.support == pytest.approx(2 / 3)


def test_estimate_coverage_of_rules_is_the_share_of_rows_some_rule_covers():
    rng = np.random.default_rng(4)
    size = 3000
    transactions = pd.DataFrame(
        {
            "a": np.where(rng.random(size) < 0.1, np.nan, rng.normal(size=size)),
            "c": rng.choice(["p", "q", "r", None], size),
            "t": rng.choice(["k1", "k2", "k3"], size),
        }
    )
    rules = [
        types.SimpleNamespace(antecedent=[Feature("a", "float", 1.0, 2.0)], consequent=[Feature("c", "cat", categories=["p"])]),
        types.SimpleNamespace(antecedent=[Feature("c", "cat", categories=["q", None])], consequent=[]),
        # an interval over text is compared by NumPy: "k1" <= value <= "k2"
        types.SimpleNamespace(antecedent=[Feature("t", "float", "k1", "k2"), Feature("a", "float", -0.5, 0.5)], consequent=[]),
        # a column the frame lacks: the rule holds nowhere
        types.SimpleNamespace(antecedent=[Feature("gone", "float", 0, 1)], consequent=[]),
    ]
    masks = [
        transactions["a"].between(1.0, 2.0) & (transactions["c"] == "p"),
        transactions["c"].isin(["q", None]),
        transactions["t"].between("k1", "k2") & transactions["a"].between(-0.5, 0.5),
    ]
    union = masks[0] | masks[1] | masks[2]
    assert _estimate_coverage(transactions, rules=rules) == pytest.approx(union.mean())
    assert _estimate_coverage(transactions, rules=[]) == 0.0
    assert _estimate_coverage(transactions.iloc[:0], rules=rules) == 0.0


@pytest.mark.parametrize(
    "frame, expected",
    [
        # every row has a frequent category
        (pd.DataFrame({"b": ["x", "y", "x", "y"] * 10}), 1.0),
        # 40 distinct values, none on 5% of the rows; the boolean column's values are frequent
        (pd.DataFrame({"b": [f"v{i}" for i in range(40)]}), 0.0),
        (pd.DataFrame({"b": [f"v{i}" for i in range(40)], "flag": [True, False] * 20}), 1.0),
        # numbers count between their 5th and 95th percentiles (1.95 and 37.05): 0, 1, 38 and 39 fall outside
        (pd.DataFrame({"n": np.arange(40.0)}), 36 / 40),
        (pd.DataFrame({"n": [np.nan] * 40}), 0.0),
        # row 0 holds neither a frequent number nor a frequent category; rows 1, 38 and 39 have "x"
        (pd.DataFrame({"n": np.arange(40.0), "b": ["rare"] + ["x"] * 39}), 39 / 40),
        (pd.DataFrame({"n": np.arange(0.0)}), 0.0),
    ],
)
def test_estimate_coverage_of_a_frame_counts_rows_with_a_frequent_item(frame, expected):
    assert _estimate_coverage(frame) == pytest.approx(expected)


# ------------------------------------------------------------ mining run with a scripted search


def scripted_rule(transactions, fitness, antecedent, consequent):
    return Rule(antecedent, consequent, fitness=fitness, transactions=transactions)


@pytest.fixture
def scripted_search(monkeypatch):
    """Replaces the search by one that lists prepared rules on the problem."""
    prepared = []
    received = {}

    class ScriptedSearch:
        def __init__(self, population_size=10, seed=None, **kwargs):
            received.update(population_size=population_size, seed=seed, **kwargs)

        def run(self, task):
            received["max_iters"] = task.max_iters
            task.problem.rules.extend(prepared(task.problem) if callable(prepared) else prepared)

    mapping = dict(wrapper_classes.algorithm_mapping)
    mapping["Scripted"] = ScriptedSearch
    monkeypatch.setattr(wrapper_classes, "algorithm_mapping", mapping)
    return types.SimpleNamespace(rules=prepared, received=received)


def test_fitness_cut_ranking_and_final_filters(scripted_search):
    data = pd.DataFrame({"a": np.arange(100.0), "b": np.arange(100.0) % 10, "c": np.arange(100.0) % 7})
    engine = RuleEngine(data, algorithm_name="Scripted")
    t = data
    low = scripted_rule(t, 0.1, [Feature("a", "float", 0, 10)], [Feature("b", "float", 0, 5)])
    keep = [
        scripted_rule(t, 0.4, [Feature("a", "float", 0, 50)], [Feature("b", "float", 0, 4)]),
        scripted_rule(t, 0.5, [Feature("a", "float", 20, 80)], [Feature("c", "float", 0, 3)]),
    ]
    for fitness in (0.2, 0.3):
        scripted_search.rules.append(scripted_rule(t, fitness, [Feature("c", "float", 0, fitness * 10)], [Feature("b", "float", 1, 2)]))
    scripted_search.rules[:0] = [low]
    scripted_search.rules.extend(keep)
    expectations, cleaned, pruned = engine.generate_expectations(debugging=True)
    assert [rule.fitness for rule in cleaned] == [0.5, 0.4]
    assert [rule.fitness for rule in engine.rules] == [0.5, 0.4]
    assert all(test.name == "pandas_logic_test" for test in expectations) and len(expectations) == 2
    assert scripted_search.received["seed"] == 42 and scripted_search.received["max_iters"] == 15
    assert scripted_search.received["population_size"] == 40
    assert "differential_weight" not in scripted_search.received and "lam" not in scripted_search.received
    top = engine.generate_expectations(top_k=0)
    assert top == [] and engine.rules == []
    seeded = RuleEngine(data, algorithm_name="Scripted", algorithm_params={"seed": 1, "max_iters": 2})
    with pytest.raises(TypeError, match="multiple values for keyword argument 'seed'"):
        seeded.generate_expectations()


def test_exception_split_uses_the_adaptive_support_threshold(scripted_search):
    a = np.arange(20)
    data = pd.DataFrame({"a": a, "b": a % 4, "c": a % 5, "d": a % 2, "e": a // 10})

    def cat(name, *values):
        return Feature(name, "cat", categories=list(values))

    # Categorical items never cover each other, so consolidation keeps all five;
    # supports 0.05, 0.5, 0.5, 0.5, 0.5 put the threshold at 0.41 - 1.5 * 0.18.
    rare = scripted_rule(data, 0.9, [cat("a", 15)], [cat("b", 3)])
    common = [
        scripted_rule(data, 0.9, [cat("d", 0)], [cat("e", 0, 1)]),
        scripted_rule(data, 0.9, [cat("d", 1)], [cat("e", 0, 1)]),
        scripted_rule(data, 0.9, [cat("e", 0)], [cat("c", 0, 1, 2, 3, 4)]),
        scripted_rule(data, 0.9, [cat("e", 1)], [cat("c", 0, 1, 2, 3, 4)]),
    ]
    scripted_search.rules.extend([rare] + common)
    engine = RuleEngine(data, algorithm_name="Scripted", allow_exceptions=True, exception_conf_threshold=0.5)
    engine.generate_expectations(cutoff_percentage=0)
    assert engine.exception_rules == [rare]
    assert rare not in engine.rules
    strict = RuleEngine(data, algorithm_name="Scripted", allow_exceptions=True, exception_conf_threshold=1.01)
    strict.generate_expectations(cutoff_percentage=0)
    assert strict.exception_rules == []
    engine = RuleEngine(data, algorithm_name="Scripted", allow_exceptions=False)
    engine.generate_expectations(cutoff_percentage=0)
    assert engine.exception_rules == []


def test_no_rules_found_gives_empty_lists_silently(scripted_search):
    engine = RuleEngine(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), algorithm_name="Scripted")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert engine.generate_expectations(debugging=True) == ([], [], [])
    assert engine.rules == [] and engine.expectations == []


@pytest.mark.parametrize("debugging, expected", [(False, []), (True, ([], [], []))])
def test_time_guard_returns_empty_results_of_the_callers_shape(debugging, expected):
    engine = RuleEngine(pd.DataFrame({"a": [1.0, 2.0]}), estimated_time=500.0)
    with pytest.warns(RuntimeWarning, match="^Time threshold exceeded; returning empty.$"):
        assert engine.generate_expectations(debugging=debugging) == expected
    assert engine.rules is None and engine.expectations is None


def test_optimiser_paths(scripted_search):
    class Recommender:
        def __init__(self, answer):
            self.answer = answer
            self.seen = None

        def recommend_parameters(self, data):
            self.seen = data
            return self.answer

    data = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) % 3})
    empty = Recommender({})
    engine = RuleEngine(data, algorithm_name="Scripted", optimizer=empty)
    with pytest.warns(RuntimeWarning):
        assert engine.generate_expectations(optimize=True, time_threshold=12.0, debugging=True) == ([], [], [])
    assert empty.time_threshold == 12.0
    answer = {"population_size": 7, "max_iters": 3, "_predicted_time": 2.5, "frac_rows": 0.5, "frac_columns": 0.5}
    chosen = Recommender(answer)
    engine = RuleEngine(data, algorithm_name="Scripted", optimizer=chosen)
    engine.generate_expectations(optimize=True)
    assert engine.algorithm_params is answer and engine.estimated_time == 2.5
    assert scripted_search.received["population_size"] == 7 and scripted_search.received["max_iters"] == 3
    assert "frac_rows" not in scripted_search.received


def test_pruning_that_uncovers_rows_is_rolled_back(scripted_search, monkeypatch, caplog):
    data = pd.DataFrame({"a": np.arange(50.0), "b": np.arange(50.0) % 5, "c": np.arange(50.0) % 3})
    kept = scripted_rule(data, 0.9, [Feature("a", "float", 0, 20)], [Feature("b", "float", 0, 4)])
    dropped = scripted_rule(data, 0.8, [Feature("a", "float", 30, 49)], [Feature("c", "float", 0, 2)])
    scripted_search.rules.extend([kept, dropped])
    from zorq_quorvel.engine.anomaly_detection import detectors

    monkeypatch.setattr(detectors, "prune_redundant_rules", lambda rules: [rules[0]])
    engine = RuleEngine(data, algorithm_name="Scripted")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        _, _, pruned = engine.generate_expectations(debugging=True, cutoff_percentage=0)
    # the dropped rule alone covered rows 30..49: 20 of 50 rows lost
    assert "Pruning lost 40.00% coverage; rolling back." in caplog.text
    assert len(pruned) == 2

    caplog.clear()
    monkeypatch.setattr(detectors, "prune_redundant_rules", lambda rules: list(rules))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        RuleEngine(data, algorithm_name="Scripted").generate_expectations(cutoff_percentage=0)
    assert "Pruning lost" not in caplog.text


def test_unknown_algorithm_and_preset_skew_line(scripted_search, caplog):
    with pytest.raises(ValueError, match="^Algorithm 'Nope' not supported.$"):
        RuleEngine(pd.DataFrame({"a": [1.0, 2.0]}), algorithm_name="Nope").generate_expectations()
    data = pd.DataFrame({"a": np.arange(50.0), "b": np.arange(50.0) % 5, "c": np.arange(50.0) % 3})
    scripted_search.rules.append(scripted_rule(data, 0.8, [Feature("a", "float", 0, 20)], [Feature("b", "float", 0, 2)]))
    engine = RuleEngine(data, algorithm_name="Scripted")
    engine.metrics_mode = "custom"
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine.generate_expectations()
    assert any(record.getMessage().startswith("Preset 'custom' skewed: avg_") for record in caplog.records)
    assert any(record.getMessage().startswith("Execution time: ") for record in caplog.records)


def test_real_search_yields_at_most_nine_pandas_logic_tests(frame):
    engine = RuleEngine(frame)
    expectations = engine.generate_expectations(cutoff_percentage=0)
    assert len(expectations) <= 9
    assert all(test.name == "pandas_logic_test" for test in expectations)
    assert isinstance(engine.rules, list)


# ------------------------------------------------------------ feature reduction


def test_reduction_keeps_small_frames_without_associations(caplog):
    rng = np.random.default_rng(5)
    data = pd.DataFrame(
        {
            "p": rng.normal(size=300),
            "q": rng.normal(size=300),
            "r": rng.choice(["a", "b"], 300),
            "s": rng.choice(["x", "y", "z"], 300),
        }
    )
    engine = RuleEngine(data)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine.reduce_features(spearman_corr_threshold=0.9, cramers_v_threshold=0.5)
    assert list(engine.dataframe.columns) == ["p", "q", "r", "s"]
    assert "Reduced features from 4 to 4." in caplog.text
    assert engine.dataframe.dtypes.tolist() == data.dtypes.tolist()


def test_reduction_keeps_correlated_numeric_columns_that_differ_across_groups():
    rng = np.random.default_rng(9)
    size = 800
    group = rng.choice(["lo", "hi"], size)
    base = np.where(group == "hi", 5.0, 0.0) + rng.normal(size=size)
    data = pd.DataFrame(
        {
            "base": base,
            "twin": base * 2 + rng.normal(size=size) * 0.1,
            "noise": rng.normal(size=size),
            "group": group,
            "echo": np.where(group == "hi", "H", "L"),
            "other": rng.choice(["u", "v", "w"], size),
        }
    )
    engine = RuleEngine(data)
    engine.reduce_features()
    assert list(engine.dataframe.columns) == ["base", "twin", "group", "echo"]


def test_reduction_that_leaves_rows_undescribed_readds_high_variance_columns(caplog):
    rng = np.random.default_rng(9)
    size = 800
    # 40 categories, none frequent: after the reduction keeps only "group", no row carries a frequent item
    group = rng.choice([f"g{i}" for i in range(40)], size)
    base = np.array([int(g[1:]) for g in group], dtype=float) + rng.normal(size=size) * 0.1
    base[rng.random(size) < 0.3] = np.nan
    data = pd.DataFrame(
        {"base": base, "twin": base * 2 + 1, "noise": rng.normal(size=size) * 5, "small": rng.normal(size=size), "group": group}
    )
    engine = RuleEngine(data)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine.reduce_features()
    messages = [record.getMessage() for record in caplog.records]
    assert "Reduced features from 5 to 1." in messages
    warning = next(message for message in messages if message.startswith("Coverage dropped by "))
    assert re.fullmatch(r"Coverage dropped by \d+\.\d\d%; re-adding top variance features\.", warning)
    # highest sample variance first: twin (4x base's), base, noise (25), small (1)
    assert list(engine.dataframe.columns) == ["group", "twin", "base", "noise", "small"]


def test_reduction_of_wide_frames_without_associations_restores_the_categorized_copy(caplog):
    rng = np.random.default_rng(2)
    data = pd.DataFrame({f"n{index}": rng.normal(size=200) for index in range(22)})
    data["two"] = rng.choice([0, 1], 200)
    engine = RuleEngine(data)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine.reduce_features(spearman_corr_threshold=0.99)
    assert "No features met reduction criteria; restoring original." in caplog.text
    assert str(engine.dataframe["two"].dtype) == "category" and engine.dataframe is not data


# ------------------------------------------------------------ multi-fraction engine


def test_sampling_fractions():
    data = pd.DataFrame({name: range(5) for name in "abcde"})
    engine = MultiFractionRuleEngine(data, frac_rows=1.0, frac_columns=0.5)
    sample = engine._sample_dataframe(np.random.default_rng(1))
    assert sample.shape == (5, 2) and sorted(sample.index) == list(range(5))
    assert MultiFractionRuleEngine(data, frac_rows=0.1)._sample_dataframe(np.random.default_rng(1)).shape == (1, 5)
    one_column = MultiFractionRuleEngine(data[["a"]], frac_rows=0.5, frac_columns=0.2)
    assert list(one_column._sample_dataframe(np.random.default_rng(1)).columns) == ["a"]
    three = MultiFractionRuleEngine(data[["a", "b", "c"]], frac_columns=0.99)
    assert three._sample_dataframe(np.random.default_rng(4)).shape[1] == 2


def test_engine_and_rules_pickle_and_params_merge():
    data = pd.DataFrame({"a": [1.0, 2.0]})
    engine = MultiFractionRuleEngine(data, population_size=8, extra_algorithm_params={"max_iters": 4, "mu": 3})
    assert engine.algorithm_params == {"population_size": 8, "max_iters": 4, "mu": 3}
    restored = pickle.loads(pickle.dumps(engine._run_single))
    assert restored.__self__.algorithm_params == engine.algorithm_params
    assert isinstance(pickle.loads(pickle.dumps(RuleEngine(data))), RuleEngine)
    with pytest.raises(TypeError):
        engine.generate_aggregated_expectations(min_support_threshold=0.1)


def test_whole_frame_case_returns_the_runs_triple(frame):
    engine = MultiFractionRuleEngine(frame, max_iters=5)
    result = engine.generate_aggregated_expectations(smart_adjustment=False, min_support_threshold=0.0,
                                                     min_confidence_threshold=0.0)
    assert isinstance(result, tuple) and len(result) == 3


def test_sampled_runs_in_two_worker_processes(frame):
    engine = MultiFractionRuleEngine(frame, frac_rows=0.5, frac_columns=1.0, n_runs=2, max_iters=5)
    expectations, all_rules, filtered = engine.generate_aggregated_expectations(
        smart_adjustment=False, min_support_threshold=0.0, min_confidence_threshold=0.0, cutoff_percentage=0
    )
    first = engine._run_single(0, False, 0.0, 0.0, None, cutoff_percentage=0)
    assert [str(rule) for rule in all_rules[: len(first)]] == [str(rule) for rule in first]
    assert [rule.fitness for rule in filtered] == sorted((rule.fitness for rule in filtered), reverse=True)
    assert len(expectations) <= 9
    only = engine.generate_aggregated_expectations(
        smart_adjustment=False, debugging=False, min_support_threshold=0.0, min_confidence_threshold=0.0, top_k=0
    )
    assert only == []


def test_a_sampled_run_stopped_by_the_time_guard_contributes_no_rules(frame):
    engine = MultiFractionRuleEngine(frame, frac_rows=0.5, n_runs=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert engine._run_single(0, False, 0.0, 0.0, None, time_threshold=0.0) == []


def test_sample_data_yields_at_most_nine_tests_whole_and_sampled():
    import pathlib

    import zorq_quorvel

    frame = pd.read_csv(pathlib.Path(zorq_quorvel.__file__).parent / "core" / "sample_data" / "adult.csv")
    tests = RuleEngine(frame).generate_expectations(min_confidence_threshold=0.9, min_support_threshold=0.05)
    assert len(tests) <= 9 and all(test.name == "pandas_logic_test" for test in tests)
    engine = MultiFractionRuleEngine(frame, frac_rows=0.5, frac_columns=0.6, n_runs=2)
    expectations, all_rules, filtered = engine.generate_aggregated_expectations(
        min_support_threshold=0.05, min_confidence_threshold=0.5
    )
    assert 0 < len(expectations) <= 9 and all(test.name == "pandas_logic_test" for test in expectations)
    assert all(rule.support >= 0.05 and rule.confidence >= 0.5 for rule in filtered)


@pytest.mark.parametrize(
    "values, dtype, categories",
    [
        ([1.0, np.nan, 2.0], "float64", [None]),
        ([1.0, np.nan, 2.0], "float64", [np.nan, 2.0]),
        ([1.5, None, 2.5], "Float64", [None, 1.5]),
        ([1, None, 2], "Int64", [np.nan, 1]),
        ([True, None, False], "boolean", [None, True]),
        (["a", None, np.nan], "object", [None]),
        (["a", None, np.nan], "object", [np.nan, "a"]),
    ],
)
def test_rule_coverage_of_missing_categories_follows_isin(values, dtype, categories):
    transactions = pd.DataFrame({"c": pd.Series(values, dtype=dtype)})
    rules = [types.SimpleNamespace(antecedent=[Feature("c", "cat", categories=categories)], consequent=[])]
    assert _rule_coverage_counts(rules, transactions).tolist() == coverage_reference(rules, transactions)
