"""The code scanner: its construction, scan_code and scan, the hooks' shape, and
garbage collection while a scan runs."""
import bdb
import gc
import os
import pathlib
import sys
import weakref

import astroid
import pandas as pd
import pytest

from zorq_quorvel.engine.implementations.scanner import CodeScannerResult, DebuggerCodeScanner, DebuggerImplementation
from zorq_quorvel.engine.interfaces.scanner.code_scanner import AbstractCodeScanner
from zorq_quorvel.engine.telemetry.base_telemetry import BaseTelemetry


class RecordingTelemetry(BaseTelemetry):
    def __init__(self):
        self.events = []

    def event(self, event_type, label):
        self.events.append((event_type, label))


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


def test_compiled_files_and_another_installations_site_folder_are_not_listed(tmp_path, monkeypatch):
    # __pycache__ folders hold compiled files only; a virtual environment's
    # library folder holds the base installation's site-packages, which this
    # interpreter does not import from: neither is listed (the second unless
    # it is a skip path itself or on sys.path). A Python file in either that
    # runs is still library code: it lies under the skip path
    library = tmp_path / "lib"
    for relative in ["os_like.py", "site-packages/base_pkg/m.py", "dist-packages/deb_pkg/m.py", "pkg/site-packages/x.py",
                     "pkg/__pycache__/odd.py"]:
        (library / relative).parent.mkdir(parents=True, exist_ok=True)
        (library / relative).write_text("")

    def listed(skip_paths):
        scanner = DebuggerCodeScanner()
        scanner.MODULE_PATHS_TO_SKIP = skip_paths
        scanner.user_code_cache = {}
        scanner.populate_user_code_cache()
        return scanner, {pathlib.Path(name).relative_to(library).as_posix()
                         for name in scanner.user_code_cache if name.startswith(str(library))}

    assert listed({str(library)})[1] == {"os_like.py", "pkg/site-packages/x.py"}
    assert listed({str(library), str(library / "site-packages")})[1] >= {"site-packages/base_pkg/m.py"}
    monkeypatch.syspath_prepend(str(library / "dist-packages"))
    assert "dist-packages/deb_pkg/m.py" in listed({str(library)})[1]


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
        assert not gc.is_tracked(state.func_stack)  # its texts hold no cycle, however deep the stack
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
