"""The code-fix agent on pydantic-ai itself: queries answered by pydantic-ai's
FunctionModel (unparsable, then parsable code; a failing call), and the agent
really talking to a loopback Gemini service over HTTP."""
import contextlib
import inspect
import logging
import os
import subprocess
import sys
import time
import traceback

import pydantic
import pytest
from pydantic_ai import Agent
from pydantic_ai.models.function import FunctionModel
from pydantic_ai.models.google import GoogleModel
from pydantic_ai.models.test import TestModel

from zorq_quorvel.agent.base_agent import BaseAgent
from zorq_quorvel.agent.implementations import pydantic_agent
from zorq_quorvel.agent.implementations.pydantic_agent import CodeFixOutput, PydanticAIAgent
from zorq_quorvel.agent.prompts import PydanticPrompt

from llm_wire import key_runs_in  # on the path the conftest sets

FAILURE = "Agent failed to produce valid Python code after multiple attempts."
# mixed case, so a lower-cased echo differs from the key
KEY = "g-Very-Secret-Key-4711"


@contextlib.contextmanager
def answered_by(agent, answers):
    with agent.agent.override(model=FunctionModel(answers)):
        yield


def test_interfaces():
    assert inspect.isabstract(BaseAgent) and BaseAgent.__annotations__ == {"context": str}
    with pytest.raises(TypeError):
        BaseAgent()
    assert issubclass(PydanticAIAgent, BaseAgent) and not inspect.isabstract(PydanticAIAgent)
    assert issubclass(CodeFixOutput, pydantic.BaseModel)
    assert list(CodeFixOutput.model_fields) == ["fixed_code", "fix_description"]
    with pytest.raises(pydantic.ValidationError):
        CodeFixOutput(fixed_code="x")
    assert BaseAgent.is_valid_python_code.__doc__.startswith(
        "Checks if the given string is valid Python code using the ast module."
    )


@pytest.mark.parametrize(
    "code, valid",
    [("x = 1\nprint(x)", True), ("", True), ("# only a comment", True), ("f(1", False),
     ("def f():\nreturn 1", False), ("  x = 1", False)],
)
def test_code_is_only_parsed(code, valid):
    assert BaseAgent.is_valid_python_code(code) is valid


def test_code_check_lets_other_errors_through():
    with pytest.raises(TypeError):
        BaseAgent.is_valid_python_code(42)


def test_the_agent_is_pydantic_ais_own():
    agent = PydanticAIAgent(KEY, "gemini-x")
    assert isinstance(agent.agent, Agent) and isinstance(agent.agent.model, GoogleModel)
    assert agent.agent.model.model_name == "gemini-x" and agent.agent.output_type is CodeFixOutput
    assert agent.max_query_retries == 1 and set(vars(agent)) == {"agent", "max_query_retries"}
    with agent.agent.override(model=TestModel()):
        assert isinstance(agent.query("fix it").output, CodeFixOutput)


def test_parsing_never_runs_the_code(tmp_path, scripted):
    marker = tmp_path / "ran"
    code = f"open({str(marker)!r}, 'w').write('x')"
    agent = PydanticAIAgent(KEY)
    with answered_by(agent, scripted(code)):
        run = agent.query("fix it")
    assert run.output.fixed_code == code and not marker.exists()


def test_system_prompt_text():
    text = PydanticAIAgent._system_prompt
    assert len(text) == 397 and text.startswith("\nYou are a data engineer AI assistant.") and text.endswith("explanation.\n")
    assert len(text.split("\n")) == 9


@pytest.mark.parametrize(
    "retries, answers, outcome, asked",
    [
        (1, ["def broken(:", "x = 1"], FAILURE, 1),             # one attempt by default
        (3, ["def broken(:", "x = 1", "y = 2"], "x = 1", 2),    # retried until the code parses
        (2, ["def broken(:", "f(1"], FAILURE, 2),               # every attempt unparsable
        (0, [], FAILURE, 0),
        (-2, [], FAILURE, 0),
    ],
)
def test_retries_until_the_code_parses(scripted, retries, answers, outcome, asked):
    model = scripted(*answers)
    agent = PydanticAIAgent(KEY, max_query_retries=retries)
    prompt = PydanticPrompt("code", "issue", "meta")
    with answered_by(agent, model):
        if outcome == FAILURE:
            with pytest.raises(ValueError, match=f"^{FAILURE}$"):
                agent.query(prompt)
        else:
            assert agent.query(prompt).output.fixed_code == outcome
    assert len(model.prompts) == asked
    assert all(str(prompt) in text or text == prompt for text in model.prompts)


def test_a_failing_model_call_ends_the_query(scripted):
    model = scripted(ConnectionError("down"), "x = 1")
    agent = PydanticAIAgent(KEY, max_query_retries=3)
    with answered_by(agent, model), pytest.raises(ValueError, match="down") as raised:
        agent.query("fix")
    assert raised.value.service_error_kind == "ConnectionError"
    assert len(model.prompts) == 1


def test_module_imports_without_pydantic_ai_and_construction_says_what_is_missing():
    script = (
        "import sys; sys.modules['pydantic_ai'] = None\n"
        "from zorq_quorvel.agent.implementations.pydantic_agent import PydanticAIAgent\n"
        "try:\n    PydanticAIAgent('k')\nexcept ImportError as error:\n    print('ImportError', error)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError PydanticAIAgent needs pydantic-ai")


# ------------------------------------------------------------ over the wire

def test_a_query_over_the_gemini_wire(gemini, caplog):
    gemini.function_call = ("final_result", {"fixed_code": "df = df.dropna()", "fix_description": "closed it"})
    agent = PydanticAIAgent(KEY, "gemini-x", system_prompt="Be brief.")
    caplog.set_level(logging.DEBUG)
    run = agent.query(PydanticPrompt("df = df.dropna(", "syntax error", "one column a"))
    assert run.output == CodeFixOutput(fixed_code="df = df.dropna()", fix_description="closed it")
    (request,) = gemini.requests
    assert request.path == "/v1beta/models/gemini-x:generateContent"
    assert request.headers["x-goog-api-key"] == KEY
    assert request.body["systemInstruction"]["parts"][0]["text"] == "Be brief."
    sent = " ".join(part.get("text", "") for content in request.body["contents"] for part in content["parts"])
    assert "df = df.dropna(" in sent and "syntax error" in sent
    assert [tool["functionDeclarations"][0]["name"] for tool in request.body["tools"]] == ["final_result"]
    assert KEY not in caplog.text


def test_unparsable_code_over_the_wire_is_retried_then_refused(gemini):
    gemini.function_call = ("final_result", {"fixed_code": "def f(:", "fix_description": "no"})
    agent = PydanticAIAgent(KEY, max_query_retries=2)
    with pytest.raises(ValueError, match=f"^{FAILURE}$"):
        agent.query("fix")
    assert len(gemini.requests) == 2


@pytest.mark.parametrize("behaviour, echo, status", [("refuse", False, 401), ("refuse", True, 401),
                                                     ("refuse", "split", 401), ("refuse", "lower", 401),
                                                     ("refuse", "spaced", 401), ("fail", False, 500)])
def test_service_failures_reach_the_caller_without_the_key(gemini, caplog, behaviour, echo, status):
    gemini.behaviour, gemini.echo_key = behaviour, echo
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError) as raised:
        PydanticAIAgent(KEY).query("fix")
    error = raised.value
    assert error.status_code == status and error.service_error_kind.startswith("Model")
    assert str(error).startswith("Error during the code-fix agent's query: ")
    assert error.__cause__ is None and error.__context__ is None
    # the error's own lines (the chain is empty) and the log; file paths aside
    shown = "".join(traceback.format_exception_only(error)) + repr(error.args) + caplog.text
    assert key_runs_in(shown, KEY) == [], shown


@pytest.mark.parametrize("switch", [None, "0", "off", ""])
def test_with_models_switched_off_the_agent_sends_nothing(gemini, monkeypatch, switch):
    if switch is None:
        monkeypatch.delenv("ZORQ_LLM_ENABLED")
    else:
        monkeypatch.setenv("ZORQ_LLM_ENABLED", switch)
    gemini.function_call = ("final_result", {"fixed_code": "x = 1", "fix_description": "d"})
    with pytest.raises(ValueError, match="Language models are switched off.*ZORQ_LLM_ENABLED"):
        PydanticAIAgent(KEY).query("fix")
    assert gemini.requests == []


@pytest.mark.parametrize("behaviour", ["stall", "trickle"])
def test_the_timeout_bounds_the_whole_query(gemini, monkeypatch, behaviour):
    gemini.behaviour, gemini.stall_seconds = behaviour, 8
    monkeypatch.setenv("ZORQ_LLM_TIMEOUT", "2")
    started = time.monotonic()
    with pytest.raises(ValueError, match=r"did not answer within ZORQ_LLM_TIMEOUT \(2.0 seconds\)") as raised:
        PydanticAIAgent(KEY, max_query_retries=3).query("fix")
    assert time.monotonic() - started < 4.5
    assert raised.value.service_error_kind == "TimeoutError" and len(gemini.requests) >= 1


def test_a_bad_timeout_setting_is_refused_before_anything_is_sent(gemini, monkeypatch):
    monkeypatch.setenv("ZORQ_LLM_TIMEOUT", "soon")
    with pytest.raises(ValueError, match="ZORQ_LLM_TIMEOUT must be a positive number of seconds, not 'soon'"):
        PydanticAIAgent(KEY).query("fix")
    assert gemini.requests == []


@pytest.mark.skipif(not os.environ.get("GOOGLE_API_KEY"), reason="needs a Google key and the service")
def test_live_query():
    agent = PydanticAIAgent(os.environ["GOOGLE_API_KEY"])
    run = agent.query(PydanticPrompt("df = df.dropna(", "syntax error", "one column a"))
    assert BaseAgent.is_valid_python_code(run.output.fixed_code)
    assert pydantic_agent.CodeFixOutput is CodeFixOutput
