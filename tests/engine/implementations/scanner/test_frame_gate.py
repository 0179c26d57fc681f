"""The code scanner's gated frames (CPython 3.11): library frames run by
library code evaluated off the tracing path."""
import pathlib
import sys

import pytest

from zorq_quorvel.engine.implementations.scanner import DebuggerImplementation

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from scanner_cases import PIPELINES, ROAD_PROGRAMS, pipeline, recorded_states  # noqa: E402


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

    # a scanned program runs in this process: the recursion limit one raises
    # is put back, so later tests keep the interpreter's stack guard
    limit = sys.getrecursionlimit()
    try:
        plain = scanned()
        sys.setprofile(lambda frame, event, argument: None)
        try:
            profiled = scanned()
        finally:
            sys.setprofile(None)
    finally:
        sys.setrecursionlimit(limit)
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
