// Requests to a language-model service (see service_requests.h).
#include "host/service_requests.h"
#include "host/secret_text.h"
#include "kernels/secret_runs.h"

#include <algorithm>
#include <memory>
#include <cmath>
#include <string>

namespace zq::service_requests {

namespace {

// The longest bound a request may be given, in seconds (11 days).
constexpr double kLongestTimeout = 1e6;

// `text` with every run of 6 or more characters of the key masked, in any
// case and spaced out (a key of 4 or 5 letters and digits: each whole
// occurrence), and every password hidden.
std::string without_key(const std::string &text, const std::string &key) {
    size_t characters = kernels::secret_characters(key);
    if (characters < 4) return secret_text::mask(text);
    return secret_text::mask(kernels::mask_secret_runs(text, key, std::min<size_t>(6, characters)));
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
// within `seconds`: cancelled at the bound (RequestTimedOut). It runs in a
// copy of the caller's context, so the caller's context variables hold in
// it as they would in a call on the caller's own thread (a test's model
// override of pydantic-ai, say). The caller waits with the interpreter
// released; an interruption of the wait (Ctrl-C) cancels the request too.
nb::object bounded(nb::handle call, nb::handle argument, nb::handle seconds) {
    double bound = nb::cast<double>(seconds);
    nb::object loop = service_loop();
    nb::object context = imp("contextvars.copy_context")();
    nb::object finished = imp("concurrent.futures.Future")();
    nb::object limited = kw_call(imp("asyncio.wait_for"), {call(argument)}, {{"timeout", seconds}});
    auto task = std::make_shared<nb::object>();
    nb::object finish = fn(nb::handle(), "finish_request", Sig().a("task"), [finished](nb::handle done) {
        if (truthy(finished.attr("done")())) return nb::none();  // the caller gave up waiting
        if (truthy(done.attr("cancelled")())) {
            finished.attr("cancel")();
            return nb::none();
        }
        nb::object error = done.attr("exception")();
        if (error.is_none()) finished.attr("set_result")(done.attr("result")());
        else finished.attr("set_exception")(error);
        return nb::none();
    });
    // on the loop's thread, in the caller's context: the task made there
    // runs in a copy of it
    nb::object start = fn(nb::handle(), "start_request", Sig(), [limited, finish, task]() {
        *task = imp("asyncio.ensure_future")(limited);
        task->attr("add_done_callback")(finish);
        return nb::none();
    });
    kw_call(loop.attr("call_soon_threadsafe"), {start}, {{"context", context}});
    auto cancel = [&]() {
        finished.attr("cancel")();
        nb::object stop = fn(nb::handle(), "cancel_request", Sig(), [task]() {
            if (task->is_valid()) task->attr("cancel")();
            return nb::none();
        });
        loop.attr("call_soon_threadsafe")(stop);
    };
    try {
        // wait_for ends the coroutine at the bound; the margin covers its
        // cancellation, and a loop held by a client's blocking code
        return finished.attr("result")(nb::float_(bound + 5.0));
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_TimeoutError) && !truthy(finished.attr("done")())) {
            cancel();
            throw RequestTimedOut{bound};
        }
        if (error.matches(PyExc_TimeoutError) || error.matches(imp("asyncio.CancelledError"))) throw RequestTimedOut{bound};
        if (!error.matches(PyExc_Exception)) cancel();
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

}  // namespace

bool models_switched_off() {
    nb::object value = imp("os.environ").attr("get")("ZORQ_LLM_ENABLED", "0");
    std::string text = str(value.attr("strip")().attr("lower")());
    return text.empty() || text == "0" || text == "false" || text == "no" || text == "off";
}

void refuse_when_switched_off(const std::string &who) {
    if (!models_switched_off()) return;
    raise_value_error("Language models are switched off, so " + who +
                      " sends nothing to the service: set ZORQ_LLM_ENABLED to 1 to turn them on (unset, empty, 0, "
                      "false, no or off keep them off).");
}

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

void raise_service_error(const std::string &message, nb::python_error &error, const std::string &key) {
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

nb::object bounded_request(const std::string &message, nb::handle call, nb::handle argument, nb::handle seconds,
                           const std::string &key) {
    try {
        return bounded(call, argument, seconds);
    } catch (const RequestTimedOut &timed_out) {
        raise_timed_out(message, timed_out);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_service_error(message, error, key);
    }
}

}  // namespace zq::service_requests
