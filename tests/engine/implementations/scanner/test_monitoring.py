"""The code scanner's monitored scans (CPython 3.13 and later): events taken
from sys.monitoring, and scans alike in every mode."""
import logging
import pathlib
import sys

import pytest

from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner, DebuggerImplementation

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from scanner_cases import PIPELINES, ROAD_PROGRAMS, VARIABLES_PROGRAM, pipeline, recorded_states  # noqa: E402


# ---------------------------------------------------------------- monitored scans (CPython 3.13 and later)


monitored = pytest.mark.skipif(not DebuggerImplementation._monitoring,
                               reason="scans take their events from sys.monitoring from CPython 3.13 on")


MONITORING_TOOL = 4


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
