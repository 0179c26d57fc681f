"""The chain run: lazy states left out, steps computed depth by depth, the
raw metrics and the requested differences of every step."""
import pandas as pd
import pytest

from zorq_quorvel.engine.rca.data_diff.chain_differential import ChainDifferential, SingleChainDifferential
from zorq_quorvel.engine.rca.data_diff.data_differential import DataDifferential as DD

CHAINS = ["validation_dataset_chain", "validation_labs_chain", "training_dataset_chain", "training_labs_chain"]


def chain_of(state, frames, count):
    base = frames[1]
    return [state(base.assign(a=base["a"] + step)) for step in range(count)]


def test_chain_lengths_and_step_records(state, frames):
    chains = [chain_of(state, frames, n) for n in (3, 1, 0, 2)]
    model = object()
    differential = ChainDifferential(*chains, model=model)
    assert differential.model is model and differential.target_name == "target"
    results = differential.run_full_chain_analysis()
    assert list(results) == CHAINS
    assert [list(results[name]) for name in CHAINS] == [[0, 1, 2], [0], [], [0, 1]]
    step = results["validation_dataset_chain"][0]
    assert list(step) == ["child_state", "parent_state", "raw_child_metrics", "raw_parent_metrics", "diffs"]
    assert step["child_state"] is chains[0][0] and step["parent_state"] is chains[0][1]
    assert list(step["raw_child_metrics"]) == ["moments", "mi"] and list(step["diffs"]) == ["moments"]
    pd.testing.assert_frame_equal(step["diffs"]["moments"], DD.diff_moments(chains[0][0].value, chains[0][1].value, "target"))
    assert results["validation_dataset_chain"][2] == {"child_state": chains[0][2], "info": "No parent above index 2"}
    assert results["validation_labs_chain"][0] == {"child_state": chains[1][0], "info": "No parent above index 0"}
    # a frame is read anew at every step it takes part in
    assert chains[0][1].reads == 2


def test_lazy_states_are_left_out(state, frames):
    first, lazy, last = state(frames[0]), state(frames[1], lazy=True), state(frames[1])
    differential = ChainDifferential([first, lazy, last], [lazy], [], [])
    assert differential.validation_dataset_chain == [first, last]
    assert differential.validation_labs_chain == []
    results = differential.run_full_chain_analysis()
    assert results["validation_dataset_chain"][0]["parent_state"] is last
    assert results["validation_dataset_chain"][1]["info"] == "No parent above index 1"
    assert results["validation_labs_chain"] == {}
    assert lazy.reads == 0


def test_requested_metrics(state, frames):
    chain = [state(frames[0]), state(frames[1])]
    differential = ChainDifferential(chain, [], [], [])
    diffs = differential.run_full_chain_analysis(metrics=["mi", 3, "mi", "target_corr"])["validation_dataset_chain"][0]["diffs"]
    assert list(diffs) == ["mi", 3, "target_corr"]
    assert diffs[3] == "Unknown metric '3'"
    assert diffs["mi"].name == "mi_diff" and diffs["target_corr"].index.name == "feature"
    none = differential.run_full_chain_analysis(metrics=[])["validation_dataset_chain"][0]
    assert none["diffs"] == {} and list(none["raw_parent_metrics"]) == ["moments", "mi"]
    every = differential.run_full_chain_analysis(metrics=["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"])
    kinds = {name: type(value).__name__ for name, value in every["validation_dataset_chain"][0]["diffs"].items()}
    assert kinds == {"moments": "DataFrame", "mi": "Series", "corr": "DataFrame", "corr_det": "float",
                     "corr_avg": "float", "cv": "DataFrame", "target_corr": "DataFrame"}


@pytest.mark.parametrize("exclude_col, label", [(None, "target"), ("", "target"), ("label", "label")])
def test_target_column_of_a_run(state, frames, exclude_col, label):
    child, parent = (frame.rename(columns={"target": "label"}) for frame in frames)
    chain = [state(child), state(parent)]
    step = ChainDifferential(chain, [], [], []).run_full_chain_analysis(["mi", "target_corr"], exclude_col)
    step = step["validation_dataset_chain"][0]
    if label == "target":
        # frames without a "target" column: no label, so the label-based statistics are empty
        assert step["raw_child_metrics"]["mi"].empty and step["diffs"]["target_corr"].empty
        assert "label" in step["raw_child_metrics"]["moments"].index
    else:
        assert list(step["raw_child_metrics"]["mi"].index) == ["a", "b"]
        assert list(step["diffs"]["target_corr"].index) == ["a", "b"]
        assert "label" not in step["raw_child_metrics"]["moments"].index


def test_a_failing_statistic_ends_the_run(state, frames):
    good = [state(frames[0]), state(frames[1])]
    broken = [state(frames[0]), state(frames[1].assign(target=["x"] * len(frames[1])))]
    with pytest.raises(ValueError):
        ChainDifferential(good, [], broken[:1] + good, broken).run_full_chain_analysis(["mi"])


def test_single_chain(state, frames):
    chain = [state(frames[0]), state(frames[1], lazy=True), state(frames[1])]
    steps = SingleChainDifferential.run_full_chain_analysis(chain, metrics=["cv"], target_name="b")
    assert list(steps) == [0, 1]
    assert steps[1] == {"child_state": chain[2], "info": "No parent above index 1"}
    assert list(steps[0]["diffs"]) == ["cv"] and "b" not in list(steps[0]["diffs"]["cv"]["feature"])
    assert SingleChainDifferential.run_full_chain_analysis([]) == {}
    computed = SingleChainDifferential._compute_for_parent_child(frames[0], frames[1], ["moments"])
    assert list(computed) == ["raw_child_metrics", "raw_parent_metrics", "diffs"]
    assert "target" not in computed["raw_child_metrics"]["moments"].index


def test_lazy_frames_of_the_scanner_are_left_out(frames):
    polars = pytest.importorskip("polars")
    from zorq_quorvel.engine.entities.scanner.datastate_objects import DataframeState, PolarsLazyDataFrameState

    child = DataframeState(line_no=3, value=frames[0], names={"child"}, func_stack=("main",))
    lazy = PolarsLazyDataFrameState(line_no=2, value=polars.from_pandas(frames[1]).lazy(), names={"lazy"},
                                    func_stack=("main",))
    parent = DataframeState(line_no=1, value=frames[1], names={"parent"}, func_stack=("main",))
    differential = ChainDifferential([child, lazy, parent], [], [], [])
    assert differential.validation_dataset_chain == [child, parent]
    step = differential.run_full_chain_analysis()["validation_dataset_chain"][0]
    assert step["parent_state"] is parent and list(step["raw_parent_metrics"]["moments"].index) == ["a", "b"]
