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
// process that started it (the editor) has ended, however it ended: see "the
// editor" below.
//
// The long requests -- "scan", "test", "rca" and "run_dsa" -- are served off
// the loop. The loop only reads requests, answers "ping", "get_logs",
// "get_llm_status" (off the loop while its first answer loads the language
// models, see StatusLane) and the malformed ones, and queues the long ones for the
// lane thread, which serves them one at a time in the order they came (a
// test or a walk reads the result of the scan asked for before it, and the
// replies of one client arrive in the order of its requests). At most
// kWaitingRequests long requests wait; one more is refused at once with a
// "request_failure". Both threads publish through one gate, so the publisher
// socket is used by one thread at a time.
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
#include "engine/anomaly_detection/detectors/llm_data_profiler/abstract_llm.h"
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
#include "host/text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

using namespace zq;

namespace {

constexpr Py_ssize_t kLargestRequest = 16 * 1024 * 1024;
constexpr size_t kWaitingRequests = 32;
constexpr double kStopGrace = 10.0;  // seconds
constexpr const char *kModule = "zorq_quorvel.engine.daemons.full.daemon";
constexpr const char *kWorkerName = "zorq-daemon-worker";

// The worker process running now (0: none), for the watch of the editor,
// which ends it from a thread of its own.
std::atomic<long> running_worker{0};

// Set when a driver returned with its worker still running; the program then
// ends the process without the interpreter's shutdown (which would wait for
// that thread, or end it in the middle of native code).
bool worker_left_running = false;

// One progress line, written as the utilities' output writes it.
void output(const std::string &text) {
    std::string line = text + "\r\n";
    imp("sys").attr("stdout").attr("write")(nb::str(line.c_str(), line.size()));
}

// One progress line holding text from a request: characters that standard
// output cannot encode (a lone surrogate, say) are written as backslash
// escapes instead of failing the write.
void output_request_text(nb::handle text) {
    nb::object stream = imp("sys").attr("stdout");
    nb::object encoding = nb::getattr(stream, "encoding", nb::none());
    if (encoding.is_none()) encoding = nb::str("utf-8");
    nb::object line = nb::str(text) + nb::str("\r\n");
    stream.attr("write")(line.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding));
}

nb::str error_text(nb::python_error &error) { return nb::str(error.value()); }
nb::object error_message(nb::python_error &error) {
    return nb::str(nb::handle(error.type()).attr("__name__")) + nb::str(": ") + error_text(error);
}

// The JSON text of {"error": text}, the line of a malformed request.
std::string error_line(const char *text) {
    nb::dict line;
    line["error"] = text;
    return str(imp("json.dumps")(line));
}

void publish_request_failure(nb::handle publisher, nb::handle text) {
    nb::dict reply;
    reply["type"] = "request_failure";
    reply["result"] = text;
    daemon_utils::publish_json(reply, publisher);
}

// A malformed request: its line on standard output, and the same text as a
// failure reply, so the client is not left waiting.
void refuse(nb::handle publisher, const char *text) {
    output(error_line(text));
    publish_request_failure(publisher, nb::str(text));
}

// What the long requests are served with, and the two maps they fill: the
// worker process's own, or in the in-process driver the lane thread's
// (strong references: that thread may outlive the driver's frame when it has
// to be left behind).
struct Loop {
    nb::dict scans, tests;
    nb::object scanner, repository, rca_recommender, telemetry, publisher;
};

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
    return kw_call(imp("types.SimpleNamespace"), {}, {{"send_json", send}});
}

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

    // The next request and whether to serve it (false: the lane stopped
    // before it was served); an invalid object once the lane stopped and
    // emptied. Waits with the interpreter released.
    std::pair<nb::object, bool> take() {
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

void answer_error(nb::handle publisher, nb::python_error &error);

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

bool is_action(nb::handle action, const char *name) { return PyUnicode_CompareWithASCIIString(action.ptr(), name) == 0; }

void publish_logs(nb::handle request, nb::handle publisher) {
    nb::str key("query_args");
    if (!py_contains(request, key)) {
        publish_request_failure(publisher, nb::str("The \"get_logs\" request has no \"query_args\": send an object of "
                                                   "query conditions, {} for every stored test log."));
        return;
    }
    daemon_utils::publish_logs(getitem(request, key), publisher);
}

bool is_long_request(nb::handle action) {
    return is_action(action, "scan") || is_action(action, "test") || is_action(action, "rca") ||
           is_action(action, "run_dsa");
}

// Serves one long request (in the worker).
void serve_long(nb::handle action, nb::handle request, Loop &loop) {
    if (is_action(action, "scan"))
        daemon_requests::handle_scan(request, loop.scanner, loop.repository, loop.scans, loop.publisher, nb::bool_(true),
                                     loop.telemetry);
    else if (is_action(action, "test"))
        daemon_requests::handle_run_test(request, loop.scans, loop.tests, loop.rca_recommender, loop.telemetry,
                                         loop.publisher);
    else if (is_action(action, "rca"))
        daemon_requests::handle_run_rca(request, loop.scans, loop.publisher, loop.telemetry);
    else
        daemon_requests::handle_run_dsa();
}

// Acts on one well-formed request; false after "exit".
bool dispatch(nb::handle action, nb::handle request, nb::handle publisher, Lane &lane,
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
        publish_logs(request, publisher);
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
bool serve_request(nb::handle body, nb::handle publisher, Lane &lane, const std::shared_ptr<StatusLane> &status) {
    nb::object request = receive_request(body, publisher);
    if (!request.is_valid()) return true;
    nb::object action = action_of(request, publisher);
    if (action.is_none()) return true;
    output_request_text(nb::str("Received Message '") + action + nb::str("'"));
    return dispatch(action, request, publisher, lane, status);
}

// Answers a request whose reading or serving failed. A failure of the answer
// itself (the publisher refusing it) is logged; the loop goes on either way.
void answer_failure(nb::handle publisher, nb::handle message, nb::handle kind) {
    try {
        logger(kModule).attr("warning")("A request failed: %s", kind);
        publish_request_failure(publisher, message);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        logger(kModule).attr("warning")("The failure reply could not be published: %s",
                                        nb::handle(error.type()).attr("__name__"));
    }
}

// Answers the error that escaped the reading or serving of a request.
void answer_error(nb::handle publisher, nb::python_error &error) {
    nb::object kind = nb::handle(error.type()).attr("__name__");
    nb::object message;
    try {
        message = error_message(error);
    } catch (nb::python_error &) {
        message = nb::str(kind);
    }
    answer_failure(publisher, message, kind);
}

void answer_conversion_error(nb::handle publisher, const std::exception &error) {
    // a value the native side could not convert
    std::string message = std::string("The request could not be served: ") + error.what();
    answer_failure(publisher, nb::str(message.c_str(), message.size()), nb::str("conversion"));
}

// Serves one long request with the given components and answers whatever
// escapes its handler as its failure; nothing escapes (an error of the
// failure reply itself is dropped). `stopped` tells whether a
// KeyboardInterrupt is the daemon's stop.
template <class Stopped>
void serve_answering(nb::handle request, Loop &loop, Stopped &&stopped) {
    try {
        try {
            serve_long(request.attr("get")("action"), request, loop);
        } catch (nb::python_error &error) {
            if (error.matches(PyExc_KeyboardInterrupt) && stopped())
                answer_failure(loop.publisher, nb::str("The daemon stopped while this request was running."),
                               nb::str("stopped"));
            else
                answer_error(loop.publisher, error);
        } catch (const std::exception &error) {
            answer_conversion_error(loop.publisher, error);
        }
    } catch (nb::python_error &) {
    } catch (const std::exception &) {
    }
}

// How the lane thread serves the long requests.
struct Server {
    virtual ~Server() = default;
    // Serves one request and publishes its replies (lane thread); nothing escapes.
    virtual void serve(nb::handle request, Lane &lane) = 0;
    // Interrupts the request being served (any thread, the lane's mutex held).
    virtual void interrupt(unsigned long lane_thread) = 0;
    // The lane is done (lane thread).
    virtual void close() {}
    // The stop did not end the lane thread in time: end what holds it (loop thread).
    virtual void force() {}
};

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

// ------------------------------------------------------------------ frames
//
// The worker process and the lane thread talk through two pipes in frames:
// eight bytes of length (little-endian), then that many bytes. A request is
// its JSON text; the worker answers with one frame per reply (the reply's
// JSON text) and an empty frame when the request is done.

constexpr uint64_t kLargestFrame = uint64_t(1) << 32;

// Reads exactly `size` bytes with the interpreter released; false at the end
// of the pipe. A signal that interrupts the read is handled (its Python
// handler may raise: KeyboardInterrupt in the worker process).
bool read_exact(int fd, char *into, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got;
        {
            nb::gil_scoped_release unlocked;
            got = ::read(fd, into + done, size - done);
        }
        if (got > 0) {
            done += size_t(got);
        } else if (got == 0) {
            return false;
        } else if (errno == EINTR) {
            if (PyErr_CheckSignals() < 0) throw nb::python_error();
        } else {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
    }
    return true;
}

void write_all(int fd, const char *from, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t put;
        {
            nb::gil_scoped_release unlocked;
            put = ::write(fd, from + done, size - done);
        }
        if (put >= 0) {
            done += size_t(put);
        } else if (errno == EINTR) {
            if (PyErr_CheckSignals() < 0) throw nb::python_error();
        } else {
            PyErr_SetFromErrno(PyExc_OSError);  // BrokenPipeError when the other side ended
            throw nb::python_error();
        }
    }
}

// The next frame, or nothing at the end of the pipe.
std::optional<std::string> read_frame(int fd) {
    unsigned char head[8];
    if (!read_exact(fd, reinterpret_cast<char *>(head), sizeof head)) return std::nullopt;
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | head[i];
    if (size > kLargestFrame) raise(nb::handle(PyExc_OSError), "The worker process sent a frame too large to read.");
    std::string body(size_t(size), '\0');
    if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
    return body;
}

void write_frame(int fd, const char *data, size_t size) {
    std::string frame(8 + size, '\0');
    uint64_t length = size;
    for (int i = 0; i < 8; ++i) frame[size_t(i)] = char((length >> (8 * i)) & 0xff);
    std::memcpy(frame.data() + 8, data, size);
    write_all(fd, frame.data(), frame.size());
}

void write_frame(int fd, nb::handle bytes) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw nb::python_error();
    write_frame(fd, data, size_t(size));
}

void close_descriptor(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// ------------------------------------------------------------------ worker process

// In a worker process: a child of the daemon that runs the same module with
// the hidden option --worker-pipes, builds its own components (as the daemon
// did before it had a worker) and serves the requests it reads from its pipe
// one at a time. Its progress lines go to the standard output it shares with
// the daemon. The loop's process never holds the interpreter for a scan, so
// no scan, test or walk delays its answers; a worker that crashes (native
// code in the scanned file) ends alone and is started again for the next
// request. The interruption is SIGINT, a KeyboardInterrupt in the worker; a
// worker that does not end kStopGrace seconds after its pipe closed is killed.
struct ProcessServer : Server {
    nb::object publisher, command;  // the serial publisher; the worker's command line
    nb::object process;            // subprocess.Popen, None when no worker runs
    int to_worker = -1, from_worker = -1;
    std::atomic<long> pid{0};

    ProcessServer(nb::handle publisher_, nb::handle command_) : publisher(nb::borrow(publisher_)), command(nb::borrow(command_)) {
        process = nb::none();
    }
    // A worker still running sees the end of its pipe and ends.
    ~ProcessServer() override {
        close_descriptor(to_worker);
        close_descriptor(from_worker);
    }

    void start() {
        int requests[2], replies[2];
        if (::pipe2(requests, O_CLOEXEC) < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        if (::pipe2(replies, O_CLOEXEC) < 0) {
            ::close(requests[0]);
            ::close(requests[1]);
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        nb::list line = nb::borrow<nb::list>(imp("builtins.list")(command));
        line.append(nb::str("--worker-pipes"));
        line.append(nb::str((std::to_string(requests[0]) + "," + std::to_string(replies[1])).c_str()));
        try {
            process = kw_call(imp("subprocess.Popen"), {line},
                              {{"pass_fds", nb::make_tuple(requests[0], replies[1])},
                               {"stdin", imp("subprocess.DEVNULL")}});
        } catch (...) {
            for (int fd : {requests[0], requests[1], replies[0], replies[1]}) ::close(fd);
            throw;
        }
        ::close(requests[0]);
        ::close(replies[1]);
        to_worker = requests[1];
        from_worker = replies[0];
        pid = nb::cast<long>(process.attr("pid"));
        running_worker = pid.load();
    }

    // The worker ended (or must): its pipes closed, its status collected
    // (killed first when it has not ended within kStopGrace seconds).
    nb::object end_worker() {
        close_descriptor(to_worker);
        nb::object status = nb::none();
        if (!process.is_none()) {
            try {
                status = process.attr("wait")(kStopGrace);
            } catch (nb::python_error &error) {
                if (!error.matches(imp("subprocess.TimeoutExpired"))) throw;
                process.attr("kill")();
                status = process.attr("wait")();
            }
        }
        close_descriptor(from_worker);
        process = nb::none();
        pid = 0;
        running_worker = 0;
        return status;
    }

    void forward(const std::string &frame) {
        nb::object reply = imp("json.loads")(nb::bytes(frame.data(), frame.size()));
        daemon_utils::publish_json(reply, publisher);
    }

    void serve(nb::handle request, Lane &) override {
        try {
            if (process.is_none()) start();
            nb::object text = imp("json.dumps")(request).attr("encode")("utf-8");
            try {
                write_frame(to_worker, text);
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_BrokenPipeError)) throw;
                // the worker ended while it waited: this request goes to a new one
                end_worker();
                start();
                write_frame(to_worker, text);
            }
            while (true) {
                std::optional<std::string> frame = read_frame(from_worker);
                if (!frame) {
                    nb::object status = end_worker();
                    std::string text = "The worker process ended while serving this request (exit status " + str(status) + ").";
                    answer_failure(publisher, nb::str(text.c_str(), text.size()), nb::str("worker"));
                    return;
                }
                if (frame->empty()) return;
                forward(*frame);
            }
        } catch (nb::python_error &error) {
            try {
                answer_error(publisher, error);
            } catch (nb::python_error &) {
            }
        } catch (const std::exception &error) {
            try {
                answer_conversion_error(publisher, error);
            } catch (nb::python_error &) {
            }
        }
    }

    void interrupt(unsigned long) override {
        long worker = pid;
        if (worker > 0) ::kill(pid_t(worker), SIGINT);
    }
    void force() override {
        long worker = pid;
        if (worker > 0) ::kill(pid_t(worker), SIGKILL);
    }
    void close() override {
        try {
            end_worker();
        } catch (nb::python_error &) {
        }
    }
};

// A publisher that writes each reply as a frame to the daemon.
nb::object pipe_publisher(int fd) {
    nb::object send = fn(
        nb::handle(), "send_json", Sig().a("obj").a("flags", nb::int_(0)).stars("kwargs"),
        [fd](nb::handle obj, nb::handle, nb::handle kwargs) {
            nb::object text = call_kw(imp("json.dumps"), nb::make_tuple(obj), kwargs).attr("encode")("utf-8");
            write_frame(fd, text);
        },
        {kModule, "send_json", "Hand one JSON reply to the daemon."});
    return kw_call(imp("types.SimpleNamespace"), {}, {{"send_json", send}});
}

// The worker process's loop: one request per frame until the daemon closes
// the pipe. A KeyboardInterrupt between requests (the terminal's, or a stop
// that came late) is ignored.
void serve_pipe(int from_daemon, int to_daemon, Loop &loop) {
    while (true) {
        std::optional<std::string> frame;
        try {
            frame = read_frame(from_daemon);
        } catch (nb::python_error &error) {
            if (error.matches(PyExc_KeyboardInterrupt)) continue;
            throw;
        }
        if (!frame) return;
        try {
            nb::object request = imp("json.loads")(nb::bytes(frame->data(), frame->size()));
            serve_answering(request, loop, []() { return false; });  // a KeyboardInterrupt is answered as any error
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_BaseException)) throw;
        }
        while (true) {
            try {
                write_frame(to_daemon, "", 0);
                break;
            } catch (nb::python_error &error) {
                if (error.matches(PyExc_KeyboardInterrupt)) continue;
                return;  // the daemon is gone
            }
        }
    }
}

// ------------------------------------------------------------------ the loop

// The lane thread's body: long requests one at a time, in order, until the
// lane stops and is empty; the waiting ones a stop leaves are answered as not
// served.
void work(const std::shared_ptr<Lane> &lane, const std::shared_ptr<Server> &server, nb::handle publisher) {
    {
        std::lock_guard<std::mutex> hold(lane->mutex);
        lane->worker = PyThread_get_thread_ident();
    }
    while (true) {
        std::pair<nb::object, bool> next = lane->take();
        if (!next.first.is_valid()) break;
        if (next.second) {
            server->serve(next.first, *lane);
        } else {
            try {
                publish_request_failure(publisher, nb::str("The daemon stopped before this request was served."));
            } catch (nb::python_error &) {
            }
        }
        next.first = nb::object();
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
    } catch (nb::python_error &error) {
        // a second KeyboardInterrupt while waiting: stop waiting
        if (!error.matches(PyExc_BaseException)) throw;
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
    worker_left_running = true;
    output("The request being served did not stop; the daemon ends without it.");
}

// ------------------------------------------------------------------ warm-up
//
// The loop's first "get_logs" would load SQLAlchemy and the engine store's
// modules and open the store (most of a second, on the loop). The program
// has a thread of its own do it while the daemon waits for the editor to
// join, and the loop waits for that thread's end (at most kWarmUpWait
// seconds) before its first answer, so every answer is quick from the first
// request on. A store that cannot be opened is left for the request to
// report, as it did before.

constexpr double kWarmUpWait = 10.0;  // seconds

void warm_up() {
    try {
        test_logs::sqlite_storage_test_logs_class.get()();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) return;  // the process is ending
        logger(kModule).attr("debug")("The engine store could not be opened in advance: %s",
                                      nb::handle(error.type()).attr("__name__"));
    }
}

nb::object start_warm_up() {
    nb::object body = fn(nb::handle(), "warm_up", Sig().returns(nb::none()), []() { warm_up(); },
                         {kModule, "warm_up", "Load what the first requests would otherwise load on the loop."});
    nb::object thread = kw_call(imp("threading.Thread"), {},
                                {{"target", body}, {"name", nb::str("zorq-daemon-warm-up")}, {"daemon", nb::bool_(true)}});
    thread.attr("start")();
    return thread;
}

// The request loop, the long requests served by `server` in the lane thread;
// `warming` is the warm-up thread to wait for before the first answer (or None).
void run_loop(nb::handle subscriber, nb::handle publisher, const std::shared_ptr<Server> &server,
              nb::handle warming = nb::none()) {
    if (!warming.is_none()) joined(warming, kWarmUpWait);
    auto lane = std::make_shared<Lane>();
    auto status = std::make_shared<StatusLane>();
    std::weak_ptr<Server> interrupted = server;
    lane->interrupt = [interrupted](unsigned long thread) {
        if (auto target = interrupted.lock()) target->interrupt(thread);
    };
    daemon_utils::publish_pong_message(publisher);
    output("ZORQ Code Inspector Waiting.");
    nb::object thread = start_lane(lane, server, publisher);
    try {
        while (true) {
            output("Waiting for message.");
            nb::object body = subscriber.attr("recv")();
            bool serving = true;
            try {
                serving = serve_request(body, publisher, *lane, status);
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
        } catch (nb::python_error &) {
        }
        throw;
    }
    stop_lane(*lane, *server, thread);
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

void serve(nb::handle arguments, nb::handle telemetry, nb::handle context, std::vector<nb::object> &sockets,
           nb::handle warming) {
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
    auto server = std::make_shared<ProcessServer>(serial, command);
    server->start();  // it builds its components while the loop already answers
    run_loop(subscriber, serial, server, warming);
}

// The worker process (--worker-pipes READ,WRITE): its components, then the
// requests the daemon hands it, until the daemon closes the pipe.
void worker_program(nb::handle arguments) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the daemon, even in the middle of a scan
#endif
    std::vector<nb::object> ends = unpack(nb::str(arguments.attr("worker_pipes")).attr("split")(","), 2);
    int from_daemon = nb::cast<int>(imp("builtins.int")(ends[0]));
    int to_daemon = nb::cast<int>(imp("builtins.int")(ends[1]));
    // programs the scanned code starts do not inherit the pipes (one left
    // running would keep the daemon from seeing this worker's end)
    for (int fd : {from_daemon, to_daemon})
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
    nb::object telemetry = make_telemetry(arguments.attr("session_id"));
    Components parts = build_components(telemetry);
    Loop loop;
    loop.scanner = parts.scanner;
    loop.repository = parts.repository;
    loop.rca_recommender = parts.rca_recommender;
    loop.telemetry = telemetry;
    loop.publisher = pipe_publisher(to_daemon);
    serve_pipe(from_daemon, to_daemon, loop);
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
// The daemon ends with the process that started it (the editor). A thread
// outside the interpreter looks at the parent process every kParentCheck
// seconds; once the parent has changed (the editor ended, even killed with
// SIGKILL, and the daemon was handed to another process), the worker process
// is killed and the daemon ends at once with exit status 0, whatever it was
// doing. A daemon whose parent at start is the init process (started
// detached) has no editor to follow and is not watched.

constexpr auto kParentCheck = std::chrono::milliseconds(200);

void follow_parent() {
    pid_t parent = ::getppid();
    if (parent <= 1) return;
    std::thread([parent]() {
        while (::getppid() == parent) std::this_thread::sleep_for(kParentCheck);
        long worker = running_worker.load();
        if (worker > 0) ::kill(pid_t(worker), SIGKILL);
        static const char line[] = "The process that started the daemon has ended; the daemon ends with it.\r\n";
        ssize_t written = ::write(STDOUT_FILENO, line, sizeof line - 1);
        (void)written;  // nothing more can be done about a failed last line
        ::_exit(0);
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
    follow_parent();
    nb::object warming = start_warm_up();
    nb::object telemetry = make_telemetry();
    daemon_utils::send_stored_telemetry_to_dashboard(telemetry);
    nb::object context = imp("zmq.Context")();
    std::vector<nb::object> sockets;
    try {
        serve(arguments, telemetry, context, sockets, warming);
    } catch (...) {
        if (worker_left_running) leave_now(1);
        close_sockets(context, sockets);
        throw;
    }
    if (worker_left_running) leave_now(0);
    close_sockets(context, sockets);
}

void def_program(nb::module_ &m) {
    m.attr("driver") = fn(
        m, "driver",
        Sig().a("asubscriber_socket").a("apublisher_socket").a("acode_scanner").a("arecommender_repository")
            .a("arca_recommender").a("telemetry").returns(nb::none()),
        [](nb::handle subscriber, nb::handle publisher, nb::handle scanner, nb::handle repository, nb::handle rca,
           nb::handle telemetry) { driver(subscriber, publisher, scanner, repository, rca, telemetry); },
        {"", "", "The request loop: receive one JSON request at a time and answer it, until \"exit\"."});
    m.attr("main") = fn(m, "main", Sig().returns(nb::none()), []() { main_program(); },
                        {"", "", "Start the daemon: sockets, telemetry, engine components, then the request loop."});
}

}  // namespace

ZQ_MODULE(init_engine_daemons_full_daemon, "zorq_quorvel.engine.daemons.full.daemon") {
    def_program(m);
}
