// Module zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm:
// the language-model interface, the wrappers of the three supported services
// and the provider that decides whether a model may be used, and which one.
//
// The switch ZORQ_LLM_ENABLED is read at every request: unset, empty, "0",
// "false", "no" or "off" (any case) keep every model off, so no data leaves
// the machine unless it is turned on on purpose.
//
// Every request to a service is bounded in time: ZORQ_LLM_TIMEOUT seconds
// (default 120), read when a wrapper is made, bound the whole request --
// connecting, every read, and the client's own retries. The clients' time-outs
// bound one read each (a service that sends one chunk a second never trips
// them), so each prompt runs as the client's coroutine on one event loop
// that a thread of this module keeps (the clients' pooled connections stay
// valid between prompts), under asyncio.wait_for: at the bound the request
// is cancelled, its connection closed, and the caller gets a ValueError
// naming the setting. The caller's thread only waits, whether or not it runs
// an event loop of its own.
//
// The service key goes to its client only: it is written into no log line,
// and a failure's text has every run of 6 or more characters of the key
// masked (a service may repeat it whole, or split). The wrappers' errors are
// raised without the client's exception chained to them (it holds the key
// as the service sent it): they carry its kind (`service_error_kind`) and
// the service's status (`status_code`, None when there was no answer).
#include "engine/anomaly_detection/detectors/llm_data_profiler/abstract_llm.h"
#include "host/host.h"
#include "kernels/secret_runs.h"

#include <algorithm>
#include <cmath>
#include <string>

using namespace zq;

namespace {

// the name of the wrappers' logger
constexpr const char *kModule = "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm";

void info(nb::handle self, const std::string &message) { self.attr("logger").attr("info")(nb::str(message.c_str())); }
bool flag(const char *name) {
    return truthy(replaceable(language_models::abstract_llm_module, name, language_models::kIntegrationFlag));
}

// An integration class, or None when its package is absent.
nb::object ollama_class() { return opt_imp("langchain_ollama.llms.OllamaLLM"); }
nb::object openai_class() { return opt_imp("langchain_openai.ChatOpenAI"); }
nb::object google_class() { return opt_imp("langchain_google_genai.ChatGoogleGenerativeAI"); }
nb::object message_class() { return opt_imp("langchain_core.messages.HumanMessage"); }

bool switch_is_off() {
    nb::object value = imp("os.environ").attr("get")("ZORQ_LLM_ENABLED", "0");
    std::string text = str(value.attr("strip")().attr("lower")());
    return text.empty() || text == "0" || text == "false" || text == "no" || text == "off";
}

// The non-empty value of an environment variable, or None.
nb::object key_from_environment(const char *name) {
    nb::object value = imp("os.environ").attr("get")(name, "");
    return py_len(value) > 0 ? value : nb::none();
}

// The bound of one whole request in seconds: ZORQ_LLM_TIMEOUT, a finite
// number above 0, else 120.
constexpr double kLongestTimeout = 1e6;  // seconds (11 days)

nb::object request_timeout() {
    nb::object value = imp("os.environ").attr("get")("ZORQ_LLM_TIMEOUT", "");
    if (py_len(value.attr("strip")()) == 0) return nb::float_(120.0);
    double seconds = 0.0;
    try {
        seconds = nb::cast<double>(imp("builtins.float")(value));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        seconds = std::nan("");
    }
    if (!(seconds > 0.0 && seconds <= kLongestTimeout))
        raise_value_error("ZORQ_LLM_TIMEOUT must be a positive number of seconds, not " + str(nb::repr(value)) +
                          ": it takes a finite number above 0 and at most 1000000 (such as 30 or 2.5), the bound of "
                          "a whole request to the language-model service, retries included; unset or empty, 120.");
    return nb::float_(seconds);
}

// `text` with every run of 6 or more characters of the key masked (a key of
// 4 or 5 characters: each whole occurrence).
std::string without_key(const std::string &text, const std::string &key) {
    if (key.size() < 4) return text;
    return kernels::mask_secret_runs(text, key, std::min<size_t>(6, key.size()));
}

// The event loop every request to a service runs on, in a thread of its own
// (started on first use, and again in a process forked since).
nb::object service_loop() {
    // kept for the process and never destroyed: the interpreter may be gone by then
    static nb::object *loop = new nb::object(), *thread = new nb::object();
    if (loop->is_valid() && thread->is_valid() && truthy(thread->attr("is_alive")())) return *loop;
    *loop = imp("asyncio.new_event_loop")();
    *thread = kw_call(imp("threading.Thread"), {},
                      {{"target", loop->attr("run_forever")}, {"name", nb::str("zorq-llm-requests")},
                       {"daemon", nb::bool_(true)}});
    thread->attr("start")();
    return *loop;
}

// Raised by bounded() when the whole request outlasted its bound.
struct RequestTimedOut {
    double seconds;
};

// The client's coroutine `call(argument)` run to its end on the service loop
// within `seconds`: cancelled at the bound (RequestTimedOut). The caller
// waits with the interpreter released; an interruption of the wait (Ctrl-C)
// cancels the request too.
nb::object bounded(nb::handle call, nb::handle argument, nb::handle seconds) {
    double bound = nb::cast<double>(seconds);
    nb::object loop = service_loop();
    nb::object limited = kw_call(imp("asyncio.wait_for"), {call(argument)}, {{"timeout", seconds}});
    nb::object future = imp("asyncio.run_coroutine_threadsafe")(limited, loop);
    try {
        // wait_for ends the coroutine at the bound; the margin covers its
        // cancellation, and a loop held by a client's blocking code
        return future.attr("result")(nb::float_(bound + 5.0));
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_TimeoutError)) {
            future.attr("cancel")();
            throw RequestTimedOut{bound};
        }
        if (!error.matches(PyExc_Exception)) future.attr("cancel")();
        throw;
    }
}

// The service's status code in a client's error or the errors it was
// raised from, nearest first (OpenAI's status_code, Google's code), or None.
nb::object status_of(nb::handle error) {
    nb::object current = nb::borrow(error);
    for (int depth = 0; depth < 8 && !current.is_none(); ++depth) {
        for (const char *name : {"status_code", "code"}) {
            nb::object status = nb::getattr(current, name, nb::none());
            if (PyLong_Check(status.ptr()) && !PyBool_Check(status.ptr())) return status;
        }
        nb::object cause = nb::getattr(current, "__cause__", nb::none());
        current = cause.is_none() ? nb::getattr(current, "__context__", nb::none()) : cause;
    }
    return nb::none();
}

// Raises ValueError(`message` and the client's error text, the key's runs
// masked) without the client's error chained: its kind and the service's
// status are kept as attributes and in the text.
[[noreturn]] void raise_service_error(const std::string &message, nb::python_error &error, const std::string &key) {
    nb::object kind = nb::handle(error.type()).attr("__name__");
    nb::object status = status_of(error.value());
    std::string text;
    try {
        text = str(nb::str(error.value()));
    } catch (nb::python_error &) {
        text = "";
    }
    std::string detail = str(kind) + (status.is_none() ? std::string() : ", status " + str(nb::str(status)));
    std::string full = without_key(message + text + " (" + detail + ")", key);
    nb::object raised = nb::handle(PyExc_ValueError)(nb::str(full.c_str(), full.size()));
    nb::setattr(raised, "service_error_kind", kind);
    nb::setattr(raised, "status_code", status);
    nb::setattr(raised, "__cause__", nb::none());
    nb::setattr(raised, "__context__", nb::none());
    nb::setattr(raised, "__suppress_context__", nb::bool_(true));
    PyErr_SetObject(PyExc_ValueError, raised.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_timed_out(const std::string &message, const RequestTimedOut &timed_out) {
    std::string seconds = str(nb::str(nb::float_(timed_out.seconds)));
    std::string full = message + "the service did not answer within ZORQ_LLM_TIMEOUT (" + seconds +
                       " seconds), the bound of the whole request, retries included. Set ZORQ_LLM_TIMEOUT to a "
                       "larger number of seconds for a slower service.";
    nb::object raised = nb::handle(PyExc_ValueError)(nb::str(full.c_str(), full.size()));
    nb::setattr(raised, "service_error_kind", nb::str("TimeoutError"));
    nb::setattr(raised, "status_code", nb::none());
    PyErr_SetObject(PyExc_ValueError, raised.ptr());
    throw nb::python_error();
}

// The key a chat client holds (a pydantic SecretStr), or "".
std::string client_key(nb::handle chat_model, const char *field) {
    nb::object secret = nb::getattr(chat_model, field, nb::none());
    if (secret.is_none()) return "";
    return str(secret.attr("get_secret_value")());
}

// A chat model's reply to one prompt within the wrapper's bound: the
// content of its answer, stripped.
nb::object chat_reply(nb::handle self, nb::handle chat_model, nb::handle prompt) {
    nb::object message = kw_call(message_class(), {}, {{"content", prompt}});
    nb::list messages;
    messages.append(message);
    return bounded(chat_model.attr("ainvoke"), messages, self.attr("_request_timeout")).attr("content").attr("strip")();
}

void init_ollama(nb::handle self, nb::handle model_name) {
    nb::setattr(self, "logger", logger(kModule));
    nb::object timeout = request_timeout();  // a bad setting is refused as itself
    nb::setattr(self, "_request_timeout", timeout);
    try {
        info(self, "Loading Ollama model '" + str(model_name) + "'...");
        nb::setattr(self, "model_name", model_name);
        nb::object client_class = ollama_class();
        if (client_class.is_none()) raise(PyExc_ImportError, "LangChain's Ollama integration is not installed.");
        nb::dict client_options;
        client_options["timeout"] = timeout;
        nb::setattr(self, "model", kw_call(client_class, {}, {{"model", model_name}, {"client_kwargs", client_options}}));
        info(self, "Ollama model loaded successfully.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_from(language_models::llm_loading_error_class.get(), "Error loading Ollama model.", error);
    }
}

nb::object ollama_prompt(nb::handle self, nb::handle prompt) {
    const std::string message = "Error during Ollama prompt generation. ";
    try {
        return bounded(self.attr("model").attr("ainvoke"), prompt, self.attr("_request_timeout"));
    } catch (const RequestTimedOut &timed_out) {
        raise_timed_out(message, timed_out);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_service_error(message, error, "");
    }
}

void init_openai(nb::handle self, nb::handle api_key, nb::handle model, nb::handle temperature) {
    nb::setattr(self, "logger", logger(kModule));
    info(self, "Loading ChatGPT4o model '" + str(model) + "' using LangChain's ChatOpenAI...");
    if (!flag("langchain_chat_openai_present")) raise(PyExc_ImportError, "LangChain's ChatOpenAI integration is not installed.");
    nb::setattr(self, "model", model);
    nb::object timeout = request_timeout();
    nb::setattr(self, "_request_timeout", timeout);
    try {
        nb::setattr(self, "chat_model", kw_call(openai_class(), {},
                                                {{"model", model}, {"temperature", temperature}, {"api_key", api_key},
                                                 {"timeout", timeout}}));
        info(self, "ChatGPT4o model (via ChatOpenAI) loaded successfully.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        std::string key = PyUnicode_Check(api_key.ptr()) ? str(api_key) : std::string();
        raise_service_error("Error loading ChatGPT4o model: ", error, key);
    }
}

nb::object openai_prompt(nb::handle self, nb::handle prompt) {
    const std::string message = "Error during ChatGPT4o prompt generation: ";
    try {
        return chat_reply(self, self.attr("chat_model"), prompt);
    } catch (const RequestTimedOut &timed_out) {
        raise_timed_out(message, timed_out);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_service_error(message, error, client_key(self.attr("chat_model"), "openai_api_key"));
    }
}

// The Google client is asked for the model this wrapper was made with.
void init_google(nb::handle self, nb::handle api_key, nb::handle model, nb::handle temperature) {
    nb::setattr(self, "logger", logger(kModule));
    info(self, "Loading Google GenAI model '" + str(model) + "' using LangChain's ChatGoogleGenerativeAI..");
    if (!flag("langchain_chat_google_present"))
        raise(PyExc_ImportError, "LangChain's ChatGoogleGenerativeAI integration is not installed.");
    nb::setattr(self, "model", model);
    nb::object timeout = request_timeout();
    nb::setattr(self, "_request_timeout", timeout);
    try {
        nb::setattr(self, "chat_model",
                    kw_call(google_class(), {},
                            {{"model", model}, {"temperature", temperature}, {"max_tokens", nb::none()},
                             {"max_retries", nb::int_(2)}, {"google_api_key", api_key},
                             {"timeout", timeout}}));
        info(self, str(model) + " model (via ChatGoogleGenerativeAI) loaded successfully.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        std::string key = PyUnicode_Check(api_key.ptr()) ? str(api_key) : std::string();
        raise_service_error("Error loading ChatGoogleGenerativeAI model '" + str(model) + "': ", error, key);
    }
}

nb::object google_prompt(nb::handle self, nb::handle prompt) {
    const std::string message = "Error during ChatGoogleGenerativeAI " + str(self.attr("model")) + " prompt generation: ";
    try {
        return chat_reply(self, self.attr("chat_model"), prompt);
    } catch (const RequestTimedOut &timed_out) {
        raise_timed_out(message, timed_out);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_service_error(message, error, client_key(self.attr("chat_model"), "google_api_key"));
    }
}

nb::object quoted_name(const char *prefix, nb::handle model_name) {
    return nb::str((std::string(prefix) + "\"" + str(model_name) + "\")").c_str());
}

// The switch first, then the cached model, then the first service that is
// both installed and configured: OpenAI, Google, a local Ollama.
nb::object get_instance(nb::handle cls) {
    if (switch_is_off()) return nb::none();
    if (!cls.attr("_instance").is_none()) return cls.attr("_instance");
    nb::object model = nb::none();
    nb::object key;
    if (flag("langchain_chat_openai_present") && !(key = key_from_environment("OPENAI_API_KEY")).is_none())
        model = language_models::openai_model_class.get()(key);
    else if (flag("langchain_chat_google_present") && !(key = key_from_environment("GOOGLE_API_KEY")).is_none())
        model = language_models::google_model_class.get()(key);
    else if (flag("langchain_chat_ollama_present"))
        model = language_models::local_ollama_class.get()();
    if (!model.is_none()) nb::setattr(cls, "_instance", model);
    return model;
}

nb::object make_llm(nb::module_ &m) {
    ClassNs ns(m, "LLM", "A language model: one prompt in, its text reply out.");
    ns.abstract("send_prompt", Sig().self().at("prompt", "str").returns("str"),
                "Sends one prompt and returns the model's text reply; failures are raised as ValueError.");
    ns.abstract_property("name", "The human-readable name of the model.");
    return ns.make_abc();
}

nb::object make_ollama(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "LocalOllama", "A model served by a local Ollama server.");
    ns.method("__init__", Sig().self().at("model_name", "str", nb::str("llama3.1")), &init_ollama);
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"), &ollama_prompt);
    ns.property("name", "str", [](nb::handle self) { return quoted_name("Local Ollama running (", self.attr("model_name")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_openai(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "ChatGPT4oLLM", "An OpenAI chat model.");
    ns.method("__init__", Sig().self().at("openai_api_key", "str").at("model", "str", nb::str("gpt-4o"))
                              .at("temperature", "float", nb::float_(0.0)), &init_openai);
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"), &openai_prompt);
    ns.property("name", "str", [](nb::handle self) { return quoted_name("ChatGPT4o running (", self.attr("model")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_google(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "GoogleLLM", "A Google Gemini chat model.");
    ns.method("__init__", Sig().self().at("google_api_key", "str").at("model", "str", nb::str("gemini-2.0-flash-001"))
                              .at("temperature", "float", nb::float_(0.0)), &init_google);
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"), &google_prompt);
    ns.property("name", "str", [](nb::handle self) { return quoted_name("ChatGoogleGenerativeAI running (", self.attr("model")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_provider(nb::module_ &m) {
    ClassNs ns(m, "LLMProvider", "Decides whether a language model may be used, and which one.");
    ns.attr("_instance", nb::none());
    ns.classmethod("get_instance", Sig().cls().returns("LLM | None"), &get_instance,
                   "The process's language model, or None when models are switched off or none is available.");
    return ns.make();
}

void def_flags(nb::module_ &m) {
    bool messages = !message_class().is_none();
    m.attr("langchain_chat_ollama_present") = nb::bool_(!ollama_class().is_none());
    m.attr("langchain_chat_openai_present") = nb::bool_(messages && !openai_class().is_none());
    m.attr("langchain_chat_google_present") = nb::bool_(messages && !google_class().is_none());
}

void def_models(nb::module_ &m) {
    nb::object base = make_llm(m);
    m.attr("LLM") = base;
    language_models::local_ollama_class.define(m, make_ollama(m, base));
    language_models::openai_model_class.define(m, make_openai(m, base));
    language_models::google_model_class.define(m, make_google(m, base));
}

}  // namespace

bool zq::language_models::models_switched_off() { return switch_is_off(); }

ZQ_MODULE(init_engine_anomaly_detection_detectors_llm_data_profiler_abstract_llm,
          "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm") {
    language_models::llm_loading_error_class.define(
        m, make_exception(m, "LLMLoadingError", PyExc_Exception, "A model could not be loaded."));
    def_flags(m);
    def_models(m);
    language_models::llm_provider_class.define(m, make_provider(m));
}
