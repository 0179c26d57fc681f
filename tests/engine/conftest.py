"""Builders of scanner states shared by the scanner record and result tests."""
import pandas as pd
import pytest


def _frame_state(names=(), frame=None, stack=("main",), **fields):
    # imported here: importing the engine sets the root log level, which the
    # other engine tests see only when they import it themselves
    from zorq_quorvel.engine.entities.scanner import DataframeState

    frame = pd.DataFrame({"a": [1, 2, 3]}) if frame is None else frame
    return DataframeState(line_no=fields.pop("line_no", 1), value=frame, names=set(names), func_stack=stack, **fields)


def _link(child, parent):
    child.parent.add(parent)
    parent.children.add(child)


@pytest.fixture
def frame_state():
    """A data-frame state (a three-row frame unless given) with the given names, stack and fields."""
    return _frame_state


@pytest.fixture
def link():
    """Links a child state to a parent state, both ways."""
    return _link
