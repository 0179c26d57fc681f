import json
import logging
import re

import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLM, LLMProvider
from zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler

LOGGER = "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler"


class FakeModel:
    """A model that answers each prompt from a script and records the prompts."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.prompts = []

    def send_prompt(self, prompt):
        self.prompts.append(prompt)
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        if isinstance(reply, BaseException):
            raise reply
        return reply(prompt) if callable(reply) else reply


def judge_all(verdict):
    """A reply that judges every rule of the prompt with `verdict`."""

    def reply(prompt):
        ids = re.findall(r"Rule ([0-9a-f-]{36}):", prompt)
        return "Sure! " + json.dumps({"rule_evaluations": [{"rule id": i, "evaluation": verdict} for i in ids]}) + " ok"

    return reply


def expectation(description, **extra):
    return {"name": "pandas_logic_test", "description": description, "parameters": {}, "metadata": {}, **extra}


@pytest.fixture(autouse=True)
def no_model_switch(monkeypatch):
    monkeypatch.delenv("ZORQ_LLM_ENABLED", raising=False)


def test_provider_gives_no_model_unless_enabled(monkeypatch):
    assert LLMProvider.get_instance() is None
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "0")
    assert LLMProvider.get_instance() is None
    assert DataProfiler(pd.DataFrame()).llm is None
    with pytest.raises(TypeError):
        LLM()


@pytest.mark.parametrize(
    "descriptions, expected",
    [(["D1", "D2", "D3"], ["D1", "D2", "D3"]), (["D1", "D2", "D1"], ["D1", "D2"]), ([], [])],
)
def test_without_a_model_every_expectation_comes_back_unvalidated(descriptions, expected, caplog):
    inputs = [expectation(text, parameters={"position": position}) for position, text in enumerate(descriptions)]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = DataProfiler.filter_expectations(expectations=inputs, profiler=DataProfiler(pd.DataFrame()))
    assert [item["description"] for item in result] == expected
    assert [item["parameters"]["position"] for item in result] == [descriptions.index(text) for text in expected]
    assert all(item["metadata"]["LLM Validated"] is False and "rule_id" not in item for item in result)
    assert "Evaluation Rules = " in caplog.text
    if descriptions:
        assert "rule_id" in inputs[0]


def test_verdicts_from_a_fake_model_in_batches_of_three():
    model = FakeModel(judge_all("valid"), RuntimeError("service down"), judge_all("valid"))
    inputs = [expectation(f"D{index}") for index in range(7)]
    result = DataProfiler.filter_expectations(expectations=inputs, profiler=DataProfiler(pd.DataFrame(), llm=model))
    assert len(model.prompts) == 3
    assert [item["metadata"]["LLM Validated"] for item in result] == [True] * 3 + [False] * 3 + [True]


@pytest.mark.parametrize(
    "reply",
    [
        "no braces at all",
        "} before {",
        '{"something": 1}',
        '{"rule_evaluations": "not a list"}',
        ValueError("Error during ChatGPT4o prompt generation: boom"),
    ],
)
def test_replies_without_usable_evaluations_validate_nothing(reply, caplog):
    profiler = DataProfiler(pd.DataFrame(), llm=FakeModel(reply))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert profiler.evaluate_rule_validity([expectation("D")]) == []
    result = DataProfiler.filter_expectations([expectation("D")], profiler)
    assert result[0]["metadata"]["LLM Validated"] is False


def test_the_reply_sets_nothing_but_the_flag():
    def hostile(prompt):
        rule_id = re.search(r"Rule (\S+):", prompt).group(1)
        return json.dumps(
            {
                "rule_evaluations": [
                    {"rule id": rule_id, "evaluation": "valid", "metadata": {"owned": True}, "name": "x"},
                    {"rule id": ["unhashable"], "evaluation": "valid"},
                    "not a map",
                ]
            }
        )

    original = expectation("D", parameters={"rule_logic": "a > 1"})
    result = DataProfiler.filter_expectations([original], DataProfiler(pd.DataFrame(), llm=FakeModel(hostile)))
    assert result == [expectation("D", parameters={"rule_logic": "a > 1"}, metadata={"LLM Validated": True})]


def test_interruptions_are_not_swallowed():
    profiler = DataProfiler(pd.DataFrame(), llm=FakeModel(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        profiler.evaluate_rule_validity([expectation("D")])


def test_prompt_text_and_description_rewrite():
    profiler = DataProfiler(pd.DataFrame(), llm=FakeModel("{}"))
    between = {
        "name": "expect_column_values_to_be_between",
        "description": "x to satisfy the condition; again to satisfy the condition",
        "parameters": {"min_value": 1, "max_value": 5},
    }
    assert DataProfiler._rewrite_rule_description(between) == "x to be between 1 and 5; again to be between 1 and 5"
    missing = dict(between, parameters={"min_value": 1})
    assert DataProfiler._rewrite_rule_description(missing) == between["description"]
    prompt = profiler.generate_rule_evaluation_prompt([{"description": ""}, {"description": "B", "rule_id": "r-1"}])
    assert prompt.startswith("Use common sense to evaluate each rule.")
    assert prompt.endswith("                    Rule 0: No description\nRule r-1: B")
    assert '\n                        "rule id": <str>,\n' in prompt
    assert profiler.generate_rule_evaluation_prompt([]).endswith("```")


def test_batches_second_order_and_join_defaults():
    profiler = DataProfiler(pd.DataFrame(), llm=FakeModel("{}"))
    assert profiler.batch_rules(list(range(7)), batch_size=3) == [[0, 1, 2], [3, 4, 5], [6]]
    assert profiler.batch_rules([]) == [] and profiler.batch_rules([1], -1) == []
    with pytest.raises(ValueError):
        profiler.batch_rules([1], 0)
    evaluations = [
        {"evaluation": "not valid", "confidence": 0.2, "support": 0.2},
        {"evaluation": "not valid", "confidence": 0.25},
        {"evaluation": "not valid", "support": 0.3},
        {"confidence": 0.5},
    ]
    assert [item.get("evaluation") for item in DataProfiler.second_order_verifier(evaluations)] == [
        "not valid", "valid", "valid", "valid",
    ]
    joined = DataProfiler.join_rules_with_expectations(
        [{"rule id": "a", "evaluation": "valid"}, {"rule id": "a", "evaluation": "Valid"}],
        [{"rule_id": "a", "metadata": {}}, {"description": "no metadata", "rule_id": "b"}],
    )
    assert joined == [{"metadata": {"LLM Validated": False}}, {"description": "no metadata"}]


def test_dataset_summary():
    summary = DataProfiler(pd.DataFrame({"n": [1, 2, 3], "t": ["a", "b", "c"]}), llm=FakeModel("{}"))
    text = summary.generate_dataset_summary()
    lines = [line for line in text.splitlines() if line.strip()]
    assert "Column Name" in lines[0] and "Data Type" in lines[0] and "Mean" in lines[0]
    assert re.search(r"\|\s*n\s*\|\s*int64\s*\|\s*2(\.00)?\s*\|", text)
    assert re.search(r"\|\s*t\s*\|\s*object\s*\|\s*N/A\s*\|", text)
