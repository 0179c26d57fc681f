"""The agent's tests run pydantic-ai itself: its FunctionModel answers in
place of the service (through Agent.override, as pydantic-ai documents), and
a loopback server speaks the Gemini REST API for the tests over the wire."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from llm_wire import LoopbackLLMServer  # noqa: E402


class ScriptedAnswers:
    """A FunctionModel function answering each run from a script: a code text
    is returned as the output tool's call, an exception is raised."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.prompts = []

    def __call__(self, messages, info):
        from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart

        self.prompts.extend(part.content for message in messages for part in getattr(message, "parts", ())
                            if isinstance(part, UserPromptPart))
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        call = ToolCallPart(info.output_tools[0].name, {"fixed_code": answer, "fix_description": "changed"})
        return ModelResponse(parts=[call])


@pytest.fixture(autouse=True)
def models_switched_on(monkeypatch):
    """The agent sends requests only with language models switched on; the
    tests of the switch itself turn it off again."""
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "1")
    monkeypatch.delenv("ZORQ_LLM_TIMEOUT", raising=False)


@pytest.fixture
def scripted():
    return ScriptedAnswers


@pytest.fixture
def gemini(monkeypatch):
    """A loopback Gemini service; the Google client is pointed at it."""
    server = LoopbackLLMServer()
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", server.url)
    yield server
    server.close()
