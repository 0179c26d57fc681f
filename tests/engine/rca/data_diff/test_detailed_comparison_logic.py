"""Judging chain steps: moment re-tests, thresholds per metric, messages and
the metadata of the states of a triggered metric."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from zorq_quorvel.engine.rca.data_diff.chain_differential import ChainDifferential
from zorq_quorvel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

COLUMNS = ["feature"] + [
    f"{moment}_{part}" for moment in ["mean", "var", "skew", "kurt"]
    for part in ["child", "parent", "diff", "p_value", "significant"]
]


def logic(chain_results=None):
    return DetailedComparisonLogic({} if chain_results is None else chain_results)


def test_moment_significance_matches_scipy(frames):
    child, parent = frames
    table = logic().diff_moments_significance(child, parent.assign(extra=1.0))
    assert list(table.columns) == COLUMNS
    assert list(table["feature"]) == ["a", "b"]  # sorted, target dropped, one-sided column left out
    a = table.iloc[0]
    assert a["mean_p_value"] == pytest.approx(stats.ttest_ind(child["a"], parent["a"], equal_var=False)[1])
    assert a["var_p_value"] == pytest.approx(stats.bartlett(child["a"], parent["a"])[1])
    assert a["kurt_child"] == pytest.approx(stats.kurtosis(child["a"], fisher=True, bias=False))
    assert a["mean_significant"] == 1 and a["var_significant"] == 1
    b = table.iloc[1]
    assert b["mean_diff"] == 0 and b["skew_p_value"] == 1.0 and b["kurt_p_value"] == 1.0
    assert [b[f"{moment}_significant"] for moment in ["mean", "var", "skew", "kurt"]] == [0, 0, 0, 0]
    assert table["mean_significant"].dtype.kind == "i"


def test_moment_significance_edges():
    child = pd.DataFrame({"x": [1.0, np.nan], "target": [1.0, 2.0], "s": ["a", "b"]})
    parent = pd.DataFrame({"x": [1.0, 2.0, 3.0], "target": [1.0, 2.0, 5.0], "s": ["a", "b", "c"]})
    short = logic().diff_moments_significance(child, parent)
    assert list(short["feature"]) == ["x"] and short.drop(columns="feature").filter(like="_p_value").isna().all().all()
    assert logic().evaluate_moments(short) == (False, [])
    kept = logic().diff_moments_significance(child, parent, exclude_col=None)
    assert list(kept["feature"]) == ["target", "x"]
    assert logic().diff_moments_significance(child[["target"]], parent[["target"]]).empty
    # plain arrays are turned into frames first
    assert list(logic().diff_moments_significance(np.ones((3, 2)), np.ones((3, 2)))["feature"]) == [0, 1]


def significance_frame(**flags):
    row = {column: 0.5 for column in COLUMNS}
    row["feature"] = "x"
    for moment in ["mean", "var", "skew", "kurt"]:
        row[f"{moment}_significant"] = flags.get(moment, 0)
    return pd.DataFrame([row])


@pytest.mark.parametrize("moment, triggered", [("mean", True), ("skew", True), ("kurt", True), ("var", False)])
def test_variance_alone_never_triggers(moment, triggered):
    outcome, details = logic().evaluate_moments(significance_frame(**{moment: 1}))
    assert outcome is triggered
    if triggered:
        assert list(details[0]) == ["index"] + COLUMNS and details[0]["index"] == 0


def test_threshold_evaluations():
    found, details = logic().evaluate_mi(pd.Series({"a": -0.06, "b": 0.05, "c": np.nan}), 0.05)
    assert found and details == [{"feature": "a", "mi_diff": -0.06}]
    assert logic().evaluate_mi(pd.Series(dtype=float), 0.05) == (False, [])
    matrix = pd.DataFrame([[0.0, 0.5, np.nan], [0.5, 0.0, -0.2], [np.nan, -0.2, 0.0]], index=list("abc"), columns=list("abc"))
    assert logic().evaluate_corr(matrix, 0.1) == (True, [{"feature_pair": ("a", "b"), "corr_diff": 0.5},
                                                          {"feature_pair": ("b", "c"), "corr_diff": -0.2}])
    assert logic().evaluate_corr(matrix, 0.5) == (False, [])
    cv = pd.DataFrame({"feature": ["a", "b"], "p_value": [0.01, 0.5], "significant_10": [1, 0]})
    assert logic().evaluate_cv(cv) == (True, [{"feature": "a", "p_value": 0.01, "significant_10": 1}])
    assert logic().evaluate_cv(cv.drop(columns="significant_10")) == (False, [])
    fisher = pd.DataFrame({"child_corr": [0.5, 0.1], "p_value": [0.05, 0.01]}, index=pd.Index(["a", "b"], name="feature"))
    triggered, details = logic().evaluate_target_corr(fisher, 0.05)
    assert triggered and details == [{"feature": "b", "child_corr": 0.1, "p_value": 0.01}]
    assert list(details[0]) == ["feature", "child_corr", "p_value"]
    assert logic().evaluate_target_corr(pd.DataFrame(), 0.05) == (False, [])


def test_decisions_over_a_chain_run(state, frames):
    child_frame, parent_frame = frames
    # a noisier b: its spread relative to its mean grows, its mean stays
    child_frame = child_frame.assign(b=child_frame["b"] + np.random.default_rng(1).normal(0, 4, len(child_frame)))
    child, parent = state(child_frame, name="df", line_no=7), state(parent_frame, name="raw", line_no=3)
    results = ChainDifferential([child, parent], [], [], []).run_full_chain_analysis(
        metrics=["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr", "other"]
    )
    results["validation_dataset_chain"][0]["diffs"]["corr_det"] = 0.1  # equal to the threshold: not triggered
    decisions = logic(results).make_decisions()
    assert list(decisions) == list(results)
    assert decisions["validation_dataset_chain"][1] == {"info": "No parent above index 1"}
    metrics = decisions["validation_dataset_chain"][0]["decisions"]
    assert list(metrics) == ["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr", "other"]
    moments = metrics["moments"]
    assert list(moments) == ["triggered", "message", "triggered_features", "child_metadata", "parent_metadata"]
    assert moments["triggered"] and moments["message"] == "Significant difference in moments"
    assert [detail["feature"] for detail in moments["triggered_features"]] == ["a"]
    assert [detail["feature"] for detail in metrics["cv"]["triggered_features"]] == ["b"]
    assert moments["child_metadata"] == {"uuid": str(child.state_id), "line_no": 7, "state_name": "df"}
    assert moments["parent_metadata"]["line_no"] == 3
    assert metrics["corr_det"] == {"triggered": False, "message": "OK", "triggered_features": [],
                                   "child_metadata": {}, "parent_metadata": {}}
    assert metrics["cv"]["message"] == "Significant difference in CV"
    assert metrics["other"]["message"] == "Metric other not evaluated"


def test_decisions_of_unusual_records():
    results = {
        "empty": {},
        "chain": {
            0: {"info": "No parent above index 0", "diffs": {"mi": pd.Series({"a": 1.0})}},
            1: {"child_state": None},
            2: {"diffs": {"moments": "not a frame", "corr_avg": float("nan"), "mi": pd.Series({"a": 1.0})}},
        },
    }
    decisions = logic(results).make_decisions(mi_threshold=0.5)
    assert decisions["empty"] == {}
    assert decisions["chain"][0] == {"info": "No parent above index 0"}
    assert decisions["chain"][1] == {"decisions": {}}
    step = decisions["chain"][2]["decisions"]
    assert step["moments"]["message"] == "Metric moments not evaluated"
    assert step["corr_avg"]["message"] == "OK"
    assert step["mi"]["triggered"] and step["mi"]["child_metadata"] == {} and step["mi"]["parent_metadata"] == {}
    assert logic({}).make_decisions() == {}
