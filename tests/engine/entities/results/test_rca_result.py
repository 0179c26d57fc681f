import ast
import datetime
import uuid

import pandas as pd
import pydantic
import pytest

from zorq_quorvel.engine.entities.rca_config import ZorqDataset, ZorqModel, ZorqTestContext
from zorq_quorvel.engine.entities.results import EntityTestResult, RCAResults
from zorq_quorvel.engine.entities.results.rca_result import feature_in_result, interpret_context


@pytest.fixture
def make():
    from zorq_quorvel.engine.entities.scanner import DataframeState

    def data(name, line_no, rows=3):
        return DataframeState(line_no=line_no, value=pd.DataFrame({"a": list(range(rows))}), names={name},
                              func_stack=("main",))

    return data


def ctx(state, comparison=None, model=None, base_features=()):
    return ZorqTestContext(dataset=ZorqDataset.from_scanned_state(state),
                           comparison_dataset=None if comparison is None else ZorqDataset.from_scanned_state(comparison),
                           model=model, base_features=list(base_features))


def outcome(issues=None, names=None, features=None, produced=True):
    if not produced:
        tables = None
    elif issues is not None:
        tables = (pd.DataFrame(), issues, pd.DataFrame())
    else:
        tables = (pd.DataFrame(), pd.DataFrame({"name": names, "feature": features}), pd.DataFrame())
    return EntityTestResult(run_id=uuid.uuid4(), test_started=datetime.datetime(2024, 1, 1), test_name="t",
                            test_params={}, result=tables)


def test_context_descriptions(make):
    from sklearn.linear_model import LogisticRegression

    from zorq_quorvel.engine.entities.scanner import ModelState

    base, other, empty = make("X", 3), make("Y", 5), make("E", 9, rows=0)
    model_state = ModelState(line_no=7, value=LogisticRegression(), names=set(), func_stack=("main",))
    model = ZorqModel(name="clf", state=model_state, trained=False, object_id=1)
    assert interpret_context(ctx(base)) == 'Dataset with variable names "X" (created on line 3)'
    assert interpret_context(ctx(base, comparison=other)) == (
        'Dataset with variable names "X" (created on line 3) compared with Dataset with variable names "Y" '
        '(created on line 5).')
    assert interpret_context(ctx(base, comparison=empty)) == 'Dataset with variable names "X" (created on line 3)'
    assert interpret_context(ctx(empty, comparison=other)) == ""
    assert interpret_context(ctx(base, model=model)) == (
        'Model with variable names "set()" (created on line 7)\nDataset with variable names "X" (created on line 3)')


def test_feature_in_result():
    issues = pd.DataFrame({"feature": ["a", None]})
    assert feature_in_result("a", (None, issues, None)) is True
    assert feature_in_result("b", (None, issues, None)) is False
    assert feature_in_result("a", (None, pd.DataFrame({"x": ["a"]}), None)) is False
    assert feature_in_result("a", (None, "no frame", None)) is False


def test_empty_and_resultless_runs(make):
    assert RCAResults(results={}).interpret() == " \n\n"
    results = RCAResults(results={("n", ctx(make("X", 1), base_features=["a"])): outcome(produced=False)})
    assert results.interpret() == " \n\n" and results.interpret_base_feature_set() == ""


def test_feature_root_cause_climbs_while_the_feature_shows_issues(make):
    child, parent, grand = ctx(make("X", 3), base_features=["a"]), ctx(make("df", 2), base_features=["a"]), \
        ctx(make("raw", 1), base_features=["a"])
    child.parent_contexts.add(parent)
    parent.parent_contexts.add(grand)
    results = RCAResults(results={("n", child): outcome(names=["z"], features=["a"]),
                                  ("n", parent): outcome(names=["z"], features=["a"]),
                                  ("n", grand): outcome(names=[], features=[])})
    text = results.interpret()
    path, rest = text.split(" \n\n")
    assert path.splitlines() == ['Tested : Dataset with variable names "X" (created on line 3)',
                                 'Tested : Dataset with variable names "df" (created on line 2)',
                                 'Tested : Dataset with variable names "raw" (created on line 1)']
    feature_line, set_line = rest.split("\n")
    assert feature_line == ("Root cause of issue {'z'} for feature \"a\" is at "
                            'Dataset with variable names "df" (created on line 2)')
    assert set_line == ("Root cause(s) of issues {'z'} for feature set {'a'} found at: "
                        'Dataset with variable names "df" (created on line 2)')


def test_walk_takes_the_first_qualifying_parent_and_empty_issue_sets_climb_together(make):
    child = ctx(make("X", 3), base_features=["b", "a"])
    first, second = ctx(make("P", 2), base_features=["a", "b"]), ctx(make("Q", 1), base_features=["a", "b"])
    child.parent_contexts.add(first)
    child.parent_contexts.add(second)
    results = RCAResults(results={("n", child): outcome(issues=pd.DataFrame()),
                                  ("n", first): outcome(issues=pd.DataFrame()),
                                  ("n", second): outcome(issues=pd.DataFrame())})
    block = results.interpret_base_feature_set().splitlines()
    chosen = next(iter(child.parent_contexts)).dataset.name
    # a set prints its members in hash order, which differs between runs and
    # between sets built in another order: compare the lines with their sets read back
    def read_back(line):
        head, _, rest = line.partition("for feature set ")
        members, _, tail = rest.partition("}")
        return head, ast.literal_eval(members + "}"), tail

    assert len(block) == 2 and read_back(block[0]) == read_back(block[1])
    assert block[0].startswith("Root cause(s) of issues set() for feature set ")
    assert block[0].endswith(f'"{chosen}" (created on line {2 if chosen == "P" else 1})')
    assert results.interpret_features() == ""


def test_record_validates_its_keys():
    with pytest.raises(pydantic.ValidationError):
        RCAResults(results={("n", "no context"): outcome(issues=pd.DataFrame())})
