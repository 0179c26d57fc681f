// Module zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm:
// the language-model interface, the wrappers of the three supported services
// and the provider that decides whether a model may be used, and which one.
//
// The switch ZORQ_LLM_ENABLED is read at every request for a model (the
// provider's get_instance), the whole request is bounded by ZORQ_LLM_TIMEOUT
// and the service key is kept out of every failure, as every request to a
// language-model service of the package is (host/service_requests.h). The
// key goes to its client only and is written into no log line.
#include "engine/anomaly_detection/detectors/llm_data_profiler/abstract_llm.h"
#include "host/host.h"
#include "host/service_requests.h"

#include <algorithm>
#include <cmath>
#include <string>

using namespace zq;

namespace {

// the name of the wrappers' logger
constexpr const char *kModule = "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm";

void info(nb::handle self, const std::string &message) { self.attr("logger").attr("info")(nb::str(message.c_str())); }
// Looks up by name a presence flag that def_flags sets on the module. The wrappers and
// get_instance both ask here, so they decide by the same value; the name must match the one set
// there.
bool flag(const char *name) {
    return truthy(replaceable(language_models::abstract_llm_module, name, language_models::kIntegrationFlag));
}

// An integration class, or None when its package is absent.
nb::object ollama_class() { return opt_imp("langchain_ollama.llms.OllamaLLM"); }
nb::object openai_class() { return opt_imp("langchain_openai.ChatOpenAI"); }
nb::object google_class() { return opt_imp("langchain_google_genai.ChatGoogleGenerativeAI"); }
// Needed by both chat services, as chat_reply wraps each prompt in this class; the Ollama wrapper
// sends the bare prompt.
nb::object message_class() { return opt_imp("langchain_core.messages.HumanMessage"); }

// The non-empty value of an environment variable, or None.
nb::object key_from_environment(const char *name) {
    // The "" default makes an unset variable and an empty one look alike, and both end as None. A
    // value of blanks alone still counts as a key.
    nb::object value = imp("os.environ").attr("get")(name, "");
    return py_len(value) > 0 ? value : nb::none();
}

// The key a chat client holds (a pydantic SecretStr), or "".
std::string client_key(nb::handle chat_model, const char *field) {
    // A client without the field and one whose field is None both give "", so looking for the key
    // raises no error of its own before the request is made.
    nb::object secret = nb::getattr(chat_model, field, nb::none());
    if (secret.is_none()) return "";
    return str(secret.attr("get_secret_value")());
}

// A chat model's reply to one prompt within the wrapper's bound: the
// content of its answer, stripped. `message` opens the text of a failure.
nb::object chat_reply(nb::handle self, nb::handle chat_model, nb::handle prompt, const std::string &message,
                      const char *key_field) {
    nb::object human = kw_call(message_class(), {}, {{"content", prompt}});
    nb::list messages;
    messages.append(human);
    // ainvoke is handed over uncalled, together with its argument, so that the call itself runs
    // under the time bound. The key is read back from the client at each request, because the
    // wrapper keeps no copy of it.
    return service_requests::bounded_request(message, chat_model.attr("ainvoke"), messages, self.attr("_request_timeout"),
                                             client_key(chat_model, key_field))
        .attr("content")
        .attr("strip")();
}

void init_ollama(nb::handle self, nb::handle model_name) {
    // The logger has to be set first, since info reads it from the object.
    nb::setattr(self, "logger", logger(kModule));
    nb::object timeout = service_requests::request_timeout();  // a bad setting is refused as itself
    nb::setattr(self, "_request_timeout", timeout);
    try {
        info(self, "Loading Ollama model '" + str(model_name) + "'...");
        nb::setattr(self, "model_name", model_name);
        nb::object client_class = ollama_class();
        // Raised inside the try, so the caller sees LLMLoadingError with this error as its cause.
        // The OpenAI and Google wrappers check before their try, and there the ImportError itself
        // comes out.
        if (client_class.is_none()) raise(PyExc_ImportError, "LangChain's Ollama integration is not installed.");
        nb::dict client_options;
        client_options["timeout"] = timeout;
        // The Ollama class takes the time limit inside client_kwargs, the options for its
        // underlying client, whereas the chat classes below accept a timeout of their own.
        nb::setattr(self, "model", kw_call(client_class, {}, {{"model", model_name}, {"client_kwargs", client_options}}));
        info(self, "Ollama model loaded successfully.");
    } catch (nb::python_error &error) {
        // KeyboardInterrupt and SystemExit do not derive from Exception; they pass through instead
        // of being reported as a loading failure.
        if (!error.matches(PyExc_Exception)) throw;
        raise_from(language_models::llm_loading_error_class.get(), "Error loading Ollama model.", error);
    }
}

// The text model replies with a plain string, so there is no message to unwrap, and the reply is
// returned without stripping. The last argument, the key to keep out of failures, is empty because
// a local server is given none.
nb::object ollama_prompt(nb::handle self, nb::handle prompt) {
    return service_requests::bounded_request("Error during Ollama prompt generation. ", self.attr("model").attr("ainvoke"),
                                             prompt, self.attr("_request_timeout"), "");
}

void init_openai(nb::handle self, nb::handle api_key, nb::handle model, nb::handle temperature) {
    nb::setattr(self, "logger", logger(kModule));
    info(self, "Loading ChatGPT4o model '" + str(model) + "' using LangChain's ChatOpenAI...");
    // Checked before the client is built, so a missing integration is reported as ImportError and
    // not as a service error.
    if (!flag("langchain_chat_openai_present")) raise(PyExc_ImportError, "LangChain's ChatOpenAI integration is not installed.");
    nb::setattr(self, "model", model);
    // Read outside the try, so a bad setting is not reported as a failure to load the model. The
    // value serves twice: as the client's own timeout and as the bound that chat_reply puts on
    // each request.
    nb::object timeout = service_requests::request_timeout();
    nb::setattr(self, "_request_timeout", timeout);
    try {
        nb::setattr(self, "chat_model", kw_call(openai_class(), {},
                                                {{"model", model}, {"temperature", temperature}, {"api_key", api_key},
                                                 {"timeout", timeout}}));
        info(self, "ChatGPT4o model (via ChatOpenAI) loaded successfully.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        // Only a real string is converted. For a key of another type, such as None, the text
        // passed on is empty. raise_service_error needs the key to keep it out of the message, as
        // the client's error may quote it.
        std::string key = PyUnicode_Check(api_key.ptr()) ? str(api_key) : std::string();
        service_requests::raise_service_error("Error loading ChatGPT4o model: ", error, key);
    }
}

// The last argument names the attribute under which the client holds its key, which differs from
// the api_key option it was constructed with.
nb::object openai_prompt(nb::handle self, nb::handle prompt) {
    return chat_reply(self, self.attr("chat_model"), prompt, "Error during ChatGPT4o prompt generation: ", "openai_api_key");
}

// The Google client is asked for the model this wrapper was made with.
void init_google(nb::handle self, nb::handle api_key, nb::handle model, nb::handle temperature) {
    nb::setattr(self, "logger", logger(kModule));
    info(self, "Loading Google GenAI model '" + str(model) + "' using LangChain's ChatGoogleGenerativeAI..");
    if (!flag("langchain_chat_google_present"))
        raise(PyExc_ImportError, "LangChain's ChatGoogleGenerativeAI integration is not installed.");
    nb::setattr(self, "model", model);
    nb::object timeout = service_requests::request_timeout();
    nb::setattr(self, "_request_timeout", timeout);
    try {
        // max_tokens of None sets no limit on the reply's length from here. Retries happen inside
        // the client, so they use up the same _request_timeout that bounds the whole request.
        nb::setattr(self, "chat_model",
                    kw_call(google_class(), {},
                            {{"model", model}, {"temperature", temperature}, {"max_tokens", nb::none()},
                             {"max_retries", nb::int_(2)}, {"google_api_key", api_key},
                             {"timeout", timeout}}));
        info(self, str(model) + " model (via ChatGoogleGenerativeAI) loaded successfully.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        std::string key = PyUnicode_Check(api_key.ptr()) ? str(api_key) : std::string();
        service_requests::raise_service_error("Error loading ChatGoogleGenerativeAI model '" + str(model) + "': ", error, key);
    }
}

nb::object google_prompt(nb::handle self, nb::handle prompt) {
    // The model's name is read when the prompt is sent, so the failure text names the value the
    // wrapper holds at that moment.
    return chat_reply(self, self.attr("chat_model"), prompt,
                      "Error during ChatGoogleGenerativeAI " + str(self.attr("model")) + " prompt generation: ",
                      "google_api_key");
}

// The prefix brings the opening parenthesis and this function adds the quotes and the closing one:
// "Local Ollama running (" with llama3.1 gives Local Ollama running ("llama3.1").
nb::object quoted_name(const char *prefix, nb::handle model_name) {
    return nb::str((std::string(prefix) + "\"" + str(model_name) + "\")").c_str());
}


// The abstract base of the three wrappers. A subclass must supply both send_prompt and name before
// it can be instantiated, and callers can then use a model without knowing its service.
nb::object make_llm(nb::module_ &m) {
    ClassNs ns(m, "LLM", "A language model: one prompt in, its text reply out.");
    ns.abstract("send_prompt", Sig().self().at("prompt", "str").returns("str"),
                "Sends one prompt and returns the model's text reply; failures are raised as ValueError.");
    ns.abstract_property("name", "The human-readable name of the model.");
    return ns.make_abc();
}

nb::object make_ollama(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "LocalOllama", "A model served by a local Ollama server.");
    // get_instance constructs this class without arguments, so the default here decides which
    // local model the provider uses.
    ns.method("__init__", Sig().self().at("model_name", "str", nb::str("llama3.1")), &init_ollama);
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"), &ollama_prompt);
    ns.property("name", "str", [](nb::handle self) { return quoted_name("Local Ollama running (", self.attr("model_name")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_openai(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "ChatGPT4oLLM", "An OpenAI chat model.");
    // The provider passes only the key, as the first argument; model and temperature then come
    // from these defaults. The key must therefore stay first.
    ns.method("__init__", Sig().self().at("openai_api_key", "str").at("model", "str", nb::str("gpt-4o"))
                              .at("temperature", "float", nb::float_(0.0)), &init_openai);
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"), &openai_prompt);
    ns.property("name", "str", [](nb::handle self) { return quoted_name("ChatGPT4o running (", self.attr("model")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_google(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "GoogleLLM", "A Google Gemini chat model.");
    // As with the OpenAI wrapper, get_instance relies on the key being the first argument and on
    // the defaults for the rest.
    ns.method("__init__", Sig().self().at("google_api_key", "str").at("model", "str", nb::str("gemini-2.0-flash-001"))
                              .at("temperature", "float", nb::float_(0.0)), &init_google);
    ns.method("send_prompt", Sig().self().at("prompt", "str").returns("str"), &google_prompt);
    ns.property("name", "str", [](nb::handle self) { return quoted_name("ChatGoogleGenerativeAI running (", self.attr("model")); });
    return ns.make(nb::make_tuple(base));
}

nb::object make_provider(nb::module_ &m) {
    ClassNs ns(m, "LLMProvider", "Decides whether a language model may be used, and which one.");
    // The cache of get_instance, held on the class. Setting it back to None makes the next request
    // choose a service again.
    ns.attr("_instance", nb::none());
    ns.classmethod("get_instance", Sig().cls().returns("LLM | None"), &language_models::get_instance,
                   "The process's language model, or None when models are switched off or none is available.");
    return ns.make();
}

// Records once, while the module loads, which integrations can be imported; a package installed
// later is not noticed by these flags. The chat flags also require the message class, without
// which chat_reply could not build a prompt: with langchain_openai present but langchain_core's
// message class absent, the OpenAI flag is false. The Ollama flag depends on its own package
// alone.
void def_flags(nb::module_ &m) {
    bool messages = !message_class().is_none();
    m.attr("langchain_chat_ollama_present") = nb::bool_(!ollama_class().is_none());
    m.attr("langchain_chat_openai_present") = nb::bool_(messages && !openai_class().is_none());
    m.attr("langchain_chat_google_present") = nb::bool_(messages && !google_class().is_none());
}

void def_models(nb::module_ &m) {
    // The base comes first because the three wrappers inherit from it. Each wrapper is registered
    // through define, and get_instance later fetches it with get().
    nb::object base = make_llm(m);
    m.attr("LLM") = base;
    language_models::local_ollama_class.define(m, make_ollama(m, base));
    language_models::openai_model_class.define(m, make_openai(m, base));
    language_models::google_model_class.define(m, make_google(m, base));
}

}  // namespace

// The switch first, then the cached model, then the first service that is
// both installed and configured: OpenAI, Google, a local Ollama.
nb::object language_models::get_instance(nb::handle cls) {
    // Asked before the cache, so switching models off takes effect even after one was made. The
    // cached model stays in place and is returned again once the switch is back on.
    if (service_requests::models_switched_off()) return nb::none();
    // A cached model is returned without looking at the flags or keys again, so a key changed in
    // the environment has no effect while the cache is filled.
    if (!cls.attr("_instance").is_none()) return cls.attr("_instance");
    nb::object model = nb::none();
    nb::object key;
    // The key is read only if the integration is present, and assigned within the condition so
    // that the branch can use it. With both keys set and both packages installed, OpenAI wins;
    // with only the Google key set, the first condition fails and the second reads its own key. An
    // error from a constructor reaches the caller; the next service is not tried in its place.
    if (flag("langchain_chat_openai_present") && !(key = key_from_environment("OPENAI_API_KEY")).is_none())
        model = language_models::openai_model_class.get()(key);
    else if (flag("langchain_chat_google_present") && !(key = key_from_environment("GOOGLE_API_KEY")).is_none())
        model = language_models::google_model_class.get()(key);
    else if (flag("langchain_chat_ollama_present"))
        model = language_models::local_ollama_class.get()();
    // None is not cached, so when no service was available the next request looks again and can
    // find a key set in the meantime.
    if (!model.is_none()) nb::setattr(cls, "_instance", model);
    return model;
}

// Gives other C++ code the same switch that get_instance obeys, without constructing a model.
bool zq::language_models::models_switched_off() { return service_requests::models_switched_off(); }

ZQ_MODULE(init_engine_anomaly_detection_detectors_llm_data_profiler_abstract_llm,
          "zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm") {
    // The error class is registered before the wrappers, since init_ollama fetches it when loading
    // fails. The flags too must be set before the first get_instance call, which reads them to
    // choose a service.
    language_models::llm_loading_error_class.define(
        m, make_exception(m, "LLMLoadingError", PyExc_Exception, "A model could not be loaded."));
    def_flags(m);
    def_models(m);
    language_models::llm_provider_class.define(m, make_provider(m));
}
