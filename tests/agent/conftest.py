"""A stand-in for pydantic-ai where the library is not installed: the three
names the agent builds on, recording what they were given. Installed before
any test runs, so the agent finds it on first use."""
import importlib.machinery
import importlib.util
import sys
import types

import pytest

PYDANTIC_AI_INSTALLED = importlib.util.find_spec("pydantic_ai") is not None


class StandInProvider:
    def __init__(self, *, api_key):
        self.api_key = api_key


class StandInModel:
    def __init__(self, model_name, *, provider):
        self.model_name, self.provider = model_name, provider


class StandInAgent:
    def __init__(self, model, *, system_prompt, output_type):
        self.model, self.system_prompt, self.output_type = model, system_prompt, output_type

    def run_sync(self, prompt):
        raise AssertionError("the stand-in agent is never asked; tests swap in their own")


def install_stand_in():
    package = types.ModuleType("pydantic_ai")
    providers, providers_google = types.ModuleType("pydantic_ai.providers"), types.ModuleType("pydantic_ai.providers.google")
    models, models_google = types.ModuleType("pydantic_ai.models"), types.ModuleType("pydantic_ai.models.google")
    providers_google.GoogleProvider = StandInProvider
    models_google.GoogleModel = StandInModel
    package.Agent = StandInAgent
    package.STAND_IN = True
    package.providers, providers.google = providers, providers_google
    package.models, models.google = models, models_google
    for module in (package, providers, providers_google, models, models_google):
        module.__spec__ = importlib.machinery.ModuleSpec(module.__name__, None)
        sys.modules[module.__name__] = module


if not PYDANTIC_AI_INSTALLED:
    install_stand_in()


class ScriptedModel:
    """Answers run_sync with the scripted answers in turn: a code text gives a
    run whose output is a CodeFixOutput, an exception is raised."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.prompts = []

    def run_sync(self, prompt):
        from zorq_quorvel.agent.implementations.pydantic_agent import CodeFixOutput

        self.prompts.append(prompt)
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return types.SimpleNamespace(output=CodeFixOutput(fixed_code=answer, fix_description="changed"))


@pytest.fixture
def scripted():
    return ScriptedModel
