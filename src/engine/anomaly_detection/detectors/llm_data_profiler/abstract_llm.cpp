// Module zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm:
// the language-model interface, the wrappers of the three supported services
// and the provider that decides whether a model may be used, and which one.
//
// The switch ZORQ_LLM_ENABLED is read at every request: unset, empty, "0",
// "false", "no" or "off" (any case) keep every model off, so no data leaves
// the machine unless it is turned on on purpose.
//
// Every request to a service is bounded in time: ZORQ_LLM_TIMEOUT seconds
// (default 120), read when a wrapper is made. Without a bound a service that
// stops answering holds its caller for ten minutes (OpenAI's client) or for
// ever (Ollama's). The service key goes to its client only: it is written
// into no log line, and a failure's text that repeats it has it masked.
#include "engine/anomaly_detection/detectors/llm_data_profiler/abstract_llm.h"
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

constexpr const char *kModule = "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm";

nb::object module_attr(const char *name) { return import_module(kModule).attr(name); }
void info(nb::handle self, const std::string &message) { self.attr("logger").attr("info")(nb::str(message.c_str())); }
bool flag(const char *name) { return truthy(module_attr(name)); }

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

// The bound of one request in seconds: ZORQ_LLM_TIMEOUT, a positive number,
// else 120.
nb::object request_timeout() {
    nb::object value = imp("os.environ").attr("get")("ZORQ_LLM_TIMEOUT", "");
    if (py_len(value.attr("strip")()) == 0) return nb::float_(120.0);
    double seconds = 0.0;
    try {
        seconds = nb::cast<double>(imp("builtins.float")(value));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
    }
    if (!(seconds > 0.0 && seconds < 1e9))
        raise_value_error("ZORQ_LLM_TIMEOUT must be a positive number of seconds, not " + str(nb::repr(value)) + ".");
    return nb::float_(seconds);
}

// `text` with every occurrence of the key masked.
std::string without_key(std::string text, const std::string &key) {
    if (key.size() < 4) return text;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), "***");
    return text;
}

// The key a chat client holds (a pydantic SecretStr), or "".
std::string client_key(nb::handle chat_model, const char *field) {
    nb::object secret = nb::getattr(chat_model, field, nb::none());
    if (secret.is_none()) return "";
    return str(secret.attr("get_secret_value")());
}

// A chat model's reply to one prompt: the content of its answer, stripped.
nb::object chat_reply(nb::handle chat_model, nb::handle prompt) {
    nb::object message = kw_call(message_class(), {}, {{"content", prompt}});
    nb::list messages;
    messages.append(message);
    return chat_model.attr("invoke")(messages).attr("content").attr("strip")();
}

void init_ollama(nb::handle self, nb::handle model_name) {
    nb::setattr(self, "logger", logger(kModule));
    try {
        info(self, "Loading Ollama model '" + str(model_name) + "'...");
        nb::setattr(self, "model_name", model_name);
        nb::object client_class = ollama_class();
        if (client_class.is_none()) raise(PyExc_ImportError, "LangChain's Ollama integration is not installed.");
        nb::dict client_options;
        client_options["timeout"] = request_timeout();
        nb::setattr(self, "model", kw_call(client_class, {}, {{"model", model_name}, {"client_kwargs", client_options}}));
        info(self, "Ollama model loaded successfully.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_from(module_attr("LLMLoadingError"), "Error loading Ollama model.", error);
    }
}

nb::object ollama_prompt(nb::handle self, nb::handle prompt) {
    try {
        return self.attr("model").attr("invoke")(prompt);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_from(PyExc_ValueError, "Error during Ollama prompt generation.", error);
    }
}

void init_openai(nb::handle self, nb::handle api_key, nb::handle model, nb::handle temperature) {
    nb::setattr(self, "logger", logger(kModule));
    info(self, "Loading ChatGPT4o model '" + str(model) + "' using LangChain's ChatOpenAI...");
    if (!flag("langchain_chat_openai_present")) raise(PyExc_ImportError, "LangChain's ChatOpenAI integration is not installed.");
    nb::setattr(self, "model", model);
    try {
        nb::setattr(self, "chat_model", kw_call(openai_class(), {},
                                                {{"model", model}, {"temperature", temperature}, {"api_key", api_key},
                                                 {"timeout", request_timeout()}}));
        info(self, "ChatGPT4o model (via ChatOpenAI) loaded successfully.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_from(PyExc_ValueError, "Error loading ChatGPT4o model", error);
    }
}

nb::object openai_prompt(nb::handle self, nb::handle prompt) {
    try {
        return chat_reply(self.attr("chat_model"), prompt);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        std::string text = without_key(str(nb::str(error.value())), client_key(self.attr("chat_model"), "openai_api_key"));
        raise_from(PyExc_ValueError, "Error during ChatGPT4o prompt generation: " + text, error);
    }
}

// The Google client is asked for the model this wrapper was made with.
void init_google(nb::handle self, nb::handle api_key, nb::handle model, nb::handle temperature) {
    nb::setattr(self, "logger", logger(kModule));
    info(self, "Loading Google GenAI model '" + str(model) + "' using LangChain's ChatGoogleGenerativeAI..");
    if (!flag("langchain_chat_google_present"))
        raise(PyExc_ImportError, "LangChain's ChatGoogleGenerativeAI integration is not installed.");
    nb::setattr(self, "model", model);
    try {
        nb::setattr(self, "chat_model",
                    kw_call(google_class(), {},
                            {{"model", model}, {"temperature", temperature}, {"max_tokens", nb::none()},
                             {"max_retries", nb::int_(2)}, {"google_api_key", api_key},
                             {"timeout", request_timeout()}}));
        info(self, str(model) + " model (via ChatGoogleGenerativeAI) loaded successfully.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_from(PyExc_ValueError, "Error loading ChatGoogleGenerativeAI model '" + str(model) + "'", error);
    }
}

nb::object google_prompt(nb::handle self, nb::handle prompt) {
    try {
        return chat_reply(self.attr("chat_model"), prompt);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_from(PyExc_ValueError,
                   "Error during ChatGoogleGenerativeAI " + str(self.attr("model")) + " prompt generation", error);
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
        model = module_attr("ChatGPT4oLLM")(key);
    else if (flag("langchain_chat_google_present") && !(key = key_from_environment("GOOGLE_API_KEY")).is_none())
        model = module_attr("GoogleLLM")(key);
    else if (flag("langchain_chat_ollama_present"))
        model = module_attr("LocalOllama")();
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
    ns.method("__init__", Sig().self().at("model_name", "str", nb::str("llama3.1")),
              [](nb::handle self, nb::handle name) { init_ollama(self, name); });
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"),
              [](nb::handle self, nb::handle prompt) { return ollama_prompt(self, prompt); });
    ns.property("name", "str", [](nb::handle self) { return quoted_name("Local Ollama running (", self.attr("model_name")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_openai(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "ChatGPT4oLLM", "An OpenAI chat model.");
    ns.method("__init__", Sig().self().at("openai_api_key", "str").at("model", "str", nb::str("gpt-4o"))
                              .at("temperature", "float", nb::float_(0.0)),
              [](nb::handle self, nb::handle key, nb::handle model, nb::handle temperature) { init_openai(self, key, model, temperature); });
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"),
              [](nb::handle self, nb::handle prompt) { return openai_prompt(self, prompt); });
    ns.property("name", "str", [](nb::handle self) { return quoted_name("ChatGPT4o running (", self.attr("model")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_google(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "GoogleLLM", "A Google Gemini chat model.");
    ns.method("__init__", Sig().self().at("google_api_key", "str").at("model", "str", nb::str("gemini-2.0-flash-001"))
                              .at("temperature", "float", nb::float_(0.0)),
              [](nb::handle self, nb::handle key, nb::handle model, nb::handle temperature) { init_google(self, key, model, temperature); });
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"),
              [](nb::handle self, nb::handle prompt) { return google_prompt(self, prompt); });
    ns.property("name", "str", [](nb::handle self) { return quoted_name("ChatGoogleGenerativeAI running (", self.attr("model")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_provider(nb::module_ &m) {
    ClassNs ns(m, "LLMProvider", "Decides whether a language model may be used, and which one.");
    ns.attr("_instance", nb::none());
    ns.classmethod("get_instance", Sig().cls().returns("LLM | None"), [](nb::handle cls) { return get_instance(cls); },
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
    m.attr("LocalOllama") = make_ollama(m, base);
    m.attr("ChatGPT4oLLM") = make_openai(m, base);
    m.attr("GoogleLLM") = make_google(m, base);
}

}  // namespace

bool zq::language_models::models_switched_off() { return switch_is_off(); }

ZQ_MODULE(init_engine_anomaly_detection_detectors_llm_data_profiler_abstract_llm,
          "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm") {
    m.attr("LLMLoadingError") = make_exception(m, "LLMLoadingError", PyExc_Exception, "A model could not be loaded.");
    def_flags(m);
    def_models(m);
    language_models::llm_provider_class.define(m, make_provider(m));
}
