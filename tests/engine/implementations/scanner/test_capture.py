"""The code scanner's capture of calls, lines and returns: the states recorded
from a frame's variables, and the lines that record nothing."""
import json
import logging
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.entities.scanner import DataStateType, ModelState
from zorq_quorvel.engine.implementations.scanner import CodeScannerResult, DebuggerCodeScanner, DebuggerImplementation

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from scanner_cases import PIPELINES, pipeline, recorded_states  # noqa: E402


def scan_features(scanner):
    scan_globals = {"__name__": "__main__", "PIPELINE_FOLDER": str(PIPELINES)}
    result = scanner.scan_code(pipeline("features_pipeline.py"), scan_globals=scan_globals)
    return result, scan_globals


def scanner_with(engine_class):
    """A code scanner whose engine is `engine_class` (a subclass of the default engine)."""
    scanner = DebuggerCodeScanner()
    scanner.debugger = engine_class(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                    user_code_cache=scanner.user_code_cache)
    return scanner


def states_named(result, name):
    return [state for state in result.values if name in state.names]


# ---------------------------------------------------------------- capture


def test_call_sites_and_stacks(scanner):
    result, scan_globals = scan_features(scanner)
    call_sites = scan_globals["CALL_SITES"]
    inner = [state for state in states_named(result, "frame") if state.func_stack[-1].startswith("prepare,")]
    stacks = {state.func_stack for state in inner}
    # two call sites and one loop (same site twice): three stacks
    assert stacks == {("main", f"prepare,{site}") for site in call_sites}
    assert len(set(call_sites)) == 3
    top = result.get_dataframe_state("base")
    assert top.func_stack == ("main",) and top.state_name == "base"
    first = result.get_dataframe_state("first")
    (parent,) = first.parent
    assert parent.names == {"prepared"} and parent.func_stack[-1].startswith("prepare,")
    assert first.parent_func_mapping.function_name == "Assign"
    prepared_parent = next(iter(parent.parent))
    assert prepared_parent.names == {"frame"}


RESUMED = """
import pandas as pd


def batches(frame):
    while True:
        part = frame.head(2)
        yield part


def first_consumer(source):
    return next(source)


def second_consumer(source):
    return next(source)


def both(source):
    early = next(source)
    late = next(source)
    return early, late


source = batches(pd.DataFrame({"a": [1, 2, 3]}))
one = first_consumer(source)
two = second_consumer(source)
three, four = both(source)
"""


def test_a_generator_resumed_from_other_call_sites_gets_their_stacks(scanner):
    # The frame inside the generator is at the same instruction each time;
    # what differs is the frame that resumed it (another function, or the
    # same function at another call), so each stack names its own.
    result = scanner.scan_code(RESUMED)
    head_line = RESUMED.splitlines().index("        part = frame.head(2)") + 1
    parts = [state for state in result.values if "part" in state.names and state.line_no == head_line]
    stacks = [state.func_stack for state in parts]
    assert len(parts) == 4 and len(set(stacks)) == 4
    callers = [stack[1].split(",")[0] for stack in stacks]
    assert sorted(callers) == ["both", "both", "first_consumer", "second_consumer"]
    assert all(len(stack) == 3 and stack[0] == "main" and stack[2].startswith("batches,") for stack in stacks)


def test_returns_lines_and_modules(scanner):
    result, _ = scan_features(scanner)
    assert result.get_dataframe_state("left") is not None and result.get_dataframe_state("right") is not None
    assert result.get_dataframe_state("mapping") is None
    doubled = result.get_dataframe_state("doubled")
    (inner,) = doubled.parent
    assert inner.names == {"scaled"} and inner.func_stack[-1].startswith("scale,")
    one, two = result.get_dataframe_state("one"), result.get_dataframe_state("two")
    assert one.parent_func_mapping.function_name == "base.head"
    assert two.parent_func_mapping.function_name == "base.tail"
    assert result.get_dataframe_state("squares") is None
    array = result.get_dataframe_state("array")
    assert type(array).__name__ == "NumpyArrayState"
    assert all(state.names for state in result.get_dataframes())
    # a value passed on by a return statement is named by the returned expression
    returned = [state for state in result.values if "(frame[['a']], frame[['c']])" in state.names]
    assert len(returned) == 2 and returned[0].func_stack[-1].startswith("split,")


def test_generators_and_tuple_lines(scanner):
    result, _ = scan_features(scanner)
    # a generator resumed from another function returns into that function
    (taken,) = result.get_dataframe_state("streamed_second").parent
    assert taken.names == {"taken"} and taken.func_stack[-1].startswith("take,")
    assert result.get_dataframe_state("streamed_first").func_stack == ("main",)
    # each element of a tuple line keeps its own assignment, even when a
    # function called in the second element captures returns of its own
    plus_one, plus_rows = result.get_dataframe_state("plus_one"), result.get_dataframe_state("plus_rows")
    assert plus_one.parent_func_mapping.function_name == "left.add"
    assert plus_rows.parent_func_mapping.function_name == "right.add"
    assert [state.names for state in plus_rows.parent] == [{"right"}]


def test_models_and_their_data(scanner):
    result = scanner.scan_code(pipeline("models_pipeline.py"))
    model = result.get_model_state("model")
    assert model.training_dataset.names == {"X"} and model.training_labels.names == {"y"}
    assert model.training_dataset.datastate_type is DataStateType.DATASET
    assert model.training_labels.datastate_type is DataStateType.LABELS
    assert [state.names for state in model.validation_dataset] == [{"X_val"}]
    assert model.validation_labels and model.validation_labels[0].datastate_type is DataStateType.LABELS
    pair = result.get_model_state("pair_model")
    assert [state.names for state in pair.validation_dataset] == [{"X_val"}, {"X_val"}]
    assert [state.names for state in pair.validation_labels] == [{"y_val"}, {"y_val"}]
    assert all(isinstance(state, ModelState) for state in result.get_models())
    common = result.training_validation_common_ancestors
    assert {tuple(sorted(state.names)) for state in common} == {("raw",)}


FIT_AND_PREDICT = """
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(0)
table = pd.DataFrame({"a": rng.normal(size=200), "grade": rng.integers(0, 6, size=200)})
table["label"] = (table["a"] > 0).astype(int)
X_train, X_test, y_train, y_test = train_test_split(table[["a", "grade"]], table["label"], random_state=0)
clf = LogisticRegression()
clf.fit(X_train, y_train)
predictions = clf.predict(X_test)
"""


def test_the_lineage_export_shows_the_fit_and_the_model_behind_predictions(scanner):
    result = scanner.scan_code(FIT_AND_PREDICT)
    document = json.loads(result.create_full_lineage_graph(format="json"))
    label_of = {entry["_gvid"]: entry.get("label", entry["name"]) for entry in document["objects"]}
    parents = {}
    for edge in document["edges"]:
        parents.setdefault(edge["head"], set()).add(edge["tail"])

    def ancestors(label):
        (start,) = [gvid for gvid, text in label_of.items() if text == label]
        found, work = set(), [start]
        while work:
            for parent in parents.get(work.pop(), ()):
                if parent not in found:
                    found.add(parent)
                    work.append(parent)
        return {label_of[gvid] for gvid in found}

    (model,) = [entry for entry in document["objects"] if entry.get("label") == "clf"]
    assert model["shape"] == "box"
    assert {"X_train", "y_train", "fit"} <= ancestors("clf")
    assert {"clf", "X_test", "X_train", "y_train"} <= ancestors("predictions")
    assert "clf" not in ancestors("X_test")
    # a column of six integer values over 200 rows is of one kind: categorical
    (train,) = [state for state in result.get_dataframes() if "X_train" in state.names]
    assert train.categorical_features == ["grade"] and train.numerical_features == ["a"]
    grade = train.metadata_json()["columns"]["grade"]
    assert "category_counts" in grade and "mean" not in grade


# ---------------------------------------------------------------- a newcomer's first pipeline

# What newcomer_pipeline.py makes each recorded frame from, line by line.
NEWCOMER_PARENTS = {
    "people": set(), "visits": set(), "joined": {"people", "visits"}, "per_person": {"joined"},
    "data": {"people", "per_person"}, "features": {"data"}, "labels": {"data"},
    # train_test_split reads both and cuts each piece from one of them
    "X_train": {"features"}, "X_test": {"features"}, "y_train": {"labels"}, "y_test": {"labels"},
    "predictions": {"X_test"},
}


class OverriddenReturnHook(DebuggerImplementation):
    """Takes the return hook over, so that its scans run on the trace function."""

    def user_return(self, frame, return_value):
        super().user_return(frame, return_value)


@pytest.fixture
def newcomer_tables(tmp_path, monkeypatch):
    rng = np.random.default_rng(3)
    pd.DataFrame({"person_id": np.arange(1000, 1080), "age": rng.integers(18, 80, 80),
                  "churned": rng.integers(0, 2, 80)}).to_csv(tmp_path / "people.csv", index=False)
    pd.DataFrame({"person_id": rng.integers(1000, 1080, 300),
                  "minutes": rng.integers(1, 60, 300)}).to_csv(tmp_path / "visits.csv", index=False)
    monkeypatch.chdir(tmp_path)


@pytest.mark.parametrize("engine", [None, OverriddenReturnHook], ids=["scanner's engine", "overridden return hook"])
def test_a_newcomers_pipeline_is_recorded_as_it_makes_its_frames(scanner, newcomer_tables, engine):
    result = (scanner if engine is None else scanner_with(engine)).scan_code(pipeline("newcomer_pipeline.py"))
    assert {name for state in result.get_dataframes() for name in state.names} == set(NEWCOMER_PARENTS)
    made_from = {name: {parent for state in states_named(result, name) for link in state.parent for parent in link.names}
                 for name in NEWCOMER_PARENTS}
    assert made_from == NEWCOMER_PARENTS
    model = result.get_model_state("model")
    assert (model.training_dataset.names, model.training_labels.names) == ({"X_train"}, {"y_train"})
    assert {frozenset(state.names) for state in result.training_validation_common_ancestors} == {
        frozenset({"features"}), frozenset({"labels"})}
    # the one lineage of X_train holds no labels; the call's node in the whole
    # graph shows that train_test_split read both
    train, labels = result.get_dataframe_state("X_train"), result.get_dataframe_state("labels")
    assert labels._to_node_str() not in train.lineage
    document = json.loads(result.create_full_lineage_graph(format="json"))
    label_of = {entry["_gvid"]: entry.get("label") for entry in document["objects"]}
    read_by_split = {label_of[edge["tail"]] for edge in document["edges"] if label_of[edge["head"]] == "train_test_split"}
    assert read_by_split == {"features", "labels"}
    # person_id is held as a number, and the model is fitted on it as one; it
    # is also an identifier, which the metadata describes without statistics
    for name in ("people", "data", "features", "X_train"):
        state = result.get_dataframe_state(name)
        assert "person_id" in state.numerical_features and "person_id" in state.id_features
    person_id = train.metadata_json()["columns"]["person_id"]
    assert person_id["is_id_feature"] and "mean" not in person_id


PIECES_OF_A_SPLIT = """
import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
table = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) * 2, "y": np.arange(40) % 2})
features = table[["a", "b"]]
labels = table["y"]
other = table[["a", "b"]] + 1
array = features.to_numpy()
targets = labels.to_numpy()
"""


@pytest.mark.parametrize("statement, made_from", [
    ("f_train, f_test, l_train, l_test = train_test_split(features, labels, random_state=0)",
     {"f_train": {"features"}, "f_test": {"features"}, "l_train": {"labels"}, "l_test": {"labels"}}),
    ("f_train, f_test, l_train, l_test = train_test_split(features, labels, stratify=labels, random_state=0)",
     {"f_train": {"features"}, "f_test": {"features"}, "l_train": {"labels"}, "l_test": {"labels"}}),
    ("a_train, a_test, t_train, t_test = train_test_split(array, targets, random_state=0)",
     {"a_train": {"array"}, "a_test": {"array"}, "t_train": {"targets"}, "t_test": {"targets"}}),
    # pieces that every input has the columns of keep every input
    ("f_train, f_test, o_train, o_test = train_test_split(features, other, random_state=0)",
     {"f_train": {"features", "other"}, "o_test": {"features", "other"}}),
    # one frame returned keeps every input the statement reads
    ("chosen = features[labels == 1]", {"chosen": {"features", "labels"}}),
    ("joined = features.join(labels)", {"joined": {"features", "labels"}}),
], ids=["split", "stratified split", "arrays", "same columns", "one frame filtered", "one frame joined"])
def test_the_pieces_of_a_split_descend_from_the_input_they_are_cut_from(scanner, statement, made_from):
    result = scanner.scan_code(PIECES_OF_A_SPLIT + statement + "\n")
    assert {name: {parent for link in result.get_dataframe_state(name).parent for parent in link.names}
            for name in made_from} == made_from


@pytest.mark.parametrize("call", [
    lambda engine: engine.user_call(42, None),
    lambda engine: engine.user_line(42),
    lambda engine: engine.user_return(42, None),
    lambda engine: engine._capture_from_call(42),
    lambda engine: engine._capture_from_line(42),
    lambda engine: engine._capture_from_return(42, pd.DataFrame(), None),
    lambda engine: engine._create_func_stack(42),
    lambda engine: engine._create_hash_from_frame(42),
    lambda engine: engine._make_df_state_from_return(42, pd.DataFrame(), {}, None, None),
    lambda engine: engine._make_model_state_from_return(42, None, {}, None),
    lambda engine: engine.trace_dispatch(42, "call", None),
], ids=["user_call", "user_line", "user_return", "capture_from_call", "capture_from_line", "capture_from_return",
        "create_func_stack", "create_hash_from_frame", "make_df_state_from_return", "make_model_state_from_return",
        "trace_dispatch"])
def test_a_hook_called_with_something_else_than_a_frame_raises(call):
    engine = DebuggerImplementation(skip_module_paths=None)
    engine.scan("value = 1", {"__name__": "__main__"}, {})
    with pytest.raises(TypeError, match="called with a frame"):
        call(engine)
    assert engine.scan("again = 2", {"__name__": "__main__"}, {}) is not None


def test_hooks_read_the_engine_attributes_as_they_stand():
    # the hooks read an engine's scan results on every event, and learn once
    # per class that they are an attribute of the engine's own: a value set
    # since, and a class that shadows the attribute since, are both read
    class Engine(DebuggerImplementation):
        pass

    engine = Engine(skip_module_paths=None)
    assert engine.scan("value = 1", {"__name__": "__main__"}, {}) is not None
    results = engine.scan_results
    engine.scan_results = None
    with pytest.raises(ValueError, match="Unable to find scan results"):
        engine._capture_from_line(sys._getframe())
    engine.scan_results = results
    engine._capture_from_line(sys._getframe())
    Engine.scan_results = property(lambda self: None)
    with pytest.raises(ValueError, match="Unable to find scan results"):
        engine._capture_from_line(sys._getframe())


def test_hook_failures_never_reach_the_program(scanner, caplog):
    with caplog.at_level(logging.WARNING, logger="zorq_quorvel.engine.implementations.scanner.code_scanner"):
        result = scanner.scan_code(pipeline("awkward_pipeline.py"))
    assert any("Unable to get source for function" in message for message in caplog.messages)
    model = result.get_model_state("model")
    assert model.training_dataset is not None and model.training_labels is None
    assert result.get_dataframe_state("after") is not None  # tracing went on to the end
    assert result.get_dataframe_state("listed") is not None


def test_overridden_hooks_see_every_event():
    class LineRecorder(DebuggerImplementation):
        def __init__(self):
            super().__init__(skip_module_paths=None)
            self.lines = []

        def user_line(self, frame):
            self.lines.append((frame.f_code.co_filename, frame.f_lineno))
            super().user_line(frame)

    engine = LineRecorder()
    engine.scan("a = 1\nb = 2\n")
    assert [line for filename, line in engine.lines if filename == "<string>"] == [1, 2]


def test_overridden_return_steps_are_called_and_record_the_same_states(scanner):
    # the return capture reaches its steps directly only while the class keeps them
    class StepRecorder(DebuggerImplementation):
        def __init__(self, **options):
            super().__init__(**options)
            self.steps = set()

        def _capture_from_return(self, frame, return_value, afunction_mapping):
            self.steps.add("capture")
            super()._capture_from_return(frame, return_value, afunction_mapping)

        def _make_df_state_from_return(self, caller_frame, value, unfiltered_parents, afunction_mapping, anode):
            self.steps.add("state")
            return super()._make_df_state_from_return(caller_frame, value, unfiltered_parents, afunction_mapping,
                                                      anode)

        def _create_func_stack(self, caller_frame):
            self.steps.add("stack")
            return super()._create_func_stack(caller_frame)

    plain = recorded_states(scan_features(scanner)[0])
    recording = scanner_with(StepRecorder)
    assert recorded_states(scan_features(recording)[0]) == plain and plain
    assert recording.debugger.steps == {"capture", "state", "stack"}


def test_a_text_scanned_again_is_analysed_afresh_for_each_scan():
    # a step that empties the parents it is handed leaves the next scans of the text what the first one was told
    class Emptying(DebuggerImplementation):
        def _make_df_state_from_return(self, caller_frame, value, unfiltered_parents, afunction_mapping, anode):
            state = super()._make_df_state_from_return(caller_frame, value, unfiltered_parents, afunction_mapping,
                                                       anode)
            unfiltered_parents.clear()
            return state

    emptying = scanner_with(Emptying)
    scans = [recorded_states(scan_features(emptying)[0]) for _ in range(3)]
    assert scans[0] == scans[1] == scans[2] and scans[0]


def test_results_an_engine_replaces_mid_scan_receive_the_later_states():
    # the hooks keep what they read of the engine between events; a result
    # store it is given while the scan runs is the one the next states go to
    class Replacing(DebuggerImplementation):
        replaced = None

        def _make_df_state_from_return(self, caller_frame, value, unfiltered_parents, afunction_mapping, anode):
            if self.replaced is None:
                self.replaced, self.filed_before = self.scan_results, len(self.scan_results.values)
                self.scan_results = CodeScannerResult()
            return super()._make_df_state_from_return(caller_frame, value, unfiltered_parents, afunction_mapping,
                                                      anode)

    replacing = scanner_with(Replacing)
    result = scan_features(replacing)[0]
    assert result is replacing.debugger.scan_results and len(result.values) > 20
    # the old store keeps what it held and the state of the return under way (its store was read before)
    assert len(replacing.debugger.replaced.values) == replacing.debugger.filed_before + 1


def test_results_a_class_property_gives_mid_scan_receive_the_later_states():
    # a property the engine's class gains while the scan runs shadows the
    # store in the engine's dictionary, which stays as it was: the next
    # states go to the property's store all the same
    store, seen = CodeScannerResult(), []

    class Shadowing(DebuggerImplementation):
        def _make_df_state_from_return(self, caller_frame, value, unfiltered_parents, afunction_mapping, anode):
            seen.append((self.scan_results, len(self.scan_results.values)))
            if len(seen) == 3:
                Shadowing.scan_results = property(lambda engine: store)
            return super()._make_df_state_from_return(caller_frame, value, unfiltered_parents, afunction_mapping,
                                                      anode)

    shadowing = scanner_with(Shadowing)
    result = scan_features(shadowing)[0]
    first, filed_before = seen[2]
    assert result is store and len(store.values) > 20 and first is not store
    assert all(results is store for results, _ in seen[3:])
    # the first store keeps what it held and the state of the return under way
    assert len(first.values) == filed_before + 1


def test_frames_with_replaced_builtins_are_traced_quietly(scanner, caplog):
    # namedtuple's generated __new__ runs with builtins replaced by {}; the
    # hooks must not need the import machinery there
    text = ("import collections\nimport pandas as pd\nPoint = collections.namedtuple('Point', 'x y')\n"
            "point = Point(1, 2)\nframe = pd.DataFrame({'a': [point.x]})\n")
    with caplog.at_level(logging.WARNING, logger="zorq_quorvel.engine.implementations.scanner.code_scanner"):
        result = scanner.scan_code(text)
    assert caplog.messages == [] and result.list_dataframes() == ["frame"]


# ---------------------------------------------------------------- lines that record nothing


LATE_ARRIVALS = """
import pandas as pd
base = pd.DataFrame({"a": [1, 2, 3]})
shelf = {}
def loop(rows):
    total = 0
    for row in range(rows):
        total += row
    made = base.copy()
    shelf["made"] = made
    del made
    total += 1
    alias = shelf["made"]
    total += 2
    def inner():
        return kept
    kept = alias
    total += 3
    return total
result = loop(200)
"""


def test_a_recorded_value_that_reaches_a_loop_frame_without_an_event_is_named(scanner):
    # the loop's lines record nothing until a variable comes to hold the
    # copy made inside the function: by an item read (no event of its own),
    # and through a cell an inner function closes over
    result = scanner.scan_code(LATE_ARRIVALS)
    copies = [state for state in result.values if "made" in state.names]
    assert len(copies) == 1 and copies[0].names >= {"made", "alias", "kept"}
    assert copies[0].func_stack[-1].startswith("loop,") and "loop" in scanner.debugger.user_functions


CALL_VARIABLES = """
import pandas as pd
base = pd.DataFrame({"a": [1, 2, 3]})


def plain(frame):
    return len(frame)


def closed_over(frame):
    def inner():
        return frame
    return len(inner())


def outer(frame):
    def nested():
        return len(frame)
    return nested()


def keyword_only(*, frame, extra=None):
    return len(frame)


sizes = plain(base), closed_over(base), outer(base), keyword_only(frame=base)
"""


def test_a_call_records_a_recorded_value_whatever_kind_of_variable_holds_it(scanner):
    # a call's variables are told apart from recorded ones without the
    # frame's locals dictionary where that can be done: a plain argument, an
    # argument an inner function closes over (a cell not made yet when the
    # call starts), a free variable (not copied from the closure yet) and a
    # keyword-only argument each hold the recorded frame
    result = scanner.scan_code(CALL_VARIABLES)
    assigned = {state.func_stack[-1].split(",")[0] for state in result.values
                if state.names == {"frame"} and state.parent_func_mapping.function_name == "Assign"}
    assert assigned == {"plain", "closed_over", "inner", "outer", "nested", "keyword_only"}


MODULE_LOOPS = """
import pandas as pd
base = pd.DataFrame({"a": [1, 2, 3]})
shelf = {"kept": base}
total = 0
for row in range(300):
    total += row
alias = shelf["kept"]
total += 1
copied = base.copy()
for row in range(300):
    total += row
other = copied
total += 2
shelf["late"] = copied
del other
for row in range(3):
    later = shelf["late"]
    total += row
"""


def test_module_level_loops_name_what_their_variables_come_to_hold(scanner):
    # module code keeps its variables in a dictionary whose other entries
    # change on every pass of a loop; a recorded frame that reaches a
    # variable by an item read, a plain assignment or after a new state is
    # recorded is named all the same
    result = scanner.scan_code(MODULE_LOOPS)
    named = sorted((sorted(state.names), state.line_no, state.func_stack) for state in result.values)
    assert named == [(["alias", "base"], 3, ("main",)), (["copied", "later", "other"], 10, ("main",))]
