import sys
import types
import uuid
from typing import Any, List, Optional, Set

import pydantic
import pytest

STATES_PACKAGE = "zorq_quorvel.engine.entities.scanner"


def _stand_in_states():
    """Pydantic stand-ins of the captured-state records, used while the
    scanner's own records are not part of the build."""

    class AbstractDataState(pydantic.BaseModel):
        value: Any = None
        names: Set[str] = pydantic.Field(default_factory=set)
        line_no: int = 1
        state_id: uuid.UUID = pydantic.Field(default_factory=uuid.uuid4)
        feature_names: List[str] = pydantic.Field(default_factory=list)
        length: int = 3

        @property
        def object_id(self):
            return id(self.value)

        @property
        def features(self):
            return list(self.feature_names)

        def __len__(self):
            return self.length

        def __hash__(self):
            return hash(self.object_id)

    class ModelState(pydantic.BaseModel):
        value: Any = None
        names: Set[str] = pydantic.Field(default_factory=set)
        line_no: int = 1
        state_id: uuid.UUID = pydantic.Field(default_factory=uuid.uuid4)
        training_dataset: Optional[AbstractDataState] = None
        training_labels: Optional[AbstractDataState] = None
        validation_dataset: List[AbstractDataState] = pydantic.Field(default_factory=list)
        validation_labels: List[AbstractDataState] = pydantic.Field(default_factory=list)

        @property
        def object_id(self):
            return id(self.value)

        def __hash__(self):
            return hash(self.object_id)

    module = types.ModuleType(STATES_PACKAGE)
    module.AbstractDataState, module.ModelState = AbstractDataState, ModelState
    return module


try:
    __import__(STATES_PACKAGE)
    HAVE_SCANNER_STATES = True
except ImportError:
    sys.modules[STATES_PACKAGE] = _stand_in_states()
    HAVE_SCANNER_STATES = False


@pytest.fixture
def states():
    """Factories of a data state (names, features, rows) and a model state,
    made of the scanner's records, or of the stand-ins without them."""
    module = sys.modules[STATES_PACKAGE]

    if HAVE_SCANNER_STATES:
        import pandas as pd
        from sklearn.linear_model import LogisticRegression

        def data(names=("X",), features=("a", "b", "c"), length=3):
            frame = pd.DataFrame({feature: list(range(length)) for feature in features}, columns=list(features))
            return module.DataframeState(value=frame, names=set(names), line_no=1)

        def model(training=None, labels=None, validation=(), validation_labels=(), names=("clf",)):
            return module.ModelState(value=LogisticRegression(), names=set(names), line_no=5,
                                     training_dataset=training, training_labels=labels,
                                     validation_dataset=list(validation), validation_labels=list(validation_labels))
    else:

        def data(names=("X",), features=("a", "b", "c"), length=3):
            return module.AbstractDataState(value=object(), names=set(names), feature_names=list(features),
                                            length=length)

        def model(training=None, labels=None, validation=(), validation_labels=(), names=("clf",)):
            return module.ModelState(value=object(), names=set(names), training_dataset=training,
                                     training_labels=labels, validation_dataset=list(validation),
                                     validation_labels=list(validation_labels))

    return types.SimpleNamespace(data=data, model=model)
