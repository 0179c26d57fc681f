import pandas as pd
import pytest

from zorq_quorvel.engine.entities.scanner import DataframeState, ModelState
from zorq_quorvel.engine.implementations.scanner import CodeScannerResult


def _frame_state(frame=None, names=("df",), line_no=1, stack=("main",)):
    frame = pd.DataFrame({"a": [1, 2, 3]}) if frame is None else frame
    return DataframeState(line_no=line_no, value=frame, names=set(names), func_stack=stack)


def _link(child, *parents):
    for parent in parents:
        child.parent.add(parent)
        parent.children.add(child)
    return child


def _scan_result(*states):
    result = CodeScannerResult()
    for state in states:
        result.add_result(state)
    return result


def _model_state(model, training=None, labels=None, validation=(), validation_labels=(), stack=("main",)):
    return ModelState(line_no=7, value=model, names={"clf"}, func_stack=stack, training_dataset=training,
                      training_labels=labels, validation_dataset=list(validation),
                      validation_labels=list(validation_labels))


@pytest.fixture
def states():
    """Builders of real captured states and scan results."""
    import types

    return types.SimpleNamespace(frame=_frame_state, link=_link, result=_scan_result, model=_model_state)
