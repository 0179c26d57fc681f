// What the daemon's request loop and its worker transport both serve
// requests with: the failure replies and the serving of one long request.
// Below both, so the loop and the transport call it and not each other.
#include "engine/daemons/full/daemon_support/request_serving.h"
#include "engine/daemons/request_handlers.h"
#include "engine/daemons/utils.h"
#include "host/host.h"
#include "host/secret_text.h"

using namespace zq;

namespace zq::full_daemon {

// Routes a long request by its action to a handler and turns whatever escapes it into a failure
// reply on the loop's publisher. serve_answering is the entry: it calls serve_long, and its catch
// clauses choose the text, which reaches answer_failure directly or through answer_error or
// answer_conversion_error. The handlers share the Loop's scans map, so a test or rca request works
// on the result an earlier scan stored under the same path.
bool is_action(nb::handle action, const char *name) { return PyUnicode_CompareWithASCIIString(action.ptr(), name) == 0; }

// An error's text never carries a password (a database URL's, say).
nb::str error_text(nb::python_error &error) { return secret_text::mask(error.value()); }
nb::object error_message(nb::python_error &error) {
    return nb::str(nb::handle(error.type()).attr("__name__")) + nb::str(": ") + error_text(error);
}

// Masks here as well as in error_text, because the text from answer_conversion_error arrives
// unmasked.
void publish_request_failure(nb::handle publisher, nb::handle text) {
    nb::dict reply;
    reply["type"] = "request_failure";
    reply["result"] = secret_text::mask(text);
    daemon_utils::publish_json(reply, publisher);
}

}  // namespace zq::full_daemon

namespace {

using namespace zq::full_daemon;

// Serves one long request (in the worker).
void serve_long(nb::handle action, nb::handle request, Loop &loop) {
    // An action that matches none of the three names also ends in the last branch, whose
    // NotImplementedError comes back to the client as a failure reply.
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

}  // namespace

void zq::full_daemon::answer_failure(nb::handle publisher, nb::handle message, nb::handle kind) {
    try {
        // Logs the kind alone, since the message is not masked until it is published.
        logger(kModule).attr("warning")("A request failed: %s", kind);
        publish_request_failure(publisher, message);
    } catch (nb::python_error &error) {
        // KeyboardInterrupt and SystemExit are not of the Exception family, so they pass on to the
        // caller.
        if (!error.matches(PyExc_Exception)) throw;
        logger(kModule).attr("warning")("The failure reply could not be published: %s",
                                        nb::handle(error.type()).attr("__name__"));
    }
}

void zq::full_daemon::answer_error(nb::handle publisher, nb::python_error &error) {
    nb::object kind = nb::handle(error.type()).attr("__name__");
    nb::object message;
    try {
        message = error_message(error);
    } catch (nb::python_error &) {
        // Building the text runs the error's own __str__, which may raise; the type name still
        // gives the client an answer.
        message = nb::str(kind);
    }
    answer_failure(publisher, message, kind);
}

void zq::full_daemon::answer_conversion_error(nb::handle publisher, const std::exception &error) {
    std::string message = std::string("The request could not be served: ") + error.what();
    answer_failure(publisher, nb::str(message.c_str(), message.size()), nb::str("conversion"));
}

void zq::full_daemon::serve_answering(nb::handle request, Loop &loop, const std::function<bool()> &stopped) {
    try {
        // The outer try is needed because an error thrown inside a catch clause is not caught by
        // the clauses beside it.
        try {
            serve_long(request.attr("get")("action"), request, loop);
        } catch (nb::python_error &error) {
            // With a `stopped` that returns false, as serve_pipe passes, an interrupt is answered
            // as "KeyboardInterrupt: " plus its text.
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

