"""The language-model provider and its three wrappers on the real LangChain
integrations, each really constructed and really called over HTTP against a
loopback server that speaks its service's wire protocol (OpenAI-style chat
completions, Ollama's generate endpoint, the Gemini REST API)."""
import json
import logging
import os
import pathlib
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm as m
from zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3]))
from llm_wire import LoopbackLLMServer  # noqa: E402

OPENAI_KEY = "sk-loopback-secret-0123456789"
GOOGLE_KEY = "g-loopback-secret-9876543210"


@pytest.fixture
def service(monkeypatch):
    """One loopback server for the three services; every client is pointed at
    it, the provider's cache is empty and no key comes from the caller's
    environment."""
    server = LoopbackLLMServer()
    monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
    monkeypatch.setenv("OLLAMA_HOST", server.url)
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", server.url)
    for name in ("ZORQ_LLM_ENABLED", "OPENAI_API_KEY", "GOOGLE_API_KEY", "ZORQ_LLM_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(m.LLMProvider, "_instance", None)
    yield server
    server.close()


def test_the_integrations_are_the_real_packages():
    import langchain_google_genai
    import langchain_ollama.llms
    import langchain_openai

    assert m.langchain_chat_openai_present and m.langchain_chat_google_present and m.langchain_chat_ollama_present
    assert isinstance(m.ChatGPT4oLLM(OPENAI_KEY).chat_model, langchain_openai.ChatOpenAI)
    assert isinstance(m.GoogleLLM(GOOGLE_KEY).chat_model, langchain_google_genai.ChatGoogleGenerativeAI)
    assert isinstance(m.LocalOllama().model, langchain_ollama.llms.OllamaLLM)


@pytest.mark.parametrize("switch", [None, "0", "false", "No", "OFF", "", " 0 "])
def test_models_stay_off_unless_switched_on(service, monkeypatch, switch):
    monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)
    if switch is not None:
        monkeypatch.setenv("ZORQ_LLM_ENABLED", switch)
    assert m.LLMProvider.get_instance() is None
    assert service.requests == []


@pytest.mark.parametrize(
    "absent, keys, kind, name",
    [
        ((), {"OPENAI_API_KEY": OPENAI_KEY, "GOOGLE_API_KEY": GOOGLE_KEY}, "ChatGPT4oLLM", 'ChatGPT4o running ("gpt-4o")'),
        ((), {"OPENAI_API_KEY": "", "GOOGLE_API_KEY": GOOGLE_KEY}, "GoogleLLM",
         'ChatGoogleGenerativeAI running ("gemini-2.0-flash-001")'),
        (("openai",), {"OPENAI_API_KEY": OPENAI_KEY, "GOOGLE_API_KEY": GOOGLE_KEY}, "GoogleLLM",
         'ChatGoogleGenerativeAI running ("gemini-2.0-flash-001")'),
        (("openai", "google"), {"OPENAI_API_KEY": OPENAI_KEY, "GOOGLE_API_KEY": GOOGLE_KEY}, "LocalOllama",
         'Local Ollama running ("llama3.1")'),
        ((), {}, "LocalOllama", 'Local Ollama running ("llama3.1")'),
    ],
)
def test_the_first_available_model_is_chosen_and_answers_over_the_wire(service, monkeypatch, absent, keys, kind, name):
    for integration in absent:
        monkeypatch.setattr(m, f"langchain_chat_{integration}_present", False)
    for variable, value in keys.items():
        monkeypatch.setenv(variable, value)
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "1")
    service.reply = "\n  an answer  \n\n"
    model = m.LLMProvider.get_instance()
    assert type(model).__name__ == kind and model.name == name
    reply = model.send_prompt("hello")
    # the chat models' answers are stripped, Ollama's comes back unchanged
    assert reply == ("\n  an answer  \n\n" if kind == "LocalOllama" else "an answer")
    assert len(service.requests) == 1


def test_nothing_available_gives_none_and_caches_nothing(service, monkeypatch):
    for integration in ("openai", "google", "ollama"):
        monkeypatch.setattr(m, f"langchain_chat_{integration}_present", False)
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "yes")
    monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)
    assert m.LLMProvider.get_instance() is None and m.LLMProvider._instance is None


def test_the_model_is_cached_and_hidden_while_switched_off(service, monkeypatch):
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)
    first = m.LLMProvider.get_instance()
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "0")
    assert m.LLMProvider.get_instance() is None
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "")
    assert m.LLMProvider.get_instance() is first and type(first).__name__ == "ChatGPT4oLLM"


def test_each_client_sends_its_model_prompt_and_key(service):
    service.reply = "ok"
    m.ChatGPT4oLLM(OPENAI_KEY, model="gpt-x", temperature=0.5).send_prompt("to openai")
    google = m.GoogleLLM(GOOGLE_KEY, model="gemini-pro-x")
    google.send_prompt("to google")
    m.LocalOllama("mistral").send_prompt("to ollama")
    openai, gemini, ollama = service.requests
    assert openai.path == "/v1/chat/completions"
    assert openai.headers["authorization"] == f"Bearer {OPENAI_KEY}"
    assert openai.body["model"] == "gpt-x" and openai.body["temperature"] == 0.5
    assert openai.body["messages"] == [{"content": "to openai", "role": "user"}]
    assert gemini.path == "/v1beta/models/gemini-pro-x:generateContent"
    assert gemini.headers["x-goog-api-key"] == GOOGLE_KEY
    assert gemini.body["contents"] == [{"parts": [{"text": "to google"}], "role": "user"}]
    assert gemini.body["generationConfig"]["temperature"] == 0.0
    assert ollama.path == "/api/generate" and ollama.body["model"] == "mistral" and ollama.body["prompt"] == "to ollama"
    assert google.name == 'ChatGoogleGenerativeAI running ("gemini-pro-x")'


def make_wrappers():
    return [m.ChatGPT4oLLM(OPENAI_KEY), m.GoogleLLM(GOOGLE_KEY), m.LocalOllama()]


EXPECTED_FAILURES = [
    "Error during ChatGPT4o prompt generation: ",
    "Error during ChatGoogleGenerativeAI gemini-2.0-flash-001 prompt generation",
    "Error during Ollama prompt generation.",
]


@pytest.mark.parametrize("behaviour", ["refuse", "fail", "stall"])
def test_service_failures_give_the_wrappers_errors_without_the_key(service, monkeypatch, caplog, behaviour):
    service.behaviour = behaviour
    service.echo_key = True            # a service that repeats the key it refused
    service.stall_seconds = 3.0
    monkeypatch.setenv("ZORQ_LLM_TIMEOUT", "0.3")
    caplog.set_level(logging.DEBUG)
    for wrapper, expected in zip(make_wrappers(), EXPECTED_FAILURES):
        with pytest.raises(ValueError) as raised:
            wrapper.send_prompt("hello")
        text = str(raised.value)
        assert text.startswith(expected) and raised.value.__cause__ is not None
        assert OPENAI_KEY not in text and GOOGLE_KEY not in text
    assert OPENAI_KEY not in caplog.text and GOOGLE_KEY not in caplog.text
    assert service.requests


def test_a_refused_openai_key_is_masked_in_the_error_text(service):
    service.behaviour, service.echo_key = "refuse", True
    with pytest.raises(ValueError) as raised:
        m.ChatGPT4oLLM(OPENAI_KEY).send_prompt("hello")
    assert "Incorrect API key provided: ***" in str(raised.value)
    assert OPENAI_KEY in str(raised.value.__cause__)   # the client's own error, kept as the cause


@pytest.mark.parametrize("value", ["0", "-1", "soon", "nan"])
def test_a_bad_timeout_setting_is_named(service, monkeypatch, value):
    monkeypatch.setenv("ZORQ_LLM_TIMEOUT", value)
    with pytest.raises(ValueError) as raised:
        m.ChatGPT4oLLM(OPENAI_KEY)
    assert "ZORQ_LLM_TIMEOUT must be a positive number of seconds" in str(raised.value.__cause__ or raised.value)


def test_the_profiler_judges_rules_over_the_wire_and_stores_no_key(service, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("ZORQ_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)
    frame = pd.DataFrame({"age": [30, 40, 50], "zone": ["a", "b", "a"]})
    profiler = DataProfiler(frame)
    assert type(profiler.llm).__name__ == "ChatGPT4oLLM"
    rule = {"rule_id": "r1", "name": "pandas_logic_test", "description": "age is positive", "parameters": {},
            "metadata": {}}
    service.reply = "Judged: " + json.dumps({"rule_evaluations": [{"rule id": "r1", "evaluation": "valid"}]})
    judged = profiler.evaluate_rule_validity([rule])
    assert judged and "r1" in json.dumps(judged)
    assert service.requests and "age is positive" in json.dumps(service.requests[-1].body)
    assert OPENAI_KEY not in caplog.text
    data_home = pathlib.Path(os.environ["XDG_DATA_HOME"])
    for path in data_home.rglob("*"):
        if path.is_file():
            assert OPENAI_KEY.encode() not in path.read_bytes(), path


def test_missing_integrations_are_reported_by_the_constructors():
    # a child interpreter in which the integrations cannot be imported (the
    # flags are set once, when the module loads)
    script = textwrap.dedent(
        """
        import json, sys
        for name in ("langchain_openai", "langchain_google_genai", "langchain_ollama", "langchain_ollama.llms"):
            sys.modules[name] = None
        from zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm as m
        out = [m.langchain_chat_openai_present, m.langchain_chat_google_present, m.langchain_chat_ollama_present]
        for make in (lambda: m.ChatGPT4oLLM("sk"), lambda: m.GoogleLLM("g"), lambda: m.LocalOllama()):
            try:
                make()
            except Exception as error:
                out.append([type(error).__name__, str(error)])
        print(json.dumps(out))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [
        False, False, False,
        ["ImportError", "LangChain's ChatOpenAI integration is not installed."],
        ["ImportError", "LangChain's ChatGoogleGenerativeAI integration is not installed."],
        ["LLMLoadingError", "Error loading Ollama model."],
    ]
