"""The code scanner: scanning pipeline files under the tracer, capture of
calls, lines and returns, model calls, and the tracer's own rules."""
import atexit
import bdb
import gc

import astroid
import hashlib
import inspect
import json
import linecache
import logging
import os
import pathlib
import shutil
import sys
import tempfile
import weakref

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.entities.scanner import DataStateType, ModelState
from zorq_quorvel.engine.implementations.scanner import CodeScannerResult, DebuggerCodeScanner, DebuggerImplementation
from zorq_quorvel.engine.interfaces.scanner.code_scanner import AbstractCodeScanner
from zorq_quorvel.engine.telemetry.base_telemetry import BaseTelemetry

def pipelines_outside_tmp():
    """The test pipelines, in a folder the scanner counts as user code.

    The scanner takes nothing under /tmp for user code, so when the checkout
    itself lies there (a CI clone), the pipelines are copied to a private
    folder under the home directory for the run."""
    folder = pathlib.Path(__file__).parent / "pipelines"
    if not str(folder.resolve()).startswith("/tmp"):
        return folder
    copy = pathlib.Path(tempfile.mkdtemp(prefix="zorq_quorvel_pipelines_", dir=pathlib.Path.home())) / "pipelines"
    shutil.copytree(folder, copy)
    atexit.register(shutil.rmtree, copy.parent, True)
    return copy


PIPELINES = pipelines_outside_tmp()


class RecordingTelemetry(BaseTelemetry):
    def __init__(self):
        self.events = []

    def event(self, event_type, label):
        self.events.append((event_type, label))


@pytest.fixture(scope="module")
def scanner():
    return DebuggerCodeScanner()


def pipeline(name):
    return (PIPELINES / name).read_text()


def scan_features(scanner):
    scan_globals = {"__name__": "__main__", "PIPELINE_FOLDER": str(PIPELINES)}
    result = scanner.scan_code(pipeline("features_pipeline.py"), scan_globals=scan_globals)
    return result, scan_globals


def states_named(result, name):
    return [state for state in result.values if name in state.names]


# ---------------------------------------------------------------- the scanner


def test_scanner_shape(scanner):
    assert isinstance(scanner, AbstractCodeScanner) and issubclass(DebuggerImplementation, bdb.Bdb)
    assert scanner.debugger.user_code_cache is scanner.user_code_cache
    assert scanner.debugger.skip_module_paths is scanner.MODULE_PATHS_TO_SKIP
    assert scanner.user_code_cache["<frozen abc>"] is False
    assert scanner.user_code_cache[str(pathlib.Path(pd.__file__).absolute())] is False
    assert DebuggerImplementation._tracked_functions == {"fit", "predict", "evaluate"}
    assert scanner.debugger.types_to_capture[-1].__name__ == "ClassifierProtocol"


def test_the_user_code_cache_holds_every_python_file_of_the_skip_paths(tmp_path):
    # the walk finds what Path.glob("**/*.py") finds: hidden folders and a
    # folder named like a file included, a linked folder not followed
    skip = tmp_path / "site"
    for relative in ["a.py", "pkg/b.py", "pkg/deep/c.py", ".hidden/d.py", "pkg/notes.txt", "pkg/e.pyc", "dir.py/f.py"]:
        (skip / relative).parent.mkdir(parents=True, exist_ok=True)
        (skip / relative).write_text("")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "g.py").write_text("")
    (skip / "linked").symlink_to(elsewhere, target_is_directory=True)
    (skip / "undecodable_\udcff.py".encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape")).write_text("")
    scanner = DebuggerCodeScanner()
    scanner.MODULE_PATHS_TO_SKIP = {str(skip), str(tmp_path / "missing")}
    scanner.user_code_cache = {}
    scanner.populate_user_code_cache()
    frozen = ["<frozen importlib._bootstrap>", "<frozen importlib._bootstrap_external>", "<frozen zipimport>", "<frozen abc>"]
    expected = {str(path.absolute()) for path in skip.glob("**/*.py")} | set(frozen)
    assert set(scanner.user_code_cache) == expected and not any(scanner.user_code_cache.values())
    assert list(scanner.user_code_cache)[-4:] == frozen


FORK_WHILE_LISTING = r'''
import importlib.abc, os, sys
import zorq_quorvel

class ForkOnImport(importlib.abc.MetaPathFinder):
    child = None
    def find_spec(self, name, path=None, target=None):
        # the scanner's package has just begun listing the installation's folders
        if name == "zorq_quorvel.engine.implementations.scanner.ast_parser" and self.child is None:
            self.child = os.fork()
        return None

finder = ForkOnImport()
sys.meta_path.insert(0, finder)
from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner
entries = sorted(DebuggerCodeScanner().user_code_cache)
if finder.child == 0:
    print(len(entries), hash(tuple(entries)), flush=True)
    os._exit(0)
os.waitpid(finder.child, 0)
print(len(entries), hash(tuple(entries)), flush=True)
'''


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's allocator keeps its locks across fork: a child forked while "
                           "the listing threads allocate can wait on them forever")
def test_a_process_forked_while_the_folders_are_listed_lists_them_itself(tmp_path):
    # the listing that starts with the package's import runs on threads the
    # child does not have: its first scanner walks for itself instead of waiting
    import subprocess

    script = tmp_path / "fork_while_listing.py"
    script.write_text(FORK_WHILE_LISTING)
    done = subprocess.run([sys.executable, "-W", "ignore", str(script)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONHASHSEED": "0"})
    assert done.returncode == 0, done.stderr
    child, parent = done.stdout.split("\n")[:2]
    assert child == parent and int(parent.split()[0]) > 1000


def test_text_preparation_and_globals(scanner):
    passed = {"__name__": "__main__"}
    text = "%matplotlib inline\n  %not_at_start = 1\nvalue = 7 % 3\n"
    with pytest.raises(astroid.AstroidSyntaxError):  # the indented "%" line is not made a comment
        scanner.scan_code(text)
    scanner.scan_code("%magic\nvalue = 7 % 3\nguarded = __name__ == '__main__'\n", scan_globals=passed)
    assert passed["value"] == 1 and passed["guarded"] is True
    assert scanner.debugger.cmd_source.endswith(" \npass") and scanner.debugger.cmd_source.startswith("#%magic")


def test_telemetry_and_fresh_results(scanner, monkeypatch):
    telemetry = RecordingTelemetry()
    monkeypatch.setattr(scanner, "telemetry", telemetry)
    with_events = scanner
    first = with_events.scan_code("")
    assert first.values == [] and telemetry.events == [("scan", "")]
    second = with_events.scan_code("import pandas as pd\ndf = pd.DataFrame({'a': [1]})\n")
    assert telemetry.events == [("scan", ""), ("scan", "")]
    assert second is not first and first.values == [] and len(second.values) == 1
    with pytest.raises(ZeroDivisionError):
        with_events.scan_code("1 / 0\n")
    assert telemetry.events == [("scan", ""), ("scan", "")]
    monkeypatch.setattr(scanner, "telemetry", None)
    scanner.scan_code("")
    assert len(telemetry.events) == 2 and sys.gettrace() is None


def test_user_exceptions_reach_the_caller_unchanged(scanner):
    with pytest.raises(KeyError) as caught:
        scanner.scan_code("import pandas as pd\ndf = pd.DataFrame({'a': [1]})\ndf['missing']\n")
    assert caught.value.args == ("missing",)
    assert sys.gettrace() is None


def test_scan_goes_through_bdb_run(monkeypatch, scanner):
    calls = []
    original = bdb.Bdb.run

    def counting_run(self, cmd, globals=None, locals=None):
        calls.append(cmd)
        return original(self, cmd, globals, locals)

    monkeypatch.setattr(bdb.Bdb, "run", counting_run)
    engine = DebuggerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP)
    result = engine.scan("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\npass\n", scan_globals={})
    assert calls and isinstance(result, CodeScannerResult) and result.list_dataframes() == ["frame"]


# ---------------------------------------------------------------- user code


def frame_from(filename):
    namespace = {"sys": sys}
    exec(compile("captured = sys._getframe()", filename, "exec"), namespace)
    return namespace["captured"]


@pytest.mark.parametrize(
    "filename, user",
    [
        ("/opt/lib/module.py", False),
        ("/opt/lib", False),
        ("/opt/library_app/module.py", True),
        ("/tmp/anything.py", False),
        ("/tmpfiles/pipeline.py", False),
        ("<frozen importlib._bootstrap>", False),
        ("/home/user/project/pipeline.py", True),
    ],
)
def test_user_code_by_path_components(filename, user):
    engine = DebuggerImplementation(skip_module_paths={"/opt/lib"})
    frame = frame_from(filename)
    assert engine.is_user_code(frame) is user
    assert engine.user_code_cache[engine._get_filename_from_frame(frame)] is user
    assert DebuggerImplementation(skip_module_paths=None).is_user_code(frame) is True


def test_file_names_and_sources(tmp_path):
    engine = DebuggerImplementation()
    assert engine._get_filename_from_frame(frame_from("<string>")) == "<string>"
    assert engine._get_filename_from_frame(frame_from("relative/file.py")) == str(pathlib.Path("relative/file.py").absolute())
    source = tmp_path / "source.py"
    source.write_text("a = 1\nb = 2\n")
    assert engine._get_code_source(str(source)) == "a = 1\nb = 2\n"
    assert engine._get_code_source(str(tmp_path / "missing.py")) == ""


def suspended_frame(filename):
    """A suspended generator's frame of code compiled under `filename`: it
    keeps its line and instruction."""
    namespace = {}
    exec(compile("def suspended():\n    value = 1\n    yield value\n", filename, "exec"), namespace)
    generator = namespace["suspended"]()
    next(generator)
    return generator


def serve_lines(monkeypatch, filename):
    """linecache.getlines replaced as doctest does: it serves `filename`."""
    original = linecache.getlines

    def getlines(name, module_globals=None):
        if name == filename:
            return ["def suspended():\n", "    value = 1\n", "    yield value\n"]
        return original(name, module_globals)

    monkeypatch.setattr(linecache, "getlines", getlines)


@pytest.mark.parametrize("filename, prepare", [
    (__file__, None),
    ("<string>", None),
    ("<scan text>", None),
    # lines for a pseudo name: the digest holds the source line as inspect finds it
    ("<string>", lambda monkeypatch: monkeypatch.setitem(
        linecache.cache, "<string>", (3, None, ["def suspended():\n", "    value = 1\n", "    yield value\n"], "<string>"))),
    ("<doctest example[0]>", lambda monkeypatch: serve_lines(monkeypatch, "<doctest example[0]>")),
])
def test_digest_equals_the_interpreters_text_of_the_tuple(monkeypatch, filename, prepare):
    if prepare:
        prepare(monkeypatch)
    if filename == __file__:
        def suspended():
            yield

        generator = suspended()
        next(generator)
    else:
        generator = suspended_frame(filename)
    frame = generator.gi_frame
    engine = DebuggerImplementation()
    info = inspect.getframeinfo(frame, 1)
    digest = engine._create_hash_from_frame(frame)
    expected = hashlib.sha256(
        str((info.filename, info.lineno, info.function, info.code_context, frame.f_lasti)).encode("utf-8")).hexdigest()
    assert digest == expected and len(digest) == 64
    assert (info.code_context is not None) == (prepare is not None or filename == __file__)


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
    recording = DebuggerCodeScanner()
    recording.debugger = StepRecorder(skip_module_paths=recording.MODULE_PATHS_TO_SKIP,
                                      user_code_cache=recording.user_code_cache)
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

    emptying = DebuggerCodeScanner()
    emptying.debugger = Emptying(skip_module_paths=emptying.MODULE_PATHS_TO_SKIP,
                                 user_code_cache=emptying.user_code_cache)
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

    replacing = DebuggerCodeScanner()
    replacing.debugger = Replacing(skip_module_paths=replacing.MODULE_PATHS_TO_SKIP,
                                   user_code_cache=replacing.user_code_cache)
    result = scan_features(replacing)[0]
    assert result is replacing.debugger.scan_results and len(result.values) > 20
    # the old store keeps what it held and the state of the return under way (its store was read before)
    assert len(replacing.debugger.replaced.values) == replacing.debugger.filed_before + 1


def test_frames_with_replaced_builtins_are_traced_quietly(scanner, caplog):
    # namedtuple's generated __new__ runs with builtins replaced by {}; the
    # hooks must not need the import machinery there
    text = ("import collections\nimport pandas as pd\nPoint = collections.namedtuple('Point', 'x y')\n"
            "point = Point(1, 2)\nframe = pd.DataFrame({'a': [point.x]})\n")
    with caplog.at_level(logging.WARNING, logger="zorq_quorvel.engine.implementations.scanner.code_scanner"):
        result = scanner.scan_code(text)
    assert caplog.messages == [] and result.list_dataframes() == ["frame"]


# ---------------------------------------------------------------- the tracer and the scanned program

# Module-level values whose isinstance or attribute tests run code that
# deletes the value's own global while the line hook looks at it. Run under
# the interpreter's debug allocator, which fills freed memory, so a hook that
# used the value after its last reference went away would crash the process.
SELF_DELETING_GLOBALS = {
    "class-property": """
class Vanishing:
    @property
    def __class__(self):
        globals().pop("victim", None)
        return int
victim = Vanishing()
after = 1
""",
    "getattr": """
class Vanishing:
    def __getattr__(self, name):
        globals().pop("victim", None)
        return len
victim = Vanishing()
after = 1
""",
    "many-deleted": """
class Vanishing:
    def __getattr__(self, name):
        for key in [k for k in globals() if k.startswith("victim")]:
            globals().pop(key, None)
        return len
for number in range(50):
    globals()["victim%d" % number] = Vanishing()
after = 1
""",
    "non-text-names": """
globals()[1] = object()
globals()[("a", 2)] = object()
after = 1
""",
}


@pytest.mark.parametrize("program", list(SELF_DELETING_GLOBALS), ids=list(SELF_DELETING_GLOBALS))
def test_the_line_hook_holds_the_values_it_walks(tmp_path, program):
    import subprocess

    source = SELF_DELETING_GLOBALS[program] + "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n"
    runner = ("import sys\nfrom zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner\n"
              "result = DebuggerCodeScanner().scan_code(sys.stdin.read())\nprint(result.list_dataframes())\n")
    env = dict(__import__("os").environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", runner], input=source, capture_output=True, text=True,
                          timeout=300, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "['frame']"


def test_the_trace_function_seen_by_the_program_is_callable(scanner):
    text = ("import sys\nimport pandas as pd\n"
            "tracer = sys.gettrace()\n"
            "local = tracer(sys._getframe(), 'line', None)\n"
            "sys.settrace(sys.gettrace())\n"
            "frame = pd.DataFrame({'a': [1, 2, 3]})\n"
            "doubled = frame * 2\n")
    scan_globals = {"__name__": "__main__"}
    result = scanner.scan_code(text, scan_globals=scan_globals)
    assert callable(scan_globals["tracer"]) and scan_globals["local"] is scan_globals["tracer"]
    assert sorted(result.list_dataframes()) == ["doubled", "frame"]
    assert sys.gettrace() is None
    # outside a scan the object traces nothing
    assert scan_globals["tracer"](sys._getframe(), "call", None) is None


def test_a_program_that_sets_the_trace_function_again_in_a_function_is_still_scanned(scanner):
    text = ("import sys\nimport pandas as pd\n"
            "def reinstall():\n    sys.settrace(sys.gettrace())\n    return pd.DataFrame({'a': [1]})\n"
            "made = reinstall()\n"
            "kept = made[made.a > 0]\n")
    result = scanner.scan_code(text)
    assert {"made", "kept"} <= set(result.list_dataframes())


# ---------------------------------------------------------------- monitored scans (CPython 3.13 and later)

monitored = pytest.mark.skipif(not DebuggerImplementation._monitoring,
                               reason="scans take their events from sys.monitoring from CPython 3.13 on")
MONITORING_TOOL = 4


def recorded_states(result):
    """What a scan recorded, free of ids and object identities."""
    def described(state):
        mapping = state.parent_func_mapping
        return (type(state).__name__, tuple(sorted(state.names)), state.state_name, state.line_no, state.func_stack,
                None if mapping is None else mapping.function_name,
                tuple(sorted(tuple(sorted(parent.names)) for parent in getattr(state, "parent", ()))))
    return [described(state) for state in result.values]


# Every way a function frame's variables come to hold a recorded data frame:
# arguments (keyword-only, *args and **kwargs among them), an argument an
# inner function closes over, a free variable, a variable assigned before a
# generator is resumed, an argument deleted before a later line, and a name
# set through f_locals that the code has no variable for.
VARIABLES_PROGRAM = """
import sys
import pandas as pd
def arguments(first, *rest, scale=1, **options):
    return first.head(2)
def closes_over(frame):
    def inner():
        return frame.head(1)
    return inner()
def closure_of(frame):
    return lambda: frame.tail(1)
def resumed(frame):
    part = frame[["a"]]
    yield 1
    yield part.sum()
def dropped(frame):
    del frame
    return 1
def aliased(frame):
    sys._getframe().f_locals["alias"] = frame
    return frame.sum()
base = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
head = arguments(base, base, scale=2, extra=base)
first = closes_over(base)
last = closure_of(base)()
steps = list(resumed(base))
gone = dropped(base)
summed = aliased(base)
"""

ROAD_PROGRAMS = {
    "variables of started, resumed and closing frames": VARIABLES_PROGRAM,
    # deeper than the interpreter lets nested C calls go: the scan must not
    # fail where the program runs
    "a recursion of user code 5,000 calls deep": """
import sys
import pandas as pd
limit = sys.getrecursionlimit()
sys.setrecursionlimit(20000)
def down(n):
    return 0 if n == 0 else 1 + down(n - 1)
depth = down(5000)
sys.setrecursionlimit(limit)
base = pd.DataFrame({"a": [depth]})
after = base.tail(1)
""",
    "generators, exceptions and one-line loops": """
import pandas as pd
def rows(frame):
    for _, row in frame.iterrows(): yield row
def checked(frame):
    try:
        return frame["missing"]
    except KeyError:
        return frame[["a"]]
base = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
total = 0
for row in rows(base): total += row["a"]
picked = checked(base)
while total > 3: total -= 1
squares = [value * value for value in base["a"]]
parts = {name: base[[name]] for name in base.columns}
summed = sum(frame.sum().sum() for frame in parts.values())
""",
    # generators resumed step by step: a multi-line generator expression, a
    # one-line loop in a generator (its jump back is its line), a generator
    # resumed from two call sites; later steps hold recorded frames
    "generators whose later steps hold recorded data": """
import pandas as pd
def halves(frame):
    for start in range(0, len(frame), 2): yield frame.iloc[start:start + 2]
def walk(parts):
    return [len(part) for part in parts]
base = pd.DataFrame({"a": list(range(6)), "b": list(range(6))})
labels = ",".join(
    f"{name}:{len(column)}"
    for name, column in base.items())
sizes = [len(part) for part in halves(base)]
steps = halves(base)
first = next(steps)
rest = walk(steps)
frames = [base.head(1), base, base.tail(2)]
total = sum(frame.shape[0]
            for frame in frames)
pairs = list((number, frame) for number in range(3) for frame in frames[1:])
""",
    "comprehension assignments whose every step calls user code": """
import pandas as pd
def widen(frame, name):
    widened = frame.assign(extra=1)
    return widened[[name, "extra"]]
def assemble(frame):
    pieces = [widen(frame, name) for name in ["a", "b"] * 20]
    by_index = {index: piece for index, piece in enumerate(pieces) if len(piece) > 1}
    return pd.concat([by_index[index] for index in range(3)], ignore_index=True)
base = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
joined = assemble(base)
parts = [widen(joined, name) for name in ["a", "b"] * 20]
kept = joined[joined.extra > 0]
""",
    "a thread and a program that hands the tracer back": """
import sys, threading
import pandas as pd
def in_thread(out):
    out.append(pd.DataFrame({"t": [1]}))
made = []
worker = threading.Thread(target=in_thread, args=(made,))
worker.start(); worker.join()
sys.settrace(sys.gettrace())
def reinstall():
    sys.settrace(sys.gettrace())
    return pd.DataFrame({"a": [1]})
first = reinstall()
kept = first[first.a > 0]
""",
}


def assert_as_validated(record):
    """`record` holds what pydantic's validation of its given fields makes:
    the same fields in the same order, the given values, defaults of the
    fields' types (the scan has filled some since), the same fields set and no
    extra or private values."""
    rebuilt = type(record)(**{name: getattr(record, name) for name in record.__pydantic_fields_set__})
    assert list(vars(record)) == list(vars(rebuilt))
    assert record.__pydantic_fields_set__ == rebuilt.__pydantic_fields_set__
    assert record.__pydantic_extra__ is None is rebuilt.__pydantic_extra__
    assert record.__pydantic_private__ == rebuilt.__pydantic_private__
    for name, value in vars(record).items():
        again = vars(rebuilt)[name]
        assert type(value) is type(again), name
        if name in ("value", "node"):
            assert value is again, name
        elif name in record.__pydantic_fields_set__:
            assert value == again, name


@pytest.mark.parametrize("program", [pipeline("features_pipeline.py"), VARIABLES_PROGRAM], ids=["features", "variables"])
def test_recorded_states_are_the_records_validation_makes(scanner, program):
    # the scanner makes its states and call records from its own values
    # without validating them: each must be what validation would have made
    result = scanner.scan_code(program, scan_globals={"__name__": "__main__", "PIPELINE_FOLDER": str(PIPELINES)})
    assert result.values
    records = {id(state): state for state in result.values}
    records.update({id(state.parent_func_mapping): state.parent_func_mapping for state in result.values
                    if state.parent_func_mapping is not None})
    records = list(records.values())
    for record in records:
        assert_as_validated(record)
    # no two records share a mutable default
    held = [id(value) for record in records for value in vars(record).values() if isinstance(value, (set, list))]
    assert len(held) == len(set(held))


# Returns into user code whose data states have no name and link to nothing
# when made (most of them a lambda's per-group temporaries): the scanner
# keeps them back until something asks for their objects -- a call, a line, a
# lambda's caller, a model call -- and files them where they would have been.
KEPT_BACK_PROGRAMS = {
    "group temporaries nobody asks for": """
import pandas as pd
orders = pd.DataFrame({"customer": [1, 1, 2, 3, 3, 3], "amount": [5.0, 7.0, 1.0, 2.0, 4.0, 8.0]})
summary = orders.groupby("customer").apply(
    lambda group: pd.Series({"spend": group["amount"].sum(), "top": group["amount"].sort_values().iloc[-1]}),
    include_groups=False)
""",
    "a temporary handed to a function": """
import pandas as pd
def widest(part):
    wide = part.assign(double=part["amount"] * 2)
    return wide
orders = pd.DataFrame({"customer": [1, 1, 2], "amount": [5.0, 7.0, 1.0]})
parts = orders.groupby("customer").apply(lambda group: widest(group[["amount"]]), include_groups=False)
""",
    "a lambda's result taken by its caller, and one named in a function": """
import pandas as pd
make = lambda: pd.DataFrame({"a": [1, 2], "b": [3, 4]})
made = make()
def build():
    table = pd.DataFrame({"c": [5, 6]})
    return table
built = build()
""",
    "a temporary filed behind a state made after it": """
import pandas as pd
def same(frame):
    return frame
def joined(part, whole):
    both = part.join(whole, rsuffix="_all")
    return both
orders = pd.DataFrame({"customer": [1, 1, 2], "amount": [5.0, 7.0, 1.0]})
parts = orders.groupby("customer").apply(lambda group: joined(group[["amount"]], same(orders)), include_groups=False)
""",
    "columns taken from a variable to compute others": """
import pandas as pd
def featured(frame):
    table = frame.copy()
    table["mean"] = table["value"].rolling(2, min_periods=1).mean()
    table["delta"] = table["value"].diff().fillna(0.0)
    return table.dropna(subset=["delta"])
readings = pd.DataFrame({"value": [1.0, 2.0, 4.0, 8.0]})
first = featured(readings)
second = featured(readings.head(3))
""",
    "temporaries of a variable named or handed on later": """
import pandas as pd
def same(values):
    return values
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
doubled = same(frame["a"] * 2)
column = frame["b"]
both = pd.concat([frame["a"], column], axis=1)
""",
    "validation labels found among the nameless states": """
import pandas as pd
from sklearn.linear_model import LogisticRegression
features = pd.DataFrame({"f": [0.0, 1.0, 2.0, 3.0], "g": [1.0, 0.0, 1.0, 0.0]})
model = LogisticRegression().fit(features, [0, 0, 1, 1])
total = (lambda: features["f"].sum())()
predicted = model.predict(features)
""",
}


def scanned_both_ways(program, fails=False):
    """What a scan recorded, as `lineage_of` describes it, by the scanner and
    by an engine class of the program's own (which makes every state as the
    return comes)."""
    class OwnEngine(DebuggerImplementation):
        pass

    def scanned(scanner):
        if fails:
            with pytest.raises(ValueError, match="stopped"):
                scanner.scan_code(program + "raise ValueError('stopped')\n")
            return lineage_of(scanner.debugger.scan_results)
        return lineage_of(scanner.scan_code(program))

    own = DebuggerCodeScanner()
    own.debugger = OwnEngine(skip_module_paths=own.MODULE_PATHS_TO_SKIP, user_code_cache=own.user_code_cache)
    return scanned(DebuggerCodeScanner()), scanned(own)


def lineage_of(result):
    """Each state in store order with its parents, children and call record,
    the states they point to by position (None for one the scan dropped)."""
    states = result.values
    position = {state.state_id: index for index, state in enumerate(states)}

    def at(state):
        return position.get(state.state_id)

    def described(state):
        mapping = state.parent_func_mapping
        call = None if mapping is None else (
            mapping.function_name, sorted(map(str, (position.get(argument) for argument in mapping.function_arguments))))
        return (type(state).__name__, sorted(state.names), state.state_name, state.line_no, state.func_stack, call,
                sorted(map(str, map(at, getattr(state, "parent", ())))),
                sorted(map(str, map(at, getattr(state, "children", ())))), type(state.value).__name__,
                getattr(state.value, "shape", None))
    return [described(state) for state in states]


# A scan that fails keeps every state it made, the nameless ones among them:
# their order shows where each kept-back state was filed.
@pytest.mark.parametrize("fails", [False, True], ids=["completed", "failed"])
@pytest.mark.parametrize("name", list(KEPT_BACK_PROGRAMS))
def test_states_kept_back_are_filed_where_they_would_have_been(name, fails):
    kept_back, made_at_once = scanned_both_ways(KEPT_BACK_PROGRAMS[name], fails)
    assert kept_back == made_at_once and kept_back
    if fails and name == "group temporaries nobody asks for":
        assert sum(1 for state in kept_back if not state[1]) >= 6  # the per-group temporaries


def test_module_variables_name_objects_recorded_after_they_were_assigned(scanner):
    # `held` and `held_too` keep their arrays from line to line; each array is
    # recorded only when a function returns it, the first kept back (it has no
    # parent), the second made at once (`base` is its parent): both variables
    # name their states all the same
    result = scanner.scan_code("""
import numpy as np
import pandas as pd
def keep(values, *others):
    return values
base = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
held = np.zeros(3)
other = 1
kept = keep(held)
held_too = np.zeros(3)
joined = keep(held_too, base)
later = 2
""")
    assert [sorted(state.names) for state in result.values] == [["base"], ["held", "kept"], ["held_too", "joined"]]


# The script hands each frame and series it makes to the test through `seen`:
# the first `rentals` is dropped by the next line, `extra` when its function
# returns, and the last `rentals` gains a column in place.
HANDED_OVER_PROGRAM = """
import numpy as np
import pandas as pd
def prices(frame):
    extra = frame["minutes"] * 0.1
    seen.append(extra)
    return np.where(frame["member"], 1.0, 2.5) + extra
rentals = pd.DataFrame({"minutes": np.arange(1000.0), "member": np.arange(1000) % 2 == 0})
seen.append(rentals)
rentals = rentals.merge(pd.DataFrame({"member": [True, False], "plan": ["a", "b"]}), on="member")
seen.append(rentals)
rentals["price"] = prices(rentals)
"""


@pytest.mark.parametrize("mode", ["as chosen", "trace function"])
def test_states_hold_the_scripts_own_objects_not_copies(scanner, monkeypatch, mode):
    if mode == "trace function":
        monkeypatch.setattr(DebuggerImplementation, "_monitoring", False)
    seen = []
    result = scanner.scan_code(HANDED_OVER_PROGRAM, scan_globals={"__name__": "__main__", "seen": seen})
    first, merged, extra = seen
    values = {(state.state_name, state.line_no): state.value for state in result.values}
    assert values[("rentals", 8)] is first and values[("extra", 5)] is extra
    # the merged frame is recorded as the script's own, the column added later included
    assert values[("rentals", 10)] is merged is values[("frame", 4)] and "price" in merged


@monitored
@pytest.mark.parametrize("program", [pipeline("features_pipeline.py"), pipeline("models_pipeline.py"),
                                     *ROAD_PROGRAMS.values()],
                         ids=["features", "models", *ROAD_PROGRAMS])
def test_monitored_and_traced_scans_record_the_same_states(scanner, monkeypatch, program):
    def scanned():
        scan_globals = {"__name__": "__main__", "PIPELINE_FOLDER": str(PIPELINES)}
        return recorded_states(scanner.scan_code(program, scan_globals=scan_globals))

    monitored_states = scanned()
    monkeypatch.setattr(DebuggerImplementation, "_return_events", True)
    by_return_events = scanned()
    monkeypatch.setattr(DebuggerImplementation, "_monitoring", False)
    traced_states = scanned()
    assert monitored_states == by_return_events == traced_states and monitored_states
    assert sys.monitoring.get_tool(MONITORING_TOOL) is None and sys.gettrace() is None


# Library code (a module under a skip path) returning into user code in each
# way a return can be heard: a value, None for the `self` it changed or
# initialised (an argument it never rebinds, one it rebinds, one an inner
# function closes over, the `self` among keyword arguments), values yielded
# by a generator, an exception after changing `self`, a method of pandas that
# returns None (inplace), a property, an operator, a subscript, and a call
# made by a thread the program starts (not scanned).
LIBRARY_MODULE = """
import threading
import pandas as pd

def made(rows):
    return pd.DataFrame({"a": list(range(rows)), "b": list(range(rows))})

def fill(self, value):
    self["c"] = value

def rebind(self):
    self = self.head(1)
    self["d"] = 0

class Table(pd.DataFrame):
    pass

class Rebinding(pd.DataFrame):
    def __init__(self, data):
        super().__init__(data)
        self = None

class Closing(pd.DataFrame):
    def __init__(self, data):
        super().__init__(data)
        later = lambda: self

def closes_over(self):
    later = lambda: self
    later()["e"] = 1

def by_keywords(**kwargs):
    kwargs["self"]["f"] = 2

def parts(self):
    yield self.head(1)
    yield self.tail(1)

def fails(self):
    self["g"] = 3
    raise ValueError("after the change")

class Wrapper:
    def __init__(self, frame):
        self.frame = frame
    @property
    def doubled(self):
        return self.frame * 2
    def __add__(self, other):
        return self.frame + other
    def __getitem__(self, column):
        return self.frame[[column]]

def in_a_thread(frame):
    kept = []
    worker = threading.Thread(target=lambda: kept.append(frame.head(2)))
    worker.start()
    worker.join()
    return kept
"""

LIBRARY_PROGRAM = """
import scan_library as lib
base = lib.made(4)
filled = lib.fill(base, 5)
other = lib.made(3)
rebound = lib.rebind(other)
table = lib.Table({"a": [1, 2]})
rebuilt = lib.Rebinding({"a": [1]})
closing = lib.Closing({"a": [3]})
closed = lib.closes_over(base)
keyworded = lib.by_keywords(self=base)
for part in lib.parts(base):
    last_part = part
try:
    failed = lib.fails(base)
except ValueError:
    pass
dropped = base.drop(columns=["b"], inplace=True)
wrapped = lib.Wrapper(base)
twice = wrapped.doubled
plus = wrapped + 1
column = wrapped["a"]
threaded = lib.in_a_thread(base)
"""


@monitored
def test_returns_of_library_code_are_heard_alike_in_every_mode(tmp_path, monkeypatch):
    site = tmp_path / "site"
    site.mkdir()
    (site / "scan_library.py").write_text(LIBRARY_MODULE)
    monkeypatch.syspath_prepend(str(site))
    scanner = DebuggerCodeScanner()
    scanner.MODULE_PATHS_TO_SKIP = set(scanner.MODULE_PATHS_TO_SKIP) | {str(site)}
    scanner.user_code_cache = {}
    scanner.populate_user_code_cache()
    scanner.debugger = DebuggerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                              user_code_cache=scanner.user_code_cache)

    def scanned():
        sys.modules.pop("scan_library", None)
        return recorded_states(scanner.scan_code(LIBRARY_PROGRAM))

    evaluated = scanned()
    monkeypatch.setattr(DebuggerImplementation, "_return_events", True)
    by_events = scanned()
    monkeypatch.setattr(DebuggerImplementation, "_monitoring", False)
    traced = scanned()
    assert evaluated == by_events == traced
    names = [set(state[1]) for state in evaluated]
    # a return of None stands for the `self` it initialised as it is then:
    # the new frame for Table (a pandas __init__) and Closing (whose `self`
    # an inner function closes over), nothing for Rebinding (None by then);
    # the thread's call is not scanned
    assert {"table"} in names and {"closing"} in names
    assert not any({"rebuilt", "threaded"} & named for named in names)
    assert {"last_part", "part"} in names and {"twice"} in names and {"plus"} in names and {"column"} in names
    assert sys.monitoring.get_tool(MONITORING_TOOL) is None and sys.gettrace() is None


def test_variables_are_read_as_the_frame_lists_them(scanner, caplog):
    with caplog.at_level(logging.WARNING, logger="zorq_quorvel.engine.implementations.scanner.code_scanner"):
        states = recorded_states(scanner.scan_code(VARIABLES_PROGRAM))
    assert not [message for message in caplog.messages if "hook failed" in message]
    named = {name for state in states for name in state[1]}
    # arguments, an argument inside a closure, a free variable, a resumed
    # generator's variable, a name set through f_locals
    assert {"first", "frame", "part", "alias"} <= named


# Functions whose variables change in every way a line can see: a cell
# assigned in the body and one that is an argument, a free variable read on
# several lines of the inner function, a variable deleted and one deleted and
# bound again, two names bound to one value on one line, locals() called
# mid-function, an existing variable written through f_locals, a resumed
# generator, and a library method returning None for the frame it changed.
# `{force}` starts each function's first line: with it, the function's
# f_locals holds a name the code has no variable for from then on, which
# sends every later read of its variables through f_locals.
CHANGING_VARIABLES = """
import sys
import pandas as pd
def cells(frame):
    {force}kept = frame[["a"]]
    def inner():
        {force}first = kept.head(1)
        second = kept.tail(1)
        return pd.concat([first, second])
    joined = inner()
    return joined, lambda: frame
def rebinding(frame):
    {force}gone = frame[["b"]]
    del gone
    again = frame[["a"]]
    del again
    again = frame[["b"]]
    left = right = again.head(2)
    seen = locals()
    grown = left.assign(c=1)
    sys._getframe().f_locals["grown"] = grown.assign(d=2)
    return grown.drop(columns=["c"])
def parts(frame):
    {force}piece = frame[["a"]]
    yield piece
    piece = frame[["b"]]
    yield piece
base = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
joined, closure = cells(base)
rebound = rebinding(base)
pieces = list(parts(base))
copied = base.copy()
copied.drop(columns=["b"], inplace=True)
"""


def test_variables_read_in_place_record_what_f_locals_records(scanner):
    def scanned(force):
        states = recorded_states(scanner.scan_code(CHANGING_VARIABLES.replace("{force}", force)))
        # the call-site digests hash the program's text
        return [state[:4] + state[5:] for state in states]

    in_place = scanned("")
    through_f_locals = scanned('sys._getframe().f_locals["forced_name"] = 0; ')
    assert in_place == through_f_locals
    named = {name for state in in_place for name in state[1]}
    assert {"kept", "first", "second", "again", "left", "right", "grown", "piece", "copied"} <= named
    assert "gone" not in named


@monitored
def test_the_monitoring_tool_is_freed_after_every_scan(scanner):
    tools = [sys.monitoring.get_tool(tool) for tool in range(6)]
    observed = {}

    def during_scan():
        observed["tool"] = sys.monitoring.get_tool(MONITORING_TOOL)
        observed["trace"] = sys.gettrace()

    scanner.scan_code("probe()\n", scan_globals={"__name__": "__main__", "probe": during_scan})
    assert observed["tool"] is not None and callable(observed["trace"])
    with pytest.raises(ZeroDivisionError):
        scanner.scan_code("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n1 / 0\n")
    with pytest.raises(KeyboardInterrupt):
        scanner.scan_code("raise KeyboardInterrupt\n")
    assert [sys.monitoring.get_tool(tool) for tool in range(6)] == tools and sys.gettrace() is None
    assert scanner.scan_code("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n").list_dataframes() == ["frame"]


@monitored
def test_a_held_tool_id_or_a_scan_inside_a_scan_falls_back_to_the_trace_function(scanner):
    text = "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\ndoubled = frame * 2\n"
    sys.monitoring.use_tool_id(MONITORING_TOOL, "another tool")
    try:
        assert sorted(scanner.scan_code(text).list_dataframes()) == ["doubled", "frame"]
        assert sys.monitoring.get_tool(MONITORING_TOOL) == "another tool"
    finally:
        sys.monitoring.free_tool_id(MONITORING_TOOL)
    nested = ("from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner\n"
              "inner = DebuggerCodeScanner().scan_code(TEXT)\n"
              "import pandas as pd\nafter = pd.DataFrame({'b': [2]})\n")
    scan_globals = {"__name__": "__main__", "TEXT": text}
    outer = scanner.scan_code(nested, scan_globals=scan_globals)
    assert sorted(scan_globals["inner"].list_dataframes()) == ["doubled", "frame"]
    assert "after" in outer.list_dataframes()
    assert sys.monitoring.get_tool(MONITORING_TOOL) is None and sys.gettrace() is None


# ---------------------------------------------------------------- library frames off the tracing path (CPython 3.11)

CALL_SHAPES = """
import functools
import pandas as pd
def scaled(frame, factor=2):
    return frame * factor
def keyworded(*, frame):
    return frame + 1
class Holder:
    def __init__(self, frame):
        self.frame = frame
    def doubled(self):
        return scaled(self.frame)
def logged(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper
@logged
def decorated(frame):
    return frame - 1
def deep(frame, depth):
    return frame if depth == 0 else deep(frame, depth - 1)
base = pd.DataFrame({"a": [1, 2, 3], "b": [4.0, 5.0, 6.0]})
first = scaled(base)
second = scaled(frame=base, factor=3)
third = keyworded(frame=base)
holder = Holder(base)
fourth = holder.doubled()
bound = holder.doubled
fifth = bound()
sixth = decorated(base)
seventh = deep(base, 3)
mapped = list(map(scaled, [base, first]))
reduced = functools.reduce(lambda left, right: left + right, [base, first, second])
applied = base.apply(lambda column: scaled(column), axis=0)
per_row = base.apply(lambda row: row["a"] * row["b"], axis=1)
piped = base.pipe(scaled, factor=4)
try:
    missing = base.loc[:, "missing"]
except KeyError:
    missing = base[["a"]]
"""


def caller_offset():
    return sys._getframe(1).f_lasti


def offset_at_a_direct_call():
    return caller_offset()


DEEP_LIBRARY_RECURSION = """
import copy, sys
import pandas as pd
sys.setrecursionlimit(200000)
nested = []
for _ in range(40000):
    nested = [nested]
copied = copy.deepcopy(nested)
def doubled(frame):
    return frame * 2
base = pd.DataFrame({"a": [1, 2]})
twice = doubled(base)
"""


@pytest.mark.parametrize("program", [pipeline("features_pipeline.py"), pipeline("models_pipeline.py"),
                                     *ROAD_PROGRAMS.values(), CALL_SHAPES, DEEP_LIBRARY_RECURSION],
                         ids=["features", "models", *ROAD_PROGRAMS, "call shapes", "deep library recursion"])
def test_a_profiled_scan_records_the_same_states(scanner, program):
    # Under a profile function every frame runs as the interpreter runs it;
    # otherwise a scan on CPython 3.11 runs library code called by library
    # code untraced. Call sites (their digests hold the caller's instruction
    # offset), lines and returns must come out the same either way.
    def scanned():
        scan_globals = {"__name__": "__main__", "PIPELINE_FOLDER": str(PIPELINES)}
        return recorded_states(scanner.scan_code(program, scan_globals=scan_globals))

    plain = scanned()
    sys.setprofile(lambda frame, event, argument: None)
    try:
        profiled = scanned()
    finally:
        sys.setprofile(None)
    assert plain == profiled and plain


class PlainSubclassEngine(DebuggerImplementation):
    """Overrides nothing, yet is not the scanner's own class: its scans plan
    every code object from the events of its frames."""


@pytest.mark.parametrize("program", [pipeline("features_pipeline.py"), pipeline("models_pipeline.py"), CALL_SHAPES],
                         ids=["features", "models", "call shapes"])
def test_later_scans_record_what_a_scan_planning_every_frame_records(scanner, program):
    # A scan by the scanner's own engine takes library code it knows by its
    # file for library code before the code's first frame runs (from the
    # second scan of a process on); a subclass plans each code object from
    # its first frame's events. Both, and every later scan, record the same.
    def scanned(debugger):
        scan_globals = {"__name__": "__main__", "PIPELINE_FOLDER": str(PIPELINES)}
        return recorded_states(debugger.scan(program, scan_globals=scan_globals))

    subclassed = PlainSubclassEngine(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP, user_code_cache=scanner.user_code_cache)
    planned_from_events = scanned(subclassed)
    assert planned_from_events
    for _ in range(2):
        assert scanned(scanner.debugger) == planned_from_events


def test_a_library_file_the_user_code_cache_names_user_code_is_traced(scanner):
    # the engine reads its user_code_cache as the scan goes: a file marked
    # user code there is traced as the user's own, marked back it is not
    scan_globals = {"__name__": "__main__", "PIPELINE_FOLDER": str(PIPELINES)}
    helpers = str((PIPELINES / "helpers.py").absolute())
    def in_helpers(result):
        return [state for state in result.values if any(element.startswith("scale,") for element in state.func_stack)]

    traced = scanner.scan_code(pipeline("features_pipeline.py"), scan_globals=dict(scan_globals))
    assert in_helpers(traced)
    try:
        scanner.user_code_cache[helpers] = False
        for _ in range(2):
            assert not in_helpers(scanner.scan_code(pipeline("features_pipeline.py"), scan_globals=dict(scan_globals)))
    finally:
        scanner.user_code_cache[helpers] = True
    again = scanner.scan_code(pipeline("features_pipeline.py"), scan_globals=dict(scan_globals))
    assert recorded_states(again) == recorded_states(traced)


def test_frames_run_as_before_after_every_scan(scanner):
    # a caller's instruction offset during a direct call shows how the
    # interpreter evaluates frames: the same after a scan however it ended
    before = offset_at_a_direct_call()
    scanner.scan_code("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n")
    assert offset_at_a_direct_call() == before
    with pytest.raises(ZeroDivisionError):
        scanner.scan_code("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n1 / 0\n")
    assert offset_at_a_direct_call() == before
    with pytest.raises(KeyboardInterrupt):
        scanner.scan_code("raise KeyboardInterrupt\n")
    assert offset_at_a_direct_call() == before and sys.gettrace() is None


# ---------------------------------------------------------------- garbage collection while a scan runs


@pytest.fixture
def thresholds():
    saved = gc.get_threshold()
    gc.set_threshold(700, 10, 10)
    yield
    gc.set_threshold(*saved)


SEEN_THRESHOLDS = "import gc\nseen = gc.get_threshold()\n"


@pytest.mark.parametrize("ending, error", [("", None),
                                           ("1 / 0\n", ZeroDivisionError),
                                           ("raise KeyboardInterrupt\n", KeyboardInterrupt)])
def test_a_scan_spaces_full_collections_and_gives_the_thresholds_back(scanner, thresholds, ending, error):
    scan_globals = {"__name__": "__main__"}
    if error is None:
        scanner.scan_code(SEEN_THRESHOLDS + ending, scan_globals=scan_globals)
    else:
        with pytest.raises(error):
            scanner.scan_code(SEEN_THRESHOLDS + ending, scan_globals=scan_globals)
    assert scan_globals["seen"] == (2000, 10, 100)
    assert gc.get_threshold() == (700, 10, 10)


@pytest.mark.parametrize("program, seen", [((5000, 10, 10), (5000, 10, 100)),   # a rarer young collection is kept
                                           ((0, 10, 10), (0, 10, 100)),         # automatic collection stays off
                                           ((700, 5, 0), (2000, 5, 0))])
def test_the_spacing_keeps_what_the_program_asked_for(scanner, thresholds, program, seen):
    gc.set_threshold(*program)
    scan_globals = {"__name__": "__main__"}
    scanner.scan_code(SEEN_THRESHOLDS, scan_globals=scan_globals)
    assert scan_globals["seen"] == seen
    assert gc.get_threshold() == program


@pytest.fixture
def full_collections():
    """The full collections that end while the test runs, after one
    collection that leaves nothing pending."""
    full = []

    def count(phase, info):
        if phase == "stop" and info["generation"] == 2:
            full.append(info)

    gc.collect()
    gc.callbacks.append(count)
    yield full
    gc.callbacks.remove(count)


def test_a_scan_leaves_no_full_collection_due_for_its_young_collections(scanner, thresholds, full_collections):
    # 100,000 records kept through the scan: at 700 objects a young
    # collection, their middle-generation collections alone would make a
    # full collection due as the scan ends, to walk the whole heap and free
    # next to nothing; spaced, the program's next collections are young. The
    # heap the test starts with is frozen, so the collector's rule that skips
    # full collections while little of the heap is new does not hide it.
    gc.freeze()
    try:
        scanner.scan_code("kept = [[number] for number in range(100_000)]\n", scan_globals={"__name__": "__main__"})
        after = [[number] for number in range(2_000)]
    finally:
        gc.unfreeze()
    assert full_collections == [] and len(after) == 2_000


def test_thresholds_the_program_sets_are_kept(scanner, thresholds):
    scanner.scan_code("import gc\ngc.set_threshold(500, 5, 5)\n")
    assert gc.get_threshold() == (500, 5, 5)


def test_a_scan_inside_a_scan_shares_the_spacing(scanner, thresholds):
    nested = ("from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner\n"
              "import gc\n"
              "inner = DebuggerCodeScanner().scan_code(TEXT, scan_globals=INNER)\n"
              "after_inner = gc.get_threshold()\n")
    scan_globals = {"__name__": "__main__", "TEXT": SEEN_THRESHOLDS, "INNER": {"__name__": "__main__"}}
    scanner.scan_code(nested, scan_globals=scan_globals)
    assert scan_globals["INNER"]["seen"] == scan_globals["after_inner"] == (2000, 10, 100)
    assert gc.get_threshold() == (700, 10, 10)


def test_a_scan_that_keeps_many_objects_leaves_full_collections_to_the_program(scanner, thresholds, full_collections):
    # 400,000 kept containers bring the oldest generation due five times
    # under (700, 10, 10); the scan runs none, and once it has ended the
    # program's own allocations bring them back
    scanner.scan_code("kept = [[number] for number in range(400_000)]\n",
                      scan_globals={"__name__": "__main__"})
    during = len(full_collections)
    kept = [[number] for number in range(400_000)]
    assert during == 0 and len(full_collections) > 0 and len(kept) == 400_000


LINKED_RECORDS = """
import pandas as pd
frame = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
kept = frame[frame.a > 1]
total = kept.assign(c=kept.a + kept.b)
"""


def scanned_records_frames():
    """Checks the records of a scan by a new scanner and returns weak
    references to the frames its states hold, scanner and result dropped."""
    result = DebuggerCodeScanner().scan_code(LINKED_RECORDS, scan_globals={"__name__": "__main__"})
    states = list(result.values)
    assert len(states) >= 3 and any(state.parent for state in states)
    mappings = [state.parent_func_mapping for state in states if state.parent_func_mapping is not None]
    assert mappings
    for record in states + mappings:
        assert not gc.is_tracked(record.__pydantic_fields_set__)
    for state in states:
        assert not gc.is_tracked(state.state_id) and not gc.is_tracked(state.names)
        assert gc.is_tracked(state.parent) and gc.is_tracked(state.children) and gc.is_tracked(state)
    for mapping in mappings:
        assert not gc.is_tracked(mapping.function_id) and not gc.is_tracked(mapping.function_arguments)
    return [weakref.ref(state.value) for state in states]


def test_only_the_records_links_are_left_to_the_cycle_collector():
    # a scan makes several records for each value it captures; the parts that
    # can hold no cycle (identifiers, names, field sets, a call's arguments)
    # are freed by reference counting alone, the links between states stay
    # with the collector, so a dropped result (and its scanner, which holds
    # its last one) is still freed with its data
    frames = scanned_records_frames()
    gc.collect()
    assert all(frame() is None for frame in frames)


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


# ---------------------------------------------------------------- returned containers

# Arrays made by NumPy's C functions reach user code inside what a user
# function returns: a tuple of plain numbers first, then tuples, a list, a
# tuple inside a list, a set of texts and a dictionary (never walked into).
RETURNED_CONTAINERS = """
import numpy as np
def numbers():
    return 1, 2.5, True, None, "text"
def pair(size):
    return size, np.zeros(size)
def listed():
    return [np.zeros(5), (np.ones(6),), {"text"}, {"kept": np.zeros(7)}]
warm = numbers()
_, first = pair(2)
_, second = pair(3)
fifth, (sixth,), texts, kept = listed()
"""


def test_values_inside_returned_containers_are_recorded_on_every_return(scanner):
    # a container type met once with nothing to record in it is walked into
    # again on each later return
    for _ in range(2):
        result = scanner.scan_code(RETURNED_CONTAINERS)
        names = {}
        for state in result.values:
            if isinstance(state.value, np.ndarray):
                names.setdefault(state.value.size, set()).update(state.names)
        assert sorted(names) == [2, 3, 5, 6]
        assert [{"first"}, {"second"}, {"fifth"}] == [names[2], names[3], names[5]] and "sixth" in names[6]
