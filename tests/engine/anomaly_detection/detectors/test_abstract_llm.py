"""The language-model provider against fake LangChain integrations placed on
the module path of a child interpreter (the integrations are detected once,
when the provider's module loads)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

FAKES = {
    "langchain_core/__init__.py": "",
    "langchain_core/messages.py": """
        class HumanMessage:
            def __init__(self, content):
                self.content = content
    """,
    "langchain_openai/__init__.py": """
        CALLS = []

        class Reply:
            def __init__(self, content):
                self.content = content

        class ChatOpenAI:
            def __init__(self, **options):
                if options.get("api_key") == "bad-key":
                    raise RuntimeError("refused")
                CALLS.append(options)

            def invoke(self, messages):
                text = messages[0].content
                if text == "fail":
                    raise RuntimeError("service down")
                return Reply("\\n  openai: " + text + "  \\n\\n")
    """,
    "langchain_google_genai/__init__.py": """
        CALLS = []

        class Reply:
            def __init__(self, content):
                self.content = content

        class ChatGoogleGenerativeAI:
            def __init__(self, **options):
                CALLS.append(options)

            def invoke(self, messages):
                if messages[0].content == "fail":
                    raise RuntimeError("quota")
                return Reply("  google: " + messages[0].content + "\\n")
    """,
    "langchain_ollama/__init__.py": "",
    "langchain_ollama/llms.py": """
        CALLS = []

        class OllamaLLM:
            def __init__(self, **options):
                CALLS.append(options)

            def invoke(self, prompt):
                if prompt == "fail":
                    raise RuntimeError("no server")
                return " ollama: " + prompt + "\\n"
    """,
}

PACKAGES = {"openai": ["langchain_openai"], "google": ["langchain_google_genai"], "ollama": ["langchain_ollama"],
            "messages": ["langchain_core"]}

PROBE = """
import json, os
from zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm as m

def describe(model):
    if model is None:
        return None
    return {"kind": type(model).__name__, "name": model.name, "reply": model.send_prompt("hello")}
"""


def run(tmp_path, body, present=("openai", "google", "ollama", "messages"), **environment):
    fakes = tmp_path / "fakes"
    for relative, text in FAKES.items():
        if relative.split("/")[0] not in sum((PACKAGES[p] for p in present), []):
            continue
        path = fakes / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    env = {k: v for k, v in os.environ.items() if k not in ("ZORQ_LLM_ENABLED", "OPENAI_API_KEY", "GOOGLE_API_KEY")}
    env.update(environment)
    env["PYTHONPATH"] = str(fakes)
    code = PROBE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("switch", [None, "0", "false", "No", "OFF", "", " 0 "])
def test_models_stay_off_unless_switched_on(tmp_path, switch):
    environment = {"OPENAI_API_KEY": "sk-1"}
    if switch is not None:
        environment["ZORQ_LLM_ENABLED"] = switch
    result = run(tmp_path, "print(json.dumps(describe(m.LLMProvider.get_instance())))", **environment)
    assert result is None


@pytest.mark.parametrize(
    "present, keys, kind, name, reply",
    [
        (("openai", "google", "ollama", "messages"), {"OPENAI_API_KEY": "sk", "GOOGLE_API_KEY": "g"}, "ChatGPT4oLLM",
         'ChatGPT4o running ("gpt-4o")', "openai: hello"),
        (("openai", "google", "ollama", "messages"), {"OPENAI_API_KEY": "", "GOOGLE_API_KEY": "g"}, "GoogleLLM",
         'ChatGoogleGenerativeAI running ("gemini-2.0-flash-001")', "google: hello"),
        (("google", "ollama", "messages"), {"OPENAI_API_KEY": "sk", "GOOGLE_API_KEY": "g"}, "GoogleLLM",
         'ChatGoogleGenerativeAI running ("gemini-2.0-flash-001")', "google: hello"),
        (("openai", "google", "ollama"), {"OPENAI_API_KEY": "sk", "GOOGLE_API_KEY": "g"}, "LocalOllama",
         'Local Ollama running ("llama3.1")', " ollama: hello\n"),
        (("openai", "google", "ollama", "messages"), {}, "LocalOllama", 'Local Ollama running ("llama3.1")',
         " ollama: hello\n"),
    ],
)
def test_the_first_available_model_is_chosen(tmp_path, present, keys, kind, name, reply):
    result = run(tmp_path, "print(json.dumps(describe(m.LLMProvider.get_instance())))", present=present,
                 ZORQ_LLM_ENABLED="1", **keys)
    assert result == {"kind": kind, "name": name, "reply": reply}


def test_nothing_available_gives_none_and_caches_nothing(tmp_path):
    body = """
    first = m.LLMProvider.get_instance()
    print(json.dumps([first is None, m.LLMProvider._instance is None, m.langchain_chat_openai_present]))
    """
    assert run(tmp_path, body, present=(), ZORQ_LLM_ENABLED="yes", OPENAI_API_KEY="sk") == [True, True, False]


def test_the_model_is_cached_and_hidden_while_switched_off(tmp_path):
    body = """
    first = m.LLMProvider.get_instance()
    os.environ["ZORQ_LLM_ENABLED"] = "0"
    hidden = m.LLMProvider.get_instance()
    os.environ["ZORQ_LLM_ENABLED"] = "1"
    os.environ["OPENAI_API_KEY"] = ""
    print(json.dumps([hidden is None, m.LLMProvider.get_instance() is first, type(first).__name__]))
    """
    assert run(tmp_path, body, ZORQ_LLM_ENABLED="1", OPENAI_API_KEY="sk") == [True, True, "ChatGPT4oLLM"]


def test_clients_receive_their_settings(tmp_path):
    body = """
    import langchain_openai, langchain_google_genai, langchain_ollama.llms
    m.ChatGPT4oLLM("sk-1", model="gpt-x", temperature=0.5)
    google = m.GoogleLLM("g-1", model="gemini-pro-x")
    m.LocalOllama("mistral")
    print(json.dumps([langchain_openai.CALLS, langchain_google_genai.CALLS, langchain_ollama.llms.CALLS, google.name]))
    """
    openai, google, ollama, google_name = run(tmp_path, body)
    assert openai == [{"model": "gpt-x", "temperature": 0.5, "api_key": "sk-1"}]
    assert google == [{"model": "gemini-pro-x", "temperature": 0.0, "max_tokens": None, "max_retries": 2,
                       "google_api_key": "g-1"}]
    assert ollama == [{"model": "mistral"}]
    assert google_name == 'ChatGoogleGenerativeAI running ("gemini-pro-x")'


def test_failures_carry_their_cause(tmp_path):
    body = """
    out = []
    for model in (m.ChatGPT4oLLM("sk"), m.GoogleLLM("g"), m.LocalOllama()):
        try:
            model.send_prompt("fail")
        except ValueError as error:
            out.append([str(error), type(error.__cause__).__name__])
    try:
        m.ChatGPT4oLLM("bad-key")
    except ValueError as error:
        out.append([str(error), str(error.__cause__)])
    print(json.dumps(out))
    """
    assert run(tmp_path, body) == [
        ["Error during ChatGPT4o prompt generation: service down", "RuntimeError"],
        ["Error during ChatGoogleGenerativeAI gemini-2.0-flash-001 prompt generation", "RuntimeError"],
        ["Error during Ollama prompt generation.", "RuntimeError"],
        ["Error loading ChatGPT4o model", "refused"],
    ]


def test_missing_integrations_are_reported_by_the_constructors(tmp_path):
    body = """
    out = []
    for make in (lambda: m.ChatGPT4oLLM("sk"), lambda: m.GoogleLLM("g"), lambda: m.LocalOllama()):
        try:
            make()
        except Exception as error:
            out.append([type(error).__name__, str(error)])
    print(json.dumps(out))
    """
    assert run(tmp_path, body, present=("messages",)) == [
        ["ImportError", "LangChain's ChatOpenAI integration is not installed."],
        ["ImportError", "LangChain's ChatGoogleGenerativeAI integration is not installed."],
        ["LLMLoadingError", "Error loading Ollama model."],
    ]
