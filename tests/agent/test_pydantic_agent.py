"""The code-fix agent: the calls it makes on pydantic-ai, and queries against
a scripted model that returns unparsable, then parsable code, or fails."""
import inspect
import os
import subprocess
import sys

import pydantic
import pytest

from zorq_quorvel.agent.base_agent import BaseAgent
from zorq_quorvel.agent.implementations import pydantic_agent
from zorq_quorvel.agent.implementations.pydantic_agent import CodeFixOutput, PydanticAIAgent
from zorq_quorvel.agent.prompts import PydanticPrompt

# the tests' own stand-in is marked; the real library is not
PYDANTIC_AI_INSTALLED = not getattr(sys.modules.get("pydantic_ai"), "STAND_IN", False)

FAILURE = "Agent failed to produce valid Python code after multiple attempts."


def agent_with(model, retries=1, **options):
    agent = PydanticAIAgent("dummy-key", max_query_retries=retries, **options)
    agent.agent = model
    return agent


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


def test_parsing_never_runs_the_code(tmp_path, scripted):
    marker = tmp_path / "ran"
    code = f"open({str(marker)!r}, 'w').write('x')"
    run = agent_with(scripted(code)).query("fix it")
    assert run.output.fixed_code == code and not marker.exists()


@pytest.mark.skipif(PYDANTIC_AI_INSTALLED, reason="checks the stand-in's recorded arguments")
def test_construction_calls():
    agent = PydanticAIAgent("secret-key", "gemini-x")
    built = agent.agent
    assert built.model.model_name == "gemini-x" and built.model.provider.api_key == "secret-key"
    assert built.output_type is CodeFixOutput and built.system_prompt == PydanticAIAgent._system_prompt
    assert agent.max_query_retries == 1
    assert set(vars(agent)) == {"agent", "max_query_retries"}
    assert "secret-key" not in repr(vars(agent))
    assert PydanticAIAgent("k", system_prompt="Be brief.").agent.system_prompt == "Be brief."
    assert PydanticAIAgent("k", system_prompt="").agent.system_prompt == PydanticAIAgent._system_prompt

    class Custom(PydanticAIAgent):
        _system_prompt = "custom"

    assert Custom("k").agent.system_prompt == "custom"


def test_system_prompt_text():
    text = PydanticAIAgent._system_prompt
    assert len(text) == 397 and text.startswith("\nYou are a data engineer AI assistant.") and text.endswith("explanation.\n")
    assert len(text.split("\n")) == 9


def test_one_attempt_by_default(scripted):
    model = scripted("def broken(:", "x = 1")
    with pytest.raises(ValueError, match=f"^{FAILURE}$"):
        agent_with(model).query("fix")
    assert len(model.prompts) == 1


def test_retries_until_the_code_parses(scripted):
    model = scripted("def broken(:", "x = 1", "y = 2")
    prompt = PydanticPrompt("code", "issue", "meta")
    run = agent_with(model, retries=3).query(prompt)
    assert run.output.fixed_code == "x = 1" and isinstance(run.output, CodeFixOutput)
    assert model.prompts == [prompt, prompt]


@pytest.mark.parametrize("retries", [0, -2])
def test_no_attempt_without_retries(scripted, retries):
    model = scripted()
    with pytest.raises(ValueError, match=FAILURE):
        agent_with(model, retries=retries).query("fix")
    assert model.prompts == []


def test_a_failing_model_call_ends_the_query(scripted):
    model = scripted(ConnectionError("down"), "x = 1")
    with pytest.raises(ConnectionError):
        agent_with(model, retries=3).query("fix")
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


@pytest.mark.skipif(not (PYDANTIC_AI_INSTALLED and os.environ.get("GOOGLE_API_KEY")), reason="needs pydantic-ai and a key")
def test_live_query():
    agent = PydanticAIAgent(os.environ["GOOGLE_API_KEY"])
    run = agent.query(PydanticPrompt("df = df.dropna(", "syntax error", "one column a"))
    assert BaseAgent.is_valid_python_code(run.output.fixed_code)
    assert pydantic_agent.CodeFixOutput is CodeFixOutput
