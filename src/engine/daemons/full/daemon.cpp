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
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

constexpr Py_ssize_t kLargestRequest = 16 * 1024 * 1024;
constexpr const char *kModule = "zorq_quorvel.engine.daemons.full.daemon";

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

// What the loop hands every request, and the two maps it owns.
struct Loop {
    nb::dict scans, tests;
    nb::handle scanner, repository, rca_recommender, telemetry, publisher;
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

// Acts on one well-formed request; false after "exit".
bool dispatch(nb::handle action, nb::handle request, Loop &loop) {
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
    else if (is_action(action, "run_dsa"))
        kw_call(handler("handle_run_dsa"), {}, {{"action_json", request}, {"scan_results_dict", loop.scans},
                                                {"test_results_dict", loop.tests}, {"publisher_socket", loop.publisher},
                                                {"telemetry", loop.telemetry}});
    else if (is_action(action, "ping")) {
        output_request_text(nb::str("Received Ping: ") + nb::str(request));
        utility("publish_pong_message")(loop.publisher);
    } else if (is_action(action, "get_logs"))
        publish_logs(request, loop.publisher);
    else if (is_action(action, "get_llm_status"))
        utility("publish_llm_info")(loop.publisher);
    else if (is_action(action, "exit")) {
        output("BYE!");
        return false;
    } else {
        nb::object text = nb::str("Unknown action: ") + nb::borrow(action);
        output_request_text(text);
        publish_request_failure(loop.publisher, text);
    }
    return true;
}

// Reads, checks and serves one request body; false after "exit".
bool serve_request(nb::handle body, Loop &loop) {
    nb::object request = receive_request(body, loop.publisher);
    if (request.is_none()) return true;
    nb::object action = action_of(request, loop.publisher);
    if (action.is_none()) return true;
    output_request_text(nb::str("Received Message '") + action + nb::str("'"));
    return dispatch(action, request, loop);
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

void driver(nb::handle subscriber, nb::handle publisher, nb::handle scanner, nb::handle repository,
            nb::handle rca_recommender, nb::handle telemetry) {
    Loop loop;
    loop.scanner = scanner;
    loop.repository = repository;
    loop.rca_recommender = rca_recommender;
    loop.telemetry = telemetry;
    loop.publisher = publisher;
    utility("publish_pong_message")(publisher);
    output("ZORQ Code Inspector Waiting.");
    while (true) {
        output("Waiting for message.");
        nb::object body = subscriber.attr("recv")();
        bool serving = true;
        try {
            serving = serve_request(body, loop);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception) && !error.matches(PyExc_SystemExit)) throw;
            nb::object kind = nb::handle(error.type()).attr("__name__");
            nb::object message;
            try {
                message = error_message(error);
            } catch (nb::python_error &) {
                message = nb::str(kind);
            }
            answer_failure(publisher, message, kind);
        } catch (const std::exception &error) {
            // a value the native side could not convert
            std::string message = std::string("The request could not be served: ") + error.what();
            answer_failure(publisher, nb::str(message.c_str(), message.size()), nb::str("conversion"));
        }
        if (!serving) return;
    }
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
        close_sockets(context, sockets);
        throw;
    }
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
