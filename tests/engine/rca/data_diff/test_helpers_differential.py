"""The ends of the data differential: chains out of a real scan result, and
the report tables and log records made from a chain run."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.engine.entities.scanner import ModelState
from zorq_quorvel.engine.entities.scanner.datastate_objects import DataframeState
from zorq_quorvel.engine.implementations.scanner import CodeScannerResult
from zorq_quorvel.engine.rca.data_diff import helpers_differential as helpers
from zorq_quorvel.engine.rca.data_diff.chain_differential import ChainDifferential


def frame_state(line_no, frame=None):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]}) if frame is None else frame
    return DataframeState(line_no=line_no, value=frame, names={f"df{line_no}"}, func_stack=("main",))


def line(*states):
    for child, parent in zip(states, states[1:]):
        child.parent.add(parent)
    return states


def test_gather_parent_chain(state):
    assert helpers.gather_parent_chain(None) == []
    root = frame_state(1)
    assert helpers.gather_parent_chain(root) == [root]
    first, second, third = line(frame_state(3), frame_state(2), frame_state(1))
    assert helpers.gather_parent_chain(first) == [first, second, third]
    forked = frame_state(9)
    forked.parent.update({second, third})
    chain = helpers.gather_parent_chain(forked)
    assert len(chain) in (2, 3) and chain[0] is forked and chain[-1] is third


def test_a_cycle_of_parents_stops_at_the_first_state_met_again(state):
    a, b, c = state(pd.DataFrame()), state(pd.DataFrame()), state(pd.DataFrame())
    a.parent.add(b)
    b.parent.add(c)
    c.parent.add(a)
    assert helpers.gather_parent_chain(a) == [a, b, c]
    a.parent = {a}
    assert helpers.gather_parent_chain(a) == [a]


def scan_result(*states):
    result = CodeScannerResult()
    for entry in states:
        result.add_result(entry)
    return result


def test_model_chains_of_a_scan_result():
    train, train_root = line(frame_state(2), frame_state(1))
    labels = frame_state(3)
    valid_first, valid_second = frame_state(4), frame_state(5)
    model = ModelState(line_no=6, value=LogisticRegression(), names={"model"}, func_stack=("main",))
    model.training_dataset, model.training_labels = train, None
    model.validation_dataset = [valid_first, valid_second]
    model.validation_labels = []
    result = scan_result(train_root, train, labels, valid_first, valid_second, model)
    chains = helpers.get_model_chains(result)
    assert isinstance(chains, tuple) and len(chains) == 5
    found, validation, validation_labels, training, training_labels = chains
    assert found is model
    assert validation == [valid_first] and validation_labels == [] and training_labels == []
    assert training == helpers.gather_parent_chain(train)
    differential = ChainDifferential(*chains[1:], chains[0])
    assert differential.model is model
    # the scanner's own states serve the chain run: their frames are read through `dataframe`
    results = differential.run_full_chain_analysis(["moments", "cv"])
    assert results["training_dataset_chain"][0]["parent_state"] is train_root
    assert list(results["training_dataset_chain"][0]["diffs"]["moments"].index.get_level_values(0).unique()) == ["a"]
    assert results["validation_dataset_chain"] == {0: {"child_state": valid_first, "info": "No parent above index 0"}}


def test_model_chains_take_the_earliest_model_of_the_name():
    earlier = ModelState(line_no=1, value=LogisticRegression(), names={"clf"})
    later = ModelState(line_no=9, value=LogisticRegression(), names={"clf"})
    earlier.training_dataset = frame_state(0)
    assert helpers.get_model_chains(scan_result(earlier, later))[0] is earlier


def test_model_chains_errors():
    with pytest.raises(IndexError):
        helpers.get_model_chains(scan_result(frame_state(1)))
    nameless = ModelState(line_no=1, value=LogisticRegression())
    with pytest.raises(IndexError):
        helpers.get_model_chains(scan_result(nameless))


def test_model_chains_when_no_state_carries_the_name():
    class Result:
        def get_models(self):
            return [ModelState(line_no=1, value=LogisticRegression(), names={"m"})]

        def get_model_state(self, name, line_number=None):
            return None

    model, *chains = helpers.get_model_chains(Result())
    assert model is None and chains == [[], [], [], []]
    assert len({id(chain) for chain in chains}) == 4


def test_report_tables(state, frames):
    child, parent = frames
    chain = [state(child), state(parent)]
    results = ChainDifferential(chain, [], chain, []).run_full_chain_analysis(["cv", "target_corr"])
    cv = helpers.extract_cv_significance(results)
    assert list(cv.columns) == ["chain", "step", "feature", "p_value", "significant_10"]
    assert list(cv["chain"]) == ["validation_dataset_chain"] * 2 + ["training_dataset_chain"] * 2
    assert list(cv["feature"]) == ["a", "b"] * 2 and list(cv.index) == [0, 1, 2, 3]
    corr = helpers.extract_target_corr_info(results)
    assert list(corr.columns) == ["chain", "step", "feature", "child_corr", "parent_corr", "z_diff", "z_stat",
                                  "p_value", "n_child", "n_parent"]
    assert corr["n_child"].dtype.kind == "f" and list(corr["feature"]) == ["a", "b"] * 2


def test_report_defaults_and_empty_reports():
    partial = {"c": {0: {"diffs": {"cv": pd.DataFrame({"p_value": [0.2]})}}, 1: {"info": "x"}}}
    row = helpers.extract_cv_significance(partial).iloc[0]
    assert row["feature"] == "?" and row["significant_10"] == 0 and row["p_value"] == 0.2
    bare = {"c": {0: {"diffs": {"target_corr": pd.DataFrame({"z_stat": [1.0]}, index=["f"])}}}}
    target = helpers.extract_target_corr_info(bare).iloc[0]
    assert target["feature"] == "f" and np.isnan(target["child_corr"])
    empty = {"c": {0: {"info": "x"}, 1: {"diffs": {"cv": pd.DataFrame(), "target_corr": "text"}}}}
    for report in (helpers.extract_cv_significance(empty), helpers.extract_target_corr_info(empty)):
        assert report.shape == (0, 0)


def test_moments_significance_log(caplog):
    caplog.set_level(logging.INFO, logger=helpers.__name__)
    helpers.print_moments_significance({})
    assert [record.getMessage() for record in caplog.records] == ["\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ==="]
    caplog.clear()
    table = pd.DataFrame({"feature": ["a"]})
    helpers.print_moments_significance({"chain": {0: pd.DataFrame(), 1: table}})
    assert [record.getMessage() for record in caplog.records] == [
        "\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===",
        "Chain: chain, Step: 0 -> No data or no parent above this step",
        "\nChain: chain, Step: 1",
        "\n" + str(table),
    ]
    assert all(record.name == "zorq_quorvel.engine.rca.data_diff.helpers_differential" for record in caplog.records)
