// Module zorq_quorvel.engine.daemons.full.daemon: the process the editor
// extension starts (`python -m zorq_quorvel.engine.daemons.full.daemon`). It
// answers JSON requests received on a SUB socket with JSON replies on an XPUB
// socket, both on 127.0.0.1 only.
//
// No request ends the loop but "exit": whatever goes wrong while one request
// is read, checked or served -- a body over 16 MiB, one that is not UTF-8 or
// not JSON, JSON nested too deep to decode, a body that is no object, an
// action that is missing, not text or unknown, an error that escapes a
// handler ("run_dsa", a failing "get_logs"), text the process cannot print --
// is answered with a "request_failure" reply holding the error's text, and
// the loop waits for the next request. The malformed requests and unknown
// actions also keep their progress line on standard output. A SystemExit
// raised while a request is served (code run by a handler that exits) is
// answered the same way; only KeyboardInterrupt and a failure of the
// subscriber socket itself end the loop.
//
// The long requests -- "scan", "test", "rca" and "run_dsa" -- are served off
// the loop, by one worker thread that takes them in the order they came
// (a test or a walk reads the result of the scan asked for before it, and
// the replies of one client arrive in the order of its requests). The loop
// itself only reads requests, answers "ping", "get_logs", "get_llm_status"
// and the malformed ones, and queues the long ones, so those answers do not
// wait for a scan. At most kWaitingRequests long requests wait; one more is
// refused with a "request_failure". The worker answers any error that
// escapes a handler (KeyboardInterrupt and SystemExit raised by the scanned
// code included) as the request's "request_failure" and goes on with the
// next request. Both threads publish through one gate, so the publisher
// socket is used by one thread at a time.
//
// "exit" (or KeyboardInterrupt in the loop) stops the worker: a request
// being served is interrupted (a KeyboardInterrupt raised in the worker at
// its next Python instruction) and answered as stopped, the waiting ones are
// answered as not served, in order, and the loop waits for the worker's end
// before it returns. A worker that has not ended kStopGrace seconds later
// (user code that swallows the interruption, or is stuck in native code) is
// left behind: the loop says so, and the program ends the process at once,
// without waiting for that thread.
#include "host/host.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

using namespace zq;

namespace {

constexpr Py_ssize_t kLargestRequest = 16 * 1024 * 1024;
constexpr size_t kWaitingRequests = 32;
constexpr double kStopGrace = 10.0;  // seconds
constexpr const char *kModule = "zorq_quorvel.engine.daemons.full.daemon";
constexpr const char *kWorkerName = "zorq-daemon-worker";

// Set when a driver returned with its worker still running; the program then
// ends the process without the interpreter's shutdown (which would wait for
// that thread, or end it in the middle of native code).
bool worker_left_running = false;

// The modules are imported once; their functions are looked up at each call.
nb::object utility(const char *name) { return imp("zorq_quorvel.engine.daemons.utils").attr(name); }
nb::object handler(const char *name) { return imp("zorq_quorvel.engine.daemons.request_handlers").attr(name); }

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
    utility("publish_json")(reply, publisher);
}

// A malformed request: its line on standard output, and the same text as a
// failure reply, so the client is not left waiting.
void refuse(nb::handle publisher, const char *text) {
    output(error_line(text));
    publish_request_failure(publisher, nb::str(text));
}

// What the long requests are served with, and the two maps they fill. The
// worker owns it (strong references: it may outlive the driver's frame when
// it has to be left behind).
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

// The queue of long requests between the loop and the worker, and the state
// of the request being served. The mutex is never held while the interpreter
// is waited for, so the loop (holding the interpreter) may take it at once.
struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PyObject *> waiting;  // owned references
    bool stopping = false, running = false, interrupted = false;
    unsigned long worker = 0;  // the worker's thread identifier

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

    // The request taken last is done. (An interruption that came too late to
    // reach it is not withdrawn -- withdrawing one leaves the interpreter's
    // check for it raised, which a traced thread never gets past -- so it
    // falls on the worker's next Python call, an answer to a request that
    // the stop left unserved, whose reply is then lost.)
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
        if (running && worker != 0 && !interrupted) {
            PyThreadState_SetAsyncExc(worker, PyExc_KeyboardInterrupt);
            interrupted = true;
        }
        changed.notify_all();
    }
};

// The decoded request, or None after answering a body that cannot be read.
// Errors of other kinds than ValueError (RecursionError from a body nested
// too deep, MemoryError) reach the loop, which answers them too.
nb::object receive_request(nb::handle body, nb::handle publisher) {
    if (py_len(body) > kLargestRequest) {
        publish_request_failure(publisher, nb::str("The request is larger than 16 MiB and was not read."));
        return nb::none();
    }
    try {
        return imp("json.loads")(body.attr("decode")("utf-8"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        publish_request_failure(publisher, error_text(error));
        return nb::none();
    }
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
    utility("publish_logs")(getitem(request, key), publisher);
}

bool is_long_request(nb::handle action) {
    return is_action(action, "scan") || is_action(action, "test") || is_action(action, "rca") ||
           is_action(action, "run_dsa");
}

// Serves one long request (in the worker).
void serve_long(nb::handle action, nb::handle request, Loop &loop) {
    if (is_action(action, "scan"))
        kw_call(handler("handle_scan"), {}, {{"action_json", request}, {"code_scanner", loop.scanner},
                                             {"recommender_repository", loop.repository}, {"scan_results_dict", loop.scans},
                                             {"publisher_socket", loop.publisher}, {"telemetry", loop.telemetry}});
    else if (is_action(action, "test"))
        kw_call(handler("handle_run_test"), {}, {{"action_json", request}, {"scan_results_dict", loop.scans},
                                                 {"test_results_dict", loop.tests}, {"rca_recommender", loop.rca_recommender},
                                                 {"telemetry", loop.telemetry}, {"publisher_socket", loop.publisher}});
    else if (is_action(action, "rca"))
        kw_call(handler("handle_run_rca"), {}, {{"action_json", request}, {"scan_results_dict", loop.scans},
                                                {"publisher_socket", loop.publisher}, {"telemetry", loop.telemetry}});
    else
        kw_call(handler("handle_run_dsa"), {}, {{"action_json", request}, {"scan_results_dict", loop.scans},
                                                {"test_results_dict", loop.tests}, {"publisher_socket", loop.publisher},
                                                {"telemetry", loop.telemetry}});
}

// Acts on one well-formed request; false after "exit".
bool dispatch(nb::handle action, nb::handle request, nb::handle publisher, Lane &lane) {
    if (is_long_request(action)) {
        if (!lane.offer(request))
            publish_request_failure(publisher, nb::str("The daemon already holds the most requests it queues (32 "
                                                       "scans, tests or root-cause walks); this one was not "
                                                       "queued. Send it again once earlier ones are answered."));
    } else if (is_action(action, "ping")) {
        output_request_text(nb::str("Received Ping: ") + nb::str(request));
        utility("publish_pong_message")(publisher);
    } else if (is_action(action, "get_logs"))
        publish_logs(request, publisher);
    else if (is_action(action, "get_llm_status"))
        utility("publish_llm_info")(publisher);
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
bool serve_request(nb::handle body, nb::handle publisher, Lane &lane) {
    nb::object request = receive_request(body, publisher);
    if (request.is_none()) return true;
    nb::object action = action_of(request, publisher);
    if (action.is_none()) return true;
    output_request_text(nb::str("Received Message '") + action + nb::str("'"));
    return dispatch(action, request, publisher, lane);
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

// One long request in the worker: served, or answered as not served when the
// lane stopped first. Nothing escapes: an error of the serving is the
// request's failure reply, an error of that reply is dropped.
void work_on(nb::handle request, bool serve, Loop &loop, Lane &lane) {
    try {
        try {
            if (serve) {
                nb::object action = request.attr("get")("action");
                serve_long(action, request, loop);
            } else {
                publish_request_failure(loop.publisher, nb::str("The daemon stopped before this request was served."));
            }
        } catch (nb::python_error &error) {
            if (error.matches(PyExc_KeyboardInterrupt) && lane.was_interrupted())
                answer_failure(loop.publisher, nb::str("The daemon stopped while this request was running."),
                               nb::str("stopped"));
            else
                answer_error(loop.publisher, error);
        } catch (const std::exception &error) {
            answer_conversion_error(loop.publisher, error);
        }
    } catch (nb::python_error &) {
        // the failure reply itself failed (an interruption that reached it)
    } catch (const std::exception &) {
    }
}

// The worker thread's body: long requests one at a time, in order, until the
// lane stops and is empty.
void work(const std::shared_ptr<Lane> &lane, Loop &loop) {
    {
        std::lock_guard<std::mutex> hold(lane->mutex);
        lane->worker = PyThread_get_thread_ident();
    }
    while (true) {
        std::pair<nb::object, bool> next = lane->take();
        if (!next.first.is_valid()) return;
        work_on(next.first, next.second, loop, *lane);
        next.first = nb::object();
        lane->finished();
    }
}

nb::object start_worker(const std::shared_ptr<Lane> &lane, const std::shared_ptr<Loop> &loop) {
    nb::object body = fn(
        nb::handle(), "serve_long_requests", Sig().returns(nb::none()), [lane, loop]() { work(lane, *loop); },
        {kModule, "serve_long_requests", "Serve the daemon's long requests in order until it stops."});
    nb::object thread = kw_call(imp("threading.Thread"), {},
                                {{"target", body}, {"name", nb::str(kWorkerName)}, {"daemon", nb::bool_(true)}});
    thread.attr("start")();
    return thread;
}

// Stops the worker and waits for its end, at most kStopGrace seconds; false
// when it is still running then.
bool stop_worker(Lane &lane, nb::handle thread) {
    lane.stop();
    try {
        thread.attr("join")(kStopGrace);
    } catch (nb::python_error &error) {
        // a second KeyboardInterrupt while waiting: stop waiting
        if (!error.matches(PyExc_BaseException)) throw;
    }
    if (!truthy(thread.attr("is_alive")())) return true;
    worker_left_running = true;
    output("The request being served did not stop; the daemon ends without it.");
    return false;
}

void driver(nb::handle subscriber, nb::handle socket, nb::handle scanner, nb::handle repository,
            nb::handle rca_recommender, nb::handle telemetry) {
    nb::object publisher = serial_publisher(socket);
    auto loop = std::make_shared<Loop>();
    loop->scanner = nb::borrow(scanner);
    loop->repository = nb::borrow(repository);
    loop->rca_recommender = nb::borrow(rca_recommender);
    loop->telemetry = nb::borrow(telemetry);
    loop->publisher = publisher;
    auto lane = std::make_shared<Lane>();
    utility("publish_pong_message")(publisher);
    output("ZORQ Code Inspector Waiting.");
    nb::object worker = start_worker(lane, loop);
    try {
        while (true) {
            output("Waiting for message.");
            nb::object body = subscriber.attr("recv")();
            bool serving = true;
            try {
                serving = serve_request(body, publisher, *lane);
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
            stop_worker(*lane, worker);
        } catch (nb::python_error &) {
        }
        throw;
    }
    stop_worker(*lane, worker);
    output("BYE!");
}

// Reports a start-up error to the dashboard service (event type "main").
void report_start_error(nb::handle telemetry, nb::python_error &error) {
    utility("log_error_to_dashboard")(telemetry, error_message(error), "main", "");
}

nb::object parse_arguments() {
    nb::object parser = kw_call(imp("argparse.ArgumentParser"), {}, {{"prog", nb::str("zorq_quorvel.engine.daemons.full.daemon")}});
    kw_call(parser.attr("add_argument"), {nb::str("--publish-port")}, {{"type", imp("builtins.int")}, {"default", nb::int_(5555)}});
    kw_call(parser.attr("add_argument"), {nb::str("--subscribe-port")}, {{"type", imp("builtins.int")}, {"default", nb::int_(5556)}});
    kw_call(parser.attr("add_argument"), {nb::str("--root")},
            {{"default", nb::none()}, {"help", nb::str("the folder whose files may be scanned (default: the working directory)")}});
    return getitem(parser.attr("parse_known_args")(), 0);
}

nb::object make_telemetry() {
    nb::object token = imp("os.environ").attr("get")("ZORQ_TOKEN", "");
    nb::object user_id = imp("zorq_quorvel.engine.telemetry.get_anonymous_user_id")();
    nb::object session_id = imp("uuid.uuid4")();
    return kw_call(imp("zorq_quorvel.engine.telemetry.Telemetry"), {},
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
        parts.scanner = kw_call(imp("zorq_quorvel.engine.implementations.scanner.DebuggerCodeScanner"), {}, {{"telemetry", telemetry}});
        nb::object recommenders = utility("get_all_recommenders")();
        nb::object pool = imp("zorq_quorvel.engine.test_pool.ConfigTestPool")();
        parts.repository = kw_call(imp("zorq_quorvel.engine.implementations.test_recommenders.RecommenderRepository"), {},
                                   {{"recommenders", recommenders}, {"test_pool_config", pool}});
        parts.rca_recommender = imp("zorq_quorvel.engine.implementations.rca.ZorqRCARecommender")();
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
    Components parts = build_components(telemetry);
    kw_call(import_module("zorq_quorvel.engine.daemons.full.daemon").attr("driver"), {},
            {{"asubscriber_socket", subscriber}, {"apublisher_socket", publisher}, {"acode_scanner", parts.scanner},
             {"arecommender_repository", parts.repository}, {"arca_recommender", parts.rca_recommender},
             {"telemetry", telemetry}});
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

void main_program() {
    nb::object environ = imp("os.environ");
    environ["PYSPARK_PYTHON"] = imp("sys.executable");
    environ["PYSPARK_DRIVER_PYTHON"] = imp("sys.executable");
    nb::object arguments = parse_arguments();
    nb::object root = arguments.attr("root");
    import_module("zorq_quorvel.engine.daemons.utils").attr("SCAN_ROOT") =
        imp("os.path.realpath")(root.is_none() ? imp("os.getcwd")() : root);
    nb::object telemetry = make_telemetry();
    utility("send_stored_telemetry_to_dashboard")(telemetry);
    nb::object context = imp("zmq.Context")();
    std::vector<nb::object> sockets;
    try {
        serve(arguments, telemetry, context, sockets);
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
