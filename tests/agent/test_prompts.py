"""Prompts: str subclasses whose text is assembled once from code, test
result and dataset metadata."""
import pytest

import zorq_quorvel.agent.prompts as prompts
from zorq_quorvel.agent.prompts import INITIAL_PROMPT, Prompt, PydanticPrompt


def test_package_surface():
    assert prompts.__all__ == ["Prompt", "INITIAL_PROMPT", "PydanticPrompt"]
    assert INITIAL_PROMPT == "You are an expert data scientist with expert Python programming language knowledge"
    assert len(INITIAL_PROMPT) == 82


def test_base_prompt_carries_the_snippet_then_the_sections():
    prompt = Prompt("df = df.dropna()", "missing values in a", {"rows": 3})
    assert prompt == (
        "df = df.dropna()\nTEST RESULT\n\nmissing values in a\n\nDATASET METADATA\n\n{'rows': 3}\n\n"
    )
    assert Prompt("", "", "") == "\nTEST RESULT\n\n\n\nDATASET METADATA\n\n\n\n" and len(Prompt("", "", "")) == 36


def test_markdown_prompt():
    code = "import pandas as pd\n    df = pd.read_csv('x')"
    prompt = PydanticPrompt(code, "issue", "meta")
    assert prompt == (
        "\n## Code Snippet\n" + code + "\n\n## Test Metadata (Issues Detected)\nissue\n\n## Dataset Metadata\nmeta\n\n"
    )
    assert len(PydanticPrompt("", "", "")) == 78
    assert PydanticPrompt("a", "b", "c") != Prompt("a", "b", "c")
    assert PydanticPrompt("a", "b", "c").splitlines() == [
        "", "## Code Snippet", "a", "", "## Test Metadata (Issues Detected)", "b", "", "## Dataset Metadata", "c", ""
    ]


def test_prompts_are_plain_text():
    prompt = PydanticPrompt(code_snippet="x", test_result_metadata="y", dataset_metadata="z")
    assert isinstance(prompt, PydanticPrompt) and isinstance(prompt, Prompt) and isinstance(prompt, str)
    assert hash(prompt) == hash(str(prompt)) and prompt.upper() == str(prompt).upper()
    with pytest.raises(AttributeError):
        prompt.extra = 1
    made = Prompt._create_prompt("x", "y", "z")
    assert type(made) is str and type(PydanticPrompt._create_prompt("x", "y", "z")) is str


def test_construction_errors():
    with pytest.raises(TypeError):
        Prompt("only one")

    class Unprintable:
        def __format__(self, spec):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        PydanticPrompt(Unprintable(), "", "")
