import enum
import gc
import inspect
import typing
import weakref
from collections import defaultdict

import pytest

import zorq_quorvel.core.db.events as events
from zorq_quorvel.core.db.events import (
    Events,
    add_global_handler,
    handle_event,
    register_handler,
    remove_global_handler,
)

MEMBERS = [
    ("PROJECT_CREATED", "project-created"),
    ("PROJECT_UPDATED", "project-updated"),
    ("PROJECT_KPIS_UPDATED", "project-kpis-updated"),
    ("DB_RECORD_CREATED", "db-record-created"),
    ("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate-permissions-to-run-pipeline"),
    ("SNAPSHOT_CREATED", "snapshot-created"),
    ("SCAN_STARTED", "scan-started"),
    ("SCAN_FINISHED", "scan-finished"),
    ("SCAN_EXECUTION_FINISHED", "scan-execution-finished"),
    ("SUMMARY_CREATED", "summary-created"),
    ("DATA_PROFILE_CREATED", "data-profile-created"),
    ("DATASET_CREATED", "dataset-created"),
    ("_TEST", "test-event"),
    ("_TEST2", "test-event-2"),
]


@pytest.fixture
def tables(monkeypatch):
    """Fresh subscription tables: the bus reads them from the module at call time."""
    per_event = defaultdict(weakref.WeakSet)
    glob = set()
    monkeypatch.setattr(events, "EVENT_HANDLERS", per_event)
    monkeypatch.setattr(events, "GLOBAL_HANDLERS", glob)
    return per_event, glob


class Recorder:
    def __init__(self):
        self.calls = []

    def handler(self, name):
        def h(*args):
            self.calls.append((name, args))
            return "ignored"

        h.__name__ = name
        return h


# ---------------------------------------------------------------- shape


def test_events_enum():
    assert [(m.name, m.value) for m in Events] == MEMBERS
    assert Events.__bases__ == (enum.Enum,)
    assert Events.__module__ == "zorq_quorvel.core.db.events"
    assert Events("scan-started") is Events.SCAN_STARTED
    assert Events.SCAN_STARTED != "scan-started"
    assert hash(Events.SCAN_STARTED) == hash("SCAN_STARTED")
    assert len({Events.SCAN_STARTED, "scan-started"}) == 2


def test_module_interface():
    assert events.__doc__ == "\nDecoupling database and rest of apps.\n\n"
    assert events.__all__ == [
        "handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"]
    assert isinstance(events.EVENT_HANDLERS, defaultdict)
    assert events.EVENT_HANDLERS.default_factory is weakref.WeakSet
    assert type(events.GLOBAL_HANDLERS) is set
    assert events.__annotations__ == {"GLOBAL_HANDLERS": typing.Set[typing.Callable]}
    sig = inspect.signature
    callable_any = typing.Callable[..., typing.Any]
    assert sig(handle_event).parameters["event"].annotation is Events
    assert sig(handle_event).parameters["args"].kind is inspect.Parameter.VAR_POSITIONAL
    assert sig(handle_event).return_annotation is inspect.Signature.empty
    assert sig(register_handler).parameters["event_type"].annotation is Events
    assert sig(register_handler).parameters["handler"].annotation == callable_any
    assert sig(add_global_handler).return_annotation is None
    assert sig(remove_global_handler).return_annotation is bool
    assert add_global_handler.__doc__ == "Add a handler to be called for each event"
    assert remove_global_handler.__doc__ == "Remove a global handler"


# ---------------------------------------------------------------- dispatch


def test_dispatch_arguments_order_and_result(tables):
    rec = Recorder()
    p1, p2, g1, g2 = (rec.handler(n) for n in ("p1", "p2", "g1", "g2"))
    register_handler(Events._TEST, p1)
    register_handler(Events._TEST, p2)
    register_handler(Events._TEST, p1)  # held once
    add_global_handler(g1)
    add_global_handler(g2)
    payload = {}
    assert handle_event(Events._TEST, 1, payload) is None
    names = [n for n, _ in rec.calls]
    assert sorted(names[:2]) == ["p1", "p2"] and sorted(names[2:]) == ["g1", "g2"]
    assert dict(rec.calls) == {
        "p1": (1, payload), "p2": (1, payload),
        "g1": (Events._TEST, 1, payload), "g2": (Events._TEST, 1, payload),
    }
    assert rec.calls[0][1][1] is payload


def test_event_without_handlers_reaches_globals_and_leaves_an_empty_set(tables):
    per_event, _ = tables
    rec = Recorder()
    g = rec.handler("g")
    add_global_handler(g)
    handle_event(Events._TEST2)
    assert rec.calls == [("g", (Events._TEST2,))]
    assert isinstance(per_event[Events._TEST2], weakref.WeakSet)
    assert len(per_event[Events._TEST2]) == 0


def test_string_value_is_a_different_event(tables):
    rec = Recorder()
    h, g = rec.handler("h"), rec.handler("g")
    register_handler(Events.SCAN_STARTED, h)
    add_global_handler(g)
    handle_event("scan-started", 5)
    assert rec.calls == [("g", ("scan-started", 5))]


def test_handlers_publishers_fill_a_mutable_argument(tables):
    def store_scan(snapshot, scan_ref, scan_type):
        scan_ref["scan"] = (snapshot, scan_type)

    register_handler(Events.SCAN_STARTED, store_scan)
    ref = {}
    handle_event(Events.SCAN_STARTED, "snap", ref, "accuracy")
    assert ref == {"scan": ("snap", "accuracy")}


def test_nested_dispatch_completes_before_the_outer_continues(tables):
    order = []

    def outer(x):
        order.append("outer-start")
        handle_event(Events._TEST2, x + 1)
        order.append("outer-end")

    def inner(y):
        order.append(("inner", y))

    def glob(event, *args):
        order.append(("global", event, args))

    register_handler(Events._TEST, outer)
    register_handler(Events._TEST2, inner)
    add_global_handler(glob)
    handle_event(Events._TEST, 1)
    assert order == [
        "outer-start", ("inner", 2), ("global", Events._TEST2, (2,)), "outer-end", ("global", Events._TEST, (1,))]


# ---------------------------------------------------------------- weak and strong holding


def test_per_event_handlers_are_held_weakly(tables):
    per_event, _ = tables
    calls = []
    register_handler(Events._TEST, lambda *a: calls.append("lambda"))

    class Owner:
        def method(self, *a):
            calls.append("method")

    owner = Owner()
    register_handler(Events._TEST, owner.method)  # a bound method made on the fly
    gc.collect()
    handle_event(Events._TEST)
    assert calls == []
    assert len(per_event[Events._TEST]) == 0

    def kept(*a):
        calls.append("kept")

    register_handler(Events._TEST, kept)
    handle_event(Events._TEST)
    assert calls == ["kept"]
    del kept
    gc.collect()
    handle_event(Events._TEST)
    assert calls == ["kept"]


def test_global_handlers_are_held_strongly_until_removed(tables):
    calls = []
    add_global_handler(lambda *a: calls.append(a))
    gc.collect()
    handle_event(Events._TEST, "x")
    assert calls == [(Events._TEST, "x")]
    (only,) = tuple(events.GLOBAL_HANDLERS)
    assert remove_global_handler(only) is True
    assert remove_global_handler(only) is False
    handle_event(Events._TEST, "y")
    assert calls == [(Events._TEST, "x")]


def test_a_handler_that_dies_during_the_walk_is_skipped(tables):
    calls = []
    holder = {}

    def make(name, victim):
        def h():
            calls.append(name)
            holder.pop(victim, None)  # drop the last reference to the other handler

        return h

    holder["a"] = make("a", "b")
    holder["b"] = make("b", "a")
    register_handler(Events._TEST, holder["a"])
    register_handler(Events._TEST, holder["b"])
    handle_event(Events._TEST)
    assert len(calls) == 1


def test_native_functions_can_be_handlers(tables):
    from zorq_quorvel.core.config import get_config

    per_event, glob = tables
    register_handler(Events._TEST, get_config)
    add_global_handler(remove_global_handler)  # called with the event: removes nothing, returns False
    assert get_config in per_event[Events._TEST]
    handle_event(Events._TEST)
    assert remove_global_handler in glob


# ---------------------------------------------------------------- failures


def test_a_raising_handler_ends_the_dispatch(tables):
    rec = Recorder()
    g = rec.handler("g")

    def boom(*a):
        raise LookupError("handler failed")

    register_handler(Events._TEST, boom)
    add_global_handler(g)
    with pytest.raises(LookupError, match="handler failed"):
        handle_event(Events._TEST)
    assert rec.calls == []


def test_unhashable_or_unreferenceable_input(tables):
    per_event, glob = tables
    with pytest.raises(TypeError):
        handle_event([1])
    with pytest.raises(TypeError):
        register_handler({}, print)
    with pytest.raises(TypeError):
        register_handler(Events._TEST, 5)  # ints cannot be weakly referenced
    assert len(per_event[Events._TEST]) == 0
    with pytest.raises(TypeError):
        add_global_handler([])
    assert remove_global_handler(lambda: None) is False
    with pytest.raises(TypeError):
        remove_global_handler([])  # only the set's KeyError is turned into False


def test_changing_a_set_during_its_walk_raises_runtime_error(tables):
    def other(*a):
        pass

    def registers(*a):
        register_handler(Events._TEST, other)

    register_handler(Events._TEST, registers)
    with pytest.raises(RuntimeError, match="changed size"):
        handle_event(Events._TEST)

    def adds_global(*a):
        add_global_handler(other)

    add_global_handler(adds_global)
    with pytest.raises(RuntimeError, match="changed size"):
        handle_event(Events._TEST2)


def test_global_handler_added_by_a_per_event_handler_runs_in_the_same_dispatch(tables):
    calls = []

    def late_global(event, *args):
        calls.append(("late", event, args))

    def adds(*args):
        calls.append(("adds", args))
        add_global_handler(late_global)

    register_handler(Events._TEST, adds)
    handle_event(Events._TEST, 7)
    assert calls == [("adds", (7,)), ("late", Events._TEST, (7,))]
