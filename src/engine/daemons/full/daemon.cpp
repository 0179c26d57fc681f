// Module zorq_quorvel.engine.daemons.full.daemon: the process the editor
// extension starts (`python -m zorq_quorvel.engine.daemons.full.daemon`). It
// answers JSON requests received on a SUB socket with JSON replies on an XPUB
// socket, both on 127.0.0.1 only.
//
// No request ends the loop but "exit": whatever goes wrong while one request
// is read, checked or served -- a body over 16 MiB, one that is not UTF-8 or
// not JSON, JSON nested too deep to decode, a body that is no object (null
// included), an action that is missing, not text or unknown, a long request
// holding text with no UTF-8 form (named in the reply), an error that escapes a
// handler ("run_dsa", a failing "get_logs"), text the process cannot print --
// is answered with a "request_failure" reply holding the error's text, and
// the loop waits for the next request. The malformed requests and unknown
// actions also keep their progress line on standard output. A SystemExit
// raised while a request is served (code run by a handler that exits) is
// answered the same way; only KeyboardInterrupt and a failure of the
// subscriber socket itself end the loop.
//
// The daemon's program ends on "exit", on KeyboardInterrupt, and when the
// editor it serves (--parent-pid, else the process that started it) has
// ended, however it ended: see "the editor" below.
//
// The long requests -- "scan", "test", "rca" and "run_dsa" -- are served off
// the loop, and so is "get_logs", by the store lane (see "the store lane"
// below). The loop only reads requests, answers "ping", "get_llm_status" (off
// the loop while its first answer loads the language models, see StatusLane)
// and the malformed ones, and queues the others: "get_logs" for the store
// lane, the long ones for the lane thread, which serves them one at a time
// in the order they came (a test or a walk reads the result of the scan
// asked for before it, and the replies of one client arrive in the order of
// its requests). At most kWaitingRequests long requests wait; one more is
// refused at once with a "request_failure". Every thread publishes through
// one gate, so the publisher socket is used by one thread at a time.
//
// The daemon's program (`main`) has the lane thread hand each long request
// to a worker process, a child running this module with the hidden option
// --worker-pipes, which builds the engine components and keeps the scan and
// test results; the lane thread forwards its replies. A scan holds the
// interpreter for long stretches (pandas and scikit-learn work in native
// code between two Python instructions), so it runs in another process: no
// scan delays the loop's answers. `driver` called with components serves
// the long requests with them on the lane thread itself (in this process).
// Any error that escapes a handler (KeyboardInterrupt and SystemExit raised
// by the scanned code included) is answered as the request's
// "request_failure", and the next request is served; a worker process that
// dies (native code in the scanned file) is answered the same way and
// replaced for the next request.
//
// "exit" (or KeyboardInterrupt in the loop) stops the lane: the request being
// served is interrupted (SIGINT to the worker process; in the thread, a
// KeyboardInterrupt raised at its next Python instruction) and answered as a
// failure, the waiting ones are answered as not served, in order, and the
// loop waits for the lane thread's end, and so the worker process's, before
// "BYE!". A worker process that has not ended kStopGrace seconds later (user
// code that swallows the interruption, or is stuck in native code) is
// killed. A lane thread still running after that (the in-process driver
// only) is left behind: the loop says so, and the program ends the process
// at once rather than wait for that thread.
//
// This file holds the loop, its lanes and the program; the worker process
// and the pipes to it are the worker transport
// (daemon_support/worker_transport.h), and what both use is in
// daemon_support/request_serving.h.
#include "engine/anomaly_detection/detectors/llm_data_profiler/abstract_llm.h"
#include "engine/daemons/full/daemon_support/request_serving.h"
#include "engine/daemons/full/daemon_support/worker_transport.h"
#include "engine/daemons/request_handlers.h"
#include "engine/daemons/utils.h"
#include "engine/implementations/db/storage_test_logs.h"
#include "engine/implementations/rca/zorq_rca_recommender.h"
#include "engine/implementations/scanner/code_scanner.h"
#include "engine/implementations/test_recommenders/recommender_repository.h"
#include "engine/telemetry/telemetry.h"
#include "engine/telemetry/utils.h"
#include "engine/test_pool/config_test_pool.h"
#include "host/host.h"
#include "host/secret_text.h"
#include "host/text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cstdio>
#include <limits>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

using namespace zq;
using namespace zq::full_daemon;

namespace {

constexpr Py_ssize_t kLargestRequest = 16 * 1024 * 1024;
constexpr size_t kWaitingRequests = 32;
constexpr const char *kWorkerName = "zorq-daemon-worker";

// Set when a lane thread (the long requests' or the store's) was left
// running; the program then ends the process without the interpreter's
// shutdown (which would wait for that thread, or end it in the middle of
// native code).
bool thread_left_running = false;

// One progress line, written as the utilities' output writes it.
void output(const std::string &text) {
    std::string line = secret_text::mask(text) + "\r\n";
    imp("sys").attr("stdout").attr("write")(nb::str(line.c_str(), line.size()));
}

// One progress line holding text from a request: characters that standard
// output cannot encode (a lone surrogate, say) are written as backslash
// escapes instead of failing the write.
void output_request_text(nb::handle text) {
    nb::object stream = imp("sys").attr("stdout");
    nb::object encoding = nb::getattr(stream, "encoding", nb::none());
    if (encoding.is_none()) encoding = nb::str("utf-8");
    nb::object line = secret_text::mask(text) + nb::str("\r\n");
    stream.attr("write")(line.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding));
}

// The JSON text of {"error": text}, the line of a malformed request.
std::string error_line(const char *text) {
    nb::dict line;
    line["error"] = text;
    return str(imp("json.dumps")(line));
}

// A malformed request: its line on standard output, and the same text as a
// failure reply, so the client is not left waiting.
void refuse(nb::handle publisher, const char *text) {
    output(error_line(text));
    publish_request_failure(publisher, nb::str(text));
}

// A publisher whose send_json holds a lock around the socket's: the loop and
// the worker never use the socket at once. The lock is taken with the
// interpreter released, so a thread waiting for it blocks no other.
nb::object serial_publisher(nb::handle socket) {
    auto gate = std::make_shared<std::mutex>();
    nb::object target = nb::borrow(socket);
    nb::object send = fn(
        nb::handle(), "send_json", Sig().a("obj").a("flags", nb::int_(0)).stars("kwargs"),
        [gate, target](nb::handle obj, nb::handle flags, nb::handle kwargs) {
            std::unique_lock<std::mutex> hold(*gate, std::defer_lock);
            {
                nb::gil_scoped_release unlocked;
                hold.lock();
            }
            return call_kw(target.attr("send_json"), nb::make_tuple(obj, flags), kwargs);
        },
        {kModule, "send_json", "Publish one JSON reply, one thread at a time."});
    // A reply already encoded (UTF-8 JSON text), sent as it is; a stand-in
    // socket with no `send` (the in-process driver's) gets the decoded reply.
    nb::object send_encoded = fn(
        nb::handle(), "send_encoded", Sig().a("data"),
        [gate, target](nb::handle data) {
            std::unique_lock<std::mutex> hold(*gate, std::defer_lock);
            {
                nb::gil_scoped_release unlocked;
                hold.lock();
            }
            if (nb::hasattr(target, "send")) return nb::object(target.attr("send")(data));
            return nb::object(target.attr("send_json")(imp("json.loads")(data)));
        },
        {kModule, "send_encoded", "Publish one reply already encoded as JSON text, one thread at a time."});
    return kw_call(imp("types.SimpleNamespace"), {}, {{"send_json", send}, {"send_encoded", send_encoded}});
}

}  // namespace

namespace zq::full_daemon {

// A request taken from a lane: invalid once the lane stopped and emptied;
// `serve` false when the lane stopped before it was served.
struct TakenRequest {
    nb::object request;
    bool serve = false;
};

// The queue of long requests between the loop and the lane thread, and the
// state of the request being served. The mutex is never held while the
// interpreter is waited for, so the loop (holding the interpreter) may take
// it at once.
struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PyObject *> waiting;  // owned references
    bool stopping = false, running = false, interrupted = false;
    unsigned long worker = 0;  // the lane thread's identifier
    std::function<void(unsigned long)> interrupt;  // stops the running request; called with the mutex held

    // Queues a request (with the interpreter held); false when the queue is
    // full or the lane stopped.
    bool offer(nb::handle request) {
        std::lock_guard<std::mutex> hold(mutex);
        if (stopping || waiting.size() >= kWaitingRequests) return false;
        waiting.push_back(nb::borrow(request).release().ptr());
        changed.notify_one();
        return true;
    }

    // The next request and whether to serve it. Waits with the interpreter
    // released.
    TakenRequest take() {
        PyObject *item = nullptr;
        bool serve = false;
        {
            nb::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait(hold, [this]() { return stopping || !waiting.empty(); });
            if (!waiting.empty()) {
                item = waiting.front();
                waiting.pop_front();
                serve = !stopping;
                running = serve;
            }
        }
        return {nb::steal(item), serve};
    }

    // The request taken last is done.
    void finished() {
        std::lock_guard<std::mutex> hold(mutex);
        running = false;
    }

    bool was_interrupted() {
        std::lock_guard<std::mutex> hold(mutex);
        return interrupted;
    }

    // No more requests are queued; the running one is interrupted.
    void stop() {
        std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
        if (running && !interrupted && interrupt) {
            interrupt(worker);
            interrupted = true;
        }
        changed.notify_all();
    }
};

}  // namespace zq::full_daemon

namespace {

// "get_llm_status" with language models switched on. Its first answer loads
// the provider and the language-model integrations (thousands of modules,
// seconds), so it is served by a thread of its own and the loop goes on
// answering; the requests that come while that thread works are answered by
// it in turn, one reply each. With models switched off the loop answers at
// once: nothing is loaded.
struct StatusLane {
    std::mutex mutex;  // never held while the interpreter is waited for
    int pending = 0;
    bool running = false;
};

// The status thread's body: one reply per request asked, until none is left.
void serve_status(const std::shared_ptr<StatusLane> &status, nb::handle publisher) {
    while (true) {
        int asked = 0;
        {
            nb::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(status->mutex);
            asked = status->pending;
            status->pending = 0;
            if (asked == 0) {
                status->running = false;
                return;
            }
        }
        for (; asked > 0; --asked) {
            try {
                daemon_utils::publish_llm_info(publisher);
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_Exception)) return;  // the process is ending
                try {
                    answer_error(publisher, error);
                } catch (nb::python_error &) {
                }
            }
        }
    }
}

void ask_llm_status(const std::shared_ptr<StatusLane> &status, nb::handle publisher) {
    if (language_models::models_switched_off()) {
        daemon_utils::publish_llm_info(publisher);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(status->mutex);
        ++status->pending;
        if (status->running) return;
        status->running = true;
    }
    nb::object target = nb::borrow(publisher);
    try {
        nb::object body = fn(
            nb::handle(), "serve_llm_status", Sig().returns(nb::none()), [status, target]() { serve_status(status, target); },
            {kModule, "serve_llm_status", "Answer the language-model status requests off the loop."});
        nb::object thread = kw_call(imp("threading.Thread"), {},
                                    {{"target", body}, {"name", nb::str("zorq-daemon-llm-status")}, {"daemon", nb::bool_(true)}});
        thread.attr("start")();
    } catch (...) {
        std::lock_guard<std::mutex> hold(status->mutex);
        status->running = false;
        status->pending = 0;
        throw;
    }
}

// The decoded request (any JSON value, null included), or an invalid object
// after answering a body that cannot be read. Errors of other kinds than
// ValueError (RecursionError from a body nested too deep, MemoryError) reach
// the loop, which answers them too.
nb::object receive_request(nb::handle body, nb::handle publisher) {
    if (py_len(body) > kLargestRequest) {
        publish_request_failure(publisher, nb::str("The request is larger than 16 MiB and was not read."));
        return nb::object();
    }
    try {
        return imp("json.loads")(body.attr("decode")("utf-8"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        publish_request_failure(publisher, error_text(error));
        return nb::object();
    }
}

// Whether the request's JSON text encodes as UTF-8, in one pass of the
// interpreter's JSON encoder: then it holds no text without a UTF-8 form.
bool is_utf8_text_throughout(nb::handle request) {
    try {
        kw_call(imp("json.dumps"), {request}, {{"ensure_ascii", nb::bool_(false)}}).attr("encode")("utf-8");
        return true;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;  // UnicodeEncodeError, or nesting the encoder refuses: walk it
    }
}

// Where a request holds text with no UTF-8 form (JSON's "\ud800", a lone
// surrogate), the field named for a reply ("its field test_id", "its field
// path.workspace", "a key of its field test_config.params[2]"); an invalid
// object when all its text is valid. Only a request the encoder refuses is
// walked, with a stack of its own however deep it is nested; each value
// walked keeps its key and its container's place, and the name is written
// for the one field found.
nb::object invalid_text_field(nb::handle request) {
    if (is_utf8_text_throughout(request)) return nb::object();
    struct Place {
        nb::object value, key;  // key: text in an object, int in a list; invalid for the request itself
        size_t container;       // the place of the value holding this one
    };
    std::vector<Place> places;  // every value walked so far, the request first
    std::vector<size_t> pending;
    places.push_back({nb::borrow(request), nb::object(), 0});
    pending.push_back(0);
    auto name_of = [&](size_t place) {
        std::vector<size_t> chain;
        for (; place != 0; place = places[place].container) chain.push_back(place);
        nb::object name = nb::str("");
        for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
            nb::handle key = places[*step].key;
            if (PyLong_Check(key.ptr()))
                name = name + nb::str("[") + nb::str(key) + nb::str("]");
            else
                name = py_len(name) == 0 ? nb::borrow(key) : nb::object(name + nb::str(".") + nb::borrow(key));
        }
        return name;
    };
    while (!pending.empty()) {
        size_t place = pending.back();
        pending.pop_back();
        nb::handle value = places[place].value;
        if (PyUnicode_Check(value.ptr())) {
            if (!is_encodable_text(value)) return nb::str("its field ") + name_of(place);
        } else if (PyDict_Check(value.ptr())) {
            for (auto [key, item] : nb::borrow<nb::dict>(value)) {
                if (!is_encodable_text(key))
                    return place == 0 ? nb::str("a key of the request")
                                      : nb::object(nb::str("a key of its field ") + name_of(place));
                places.push_back({nb::borrow(item), nb::borrow(key), place});
                pending.push_back(places.size() - 1);
            }
        } else if (PyList_Check(value.ptr())) {
            nb::object items = nb::borrow(value);
            for (Py_ssize_t index = PyList_GET_SIZE(items.ptr()) - 1; index >= 0; --index) {
                places.push_back({nb::borrow(PyList_GET_ITEM(items.ptr(), index)), nb::int_(index), place});
                pending.push_back(places.size() - 1);
            }
        }
    }
    return nb::object();
}

// The request's action, or None after answering a request that is not an
// object or has no text action.
nb::object action_of(nb::handle request, nb::handle publisher) {
    if (!PyDict_Check(request.ptr())) {
        refuse(publisher, "JSON message expected to be a dictionary");
        return nb::none();
    }
    nb::object action = request.attr("get")("action");
    if (!PyUnicode_Check(action.ptr())) {
        refuse(publisher, "Expecting string action name in the message");
        return nb::none();
    }
    return action;
}


// A "get_logs" request: refused at once without its query, else queued for
// the store lane (or refused when that lane already holds the most it queues).
void ask_logs(nb::handle request, nb::handle publisher, Lane &store) {
    nb::str key("query_args");
    if (!py_contains(request, key)) {
        publish_request_failure(publisher, nb::str("The \"get_logs\" request has no \"query_args\": send an object of "
                                                   "query conditions, {} for every stored test log."));
        return;
    }
    if (!store.offer(request)) {
        std::string text = "The daemon already holds the most \"get_logs\" requests it queues (" +
                           std::to_string(kWaitingRequests) + " waiting); this one was not queued. Send it again "
                           "once earlier ones are answered.";
        publish_request_failure(publisher, nb::str(text.c_str(), text.size()));
    }
}

bool is_long_request(nb::handle action) {
    return is_action(action, "scan") || is_action(action, "test") || is_action(action, "rca") ||
           is_action(action, "run_dsa");
}

// Acts on one well-formed request; false after "exit".
bool dispatch(nb::handle action, nb::handle request, nb::handle publisher, Lane &lane, Lane &store,
              const std::shared_ptr<StatusLane> &status) {
    if (is_long_request(action)) {
        nb::object field = invalid_text_field(request);
        if (field.is_valid()) {
            nb::object text = nb::str("The request was not served: ") + field +
                              nb::str(" is not valid text (it holds a lone surrogate, a character with no UTF-8 "
                                      "form). Send that field as valid UTF-8 text.");
            publish_request_failure(publisher, text);
        } else if (!lane.offer(request)) {
            std::string text = "The daemon already holds the most requests it queues (" +
                               std::to_string(kWaitingRequests) +
                               " scans, tests or root-cause walks waiting); this one was not queued. Send it "
                               "again once earlier ones are answered.";
            publish_request_failure(publisher, nb::str(text.c_str(), text.size()));
        }
    } else if (is_action(action, "ping")) {
        output_request_text(nb::str("Received Ping: ") + nb::str(request));
        daemon_utils::publish_pong_message(publisher);
    } else if (is_action(action, "get_logs"))
        ask_logs(request, publisher, store);
    else if (is_action(action, "get_llm_status"))
        ask_llm_status(status, publisher);
    else if (is_action(action, "exit"))
        return false;
    else {
        nb::object text = nb::str("Unknown action: ") + nb::borrow(action);
        output_request_text(text);
        publish_request_failure(publisher, text);
    }
    return true;
}

// Reads, checks and serves one request body; false after "exit".
bool serve_request(nb::handle body, nb::handle publisher, Lane &lane, Lane &store,
                   const std::shared_ptr<StatusLane> &status) {
    nb::object request = receive_request(body, publisher);
    if (!request.is_valid()) return true;
    nb::object action = action_of(request, publisher);
    if (action.is_none()) return true;
    output_request_text(nb::str("Received Message '") + action + nb::str("'"));
    return dispatch(action, request, publisher, lane, store, status);
}

}  // namespace

namespace {

// In the lane thread itself, with the components the driver was given. The
// interruption is a KeyboardInterrupt raised in that thread at its next
// Python instruction. (One that came too late to reach its request is not
// withdrawn -- withdrawing one leaves the interpreter's check for it raised,
// which a traced thread never gets past -- so it falls on the lane thread's
// next Python call, the answer to a request the stop left unserved, whose
// reply is then lost.)
struct ThreadServer : Server {
    Loop loop;
    void serve(nb::handle request, Lane &lane) override {
        serve_answering(request, loop, [&lane]() { return lane.was_interrupted(); });
    }
    void interrupt(unsigned long lane_thread) override { PyThreadState_SetAsyncExc(lane_thread, PyExc_KeyboardInterrupt); }
};

// ------------------------------------------------------------------ the loop

// The lane thread's body: long requests one at a time, in order, until the
// lane stops and is empty; the waiting ones a stop leaves are answered as not
// served.
void work(const std::shared_ptr<Lane> &lane, const std::shared_ptr<Server> &server, nb::handle publisher) {
    {
        std::lock_guard<std::mutex> hold(lane->mutex);
        lane->worker = PyThread_get_thread_ident();
    }
    server->prepare();
    while (true) {
        TakenRequest next = lane->take();
        if (!next.request.is_valid()) break;
        if (next.serve) {
            server->serve(next.request, *lane);
        } else {
            try {
                publish_request_failure(publisher, nb::str("The daemon stopped before this request was served."));
            } catch (nb::python_error &) {
            }
        }
        next.request = nb::object();
        lane->finished();
    }
    server->close();
}

nb::object start_lane(const std::shared_ptr<Lane> &lane, const std::shared_ptr<Server> &server, nb::handle publisher) {
    nb::object target = nb::borrow(publisher);
    nb::object body = fn(
        nb::handle(), "serve_long_requests", Sig().returns(nb::none()),
        [lane, server, target]() { work(lane, server, target); },
        {kModule, "serve_long_requests", "Serve the daemon's long requests in order until it stops."});
    nb::object thread = kw_call(imp("threading.Thread"), {},
                                {{"target", body}, {"name", nb::str(kWorkerName)}, {"daemon", nb::bool_(true)}});
    thread.attr("start")();
    return thread;
}

// Waits at most `seconds` for the thread's end; false when it still runs.
bool joined(nb::handle thread, double seconds) {
    try {
        thread.attr("join")(seconds);
    } catch (nb::python_error &) {
        // a second KeyboardInterrupt while waiting: stop waiting
    }
    return !truthy(thread.attr("is_alive")());
}

// Stops the lane and waits for its thread's end: kStopGrace seconds, then
// once more after forcing the server. A thread still running then is left.
void stop_lane(Lane &lane, Server &server, nb::handle thread) {
    lane.stop();
    if (joined(thread, kStopGrace)) return;
    server.force();
    if (joined(thread, kStopGrace)) return;
    thread_left_running = true;
    output("The request being served did not stop; the daemon ends without it.");
}

// ------------------------------------------------------------------ the store lane
//
// Nothing the loop does touches the engine store: "get_logs" (10,000 logs
// are most of a second and megabytes of reply) and the start-up steps that
// need the store are served by a thread of its own, the store lane, so a
// store that is slow, large or on a server that never answers delays no
// "ping" and no other request. In the daemon's program the lane first opens
// the store (loading SQLAlchemy and the store's modules, most of a second)
// and sends the usage events cached there, while the loop already answers;
// then it serves the "get_logs" requests one at a time, in the order they
// came, each reply built one log at a time so the loop gets the interpreter
// between two logs. A store that cannot be opened in advance is left for the
// first "get_logs" to report, as its failure. At most kWaitingRequests wait.
//
// "exit" stops the lane: the waiting requests are answered as not served;
// the daemon waits kStoreGrace seconds for a request being served (a store
// that does not answer holds it), then ends without it.

constexpr double kStoreGrace = 2.0;  // seconds

struct StoreStart {
    bool open_store = false;       // open the store before the first request
    nb::object telemetry;          // send the cached usage events (invalid: none to send)
};

void open_store_in_advance() {
    try {
        test_logs::sqlite_storage_test_logs_class.get()();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;  // the process is ending
        logger(kModule).attr("debug")("The engine store could not be opened in advance: %s",
                                      nb::handle(error.type()).attr("__name__"));
    }
}

// Serves one "get_logs" request; whatever fails is answered as its failure.
void serve_logs(nb::handle request, nb::handle publisher) {
    try {
        try {
            nb::object text = daemon_utils::logs_reply_text(getitem(request, nb::str("query_args")));
            publisher.attr("send_encoded")(text);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            answer_error(publisher, error);
        } catch (const std::exception &error) {
            answer_conversion_error(publisher, error);
        }
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// The objects made by the start-up -- the modules, the store's tables and
// engine -- live as long as the daemon. Moved out of the collector's
// generations, they are no longer walked by each full collection, which over
// them holds the interpreter 30-40 ms, a stall of every ping that comes
// meanwhile. (Only the daemon's program does this: the driver runs in its
// caller's process, whose objects are the caller's.)
void freeze_start_up_objects() { imp("gc.freeze")(); }

void store_work(const std::shared_ptr<Lane> &lane, const StoreStart &start, nb::handle publisher) {
    try {
        if (start.open_store) {
            open_store_in_advance();
            freeze_start_up_objects();
        }
        if (start.telemetry.is_valid()) daemon_utils::send_stored_telemetry_to_dashboard(start.telemetry);
        while (true) {
            TakenRequest next = lane->take();
            if (!next.request.is_valid()) break;
            if (next.serve) {
                serve_logs(next.request, publisher);
            } else {
                try {
                    publish_request_failure(publisher, nb::str("The daemon stopped before this request was served."));
                } catch (nb::python_error &) {
                }
            }
            next.request = nb::object();
            lane->finished();
        }
    } catch (nb::python_error &) {
        // the process is ending (an interruption or SystemExit in this thread): nothing more is served
    }
}

nb::object start_store_lane(const std::shared_ptr<Lane> &lane, const StoreStart &start, nb::handle publisher) {
    nb::object target = nb::borrow(publisher);
    nb::object body = fn(
        nb::handle(), "serve_store_requests", Sig().returns(nb::none()),
        [lane, start, target]() { store_work(lane, start, target); },
        {kModule, "serve_store_requests", "Serve the daemon's engine-store requests in order until it stops."});
    nb::object thread = kw_call(imp("threading.Thread"), {},
                                {{"target", body}, {"name", nb::str("zorq-daemon-store")}, {"daemon", nb::bool_(true)}});
    thread.attr("start")();
    return thread;
}

// Stops the store lane; a request it still serves kStoreGrace seconds later
// is left behind (the program then ends the process at once).
void stop_store_lane(Lane &store, nb::handle thread) {
    store.stop();
    if (joined(thread, kStoreGrace)) return;
    thread_left_running = true;
    output("The engine store did not answer in time; the daemon ends without its answer.");
}

// ------------------------------------------------------------------ the interpreter's switches
//
// The loop lets go of the interpreter in each socket call (the receive, the
// publisher's gate, the send) and waits for it again after each: three times
// for a ping. While a lane works in Python code -- the store's row building
// for a "get_logs" of thousands of logs, which never lets go of the
// interpreter by itself -- each of those waits lasts the interpreter's
// switch interval, 5 ms by default: 15 ms a ping, so pings sent every 5 ms
// queue behind one another, a tenth of a second and more. While the loop
// runs, the interval is kSwitchInterval (or the caller's, when shorter),
// and the caller's is set again when the loop ends. The interval matters
// only while two threads want the interpreter: an idle daemon, and the
// worker process that runs the scans, are not affected.

constexpr double kSwitchInterval = 0.001;  // seconds

class QuickSwitches {
public:
    QuickSwitches() : previous_(imp("sys.getswitchinterval")()) {
        if (nb::cast<double>(previous_) > kSwitchInterval) imp("sys.setswitchinterval")(kSwitchInterval);
    }
    ~QuickSwitches() {
        try {
            imp("sys.setswitchinterval")(previous_);
        } catch (nb::python_error &) {
            // the interpreter is ending
        }
    }
    QuickSwitches(const QuickSwitches &) = delete;
    QuickSwitches &operator=(const QuickSwitches &) = delete;

private:
    nb::object previous_;
};

// The request loop, the long requests served by `server` in the lane thread,
// the engine store's by the store lane (started as `start` says). The loop
// waits for nothing before its first answer.
void run_loop(nb::handle subscriber, nb::handle publisher, const std::shared_ptr<Server> &server,
              const StoreStart &start = StoreStart()) {
    QuickSwitches switches;
    auto lane = std::make_shared<Lane>();
    auto store = std::make_shared<Lane>();
    auto status = std::make_shared<StatusLane>();
    std::weak_ptr<Server> interrupted = server;
    lane->interrupt = [interrupted](unsigned long thread) {
        if (auto target = interrupted.lock()) target->interrupt(thread);
    };
    daemon_utils::publish_pong_message(publisher);
    output("ZORQ Code Inspector Waiting.");
    nb::object thread = start_lane(lane, server, publisher);
    nb::object store_thread = start_store_lane(store, start, publisher);
    try {
        while (true) {
            output("Waiting for message.");
            nb::object body = subscriber.attr("recv")();
            bool serving = true;
            try {
                serving = serve_request(body, publisher, *lane, *store, status);
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_Exception) && !error.matches(PyExc_SystemExit)) throw;
                answer_error(publisher, error);
            } catch (const std::exception &error) {
                answer_conversion_error(publisher, error);
            }
            if (!serving) break;
        }
    } catch (...) {
        try {
            stop_lane(*lane, *server, thread);
            stop_store_lane(*store, store_thread);
        } catch (nb::python_error &) {
        }
        throw;
    }
    stop_lane(*lane, *server, thread);
    stop_store_lane(*store, store_thread);
    output("BYE!");
}

void driver(nb::handle subscriber, nb::handle socket, nb::handle scanner, nb::handle repository,
            nb::handle rca_recommender, nb::handle telemetry) {
    nb::object publisher = serial_publisher(socket);
    auto server = std::make_shared<ThreadServer>();
    server->loop.scanner = nb::borrow(scanner);
    server->loop.repository = nb::borrow(repository);
    server->loop.rca_recommender = nb::borrow(rca_recommender);
    server->loop.telemetry = nb::borrow(telemetry);
    server->loop.publisher = publisher;
    run_loop(subscriber, publisher, server);
}

// Reports a start-up error to the dashboard service (event type "main").
void report_start_error(nb::handle telemetry, nb::python_error &error) {
    daemon_utils::log_error_to_dashboard(telemetry, error_message(error), nb::str("main"), nb::str(""));
}

nb::object parse_arguments() {
    nb::object parser = kw_call(imp("argparse.ArgumentParser"), {}, {{"prog", nb::str("zorq_quorvel.engine.daemons.full.daemon")}});
    kw_call(parser.attr("add_argument"), {nb::str("--publish-port")}, {{"type", imp("builtins.int")}, {"default", nb::int_(5555)}});
    kw_call(parser.attr("add_argument"), {nb::str("--subscribe-port")}, {{"type", imp("builtins.int")}, {"default", nb::int_(5556)}});
    kw_call(parser.attr("add_argument"), {nb::str("--parent-pid")},
            {{"type", imp("builtins.int")}, {"default", nb::none()},
             {"help", nb::str("the editor's process identifier: the daemon ends when that process ends (default: "
                              "the process that started the daemon, unless it was started detached)")}});
    kw_call(parser.attr("add_argument"), {nb::str("--root")},
            {{"default", nb::none()}, {"help", nb::str("the folder whose files may be scanned (default: the working directory)")}});
    // the daemon's own: how it starts its worker process
    kw_call(parser.attr("add_argument"), {nb::str("--worker-pipes")},
            {{"default", nb::none()}, {"help", imp("argparse.SUPPRESS")}});
    kw_call(parser.attr("add_argument"), {nb::str("--session-id")},
            {{"default", nb::none()}, {"help", imp("argparse.SUPPRESS")}});
    return getitem(parser.attr("parse_known_args")(), 0);
}

// The telemetry object; its session is a new one, or the daemon's in its
// worker process.
nb::object make_telemetry(nb::handle session = nb::none()) {
    nb::object token = imp("os.environ").attr("get")("ZORQ_TOKEN", "");
    nb::object user_id = usage_events::get_anonymous_user_id();
    nb::object session_id = session.is_none() ? imp("uuid.uuid4")() : imp("uuid.UUID")(session);
    return kw_call(usage_events::telemetry_class.get(), {},
                   {{"zorq_token", token}, {"user_id", user_id}, {"session_id", session_id}});
}

// Runs `step`; a ZeroMQ error is written with its port, reported, and raised again.
template <class Step>
nb::object with_socket_errors(nb::handle telemetry, nb::handle port, Step &&step) {
    try {
        return step();
    } catch (nb::python_error &error) {
        if (!error.matches(imp("zmq.ZMQError"))) throw;
        output("ZMQ Error " + str(error_text(error)) + " raised while trying to bind to port " + str(port));
        report_start_error(telemetry, error);
        throw;
    }
}

struct Components {
    nb::object scanner, repository, rca_recommender;
};

Components build_components(nb::handle telemetry) {
    try {
        Components parts;
        parts.scanner = kw_call(scan_store::debugger_code_scanner_class.get(), {}, {{"telemetry", telemetry}});
        nb::object recommender_classes = daemon_utils::get_all_recommenders();
        nb::object pool = test_pool::config_test_pool_class.get()();
        parts.repository = kw_call(recommenders::recommender_repository_class.get(), {},
                                   {{"recommenders", recommender_classes}, {"test_pool_config", pool}});
        parts.rca_recommender = rca_steps::zorq_rca_recommender_class.get()();
        return parts;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        report_start_error(telemetry, error);
        throw;
    }
}

void close_sockets(nb::handle context, const std::vector<nb::object> &sockets) {
    for (const nb::object &socket : sockets) kw_call(socket.attr("close"), {}, {{"linger", nb::int_(0)}});
    context.attr("term")();
}

void serve(nb::handle arguments, nb::handle telemetry, nb::handle context, std::vector<nb::object> &sockets) {
    nb::object zmq = imp("zmq");
    nb::object publish_port = arguments.attr("publish_port"), subscribe_port = arguments.attr("subscribe_port");
    nb::object publisher = with_socket_errors(telemetry, publish_port, [&]() {
        nb::object socket = context.attr("socket")(zmq.attr("XPUB"));
        sockets.push_back(socket);
        socket.attr("bind")(nb::str("tcp://127.0.0.1:") + nb::str(publish_port));
        output("Waiting for subscribers to join on port " + str(publish_port));
        socket.attr("recv")();
        return socket;
    });
    output("Listening on port " + str(subscribe_port));
    nb::object subscriber = with_socket_errors(telemetry, subscribe_port, [&]() {
        nb::object socket = context.attr("socket")(zmq.attr("SUB"));
        sockets.push_back(socket);
        socket.attr("connect")(nb::str("tcp://127.0.0.1:") + nb::str(subscribe_port));
        socket.attr("setsockopt")(zmq.attr("SUBSCRIBE"), nb::bytes(""));
        return socket;
    });
    nb::object serial = serial_publisher(publisher);
    nb::list command;
    command.append(imp("sys.executable"));
    command.append(nb::str("-m"));
    command.append(nb::str(kModule));
    command.append(nb::str("--root"));
    command.append(daemon_utils::scan_root_setting());
    command.append(nb::str("--session-id"));
    command.append(imp("builtins.str")(telemetry.attr("session_id")));
    std::shared_ptr<Server> server = worker_process_server(serial, command);  // the lane thread starts its worker
    StoreStart start;
    start.open_store = true;
    start.telemetry = nb::borrow(telemetry);
    run_loop(subscriber, serial, server, start);
}

// The worker process (--worker-pipes READ,WRITE): its components, then the
// requests the daemon hands it, until the daemon closes the pipe.
void worker_program(nb::handle arguments) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the daemon, even in the middle of a scan
#endif
    WorkerPipes pipes = worker_pipes(arguments.attr("worker_pipes"));
    nb::object telemetry = make_telemetry(arguments.attr("session_id"));
    Components parts = build_components(telemetry);
    Loop loop;
    loop.scanner = parts.scanner;
    loop.repository = parts.repository;
    loop.rca_recommender = parts.rca_recommender;
    loop.telemetry = telemetry;
    loop.publisher = pipe_publisher(pipes.to_daemon);
    serve_pipe(pipes, loop);
}

// Ends the process at once (os._exit) after flushing the standard streams:
// the sockets are left to the system, since the worker left running may
// still be using the publisher.
[[noreturn]] void leave_now(int code) {
    for (const char *stream : {"stdout", "stderr"}) {
        try {
            imp("sys").attr(stream).attr("flush")();
        } catch (nb::python_error &) {
        }
    }
    imp("os._exit")(code);
    std::abort();  // not reached: os._exit does not return
}

// ------------------------------------------------------------------ the editor
//
// The daemon ends with the editor it serves. Given --parent-pid (a launcher
// that starts the daemon detached, through setsid or nohup from a shell of
// its own, passes the editor's process identifier), it ends when that
// process ends, followed through a descriptor of its own (pidfd) where the
// system has one, so a new process that reuses its number is not taken for
// it. Otherwise it ends when either of these goes:
// - the editor's request socket: the socket listening on the subscribe port
//   (the editor binds it before starting the daemon), watched through the
//   system's table of TCP sockets, which drops it once the process holding
//   it has ended -- so a daemon started detached still ends with the
//   editor that talks to it;
// - the process that started the daemon, unless the daemon was started
//   detached (it leads a session of its own, or its parent is the init
//   process): the shell that started it may end at any moment while the
//   editor lives.
// A thread outside the interpreter looks every kParentCheck seconds; once
// the editor has ended (even killed with SIGKILL) the worker process is
// killed and the daemon ends at once with exit status 0, whatever it was
// doing.

constexpr auto kParentCheck = std::chrono::milliseconds(200);

// `line` is the last progress line, ending in "\r\n".
[[noreturn]] void end_with_editor(const char *line) {
    long worker = running_worker.load();
    if (worker > 0) ::kill(pid_t(worker), SIGKILL);
    ssize_t written = ::write(STDOUT_FILENO, line, std::strlen(line));
    (void)written;  // nothing more can be done about a failed last line
    ::_exit(0);
}

// Whether the process is still running (a zombie counts as ended).
bool process_runs(pid_t pid) {
    if (::kill(pid, 0) < 0 && errno == ESRCH) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *stat = std::fopen(path, "r");
    if (stat == nullptr) return true;  // no /proc: kill's answer stands
    char text[512] = {0};
    size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    const char *closing = std::strrchr(text, ')');
    if (got == 0 || closing == nullptr || closing[1] == '\0') return true;
    char state = closing[2];
    return state != 'Z' && state != 'X';
}

// Follows the process given: through a pidfd (readable once the process has
// ended) where the system has one, else by its number.
void follow_process(pid_t editor) {
    int handle = -1;
#if defined(__linux__) && defined(SYS_pidfd_open)
    handle = int(::syscall(SYS_pidfd_open, editor, 0));
#endif
    static const char line[] = "The editor process given as --parent-pid has ended; the daemon ends with it.\r\n";
    std::thread([editor, handle]() {
        while (true) {
            if (handle >= 0) {
                struct pollfd watch = {handle, POLLIN, 0};
                if (::poll(&watch, 1, -1) > 0) end_with_editor(line);  // readable once the process has ended
            } else {
                if (!process_runs(editor)) end_with_editor(line);
                std::this_thread::sleep_for(kParentCheck);
            }
        }
    }).detach();
}

// The inode of the socket listening on 127.0.0.1 (or every address) at
// `port` over TCP, as /proc/net/tcp and tcp6 list it; 0 when there is none
// or the system does not list its sockets there.
unsigned long listening_socket(long port) {
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE *listing = std::fopen(table, "r");
        if (listing == nullptr) continue;
        char line[512];
        bool header = true;
        unsigned long found = 0;
        while (found == 0 && std::fgets(line, sizeof line, listing) != nullptr) {
            if (header) {
                header = false;
                continue;
            }
            char local[64] = {0}, remote[64] = {0}, state[8] = {0};
            unsigned long inode = 0;
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (std::sscanf(line, " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4)
                continue;
            if (std::strcmp(state, "0A") != 0) continue;  // not listening
            const char *colon = std::strrchr(local, ':');
            if (colon == nullptr || std::strtol(colon + 1, nullptr, 16) != port) continue;
            std::string address(local, size_t(colon - local));
            bool loopback_or_any = address == "0100007F" || address == "00000000" ||
                                   address == "00000000000000000000000000000000" ||
                                   address == "0000000000000000FFFF00000100007F" ||
                                   address == "00000000000000000000000001000000";
            if (loopback_or_any) found = inode;
        }
        std::fclose(listing);
        if (found != 0) return found;
    }
    return 0;
}

void follow_editor(nb::handle parent_pid, nb::handle subscribe_port) {
    if (!parent_pid.is_none()) {
        int overflow = 0;
        long long editor = PyLong_AsLongLongAndOverflow(parent_pid.ptr(), &overflow);
        if (editor == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow != 0 || editor <= 1 || editor > (long long)std::numeric_limits<pid_t>::max())
            raise_value_error("--parent-pid must be the process identifier of the editor (a number above 1), not " +
                              str(nb::str(parent_pid)) + ".");
        if (!process_runs(pid_t(editor)))
            raise_value_error("--parent-pid " + std::to_string(editor) +
                              ": no such process is running; give the process identifier of the editor.");
        follow_process(pid_t(editor));
        return;
    }
    pid_t parent = ::getppid();
    bool follow_parent = parent > 1 && ::getsid(0) != ::getpid();  // not started detached
    long port = nb::cast<long>(subscribe_port);
    std::thread([parent, follow_parent, port]() {
        unsigned long socket_seen = 0;  // the inode of the editor's request socket, once seen
        while (true) {
            if (follow_parent && ::getppid() != parent)
                end_with_editor("The process that started the daemon has ended; the daemon ends with it.\r\n");
            unsigned long socket_now = listening_socket(port);
            if (socket_seen == 0)
                socket_seen = socket_now;
            else if (socket_now != socket_seen)
                end_with_editor("The editor's request socket has closed; the daemon ends with it.\r\n");
            std::this_thread::sleep_for(kParentCheck);
        }
    }).detach();
}

void main_program() {
    nb::object environ = imp("os.environ");
    environ["PYSPARK_PYTHON"] = imp("sys.executable");
    environ["PYSPARK_DRIVER_PYTHON"] = imp("sys.executable");
    nb::object arguments = parse_arguments();
    nb::object root = arguments.attr("root");
    daemon_utils::set_scan_root(imp("os.path.realpath")(root.is_none() ? imp("os.getcwd")() : root));
    if (!arguments.attr("worker_pipes").is_none()) return worker_program(arguments);
    follow_editor(arguments.attr("parent_pid"), arguments.attr("subscribe_port"));
    nb::object telemetry = make_telemetry();
    nb::object context = imp("zmq.Context")();
    std::vector<nb::object> sockets;
    try {
        serve(arguments, telemetry, context, sockets);
    } catch (...) {
        if (thread_left_running) leave_now(1);
        close_sockets(context, sockets);
        throw;
    }
    if (thread_left_running) leave_now(0);
    close_sockets(context, sockets);
}

void def_program(nb::module_ &m) {
    m.attr("driver") = fn(
        m, "driver",
        Sig().a("asubscriber_socket").a("apublisher_socket").a("acode_scanner").a("arecommender_repository")
            .a("arca_recommender").a("telemetry").returns(nb::none()), &driver,
        {"", "", "The request loop: receive one JSON request at a time and answer it, until \"exit\"."});
    m.attr("main") = fn(m, "main", Sig().returns(nb::none()), &main_program,
                        {"", "", "Start the daemon: sockets, telemetry, engine components, then the request loop."});
}

}  // namespace

ZQ_MODULE(init_engine_daemons_full_daemon, "zorq_quorvel.engine.daemons.full.daemon") {
    def_program(m);
}
