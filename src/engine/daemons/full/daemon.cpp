// Module zorq_quorvel.engine.daemons.full.daemon: the process the editor
// extension starts (`python -m zorq_quorvel.engine.daemons.full.daemon`). It
// answers JSON requests received on a SUB socket with JSON replies on an XPUB
// socket, both on 127.0.0.1 only.
//
// The loop keeps serving whatever a request does: a body over 16 MiB, one
// that is not UTF-8 or not JSON, and an error that escapes a handler
// ("run_dsa", a failing "get_logs") are answered with a "request_failure"
// reply holding the error's text. Malformed objects, unknown actions and
// "exit" are answered on standard output only.
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

constexpr Py_ssize_t kLargestRequest = 16 * 1024 * 1024;

// The modules are imported once; their functions are looked up at each call.
nb::object utility(const char *name) { return imp("zorq_quorvel.engine.daemons.utils").attr(name); }
nb::object handler(const char *name) { return imp("zorq_quorvel.engine.daemons.request_handlers").attr(name); }

// One progress line, written as the utilities' output writes it.
void output(const std::string &text) {
    std::string line = text + "\r\n";
    imp("sys").attr("stdout").attr("write")(nb::str(line.c_str(), line.size()));
}
std::string error_text(nb::python_error &error) { return str(nb::str(error.value())); }
std::string error_message(nb::python_error &error) {
    return str(nb::handle(error.type()).attr("__name__")) + ": " + error_text(error);
}

// The JSON text of {"error": text}, the line of a malformed request.
std::string error_line(const char *text) {
    nb::dict line;
    line["error"] = text;
    return str(imp("json.dumps")(line));
}

void publish_request_failure(nb::handle publisher, const std::string &text) {
    nb::dict reply;
    reply["type"] = "request_failure";
    reply["result"] = nb::str(text.c_str(), text.size());
    utility("publish_json")(reply, publisher);
}

// The decoded request, or None after answering a body that cannot be read.
nb::object receive_request(nb::handle subscriber, nb::handle publisher) {
    nb::object body = subscriber.attr("recv")();
    if (py_len(body) > kLargestRequest) {
        publish_request_failure(publisher, "The request is larger than 16 MiB and was not read.");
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

// Acts on one well-formed request; false after "exit".
bool dispatch(nb::handle action, nb::handle request, nb::dict &scans, nb::dict &tests, nb::handle scanner,
              nb::handle repository, nb::handle rca_recommender, nb::handle telemetry, nb::handle publisher) {
    std::string name = str(action);
    if (name == "scan")
        kw_call(handler("handle_scan"), {}, {{"action_json", request}, {"code_scanner", scanner},
                                             {"recommender_repository", repository}, {"scan_results_dict", scans},
                                             {"publisher_socket", publisher}, {"telemetry", telemetry}});
    else if (name == "test")
        kw_call(handler("handle_run_test"), {}, {{"action_json", request}, {"scan_results_dict", scans},
                                                 {"test_results_dict", tests}, {"rca_recommender", rca_recommender},
                                                 {"telemetry", telemetry}, {"publisher_socket", publisher}});
    else if (name == "rca")
        kw_call(handler("handle_run_rca"), {}, {{"action_json", request}, {"scan_results_dict", scans},
                                                {"publisher_socket", publisher}, {"telemetry", telemetry}});
    else if (name == "run_dsa")
        kw_call(handler("handle_run_dsa"), {}, {{"action_json", request}, {"scan_results_dict", scans},
                                                {"test_results_dict", tests}, {"publisher_socket", publisher},
                                                {"telemetry", telemetry}});
    else if (name == "ping") {
        output("Received Ping: " + str(request));
        utility("publish_pong_message")(publisher);
    } else if (name == "get_logs")
        utility("publish_logs")(getitem(request, nb::str("query_args")), publisher);
    else if (name == "get_llm_status")
        utility("publish_llm_info")(publisher);
    else if (name == "exit") {
        output("BYE!");
        return false;
    } else
        output("Unknown action: " + name);
    return true;
}

void driver(nb::handle subscriber, nb::handle publisher, nb::handle scanner, nb::handle repository,
            nb::handle rca_recommender, nb::handle telemetry) {
    nb::dict scans, tests;
    utility("publish_pong_message")(publisher);
    output("ZORQ Code Inspector Waiting.");
    nb::object text_class = imp("builtins.str");
    while (true) {
        output("Waiting for message.");
        nb::object request = receive_request(subscriber, publisher);
        if (request.is_none()) continue;
        if (!zq::isinstance(request, imp("builtins.dict"))) {
            output(error_line("JSON message expected to be a dictionary"));
            continue;
        }
        nb::object action = request.attr("get")("action");
        if (!zq::isinstance(action, text_class)) {
            output(error_line("Expecting string action name in the message"));
            continue;
        }
        output("Received Message '" + str(action) + "'");
        try {
            if (!dispatch(action, request, scans, tests, scanner, repository, rca_recommender, telemetry, publisher)) return;
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            logger("zorq_quorvel.engine.daemons.full.daemon").attr("warning")("The request '%s' failed: %s", action,
                                                                              nb::handle(error.type()).attr("__name__"));
            publish_request_failure(publisher, error_message(error));
        }
    }
}

// Reports a start-up error to the dashboard service (event type "main").
void report_start_error(nb::handle telemetry, nb::python_error &error) {
    utility("log_error_to_dashboard")(telemetry, nb::str(error_message(error).c_str()), "main", "");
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
        output("ZMQ Error " + error_text(error) + " raised while trying to bind to port " + str(port));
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
