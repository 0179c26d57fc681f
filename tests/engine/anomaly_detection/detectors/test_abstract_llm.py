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
from llm_wire import LoopbackLLMServer, key_runs_in  # noqa: E402

# mixed case, as real keys are, so a service's lower-cased echo differs from the key
OPENAI_KEY = "sk-Lb7Qx2Mv9Rt4Zw8Nc3Hj6Yp1Ks5Gd0Fe"
GOOGLE_KEY = "g-Ws4Tn8Pq1Xv6Bm3Ld9Rc2Hk7Jy5Zf0Ua"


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
        assert text.startswith(expected) and raised.value.__cause__ is None
        assert OPENAI_KEY not in text and GOOGLE_KEY not in text
    assert OPENAI_KEY not in caplog.text and GOOGLE_KEY not in caplog.text
    assert service.requests


@pytest.mark.parametrize("echo", [True, "split", "lower", "spaced"],
                         ids=["whole", "split-in-two", "lower-cased", "spaced-out"])
@pytest.mark.parametrize("make, key, kind", [
    (lambda: m.ChatGPT4oLLM(OPENAI_KEY), OPENAI_KEY, "AuthenticationError"),
    (lambda: m.GoogleLLM(GOOGLE_KEY), GOOGLE_KEY, "Error")], ids=["openai", "google"])
def test_a_key_the_service_repeats_reaches_no_part_of_the_traceback(service, make, key, kind, echo):
    import traceback

    service.behaviour, service.echo_key = "refuse", echo
    with pytest.raises(ValueError) as raised:
        make().send_prompt("hello")
    error = raised.value
    assert "Incorrect API key provided: ***" in str(error)
    # the client's error, which holds the key as the service sent it, is not chained
    assert error.__cause__ is None and error.__context__ is None and error.__suppress_context__
    shown = "".join(traceback.format_exception(error))
    assert key_runs_in(shown, key) == [] and key_runs_in(repr(error.args), key) == []
    # what the client's error told is kept: its kind and the service's status
    assert error.status_code == 401
    assert error.service_error_kind.endswith(kind) and f"({error.service_error_kind}, status 401)" in str(error)


@pytest.mark.parametrize("value", ["0", "-1", "soon", "abc", "nan", "inf", "-inf", "1e300"])
@pytest.mark.parametrize("make", [lambda: m.ChatGPT4oLLM(OPENAI_KEY), lambda: m.GoogleLLM(GOOGLE_KEY),
                                  lambda: m.LocalOllama()], ids=["openai", "google", "ollama"])
def test_a_bad_timeout_setting_is_refused_naming_it_and_its_values(service, monkeypatch, value, make):
    monkeypatch.setenv("ZORQ_LLM_TIMEOUT", value)
    with pytest.raises(ValueError) as raised:
        make()
    text = str(raised.value)
    assert text.startswith(f"ZORQ_LLM_TIMEOUT must be a positive number of seconds, not {value!r}")
    assert "a finite number above 0" in text and "unset or empty, 120" in text
    assert service.requests == []


@pytest.mark.parametrize("behaviour", ["trickle", "stall"])
def test_the_timeout_bounds_the_whole_request_retries_included(service, monkeypatch, behaviour):
    """A service that sends one byte a second (each read answered within the
    clients' own time-outs), or none at all while the clients retry: every
    wrapper gives up at ZORQ_LLM_TIMEOUT, and answers again afterwards."""
    import time

    service.behaviour, service.stall_seconds = behaviour, 20.0
    monkeypatch.setenv("ZORQ_LLM_TIMEOUT", "2")
    for wrapper, expected in zip(make_wrappers(), EXPECTED_FAILURES):
        started = time.monotonic()
        with pytest.raises(ValueError) as raised:
            wrapper.send_prompt("hello")
        elapsed = time.monotonic() - started
        assert 1.9 < elapsed < 3.5, (type(wrapper).__name__, elapsed)
        assert str(raised.value).startswith(expected) and "ZORQ_LLM_TIMEOUT (2.0 seconds)" in str(raised.value)
        assert raised.value.service_error_kind == "TimeoutError" and raised.value.status_code is None
    service.behaviour, service.reply = "ok", "fine"
    assert [wrapper.send_prompt("again").strip() for wrapper in make_wrappers()] == ["fine"] * 3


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
