import inspect

import pytest

from zorq_quorvel.engine.interfaces import scanner
from zorq_quorvel.engine.interfaces.scanner import AbstractCodeScanner, AbstractCodeScannerResult


class FakeState:
    """A data state stand-in: a length and upward parent links."""

    def __init__(self, name, length=3, parent=None):
        self.name, self.length, self.parent = name, length, parent

    def __len__(self):
        return self.length

    def __repr__(self):
        return self.name

    def ancestors(self):
        found, state = [], self.parent
        while state is not None:
            found.append(state)
            state = state.parent
        return found

    def get_lowest_common_ancestor_states(self, comparison_state):
        if self is comparison_state:
            return {self}
        common = set(self.ancestors()) & set(comparison_state.ancestors())
        return {s for s in common if not any(s in other.ancestors() for other in common)}


class FakeModel:
    def __init__(self, training_dataset=None, training_labels=None, validation_dataset=(), validation_labels=()):
        self.training_dataset, self.training_labels = training_dataset, training_labels
        self.validation_dataset, self.validation_labels = list(validation_dataset), list(validation_labels)


def make_result(models):
    methods = {name: (lambda self, *a, **k: None) for name in AbstractCodeScannerResult.__abstractmethods__}
    methods["values"] = property(lambda self: [])
    methods["get_models"] = lambda self: models
    return type("Result", (AbstractCodeScannerResult,), methods)()


def test_package_exports_and_abstract_members():
    assert scanner.__all__ == ["AbstractCodeScanner", "AbstractCodeScannerResult"]
    assert AbstractCodeScanner.__abstractmethods__ == {"scan_code"}
    assert AbstractCodeScannerResult.__abstractmethods__ == {
        "values", "get_model_state", "get_dataframe_state", "list_dataframes", "list_models",
        "get_dataframe_state_by_object_id", "get_model_state_by_object_id", "get_models", "get_dataframes",
        "create_full_lineage_graph",
    }
    for cls in (AbstractCodeScanner, AbstractCodeScannerResult):
        with pytest.raises(TypeError):
            cls()
    partial = type("Partial", (AbstractCodeScannerResult,), {"get_models": lambda self: []})
    with pytest.raises(TypeError):
        partial()
    signature = inspect.signature(AbstractCodeScannerResult.create_full_lineage_graph)
    assert [p.name for p in signature.parameters.values()] == ["self", "format", "encoding"]
    assert signature.parameters["format"].default == "dot"
    assert inspect.signature(AbstractCodeScannerResult.get_model_state).return_annotation == "ModelState | None"
    assert inspect.signature(AbstractCodeScanner.scan_code).return_annotation is AbstractCodeScannerResult
    doc = AbstractCodeScannerResult.training_validation_common_ancestors.__doc__
    assert doc.startswith("Return common ancestors of the training and validation datasets.")


def test_subclass_with_every_member_runs_the_declared_bodies():
    result = make_result([])
    assert AbstractCodeScannerResult.get_models(result) is None
    assert result.training_validation_common_ancestors == set()


def test_common_ancestors_cases():
    root = FakeState("root")
    cleaned = FakeState("cleaned", parent=root)
    train = FakeState("train", parent=cleaned)
    valid = FakeState("valid", parent=cleaned)
    labels_root = FakeState("labels_root")
    train_labels = FakeState("train_labels", parent=labels_root)
    valid_labels = FakeState("valid_labels", parent=labels_root)
    empty_train = FakeState("empty", length=0, parent=cleaned)

    both = FakeModel(train, train_labels, [valid], [valid_labels])
    assert make_result([both]).training_validation_common_ancestors == {cleaned, labels_root}
    # labels contribute although the dataset pair lacks a training state, and the reverse
    assert make_result([FakeModel(None, train_labels, [valid], [valid_labels])]) \
        .training_validation_common_ancestors == {labels_root}
    assert make_result([FakeModel(train, None, [valid], [valid_labels])]) \
        .training_validation_common_ancestors == {cleaned}
    # an empty training table counts as absent; an empty validation list contributes nothing
    assert make_result([FakeModel(empty_train, None, [valid])]).training_validation_common_ancestors == set()
    assert make_result([FakeModel(train, None, [])]).training_validation_common_ancestors == set()
    # equal states give the training state itself; the same ancestor twice stays once
    assert make_result([FakeModel(train, None, [train])]).training_validation_common_ancestors == {train}
    twice = make_result([both, FakeModel(train, None, [valid])])
    first, second = twice.training_validation_common_ancestors, twice.training_validation_common_ancestors
    assert first == second == {cleaned, labels_root} and first is not second


def test_errors_of_the_lineage_reach_the_reader():
    class Broken(FakeState):
        def __len__(self):
            raise RuntimeError("length failed")

    with pytest.raises(RuntimeError, match="length failed"):
        make_result([FakeModel(Broken("x"), None, [FakeState("v")])]).training_validation_common_ancestors
